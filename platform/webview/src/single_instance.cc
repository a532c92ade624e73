/*
 * Keeps one running instance per user and identifier over a Unix socket. ClaimInstance first tries
 * to hand its launch to a listener; if there is none it binds the address itself and becomes
 * primary, and if neither works it runs alone with an error text. The primary passes its listener
 * to ServeInstance, whose thread reads one JSON line per connection, answers "ok" and queues the
 * launch for the main loop. Both ends compare the peer's uid with their own before any launch data
 * is used.
 */
#include "ondrik/webview/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "ondrik/platform/folders.h"
#include "ondrik/platform/utf8.h"

namespace ondrik::webview {

namespace {

// The length is kept beside the address because an abstract name is delimited by it, not by a zero
// byte.
struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string path;  // empty for the abstract name
};

std::optional<Address> MakeAddress(const InstanceOptions& options) {
  Address out;
  out.addr.sun_family = AF_UNIX;
  std::string name;
  size_t offset = 0;
  if (options.runtime_dir) {
    out.path = *options.runtime_dir + "/" + options.identifier + ".instance";
    name = out.path;
  } else {
    // Abstract names have no file and no permissions: the uid in the name
    // keeps users apart, the peer check keeps squatters out.
    name = options.identifier + ".instance." + std::to_string(::getuid());
    offset = 1;
  }
  // Keeps one byte spare: for a path it is the terminator. Too long a name gives nullopt, as
  // cutting it could make two instances share an address.
  if (name.size() + offset >= sizeof(out.addr.sun_path)) return std::nullopt;
  std::memcpy(out.addr.sun_path + offset, name.data(), name.size());
  // A path counts its terminating zero. An abstract name counts its leading zero but nothing after
  // the text, because trailing zeros would become part of the name.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                      (options.runtime_dir ? 1 : 0));
  return out;
}

// The kernel supplies these credentials, so the peer cannot choose them; nullopt means they could
// not be read.
std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

// For messages only: "@" stands for the leading zero byte of an abstract name.
std::string Where(const Address& address, const InstanceOptions& options) {
  return address.path.empty() ? "@" + options.identifier + ".instance." + std::to_string(::getuid())
                              : address.path;
}

// kTaken means the listener confirmed the launch, kNoListener that nothing accepted a connection,
// kForeign that the peer's uid differs or is unknown, and kNoAnswer that no "ok" came in time.
enum class HandOver { kTaken, kNoListener, kForeign, kNoAnswer };

HandOver TryHandOver(const Address& address, const InstanceOptions& options,
                     const InstanceLaunch& launch) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::kNoListener;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    ::close(fd);
    return HandOver::kNoListener;  // refused or missing: a stale file at most
  }
  // Checked before sending, so the arguments and working directory do not go to another user's
  // process.
  std::optional<uid_t> uid = PeerUid(fd);
  if (!uid || *uid != ::getuid()) {
    std::fprintf(stderr,
                 "[single-instance] ignoring the listener of another user (uid %ld) at %s\n",
                 uid ? static_cast<long>(*uid) : -1L, Where(address, options).c_str());
    ::close(fd);
    return HandOver::kForeign;
  }
  const std::string text = InstanceMessageText(launch);
  size_t sent = 0;
  while (sent < text.size()) {
    // A peer that has closed gives an error here; without the flag, SIGPIPE could end the process.
    // One send may take only part of the text, hence the loop.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // One deadline covers the whole answer, so bytes that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.answer_wait;
  while (answer.find('\n') == std::string::npos && answer.size() < 16) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides
    // whether to go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // A short answer such as "ok" without its newline does not count as taken.
  return answer.rfind("ok\n", 0) == 0 ? HandOver::kTaken : HandOver::kNoAnswer;
}

