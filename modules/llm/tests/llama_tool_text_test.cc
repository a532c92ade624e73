// The tool texts of the llama.cpp engine: the fixed prompt, the compacted
// tool list and every accepted form of a tool call in a reply.
#include "src/llama_tool_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vexa::modules::llm {
namespace {

using nlohmann::json;

// Compares the engine's tool texts with literal strings byte for byte, so a change of key order,
// spacing or escaping fails a test. The tools given to the model first pass through the
// compaction, and a reply is read back into a JSON array of calls. A normalised call has its keys
// in ascending order and its arguments as a string that itself holds JSON, which is why quotes
// appear escaped twice. kTimeCall is that form for a call without arguments and is shared by the
// tests of reading and building. The table tests run each input independently and name the failing
// one.
constexpr const char* kTimeCall =
    R"([{"function":{"arguments":"{}","name":"runtime_agent_sys_time"},"id":"call_1","type":"function"}])";

TEST(ToolSystemPrompt, IsTheFixedTextFollowedByTheCompactedTools) {
  const std::string expected =
      "You are a tool-using agent on a local GGUF model. Weights have NO live clock.\n"
      "NEVER invent date/time (no 2023 / 下午3点 guesses). MUST call runtime_agent_sys_time.\n"
      R"(NEVER invent math. MUST call runtime_agent_sys_calc with {"expression":"7*8+1"}.)"
      "\n"
      "NEVER call fake_echo / echo to fake an answer.\n"
      "Multi-step: after time tool returns, you MUST still call calc before any summary.\n"
      "Call ONE tool per reply. After tool results, call the next tool or finish.\n"
      "When calling a tool, reply with ONLY this JSON (no markdown):\n"
      R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"runtime_agent_sys_time","arguments":"{}"}}]})"
      "\n"
      "Use exact tool names from the list below (underscores, not dots).\n"
      "When finished, reply with plain text only.\n"
      "Available tools: ";
  // The size is counted in bytes, so the three Chinese characters of the prompt make nine. It
  // checks the expected text itself, so a slip while editing the literal above shows up apart from
  // a fault in the builder.
  EXPECT_EQ(expected.size(), 753u);
  // Without tools the prompt simply ends after "Available tools: "; no empty array is put in its
  // place.
  EXPECT_EQ(BuildToolSystemPrompt(""), expected);

  const std::string tools = R"([{"type":"function","function":{"name":"t","description":"d"}}])";
  // The tool text is compacted before it is appended: the "function" wrapper and its "type" are
  // gone, and the missing parameters appear as {}.
  EXPECT_EQ(BuildToolSystemPrompt(tools),
            expected + R"([{"description":"d","name":"t","parameters":{}}])");
}

TEST(CompactToolsJson, ReducesDefinitionsOrFallsBackToTheText) {
  // 4102 bytes that do not parse; the cut keeps the two brackets and 3998 of the x's.
  const std::string broken_long = "[{" + std::string(4100, 'x');
  // This one is valid JSON of 4129 bytes, but its name is a number. It takes the same way out as
  // unreadable text, and the cut after 4000 bytes falls among the y's, so what comes back no
  // longer parses.
  const std::string numeric_long =
      R"([{"name":5,"description":")" + std::string(4100, 'y') + "\"}]";
  struct Case {
    std::string in;
    std::string out;
  };
  // A wrong type weighs more than a wrong entry. A number or null in the array is dropped alone,
  // whereas an object with a numeric name or an object as description makes the whole input come
  // back in place of the list.
  const Case cases[] = {
      {"", ""},
      // "function" objects are unwrapped, keys come out ascending.
      {R"([{"type":"function","function":{"name":"runtime_agent_sys_time","description":"now",)"
       R"("parameters":{"type":"object","properties":{}},"strict":true}}])",
       R"([{"description":"now","name":"runtime_agent_sys_time","parameters":{"properties":{},"type":"object"}}])"},
      // Non-objects are skipped; missing members get their defaults.
      {R"([1,"x",null,[],{"name":"a"}])", R"([{"description":"","name":"a","parameters":{}}])"},
      // A "function" that is no object is ignored; "parameters" of any type is copied.
      {R"([{"function":"f","name":"b","parameters":[1,2]}])",
       R"([{"description":"","name":"b","parameters":[1,2]}])"},
      {"[]", "[]"},
      // Non-ASCII stays UTF-8.
      {R"([{"name":"t","description":"\u65f6\u95f4"}])",
       "[{\"description\":\"时间\",\"name\":\"t\",\"parameters\":{}}]"},
      // Valid JSON that is no array: unchanged, white space included.
      {R"( {"name": "a"} )", R"( {"name": "a"} )"},
      {R"("text")", R"("text")"},
      // Unreadable: the text itself, cut to 4000 bytes.
      {"[{", "[{"},
      {broken_long, broken_long.substr(0, 4000)},
      {R"([{"name":5}])", R"([{"name":5}])"},
      {numeric_long, numeric_long.substr(0, 4000)},
      {R"([{"description":{"a":1}}])", R"([{"description":{"a":1}}])"},
      // Comments are not JSON.
      {"[/* c */]", "[/* c */]"},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes are printed, which keeps the inputs of over 4000 bytes from flooding
    // the failure message.
    EXPECT_EQ(CompactToolsJson(c.in), c.out) << c.in.substr(0, 80);
  }
}

