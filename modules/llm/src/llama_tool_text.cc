// Tool-use prompt and tool-call extraction of the llama.cpp engine.
#include "src/llama_tool_text.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace vexa::modules::llm {

namespace {

using nlohmann::json;

// The prompt a local model gets in front of the tool list. Kept byte for
// byte: models were tuned against this wording and its example.
constexpr std::string_view kToolPromptHead =
    "You are a tool-using agent on a local GGUF model. Weights have NO live clock.\n"
    "NEVER invent date/time (no 2023 / 下午3点 guesses). MUST call runtime_agent_sys_time.\n"
    "NEVER invent math. MUST call runtime_agent_sys_calc with {\"expression\":\"7*8+1\"}.\n"
    "NEVER call fake_echo / echo to fake an answer.\n"
    "Multi-step: after time tool returns, you MUST still call calc before any summary.\n"
    "Call ONE tool per reply. After tool results, call the next tool or finish.\n"
    "When calling a tool, reply with ONLY this JSON (no markdown):\n"
    "{\"tool_calls\":[{\"id\":\"call_1\",\"type\":\"function\",\"function\":"
    "{\"name\":\"runtime_agent_sys_time\",\"arguments\":\"{}\"}}]}\n"
    "Use exact tool names from the list below (underscores, not dots).\n"
    "When finished, reply with plain text only.\n"
    "Available tools: ";

// A tools text that cannot be compacted goes into the prompt cut to this.
constexpr std::size_t kMaxRawToolsBytes = 4000;
constexpr const char* kDefaultCallId = "call_1";
// Quoted by agent hosts when they replay earlier turns to the model.
constexpr std::string_view kExecutedMarker = "Previous tool_calls JSON (already executed)";
constexpr std::string_view kToolCallTagStart = "<tool_call";
constexpr std::string_view kToolCallsObjectStart = "{\"tool_calls\"";

// Compact, keys ascending (nlohmann's object is an ordered map), UTF-8 kept;
// throws on bytes that are not valid UTF-8.
std::string Dump(const json& value) { return value.dump(); }

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The text value of the first of `keys` that `object` has; empty when it has
// none of them. A member of another type throws.
std::string FirstText(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it != object.end()) return it->get<std::string>();
  }
  return "";
}

// The value of the first of `keys` that `object` has; an empty object when
// it has none of them.
json FirstValue(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return json::object();
}

// A call with no arguments for the runtime tool named somewhere in `text`;
// nothing when no such name occurs.
std::optional<std::string> NamedCallFallback(const std::string& text) {
  const std::string name = ExtractRuntimeToolName(text);
  if (name.empty()) return std::nullopt;
  return MakeToolCallsJson(name, json::object(), kDefaultCallId);
}

std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The tagged form <tag>…</tag>: nothing when the tags are missing or what
// they hold is no tool call.
std::optional<std::string> ReadTagged(const std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t inner_begin = start + open.size();
  const std::size_t end = text.find(close, inner_begin);
  if (end == std::string::npos) return std::nullopt;
  const std::string inner = text.substr(inner_begin, end - inner_begin);
  try {
    const json value = json::parse(inner);
    if (value.is_array()) {
      if (value.empty()) return std::nullopt;
      return Dump(value);
    }
    if (!value.is_object()) return std::nullopt;
    const auto calls = value.find("tool_calls");
    if (calls != value.end() && calls->is_array()) return Dump(*calls);
    // Here "name" wins over "tool_id"; the decision form below reads them
    // the other way round.
    const std::string name = FirstText(value, {"name", "tool_id"});
    const json arguments = FirstValue(value, {"arguments", "parameters", "tool_args"});
    const std::string id = value.contains("id") ? FirstText(value, {"id"}) : kDefaultCallId;
    return NonEmpty(MakeToolCallsJson(name, arguments, id));
  } catch (...) {
    return NamedCallFallback(inner);
  }
}

// The first balanced {…} of `text`, with braces inside JSON strings
// skipped; nothing when there is no "{" or it is never closed.
std::optional<std::string> FirstObjectCandidate(const std::string& text) {
  const std::size_t open = text.find('{');
  if (open == std::string::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(open, i - open + 1);
    }
  }
  return std::nullopt;
}

