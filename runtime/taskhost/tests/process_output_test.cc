// Result JSON from a child's standard output, and the outcome rules.
#include "src/process_output.h"

#include <string>

#include <gtest/gtest.h>

namespace urt {
namespace {

// Checks how a finished child's output becomes a verdict. ExtractResultJson picks one JSON object
// out of the standard output, and IsHumanInputRequired looks in such an object for a request for a
// person. ApplyOutcomeRules then combines the object with the exit code and the standard error
// text, and settles success and message in place. ApplyFailureMessage fills in the message without
// turning a failure into a success.
TEST(ExtractResultJson, Table) {
  struct Case {
    std::string stdout_text;
    std::string expected;
  };
  // The whole text is tried first, then single lines, where the later of two objects wins. If that
  // fails, the text from a "{" near the end is tried, which is why "done {\"a\":{\"b\":1}}" gives
  // the inner {"b":1}. Arrays, cut-off objects and plain text all end as an empty object.
  const Case cases[] = {
      {"", "{}"},
      {"starting\n{\"ok\":true}\n", "{\"ok\":true}"},
      {"{\"a\":1}\n{\"b\":2}\n", "{\"b\":2}"},
      {"done {\"a\":1}\n", "{\"a\":1}"},
      {"done {\"a\":{\"b\":1}}\n", "{\"b\":1}"},  // the last "{" starts the candidate
      {"[1,2]\n", "{}"},
      {"{\n  \"multi\": [1,\n 2]\n}\n\r\n \t", "{\"multi\":[1,2]}"},  // whole text first
      {"{\"a\":1}  \r\nnot json\n", "{\"a\":1}"},
      {" {\"a\":1}\n", "{\"a\":1}"},             // whole text parses (leading blank is fine there)
      {"x\n {\"a\":{\"b\":1}}\n", "{\"b\":1}"},  // a line with a leading blank is no candidate...
      {"x {\"s\":\"}\"}\n", "{\"s\":\"}\"}"},    // ...and braces inside strings are skipped
      {"x {\"s\":\"\\\"}\"}", "{\"s\":\"\\\"}\"}"},
      {"x {\"a\":1", "{}"},
      {"{\"a\":1}{\"b\":2}", "{\"b\":2}"},
      {"{\"a\":1} // comment", "{\"a\":1}"},
      {"plain text only\n", "{}"},
  };
  for (const Case& c : cases) {
    // The comparison is on the compact dump, so the line breaks and blanks of the multi-line case
    // are gone from the expected text.
    EXPECT_EQ(ExtractResultJson(c.stdout_text).dump(), c.expected) << c.stdout_text;
  }
}

TEST(ParseJsonObject, OnlyWholeObjects) {
  EXPECT_FALSE(ParseJsonObject(""));
  EXPECT_FALSE(ParseJsonObject("[]"));
  EXPECT_FALSE(ParseJsonObject("1"));
  EXPECT_FALSE(ParseJsonObject("{} x"));
  EXPECT_FALSE(ParseJsonObject("{\"a\":1,}"));
  // The value must be present before the next line dereferences it.
  ASSERT_TRUE(ParseJsonObject("{\"a\":1}"));
  EXPECT_EQ(ParseJsonObject("{\"a\":1}")->at("a"), 1);
}

TEST(IsHumanInputRequired, Table) {
  struct Case {
    std::string json;
    bool expected;
  };
  // The type decides, not just the key: "challenge" must be an object, though it may be empty, and
  // "hitl_pending" must be an array with at least one element. The code is compared with case, and
  // an array around a matching object does not count.
  const Case cases[] = {
      {"{\"challenge\":{}}", true},
      {"{\"challenge\":\"x\"}", false},
      {"{\"hitl_pending\":[1]}", true},
      {"{\"hitl_pending\":[]}", false},
      {"{\"hitl_pending\":{\"a\":1}}", false},
      {"{\"code\":\"HITL_REQUIRED\"}", true},
      {"{\"code\":\"hitl_required\"}", false},
      {"[{\"challenge\":{}}]", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHumanInputRequired(Json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(ApplyOutcomeRules, Table) {
  struct Case {
    const char* name;
    int32_t exit_code;
    bool success;
    std::string message;
    std::string result;
    std::string stderr_text;
    bool want_success;
    std::string want_message;
  };
  // Longer than the 500 bytes of standard error that a message may take, so the cut is visible.
  const std::string long_err(800, 'e');
  // A message that is already set wins in every case. For human input the JSON text comes next,
  // even when empty, and "hitl_required" stands in when there is no text. For a failure an empty
  // JSON message counts as missing, so the first 500 bytes of standard error follow, and then
  // "process failed". A plain success never picks up the JSON message.
  const Case cases[] = {
      {"exit 4 without json", 4, false, "", "{}", "", true, "hitl_required"},
      {"exit 4 with message", 4, false, "", "{\"message\":\"need you\"}", "", true, "need you"},
      {"exit 4 with empty message", 4, false, "", "{\"message\":\"\"}", "", true, ""},
      {"exit 4 with non-text message", 4, false, "", "{\"message\":3}", "", true, "hitl_required"},
      {"exit 4 keeps a set message", 4, false, "kept", "{\"message\":\"x\"}", "", true, "kept"},
      {"pending on exit 1", 1, false, "", "{\"hitl_pending\":[1]}", "err", true, "hitl_required"},
      {"empty pending on exit 0", 0, true, "", "{\"hitl_pending\":[]}", "", true, ""},
      {"success keeps empty message", 0, true, "", "{\"message\":\"hi\"}", "", true, ""},
      {"failure uses json message", 2, false, "", "{\"message\":\"bad\"}", "err", false, "bad"},
      {"empty json message uses stderr", 2, false, "", "{\"message\":\"\"}", long_err, false,
       long_err.substr(0, 500)},
      {"short stderr whole", 3, false, "", "{}", "oops\n", false, "oops\n"},
      {"nothing at all", 3, false, "", "{}", "", false, "process failed"},
      {"failure keeps its message", 3, false, "set", "{\"message\":\"x\"}", "err", false, "set"},
  };
  for (const Case& c : cases) {
    ExecutionResult result;
    result.exit_code = c.exit_code;
    result.success = c.success;
    result.message = c.message;
    result.result = Json::parse(c.result);
    ApplyOutcomeRules(result, c.stderr_text);
    EXPECT_EQ(result.success, c.want_success) << c.name;
    EXPECT_EQ(result.message, c.want_message) << c.name;
  }
}

// Exit code 4 and a pending list would each make ApplyOutcomeRules report success. Here only the
// message may change.
TEST(ApplyFailureMessage, NeverGrantsHumanInputSuccess) {
  ExecutionResult result;
  result.exit_code = 4;
  result.result = Json::parse("{\"hitl_pending\":[1],\"message\":\"wait\"}");
  ApplyFailureMessage(result, "");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "wait");
}

}  // namespace
}  // namespace urt
