// The result report: redaction, the size ladder and the copy into the
// caller's buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "src/json_a2a_task_base.h"

namespace {

using Json = JsonA2ATaskBase::Json;

// Bounds the recursion of Redact: containers at depths 0 to 12 are walked and deeper ones are not
// entered.
constexpr int32_t kMaxRedactDepth = 12;
// Lengths are in bytes: a 4000-byte string stays whole, while one of 5000 keeps its first 200
// bytes and gains "...<truncated 5000>".
constexpr size_t kLongStringBytes = 4000;
constexpr size_t kLongStringKeep = 200;
constexpr size_t kLongMessageBytes = 1500;
constexpr size_t kLongMessageKeep = 400;

// Entries must be lower-case, because the comparison folds only the key and not the name.
// "cookie_jar" and "material" also select special cases in SensitiveReplacement, so renaming them
// here means renaming them there.
constexpr std::array<std::string_view, 13> kSensitiveKeys = {
    "password", "pass",   "cookie",  "cookie_header", "cookie_jar",    "login_token", "api_key",
    "token",    "secret", "secrets", "authorization", "mail_password", "material",
};

// The whole key has to match: "tokens" differs in length from "token" and is not treated as
// sensitive.
bool EqualsIgnoringAsciiCase(std::string_view key, std::string_view lower_name) {
  if (key.size() != lower_name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // Plain arithmetic keeps the folding independent of the locale, and bytes outside A to Z pass
    // unchanged.
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (folded != lower_name[i]) return false;
  }
  return true;
}

// Key names are matched without regard to ASCII letter case, so "Password"
// or "API_KEY" are hidden as well. Returns the listed (lower-case) name when
// the key is sensitive, else an empty view.
std::string_view SensitiveKeyName(std::string_view key) {
  for (std::string_view name : kSensitiveKeys) {
    // The view returned refers to the literal in the table, not to the key, so it stays valid
    // whatever happens to the key.
    if (EqualsIgnoringAsciiCase(key, name)) return name;
  }
  return {};
}

// Builds a new object from a short list of members instead of deleting from a copy, so a member
// not named here is dropped by default.
Json RedactMaterial(const Json& material) {
  Json out = Json::object();
  out["_redacted"] = true;
  if (auto it = material.find("auth_mode"); it != material.end()) out["auth_mode"] = *it;
  if (auto it = material.find("schema"); it != material.end()) out["schema"] = *it;
  if (auto it = material.find("cookie_jar"); it != material.end() && it->is_array()) {
    // Only the number of cookies is kept, never the cookies.
    out["cookie_jar_count"] = it->size();
  }
  return out;
}

// The order of the cases matters. A string is replaced by its byte count whatever its key, so a
// "token" of "abc" becomes "<redacted 3 chars>"; only a "material" that is an object keeps some of
// its members, and numbers, booleans and the rest become "<redacted>".
Json SensitiveReplacement(std::string_view name, const Json& value) {
  if (name == "cookie_jar" && value.is_array()) {
    return Json{{"_redacted", true}, {"count", value.size()}};
  }
  if (value.is_string()) {
    return "<redacted " + std::to_string(value.get_ref<const std::string&>().size()) + " chars>";
  }
  if (name == "material" && value.is_object()) return RedactMaterial(value);
  return "<redacted>";
}

bool LooksLikeCookieJar(const Json& array) {
  // all_of is true for an empty range, so without this test every empty array would be reported as
  // a cookie jar.
  if (array.empty()) return false;
  return std::all_of(array.begin(), array.end(), [](const Json& element) {
    return element.is_object() && (element.contains("name") || element.contains("domain"));
  });
}

// kFull is the report's redaction of input and result; kKeysOnly hides the
// values of sensitive keys and nothing else (the copied request context).
enum class RedactMode { kFull, kKeysOnly };

// Works in place, so callers that must keep the original pass a copy. A scalar passed in directly
// is left unchanged.
void Redact(Json& value, int32_t depth, RedactMode mode) {
  if (depth > kMaxRedactDepth) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string_view sensitive = SensitiveKeyName(it.key());
      Json& member = it.value();
      if (!sensitive.empty()) {
        // The member is replaced whole and not walked, so nothing nested below a sensitive key
        // remains. The replacement is complete before the assignment overwrites the value it was
        // made from.
        member = SensitiveReplacement(sensitive, member);
      } else if (member.is_string()) {
        // This comes after the key test, so keys-only mode still hides sensitive strings but keeps
        // other long ones at full length.
        if (mode == RedactMode::kKeysOnly) continue;
        const std::string& text = member.get_ref<const std::string&>();
        if (text.size() > kLongStringBytes) {
          member = text.substr(0, kLongStringKeep) + "...<truncated " +
                   std::to_string(text.size()) + ">";
        }
      } else {
        Redact(member, depth + 1, mode);
      }
    }
    return;
  }
  if (value.is_array()) {
    if (mode == RedactMode::kFull && LooksLikeCookieJar(value)) {
      // The size is read into the new object before the array is overwritten.
      value = Json{{"_redacted_cookie_jar", true}, {"count", value.size()}};
      return;
    }
    for (Json& element : value) Redact(element, depth + 1, mode);
  }
}

// The threshold lies well above the kept length, so a cut always shortens: 1500 bytes pass
// unchanged, and 2000 become the first 400 plus "...<message truncated 2000 chars>".
std::string CutMessage(const std::string& message) {
  if (message.size() <= kLongMessageBytes) return message;
  return message.substr(0, kLongMessageKeep) + "...<message truncated " +
         std::to_string(message.size()) + " chars>";
}

