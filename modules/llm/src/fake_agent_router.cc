// Agent-mode tool routing of the fake engine.
#include "src/fake_agent_router.h"

#include <cctype>
#include <initializer_list>
#include <limits>

namespace vexa::modules::llm {

namespace {

using nlohmann::json;

constexpr const char* kDevicePrefix = "runtime.device.";
// "runtime.device." plus at least one byte of a name.
constexpr size_t kMinDeviceToolIdLength = 16;
constexpr const char* kDefaultPackage = "com.android.settings";
constexpr const char* kDefaultExpression = "(1+2)*3";

bool Contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (Contains(text, needle)) return true;
  }
  return false;
}

// What follows the first occurrence of `needle` (which must be present).
std::string After(const std::string& text, const std::string& needle) {
  return text.substr(text.find(needle) + needle.size());
}

// `bytes` is a set of characters, not a prefix; text made only of them gives an empty string.
std::string DropLeading(const std::string& text, const char* bytes) {
  const size_t start = text.find_first_not_of(bytes);
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Without a stop byte find_first_of gives npos, and substr then returns the whole text.
std::string UpTo(const std::string& text, const char* stops) {
  return text.substr(0, text.find_first_of(stops));
}

// ASCII only, so Chinese text written directly after a tool id ends the id at its first byte.
bool IsToolIdByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string ValueOr(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

json FleetArguments(const std::string& text) {
  json args = json::object();
  std::string scope = "all_online";
  // The device_ids test runs second and overrides this one when the text names both scopes.
  if (ContainsAny(text, {"scope=labels", "scope labels"})) scope = "labels";
  if (ContainsAny(text, {"scope=device_ids", "scope device_ids"})) {
    scope = "device_ids";
  }
  args["scope"] = scope;

  if (scope == "labels" && Contains(text, "labels")) {
    // Takes the word after the first "labels": "scope=labels room1, go" gives ["room1"]. The
    // checks below leave the argument out when that word is empty, a repeated "labels" or the
    // capability key.
    const std::string label = UpTo(DropLeading(After(text, "labels"), " =:"), " ,\n");
    if (!label.empty() && label != "labels" && !Contains(label, "capability")) {
      args["labels"] = json::array({label});
    }
  }

  // An explicit capability_id wins over the scan for known ids, which ends in app.launch when none
  // is found. Only an observe found by that scan adds include_elements.
  std::string capability = ExtractValueAfterKey(text, "capability_id");
  if (capability.empty()) {
    if (Contains(text, "runtime.device.ui.home")) {
      capability = "runtime.device.ui.home";
    } else if (Contains(text, "runtime.device.ui.back")) {
      capability = "runtime.device.ui.back";
    } else if (Contains(text, "runtime.device.ui.observe")) {
      capability = "runtime.device.ui.observe";
      args["include_elements"] = true;
    } else {
      capability = "runtime.device.app.launch";
    }
  }
  args["capability_id"] = capability;
  if (Contains(capability, "launch")) {
    args["package_name"] = ValueOr(ExtractValueAfterKey(text, "package_name"), kDefaultPackage);
  }
  return args;
}

// The tests are substring matches and the first hit decides, so an id holding both "find" and
// "tap" takes the find branch. An id that matches nothing gets an empty object.
json DeviceArguments(const std::string& tool_id, const std::string& text) {
  json args = json::object();
  if (Contains(tool_id, "fleet.run")) return FleetArguments(text);
  if (Contains(tool_id, "observe")) {
    args["include_elements"] =
        !ContainsAny(text, {"include_elements false", "include_elements=false"});
  } else if (Contains(tool_id, "launch")) {
    args["package_name"] = ValueOr(ExtractValueAfterKey(text, "package_name"), kDefaultPackage);
  } else if (Contains(tool_id, "find")) {
    args["target"] = {{"text", ValueOr(ExtractValueAfterKey(text, "text"), "WLAN")}};
  } else if (Contains(tool_id, "tap")) {
    args["target"] = {{"text", ValueOr(ExtractValueAfterKey(text, "text"), "登录")}};
    const std::string count = ExtractValueAfterKey(text, "inject_fail_count");
    if (!count.empty()) {
      // A count that does not start with a number, or does not fit int32, leaves the argument out.
      if (std::optional<int32_t> n = ParseInt32Prefix(count)) {
        args["inject_fail_count"] = *n;
      }
    }
  } else if (Contains(tool_id, "verify")) {
    std::string expect = ExtractValueAfterKey(text, "expect");
    if (expect.empty()) expect = ExtractValueAfterKey(text, "text");
    if (!expect.empty()) args["expect_text"] = expect;
  } else if (Contains(tool_id, "type")) {
    const std::string typed = ExtractValueAfterKey(text, "text");
    if (!typed.empty()) args["text"] = typed;
  }
  return args;
}

// Row 2 of the keyword table: every present keyword cuts, in this order.
std::string CalcExpression(const std::string& text) {
  // For "请帮我算一下 2*3" the cut at "算一下" leaves " 2*3", which also removes "请"; dropping the space
  // gives "2*3". When nothing remains, the default expression is used.
  std::string expression = text;
  for (const char* keyword : {"计算", "算一下", "calc", "请"}) {
    if (Contains(expression, keyword)) expression = After(expression, keyword);
  }
  expression = DropLeading(expression, " :");
  return ValueOr(expression, kDefaultExpression);
}

// Row 5 of the keyword table: only the first present keyword cuts.
std::string RetrieveQuery(const std::string& text) {
  for (const char* keyword :
       {"检索知识库", "查知识库", "知识库检索", "KB_RETRIEVE", "kb.retrieve"}) {
    if (!Contains(text, keyword)) continue;
    const std::string query = DropLeading(After(text, keyword), " :");
    // With nothing after the keyword, the whole message becomes the query, so the query is not
    // empty. "kb.retrieve: refunds" gives "refunds".
    return query.empty() ? text : query;
  }
  return text;
}

}  // namespace

// Reads leading whitespace, one optional sign and then digits, and ignores what follows: " -12px"
// gives -12. No digits or a value outside int32 gives nullopt.
std::optional<int32_t> ParseInt32Prefix(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that the int32 minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  bool any_digit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any_digit = true;
    // "42" runs 0, -4, -42 and is negated at the end. Checking the range after each digit also
    // keeps a long digit string from overflowing the int64.
    value = value * 10 - (text[i] - '0');
    if (value < kMin) return std::nullopt;
  }
  if (!any_digit) return std::nullopt;
  if (!negative) {
    value = -value;
    // "2147483648" reaches exactly kMin and passes the loop check; only here, once negated, is it
    // rejected. With a minus sign it is accepted.
    if (value > kMax) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// Uses the first occurrence of `key`, wherever it stands: "package_name: com.demo.app, go" gives
// "com.demo.app". A missing key and an empty value both give an empty string, so callers apply one
// fallback for both.
std::string ExtractValueAfterKey(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  const std::string rest = DropLeading(text.substr(at + key.size()), " =:");
  return UpTo(rest, " ,\n\r\"'");
}

// Looks only at the first occurrence of the prefix. On false, `choice` is untouched, which lets
// RouteAgentTool keep its echo answer in the same object.
bool RouteDeviceCommand(const std::string& text, AgentToolChoice* choice) {
  const size_t at = text.find(kDevicePrefix);
  if (at == std::string::npos) return false;
  size_t end = at;
  while (end < text.size() && IsToolIdByte(text[end])) ++end;
  std::string tool_id = text.substr(at, end - at);
  // A full stop ending a sentence counts as a tool id byte, so "runtime.device.ui.home." must lose
  // it here. A bare "runtime.device." shrinks to 14 bytes and fails the length check below.
  while (!tool_id.empty() && (tool_id.back() == '.' || tool_id.back() == ',')) {
    tool_id.pop_back();
  }
  if (tool_id.size() < kMinDeviceToolIdLength) return false;

  // The arguments must be built before the next line moves tool_id away.
  choice->args = DeviceArguments(tool_id, text);
  choice->tool_id = std::move(tool_id);
  return true;
}

// Rows are tried from top to bottom and the first match wins; keywords are case-sensitive
// substrings, so reordering rows changes the routing. The echo choice set up first is returned
// when no row matches.
AgentToolChoice RouteAgentTool(const std::string& text) {
  AgentToolChoice choice;
  choice.tool_id = "fake.echo";
  choice.args = json{{"text", text}};
  // Must come before the keyword rows: "runtime.device." itself contains "time" and would
  // otherwise select the time tool.
  if (RouteDeviceCommand(text, &choice)) return choice;

  if (ContainsAny(text, {"时间", "几点", "time", "日期", "utc"})) {
    return {"runtime.agent.sys.time", json::object()};
  }
  // An operator alone is enough: "3*4" has no keyword to cut, so the whole text becomes the
  // expression.
  if (ContainsAny(text, {"计算", "算一下", "calc", "+", "*"})) {
    return {"runtime.agent.sys.calc", json{{"expression", CalcExpression(text)}}};
  }
  if (ContainsAny(text, {"列目录", "列出", "list", "目录", "ls"})) {
    return {"runtime.agent.fs.list", json{{"path", "."}}};
  }
  // The space in "read " keeps words such as "ready" from matching. The path is fixed and not
  // taken from the message.
  if (ContainsAny(text, {"读文件", "读取", "read "})) {
    return {"runtime.agent.fs.read", json{{"path", "demo/a.txt"}}};
  }
  if (ContainsAny(text, {"检索知识库", "查知识库", "知识库检索", "KB_RETRIEVE", "kb.retrieve"})) {
    return {"runtime.agent.kb.retrieve", json{{"query", RetrieveQuery(text)}}};
  }
  if (ContainsAny(text, {"知识库入库", "KB_INGEST", "kb.ingest"})) {
    // The whole message, keyword included, becomes the content.
    return {"runtime.agent.kb.ingest_file",
            json{{"content", text}, {"knowledge_base_id", "auto"}, {"title", "agent-ingest"}}};
  }
  if (ContainsAny(text, {"media.edit", "runtime.universal.media.edit", "EDIT_CLIP", "edit clip"})) {
    return {"runtime.universal.media.edit",
            json{{"clip_id", "clip_m7"}, {"mode", "auto"}, {"text", "VEXA M7 edit"}}};
  }
  return choice;
}

}  // namespace vexa::modules::llm
