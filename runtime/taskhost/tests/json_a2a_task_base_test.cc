/*
 * Requests are pushed through JsonA2ATaskBase by way of ProbeTask, a subclass that records what
 * its hooks receive. A text given to handle is parsed as JSON when its first character is a brace
 * or bracket, and otherwise offered to parse_action_uri; both ways end in on_handle_json_request.
 * init keeps a job text that a later execute sends through the same handler. Errors become a
 * return code plus a JSON report in the output buffer, and a null buffer changes no code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/json_a2a_task_base.h"
#include "test_support.h"

namespace {

using Json = nlohmann::json;
using trellan_test::OutBuffer;

// A task whose request handling is a test's function; records what the base
// hands to its hooks.
class ProbeTask : public JsonA2ATaskBase {
 public:
  const char* name() override { return "probe"; }
  const char* description() override { return "probe task"; }
  int32_t interface_version() override { return 1; }

  // 7 differs from the codes the base gives in these tests (0, 1, -1 and -404), so seeing it
  // proves that the handler ran and that its code came back unchanged.
  std::function<int32_t(const Json&, char*)> on_request = [](const Json&, char*) { return 7; };
  // Left empty, it makes parse_action_uri fall back to the base's own reading.
  std::function<bool(const std::string&, Json&)> on_action_uri;
  std::vector<Json> requests;
  std::vector<Json> configs;

  // Gives out the shared flag object, not a copy of its value, so a test that took it earlier
  // still sees a later interrupt.
  std::shared_ptr<std::atomic<bool>> flag() { return interrupted_flag(); }

 protected:
  bool on_load_config(const Json& config, std::string& /*error*/) override {
    // The hook accepts whatever it gets, so a false result from init can only come from the base.
    // The recorded list also shows whether the hook was reached.
    configs.push_back(config);
    return true;
  }
  int32_t on_handle_json_request(const Json& request, char* out) override {
    // Recorded before the handler runs, so the request is kept even when the handler throws.
    requests.push_back(request);
    return on_request(request, out);
  }
  bool parse_action_uri(const std::string& text, Json& request) override {
    return on_action_uri ? on_action_uri(text, request)
                         : JsonA2ATaskBase::parse_action_uri(text, request);
  }
};

// Compared as text, so spacing and key order count too. The keys stand in sorted order at each
// level, which is how nlohmann::json writes objects by default.
constexpr const char* kUnsupportedAction =
    "{\"code\":-404,\"context\":{\"execution\":{\"message\":\"Unsupported "
    "action_uri\",\"success\":false}},"
    "\"result\":{},\"version\":\"1.0\"}";

// The very first character decides. " {}" and "\n[1]" hold valid JSON after the white space, but
// nothing is trimmed, so they are taken for action texts and end with -404. A null text is treated
// like an empty one.
TEST(JsonA2ATaskBaseTest, NonJsonTextsAreUnsupportedActions) {
  const char* texts[] = {nullptr, "", " {}", "\n[1]", "run://thing", "x{"};
  for (const char* text : texts) {
    ProbeTask task;
    OutBuffer out;
    EXPECT_EQ(task.handle(text, out.data()), -404) << (text ? text : "(null)");
    EXPECT_EQ(out.text(), kUnsupportedAction);
    EXPECT_TRUE(out.zero_after_text());
    EXPECT_TRUE(task.requests.empty());
    EXPECT_EQ(task.handle(text, nullptr), -404);
  }
}

// An array at the top level is as good as an object: the base does not check the shape before
// calling the handler.
TEST(JsonA2ATaskBaseTest, JsonTextsReachTheHandlerParsed) {
  ProbeTask task;
  EXPECT_EQ(task.handle("{\"a\":[1,2]}", nullptr), 7);
  EXPECT_EQ(task.handle("[1]", nullptr), 7);
  ASSERT_EQ(task.requests.size(), 2u);
  EXPECT_EQ(task.requests[0], (Json{{"a", {1, 2}}}));
  EXPECT_EQ(task.requests[1], Json::array({1}));
}

