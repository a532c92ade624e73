// Fixtures shared by the worker tests: temporary folders, free loopback
// ports, an event recorder and the fake worker copied into a folder.
#ifndef ONDRIK_SHELL_TESTS_WORKER_TEST_SUPPORT_H_
#define ONDRIK_SHELL_TESTS_WORKER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/worker_sidecar.h"

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::shell::testing {

namespace fs = std::filesystem;

// An environment of exactly these variables.
inline EnvLookup EnvOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh folder under the system's temporary folder, removed afterwards
// (the shared temporary folder, under the names these tests use).
class TempDir : public ::ondrik::test_support::TempDir {
 public:
  TempDir() : ::ondrik::test_support::TempDir("ondrik_worker_") {}
  const fs::path& Path() const { return path(); }
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A loopback port that was free a moment ago (bound to learn it, then let go).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A loopback port held bound but not listening: connections to it are
// refused, and no other test can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Copies the built fake worker into `dir` under `name` (executable).
inline fs::path InstallFakeWorker(const fs::path& dir, const std::string& name = "worker") {
  fs::create_directories(dir);
  fs::path target = dir / name;
  fs::copy_file(SHELL_FAKE_WORKER, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  return target;
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Records events from any thread.
class EventLog {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  EventSink Sink() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({name, payload});
      cv_.notify_all();
    };
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until an event called `name` has arrived.
  bool WaitFor(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const Event& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// An HTTP server on a free loopback port, on its own thread.
class LoopbackServer {
 public:
  httplib::Server& Server() { return server_; }
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(5));
    return port_;
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~LoopbackServer() { Stop(); }
  int Port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace ondrik::shell::testing

#endif  // ONDRIK_SHELL_TESTS_WORKER_TEST_SUPPORT_H_
