/*
 * Turns text calls into JSON requests and passes them to the subclass through
 * on_handle_json_request. A request arrives either directly through handle, or in two steps: init
 * keeps its text in job_params_ and a later execute parses and runs it. Both routes run inside
 * Guarded, which turns exceptions into return codes. Answers that do not come from the subclass
 * are built here in one shape of version, code, context and result.
 */
#include "src/json_a2a_task_base.h"

#include <exception>
#include <utility>

namespace {

constexpr int32_t kInterfaceFeatureFlags = 0x1000000;
constexpr int32_t kUnsupportedActionCode = -404;
constexpr int32_t kInterruptedCode = 1;
constexpr int32_t kExceptionCode = -1;

using Json = JsonA2ATaskBase::Json;

Json FixedAnswer(int32_t code, Json execution) {
  Json answer = Json::object();
  answer["version"] = "1.0";
  answer["code"] = code;
  answer["context"] = Json{{"execution", std::move(execution)}};
  answer["result"] = Json::object();
  return answer;
}

void WriteUnsupportedAction(char* out) {
  if (out == nullptr) return;
  Json answer = FixedAnswer(kUnsupportedActionCode,
                            Json{{"success", false}, {"message", "Unsupported action_uri"}});
  JsonA2ATaskBase::write_text(out, JsonA2ATaskBase::dump_report(answer));
}

void WriteNoJobParams(char* out) {
  Json answer = FixedAnswer(
      0,
      Json{{"success", false}, {"message", "No job_params/params in init"}, {"duration_sec", 0.0}});
  JsonA2ATaskBase::write_text(out, JsonA2ATaskBase::dump_report(answer));
}

// Runs one request so that no exception leaves the interface: an interrupt
// gives 1 with nothing written, any other exception the exception report
// and -1.
template <typename Body>
int32_t Guarded(char* out, Body&& body) {
  try {
    return body();
  } catch (const TaskInterruptedException&) {
    return kInterruptedCode;
  } catch (const std::exception& e) {
    JsonA2ATaskBase::write_exception_report(out, e.what());
    return kExceptionCode;
  } catch (...) {
    JsonA2ATaskBase::write_exception_report(out, "unknown exception");
    return kExceptionCode;
  }
}

// Looks at the first byte alone, so text with a blank before its brace is not taken for JSON and
// goes to parse_action_uri instead.
bool StartsLikeJson(const std::string& text) {
  return !text.empty() && (text[0] == '{' || text[0] == '[');
}

}  // namespace

int32_t JsonA2ATaskBase::query_u64(uint64_t* out) {
  if (out != nullptr) *out = 0;
  return 0;
}

int32_t JsonA2ATaskBase::handle(const char* request, char* out) {
  return Guarded(out, [&]() -> int32_t {
    const std::string text = request != nullptr ? request : "";
    if (StartsLikeJson(text)) {
      // Malformed JSON throws here and Guarded answers -1; the -404 answer is for text that does
      // not start like JSON.
      const Json parsed = Json::parse(text);
      return on_handle_json_request(parsed, out);
    }
    Json from_uri;
    if (parse_action_uri(text, from_uri)) return on_handle_json_request(from_uri, out);
    WriteUnsupportedAction(out);
    return kUnsupportedActionCode;
  });
}

bool JsonA2ATaskBase::init(const char* config) {
  // Cleared first, so a configuration that fails to parse leaves no request of an earlier init for
  // execute to run.
  job_params_.clear();
  if (config == nullptr || *config == '\0') return true;
  try {
    const Json parsed = Json::parse(config);
    auto inner = parsed.is_object() ? parsed.find("job_params") : parsed.end();
    if (parsed.is_object() && inner != parsed.end() && inner->is_string()) {
      // A text member is stored unwrapped: {"job_params":"{\"a\":1}"} keeps {"a":1}. Any other
      // configuration, even one whose job_params is an object, is kept whole.
      job_params_ = inner->get<std::string>();
    } else {
      job_params_ = parsed.dump();
    }
    std::string error;
    return on_load_config(parsed, error);
  } catch (...) {
    return false;
  }
}

int32_t JsonA2ATaskBase::execute(char* out) {
  if (!job_params_.empty()) {
    return Guarded(out, [&]() -> int32_t {
      // A text taken from job_params has not been parsed before, so its syntax errors surface here
      // as -1 rather than as a failed init.
      const Json parsed = Json::parse(job_params_);
      return on_handle_json_request(parsed, out);
    });
  }
  if (out == nullptr) return 0;
  try {
    WriteNoJobParams(out);
  } catch (...) {
    write_text(out, kDumpFallbackText);
  }
  return 0;
}

int32_t JsonA2ATaskBase::get_progress() { return progress_.load(std::memory_order_relaxed); }

void JsonA2ATaskBase::interrupt() { interrupted_.store(true); }

int32_t JsonA2ATaskBase::feature_flags() { return kInterfaceFeatureFlags; }

void JsonA2ATaskBase::info(TaskInfo* out) {
  if (out == nullptr) return;
  out->version = "1.0";
  out->detail = "";
  out->meta_json = "{}";
}

bool JsonA2ATaskBase::on_load_config(const Json& /*config*/, std::string& /*error*/) {
  return true;
}

bool JsonA2ATaskBase::parse_action_uri(const std::string& /*request_text*/, Json& /*request*/) {
  return false;
}
