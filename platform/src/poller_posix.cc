// POSIX (Linux) implementation of ondrik/platform/poller.h.
#include "ondrik/platform/poller.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace ondrik::platform {

namespace {

// Handles beyond this number are not lost; epoll keeps them ready for the next call.
constexpr int kEventsPerWait = 64;

}  // namespace

ReadPoller::ReadPoller() {
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (poller_ < 0 || wake_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: read off in Wait
  event.data.fd = wake_;
  // If the wake descriptor cannot be registered, a wait could never be interrupted, so it is given
  // up at once and marked as absent.
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

ReadPoller::~ReadPoller() {
  if (wake_ >= 0) ::close(wake_);
  if (poller_ >= 0) ::close(poller_);
}

bool ReadPoller::Add(int handle) {
  if (!valid()) return false;
  epoll_event event{};
  // Edge-triggered: a handle is reported when something new arrives, not for as long as data
  // remains. Bytes left unread, as after PeekReceived, do not cause another report by themselves.
  // EPOLLRDHUP also reports a peer that has closed its sending side.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = handle;
  return ::epoll_ctl(poller_, EPOLL_CTL_ADD, handle, &event) == 0;
}

void ReadPoller::Remove(int handle) {
  if (!valid()) return;
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, handle, nullptr);
}

void ReadPoller::Wake() {
  if (!valid()) return;
  // An eventfd takes an 8-byte integer and adds it to its counter, so several wakes before the
  // next Wait merge into one.
  const std::uint64_t one = 1;
  // A full counter already wakes the poller; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

// An empty `ready` may mean a time-out, a call of Wake, or a failed or interrupted wait; the
// caller cannot tell which.
void ReadPoller::Wait(std::vector<int>& ready, int timeout_ms) {
  ready.clear();
  if (!valid()) return;
  std::array<epoll_event, kEventsPerWait> events{};
  // A failure gives -1, which skips the loop.
  const int count = ::epoll_wait(poller_, events.data(), kEventsPerWait, timeout_ms);
  for (int i = 0; i < count; ++i) {
    const int handle = events[static_cast<std::size_t>(i)].data.fd;
    if (handle == wake_) {
      std::uint64_t value = 0;
      // Reading resets the counter to 0. Without it the level-triggered wake descriptor would make
      // every later wait return immediately.
      [[maybe_unused]] const ssize_t taken = ::read(wake_, &value, sizeof value);
      continue;
    }
    ready.push_back(handle);
  }
}

// Copies received bytes but leaves them queued, so a later recv gets them again. With wait_ms of 0
// or less it never waits.
SocketIo PeekReceived(int handle, char* buffer, std::size_t size, int wait_ms) {
  SocketIo out;
  for (;;) {
    const ssize_t n = ::recv(handle, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ms > 0) {
      pollfd pfd{handle, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, wait_ms);
      wait_ms = 0;  // one wait; then what is there is the answer
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    }
    if (n > 0) {
      out.bytes = static_cast<std::size_t>(n);
    } else if (n == 0) {
      out.status = SocketStatus::kClosed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.status = SocketStatus::kTimeout;
    } else {
      out.status = SocketStatus::kError;
      out.error = errno;
    }
    return out;
  }
}

// Best effort: once the send buffer is full or the connection fails, the rest of `data` is dropped
// and the caller is not told.
void SendWithoutWaiting(int handle, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(handle, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// shutdown ends the connection itself, even if another descriptor still refers to it; close alone
// would only release this one.
void ShutdownAndClose(int handle) {
  ::shutdown(handle, SHUT_RDWR);
  ::close(handle);
}

}  // namespace ondrik::platform
