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
#include <utility>

namespace ondrik::platform {

namespace {

// Fills `addr` from a numeric address; false when `host` is not one.
bool ToSockaddr(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  // inet_pton parses digits only and does no name look-up, so "localhost" yields false and this
  // step cannot block on DNS.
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts towards zero, so a deadline missed by less than a millisecond still gives 0
    // and one poll without waiting. That is what lets a time-out of 0 see a connect that has
    // already finished.
    if (left.count() < 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t error_len = sizeof error;
    // POLLOUT only says that the connect has ended; a refused one wakes the poll as well. SO_ERROR
    // tells success (0) from failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return false;
    return error == 0;
  }
}

}  // namespace

// Opens a connection and closes it at once without sending anything. Every failure, from a bad
// port to a time-out, gives the same false.
bool TcpConnectProbe(const std::string& host, int port, int timeout_ms) {
  if (port < 1 || port > 65535) return false;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ToSockaddr(host, port, addr, len)) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // Non-blocking, so that connect returns at once and the waiting is bounded by the deadline
  // instead of the kernel's own connect time-out.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    // An interrupted connect carries on in the background, so EINTR is waited for like EINPROGRESS
    // rather than calling connect again.
    connected = WaitConnected(fd, deadline);
  }
  ::close(fd);
  return connected;
}

// Has to run before bind to have an effect there. It lets a restarted server bind its port while
// old connections still linger in TIME_WAIT.
void SetListenerAddressReuse(int socket_handle) {
  int yes = 1;
  ::setsockopt(socket_handle, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Socket::~Socket() { Close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void Socket::Close() {
  // 0 is a valid descriptor, so only negative values mean "none". Resetting to -1 makes a second
  // Close do nothing.
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

// Listens on a numeric IPv4 address. Port 0 lets the kernel choose a free port, and the result
// carries the port really bound.
ListenResult ListenTcp(const std::string& host, int port, int backlog) {
  ListenResult out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above may have wrapped, as 70000 becomes 4464, but the range test on the original
  // value returns before the address is used.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    out.error = EINVAL;
    return out;
  }
  // The local owner closes the descriptor on each early return below. errno is copied into the
  // result before that destructor runs.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    out.error = errno;
    return out;
  }
  SetListenerAddressReuse(socket.handle());
  if (::bind(socket.handle(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket.handle(), backlog) != 0) {
    out.error = errno;
    return out;
  }
  socklen_t len = sizeof addr;
  // Overwrites `addr` with the bound address, which is how a port chosen by the kernel becomes
  // known.
  if (::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.error = errno;
    return out;
  }
  out.port = ntohs(addr.sin_port);
  out.socket = std::move(socket);
  return out;
}

namespace {

// Waits for `events` on `fd`: 1 ready, 0 time-out, -1 failure (errno set).
int WaitFor(int fd, short events, int timeout_ms) {
  // For a negative time-out this deadline lies in the past but is never consulted: wait_ms stays
  // -1 and poll waits without limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Clamped to 0, since a negative value would turn an expired wait into an endless one.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    // Error and hang-up conditions count as ready too; the caller's next socket call then reports
    // them.
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

}  // namespace

AcceptResult AcceptTcp(const Socket& listener, int timeout_ms) {
  AcceptResult out;
  if (!listener.valid()) {
    out.status = SocketStatus::kClosed;
    return out;
  }
  int ready = WaitFor(listener.handle(), POLLIN, timeout_ms);
  if (ready <= 0) {
    out.status = ready == 0 ? SocketStatus::kTimeout : SocketStatus::kError;
    out.error = ready == 0 ? 0 : errno;
    return out;
  }
  // The close-on-exec flag is set in the same call, leaving no gap in which another thread's exec
  // could inherit the descriptor.
  int fd = ::accept4(listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // An interrupted accept, or a connection that is gone again by now, is reported as a time-out
    // so that the caller can simply try again; `error` still holds the errno.
    out.status =
        (errno == EAGAIN || errno == EINTR) ? SocketStatus::kTimeout : SocketStatus::kError;
    out.error = errno;
    return out;
  }
  out.socket = Socket(fd);
  return out;
}

// Returns after one successful recv, so fewer than `size` bytes is normal. `size` must be above 0:
// a zero-length recv also returns 0 and would be reported as closed.
SocketIo ReceiveSome(const Socket& socket, char* buffer, std::size_t size, int timeout_ms) {
  SocketIo out;
  int ready = WaitFor(socket.handle(), POLLIN, timeout_ms);
  if (ready <= 0) {
    out.status = ready == 0 ? SocketStatus::kTimeout : SocketStatus::kError;
    out.error = ready == 0 ? 0 : errno;
    return out;
  }
  for (;;) {
    ssize_t n = ::recv(socket.handle(), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = SocketStatus::kError;
      out.error = errno;
    } else if (n == 0) {
      out.status = SocketStatus::kClosed;
    } else {
      out.bytes = static_cast<std::size_t>(n);
    }
    return out;
  }
}

// The time-out applies to each wait, not to the whole transfer, so a slow reader can stretch the
// call well beyond it. After false, part of the data may already have been sent.
bool SendAll(const Socket& socket, std::string_view data, int timeout_ms) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_DONTWAIT with a wait of our own bounds every blocked send.
    ssize_t n = ::send(socket.handle(), data.data() + sent, data.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(socket.handle(), POLLOUT, timeout_ms) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in `buffer`.
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

void SetTcpNoDelay(int socket_handle) {
  int yes = 1;
  ::setsockopt(socket_handle, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// On Linux accepted sockets inherit TCP_NODELAY from their listener, so setting it once here
// covers the connections.
void SetHttpListenerOptions(int socket_handle) {
  SetListenerAddressReuse(socket_handle);
  SetTcpNoDelay(socket_handle);
}

}  // namespace ondrik::platform
