/*
 * Runs local_cap_invoke against a closed port, an in-process loopback server with scripted
 * answers, and a spawned fake worker that drops the connection. A run shows itself in two ways,
 * the result passed to the callback and the progress events gathered in an EventLog, and most
 * tests compare both. Fixture calls the function directly and waits for its callback;
 * LocalCapDispatch sends the same command through the command table, with JSON arguments and
 * several runs in flight. A test that needs a live worker must put its port into the settings
 * before it invokes.
 */
#include "commands/local_cap_invoke.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.h"
#include "commands/local_cap_commands.h"
#include "commands/local_cap_http.h"
#include "ondrik/platform/process.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::EventLog;
using testing::LoopbackServer;

// Starts out with a port on which nothing listens, so a test that sets no other port gets the
// stub. The environment holds a pointer to the executor and a sink from the log, so both are
// declared before it.
struct Fixture {
  webview::Executor executor{4};
  EventLog log;
  testing::ClosedPort closed;
  LocalCapEnv env;
  Fixture() {
    env.settings.port = closed.Port();
    env.settings.probe_timeout = 200ms;
    env.settings.stub_pause = 20ms;
    // Shorter than the 10 s that Invoke waits, so a silent worker ends in the function's own
    // time-out error before the wait here runs out.
    env.settings.invoke_timeout = 5s;
    env.executor = &executor;
    env.emit = log.Sink();
  }
  // Turns the callback into a blocking call. The callback writes to a promise on this stack frame
  // through a reference, so the frame has to stay until the answer is in; get() sees to that, as
  // it returns only after set_value has run.
  LocalCapResult Invoke(const std::string& id, json params,
                        std::optional<std::string> request_id = "r1") {
    std::promise<LocalCapResult> answer;
    auto done = answer.get_future();
    local_cap_invoke(env, id, params, request_id,
                     [&answer](LocalCapResult r) { answer.set_value(std::move(r)); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }
  // The events as "percent message" lines.
  std::vector<std::string> ProgressLines() {
    std::vector<std::string> out;
    for (const auto& e : log.Events()) {
      // An event under another name fails any test that reads the lines, so the callers need not
      // check names themselves.
      EXPECT_EQ(e.name, kLocalCapProgressEvent);
      out.push_back(std::to_string(e.payload["percent"].get<int>()) + " " +
                    e.payload["message"].get<std::string>());
    }
    return out;
  }
};

// One complete stub run in order. The stub pauses for each of these five steps, which the timing
// check below relies on.
const std::vector<std::string> kStubLines = {"12 probe", "35 decode", "62 trim", "88 mux",
                                             "100 done"};

TEST(LocalCap, WorkerCapabilityIds) {
  // The rows are near misses. "korvel." is a prefix that must include its dot and needs nothing
  // after it, and case counts. The other two names must match whole: one letter more or one letter
  // less is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"korvel.", true},
      {"korvel.render", true},
      {"korvel", false},
      {"Korvel.render", false},
      {"media.hash.md5_change", true},
      {"media.hash.md5_changex", false},
      {"media.hash.md5_chang", false},
      {"runtime.universal.media.video.convert", true},
      {"runtime.universal.media.video.convertx", false},
      {"runtime.universal.other", false},
      {"", false},
  };
  for (const auto& [id, yes] : cases) EXPECT_EQ(IsWorkerCapability(id), yes) << id;
}

TEST(LocalCap, NotALocalCapabilityAnswersAtOnceWithoutEvents) {
  Fixture f;
  // "korvel" lacks the dot, so it is refused before the port matters. With this fixture's closed
  // port an accepted name would have run the stub and left five events, so an empty log shows that
  // no run began.
  LocalCapResult r = f.Invoke("korvel", json::object());
  EXPECT_EQ(ToJson(r).dump(),
            R"({"ok":false,"outputUri":null,"error":"not a local capability: korvel"})");
  EXPECT_TRUE(f.log.Events().empty());
}

TEST(LocalCap, PortClosedRunsTheStub) {
  struct Case {
    json params;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {json::object(), "file:///clip.mp4_korvel_render_m0.mp4"},
      {{{"input_uri", "C:\\v\\a.mp4"}}, "file:///C:/v/a.mp4_korvel_render_m0.mp4"},
      {{{"input_uri", 42}}, "file:///clip.mp4_korvel_render_m0.mp4"},
      {{{"input_uri", ""}}, "file:///_korvel_render_m0.mp4"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto start = std::chrono::steady_clock::now();
    LocalCapResult r = f.Invoke("korvel.render", c.params);
    // Five pauses of 20 ms make at least 100 ms. There is no upper limit, so a slow machine does
    // not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * f.env.settings.stub_pause);
    EXPECT_EQ(ToJson(r).dump(), R"({"ok":true,"outputUri":")" + c.uri + R"(","error":null})");
    EXPECT_EQ(f.ProgressLines(), kStubLines);
    EXPECT_EQ(f.log.Events().front().payload.dump(),
              R"({"percent":12,"message":"probe","requestId":"r1"})");
  }
}

TEST(LocalCap, StubEventsWithoutARequestIdCarryNull) {
  Fixture f;
  f.Invoke("media.hash.md5_change", json::object(), std::nullopt);
  for (const auto& e : f.log.Events()) EXPECT_TRUE(e.payload["requestId"].is_null());
}

TEST(LocalCap, WorkerAnswersAreRead) {
  // For 500, 503 and 599 the error is built from the status, its reason phrase and a JSON dump of
  // message, else of error, else of the whole body. Because it is a dump, text keeps its quotes:
  // boom arrives as "boom" with the quotes in it, while {"x":1}, which has neither key, is shown
  // whole.
  struct Case {
    int status;
    std::string body;
    std::string result;  // the answer's JSON text
    std::string last;    // the last event
  };
  // With 200 and 201 the body decides. Only a boolean true is success, so the text "true" fails.
  // The first key present wins even when its type is wrong: output_uri 5 gives null although
  // outputUri is usable, and message 5 gives "invoke failed" although error has text. A failed run
  // still passes on an output_uri it was given.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"data":{"output_uri":"file:///o.mp4"}})",
       R"({"ok":true,"outputUri":"file:///o.mp4","error":null})", "100 done"},
      {200, R"({"success":true,"data":{"outputUri":"file:///camel.mp4"}})",
       R"({"ok":true,"outputUri":"file:///camel.mp4","error":null})", "100 done"},
      {200, R"({"success":true,"data":{"output_uri":5,"outputUri":"file:///x.mp4"}})",
       R"({"ok":true,"outputUri":null,"error":null})", "100 done"},
      {200, R"({"success":false,"message":"bad input"})",
       R"({"ok":false,"outputUri":null,"error":"bad input"})", "100 failed"},
      {200, R"({"success":false,"error":"only error"})",
       R"({"ok":false,"outputUri":null,"error":"only error"})", "100 failed"},
      {200, R"({"success":false,"message":5,"error":"e"})",
       R"({"ok":false,"outputUri":null,"error":"invoke failed"})", "100 failed"},
      {200, R"({"success":"true"})", R"({"ok":false,"outputUri":null,"error":"invoke failed"})",
       "100 failed"},
      {201, R"({"success":false,"data":{"output_uri":"file:///half.mp4"}})",
       R"({"ok":false,"outputUri":"file:///half.mp4","error":"invoke failed"})", "100 failed"},
      {200, R"([1])", R"({"ok":false,"outputUri":null,"error":"invoke failed"})", "100 failed"},
      {500, R"({"error":"boom"})",
       R"({"ok":false,"outputUri":null,"error":"HTTP 500 Internal Server Error: \"boom\""})",
       "100 failed"},
      {503, R"({"message":{"a":1},"error":"x"})",
       R"({"ok":false,"outputUri":null,"error":"HTTP 503 Service Unavailable: {\"a\":1}"})",
       "100 failed"},
      {599, R"({"x":1})",
       R"({"ok":false,"outputUri":null,"error":"HTTP 599 <unknown status code>: {\"x\":1}"})",
       "100 failed"},
  };
  for (const Case& c : cases) {
    // Each row gets its own server and fixture, so the event log holds the events of one run
    // alone.
    LoopbackServer server;
    server.Server().Post(kWorkerInvokePath, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    Fixture f;
    // Replaces the closed port. The route is registered before Start, so the first request already
    // finds it.
    f.env.settings.port = server.Start();
    LocalCapResult r = f.Invoke("korvel.render", json::object());
    EXPECT_EQ(ToJson(r).dump(), c.result) << c.body;
    // A worker run reports two events where the stub reports five, so this also shows that a
    // failed answer did not fall back to the stub.
    EXPECT_EQ(f.ProgressLines(), (std::vector<std::string>{"5 worker edge invoke", c.last}))
        << c.body;
  }
}

