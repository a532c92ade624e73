// Calls per second of a local capability run on the worker path against a
// bare HTTP exchange with the same worker:
//   BM_LocalCapInvoke  the page command through the shell's dispatcher and
//                      async runtime: port probe, "local-cap:progress" events
//                      (written as the page is handed them), the POST,
//                      reading the worker's answer and the answer text the
//                      page receives
//   BM_BarePost        a fresh cpp-httplib Client per call posting the same
//                      body to the same route, its body parsed as JSON
// Both talk to one fake worker (the tests' stand-in) on a free loopback port,
// one call at a time. Before the figure, the value the page receives from
// one call must be the worker answer one bare POST reads, or the run fails
// with exit code 3; --plant-mismatch makes the bare side drop the answer's
// "data" member as it reads it. The figure, calls per second of the
// command over the bare POST, comes from paired rounds: one Google
// Benchmark run of each side back to back, the order alternating, and the
// median of the per-round ratios; it is for information, as the worker
// path connects twice per call (the port probe, then the POST), so its
// ratio stays well below one by design.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/local_cap_commands.h"
#include "commands/local_cap_invoke.h"
#include "ondrik/bench/rate_report.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"
#include "ondrik/webview/bridge.h"
#include "ondrik/webview/invoke.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kCapability = "korvel.render";
constexpr int kPairedRounds = 10;

bool planted_mismatch = false;
constexpr const char* kExpectedAnswer =
    R"({"ok":true,"value":{"ok":true,"outputUri":"file:///fake/out.mp4","error":null}})";

// A loopback port that was free a moment ago. The listener is run and stopped
// so that its socket is closed (a server that never ran keeps it open).
int FreePort() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  if (port <= 0) return port;
  std::thread loop([&probe] { probe.listen_after_bind(); });
  while (!probe.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  probe.stop();
  loop.join();
  return port;
}

// Hands the answer text on, as the page's sink does, and signals the caller.
class TextSink : public ondrik::webview::ReplySink {
 public:
  explicit TextSink(std::promise<std::string>* done) : done_(done) {}
  void Send(bool ok, json payload) override { SendText(ok, ondrik::webview::ToJsonText(payload)); }
  void SendText(bool ok, std::string payload_text) override {
    done_->set_value(ondrik::webview::ReplyEnvelopeText(ok, payload_text));
  }

 private:
  std::promise<std::string>* done_;
};

// The shell's command table with the worker commands, pointed at one port.
class Shell {
 public:
  explicit Shell(int port) {
    ondrik::shell::WorkerCommandEnv env;
    env.settings.port = port;
    env.executor = &executor_;
    env.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      event_bytes_ += ondrik::webview::EventDeliveryScriptOrdered(event, payload).size();
    };
    InstallWorkerCommands(table_, std::move(env));
  }

  // One call; the answer text the page would receive, "" when not taken.
  std::string Call(const json& params) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    ondrik::webview::Invoke invoke;
    invoke.cmd = "local_cap_invoke";
    invoke.args = {{"capabilityId", kCapability}, {"params", params}, {"requestId", "bench"}};
    invoke.responder = ondrik::webview::Responder(std::make_unique<TextSink>(&done));
    if (!ondrik::shell::dispatch_invoke(table_, executor_, invoke)) return "";
    return answer.get();
  }

 private:
  ondrik::webview::Executor executor_{4};
  ondrik::shell::CommandTable table_ = ondrik::shell::ShellCommandTable();
  size_t event_bytes_ = 0;  // keeps the event text from being optimised away
};

// One bare exchange; the worker's answer read as JSON (discarded when it
// did not answer with JSON).
json BareExchange(int port, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post(ondrik::shell::kWorkerInvokePath, body, "application/json");
  if (!res) return json(json::value_t::discarded);
  json answer = json::parse(res->body, nullptr, false);
  if (planted_mismatch && answer.is_object()) answer.erase("data");
  return answer;
}

// One bare exchange; true when the worker answered with JSON.
bool BarePost(int port, const std::string& body) {
  return !BareExchange(port, body).is_discarded();
}

