/*
 * Checks a status answer that is put together from two sources: a stored report about the worker
 * and live requests to its local port. The tests that call runtime_status directly use either a
 * port with no listener or a loopback server that plays the worker. Mode and health follow the
 * live port, sidecar repeats the stored report, and ready is true when either source says so. The
 * last test sends both status commands through the dispatcher and collects their replies under a
 * mutex, since they may arrive on other threads.
 */
#include "commands/runtime_status.h"

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "commands/local_cap_commands.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackServer;

// What a store gives before anything has been reported to it. Tests that leave the store untouched
// compare the sidecar part with this.
const json kIdle = json::parse(
    R"({"error":null,"message":"Starting…","percent":0,"ready":false,"runtimeMode":null,"stage":"idle"})");

// Builds a report as it would be placed in the store. The message repeats the error text when
// there is one, so it has to be set before the error is moved into the struct.
WorkerSidecarStatus Reported(std::string stage, bool ready, std::optional<std::string> error) {
  WorkerSidecarStatus s;
  s.stage = std::move(stage);
  s.percent = 100;
  s.message = error ? *error : "Worker ready";
  s.ready = ready;
  s.error = std::move(error);
  s.runtime_mode = "desktop";
  return s;
}

// Starts from a worker that is down: a port with no listener and an empty store. Tests that need a
// live worker overwrite the port. The short time limits keep the failing requests from slowing the
// run.
struct Fixture {
  testing::ClosedPort closed;
  RuntimeStatusEnv env;
  Fixture() {
    env.store = std::make_shared<WorkerStatusStore>();
    env.settings.port = closed.Port();
    env.settings.probe_timeout = 200ms;
    env.settings.health_timeout = 500ms;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(env.settings.port); }
};

// Compares dumped text, not just values. The JSON library keeps object keys sorted, so the order
// in which the expected object is written here doesn't matter.
TEST(RuntimeStatus, WorkerDownGivesTheStubModeInSortedKeys) {
  Fixture f;
  json answer = runtime_status(f.env);
  EXPECT_EQ(answer.dump(), json({{"health", nullptr},
                                 {"mode", "m0_stub"},
                                 {"ready", false},
                                 {"sidecar", kIdle},
                                 {"workerBase", f.Base()}})
                               .dump());
  // The literal text pins the key order and the null fields, which a comparison of two JSON values
  // would not show.
  EXPECT_EQ(
      answer["sidecar"].dump(),
      R"({"error":null,"message":"Starting…","percent":0,"ready":false,"runtimeMode":null,"stage":"idle"})");
}

TEST(RuntimeStatus, HealthIsTheWorkersJsonWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    json health;
  };
  // A body that parses is passed on even with status 503, and an array is as good as an object.
  // Plain text, HTML and an empty body give null, whatever content type was sent.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"version":"1.2"})", "application/json",
       json{{"ok", true}, {"version", "1.2"}}},
      {503, R"({"status":"starting"})", "application/json", json{{"status", "starting"}}},
      {200, "all good", "text/plain", nullptr},
      {200, "", "application/json", nullptr},
      {404, "<html>no</html>", "text/html", nullptr},
      {200, "[1,2]", "application/json", json{1, 2}},
  };
  // Each case gets its own server and store, so no state carries over. The route is registered
  // before the server starts.
  for (const Case& c : cases) {
    LoopbackServer server;
    server.Server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type.c_str());
    });
    Fixture f;
    f.env.settings.port = server.Start();
    json answer = runtime_status(f.env);
    EXPECT_EQ(answer["health"], c.health) << c.body;
    EXPECT_EQ(answer["mode"], "worker_edge") << c.body;
    // The store still holds the idle report with ready false, so the true comes from the live
    // worker alone.
    EXPECT_EQ(answer["ready"], true) << "the third probe answers";
  }
}

