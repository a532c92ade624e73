// Requests per second of the shell HTTP server against a bare loopback
// server, 8 clients at once, one request per connection (no keep-alive):
//   BM_Shell/<file>  the shell's server on a UI folder: request read, target
//                    parsed, the file canonicalised, checked against the root,
//                    read from disk and answered
//   BM_Bare/<file>   a thread per connection that reads the request up to the
//                    blank line and writes the same answer from memory
// for index.html (1 KiB) and a 256 KiB script. Before the figures, one
// request of each file to each server must have read the same answer bytes
// (status line, headers and body), or the run fails with exit code 3;
// --plant-mismatch makes the bare server answer the script with one byte
// changed. Each figure, shell/bare requests per second (target at least
// 0.7), comes from paired rounds: one Google Benchmark run of each side
// back to back, the order alternating, and the median of the per-round
// ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ondrik/bench/rate_report.h"
#include "ondrik/platform/net.h"
#include "services/shell_http.h"

namespace {

namespace fs = std::filesystem;

constexpr double kTargetRatio = 0.7;
constexpr int kClients = 8;
constexpr int kPairedRounds = 10;

bool planted_mismatch = false;

std::string g_index;
std::string g_script;
int g_shell_port = 0;
int g_bare_port = 0;

std::string Answer(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// The baseline: what any loopback HTTP server does at the least.
class BareServer {
 public:
  bool Start() {
    platform_listen_ = ondrik::platform::ListenTcp("127.0.0.1", 0, 128);
    if (!platform_listen_.ok()) return false;
    index_ = Answer("text/html; charset=utf-8", g_index);
    std::string script = g_script;
    if (planted_mismatch) script.back() = script.back() == 'x' ? 'y' : 'x';
    script_ = Answer("text/javascript; charset=utf-8", script);
    loop_ = std::thread([this] { Loop(); });
    return true;
  }
  ~BareServer() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return platform_listen_.port; }

 private:
  void Loop() {
    while (!stop_) {
      auto accepted = ondrik::platform::AcceptTcp(platform_listen_.socket, 100);
      if (accepted.status != ondrik::platform::SocketStatus::kOk) continue;
      ++active_;
      std::thread([this, socket = std::move(accepted.socket)]() mutable {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < sizeof buffer) {
          auto got = ondrik::platform::ReceiveSome(socket, buffer, sizeof buffer, 5000);
          if (got.status != ondrik::platform::SocketStatus::kOk) break;
          request.append(buffer, got.bytes);
        }
        const bool script = request.rfind("GET /app.js ", 0) == 0;
        (void)ondrik::platform::SendAll(socket, script ? script_ : index_, 5000);
        socket.Close();
        --active_;
      }).detach();
    }
  }

  ondrik::platform::ListenResult platform_listen_;
  std::string index_;
  std::string script_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
};

// One request on a fresh connection; the number of bytes of the answer,
// which is kept in `kept` when one is given.
size_t Fetch(int port, const std::string& path, std::string* kept = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (kept != nullptr) kept->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return total;
}

void Run(benchmark::State& state, int port) {
  const bool script = state.range(0) == 1;
  const std::string path = script ? "/app.js" : "/";
  const size_t expected =
      Answer(script ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8",
             script ? g_script : g_index)
          .size();
  for (auto _ : state) {
    if (Fetch(port, path) != expected) {
      state.SkipWithError("short or missing answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(script ? "app.js 256 KiB" : "index.html");
}

void BM_Shell(benchmark::State& state) { Run(state, g_shell_port); }
void BM_Bare(benchmark::State& state) { Run(state, g_bare_port); }

BENCHMARK(BM_Shell)->Arg(0)->Arg(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_Bare)->Arg(0)->Arg(1)->Threads(kClients)->UseRealTime();

// One request of `path` to each server: both must have answered the same
// bytes.
void CheckSameAnswer(ondrik::bench::Figures& figures, const char* what, const std::string& path) {
  std::string shell;
  std::string bare;
  Fetch(g_shell_port, path, &shell);
  Fetch(g_bare_port, path, &bare);
  figures.CheckSame(std::string(what) + ": answer bytes", static_cast<long long>(shell.size()),
                    static_cast<long long>(bare.size()));
  figures.Check(std::string(what) + ": the same answer", shell == bare);
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const fs::path root =
      fs::temp_directory_path() /
      ("shell_http_bench_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(root);
  g_index =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ondrik</title></head><body>" +
      std::string(900, 'x') + "</body></html>";
  g_script.reserve(256 * 1024);
  while (g_script.size() < 256 * 1024) g_script += "console.log('ondrik');\n";
  g_script.resize(256 * 1024);
  std::ofstream(root / "index.html", std::ios::binary) << g_index;
  std::ofstream(root / "app.js", std::ios::binary) << g_script;

  ondrik::shell::ShellHttpServer::Options options;
  options.root = root.string();
  options.port = 0;
  auto bound = ondrik::shell::ShellHttpServer::Bind(std::move(options));
  if (!bound) {
    std::fprintf(stderr, "cannot bind the shell server: %s\n", bound.ErrorText().c_str());
    return 1;
  }
  std::shared_ptr<ondrik::shell::ShellHttpServer> shell = *bound;
  std::thread serving([shell] { shell->Serve(); });
  g_shell_port = shell->port();
  int code = 0;
  {
    BareServer bare;
    if (!bare.Start()) {
      std::fprintf(stderr, "cannot bind the bare server\n");
      code = 1;
    } else {
      g_bare_port = bare.port();
      ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
      CheckSameAnswer(figures, "index.html", "/");
      CheckSameAnswer(figures, "app.js 256 KiB", "/app.js");
      for (const char* arg : {"0", "1"}) {
        const std::string suffix =
            std::string("/") + arg + "/real_time/threads:" + std::to_string(kClients);
        const std::string ours = "BM_Shell" + suffix;
        const std::string base = "BM_Bare" + suffix;
        const char* what = arg[0] == '0' ? "index.html" : "app.js 256 KiB";
        figures.AtLeast(std::string(what) + " shell/bare requests per second", kTargetRatio,
                        ondrik::bench::PairedRatio(
                            kPairedRounds, [&] { return ondrik::bench::RunOneRate(ours); },
                            [&] { return ondrik::bench::RunOneRate(base); }));
      }
      code = figures.ExitCode();
    }
  }
  shell->Stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  benchmark::Shutdown();
  return code;
}
