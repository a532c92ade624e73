// Request heads are awaited by one thread for all connections: clients that
// send their head slowly neither hold workers nor keep their connection past
// the head deadline, while ordinary clients, split heads and keep-alive
// connections are served as before. Over real loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kr_http_test_util.h"
#include "vexa/modules/knowledge/http/kr_http_server.h"

namespace vexa::modules::knowledge::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A client connection that sends whatever the test wants, when it wants.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One whole reply (head and Content-Length body); empty when the server
  // closed first or it did not arrive within `timeout`.
  std::string ReadReply(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      if (std::string reply = TakeReply(); !reply.empty()) return reply;
      if (!Receive(deadline)) return {};
    }
  }

  // Whether the server closes the connection within `timeout`.
  bool WaitClosed(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (Receive(deadline)) {
    }
    return closed_;
  }

  // Bytes received and not yet taken as a reply.
  const std::string& unread() const { return pending_; }

 private:
  // Reads what arrives until `deadline`; false once the peer closed or time ran out.
  bool Receive(steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string TakeReply() {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    std::string head = pending_.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (const std::size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    const std::size_t end = head_end + 4 + length;
    if (pending_.size() < end) return {};
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end);
    return reply;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

const char kHealthRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The fault this guards against: a head sent one byte at a time held a
// worker for as long as it kept coming, and enough of them took every
// worker, so the health probe was not answered at all.
TEST(KrHttpServer, TwoHundredDribblersLeaveHealthAnswering) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());

  constexpr int kDribblers = 200;
  std::vector<std::unique_ptr<RawConnection>> dribblers;
  for (int i = 0; i < kDribblers; ++i) {
    dribblers.push_back(std::make_unique<RawConnection>(sidecar.port()));
    ASSERT_TRUE(dribblers.back()->ok()) << "connection " << i;
    dribblers.back()->Send("GET /health HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      for (auto& dribbler : dribblers) dribbler->Send("a");
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  // Long enough for every dribbler to have been accepted and taken up.
  std::this_thread::sleep_for(milliseconds(1000));

  // The best of a few probes, so that one delay of a loaded machine does
  // not decide; each probe must be answered.
  auto best = milliseconds(60000);
  for (int probe = 0; probe < 5; ++probe) {
    httplib::Client client("127.0.0.1", sidecar.port());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    const auto began = steady_clock::now();
    httplib::Result reply = client.Get("/health");
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
    EXPECT_TRUE(reply && reply->status == 200) << "probe " << probe;
    best = std::min(best, took);
  }
  EXPECT_LT(best.count(), 100) << "best of five /health probes, in ms";

  done = true;
  dribble.join();
  // None of them got an answer: their heads never ended.
  for (const auto& dribbler : dribblers) EXPECT_EQ(dribbler->unread(), "");
  EXPECT_TRUE(sidecar.Stop());
}

enum class Client { kSilent, kDribbling, kPartialThenSilent, kServedThenDribbling };

struct DeadlineCase {
  const char* name;
  Client client;
};

// Whatever the client does short of finishing a head, the server closes the
// connection at the head deadline (here shortened to 400 ms), not before and
// without an answer to the unfinished head.
TEST(KrHttpServer, AConnectionWithoutAWholeHeadIsClosedAtTheDeadline) {
  const DeadlineCase cases[] = {
      {"sends nothing", Client::kSilent},
      {"sends a byte every 50 ms", Client::kDribbling},
      {"sends half a head, then nothing", Client::kPartialThenSilent},
      {"after one served request, dribbles the next head", Client::kServedThenDribbling},
  };
  constexpr milliseconds kDeadline(400);
  FakeRuntime runtime;
  RouteServer server(&runtime, {}, {}, kDeadline);
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.ok());
    if (c.client == Client::kServedThenDribbling) {
      ASSERT_TRUE(connection.Send(kHealthRequest));
      EXPECT_EQ(RawStatus(connection.ReadReply(milliseconds(3000))), 200);
    }
    const auto began = steady_clock::now();
    if (c.client == Client::kPartialThenSilent) connection.Send("GET /health HTTP/1.1\r\nHo");
    bool closed = false;
    if (c.client == Client::kDribbling || c.client == Client::kServedThenDribbling) {
      const std::string head = "GET /health HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
      for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        connection.Send(head.substr(i, 1));
        closed = connection.WaitClosed(milliseconds(50));
      }
    }
    if (!closed) closed = connection.WaitClosed(milliseconds(3000));
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
    EXPECT_TRUE(closed);
    EXPECT_GE(took.count(), kDeadline.count() - 50);
    EXPECT_LT(took.count(), kDeadline.count() + 1500);
    EXPECT_EQ(connection.unread(), "");
  }
}

struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;  // sent 30 ms apart
  int status;                       // of the reply to the joined pieces
};

std::string BasesListRequest() {
  const std::string body = R"({"principal":{"tenant_id":"t1"}})";
  return "POST /v1/bases/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request whose head comes in a few quick pieces is served as a whole one
// is, and the connection then serves its next request (keep-alive). Heads
// the library refuses are still answered by the library.
TEST(KrHttpServer, SplitHeadsAndKeepAliveRequestsAreServed) {
  const std::string list = BasesListRequest();
  const std::size_t head_end = list.find("\r\n\r\n");
  // Longer than what a worker looks at before it leaves a head to the waiter.
  const std::string long_head = "GET /health HTTP/1.1\r\nX-One: " + std::string(5000, 'a') +
                                "\r\nX-Two: " + std::string(5000, 'b') + "\r\n\r\n";
  const SplitCase cases[] = {
      {"whole", {kHealthRequest}, 200},
      {"by lines", {"GET /health HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "\r\n"}, 200},
      {"inside a word", {"GE", "T /hea", "lth HTTP/1.1\r\nHost: 1", "27.0.0.1\r\n\r\n"}, 200},
      {"head end cut between CR and LF",
       {list.substr(0, head_end + 1), list.substr(head_end + 1, 3), list.substr(head_end + 4)},
       200},
      {"body after a pause", {list.substr(0, head_end + 4), list.substr(head_end + 4)}, 200},
      {"a 10 KiB head at once", {long_head}, 200},
      {"a 10 KiB head in two pieces", {long_head.substr(0, 6000), long_head.substr(6000)}, 200},
      {"empty request line", {"\r\n"}, 400},
      {"request line without CR", {"GET /health HTTP/1.1\n", "Host: 127.0.0.1\r\n\r\n"}, 400},
  };
  FakeRuntime runtime;
  RouteServer server(&runtime);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.ok());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(connection.Send(piece));
      std::this_thread::sleep_for(milliseconds(30));
    }
    EXPECT_EQ(RawStatus(connection.ReadReply(milliseconds(3000))), c.status);
    if (c.status != 200) continue;
    for (int next = 0; next < 3; ++next) {
      ASSERT_TRUE(connection.Send(next == 1 ? list : std::string(kHealthRequest)));
      EXPECT_EQ(RawStatus(connection.ReadReply(milliseconds(3000))), 200) << "request " << next;
    }
  }
}

// A head that does not end within the part of it the server looks at is
// refused at once rather than waited for.
TEST(KrHttpServer, AnOversizedHeadIsRefusedAtOnce) {
  FakeRuntime runtime;
  RouteServer server(&runtime);
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.ok());
  std::string head = "GET /health HTTP/1.1\r\n";
  while (head.size() <= kKrMaxRequestHeadBytes) head += "X-Fill: " + std::string(100, 'a') + "\r\n";
  const auto began = steady_clock::now();
  connection.Send(head);
  const std::string reply = connection.ReadReply(milliseconds(3000));
  EXPECT_TRUE(connection.WaitClosed(milliseconds(3000)));
  EXPECT_LT(steady_clock::now() - began, milliseconds(3000));
  // The answer may be lost to the reset that closing with unread bytes sends.
  if (!reply.empty()) {
    EXPECT_EQ(RawStatus(reply), 431);
  }
}

// A stop does not wait for heads that are still coming: it closes their
// connections and the start returns at once.
TEST(KrHttpServer, StopClosesConnectionsWaitingForTheirHead) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(sidecar.port()));
    ASSERT_TRUE(waiting.back()->ok());
    waiting.back()->Send("GET /health HTTP/1.1\r\nX-Slow: a");
  }
  std::this_thread::sleep_for(milliseconds(200));
  const auto began = steady_clock::now();
  EXPECT_TRUE(sidecar.Stop());
  EXPECT_LT(steady_clock::now() - began, milliseconds(2000));
  for (const auto& connection : waiting) EXPECT_TRUE(connection->WaitClosed(milliseconds(1000)));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
