// Network reachability: whether a TCP listener answers at an address; socket
// options of listeners. The POSIX implementation is net_posix.cc.
#ifndef ONDRIK_PLATFORM_NET_H_
#define ONDRIK_PLATFORM_NET_H_

#include <string>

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