int Listen(const Address& address) {
  // Non-blocking, because ListenThread::Accept calls accept until nothing is left and must not
  // hang on the last call.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
      ::listen(fd, 16) != 0) {
    // close may overwrite errno, and the callers need the reason bind or listen failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Leaves the role at its default and carries only the reason.
InstanceClaim Alone(std::string error) {
  InstanceClaim claim;
  claim.error = std::move(error);
  return claim;
}

// Turns the outcome of TryHandOver into a claim. With may_replace, a foreign listener's socket
// file is removed and replaced; without it, the launch stays alone.
InstanceClaim Decide(HandOver outcome, const Address& address, const InstanceOptions& options,
                     bool may_replace) {
  InstanceClaim claim;
  switch (outcome) {
    case HandOver::kTaken:
      std::fprintf(stderr, "[single-instance] handed the launch to the running instance at %s\n",
                   Where(address, options).c_str());
      claim.role = InstanceRole::kHandedOver;
      return claim;
    case HandOver::kNoAnswer:
      return Alone("the running instance at " + Where(address, options) +
                   " did not take the launch");
    case HandOver::kForeign:
      if (!may_replace) return Alone("the instance name is taken by another user");
      break;
    case HandOver::kNoListener:
      break;
  }
  // bind fails while a file exists at the path, even one left by a dead process. The caller holds
  // the lock here, so no other launch binds in between.
  if (!address.path.empty()) ::unlink(address.path.c_str());
  int fd = Listen(address);
  if (fd < 0)
    return Alone("cannot listen at " + Where(address, options) + ": " + std::strerror(errno));
  claim.role = InstanceRole::kPrimary;
  claim.listener = fd;
  return claim;
}

std::optional<ucred> PeerCred(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred;
}

// Keeps the listener apart from the main loop: a later launch that connects
// and stalls, or many that do, hold only this thread's attention, each for
// at most its deadline.
class ListenThread {
 public:
  using Deliver = std::function<void(InstanceLaunch)>;

  ListenThread(int listener, Deliver deliver, InstanceServeOptions options)
      : listener_(listener), deliver_(std::move(deliver)), options_(options) {
    // The pipe is how the destructor interrupts poll. Without it the thread could not be stopped,
    // so none is started.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      std::fprintf(stderr, "[single-instance] cannot serve later launches: %s\n",
                   std::strerror(errno));
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }

  // The byte wakes poll, and the join must come before the closes, since the loop still polls the
  // pipe until it ends.
  ~ListenThread() {
    if (wake_[1] >= 0) {
      char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  ListenThread(const ListenThread&) = delete;
  ListenThread& operator=(const ListenThread&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd = -1;
    pid_t pid = 0;
    std::string data;
    Clock::time_point deadline;
  };

  void Loop() {
    std::vector<Connection> open;
    for (;;) {
      std::vector<pollfd> fds;
      // Slot 0 is the wake pipe, slot 1 the listener, and connection i sits in slot i + 2.
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (const Connection& c : open) fds.push_back({c.fd, POLLIN, 0});
      // With no connection open there is no deadline, and poll waits until something happens.
      int wait_ms = -1;
      const auto now = Clock::now();
      for (const Connection& c : open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
        // The cast rounds down, so 0.4 ms left would be 0 and poll would spin; adding 1 makes it
        // wait past the deadline.
        int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1);
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      // Connections first (their slots in fds match `open` as it was).
      std::vector<Connection> kept;
      for (size_t i = 0; i < open.size(); ++i) {
        Connection& c = open[i];
        // When Read returns false it has already closed the descriptor, so the entry is just not
        // kept.
        if (fds[i + 2].revents != 0 && !Read(c)) continue;
        // The deadline is set once at accept; data arriving slowly does not push it back.
        if (Clock::now() >= c.deadline) {
          Drop(c, "incomplete or late");
          continue;
        }
        kept.push_back(std::move(c));
      }
      open = std::move(kept);
      if (fds[1].revents != 0) Accept(open);
    }
    for (Connection& c : open) ::close(c.fd);
  }

  void Accept(std::vector<Connection>& open) {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      // Checked at accept, so another user's connection does not take up one of the pending
      // places.
      std::optional<ucred> cred = PeerCred(fd);
      if (!cred || cred->uid != ::getuid()) {
        std::fprintf(stderr, "[single-instance] dropped a launch from another user (uid %ld)\n",
                     cred ? static_cast<long>(cred->uid) : -1L);
        ::close(fd);
        continue;
      }
      if (open.size() >= options_.max_pending) {
        std::fprintf(stderr,
                     "[single-instance] dropped a launch: %zu others are still being read\n",
                     open.size());
        ::close(fd);
        continue;
      }
      open.push_back(Connection{fd, cred->pid, {}, Clock::now() + options_.read_wait});
    }
  }

  // Reads what has arrived; false when the connection is done with (handed
  // on or dropped).
  bool Read(Connection& c) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        Drop(c, "incomplete or late");
        return false;
      }
      c.data.append(buffer, static_cast<size_t>(n));
      const size_t end = c.data.find('\n');
      // Reads on until a newline or the size limit; what has come so far stays in c.data between
      // calls.
      if (end == std::string::npos && c.data.size() < kMaxInstanceMessage) continue;
      if (end == std::string::npos || end >= kMaxInstanceMessage) {
        Drop(c, "too long");
        return false;
      }
      std::optional<InstanceLaunch> launch = ParseInstanceMessage(c.data.substr(0, end));
      if (!launch) {
        Drop(c, "not a launch record");
        return false;
      }
      (void)!::send(c.fd, "ok\n", 3, MSG_NOSIGNAL);
      ::close(c.fd);
      std::fprintf(stderr, "[single-instance] received a launch from process %ld (%zu arguments)\n",
                   static_cast<long>(c.pid), launch->argv.size());
      // Runs on the listening thread, so the callback has to bring the launch to the main loop
      // itself.
      deliver_(std::move(*launch));
      return false;
    }
  }

  static void Drop(Connection& c, const char* why) {
    std::fprintf(stderr, "[single-instance] dropped a launch message: %s\n", why);
    ::close(c.fd);
  }

  int listener_;
  Deliver deliver_;
  InstanceServeOptions options_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A launch on its way to the main loop; dropped there when the server has
