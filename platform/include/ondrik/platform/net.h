// Network reachability: whether a TCP listener answers at an address; socket
// options of listeners; a small blocking TCP server side (listen, accept,
// receive and send with time limits). The POSIX implementation is
// net_posix.cc.
#ifndef ONDRIK_PLATFORM_NET_H_
#define ONDRIK_PLATFORM_NET_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrik::platform {

// Connects to `host` (a numeric IPv4 or IPv6 address) on `port` without
// blocking and waits up to `timeout_ms` for the connection to complete.
// Returns true when it was established; the socket is closed at once, before
// anything is sent. A refused connection, an unreachable or malformed
// address, a port outside 1..65535 and the time limit all give false.
bool TcpConnectProbe(const std::string& host, int port, int timeout_ms);

// Socket options for a listening socket, set before it binds: the address
// may be taken over from connections left in TIME_WAIT, but a port that
// another socket is bound to stays refused (address reuse without port
// sharing). Errors are ignored; the bind then fails or succeeds on its own.
void SetListenerAddressReuse(int socket_handle);

// One TCP socket that we own; the destructor closes it. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ >= 0; }
  int handle() const { return handle_; }
  void Close();

 private:
  int handle_ = -1;
};

struct ListenResult {
  Socket socket;
  int port = 0;   // the bound port (the chosen one when 0 was asked for)
  int error = 0;  // errno of the failed step (EADDRINUSE 98, ...)
  bool ok() const { return error == 0; }
};

// Binds a listener to the numeric IPv4 address `host` and `port` (0: a free
// port) with SetListenerAddressReuse, and listens with `backlog`.
ListenResult ListenTcp(const std::string& host, int port, int backlog);

enum class SocketStatus {
  kOk,       // a connection was accepted, or `bytes` were transferred
  kTimeout,  // nothing happened within the time limit
  kClosed,   // the peer closed its side (receive) or the listener is closed
  kError,    // another failure, in `error`
};

struct AcceptResult {
  SocketStatus status = SocketStatus::kOk;
  Socket socket;
  int error = 0;
};

// Waits up to `timeout_ms` (negative: without limit) for one connection.
AcceptResult AcceptTcp(const Socket& listener, int timeout_ms);

struct SocketIo {
  SocketStatus status = SocketStatus::kOk;
  std::size_t bytes = 0;
  int error = 0;
};

// Receives what is there, at most `size` bytes, waiting up to `timeout_ms`
// for the first byte.
SocketIo ReceiveSome(const Socket& socket, char* buffer, std::size_t size, int timeout_ms);

// Sends all of `data`; each blocked send waits up to `timeout_ms`. A peer
// that has gone raises no SIGPIPE. False when not everything was sent.
bool SendAll(const Socket& socket, std::string_view data, int timeout_ms);

// The system's text for an errno value ("Address already in use").
std::string SystemErrorText(int error);

// Sends small writes at once instead of holding them back until the peer
// acknowledges earlier data (Nagle's algorithm off). The HTTP library writes a
// reply's head and body in two calls; with the hold-back, every reply after the
// first on a keep-alive connection waits for the peer's delayed acknowledgement
// (about 40 ms). Errors are ignored: the connection then merely stays slower.
void SetTcpNoDelay(int socket_handle);

// The options of every HTTP listener of ours: address reuse as above, and no
// hold-back of small writes. Connections the listener accepts inherit the
// latter, so every reply goes out at once.
void SetHttpListenerOptions(int socket_handle);

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_NET_H_
