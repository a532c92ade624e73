// The tool texts of the llama.cpp engine: the fixed tool-use system prompt
// added to a chat that carries tools, and the reading of a tool call out of a
// local model's reply.
//
// These are pure text functions: no state, no model, no llama.cpp. None of
// them fails; a text that cannot be read gives its fixed fall-back.
// Every JSON text made here is compact, keeps non-ASCII characters as UTF-8
// and lists object keys in ascending byte order.
#ifndef VEXA_MODULES_LLM_SRC_LLAMA_TOOL_TEXT_H_
#define VEXA_MODULES_LLM_SRC_LLAMA_TOOL_TEXT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace vexa::modules::llm {

// The fixed tool-use prompt (it ends with "Available tools: ") followed by
// CompactToolsJson(tools_json).
std::string BuildToolSystemPrompt(const std::string& tools_json);

// A JSON array of tool definitions reduced to {"description","name",
// "parameters"} per object element (an element's "function" object is used
// in its place when it has one; other elements are skipped). A text that is
// valid JSON but no array comes back unchanged; an empty text stays empty; a
// text that cannot be read or compacted comes back cut to 4000 bytes.
std::string CompactToolsJson(const std::string& tools_json);

// An OpenAI-style tool_calls JSON array read from a reply: a tagged block
// (<tool_calls>…</tool_calls>, then <tool_call>…</tool_call>), else the
// reply's first JSON object, else a bare "runtime_agent_sys_…" name in a
// reply that mentions "tool_call" or "function:{". Empty when the reply holds
// no tool call, and for a reply that only quotes earlier, already executed
// tool calls.
std::string ExtractToolCalls(const std::string& text);

// [{"function":{"arguments":…,"name":name},"id":id,"type":"function"}]:
// `arguments` as given when it is a JSON string, else its compact JSON; an
// empty id becomes "call_1". Empty when `name` is empty. Throws what
// nlohmann's dump throws.
std::string MakeToolCallsJson(const std::string& name, const nlohmann::json& arguments,
                              const std::string& id);

// The first "runtime_agent_sys_" name in `text` (or, only when there is
// none, the first "runtime.agent.sys." name): the longest run of ASCII
// letters, digits, "_" and "." from there, a trailing full stop included.
// Empty when neither prefix occurs.
std::string ExtractRuntimeToolName(const std::string& text);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLAMA_TOOL_TEXT_H_
