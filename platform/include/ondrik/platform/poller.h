// Waiting on many sockets at once: one thread learns which of them have new
// bytes without blocking on any one of them, looks at what has arrived
// without taking it off the socket, and closes them. The POSIX
// implementation is poller_posix.cc (epoll).
#ifndef ONDRIK_PLATFORM_POLLER_H_
#define ONDRIK_PLATFORM_POLLER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "ondrik/platform/net.h"

namespace ondrik::platform {

// Reports sockets that became readable. Add, Remove and Wait are for one
// thread; Wake may be called from any thread. Neither copied nor moved.
class ReadPoller {
 public:
  ReadPoller();
  ~ReadPoller();
  ReadPoller(const ReadPoller&) = delete;
  ReadPoller& operator=(const ReadPoller&) = delete;

  // False when the system gave no poller; every other call then does nothing.
  bool valid() const { return poller_ >= 0 && wake_ >= 0; }

  // Watches `handle`, a socket the caller keeps owning. Wait reports it once
  // for the bytes already there and then once each time new bytes, or the
  // peer's close, arrive after the last report (edge-triggered: bytes that
  // are looked at but not taken are not reported again). False when the
  // socket cannot be watched.
  bool Add(int handle);
  // Stops watching `handle`; done before the socket is closed or handed on.
  void Remove(int handle);
  // Makes the Wait under way, or else the next one, return at once.
  void Wake();
  // Waits up to `timeout_ms` (negative: without limit) and puts the sockets
  // reported into `ready` (emptied first). A Wake or a signal ends the wait
  // early, possibly with `ready` empty.
  void Wait(std::vector<int>& ready, int timeout_ms);

 private:
  int poller_ = -1;
  int wake_ = -1;
};

// Copies up to `size` of the bytes that have arrived on `handle` into
// `buffer` without taking them off the socket: kOk with `bytes` > 0, kTimeout
// when nothing is there (after waiting up to `wait_ms` for a first byte; 0:
// no wait), kClosed when the peer has closed its side and nothing is left,
// kError otherwise.
SocketIo PeekReceived(int handle, char* buffer, std::size_t size, int wait_ms = 0);

// Sends what fits of `data` into the socket's buffer now, without waiting and
// without SIGPIPE; the rest is dropped. For a short last answer before a close.
void SendWithoutWaiting(int handle, std::string_view data);

// Shuts `handle` down in both directions and closes it.
void ShutdownAndClose(int handle);

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_POLLER_H_
