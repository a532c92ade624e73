// Calls per second of a local capability run on the worker path against a
// bare HTTP exchange with the same worker:
//   local_cap_invoke  the page command through the shell's dispatcher and
//                     async runtime: port probe, "local-cap:progress" events
//                     (serialised as for the page), the POST, reading the
//                     worker's answer and the answer text the page receives
//   bare POST         a fresh cpp-httplib Client per call posting the same
//                     body to the same route, body parsed as JSON
// Both talk to one fake worker (the tests' stand-in) on a free loopback port,
// one call at a time, alternately round by round after a warm-up, so machine
// noise hits them alike. Prints calls/s for each and their ratio. The worker
// path connects twice per call (the port probe, then the POST), so a ratio
// near one half is what the design costs, not overhead of the shell.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/local_cap_commands.h"
#include "commands/local_cap_invoke.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"
#include "ondrik/webview/bridge.h"
#include "ondrik/webview/invoke.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kCapability = "korvel.render";

// A loopback port that was free a moment ago. The listener is run and stopped
// so that its socket is closed (a server that never ran keeps it open).
int free_port() {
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
  void send(bool ok, json payload) override { send_text(ok, ondrik::webview::to_json_text(payload)); }
  void send_text(bool ok, std::string payload_text) override {
    done_->set_value(ondrik::webview::reply_envelope_text(ok, payload_text));
  }

 private:
  std::promise<std::string>* done_;
};

struct Shell {
  ondrik::webview::Executor executor{4};
  ondrik::shell::CommandTable table = ondrik::shell::shell_command_table();
  size_t event_bytes = 0;

  explicit Shell(int port) {
    ondrik::shell::WorkerCommandEnv env;
    env.settings.port = port;
    env.executor = &executor;
    // The events as the page would be handed them.
    env.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      event_bytes += ondrik::webview::event_delivery_script_ordered(event, payload).size();
    };
    install_worker_commands(table, std::move(env));
  }

  // One call; the answer text, or "" after a failure.
  std::string call(const json& params) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    ondrik::webview::Invoke invoke;
    invoke.cmd = "local_cap_invoke";
    invoke.args = {{"capabilityId", kCapability}, {"params", params}, {"requestId", "bench"}};
    invoke.responder = ondrik::webview::Responder(std::make_unique<TextSink>(&done));
    if (!ondrik::shell::dispatch_invoke(table, executor, invoke)) return "";
    return answer.get();
  }
};

// One bare exchange; true when the worker answered with JSON.
bool bare_post(int port, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post(ondrik::shell::kWorkerInvokePath, body, "application/json");
  if (!res) return false;
  return !json::parse(res->body, nullptr, false).is_discarded();
}

struct Tally {
  double seconds = 0;
  long calls = 0;
  long failures = 0;
  double per_second() const { return seconds > 0 ? calls / seconds : 0; }
};

template <class Fn>
void timed(Tally& tally, int calls, Fn&& one) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!one()) ++tally.failures;
  }
  tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  tally.calls += calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 500;
  int rounds = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  const int port = free_port();
  const fs::path work = fs::temp_directory_path() /
                        ("shell_local_cap_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(work);
  ondrik::platform::SpawnOptions options;
  options.argv = {SHELL_FAKE_WORKER};
  options.working_dir = work.string();
  options.env = ondrik::platform::CurrentEnvironment();
  options.env->push_back("FAKE_WORKER_PORT=" + std::to_string(port));
  options.stdout_mode = ondrik::platform::StdioMode::kNull;
  options.stderr_mode = ondrik::platform::StdioMode::kNull;
  auto worker = ondrik::platform::Spawn(options);
  if (!worker.ok()) {
    std::fprintf(stderr, "fake worker did not start: %s\n", std::strerror(worker.error));
    return 1;
  }
  auto finish = [&](int code) {
    worker.process.Terminate(2000);
    std::error_code ec;
    fs::remove_all(work, ec);
    return code;
  };
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (!ondrik::platform::TcpConnectProbe("127.0.0.1", port, 100)) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "fake worker did not listen on 127.0.0.1:%d\n", port);
      return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const json params = {{"input_uri", "C:\\media\\clip.mp4"}, {"preset", "fast"}, {"trim", {{"from", 1.5}, {"to", 9}}}};
  const std::string body = ondrik::shell::worker_invoke_body(kCapability, params);
  const std::string expected = R"({"ok":true,"value":{"ok":true,"outputUri":"file:///fake/out.mp4","error":null}})";
  Shell shell(port);
  if (shell.call(params) != expected || !bare_post(port, body)) {
    std::fprintf(stderr, "warm-up calls failed\n");
    return finish(1);
  }

  Tally ours;
  Tally bare;
  const int warmup = std::max(1, calls / 10);
  for (int round = -1; round < rounds; ++round) {
    const int n = round < 0 ? warmup : calls;
    Tally scratch_ours;
    Tally scratch_bare;
    Tally& a = round < 0 ? scratch_ours : ours;
    Tally& b = round < 0 ? scratch_bare : bare;
    // Alternate which side goes first.
    auto run_ours = [&] { timed(a, n, [&] { return shell.call(params) == expected; }); };
    auto run_bare = [&] { timed(b, n, [&] { return bare_post(port, body); }); };
    if (round % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
  }

  std::printf("fake worker on 127.0.0.1:%d, %d rounds of %d calls each, one call at a time\n", port, rounds, calls);
  std::printf("%-18s %10.0f calls/s   %8.3f ms/call   failures %ld\n", "local_cap_invoke", ours.per_second(),
              ours.calls ? 1000.0 * ours.seconds / ours.calls : 0.0, ours.failures);
  std::printf("%-18s %10.0f calls/s   %8.3f ms/call   failures %ld\n", "bare POST", bare.per_second(),
              bare.calls ? 1000.0 * bare.seconds / bare.calls : 0.0, bare.failures);
  std::printf("ratio local_cap_invoke/bare: %.2f\n", bare.per_second() > 0 ? ours.per_second() / bare.per_second() : 0.0);
  std::printf("(event text for the page: %zu bytes in all)\n", shell.event_bytes);
  return finish(ours.failures + bare.failures == 0 ? 0 : 1);
}
