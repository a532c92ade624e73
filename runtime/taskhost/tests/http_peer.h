// Loopback HTTP peers of the http.v1 tests: the shared loopback peer with the
// test's handlers, recording the requests it answers, a raw TCP peer
// that records the exact bytes of one request, and a port nothing listens
// on. Each peer is started by its constructor and stopped by its destructor.
#ifndef TRELLAN_TESTS_HTTP_PEER_H_
#define TRELLAN_TESTS_HTTP_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ondrik/test_support/loopback_peer.h"

namespace trellan_test {

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw target after "?", empty when none
  std::string body;
  std::multimap<std::string, std::string> headers;
};

// The shared loopback peer with the handlers a test adds; the test chooses
// which requests it keeps (Record).
class HttpPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `setup` adds the handlers before the server starts listening.
  explicit HttpPeer(const std::function<void(HttpPeer&, httplib::Server&)>& setup = nullptr)
      : server_([this, &setup](httplib::Server& server) {
          if (setup) setup(*this, server);
        }) {}
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.Url(path); }

  // Keeps the request for requests().
  void Record(const httplib::Request& request) {
    SeenRequest seen{request.method,
                     request.path,
                     std::string(),
                     request.body,
                     {request.headers.begin(), request.headers.end()}};
    const std::string& target = request.target;
    if (auto q = target.find('?'); q != std::string::npos) seen.query = target.substr(q + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(seen));
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Sleeps up to `ms`, ending early once the peer stops.
  void Sleep(int ms) const { server_.Sleep(ms); }

 private:
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  // Last, so that it stops (and its handlers end) before the record goes.
  ::ondrik::test_support::LoopbackPeer server_;
};

// Accepts connections on a free loopback port; reads each request's head
// and its Content-Length body, keeps the bytes, answers 200 with "{}".
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      std::string request;
      char buffer[4096];
      std::size_t wanted = std::string::npos;
      while (wanted == std::string::npos || request.size() < wanted) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
          std::size_t length = 0;
          const std::size_t field = request.find("Content-Length: ");
          if (field != std::string::npos && field < head_end)
            length = std::stoul(request.substr(field + 16));
          wanted = head_end + 4 + length;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += request;
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string bytes_;
};

// A loopback port that was free a moment ago and has no listener.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace trellan_test

#endif  // TRELLAN_TESTS_HTTP_PEER_H_
