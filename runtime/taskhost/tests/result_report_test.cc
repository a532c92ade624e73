/*
 * Checks how sensitive values are hidden in JSON and how a run's report is written into a fixed 64
 * KiB buffer. Redaction edits a value in place and is applied to the input, context and result on
 * their way into a report. When the text would exceed 65535 bytes plus its closing zero,
 * write_report gives up parts in steps: first the input, then the result, then everything but a
 * minimal report. Tests of content mostly go through the Report helper, while those about buffer
 * limits use an OutBuffer directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/json_a2a_task_base.h"
#include "test_support.h"

namespace {

using Json = nlohmann::json;
using trellan_test::OutBuffer;

// Takes its argument by value because redact_json changes it in place and may even replace the
// root with another type. The 0 is the starting depth.
Json Redacted(Json value) {
  JsonA2ATaskBase::redact_json(value, 0);
  return value;
}

// Wraps a value in the given number of objects, so two levels around x give {"a":{"a":x}} and the
// members of x sit at depth 2.
Json NestedObjects(int levels, Json innermost) {
  Json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) value = Json{{"a", value}};
  return value;
}

TEST(RedactJsonTest, AllSensitiveKeysInAnyLetterCaseHideStrings) {
  const char* keys[] = {"Password",      "PASS",          "Cookie",  "COOKIE_HEADER", "Cookie_Jar",
                        "Login_Token",   "API_KEY",       "Token",   "SECRET",        "Secrets",
                        "Authorization", "Mail_Password", "MATERIAL"};
  // A string is replaced by a note of its length, so "abc" gives 3 chars; a number has no length
  // and gets the plain marker. The key keeps its original spelling in the output.
  for (const char* key : keys) {
    EXPECT_EQ(Redacted(Json{{key, "abc"}}), (Json{{key, "<redacted 3 chars>"}})) << key;
    EXPECT_EQ(Redacted(Json{{key, 42}}), (Json{{key, "<redacted>"}})) << key;
  }
}

TEST(RedactJsonTest, ReplacementTable) {
  // Key names must match in full, so access_token and password_hint are untouched. A cookie_jar
  // array shrinks to its count, and a material object keeps just auth_mode, schema and the jar
  // count. Under unlisted keys, a non-empty array whose elements are all objects with a name or
  // domain is treated as cookies. One other element, such as the 5 in the mixed row, switches to
  // redacting element by element. The key rule comes first, so cookie hides its array without a
  // count.
  const struct {
    const char* name;
    Json input;
    Json expected;
  } cases[] = {
      {"empty password", {{"password", ""}}, {{"password", "<redacted 0 chars>"}}},
      {"token number", {{"token", 42}}, {{"token", "<redacted>"}}},
      {"secrets object", {{"secrets", {{"a", 1}}}}, {{"secrets", "<redacted>"}}},
      {"null value", {{"secret", nullptr}}, {{"secret", "<redacted>"}}},
      {"cookie holding cookie-like array",
       {{"cookie", Json::array({{{"name", "a"}}})}},
       {{"cookie", "<redacted>"}}},
      {"empty cookie_jar",
       {{"cookie_jar", Json::array()}},
       {{"cookie_jar", {{"_redacted", true}, {"count", 0}}}}},
      {"cookie_jar array",
       {{"cookie_jar", {1, "x", nullptr}}},
       {{"cookie_jar", {{"_redacted", true}, {"count", 3}}}}},
      {"cookie_jar string", {{"cookie_jar", "abcd"}}, {{"cookie_jar", "<redacted 4 chars>"}}},
      {"cookie_jar object", {{"cookie_jar", {{"a", 1}}}}, {{"cookie_jar", "<redacted>"}}},
      {"material object",
       {{"material",
         {{"auth_mode", "cookie"},
          {"schema", {{"v", 2}}},
          {"cookie_jar", {1, 2, 3}},
          {"extra", "x"}}}},
       {{"material",
         {{"_redacted", true},
          {"auth_mode", "cookie"},
          {"cookie_jar_count", 3},
          {"schema", {{"v", 2}}}}}}},
      {"material bare object",
       {{"material", Json::object()}},
       {{"material", {{"_redacted", true}}}}},
      {"material jar not array",
       {{"material", {{"cookie_jar", "x"}}}},
       {{"material", {{"_redacted", true}}}}},
      {"material string", {{"material", "abc"}}, {{"material", "<redacted 3 chars>"}}},
      {"material array", {{"material", {1}}}, {{"material", "<redacted>"}}},
      {"access_token is not listed", {{"access_token", "x"}}, {{"access_token", "x"}}},
      {"password_hint is not listed", {{"password_hint", "x"}}, {{"password_hint", "x"}}},
      {"cookie-like array under any key",
       {{"jar", {{{"name", "a"}}, {{"domain", "b"}}}}},
       {{"jar", {{"_redacted_cookie_jar", true}, {"count", 2}}}}},
      {"empty array stays", {{"list", Json::array()}}, {{"list", Json::array()}}},
      {"mixed array redacted element by element",
       {{"list", {{{"name", "a"}, {"password", "xy"}}, 5}}},
       {{"list", {{{"name", "a"}, {"password", "<redacted 2 chars>"}}, 5}}}},
      {"nested object",
       {{"auth", {{"api_key", "k"}, {"user", "u"}}}},
       {{"auth", {{"api_key", "<redacted 1 chars>"}, {"user", "u"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.input), c.expected) << c.name;
}

TEST(RedactJsonTest, TopLevelCookieLikeArrayIsSummarised) {
  // The root array itself turns into an object, so callers cannot rely on a value keeping its
  // type.
  EXPECT_EQ(Redacted(Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"domain", "c"}}})),
            (Json{{"_redacted_cookie_jar", true}, {"count", 3}}));
}

TEST(RedactJsonTest, LongStringsAreCutOnlyAsObjectMembers) {
  // The limit is 4000 bytes. One byte more keeps the first 200 and records the full length, 200 +
  // 3801 = 4001. Array elements and bare strings are never cut, which the report size tests below
  // use to build large reports.
  const std::string at_limit(4000, 'a');
  const std::string over_limit = std::string(200, 'b') + std::string(3801, 'c');
  EXPECT_EQ(Redacted(Json{{"s", at_limit}}), (Json{{"s", at_limit}}));
  EXPECT_EQ(Redacted(Json{{"s", over_limit}}),
            (Json{{"s", std::string(200, 'b') + "...<truncated 4001>"}}));
  EXPECT_EQ(Redacted(Json{{"list", {over_limit}}}), (Json{{"list", {over_limit}}}));
  EXPECT_EQ(Redacted(Json(over_limit)), Json(over_limit));
}

TEST(RedactJsonTest, MembersDeeperThanTwelveLevelsStay) {
  // With 12 wrappers the password sits at depth 12 and is still hidden; with 13 the walk stops
  // before reaching it and the value comes back unchanged.
  const Json secret = {{"password", "x"}};
  EXPECT_EQ(Redacted(NestedObjects(12, secret)),
            NestedObjects(12, {{"password", "<redacted 1 chars>"}}));
  EXPECT_EQ(Redacted(NestedObjects(13, secret)), NestedObjects(13, secret));
}

// Writes into a fresh buffer and returns the text, checking on the way that all bytes after it are
// zero, so tests that use this helper also cover the buffer's tail.
std::string Report(int32_t code, bool success, const std::string& message, const Json& request,
                   double duration, const Json& result) {
  OutBuffer out;
  JsonA2ATaskBase::write_report(out.data(), code, success, message, request, duration, result);
  EXPECT_TRUE(out.zero_after_text());
  return out.text();
}

TEST(WriteReportTest, FullReportIsCompactSortedAndRedacted) {
  // The context is copied, but its execution member is replaced by the outcome of the run. From
  // the rest of the request just input is used, so trace_id does not appear.
  const Json request = {{"context",
                         {{"match", {{"capability_id", "a.b"}}},
                          {"execution", "from request"},
                          {"platform", {{"job_id", 3}}}}},
                        {"input", {{"params", {{"x", 1}}}, {"password", "pw"}}},
                        {"trace_id", "t"}};
  // stdout and stderr are removed at the top level of the result only; the nested stdout stays.
  const Json result = {
      {"value", "é"}, {"stdout", "o"}, {"stderr", "e"}, {"deep", {{"stdout", "kept"}}}};
  EXPECT_EQ(Report(0, true, "ok", request, 1.5, result),
            "{\"code\":0,\"context\":{\"execution\":{\"duration_sec\":1.5,\"message\":\"ok\","
            "\"success\":true},"
            "\"match\":{\"capability_id\":\"a.b\"},\"platform\":{\"job_id\":3}},"
            "\"input\":{\"params\":{\"x\":1},\"password\":\"<redacted 2 chars>\"},"
            "\"result\":{\"deep\":{\"stdout\":\"kept\"},\"value\":\"é\"},\"version\":\"1.0\"}");
}

TEST(WriteReportTest, InputAndResultFallbacks) {
  // A request object without an input member becomes the input as a whole, but an explicit null
  // input is kept as null. A request that is not an object has nothing to offer and gives an empty
  // object. A null result also becomes an empty object, while an array passes through. The context
  // is created even when the request has none.
  const struct {
    const char* name;
    Json request;
    Json result;
    Json input;
    Json report_result;
  } cases[] = {
      {"object request without input is taken whole",
       {{"a", 1}, {"token", "t"}},
       Json::object(),
       {{"a", 1}, {"token", "<redacted 1 chars>"}},
       Json::object()},
      {"array request gives empty input", Json::array({1}), Json::object(), Json::object(),
       Json::object()},
      {"null result gives empty object", {{"input", 5}}, nullptr, 5, Json::object()},
      {"array result stays",
       {{"input", nullptr}},
       Json::array({1, 2}),
       nullptr,
       Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    const Json report = Json::parse(Report(-1, false, "m", c.request, 0.0, c.result));
    EXPECT_EQ(report["input"], c.input) << c.name;
    EXPECT_EQ(report["result"], c.report_result) << c.name;
    EXPECT_EQ(report["context"],
              (Json{{"execution", {{"duration_sec", 0.0}, {"message", "m"}, {"success", false}}}}))
        << c.name;
  }
}

TEST(WriteReportTest, ZeroDurationIsWrittenAsFloatingPoint) {
  // An integer zero would print as "0", so the text is searched rather than parsed. The comma
  // follows because message comes next in key order.
  EXPECT_NE(
      Report(0, true, "ok", Json::object(), 0.0, Json::object()).find("\"duration_sec\":0.0,"),
      std::string::npos);
}

TEST(WriteReportTest, MessageCutAfter1500Bytes) {
  // The limits match those of RunReportMessage, 1500 whole and 400 kept, but this marker also
  // states the full length, here 400 + 1101 = 1501.
  const std::string at_limit(1500, 'm');
  const std::string over_limit = std::string(400, 'a') + std::string(1101, 'b');
  auto message_of = [](const std::string& message) {
    return Json::parse(Report(-1, false, message, Json::object(), 0.0,
                              Json::object()))["context"]["execution"]["message"];
  };
  EXPECT_EQ(message_of(at_limit), at_limit);
  EXPECT_EQ(message_of(over_limit), std::string(400, 'a') + "...<message truncated 1501 chars>");
}

TEST(WriteReportTest, CopiedContextHidesSensitiveKeysButKeepsLongStrings) {
  const std::string long_note(5000, 'n');
  // Sensitive keys are hidden at any nesting shown here, but the 4000-byte cut for input and
  // result strings does not apply to the context, so the 5000-byte note survives whole.
  const Json request = {
      {"context", {{"Password", "hunter2"}, {"note", long_note}, {"nested", {{"token", 1}}}}}};
  const Json context = Json::parse(Report(0, true, "ok", request, 0.0, Json::object()))["context"];
  EXPECT_EQ(context["Password"], "<redacted 7 chars>");
  EXPECT_EQ(context["nested"]["token"], "<redacted>");
  EXPECT_TRUE(context["note"] == long_note);
}

TEST(WriteReportTest, InvalidUtf8IsReplacedAndByteCutsMayLeaveReplacementCharacters) {
  // 199 ASCII bytes then a two-byte character: the 200-byte cut splits it.
  const Json result = {{"bad", "x\xFFy"},
                       {"split", std::string(199, 'a') + "\xC3\xA9" + std::string(4000, 'z')}};
  const Json report = Json::parse(Report(0, true, "ok", Json::object(), 0.0, result));
  EXPECT_EQ(report["result"]["bad"], "x\xEF\xBF\xBDy");
  EXPECT_EQ(report["result"]["split"], std::string(199, 'a') + "\xEF\xBF\xBD...<truncated 4201>");
}

// Finds the length of one array-element string (never cut) that makes the
// report exactly `target` bytes long.
std::string PaddingForReportSize(size_t target, const Json& request_without_pad,
                                 const Json& result) {
  // Measures the report with an empty pad string and returns the missing number of letters. This
  // works because "p" needs no escaping and adds exactly one byte. The target must not be below
  // the base size, since the unsigned subtraction would wrap.
  Json request = request_without_pad;
  request["input"]["pad"] = Json::array({""});
  const size_t base = Report(0, true, "ok", request, 0.0, result).size();
  return std::string(target - base, 'p');
}

TEST(WriteReportTest, ReportOf65535BytesIsWholeAnd65536DropsInput) {
  const Json base_request = {{"input", Json::object()}};
  const Json result = {{"r", 1}};
  const std::string pad = PaddingForReportSize(65535, base_request, result);
  Json request = base_request;
  request["input"]["pad"] = Json::array({pad});
  OutBuffer out;
  JsonA2ATaskBase::write_report(out.data(), 0, true, "ok", request, 0.0, result);
  // The largest text that fits: 65535 bytes at indexes 0 to 65534, with the closing zero in the
  // last place of the buffer.
  EXPECT_EQ(out.text().size(), 65535u);
  EXPECT_TRUE(out.json()["input"]["pad"][0] == pad);
  EXPECT_EQ(out.data()[65535], 0);

  // One more letter makes the text 65536 bytes and leaves no room for the zero, so the input goes
  // while the result stays intact.
  request["input"]["pad"] = Json::array({pad + "p"});
  const Json smaller = Json::parse(Report(0, true, "ok", request, 0.0, result));
  EXPECT_FALSE(smaller.contains("input"));
  EXPECT_EQ(smaller["result"], (Json{{"r", 1}}));
  EXPECT_EQ(smaller["version"], "1.0");
}

TEST(WriteReportTest, HugeResultIsReplacedByTheOmittedResultObject) {
  // The long string sits inside an array, where it is not cut, so the report is too big even
  // without its input. The result is then swapped for a small summary that keeps capability_id.
  const Json result = {{"capability_id", "a.b"}, {"rows", Json::array({std::string(70000, 'r')})}};
  const Json report = Json::parse(Report(-1, false, "boom", {{"input", {{"x", 1}}}}, 2.0, result));
  EXPECT_FALSE(report.contains("input"));
  EXPECT_EQ(report["result"], (Json{{"_result_omitted", true},
                                    {"capability_id", "a.b"},
                                    {"message", "boom"},
                                    {"success", false}}));
  EXPECT_EQ(report["context"]["execution"]["message"], "boom");

  // An array has no capability_id to copy, so the summary carries null for it.
  const Json array_result = Json::array({std::string(70000, 'r')});
  EXPECT_EQ(Json::parse(Report(0, true, "ok", Json::object(), 0.0,
                               array_result))["result"]["capability_id"],
            nullptr);
}

TEST(WriteReportTest, HugeContextGivesTheMinimalReport) {
  // Dropping input and result does not help here because the context alone is too big. The minimal
  // report keeps the code, success flag and duration but replaces the message with a fixed one, so
  // "fine" turns into "ok" and "bad" into the omission notice. The capability_id is lost as well.
  const Json request = {{"context", {{"blob", std::string(70000, 'c')}}}, {"input", 1}};
  EXPECT_EQ(Report(-3, false, "bad", request, 0.5, {{"capability_id", "a.b"}}),
            "{\"code\":-3,\"context\":{\"execution\":{\"duration_sec\":0.5,"
            "\"message\":\"failed (report omitted; exceeded 64KiB)\",\"success\":false}},"
            "\"result\":{\"_result_omitted\":true,\"success\":false},\"version\":\"1.0\"}");
  EXPECT_EQ(Json::parse(Report(0, true, "fine", request, 0.5,
                               Json::object()))["context"]["execution"]["message"],
            "ok");
}

TEST(WriteReportTest, NullBufferIsIgnored) {
  // There is nothing to compare; the test passes when the three writers return without touching
  // the null pointer.
  JsonA2ATaskBase::write_report(nullptr, 0, true, "ok", Json::object(), 0.0, Json::object());
  JsonA2ATaskBase::write_exception_report(nullptr, "x");
  JsonA2ATaskBase::write_text(nullptr, "x");
}

TEST(WriteReportTest, ExceptionReportHasNoInputAndNoDuration) {
  OutBuffer out;
  // The FF byte is not valid UTF-8 and must be replaced, or an exception text could not be written
  // as JSON at all.
  JsonA2ATaskBase::write_exception_report(out.data(), "bad \xFF thing");
  EXPECT_EQ(out.text(),
            "{\"code\":-1,\"context\":{\"execution\":{\"message\":\"bad \xEF\xBF\xBD "
            "thing\",\"success\":false}},"
            "\"result\":{},\"version\":\"1.0\"}");
  EXPECT_TRUE(out.zero_after_text());
}

TEST(WriteTextTest, LongTextIsCutAndBufferStaysTerminated) {
  OutBuffer out;
  // Raw text has no parts to drop, so it is simply cut at 65535 bytes, keeping the last byte of
  // the buffer for the zero.
  JsonA2ATaskBase::write_text(out.data(), std::string(70000, 'x'));
  EXPECT_TRUE(out.text() == std::string(65535, 'x'));
  EXPECT_EQ(out.data()[65535], 0);
}

TEST(DumpReportTest, FallbackTextIsTheFixedOneAndFits) {
  // This constant stands in when a report cannot be turned into text, so it must itself be valid
  // JSON with the usual code and message places. At 110 bytes it fits the buffer easily; editing
  // it means updating this length.
  EXPECT_EQ(JsonA2ATaskBase::kDumpFallbackText.size(), 110u);
  const Json parsed = Json::parse(JsonA2ATaskBase::kDumpFallbackText);
  EXPECT_EQ(parsed["context"]["execution"]["message"], "json dump failed");
  EXPECT_EQ(parsed["code"], -1);
}

}  // namespace
