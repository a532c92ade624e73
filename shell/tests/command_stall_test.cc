// Commands that wait for a slow peer hold no thread of the async runtime:
// with 50 gateway or local-capability calls waiting on a loopback peer that
// accepts and never answers, runtime_status still answers within 100 ms on
// the shell's four workers; stopping the HTTP I/O thread answers every call
// still in flight at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "commands/gateway_http.h"
#include "commands/http_io.h"
#include "commands/local_cap_commands.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The shell's pool size: the calls must not need more workers than this.
constexpr size_t kShellWorkers = 4;
constexpr int kSlowCalls = 50;

// Accepts every connection on a free loopback port, reads what arrives and
// never answers; the connections close when it stops.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  // Connections accepted and still open.
  int Open() const { return open_.load(); }

 private:
  void Serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : accepted_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) return;
      if (fds[0].revents != 0) return;
      std::vector<int> kept;
      for (size_t i = 2; i < fds.size(); ++i) {
        char sink[4096];
        if (fds[i].revents != 0 && ::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) == 0) {
          // The peer closed (a port probe): gone from the count.
          ::close(fds[i].fd);
          --open_;
          continue;
        }
        kept.push_back(fds[i].fd);
      }
      accepted_ = std::move(kept);
      if (fds[1].revents != 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          accepted_.push_back(fd);
          ++open_;
        }
      }
    }
  }
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<int> accepted_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Collects the answers of many calls.
class Answers {
 public:
  class Sink : public webview::ReplySink {
   public:
    explicit Sink(Answers* to) : to_(to) {}
    void Send(bool ok, json payload) override { SendText(ok, payload.dump()); }
    void SendText(bool ok, std::string text) override { to_->Add(ok, std::move(text)); }

   private:
    Answers* to_;
  };

  webview::Responder Responder() { return webview::Responder(std::make_unique<Sink>(this)); }
  void Add(bool ok, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.emplace_back(ok, std::move(text));
    cv_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
  }
  std::vector<std::pair<bool, std::string>> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, std::string>> texts_;
};

webview::Invoke Call(std::string cmd, json args, webview::Responder responder) {
  return webview::Invoke{std::move(cmd), std::move(args), "main", "main", std::move(responder), {}};
}

struct SlowCase {
  std::string name;
  // The command and its arguments against the silent peer's port.
  std::function<webview::Invoke(int port, webview::Responder)> call;
};

void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.name; }

class CommandStall : public ::testing::TestWithParam<SlowCase> {};

TEST_P(CommandStall, SlowCallsLeaveRuntimeStatusAnswering) {
  SilentPeer peer;
  ASSERT_NE(peer.Port(), 0);
  testing::ClosedPort closed;
  webview::Executor executor(kShellWorkers);
  HttpIo io;
  testing::EventLog events;

  // The slow commands talk to the silent peer (as gateway target and as the
  // worker); runtime_status to a worker that is down.
  CommandTable slow = ShellCommandTable();
  GatewaySettings gateway;
  InstallGatewayCommand(slow, gateway, io);
  WorkerCommandEnv slow_env;
  slow_env.settings.port = peer.Port();
  slow_env.settings.invoke_timeout = 30s;
  slow_env.executor = &executor;
  slow_env.emit = events.Sink();
  slow_env.io = &io;
  InstallWorkerCommands(slow, slow_env);

  CommandTable status = ShellCommandTable();
  WorkerCommandEnv status_env;
  status_env.settings.port = closed.Port();
  status_env.executor = &executor;
  status_env.io = &io;
  InstallWorkerCommands(status, status_env);

  Answers slow_answers;
  for (int i = 0; i < kSlowCalls; ++i) {
    webview::Invoke call = GetParam().call(peer.Port(), slow_answers.Responder());
    ASSERT_TRUE(dispatch_invoke(slow, executor, call));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return peer.Open() == kSlowCalls; }, 10s))
      << peer.Open() << " of " << kSlowCalls << " calls wait on the peer";
  EXPECT_EQ(io.InFlight(), static_cast<size_t>(kSlowCalls));

  for (const char* name : {"runtime_status", "worker_sidecar_status"}) {
    Answers answers;
    const auto start = Clock::now();
    webview::Invoke call = Call(name, json::object(), answers.Responder());
    ASSERT_TRUE(dispatch_invoke(status, executor, call));
    ASSERT_TRUE(answers.WaitFor(1, 5s)) << name;
    EXPECT_LT(Clock::now() - start, 100ms) << name;
    EXPECT_NE(answers.Texts().at(0).second.find("\"mode\":\"m0_stub\""), std::string::npos)
        << answers.Texts().at(0).second;
  }
  EXPECT_TRUE(slow_answers.Texts().empty());

  // The exit: every call still in flight is answered at once.
  const auto stop = Clock::now();
  io.Stop();
  EXPECT_LT(Clock::now() - stop, 2s);
  ASSERT_TRUE(slow_answers.WaitFor(kSlowCalls, 2s));
  EXPECT_EQ(slow_answers.Texts().size(), static_cast<size_t>(kSlowCalls));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandStall,
    ::testing::Values(
        SlowCase{"gateway_http_request",
                 [](int port, webview::Responder responder) {
                   return Call("gateway_http_request",
                               {{"request",
                                 {{"url", "http://127.0.0.1:" + std::to_string(port) + "/slow"}}}},
                               std::move(responder));
                 }},
        SlowCase{"local_cap_invoke",
                 [](int, webview::Responder responder) {
                   return Call("local_cap_invoke",
                               {{"capabilityId", "korvel.render"}, {"params", json::object()}},
                               std::move(responder));
                 }}),
    [](const ::testing::TestParamInfo<SlowCase>& param) { return param.param.name; });

// A call started after the stop is answered at once, not left pending.
TEST(HttpIoTest, StartAfterStopAnswersCancelled) {
  HttpIo io;
  io.Stop();
  GatewayHttpRequest request;
  request.url = "http://127.0.0.1:9/";
  std::promise<std::string> done;
  gateway_http_request(io, request, GatewaySettings{},
                       [&done](webview::Expected<GatewayHttpResponse> answer) {
                         done.set_value(answer ? "answered" : answer.ErrorText());
                       });
  auto text = done.get_future();
  ASSERT_EQ(text.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(text.get(), curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
}

}  // namespace
}  // namespace ondrik::shell
