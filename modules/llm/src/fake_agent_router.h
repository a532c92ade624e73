// The tool choice of the fake engine in agent mode: maps a user's text to
// the tool a real model would call and example arguments for it.
//
// Device-automation commands written as explicit "runtime.device." ids are
// routed first, then a fixed keyword table (Chinese and English) decides,
// with an echo tool as the fall-back. All matching is a case-sensitive,
// byte-wise substring search on the UTF-8 text, so a keyword also matches
// inside a longer word ("tools" contains "ls"). Routing never fails.
#ifndef VEXA_MODULES_LLM_SRC_FAKE_AGENT_ROUTER_H_
#define VEXA_MODULES_LLM_SRC_FAKE_AGENT_ROUTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::modules::llm {

struct AgentToolChoice {
  std::string tool_id;
  // Always a JSON object.
  nlohmann::json args = nlohmann::json::object();
};

// The tool for `text`; "fake.echo" with {"text": text} when nothing matches.
AgentToolChoice RouteAgentTool(const std::string& text);

// Fills `choice` and answers true when `text` names a "runtime.device." tool;
// leaves `choice` unchanged otherwise.
bool RouteDeviceCommand(const std::string& text, AgentToolChoice* choice);

// The value written after the first occurrence of `key` anywhere in `text`
// (also inside a longer word): leading spaces, "=" and ":" dropped, up to
// the first space, ",", line feed, carriage return or quote. Empty when the
// key is absent.
std::string ExtractValueAfterKey(const std::string& text, const std::string& key);

// Reads a base-10 int32 from the start of `text`: leading white space and
// one sign allowed, reading stops at the first non-digit. Empty when there
// are no digits or the number is outside the int32 range.
std::optional<int32_t> ParseInt32Prefix(const std::string& text);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_FAKE_AGENT_ROUTER_H_