TEST(LocalCap, RequestBodyGoesToTheInvokeRoute) {
  LoopbackServer server;
  // Filled in by the server's handler and read only after Invoke has returned, by which time the
  // handler has answered.
  std::string body;
  std::string type;
  server.Server().Post(kWorkerInvokePath, [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.set_content(R"({"success":true})", "application/json");
  });
  Fixture f;
  f.env.settings.port = server.Start();
  f.Invoke("runtime.universal.media.video.convert",
           {{"input_uri", "a.mp4"}, {"z", 1}, {"a", {1, 2}}});
  // Compared as text, so key order counts: the input was given as input_uri, z, a and goes out
  // sorted, since nlohmann::json keeps object keys in order. The timeout_sec of 120 does not
  // follow the fixture's invoke_timeout, which is 5 s.
  EXPECT_EQ(
      body,
      R"({"capability_id":"runtime.universal.media.video.convert","input":{"a":[1,2],"input_uri":"a.mp4","z":1},"timeout_sec":120})");
  EXPECT_EQ(type, "application/json");
}

// The worker is up but the exchange fails: a failure, not a made-up success.
TEST(LocalCap, FailedExchangesAreReportedAsFailures) {
  {
    LoopbackServer server;
    server.Server().Post(kWorkerInvokePath, [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body>Not here</body></html>", "text/html");
    });
    Fixture f;
    f.env.settings.port = server.Start();
    LocalCapResult r = f.Invoke("korvel.render", json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output_uri, std::nullopt);
    ASSERT_TRUE(r.error.has_value());
    // rfind with position 0 tests for a prefix; the rest of the text is the JSON library's and is
    // left open. The prefix shows that the body is parsed before the status is reported: a 404
    // with an HTML page ends as a parse error, not as "HTTP 404".
    EXPECT_EQ(r.error->rfind("worker invoke json: [json.exception.parse_error.101]", 0), 0u)
        << *r.error;
    EXPECT_EQ(f.ProgressLines(), (std::vector<std::string>{"5 worker edge invoke", "100 failed"}));
  }
  {
    LoopbackServer server;
    server.Server().Post(kWorkerInvokePath, [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content(R"({"success":true})", "application/json");
    });
    Fixture f;
    f.env.settings.port = server.Start();
    f.env.settings.invoke_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    LocalCapResult r = f.Invoke("korvel.render", json::object());
    // The handler sleeps 1500 ms against a limit of 300 ms. Coming back within 1200 ms proves that
    // the call gave up by itself instead of waiting for the late answer. The time is taken before
    // the server is torn down, so a handler still asleep does not count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_EQ(ToJson(r).dump(),
              R"({"ok":false,"outputUri":null,"error":"worker invoke: timed out after 300ms"})");
    EXPECT_EQ(f.ProgressLines(), (std::vector<std::string>{"5 worker edge invoke", "100 failed"}));
  }
}

