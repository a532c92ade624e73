/*
 * Finds the result object in a child's standard output and settles the success flag and message of
 * a run. ExtractResultJson goes from strict to loose: the whole text, then the last line that is
 * an object, then a piece cut out by braces. ApplyOutcomeRules reads exit_code and result, so both
 * must be filled in before it is called; ordinary outcomes pass on to ApplyFailureMessage.
 */
#include "src/process_output.h"

namespace urt {

namespace {

constexpr std::size_t kStderrMessageBytes = 500;

std::string_view TrimTrailing(std::string_view text, const char* chars) {
  std::size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::optional<Json> LastObjectLine(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // Searching from end - 1 steps past the line feed found last time. At end 0 the subtraction
    // would wrap round and search the whole text again, so that case is taken as no line feed.
    std::size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    std::string_view line = TrimTrailing(text.substr(start, end - start), "\r \t");
    // Leading blanks are not trimmed, so an indented object is passed over here. A line that fails
    // to parse does not stop the search, which moves on to the line above.
    if (!line.empty() && line.front() == '{') {
      if (auto object = ParseJsonObject(std::string(line))) return object;
    }
    if (lf == std::string_view::npos) return std::nullopt;
    end = lf;
  }
}

// From the last "{" to the first "}" after it that stands outside a
// double-quoted string.
std::optional<Json> LastBraceCandidate(std::string_view text) {
  // The last brace may open an inner object: "done {"a":{"b":1}}" gives {"b":1}.
  std::size_t open = text.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '}') {
      return ParseJsonObject(std::string(text.substr(open, i - open + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> ParseJsonObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // Also rejects arrays, plain values and the discarded value of a parse error.
  if (!value.is_object()) return std::nullopt;
  return value;
}

Json ExtractResultJson(const std::string& stdout_text) {
  if (stdout_text.empty()) return Json::object();
  std::string s(TrimTrailing(stdout_text, "\n\r \t"));
  if (auto object = ParseJsonObject(s)) return *object;
  if (auto object = LastObjectLine(s)) return *object;
  if (auto object = LastBraceCandidate(s)) return *object;
  return Json::object();
}

bool IsHumanInputRequired(const Json& json) {
  if (!json.is_object()) return false;
  auto challenge = json.find("challenge");
  // An empty challenge object is enough, whereas hitl_pending must be an array with at least one
  // entry.
  if (challenge != json.end() && challenge->is_object()) return true;
  auto pending = json.find("hitl_pending");
  if (pending != json.end() && pending->is_array() && !pending->empty()) return true;
  auto code = json.find("code");
  return code != json.end() && code->is_string() && code->get<std::string>() == "HITL_REQUIRED";
}

void ApplyOutcomeRules(ExecutionResult& result, const std::string& stderr_text) {
  // Waiting for a person counts as success and overrides the exit code: exit code 1 with a
  // challenge object still succeeds. Tested first, so such a run does not get a failure message.
  if (result.exit_code == 4 || IsHumanInputRequired(result.result)) {
    result.success = true;
    if (result.message.empty()) {
      // The result's "message" text, even an empty one, else the fixed word.
      const Json& json = result.result;
      bool has_text = json.is_object() && json.contains("message") && json["message"].is_string();
      result.message = has_text ? json["message"].get<std::string>() : "hitl_required";
    }
    return;
  }
  ApplyFailureMessage(result, stderr_text);
}

void ApplyFailureMessage(ExecutionResult& result, const std::string& stderr_text) {
  if (result.success || !result.message.empty()) return;
  if (result.result.is_object()) {
    auto message = result.result.find("message");
    if (message != result.result.end() && message->is_string() &&
        !message->get<std::string>().empty()) {
      result.message = message->get<std::string>();
      return;
    }
  }
  if (!stderr_text.empty()) {
    result.message = stderr_text.substr(0, kStderrMessageBytes);
    return;
  }
  result.message = "process failed";
}

}  // namespace urt
