/*
 * Cuts a child's output stream into lines and sorts them into protocol lines and plain output.
 * Append collects bytes in pending_ until a line feed completes a line, then HandleLine either
 * reports it through the callbacks or adds it to output_. Finish treats what is left in pending_
 * as the last line and hands over output_, leaving both empty, so it belongs after the last
 * Append.
 */
#include "src/line_protocol.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace urt {

namespace {

// The closing space is part of each marker. HandleLine trims a line before comparing, so a bare "#
// VEXA_LOG" without any text has lost that space, does not match and is collected as plain output.
constexpr std::string_view kProgressMarker = "# VEXA_PROGRESS ";
constexpr std::string_view kLogMarker = "# VEXA_LOG ";
constexpr std::string_view kEventMarker = "# VEXA_EVENT ";
constexpr char kSpaceChars[] = " \t\n\v\f\r";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The leading decimal integer of `text` (an optional sign, then digits up
// to the first non-digit); nothing without digits or outside 32 bits.
std::optional<int32_t> LeadingInt32(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The limit is a magnitude: 2147483648 after a minus sign, else 2147483647. Testing it after
  // each digit keeps value far below the 64-bit range however many digits follow. "-12abc" gives
  // -12.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<int32_t>(negative ? -value : value);
}

// A text member, its default when absent, nothing when of another type.
std::optional<std::string> TextMember(const nlohmann::json& object, const char* key,
                                      const char* fallback) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(fallback);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int32_t> Int32Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are tested in their own type, because a very large one converted to int64_t
  // would turn negative and could pass the range test below: 18446744073709551615 would become -1.
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  auto value = it->get<int64_t>();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

void HandleEvent(const std::string& payload, LineCallbacks& callbacks) {
  nlohmann::json event = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (!event.is_object()) return;  // also a parse error (a discarded value)
  std::optional<std::string> type = TextMember(event, "type", "");
  if (!type) return;
  if (*type == "progress") {
    std::optional<int32_t> value = Int32Member(event, "value");
    if (value && callbacks.on_progress) callbacks.on_progress(*value, "running");
    return;
  }
  if (*type == "log" && callbacks.on_log) {
    std::optional<std::string> level = TextMember(event, "level", "INFO");
    std::optional<std::string> message = TextMember(event, "message", "");
    // An absent message is still logged as an empty text, while a level or message of another type
    // drops the event.
    if (level && message) callbacks.on_log(*level, *message);
  }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  std::size_t first = text.find_first_not_of(kSpaceChars);
  if (first == std::string_view::npos) return std::string();
  std::size_t last = text.find_last_not_of(kSpaceChars);
  return std::string(text.substr(first, last - first + 1));
}

void StdoutLineSplitter::Append(std::string_view bytes, LineCallbacks& callbacks) {
  // Bytes kept from earlier calls hold no line feed, so the search starts at the new ones. With
  // "ab" pending, "c\nd" completes the line "abc" and leaves "d".
  std::size_t scan_from = pending_.size();
  pending_.append(bytes);
  std::size_t line_start = 0;
  std::string line;
  for (std::size_t lf = pending_.find('\n', scan_from); lf != std::string::npos;
       lf = pending_.find('\n', lf + 1)) {
    std::size_t end = lf;
    // The first test keeps an empty line from looking at the byte before its own start.
    if (end > line_start && pending_[end - 1] == '\r') --end;
    line.assign(pending_, line_start, end - line_start);
    HandleLine(line, callbacks);
    line_start = lf + 1;
  }
  if (line_start > 0) pending_.erase(0, line_start);
}

std::string StdoutLineSplitter::Finish() {
  if (!pending_.empty()) {
    LineCallbacks none;
    std::string last;
    last.swap(pending_);
    HandleLine(last, none);
  }
  std::string output;
  output.swap(output_);
  return output;
}

void StdoutLineSplitter::HandleLine(const std::string& line, LineCallbacks& callbacks) {
  std::string trimmed = TrimSpace(line);
  if (trimmed.empty()) return;
  std::string_view t = trimmed;
  if (StartsWith(t, kProgressMarker)) {
    std::string payload = TrimSpace(t.substr(kProgressMarker.size()));
    std::optional<int32_t> value = LeadingInt32(payload);
    if (value && callbacks.on_progress) callbacks.on_progress(*value, "running");
    return;
  }
  if (StartsWith(t, kLogMarker)) {
    if (callbacks.on_log) callbacks.on_log("INFO", std::string(t.substr(kLogMarker.size())));
    return;
  }
  if (StartsWith(t, kEventMarker)) {
    HandleEvent(TrimSpace(t.substr(kEventMarker.size())), callbacks);
    return;
  }
  // The untrimmed line is collected, so indentation survives; the trimmed copy serves for
  // matching.
  output_.append(line);
  output_.push_back('\n');
}

}  // namespace urt
