// POSIX implementation of ondrik/platform/net.h.
#include "ondrik/platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ondrik::platform {

namespace {

// Fills `addr` from a numeric address; false when `host` is not one.
bool ToSockaddr(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Waits for the pending connect on `fd` until `deadline`; poll is resumed
// after a signal with the time that is left.
bool WaitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return false;
    return error == 0;
  }
}

}  // namespace

bool TcpConnectProbe(const std::string& host, int port, int timeout_ms) {
  if (port < 1 || port > 65535) return false;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ToSockaddr(host, port, addr, len)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    connected = WaitConnected(fd, deadline);
  }
  ::close(fd);
  return connected;
}

void SetListenerAddressReuse(int socket_handle) {
  int yes = 1;
  ::setsockopt(socket_handle, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void SetTcpNoDelay(int socket_handle) {
  int yes = 1;
  ::setsockopt(socket_handle, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void SetHttpListenerOptions(int socket_handle) {
  SetListenerAddressReuse(socket_handle);
  SetTcpNoDelay(socket_handle);
}

}  // namespace ondrik::platform
