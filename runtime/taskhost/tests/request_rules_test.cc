/*
 * Turns parsed request JSON into the settings of a run and checks each rule with tables:
 * capability id, timeout, process environment, workspace root, order id and job id. The resolvers
 * share a pattern in which several places in the request are tried in a fixed order, a value of
 * the wrong type counts as absent, and a fallback applies at the end. The rows therefore often
 * fill two places at once to show which one wins. The last test covers the other end of a run,
 * where an ExecutionResult becomes a report code and message. No state passes between rows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "src/request_rules.h"
#include "src/task_settings.h"

namespace urt {
namespace {

TEST(ResolveCapabilityIdTest, OrderAndPlatformCodes) {
  // Places are tried in this order: context.match, extra.context.match, extra.scode, the input
  // fields, then the platform service_id. An input id of "p_" followed by nothing or by digits is
  // rejected, so "p_1001" gives an empty id while "p_a.b", "p" and "P_1001" are kept. The
  // service_id "video" is refused but "media.video" is accepted. Values are not trimmed, and an
  // empty string lets the next place be tried.
  const struct {
    const char* request;
    const char* id;
  } cases[] = {
      {R"({"input":{"capability_id":"p_1001"}})", ""},
      {R"({"input":{"capability_id":"p_a.b"}})", "p_a.b"},
      {R"({"input":{"capability_id":"p_"}})", ""},
      {R"({"input":{"capability_id":"p"}})", "p"},
      {R"({"input":{"capability_id":"P_1001"}})", "P_1001"},
      {R"({"input":{"capability_id":" a.b "}})", " a.b "},
      {R"({"input":{"capability_id":5}})", ""},
      {R"({"context":{"platform":{"service_id":"video"}}})", ""},
      {R"({"context":{"platform":{"service_id":"media.video"}}})", "media.video"},
      {R"({"context":{"platform":{"service_id":"media.video"}},"input":{"capability_id":"x.y"}})",
       "x.y"},
      {R"({"input":{"capability_id":"p_1","scode":"s.c"}})", "s.c"},
      {R"({"input":{"scode":"in.s","capability_id":"in.c"},"extra":{"scode":"ex.s"}})", "ex.s"},
      {R"({"extra":{"scode":"ex.s","context":{"match":{"capability_id":"ex.m"}}}})", "ex.m"},
      {R"({"context":{"match":{"capability_id":"m.c"}},"extra":{"context":{"match":{"capability_id":"ex.m"}}}})",
       "m.c"},
      {R"({"context":{"match":{"capability_id":""}},"extra":{"scode":"ex.s"}})", "ex.s"},
      {R"({"context":{"match":"a.b"},"extra":[1],"input":{"capability_id":"in.c"}})", "in.c"},
      {R"([1])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveCapabilityId(Json::parse(c.request)), c.id) << c.request;
}

TEST(ResolveTimeoutMsTest, RulesAndPlaces) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Seconds are tried before milliseconds, and both at the top level before either in extra.
  // Fractions are cut first and the result must be positive, so 2.9 seconds gives 2000 while 0.5
  // becomes 0 and falls through to 1234. Results are capped at the int32_t maximum: 2147483
  // seconds is 2147483000 ms and fits, but 2147484 would be 2147484000, above 2147483647. The
  // 20-digit row is the largest unsigned 64-bit value, which must not wrap to a negative number.
  const struct {
    const char* request;
    int32_t ms;
  } cases[] = {
      {R"({"timeout_sec":0,"timeout_ms":5000})", 5000},
      {R"({"timeout_sec":2,"timeout_ms":5000})", 2000},
      {R"({"timeout_sec":2.9})", 2000},
      {R"({"timeout_sec":0.5})", 1234},
      {R"({"timeout_sec":-3,"timeout_ms":-1})", 1234},
      {R"({"timeout_sec":"5"})", 1234},
      {R"({"extra":{"timeout_ms":700}})", 700},
      {R"({"timeout_ms":5000,"extra":{"timeout_sec":2}})", 5000},
      {R"({"timeout_ms":0,"extra":{"timeout_sec":2}})", 2000},
      {R"({"timeout_ms":99.9})", 99},
      {R"({"timeout_sec":1e12})", kMax},
      {R"({"timeout_sec":2147484})", kMax},
      {R"({"timeout_sec":2147483})", 2147483000},
      {R"({"timeout_ms":1e12})", kMax},
      {R"({"timeout_ms":18446744073709551615})", kMax},
      {R"({})", 1234},
      {R"([])", 1234},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveTimeoutMs(Json::parse(c.request), 1234), c.ms) << c.request;
}

TEST(BuildProcessEnvTest, SourcesInOrder) {
  using Env = std::map<std::string, std::string>;
  const std::string edge = "http://127.0.0.1:8086";
  // For the same name, extra.process_env beats the top-level process_env, which beats the worker's
  // runtime block, which beats the one under extra.worker. Hence A stays "1", C is "w" and D is
  // "xw". A trace_id supplies VEXA_RUN_ID only when process_env has not set it, and the edge
  // address likewise fills a gap. Values that are not strings are skipped, as are empty names,
  // names containing "=" and the three LD_ names, wherever they appear.
  const struct {
    const char* request;
    Env env;
  } cases[] = {
      {R"({})", {{"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"trace_id":"top","extra":{"trace_id":"ex"}})",
       {{"VEXA_RUN_ID", "top"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"extra":{"trace_id":"ex"}})", {{"VEXA_RUN_ID", "ex"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"trace_id":"top","process_env":{"VEXA_RUN_ID":"env"},"extra":{"trace_id":"ex"}})",
       {{"VEXA_RUN_ID", "env"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"trace_id":"top","extra":{"process_env":{"VEXA_RUN_ID":"exenv"}}})",
       {{"VEXA_RUN_ID", "exenv"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"process_env":{"A":"1","B":"top"},"extra":{"process_env":{"B":"extra"}}})",
       {{"A", "1"}, {"B", "extra"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"process_env":{"A":"1"},"worker":{"runtime":{"process_env":{"A":"w","C":"w"}}},
           "extra":{"worker":{"runtime":{"process_env":{"C":"xw","D":"xw"}}}}})",
       {{"A", "1"}, {"C", "w"}, {"D", "xw"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"process_env":{"N":5,"O":null,"S":"s"}})", {{"S", "s"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"process_env":{"VEXA_EDGE_BASE_URL":"http://mine"}})",
       {{"VEXA_EDGE_BASE_URL", "http://mine"}}},
      {R"({"process_env":{"LD_PRELOAD":"/x.so","LD_LIBRARY_PATH":"/l","A=B":"c","":"e","OK":"1"},
           "worker":{"runtime":{"process_env":{"LD_AUDIT":"/a"}}},
           "extra":{"process_env":{"LD_PRELOAD":"/y.so"}}})",
       {{"OK", "1"}, {"VEXA_EDGE_BASE_URL", edge}}},
      {R"({"process_env":"A=1"})", {{"VEXA_EDGE_BASE_URL", edge}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildProcessEnv(Json::parse(c.request), edge), c.env) << c.request;
}

TEST(BuildProcessEnvTest, NamesWithNulAreSkippedAndEmptyEdgeIsNotAdded) {
  // The explicit length keeps the NUL inside the name; built from the literal alone, the string
  // would end at "A" and become a valid name.
  Json request = {{"process_env", {{std::string("A\0B", 3), "x"}, {"K", "v"}}}};
  EXPECT_EQ(BuildProcessEnv(request, ""), (std::map<std::string, std::string>{{"K", "v"}}));
}

TEST(ResolveRequestWorkspaceRootTest, OrderTrimmingAndFallbacks) {
  // The order under extra is runtime.workspace_root, temp_dir, workspace_root, then the worker's
  // runtime.workspace_root, files.jobs_workspace and files.jobs_dir, followed by the configured
  // root and the default. Values are trimmed and blank ones skipped, except jobs_dir, which keeps
  // its spaces: " /f" gives " /f/jobs". The "/jobs" ending is added unless it is already there. A
  // temp_dir outside extra is ignored.
  const struct {
    const char* request;
    const char* configured;
    std::string root;
  } cases[] = {
      {R"({"extra":{"runtime":{"workspace_root":" /a\t"},"temp_dir":"/b"}})", "/cfg", "/a"},
      {R"({"extra":{"runtime":{"workspace_root":"  "},"temp_dir":"/b","workspace_root":"/c"}})",
       "/cfg", "/b"},
      {R"({"extra":{"workspace_root":"/c","worker":{"runtime":{"workspace_root":"/d"}}}})", "/cfg",
       "/c"},
      {R"({"extra":{"worker":{"runtime":{"workspace_root":"/d"},"files":{"jobs_workspace":"/e"}}}})",
       "/cfg", "/d"},
      {R"({"extra":{"worker":{"files":{"jobs_workspace":" /e ","jobs_dir":"/f"}}}})", "/cfg", "/e"},
      {R"({"extra":{"worker":{"files":{"jobs_dir":"/f"}}}})", "/cfg", "/f/jobs"},
      {R"({"extra":{"worker":{"files":{"jobs_dir":"/f/jobs"}}}})", "/cfg", "/f/jobs"},
      {R"({"extra":{"worker":{"files":{"jobs_dir":" /f"}}}})", "/cfg", " /f/jobs"},
      {R"({"extra":{"temp_dir":5}})", "/cfg", "/cfg"},
      {R"({"temp_dir":"/top"})", "/cfg", "/cfg"},
      {R"({"extra":"x"})", "", DefaultWorkspaceRoot()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRequestWorkspaceRoot(Json::parse(c.request), c.configured), c.root)
        << c.request;
  }
}

TEST(RequestIdsTest, OrderAndJobIds) {
  // An empty string is a valid order id and is returned as it is; the fallback "order" is for
  // values that are not strings.
  EXPECT_EQ(ResolveOrderId(Json::parse(R"({"context":{"platform":{"order_id":""}}})")), "");
  EXPECT_EQ(ResolveOrderId(Json::parse(R"({"context":{"platform":{"order_id":7}}})")), "order");
  EXPECT_EQ(ResolveOrderId(Json::parse(R"({"context":{"platform":{"order_id":"A/1"}}})")), "A/1");
  // Only JSON integers count, negative ones included. Text and fractions give 0, the value
  // BuildPackageEnvironment treats as having no job id.
  EXPECT_EQ(ResolveJobId(Json::parse(R"({"context":{"platform":{"job_id":-7}}})")), -7);
  EXPECT_EQ(ResolveJobId(Json::parse(R"({"context":{"platform":{"job_id":42}}})")), 42);
  EXPECT_EQ(ResolveJobId(Json::parse(R"({"context":{"platform":{"job_id":"42"}}})")), 0);
  EXPECT_EQ(ResolveJobId(Json::parse(R"({"context":{"platform":{"job_id":4.5}}})")), 0);
}

}  // namespace
}  // namespace urt

namespace urt {
namespace {

TEST(RunReportTest, CodeAndMessageOfAFinishedRun) {
  // Success always reports code 0, even with exit code 4, and a failure that exited with 0 reports
  // -1, so the code alone tells the two apart. An empty message gets a default text. Messages of
  // up to 1500 bytes stay whole; at 1501 the first 400 are kept and a marker follows.
  const struct {
    bool success;
    int32_t exit_code;
    std::string message;
    int32_t code;
    std::string report_message;
  } cases[] = {
      {true, 0, "", 0, "ok"},
      {true, 4, "needs input", 0, "needs input"},
      {false, 3, "", 3, "execution failed"},
      {false, -1, "boom", -1, "boom"},
      {false, 0, "exited cleanly but failed", -1, "exited cleanly but failed"},
      {false, 404, std::string(1500, 'm'), 404, std::string(1500, 'm')},
      {false, 1, std::string(400, 'a') + std::string(1101, 'b'), 1,
       std::string(400, 'a') + "...<truncated>"},
  };
  for (const auto& c : cases) {
    ExecutionResult run;
    run.success = c.success;
    run.exit_code = c.exit_code;
    run.message = c.message;
    EXPECT_EQ(RunReportCode(run), c.code) << c.exit_code;
    // Compared as a boolean so that a mismatch does not print two strings of up to 1500
    // characters.
    EXPECT_TRUE(RunReportMessage(run) == c.report_message) << c.exit_code;
  }
}

}  // namespace
}  // namespace urt