// When the hook returns true, the request it filled in takes the place of parsed JSON and reaches
// the handler in the same way.
TEST(JsonA2ATaskBaseTest, UnderstoodActionUriRunsAsRequest) {
  ProbeTask task;
  task.on_action_uri = [](const std::string& text, Json& request) {
    request = Json{{"uri", text}};
    return true;
  };
  EXPECT_EQ(task.handle("do://it", nullptr), 7);
  ASSERT_EQ(task.requests.size(), 1u);
  EXPECT_EQ(task.requests[0], (Json{{"uri", "do://it"}}));
}

// A row with a null handler keeps the default one, which returns 7; getting -1 there shows that
// parsing failed before the handler was reached. Exceptions give -1 with a report, except for
// TaskInterruptedException, which gives 1 and writes nothing.
TEST(JsonA2ATaskBaseTest, ExceptionsBecomeReportsOrTheInterruptCode) {
  const struct {
    const char* name;
    const char* request;
    std::function<int32_t(const Json&, char*)> handler;
    int32_t code;
    const char* message;  // null: nothing is written
  } cases[] = {
      {"strict parser rejects a broken text", "{", nullptr, -1, "parse error"},
      {"comments are not allowed", "{/*c*/}", nullptr, -1, "parse error"},
      {"standard exception", "{}",
       [](const Json&, char*) -> int32_t { throw std::runtime_error("disk gone"); }, -1,
       "disk gone"},
      {"json type error", "{}",
       [](const Json& r, char*) -> int32_t { return r.at("x").get<int32_t>(); }, -1,
       "key 'x' not found"},
      {"foreign exception", "{}", [](const Json&, char*) -> int32_t { throw 5; }, -1,
       "unknown exception"},
      {"interrupt", "{}", [](const Json&, char*) -> int32_t { throw TaskInterruptedException(); },
       1, nullptr},
  };
  for (const auto& c : cases) {
    ProbeTask task;
    if (c.handler) task.on_request = c.handler;
    OutBuffer out;
    EXPECT_EQ(task.handle(c.request, out.data()), c.code) << c.name;
    if (c.message == nullptr) {
      // The buffer holds no JSON after an interrupt, so the report checks below must be skipped.
      EXPECT_TRUE(out.untouched()) << c.name;
      continue;
    }
    const Json report = out.json();
    EXPECT_EQ(report["code"], -1) << c.name;
    EXPECT_EQ(report["context"]["execution"]["success"], false) << c.name;
    // Searched for as a part, because the JSON library puts its own prefix and position around
    // such texts.
    EXPECT_NE(report["context"]["execution"]["message"].get<std::string>().find(c.message),
              std::string::npos)
        << c.name << ": " << report.dump();
    EXPECT_FALSE(report.contains("input")) << c.name;
    EXPECT_EQ(task.handle(c.request, nullptr), c.code) << c.name;
  }
}

// A job_params string is unpacked: {"job_params":"{\"input\":{}}"} later runs as {"input":{}}.
// When job_params is an object or absent, the whole config is the request. Null and empty configs
// succeed without calling the config hook, and a broken one fails before it.
TEST(JsonA2ATaskBaseTest, InitKeepsJobParamsAndHandsTheConfigOver) {
  const struct {
    const char* name;
    const char* config;
    bool ok;
    size_t configs_seen;
    const char* job_request;  // what execute hands to the handler; null: nothing kept
  } cases[] = {
      {"null config", nullptr, true, 0, nullptr},
      {"empty config", "", true, 0, nullptr},
      {"invalid config", "{", false, 0, nullptr},
      {"string job_params kept as its content", "{\"job_params\":\"{\\\"input\\\":{}}\"}", true, 1,
       "{\"input\":{}}"},
      {"object job_params keeps whole config", "{\"job_params\":{\"a\":1}}", true, 1,
       "{\"job_params\":{\"a\":1}}"},
      {"no job_params keeps whole config", "{\"b\":2}", true, 1, "{\"b\":2}"},
      {"array config", "[3]", true, 1, "[3]"},
  };
  for (const auto& c : cases) {
    ProbeTask task;
    EXPECT_EQ(task.init(c.config), c.ok) << c.name;
    EXPECT_EQ(task.configs.size(), c.configs_seen) << c.name;
    OutBuffer out;
    // Called even after a failed init; with nothing kept, it returns 0 and leaves the handler
    // alone.
    const int32_t code = task.execute(out.data());
    if (c.job_request == nullptr) {
      EXPECT_EQ(code, 0) << c.name;
      EXPECT_TRUE(task.requests.empty()) << c.name;
    } else {
      EXPECT_EQ(code, 7) << c.name;
      ASSERT_EQ(task.requests.size(), 1u) << c.name;
      EXPECT_EQ(task.requests[0], Json::parse(c.job_request)) << c.name;
    }
  }
}

