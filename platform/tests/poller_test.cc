#include "ondrik/platform/poller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ondrik::platform {
namespace {

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

// Peeking leaves the bytes on the socket, waits only as long as asked for a
// first byte, and tells a closed peer from an empty socket.
TEST(PeekReceived, LooksWithoutTakingAndWaitsOnlyWhenAsked) {
  SocketPair pair;
  char buffer[16];
  EXPECT_EQ(PeekReceived(pair.fds[0], buffer, sizeof buffer).status, SocketStatus::kTimeout);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(PeekReceived(pair.fds[0], buffer, sizeof buffer, 30).status, SocketStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(25));

  std::thread writer([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(pair.fds[1], "GET /", 5), 5);
  });
  const SocketIo waited = PeekReceived(pair.fds[0], buffer, sizeof buffer, 5000);
  writer.join();
  ASSERT_EQ(waited.status, SocketStatus::kOk);
  EXPECT_EQ(std::string(buffer, waited.bytes), "GET /");
  const SocketIo again = PeekReceived(pair.fds[0], buffer, sizeof buffer);
  ASSERT_EQ(again.status, SocketStatus::kOk);
  EXPECT_EQ(again.bytes, 5u);

  ASSERT_EQ(::read(pair.fds[0], buffer, sizeof buffer), 5);
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(PeekReceived(pair.fds[0], buffer, sizeof buffer, 1000).status, SocketStatus::kClosed);
}

// The poller reports a socket once for the bytes there, again only when new
// bytes arrive, and a Wake ends a wait without limit.
TEST(ReadPoller, ReportsNewBytesOnceAndWakes) {
  ReadPoller poller;
  ASSERT_TRUE(poller.valid());
  SocketPair pair;
  ASSERT_EQ(::write(pair.fds[1], "a", 1), 1);
  ASSERT_TRUE(poller.Add(pair.fds[0]));
  std::vector<int> ready;
  poller.Wait(ready, 1000);
  EXPECT_EQ(ready, std::vector<int>{pair.fds[0]});
  poller.Wait(ready, 20);
  EXPECT_TRUE(ready.empty()) << "bytes looked at but not taken came again";
  ASSERT_EQ(::write(pair.fds[1], "b", 1), 1);
  poller.Wait(ready, 1000);
  EXPECT_EQ(ready, std::vector<int>{pair.fds[0]});

  std::thread waker([&poller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poller.Wake();
  });
  poller.Wait(ready, -1);
  waker.join();
  EXPECT_TRUE(ready.empty());
  poller.Remove(pair.fds[0]);
}

}  // namespace
}  // namespace ondrik::platform