// Gives one element of a "tool_calls" array the fields a caller relies on:
// a type, a non-empty text id, and arguments as a JSON text.
void NormaliseCall(json& call) {
  if (!call.is_object()) return;
  if (!call.contains("type")) call["type"] = "function";
  const auto id = call.find("id");
  if (id == call.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    call["id"] = kDefaultCallId;
  }
  const auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return;
  const auto arguments = function->find("arguments");
  if (arguments != function->end() && !arguments->is_string()) *arguments = Dump(*arguments);
}

// The reply's first JSON object read as a tool call: a "tool_calls" array,
// a {"decision":"tool"} object or a {"name","arguments"} object.
std::optional<std::string> ReadFirstObject(const std::string& text) {
  const std::optional<std::string> candidate = FirstObjectCandidate(text);
  if (!candidate) return std::nullopt;
  try {
    const json value = json::parse(*candidate);
    if (!value.is_object()) return std::nullopt;
    const auto calls = value.find("tool_calls");
    if (calls != value.end() && calls->is_array() && !calls->empty()) {
      json normalised = *calls;
      for (json& call : normalised) NormaliseCall(call);
      return Dump(normalised);
    }
    const std::string decision = FirstText(value, {"decision"});
    if (decision == "tool_call" || decision == "tool") {
      return NonEmpty(MakeToolCallsJson(FirstText(value, {"tool_id", "name"}),
                                        FirstValue(value, {"tool_args", "arguments"}),
                                        kDefaultCallId));
    }
    if (value.contains("name") && (value.contains("arguments") || value.contains("parameters"))) {
      return NonEmpty(MakeToolCallsJson(FirstText(value, {"name"}),
                                        FirstValue(value, {"arguments", "parameters"}),
                                        kDefaultCallId));
    }
    return std::nullopt;
  } catch (...) {
    return NamedCallFallback(*candidate);
  }
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

std::string BuildToolSystemPrompt(const std::string& tools_json) {
  std::string prompt(kToolPromptHead);
  prompt += CompactToolsJson(tools_json);
  return prompt;
}

std::string CompactToolsJson(const std::string& tools_json) {
  if (tools_json.empty()) return "";
  try {
    const json parsed = json::parse(tools_json);
    if (!parsed.is_array()) return tools_json;
    json tools = json::array();
    for (const json& element : parsed) {
      if (!element.is_object()) continue;
      const auto function = element.find("function");
      const json& definition =
          function != element.end() && function->is_object() ? *function : element;
      const auto parameters = definition.find("parameters");
      json tool = {
          {"description", FirstText(definition, {"description"})},
          {"name", FirstText(definition, {"name"})},
          {"parameters", parameters != definition.end() ? *parameters : json::object()},
      };
      tools.push_back(std::move(tool));
    }
    return Dump(tools);
  } catch (...) {
    return tools_json.substr(0, kMaxRawToolsBytes);
  }
}

std::string ExtractToolCalls(const std::string& text) {
  if (text.empty()) return "";
  if (Contains(text, kExecutedMarker) && !Contains(text, kToolCallTagStart) &&
      !Contains(text, kToolCallsObjectStart)) {
    return "";
  }
  for (const char* tag : {"tool_calls", "tool_call"}) {
    if (std::optional<std::string> calls = ReadTagged(text, tag)) return *calls;
  }
  if (std::optional<std::string> calls = ReadFirstObject(text)) return *calls;
  if (Contains(text, "tool_call") || Contains(text, "function:{")) {
    if (std::optional<std::string> calls = NamedCallFallback(text)) return *calls;
  }
  return "";
}

std::string MakeToolCallsJson(const std::string& name, const json& arguments,
                              const std::string& id) {
  if (name.empty()) return "";
  const std::string arguments_text =
      arguments.is_string() ? arguments.get<std::string>() : Dump(arguments);
  json call = {
      {"function", {{"arguments", arguments_text}, {"name", name}}},
      {"id", id.empty() ? std::string(kDefaultCallId) : id},
      {"type", "function"},
  };
  return Dump(json::array({std::move(call)}));
}

std::string ExtractRuntimeToolName(const std::string& text) {
  std::size_t start = text.find("runtime_agent_sys_");
  if (start == std::string::npos) start = text.find("runtime.agent.sys.");
  if (start == std::string::npos) return "";
  std::size_t end = start;
  while (end < text.size() && IsNameByte(text[end])) ++end;
  return text.substr(start, end - start);
}

}  // namespace vexa::modules::llm