// Reading goes from strict to loose: JSON between tags, then a bare object, and last a search for
// a runtime tool name in the raw text. The last step needs a marker such as tool_call or
// function:{ in the reply, so a sentence that merely mentions a tool yields no call. It also
// rescues replies whose JSON is broken, but then the arguments are lost and "{}" stands in for
// them.
TEST(ExtractToolCalls, ReadsEveryAcceptedForm) {
  struct Case {
    const char* what;
    // Prose may surround the call. An object ends where its braces balance outside strings: in
    // {"t":"}{\"}"} the quoted braces and the escaped quote do not close it, and the stray } later
    // in the reply does not extend it.
    std::string reply;
    // Empty means no call was found, which differs from "[]": a tagged object with an empty
    // tool_calls array answers "[]", while a bare empty array between tags is passed over for the
    // next tag. An id survives only as a non-empty string, so "c9" stays but 7 and "" become
    // call_1. Arguments given as an object are serialised, and a string such as "raw" is taken as
    // it is.
    std::string calls;
  };
  // Two groups of cases depend on precedence. Between tags "name" beats "tool_id", but in the
  // decision form "tool_id" beats "name". Replies that quote calls already executed must not
  // trigger them again: the name and the tool_call marker in such a quote count for nothing, yet a
  // new object or tag after it is still read.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text", "The time is unknown to me.", ""},
      {"tagged object",
       R"(<tool_call>{"name":"runtime_agent_sys_time","arguments":{}}</tool_call>)", kTimeCall},
      {"tagged with text around",
       "Let me "
       "check.\n<tool_call>\n{\"name\":\"runtime_agent_sys_time\",\"arguments\":{}}\n</tool_call>",
       kTimeCall},
      {"the prompt's own example",
       R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"runtime_agent_sys_time","arguments":"{}"}}]})",
       kTimeCall},
      {"example naming calc",
       R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"runtime_agent_sys_calc","arguments":"{\"expression\":\"7*8+1\"}"}}]})",
       R"([{"function":{"arguments":"{\"expression\":\"7*8+1\"}","name":"runtime_agent_sys_calc"},"id":"call_1","type":"function"}])"},
      {"decision form",
       R"({"decision":"tool","tool_id":"runtime_agent_sys_calc","tool_args":{"expression":"2+2"}})",
       R"([{"function":{"arguments":"{\"expression\":\"2+2\"}","name":"runtime_agent_sys_calc"},"id":"call_1","type":"function"}])"},
      {"decision tool_call without a name", R"({"decision":"tool_call","tool_args":{}})", ""},
      {"broken JSON between tags",
       R"(<tool_calls>[{"name": runtime_agent_sys_time, oops</tool_calls>)", kTimeCall},
      {"dotted name without a marker", "I will call runtime.agent.sys.calc now.", ""},
      {"dotted name with tool_call", "tool_call: runtime.agent.sys.calc.",
       R"([{"function":{"arguments":"{}","name":"runtime.agent.sys.calc."},"id":"call_1","type":"function"}])"},
      {"dotted name with function:{", "function:{ runtime.agent.sys.calc",
       R"([{"function":{"arguments":"{}","name":"runtime.agent.sys.calc"},"id":"call_1","type":"function"}])"},
      {"quoted earlier calls",
       "Previous tool_calls JSON (already executed): "
       "[{\"function\":{\"name\":\"runtime_agent_sys_time\","
       "\"arguments\":\"{}\"}}] tool_call",
       ""},
      {"quoted earlier calls and a new object",
       "Previous tool_calls JSON (already executed): none\n"
       R"({"tool_calls":[{"function":{"name":"runtime_agent_sys_time","arguments":"{}"}}]})",
       kTimeCall},
      {"quoted earlier calls and a new tag",
       "Previous tool_calls JSON (already executed)\n"
       R"(<tool_call>{"name":"runtime_agent_sys_time"}</tool_call>)",
       kTimeCall},
      {"tagged: name before tool_id", R"(<tool_call>{"tool_id":"b","name":"a"}</tool_call>)",
       R"([{"function":{"arguments":"{}","name":"a"},"id":"call_1","type":"function"}])"},
      {"decision: tool_id before name", R"({"decision":"tool_call","name":"a","tool_id":"b"})",
       R"([{"function":{"arguments":"{}","name":"b"},"id":"call_1","type":"function"}])"},
      {"tagged with id and parameters",
       R"(<tool_call>{"name":"n","parameters":{"a":1},"id":"c9"}</tool_call>)",
       R"([{"function":{"arguments":"{\"a\":1}","name":"n"},"id":"c9","type":"function"}])"},
      {"tagged tool_args", R"(<tool_call>{"tool_id":"n","tool_args":"raw"}</tool_call>)",
       R"([{"function":{"arguments":"raw","name":"n"},"id":"call_1","type":"function"}])"},
      {"tagged array kept as given", R"(<tool_calls>[{"x":1}]</tool_calls>)", R"([{"x":1}])"},
      {"tagged object with an empty tool_calls array",
       R"(<tool_calls>{"tool_calls":[]}</tool_calls>)", "[]"},
      {"empty tagged array falls through to the next tag",
       R"(<tool_calls>[]</tool_calls><tool_call>{"name":"n"}</tool_call>)",
       R"([{"function":{"arguments":"{}","name":"n"},"id":"call_1","type":"function"}])"},
      {"tagged numeric name falls back to the runtime name",
       R"(<tool_call>{"name":1,"x":"runtime_agent_sys_time"}</tool_call>)", kTimeCall},
      {"unclosed tag uses the first object", R"(<tool_call>{"name":"n","arguments":{}})",
       R"([{"function":{"arguments":"{}","name":"n"},"id":"call_1","type":"function"}])"},
      {"calls normalised",
       R"({"tool_calls":[{"function":{"name":"x","arguments":{"k":1}},"id":7},"s",{"id":"","type":"t"}]})",
       R"([{"function":{"arguments":"{\"k\":1}","name":"x"},"id":"call_1","type":"function"},"s",{"id":"call_1","type":"t"}])"},
      {"braces inside strings", R"(Sure: {"name":"n","arguments":{"t":"}{\"}"}} and } more)",
       R"([{"function":{"arguments":"{\"t\":\"}{\\\"}\"}","name":"n"},"id":"call_1","type":"function"}])"},
      {"object without arguments", R"({"name":"n"})", ""},
      {"unbalanced object and a bare name", R"({"tool_call": runtime_agent_sys_calc)",
       R"([{"function":{"arguments":"{}","name":"runtime_agent_sys_calc"},"id":"call_1","type":"function"}])"},
      {"underscore name wins over an earlier dotted one",
       "tool_call runtime.agent.sys.time then runtime_agent_sys_calc",
       R"([{"function":{"arguments":"{}","name":"runtime_agent_sys_calc"},"id":"call_1","type":"function"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractToolCalls(c.reply), c.calls) << c.what;
  }
}

