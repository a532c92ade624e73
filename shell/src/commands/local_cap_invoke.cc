/*
 * Runs a local capability and reports its progress. local_cap_invoke() refuses ids that are not
 * the worker's, then probes the port: if it is open, the request goes out through
 * WorkerHttpExchange and ReadWorkerAnswer() turns the reply into a LocalCapResult; if it is
 * closed, a StubRun steps through fixed stages on timers. Either way progress events go to the
 * sink before the final `done`, and the pending callback owns all the state, so nothing depends on
 * the caller's arguments once the call has returned.
 */
#include "commands/local_cap_invoke.h"

#include <array>
#include <memory>
#include <thread>
#include <utility>

#include "commands/local_cap_http.h"

namespace ondrik::shell {

namespace {

using ordered_json = nlohmann::ordered_json;

// Only told to the worker in the request body; how long the shell itself waits is
// settings.invoke_timeout.
constexpr int kWorkerTimeoutSec = 120;
constexpr const char* kDefaultInput = "clip.mp4";

struct StubStage {
  std::uint8_t percent;
  const char* name;
};
constexpr std::array<StubStage, 5> kStubStages = {
    {{12, "probe"}, {35, "decode"}, {62, "trim"}, {88, "mux"}, {100, "done"}}};

ordered_json OptionalText(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json();
}

std::string ReplaceChar(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// The member `key` of `value` when `value` is an object holding it.
const nlohmann::json* Member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer reaches into `value` and is valid only as long as that is. A member holding JSON
  // null is found and gives a non-null pointer.
  return it == value.end() ? nullptr : &*it;
}

// data.output_uri when it exists, else data.outputUri; only a string counts.
std::optional<std::string> OutputAddress(const nlohmann::json& answer) {
  const nlohmann::json* data = Member(answer, "data");
  if (data == nullptr) return std::nullopt;
  const nlohmann::json* found = Member(*data, "output_uri");
  // Tried only when output_uri is absent: an output_uri of null is present, so it hides outputUri
  // and the result has no address.
  if (found == nullptr) found = Member(*data, "outputUri");
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// "message", or when it is absent "error"; a present non-string gives the
// fallback.
std::string FailureText(const nlohmann::json& answer) {
  const nlohmann::json* text = Member(answer, "message");
  if (text == nullptr) text = Member(answer, "error");
  if (text != nullptr && text->is_string()) return text->get<std::string>();
  return "invoke failed";
}

std::string FailureDetail(const nlohmann::json& answer) {
  const nlohmann::json* detail = Member(answer, "message");
  if (detail == nullptr) detail = Member(answer, "error");
  // Unlike FailureText() this takes a value of any type and writes it as JSON, so a string keeps
  // its quotes: {"message":"boom"} gives "boom" in quotes. With neither member the whole answer is
  // shown. Invalid UTF-8 is replaced, where the default would throw.
  return (detail != nullptr ? *detail : answer)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class Progress {
 public:
  Progress(EventSink emit, std::optional<std::string> request_id)
      : emit_(std::move(emit)), request_id_(std::move(request_id)) {}
  void operator()(std::uint8_t percent, std::string message) const {
    if (!emit_) return;
    emit_(kLocalCapProgressEvent,
          ToJson(LocalCapProgress{percent, std::move(message), request_id_}));
  }

 private:
  EventSink emit_;
  std::optional<std::string> request_id_;
};

// The stub's walk through its stages; each pause is a timer, so no thread
// waits.
struct StubRun : std::enable_shared_from_this<StubRun> {
  webview::Executor* executor = nullptr;
  std::chrono::milliseconds pause{0};
  Progress progress;
  LocalCapResult result;
  LocalCapDone done;

  StubRun(Progress p) : progress(std::move(p)) {}

  void Stage(size_t index) {
    // Indexes 0 to 4 each report a stage and 5 ends the run. A pause follows each stage, the last
    // one too, so `done` comes one pause after the 100 percent event.
    if (index == kStubStages.size()) {
      done(std::move(result));
      return;
    }
    progress(kStubStages[index].percent, kStubStages[index].name);
    // After RunStub() has returned, this capture is what keeps the run alive. shared_from_this()
    // needs an object already owned by a shared_ptr, hence make_shared in RunStub().
    auto next = [self = shared_from_this(), index] { self->Stage(index + 1); };
    if (executor != nullptr) {
      executor->After(pause, next);
    } else {
      // Without an executor the stages nest on the calling thread, and `done` has run before
      // RunStub() returns.
      std::this_thread::sleep_for(pause);
      next();
    }
  }
};

void RunStub(const LocalCapEnv& env, const std::string& id, const nlohmann::json& params,
             Progress progress, LocalCapDone done) {
  auto run = std::make_shared<StubRun>(std::move(progress));
  run->executor = env.executor;
  run->pause = env.settings.stub_pause;
  // Worked out before the first pause, because `params` and `id` are references that may be gone
  // when a timer fires.
  run->result = LocalCapResult{true, StubOutputUri(params, id), std::nullopt};
  run->done = std::move(done);
  run->Stage(0);
}

}  // namespace

ordered_json ToJson(const LocalCapProgress& progress) {
  // ordered_json keeps insertion order, so these assignments fix the order of the members in the
  // output.
  ordered_json out;
  out["percent"] = progress.percent;
  out["message"] = progress.message;
  out["requestId"] = OptionalText(progress.request_id);
  return out;
}

ordered_json ToJson(const LocalCapResult& result) {
  ordered_json out;
  out["ok"] = result.ok;
  out["outputUri"] = OptionalText(result.output_uri);
  out["error"] = OptionalText(result.error);
  return out;
}

bool IsWorkerCapability(std::string_view id) {
  // An id shorter than seven characters is no problem: substr from 0 just gives what there is,
  // which then does not match.
  return id.substr(0, 7) == "korvel." || id == "media.hash.md5_change" ||
         id == "runtime.universal.media.video.convert";
}

std::string WorkerInvokeBody(const std::string& id, const nlohmann::json& params) {
  ordered_json body;
  body["capability_id"] = id;
  body["input"] = params;
  body["timeout_sec"] = kWorkerTimeoutSec;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For a 2xx status only a boolean true in "success" counts: {"success":1} fails with "invoke
// failed". The output address is kept even then. For any other status the run has failed whatever
// the body says, and the error reads like: HTTP 500 Internal Server Error: "boom".
LocalCapResult ReadWorkerAnswer(int status, const nlohmann::json& answer) {
  LocalCapResult result;
  if (status >= 200 && status <= 299) {
    const nlohmann::json* success = Member(answer, "success");
    result.ok = success != nullptr && success->is_boolean() && success->get<bool>();
    result.output_uri = OutputAddress(answer);
    if (!result.ok) result.error = FailureText(answer);
    return result;
  }
  result.error = "HTTP " + StatusText(status) + ": " + FailureDetail(answer);
  return result;
}

std::string StubOutputUri(const nlohmann::json& params, const std::string& id) {
  const nlohmann::json* input = Member(params, "input_uri");
  std::string text =
      input != nullptr && input->is_string() ? input->get<std::string>() : kDefaultInput;
  return "file:///" + ReplaceChar(text, '\\', '/') + "_" + ReplaceChar(id, '.', '_') + "_m0.mp4";
}

void local_cap_invoke(const LocalCapEnv& env, const std::string& id, const nlohmann::json& params,
                      const std::optional<std::string>& request_id, LocalCapDone done) {
  // Checked before anything else, so a refused id causes no progress event and no port probe.
  if (!IsWorkerCapability(id)) {
    done(LocalCapResult{false, std::nullopt, "not a local capability: " + id});
    return;
  }
  Progress progress(env.emit, request_id);
  // The probe only picks the path. If the worker goes away afterwards, the exchange fails with an
  // error such as "worker invoke: Connection"; the stub does not step in.
  const bool open = env.port_open ? env.port_open() : worker_port_open(env.settings);
  if (!open) {
    // The worker is not running: walk the stub stages and answer success
    // with a stub output address, so the page still sees a whole run.
    RunStub(env, id, params, std::move(progress), std::move(done));
    return;
  }
  progress(5, "worker edge invoke");
  WorkerHttpRequest request;
  request.host = env.settings.host;
  request.port = env.settings.port;
  request.method = "POST";
  request.path = kWorkerInvokePath;
  request.body = WorkerInvokeBody(id, params);
  request.content_type = "application/json";
  request.limit = env.settings.invoke_timeout;
  HttpIo& io = env.io != nullptr ? *env.io : SharedHttpIo();
  WorkerHttpExchange(
      io, request, [progress, done = std::move(done)](WorkerHttpAnswer answer) mutable {
        LocalCapResult result;
        if (!answer.answered) {
          result.error = "worker invoke: " + answer.error;
        } else {
          // The body is parsed before the status is looked at, so a 502 with an HTML page ends as
          // a "worker invoke json" error. The exception must be caught here: further up RunDone()
          // would only log it, and `done` would never be called.
          try {
            result = ReadWorkerAnswer(answer.status, nlohmann::json::parse(answer.body));
          } catch (const nlohmann::json::exception& e) {
            result =
                LocalCapResult{false, std::nullopt, "worker invoke json: " + std::string(e.what())};
          }
        }
        // A failed run ends at 100 percent too; only the message differs.
        progress(100, result.ok ? "done" : "failed");
        done(std::move(result));
      });
}

}  // namespace ondrik::shell