// Set up by main before the benchmarks run.
int g_port = 0;
Shell* g_shell = nullptr;

json BenchParams() {
  return {{"input_uri", "C:\\media\\clip.mp4"},
          {"preset", "fast"},
          {"trim", {{"from", 1.5}, {"to", 9}}}};
}

void BM_LocalCapInvoke(benchmark::State& state) {
  const json params = BenchParams();
  for (auto _ : state) {
    if (g_shell->Call(params) != kExpectedAnswer) {
      state.SkipWithError("local_cap_invoke did not answer with the worker's output");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePost(benchmark::State& state) {
  const std::string body = ondrik::shell::WorkerInvokeBody(kCapability, BenchParams());
  for (auto _ : state) {
    if (!BarePost(g_port, body)) {
      state.SkipWithError("the bare POST got no JSON answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Most of the work happens in other threads and in the worker: real time.
BENCHMARK(BM_LocalCapInvoke)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One call of each side: the value the page receives must carry what the
// worker answered the bare POST (success and output URI).
void CheckSameAnswer(ondrik::bench::Figures& figures) {
  const json ours = json::parse(g_shell->Call(BenchParams()), nullptr, false);
  const json base =
      BareExchange(g_port, ondrik::shell::WorkerInvokeBody(kCapability, BenchParams()));
  const bool answered = ours.is_object() && ours.value("ok", false) && ours.contains("value") &&
                        ours["value"].is_object();
  if (!figures.Check("local_cap_invoke answered", answered) ||
      !figures.Check("the bare POST read a JSON object", base.is_object())) {
    return;
  }
  const json& value = ours["value"];
  const std::string ours_uri = value.value("outputUri", std::string());
  const std::string base_uri = base.contains("data") && base["data"].is_object()
                                   ? base["data"].value("output_uri", std::string())
                                   : std::string();
  figures.CheckSame("success read (1) or not (0)", value.value("ok", false) ? 1 : 0,
                    base.value("success", false) ? 1 : 0);
  if (ours_uri != base_uri) {
    std::fprintf(stderr, "page received %s, bare read %s\n", value.dump().c_str(),
                 base.dump().c_str());
  }
  figures.Check("the same output URI read", !ours_uri.empty() && ours_uri == base_uri);
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_port = FreePort();
  const fs::path work =
      fs::temp_directory_path() /
      ("shell_local_cap_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(work);
  ondrik::platform::SpawnOptions options;
  options.argv = {SHELL_FAKE_WORKER};
  options.working_dir = work.string();  // where it writes its start record
  options.env = ondrik::platform::CurrentEnvironment();
  options.env->push_back("FAKE_WORKER_PORT=" + std::to_string(g_port));
  options.stdout_mode = ondrik::platform::StdioMode::kNull;
  options.stderr_mode = ondrik::platform::StdioMode::kNull;
  auto worker = ondrik::platform::Spawn(options);
  if (!worker.ok()) {
    std::fprintf(stderr, "the fake worker did not start: %s\n", std::strerror(worker.error));
    return 1;
  }
  auto finish = [&](int code) {
    worker.process.Terminate(2000);
    std::error_code ec;
    fs::remove_all(work, ec);
    return code;
  };
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (!ondrik::platform::TcpConnectProbe("127.0.0.1", g_port, 100)) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "the fake worker did not listen on 127.0.0.1:%d\n", g_port);
      return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Shell shell(g_port);
  g_shell = &shell;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  std::printf("fake worker on 127.0.0.1:%d, one call at a time\n", g_port);
  CheckSameAnswer(figures);
  const ondrik::bench::Spread measured = ondrik::bench::PairedRatio(
      kPairedRounds, [] { return ondrik::bench::RunOneRate("BM_LocalCapInvoke/real_time"); },
      [] { return ondrik::bench::RunOneRate("BM_BarePost/real_time"); });
  benchmark::Shutdown();
  g_shell = nullptr;
  figures.Info("local_cap_invoke / bare POST calls per second", measured, "x");
  return finish(figures.ExitCode());
}