// The handler needs 1500 ms and the limit is 300 ms. The bound of 1200 ms lies between them, so a
// call that waited for the full answer would fail the test. A health request that is cut off
// leaves the mode alone, because the worker's port did answer.
TEST(RuntimeStatus, SlowHealthIsCutAtItsLimit) {
  LoopbackServer server;
  server.Server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  Fixture f;
  f.env.settings.port = server.Start();
  f.env.settings.health_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  json answer = runtime_status(f.env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(answer["health"], nullptr);
  EXPECT_EQ(answer["mode"], "worker_edge");
}

// The stored report keeps ready true after the worker has gone, while mode and health show that
// nothing answers now.
TEST(RuntimeStatus, ReadyReportThenTheWorkerGone) {
  Fixture f;
  f.env.store->Replace(Reported("ready", true, std::nullopt));
  json answer = runtime_status(f.env);
  EXPECT_EQ(answer["mode"], "m0_stub");
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["health"], nullptr);
  EXPECT_EQ(answer["sidecar"]["stage"], "ready");
}

// The opposite mix: the live worker makes ready true in spite of the reported error, and that
// error stays visible in the sidecar part.
TEST(RuntimeStatus, ErrorReportedThenAWorkerStartedByHand) {
  LoopbackServer server;
  server.Server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"by":"hand"})", "application/json");
  });
  Fixture f;
  f.env.settings.port = server.Start();
  f.env.store->Replace(
      Reported("error", false, std::string("worker not ready within 45s (:8086)")));
  json answer = runtime_status(f.env);
  EXPECT_EQ(answer["mode"], "worker_edge");
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["health"], json({{"by", "hand"}}));
  EXPECT_EQ(answer["sidecar"]["error"], "worker not ready within 45s (:8086)");
}

// Both commands answer the same object through the dispatcher.
TEST(RuntimeStatus, BothCommandsGiveTheSameAnswer) {
  LoopbackServer server;
  server.Server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"n":1})", "application/json");
  });
  WorkerCommandEnv env;
  env.settings.port = server.Start();
  env.store = std::make_shared<WorkerStatusStore>();
  webview::Executor executor(2);
  env.executor = &executor;
  CommandTable table = ShellCommandTable();
  InstallWorkerCommands(table, env);

  std::map<std::string, json> answers;
  std::mutex mu;
  std::condition_variable cv;
  // Hands each reply to a function, so the test can collect answers without a window.
  class Sink : public webview::ReplySink {
   public:
    Sink(std::function<void(bool, json)> f) : f_(std::move(f)) {}
    void Send(bool ok, json payload) override { f_(ok, std::move(payload)); }
    std::function<void(bool, json)> f_;
  };
  for (const char* cmd : {"runtime_status", "worker_sidecar_status"}) {
    webview::Invoke call;
    call.cmd = cmd;
    // The command name is captured by value because the reply may run after the loop has moved on.
    // The map, mutex and condition variable are shared by reference.
    call.responder =
        webview::Responder(std::make_unique<Sink>([&, name = std::string(cmd)](bool ok, json p) {
          std::lock_guard<std::mutex> lock(mu);
          // A failed command is stored as a text beginning with "failed: ", so it still counts as
          // an answer and shows its reason in the comparisons below.
          answers[name] = ok ? p : json("failed: " + p.dump());
          cv.notify_all();
        }));
    ASSERT_TRUE(dispatch_invoke(table, executor, call));
  }
  std::unique_lock<std::mutex> lock(mu);
  // The condition is tested before the first wait, so replies that came in earlier are not lost.
  // The size reaches 2 because the two commands use different keys.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return answers.size() == 2; }));
  EXPECT_EQ(answers["runtime_status"], answers["worker_sidecar_status"]);
  EXPECT_EQ(answers["runtime_status"]["health"], json({{"n", 1}}));
  EXPECT_EQ(answers["runtime_status"]["sidecar"], kIdle);
}

}  // namespace
}  // namespace ondrik::shell