// An empty config still counts as a new init, so the "{}" kept by the first call must be gone;
// otherwise execute would return 7.
TEST(JsonA2ATaskBaseTest, SecondInitForgetsEarlierJobParams) {
  ProbeTask task;
  ASSERT_TRUE(task.init("{\"job_params\":\"{}\"}"));
  ASSERT_TRUE(task.init(""));
  EXPECT_EQ(task.execute(nullptr), 0);
  EXPECT_TRUE(task.requests.empty());
}

// The code is 0 although the report says success false, so a caller cannot tell from the code
// alone that no job ran.
TEST(JsonA2ATaskBaseTest, ExecuteWithoutJobParamsAnswersTheFixedText) {
  ProbeTask task;
  OutBuffer out;
  EXPECT_EQ(task.execute(out.data()), 0);
  EXPECT_EQ(out.text(),
            "{\"code\":0,\"context\":{\"execution\":{\"duration_sec\":0.0,\"message\":\"No "
            "job_params/params in init\","
            "\"success\":false}},\"result\":{},\"version\":\"1.0\"}");
  EXPECT_TRUE(out.zero_after_text());
  EXPECT_EQ(task.execute(nullptr), 0);
}

// init does not parse the text inside job_params, so "{oops" is accepted and the error appears
// only in execute. The second half shows that execute maps an interrupt to 1, as handle does.
TEST(JsonA2ATaskBaseTest, BrokenJobParamsGiveTheExceptionReport) {
  ProbeTask task;
  ASSERT_TRUE(task.init("{\"job_params\":\"{oops\"}"));
  OutBuffer out;
  EXPECT_EQ(task.execute(out.data()), -1);
  EXPECT_NE(out.json()["context"]["execution"]["message"].get<std::string>().find("parse error"),
            std::string::npos);
  task.on_request = [](const Json&, char*) -> int32_t { throw TaskInterruptedException(); };
  ASSERT_TRUE(task.init("{\"job_params\":\"{}\"}"));
  EXPECT_EQ(task.execute(nullptr), 1);
}

// The interrupt comes before the first run, and neither run clears it. The handler reads the flag
// during the run, which shows that a task can notice the interrupt from inside.
TEST(JsonA2ATaskBaseTest, InterruptIsStickyAndSharedWithRuns) {
  ProbeTask task;
  auto flag = task.flag();
  EXPECT_FALSE(flag->load());
  bool seen_in_run = false;
  task.on_request = [&](const Json&, char*) {
    seen_in_run = flag->load();
    return 0;
  };
  task.interrupt();
  EXPECT_EQ(task.handle("{}", nullptr), 0);
  EXPECT_TRUE(seen_in_run);
  EXPECT_EQ(task.handle("{}", nullptr), 0);
  EXPECT_TRUE(flag->load());
}

TEST(JsonA2ATaskBaseTest, FixedValuesOfTheBase) {
  ProbeTask task;
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint64_t value = 99;
  EXPECT_EQ(task.query_u64(&value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(task.query_u64(nullptr), 0);
  EXPECT_EQ(task.feature_flags(), 16777216);
  EXPECT_EQ(task.get_progress(), 0);
  // The null fields make sure that the strings compared below were set by info.
  TaskInfo info{nullptr, nullptr, nullptr};
  task.info(&info);
  EXPECT_STREQ(info.version, "1.0");
  EXPECT_STREQ(info.detail, "");
  EXPECT_STREQ(info.meta_json, "{}");
  task.info(nullptr);
}

}  // namespace