// gone meanwhile (both ends run on the main thread).
struct Delivery {
  std::shared_ptr<bool> alive;
  std::shared_ptr<std::function<void(InstanceLaunch)>> on_launch;
  InstanceLaunch launch;
};

}  // namespace

// Reads the arguments as the kernel holds them, separated by zero bytes; empty ones are kept. Both
// arguments and folder are made valid UTF-8 for the JSON message.
InstanceLaunch CurrentLaunch() {
  InstanceLaunch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    launch.argv.push_back(utf8::Sanitize(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  // getcwd allocates the buffer with malloc here, so it must go back through free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd) launch.cwd = utf8::Sanitize(cwd.get());
  return launch;
}

std::string InstanceMessageText(const InstanceLaunch& launch) {
  nlohmann::json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  // Compact JSON escapes line breaks inside strings, so the final newline is the only one and
  // marks the end of the message. Invalid UTF-8 is replaced, not thrown on.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<InstanceLaunch> ParseInstanceMessage(std::string_view line) {
  // With exceptions off, bad JSON yields a discarded value, which fails the object check.
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto argv = message.find("argv");
  auto cwd = message.find("cwd");
  if (argv == message.end() || !argv->is_array() || cwd == message.end() || !cwd->is_string())
    return std::nullopt;
  InstanceLaunch launch;
  for (const auto& arg : *argv) {
    if (!arg.is_string()) return std::nullopt;
    launch.argv.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

InstanceOptions DefaultInstanceOptions(const std::string& identifier) {
  InstanceOptions options;
  options.identifier = identifier;
  options.runtime_dir = platform::RuntimeFolder();
  return options;
}

// An abstract name has no folder for a lock file, so that branch retries once when the name was
// taken meanwhile. A path uses the lock instead.
InstanceClaim ClaimInstance(const InstanceOptions& options, const InstanceLaunch& launch) {
  std::optional<Address> address = MakeAddress(options);
  if (!address) return Alone("the instance socket path is too long");
  if (address->path.empty()) {
    InstanceClaim claim = Decide(TryHandOver(*address, options, launch), *address, options, false);
    // A launch that bound the name between our connect and bind: hand over to it.
    if (claim.role == InstanceRole::kAlone && errno == EADDRINUSE) {
      claim = Decide(TryHandOver(*address, options, launch), *address, options, false);
    }
    return claim;
  }
  // The lock makes "connect, else remove and bind" one step among launches.
  const std::string lock_path = address->path + ".lock";
  // The file is only something to lock and is left in place; closing the descriptor after the
  // decision releases the lock.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Alone("cannot open " + lock_path + ": " + std::strerror(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Our own runtime folder: a socket another user left there is replaced.
  InstanceClaim claim = Decide(TryHandOver(*address, options, launch), *address, options, true);
  ::close(lock);
  return claim;
}

struct InstanceServer::Impl {
  // Shared with queued deliveries, which can outlive the server.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::unique_ptr<ListenThread> thread;
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
  // The thread is joined first, so no new delivery can be queued; clearing the flag then makes
  // those still waiting do nothing.
  impl_->thread.reset();
  *impl_->alive = false;
}

// Starts the thread and returns at once. on_launch runs later, from GLib's default main loop, and
// not on the listening thread.
std::unique_ptr<InstanceServer> ServeInstance(int listener,
                                              std::function<void(InstanceLaunch)> on_launch,
                                              InstanceServeOptions options) {
  auto impl = std::make_unique<InstanceServer::Impl>();
  auto callback = std::make_shared<std::function<void(InstanceLaunch)>>(std::move(on_launch));
  std::shared_ptr<bool> alive = impl->alive;
  impl->thread = std::make_unique<ListenThread>(
      listener,
      [alive, callback](InstanceLaunch launch) {
        // GLib owns the delivery once queued, and the destroy notify frees it whether or not the
        // callback ran.
        auto* delivery = new Delivery{alive, callback, std::move(launch)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* d = static_cast<Delivery*>(data);
              if (*d->alive && *d->on_launch) (*d->on_launch)(std::move(d->launch));
              return G_SOURCE_REMOVE;
            },
            delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
      },
      options);
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

}  // namespace ondrik::webview
