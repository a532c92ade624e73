/*
 * Exercises the TCP helpers over real loopback sockets: the connect probe, the listen, accept,
 * receive and send calls, and the socket options used for HTTP. Listeners bind port 0 and read the
 * chosen number back, so tests do not collide with services already running. The opposite end is
 * driven with plain socket calls in the same thread, which works because the kernel completes
 * handshakes and buffers small messages by itself.
 */
#include "ondrik/platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace ondrik::platform {
namespace {

// A loopback listener on a port the system chose.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // On failure port stays 0, which the tests catch with ASSERT_GT; a constructor cannot use
    // ASSERT itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Port 0 asked the system to choose; getsockname gave the real number, in network byte order.
    port = ntohs(addr.sin_port);
    ::listen(fd, backlog);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Marks the socket closed, so the destructor does not close a number that may since belong to
    // another file.
    fd = -1;
  }
};

TEST(TcpConnectProbe, OpenListenerAnswersAndClosedPortDoesNot) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  EXPECT_TRUE(TcpConnectProbe("127.0.0.1", listener.port, 400));
  const int port = listener.port;
  listener.close();
  EXPECT_FALSE(TcpConnectProbe("127.0.0.1", port, 400));
}

TEST(TcpConnectProbe, RefusesWhatIsNotANumericAddressOrPort) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  struct Case {
    const char* host;
    int port;
  };
  // The first three use a live port, so just the host can cause the refusal; the last three pair a
  // good host with ports outside 1 to 65535.
  const std::vector<Case> cases = {
      {"localhost", listener.port},  // names are not resolved
      {"", listener.port},
      {"127.0.0.1 ", listener.port},
      {"127.0.0.1", 0},
      {"127.0.0.1", -1},
      {"127.0.0.1", 65536},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TcpConnectProbe(c.host, c.port, 200)) << "'" << c.host << "' " << c.port;
  }
}

TEST(TcpConnectProbe, GivesUpAtTheTimeLimitWhenTheListenerDropsConnects) {
  // A listener that accepts nothing, with its queue filled: further
  // handshakes go unanswered, so the probe has to rely on its own limit.
  Listener listener(0);
  ASSERT_GT(listener.port, 0);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still admits one connection, hence several attempts. They do not
  // block, and their results are ignored because some stay pending.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  bool answered = TcpConnectProbe("127.0.0.1", listener.port, 300);
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(answered);
  // The 300 ms limit is checked loosely: 250 allows for timer rounding and 2000 for a busy
  // machine, yet still excludes the kernel's much longer connect timeout.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST(TcpConnectProbe, ReachesAnIpv6LoopbackListener) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 4);
  EXPECT_TRUE(TcpConnectProbe("::1", ntohs(addr.sin6_port), 400));
  ::close(fd);
}

// A client connected to 127.0.0.1:port.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpServerSide, ListenAcceptReceiveAndSendOverLoopback) {
  ListenResult listening = ListenTcp("127.0.0.1", 0, 4);
  ASSERT_TRUE(listening.ok()) << SystemErrorText(listening.error);
  ASSERT_GT(listening.port, 0);

  AcceptResult none = AcceptTcp(listening.socket, 50);
  EXPECT_EQ(none.status, SocketStatus::kTimeout);

  int client = ConnectTo(listening.port);
  ASSERT_GE(client, 0);
  AcceptResult accepted = AcceptTcp(listening.socket, 2000);
  ASSERT_EQ(accepted.status, SocketStatus::kOk);
  char buffer[16];
  // Connected but silent must read as a timeout, not as a closed peer.
  EXPECT_EQ(ReceiveSome(accepted.socket, buffer, sizeof buffer, 50).status, SocketStatus::kTimeout);
  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  SocketIo got = ReceiveSome(accepted.socket, buffer, sizeof buffer, 2000);
  ASSERT_EQ(got.status, SocketStatus::kOk);
  EXPECT_EQ(std::string(buffer, got.bytes), "ping");
  EXPECT_TRUE(SendAll(accepted.socket, "pong", 2000));
  ASSERT_EQ(::recv(client, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");

  ::close(client);
  EXPECT_EQ(ReceiveSome(accepted.socket, buffer, sizeof buffer, 2000).status,
            SocketStatus::kClosed);
  // Writing to a peer that has gone fails without SIGPIPE ending the test.
  std::string big(1 << 20, 'x');
  // A small write could succeed, since the kernel can buffer it before the peer's reset comes
  // back; 1 << 20 = 1048576 bytes makes that far less likely.
  EXPECT_FALSE(SendAll(accepted.socket, big, 2000));
}

TEST(TcpServerSide, HeldPortAndBadAddressAreRefused) {
  ListenResult first = ListenTcp("127.0.0.1", 0, 4);
  ASSERT_TRUE(first.ok());
  ListenResult second = ListenTcp("127.0.0.1", first.port, 4);
  // The first socket is still open and listening here, so the port is taken.
  EXPECT_EQ(second.error, EADDRINUSE);
  EXPECT_EQ(SystemErrorText(second.error), "Address already in use");
  EXPECT_EQ(ListenTcp("not an address", 0, 4).error, EINVAL);
  // 70000 does not fit in 16 bits; unchecked, a cast to uint16_t would turn it into 4464.
  EXPECT_EQ(ListenTcp("127.0.0.1", 70000, 4).error, EINVAL);
}

// Returns 1 when TCP_NODELAY is on, 0 when off and -1 when it cannot be read, so a failed query
// matches neither expectation.
int NoDelay(int fd) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return -1;
  return value != 0 ? 1 : 0;
}

TEST(HttpSockets, ListenerOptionsReachTheAcceptedConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Set before bind, because SO_REUSEADDR takes effect there.
  SetHttpListenerOptions(listener);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t addr_len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(NoDelay(client), 0);
  SetTcpNoDelay(client);
  EXPECT_EQ(NoDelay(client), 1);
  // Returns before accept is called, since the backlog takes the finished connection; otherwise
  // this single thread would hang.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Nothing set the option on this socket directly; on Linux it is inherited from the listener.
  EXPECT_EQ(NoDelay(accepted), 1);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace ondrik::platform