// An empty name gives an empty string even when an id is present, and an empty id becomes call_1.
TEST(MakeToolCallsJson, BuildsOneCall) {
  EXPECT_EQ(MakeToolCallsJson("", json::object(), "x"), "");
  EXPECT_EQ(MakeToolCallsJson("runtime_agent_sys_time", json::object(), ""), kTimeCall);
  // json("{\"a\":1}") is a JSON string, not an object. It is used as the arguments text directly;
  // serialising it once more would wrap it in another pair of quotes.
  EXPECT_EQ(MakeToolCallsJson("n", json("{\"a\":1}"), "id"),
            R"([{"function":{"arguments":"{\"a\":1}","name":"n"},"id":"id","type":"function"}])");
  // b is given before a but comes out after it, because nlohmann's default object type sorts its
  // keys. Non-ASCII text stays UTF-8 in the name and in the nested arguments.
  EXPECT_EQ(
      MakeToolCallsJson("时间", json{{"b", 2}, {"a", "é"}}, "c"),
      "[{\"function\":{\"arguments\":\"{\\\"a\\\":\\\"é\\\",\\\"b\\\":2}\",\"name\":\"时间\"},"
      "\"id\":\"c\",\"type\":\"function\"}]");
}

// A name is the runtime prefix and the letters, digits, dots and underscores that follow it. The
// full stop that ends a sentence therefore becomes part of a dotted name, and the bare prefix
// counts as a name too. The underscore spelling is searched for first, so it wins even when a
// dotted name stands earlier in the text.
TEST(ExtractRuntimeToolName, TakesTheLongestNameRun) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"", ""},
      {"no tool here", ""},
      {"call runtime_agent_sys_time()", "runtime_agent_sys_time"},
      {"runtime.agent.sys.calc.", "runtime.agent.sys.calc."},
      {"runtime.agent.sys.calc, then runtime_agent_sys_time", "runtime_agent_sys_time"},
      {"x=runtime_agent_sys_A1.b_2 \"", "runtime_agent_sys_A1.b_2"},
      {"runtime_agent_sys_", "runtime_agent_sys_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractRuntimeToolName(c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace vexa::modules::llm
