#include "ondrik/webview/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "ondrik/platform/folders.h"
#include "ondrik/platform/utf8.h"

namespace ondrik::webview {

namespace {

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
  if (name.size() + offset >= sizeof(out.addr.sun_path)) return std::nullopt;
  std::memcpy(out.addr.sun_path + offset, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                      (options.runtime_dir ? 1 : 0));
  return out;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

std::string Where(const Address& address, const InstanceOptions& options) {
  return address.path.empty() ? "@" + options.identifier + ".instance." + std::to_string(::getuid())
                              : address.path;
}

enum class HandOver { kTaken, kNoListener, kForeign, kNoAnswer };

HandOver TryHandOver(const Address& address, const InstanceOptions& options,
                     const InstanceLaunch& launch) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::kNoListener;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    ::close(fd);
    return HandOver::kNoListener;  // refused or missing: a stale file at most
  }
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
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + options.answer_wait;
  while (answer.find('\n') == std::string::npos && answer.size() < 16) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.rfind("ok\n", 0) == 0 ? HandOver::kTaken : HandOver::kNoAnswer;
}

int Listen(const Address& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
      ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

InstanceClaim Alone(std::string error) {
  InstanceClaim claim;
  claim.error = std::move(error);
  return claim;
}

InstanceClaim Decide(HandOver outcome, const Address& address, const InstanceOptions& options,
                     bool may_replace) {
  InstanceClaim claim;
  switch (outcome) {
    case HandOver::kTaken:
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
  if (!address.path.empty()) ::unlink(address.path.c_str());
  int fd = Listen(address);
  if (fd < 0)
    return Alone("cannot listen at " + Where(address, options) + ": " + std::strerror(errno));
  claim.role = InstanceRole::kPrimary;
  claim.listener = fd;
  return claim;
}

struct Server {
  int listener;
  std::function<void(InstanceLaunch)> on_launch;
};

// Reads one line of at most kMaxInstanceMessage bytes; nothing when the
// caller sends more, stops early or stalls.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    const size_t end = line.find('\n');
    if (end != std::string::npos)
      return end < kMaxInstanceMessage ? std::optional(line.substr(0, end)) : std::nullopt;
    if (line.size() >= kMaxInstanceMessage) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
  }
}

gboolean OnConnection(gint, GIOCondition, gpointer data) {
  auto* server = static_cast<Server*>(data);
  int fd = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return G_SOURCE_CONTINUE;
  std::optional<uid_t> uid = PeerUid(fd);
  if (!uid || *uid != ::getuid()) {
    std::fprintf(stderr, "[single-instance] dropped a launch from another user (uid %ld)\n",
                 uid ? static_cast<long>(*uid) : -1L);
    ::close(fd);
    return G_SOURCE_CONTINUE;
  }
  std::optional<std::string> line = ReadLine(fd);
  std::optional<InstanceLaunch> launch = line ? ParseInstanceMessage(*line) : std::nullopt;
  if (!launch) {
    std::fprintf(stderr, "[single-instance] dropped a launch message: %s\n",
                 line ? "not a launch record" : "too long, incomplete or late");
    ::close(fd);
    return G_SOURCE_CONTINUE;
  }
  (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
  ::close(fd);
  if (server->on_launch) server->on_launch(std::move(*launch));
  return G_SOURCE_CONTINUE;
}

}  // namespace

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
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd) launch.cwd = utf8::Sanitize(cwd.get());
  return launch;
}

std::string InstanceMessageText(const InstanceLaunch& launch) {
  nlohmann::json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<InstanceLaunch> ParseInstanceMessage(std::string_view line) {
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
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Alone("cannot open " + lock_path + ": " + std::strerror(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Our own runtime folder: a socket another user left there is replaced.
  InstanceClaim claim = Decide(TryHandOver(*address, options, launch), *address, options, true);
  ::close(lock);
  return claim;
}

unsigned ServeInstance(int listener, std::function<void(InstanceLaunch)> on_launch) {
  auto* server = new Server{listener, std::move(on_launch)};
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, listener, G_IO_IN, OnConnection, server,
                            [](gpointer data) { delete static_cast<Server*>(data); });
}

}  // namespace ondrik::webview