TEST(LocalCap, DroppedConnectionIsAWorkerInvokeFailure) {
  testing::TempDir temp;
  const int port = testing::FreePort();
  auto exe = testing::InstallFakeWorker(temp.Path());
  platform::SpawnOptions options;
  options.argv = {exe.string()};
  options.working_dir = temp.Path().string();
  // The worker inherits the test's environment, and the two variables below are added to it. The
  // assignment has to come first, as push_back extends the list it puts there.
  options.env = platform::CurrentEnvironment();
  options.env->push_back("FAKE_WORKER_PORT=" + std::to_string(port));
  options.env->push_back(R"(FAKE_WORKER_SCRIPT={"invoke":{"drop":true}})");
  options.stdout_mode = platform::StdioMode::kNull;
  auto worker = platform::Spawn(options);
  ASSERT_TRUE(worker.ok());
  // Without this wait Invoke could find the port still closed, run the stub and report a success,
  // and the dropped connection would never be tried.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return worker_port_open(WorkerSettings{"127.0.0.1", port});
      },
      5s));

  Fixture f;
  f.env.settings.port = port;
  LocalCapResult r = f.Invoke("korvel.render", json::object());
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error.has_value());
  // The connection closes without an answer (no time-out involved).
  EXPECT_EQ(*r.error, "worker invoke: Read");
  EXPECT_EQ(f.ProgressLines(), (std::vector<std::string>{"5 worker edge invoke", "100 failed"}));
  worker.process.Terminate(1000);
}