Json ReportInput(const Json& request) {
  if (!request.is_object()) return Json::object();
  auto it = request.find("input");
  // A request without "input" is itself reported as the input. Either way it is a copy, so
  // redaction does not touch the caller's request.
  Json input = it != request.end() ? *it : request;
  JsonA2ATaskBase::redact_json(input, 0);
  return input;
}

Json ReportResult(const Json& result) {
  Json copy = result.is_null() ? Json::object() : result;
  JsonA2ATaskBase::redact_json(copy, 0);
  if (copy.is_object()) {
    // Only the top-level output texts are removed; members of the same name deeper in the result
    // stay.
    copy.erase("stdout");
    copy.erase("stderr");
  }
  return copy;
}

// Returns an object in every case, which write_report relies on when it adds "execution" to it.
Json ReportContext(const Json& request) {
  if (!request.is_object()) return Json::object();
  auto it = request.find("context");
  if (it == request.end() || !it->is_object()) return Json::object();
  Json context = *it;
  Redact(context, 0, RedactMode::kKeysOnly);
  return context;
}

Json ExecutionMember(bool success, const std::string& message, double duration_sec) {
  return Json{{"success", success}, {"message", message}, {"duration_sec", duration_sec}};
}

Json OmittedResult(const Json& result, const std::string& message, bool success) {
  Json omitted = Json::object();
  omitted["_result_omitted"] = true;
  auto it = result.is_object() ? result.find("capability_id") : result.end();
  // A missing capability_id is written as null, so the member is present in every omitted result.
  omitted["capability_id"] = (result.is_object() && it != result.end()) ? *it : Json(nullptr);
  omitted["message"] = message;
  omitted["success"] = success;
  return omitted;
}

// Uses a fixed message and copies nothing from the request or the result, so its size does not
// grow with either.
Json MinimalReport(int32_t code, bool success, double duration_sec) {
  const char* message = success ? "ok" : "failed (report omitted; exceeded 64KiB)";
  Json report = Json::object();
  report["code"] = code;
  report["context"] = Json{{"execution", ExecutionMember(success, message, duration_sec)}};
  report["result"] = Json{{"_result_omitted", true}, {"success", success}};
  report["version"] = "1.0";
  return report;
}

// Assembled by hand from fixed text, one integer and two booleans, so nothing in it needs JSON
// escaping.
std::string OverflowText(int32_t code, bool success) {
  const char* flag = success ? "true" : "false";
  return std::string("{\"version\":\"1.0\",\"code\":") + std::to_string(code) +
         ",\"context\":{\"execution\":{\"success\":" + flag +
         ",\"message\":\"report overflow\"}},\"result\":{\"success\":" + flag + "}}";
}

bool Fits(const std::string& text) { return text.size() <= JsonA2ATaskBase::kMaxReportBytes; }

}  // namespace

void JsonA2ATaskBase::redact_json(Json& value, int32_t depth) {
  Redact(value, depth, RedactMode::kFull);
}

std::string JsonA2ATaskBase::dump_report(const Json& report) {
  try {
    // The replace handler substitutes invalid UTF-8, which a cut in the middle of a character can
    // produce, where the default handler would throw.
    return report.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::string(kDumpFallbackText);
  }
}

// Writes the entire buffer, text first and zeros after it, so out must have room for
// kTaskOutBufferSize bytes.
void JsonA2ATaskBase::write_text(char* out, std::string_view text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), kMaxReportBytes);
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, kTaskOutBufferSize - n);
}

// Tries ever smaller reports until one fits: the full one, then without the input, then with the
// result omitted, then the minimal one, then the overflow text.
void JsonA2ATaskBase::write_report(char* out, int32_t code, bool success,
                                   const std::string& message, const Json& request,
                                   double duration_sec, const Json& result) {
  if (out == nullptr) return;
  try {
    const std::string cut_message = CutMessage(message);
    Json report = Json::object();
    report["version"] = "1.0";
    report["code"] = code;
    report["input"] = ReportInput(request);
    Json context = ReportContext(request);
    // Set after the context is copied, so it replaces an "execution" member that came with the
    // request.
    context["execution"] = ExecutionMember(success, cut_message, duration_sec);
    report["context"] = std::move(context);
    report["result"] = ReportResult(result);

    std::string text = dump_report(report);
    if (!Fits(text)) {
      // Dropping "input" takes exactly `"input":<its text>,` out of the
      // compact text, so a second serialisation is only needed when the
      // report without it can fit.
      const size_t input_bytes = sizeof("\"input\":,") - 1 + dump_report(report["input"]).size();
      // Equivalent to asking whether the text minus the input part is within the limit. With a
      // limit of 100, a text of 130 and an input part of 40, 90 bytes would remain and serialising
      // again pays off.
      const bool can_fit = text.size() <= kMaxReportBytes + input_bytes;
      report.erase("input");
      if (can_fit) text = dump_report(report);
    }
    if (!Fits(text)) {
      // When the second serialisation was skipped, text is still the oversized one, so this step
      // is reached with "input" already erased.
      report["result"] = OmittedResult(report["result"], cut_message, success);
      text = dump_report(report);
    }
    if (!Fits(text)) text = dump_report(MinimalReport(code, success, duration_sec));
    if (!Fits(text)) text = OverflowText(code, success);
    write_text(out, text);
  } catch (...) {
    // Building the report ran out of memory: the fixed fall-back still fits.
    write_text(out, kDumpFallbackText);
  }
}

void JsonA2ATaskBase::write_exception_report(char* out, const std::string& message) {
  if (out == nullptr) return;
  try {
    Json report = Json::object();
    report["code"] = -1;
    report["context"] = Json{{"execution", Json{{"message", message}, {"success", false}}}};
    report["result"] = Json::object();
    report["version"] = "1.0";
    write_text(out, dump_report(report));
  } catch (...) {
    write_text(out, kDumpFallbackText);
  }
}
