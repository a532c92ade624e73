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

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_NET_H_