TEST(LocalCap, ReasonPhrases) {
  // A code without a known phrase still gets a text after its number, which the 599 row above
  // depends on.
  EXPECT_EQ(StatusText(200), "200 OK");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(500), "500 Internal Server Error");
  EXPECT_EQ(StatusText(299), "299 <unknown status code>");
}

// Through the dispatcher: argument texts, and concurrent runs whose events
// keep their own request ids.
class LocalCapDispatch : public ::testing::Test {
 protected:
  // One executor serves both the dispatcher and the installed worker commands.
  webview::Executor executor{4};
  EventLog log;
  testing::ClosedPort closed;
  CommandTable table = ShellCommandTable();
  std::mutex mu;
  std::condition_variable cv;
  // Both maps are keyed by the tag given to Call and written under mu. The tests read them without
  // the lock, which holds only because they first Wait for as many answers as they made calls.
  std::map<std::string, std::pair<bool, json>> answers;
  std::map<std::string, std::string> answer_texts;  // as handed on to the page

  void SetUp() override {
    WorkerCommandEnv env;
    // Nothing listens here, so a call that passes the argument checks ends in the stub.
    env.settings.port = closed.Port();
    env.settings.stub_pause = 30ms;
    env.executor = &executor;
    env.emit = log.Sink();
    InstallWorkerCommands(table, env);
  }

  // Sends one command and returns without waiting; the answer is stored later under the tag. The
  // sink keeps a plain pointer to the test object, so a test must Wait for its answers before it
  // ends.
  void Call(const std::string& tag, json args) {
    class Sink : public webview::ReplySink {
     public:
      Sink(LocalCapDispatch* t, std::string tag) : t_(t), tag_(std::move(tag)) {}
      void Send(bool ok, json payload) override {
        std::lock_guard<std::mutex> lock(t_->mu);
        t_->answers[tag_] = {ok, std::move(payload)};
        t_->cv.notify_all();
      }
      void SendText(bool ok, std::string text) override {
        {
          std::lock_guard<std::mutex> lock(t_->mu);
          t_->answer_texts[tag_] = text;
        }
        // The text is stored before Send adds the answer that Wait counts, so a released test
        // finds both. The inner block has let go of the lock by now, which is needed because Send
        // takes the same mutex and std::mutex cannot be locked twice by one thread.
        Send(ok, json::parse(text));
      }
      LocalCapDispatch* t_;
      std::string tag_;
    };
    webview::Invoke invoke;
    invoke.cmd = "local_cap_invoke";
    invoke.args = std::move(args);
    invoke.responder = webview::Responder(std::make_unique<Sink>(this, tag));
    // A failed ASSERT leaves only this helper, not the calling test, which then fails in Wait
    // because the answer is missing.
    ASSERT_TRUE(dispatch_invoke(table, executor, invoke));
  }
  // Counts distinct tags, so two calls with the same tag would count as one and the wait would run
  // out.
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return answers.size() >= n; });
  }
};

TEST_F(LocalCapDispatch, ArgumentErrors) {
  // The messages share a lead that names the argument and the command. After it, a missing key
  // gets its own wording, while a wrong type carries the JSON library's text. A requestId of 7 is
  // refused here, though null is accepted in the next test.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"capabilityId", "korvel.x"}},
       "invalid args `params` for command `local_cap_invoke`: command local_cap_invoke missing "
       "required key params"},
      {{{"capabilityId", "korvel.x"}, {"params", json::array()}},
       "invalid args `params` for command `local_cap_invoke`: [json.exception.type_error.302] type "
       "must be object, but is array"},
      {{{"capabilityId", 5}, {"params", json::object()}},
       "invalid args `capabilityId` for command `local_cap_invoke`: "
       "[json.exception.type_error.302] type must be string, but is number"},
      {{{"capabilityId", "korvel.x"}, {"params", json::object()}, {"requestId", 7}},
       "invalid args `requestId` for command `local_cap_invoke`: [json.exception.type_error.302] "
       "type must be string, but is number"},
  };
  // The row number is the tag, so answers may arrive in any order and still be matched to their
  // row.
  for (size_t i = 0; i < cases.size(); ++i) Call(std::to_string(i), cases[i].first);
  ASSERT_TRUE(Wait(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto [ok, payload] = answers[std::to_string(i)];
    EXPECT_FALSE(ok);
    EXPECT_EQ(payload, cases[i].second);
  }
  // Bad arguments are refused before a run starts, so not even a first progress event appears.
  EXPECT_TRUE(log.Events().empty());
}

TEST_F(LocalCapDispatch, ConcurrentRunsKeepTheirOwnRequestIds) {
  Call("a", {{"capabilityId", "korvel.a"}, {"params", json::object()}, {"requestId", "req-a"}});
  Call(
      "b",
      {{"capabilityId", "korvel.b"}, {"params", {{"input_uri", "b.mp4"}}}, {"requestId", "req-b"}});
  Call("none", {{"capabilityId", "korvel.c"}, {"params", json::object()}, {"requestId", nullptr}});
  ASSERT_TRUE(Wait(3));
  // The answer goes on in its declared order, with the null.
  EXPECT_EQ(answer_texts["a"],
            R"({"ok":true,"outputUri":"file:///clip.mp4_korvel_a_m0.mp4","error":null})");
  EXPECT_EQ(answers["b"].second["outputUri"], "file:///b.mp4_korvel_b_m0.mp4");
  // Events of the three runs may interleave in the log. Sorting them by id keeps the order within
  // each run, so each must come out as a full stub sequence.
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& e : log.Events()) {
    std::string id =
        e.payload["requestId"].is_null() ? "null" : e.payload["requestId"].get<std::string>();
    by_id[id].push_back(std::to_string(e.payload["percent"].get<int>()) + " " +
                        e.payload["message"].get<std::string>());
  }
  // Has to come before the lookups below, because by_id[id] adds an empty entry for an id that is
  // missing.
  EXPECT_EQ(by_id.size(), 3u);
  for (const char* id : {"req-a", "req-b", "null"}) EXPECT_EQ(by_id[id], kStubLines) << id;
}

}  // namespace
}  // namespace ondrik::shell
