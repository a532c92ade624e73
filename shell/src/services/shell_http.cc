/*
 * Serves the shell UI's files and a reveal action over HTTP, one answer per connection. The thread
 * in Serve accepts connections and peeks at each until its head is complete, full or out of time;
 * Release then drops it or passes it to Dispatch, whose workers read the head and send what
 * AnswerShellRequest builds. waiting_ and deadlines_ are changed together by the serving thread,
 * while queue_, active_ and serving_ are guarded by mu_. Bind must come before Serve, and Stop
 * waits for Serve and the workers. start_shell_http runs this sequence and navigates last.
 */
#include "services/shell_http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/browser_args.h"
#include "lib/unicode_text.h"
#include "ondrik/platform/folders.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {
namespace {

namespace fs = std::filesystem;

constexpr auto kNavigateDelay = std::chrono::milliseconds(80);
constexpr int kListenBacklog = 128;
// The longest wait of the head-waiting loop between two looks at the backlog.
constexpr int kIdleRoundMs = 1000;
constexpr const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass unchanged.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string JsonText(const std::string& text) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw, and
  // paths and error texts may hold arbitrary bytes.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether `path` lies within `root`, component by component (both canonical).
bool WithinRoot(const fs::path& path, const fs::path& root) {
  // Comparing components rather than characters keeps "/srv/ui2/a" out of the root "/srv/ui",
  // though the text begins the same.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last piece of a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file answer: the head, then the file's bytes read straight in after it
// (one buffer, no copy); nothing when the file cannot be read whole.
std::optional<std::string> FileResponse(const fs::path& path, const std::string& type) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // The file is opened at its end, so the position is its size. If the file shrinks before the
  // read, the read fails and there is no answer; if it grows, the extra bytes are left out. Either
  // way the body matches Content-Length.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(size) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::size_t head = out.size();
  out.resize(head + static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(out.data() + head, size)) return std::nullopt;
  return out;
}

std::string AnswerReveal(std::string_view target, const RevealFn& reveal) {
  RevealQuery query = ParseRevealQuery(target);
  webview::Expected<std::string> shown =
      resolve_download_target(query.path, query.filename, reveal);
  if (!shown)
    return JsonResponse(500, "Error",
                        "{\"ok\":false,\"error\":" + JsonText(shown.ErrorText()) + "}");
  return JsonResponse(200, "OK", "{\"ok\":true,\"path\":" + JsonText(*shown) + "}");
}

std::optional<std::string> AnswerFile(const std::string& target, const std::string& root) {
  std::string relative = "index.html";
  if (target != "/") {
    // Leading slashes must go: joining a path with an absolute one discards the left side, so
    // "//etc/hosts" has to become "etc/hosts" to stay below the root. A target of slashes alone
    // becomes empty and ends at index.html.
    std::size_t start = target.find_first_not_of('/');
    relative = start == std::string::npos ? "" : target.substr(start);
  }
  fs::path candidate = fs::path(root) / relative;
  // A target that names no regular file gets the start page instead of a 404, so "/settings"
  // without such a file loads index.html.
  if (!IsRegularFile(candidate)) candidate = fs::path(root) / "index.html";
  std::error_code ec;
  // Both paths are made canonical, which resolves ".." and symbolic links, before they are
  // compared. A link inside the root that leads outside it is therefore answered with 403. A root
  // that cannot be resolved gives no answer at all.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::string(kNotFound);
  if (!WithinRoot(canonical, canonical_root)) return std::string(kForbidden);
  // The type follows the requested name, not the link's destination: a link "app.js" to a file
  // "bundle" is still sent as JavaScript.
  std::optional<std::string> answer = FileResponse(canonical, ContentTypeFor(candidate.string()));
  if (!answer) return std::string(kNotFound);
  return answer;
}

// The header block of a request: the text after the first line up to the
// first empty line (or the end of what was read).
std::vector<std::string_view> HeaderLines(std::string_view request) {
  // The lines are views into `request`, which must outlive them. "GET / HTTP/1.1", "Host: a" and a
  // blank line give just "Host: a"; if the text stops inside a header, that partial line is
  // returned too.
  std::vector<std::string_view> lines;
  std::size_t at = request.find('\n');
  while (at != std::string_view::npos) {
    std::size_t start = at + 1;
    std::size_t end = request.find('\n', start);
    std::string_view line =
        request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    at = end;
  }
  return lines;
}

bool HeaderEnded(const std::string& data) {
  return data.find("\r\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos;
}

}  // namespace

std::string ContentTypeFor(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  // An extension shorter than two characters is none at all or a lone dot, as in "name.", and
  // leaves nothing to look up.
  if (ext.size() < 2 || !IsValidUtf8(ext)) return "application/octet-stream";
  const std::string lower = AsciiLower(ext.substr(1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"map", "application/json"},
      {"json", "application/json"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (lower == extension) return type;
  }
  return "application/octet-stream";
}

std::string RequestTarget(std::string_view request) {
  // Repaired first, so the target is valid UTF-8 for the code that uses it. The method is not
  // examined: "GET /a HTTP/1.1" gives "/a", and a line with fewer than two pieces gives "/".
  const std::string text = ToValidUtf8(request);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> pieces = SplitUnicodeWhiteSpace(line);
  if (pieces.size() < 2) return "/";
  return pieces[1];
}

std::optional<std::string> RequestHeader(std::string_view request, std::string_view name) {
  const std::string wanted = AsciiLower(std::string(name));
  for (std::string_view line : HeaderLines(request)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (AsciiLower(std::string(line.substr(0, colon))) != wanted) continue;
    std::string value(line.substr(colon + 1));
    std::size_t first = value.find_first_not_of(" \t");
    // A header that is present but blank gives an empty string, not nothing. RevealRequestAllowed
    // depends on the difference: a blank Origin is refused, a missing one is accepted.
    if (first == std::string::npos) return std::string();
    std::size_t last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

std::string FormDecode(std::string_view value) {
  // Bytes are collected first and checked as UTF-8 at the end, because one character can span
  // several escapes, as "%C3%A9" does. "a+b%2Fc" becomes "a b/c"; an incomplete or non-hexadecimal
  // escape such as "%2" or "%zz" is kept literally.
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
               HexValue(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return ToValidUtf8(bytes);
}

RevealQuery ParseRevealQuery(std::string_view target) {
  RevealQuery out;
  if (target.substr(0, kRevealRoute.size()) != kRevealRoute) return out;
  std::string_view rest = target.substr(kRevealRoute.size());
  if (rest.empty() || rest.front() != '?') return out;
  std::string_view query = rest.substr(1);
  while (true) {
    std::size_t amp = query.find('&');
    // Without another "&" amp is npos, and substr then takes the whole rest as the last piece.
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string value = FormDecode(piece.substr(eq + 1));
      // The last non-empty value wins: "path=a&path=&path=b" ends with "b". Keys are compared as
      // written, without decoding.
      if (!value.empty() && key == "path") out.path = value;
      if (!value.empty() && key == "filename") out.filename = value;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::size_t RequestHeaderCount(std::string_view request, std::string_view name) {
  const std::string wanted = AsciiLower(std::string(name));
  std::size_t count = 0;
  for (std::string_view line : HeaderLines(request)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (AsciiLower(std::string(line.substr(0, colon))) == wanted) ++count;
  }
  return count;
}

// Lets a request through only when Host names this server and nothing points to another origin.
// Host is required; Origin and Sec-Fetch-Site are judged only when present, since clients may
// leave them out.
bool RevealRequestAllowed(std::string_view request, int port) {
  // A head cut off by the read may hide a second copy of a header below.
  if (!HeaderEnded(std::string(request))) return false;
  for (const char* name : {"Host", "Origin", "Sec-Fetch-Site"}) {
    // RequestHeader returns the first copy only, so a second one would go unchecked.
    if (RequestHeaderCount(request, name) > 1) return false;
  }
  // The port must be written out: for port 8080, "LOCALHOST:8080" passes and "localhost" alone
  // does not.
  const std::string suffix = ":" + std::to_string(port);
  std::optional<std::string> host = RequestHeader(request, "Host");
  if (!host) return false;
  const std::string lower_host = AsciiLower(*host);
  if (lower_host != "127.0.0.1" + suffix && lower_host != "localhost" + suffix) return false;
  if (std::optional<std::string> origin = RequestHeader(request, "Origin")) {
    const std::string lower = AsciiLower(*origin);
    if (lower != "http://127.0.0.1" + suffix && lower != "http://localhost" + suffix) return false;
  }
  if (std::optional<std::string> site = RequestHeader(request, "Sec-Fetch-Site")) {
    const std::string lower = AsciiLower(*site);
    // Browsers send "none" for a navigation the user starts, such as a typed address. "same-site"
    // is refused because a page on another port of the same host also counts as that.
    if (lower != "same-origin" && lower != "none") return false;
  }
  return true;
}

std::string JsonResponse(int status, std::string_view reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::optional<std::string> AnswerShellRequest(std::string_view request, const std::string& root,
                                              int port, const RevealFn& reveal) {
  const std::string target = RequestTarget(request);
  // This is a prefix match, so a target that merely begins with the route also comes here and
  // passes the same check. ParseRevealQuery then returns an empty query unless "?" follows the
  // route directly.
  if (target.compare(0, kRevealRoute.size(), kRevealRoute) == 0) {
    if (!RevealRequestAllowed(request, port)) return std::string(kForbidden);
    return AnswerReveal(target, reveal ? reveal : RevealFn(reveal_in_explorer));
  }
  return AnswerFile(target, root);
}

ShellHttpServer::ShellHttpServer(Options options)
    : options_(std::move(options)),
      peek_(std::max<std::size_t>(options_.limits.request_bytes, 1)) {}

webview::Expected<std::shared_ptr<ShellHttpServer>> ShellHttpServer::Bind(Options options) {
  platform::ListenResult bound = platform::ListenTcp(kShellHttpHost, options.port, kListenBacklog);
  if (!bound.ok()) return webview::MakeError(platform::SystemErrorText(bound.error));
  // Accepted connections inherit it: a reply written in pieces goes out at once.
  platform::SetTcpNoDelay(bound.socket.handle());
  std::shared_ptr<ShellHttpServer> server(new ShellHttpServer(std::move(options)));
  server->listener_ = std::move(bound.socket);
  // The port really bound is kept, since RevealRequestAllowed compares Host and Origin with it.
  server->port_ = bound.port;
  return server;
}

// Workers use the object through a plain `this`, so it must not go away before Stop has seen them
// finish.
ShellHttpServer::~ShellHttpServer() { Stop(); }

void ShellHttpServer::Serve() {
  auto poller = std::make_unique<platform::ReadPoller>();
  if (!poller->valid() || !poller->Add(listener_.handle())) {
    std::fprintf(stderr, "[shell-http] no poller for the listener; not serving\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that publishes poller_: either a Stop that came earlier is
    // noticed here, or Stop finds the poller and can wake it.
    if (stopping_) return;
    serving_ = true;
    poller_ = std::move(poller);
  }
  // The reference stays valid without the lock because Stop resets poller_ only after serving_ has
  // become false.
  platform::ReadPoller& waits = *poller_;
  std::vector<int> ready;
  // The listener is looked at first: connections that came before it was
  // watched are reported by no edge.
  AcceptPending(waits);
  while (!stopping_) {
    waits.Wait(ready, MillisecondsToNextDeadline());
    for (const int handle : ready) {
      if (handle != listener_.handle()) Look(waits, handle);
    }
    // Every round, not only when the listener is reported: connections left
    // in the backlog by a lack of descriptors are reported by no new edge.
    AcceptPending(waits);
    CloseExpired(waits);
  }
  while (!waiting_.empty()) Release(waits, waiting_.begin()->first, false);
  waits.Remove(listener_.handle());
  // The notification is sent with the lock held and is the last use of the object here: once mu_
  // is free, Stop can return and the server may be destroyed.
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  cv_.notify_all();
}

void ShellHttpServer::AcceptPending(platform::ReadPoller& poller) {
  for (;;) {
    platform::AcceptResult accepted = platform::AcceptTcp(listener_, 0);
    if (accepted.status == platform::SocketStatus::kTimeout) return;  // none left
    if (accepted.status != platform::SocketStatus::kOk) {
      // Out of descriptors or memory: the rest waits in the backlog for the
      // next round. A connection that failed on its own is skipped.
      if (accepted.error == EMFILE || accepted.error == ENFILE || accepted.error == ENOBUFS ||
          accepted.error == ENOMEM) {
        return;
      }
      continue;
    }
    const int handle = accepted.socket.handle();
    // At the limit a new connection is dropped without an answer, which bounds the descriptors
    // held by clients that have not sent a head.
    if (waiting_.size() >= options_.limits.max_waiting || !poller.Add(handle)) continue;
    // The deadline is fixed at accept and never moved, so a client that sends one byte at a time
    // gets no longer than a silent one.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.limits.io_timeout_ms);
    deadlines_.emplace(deadline, handle);
    waiting_.emplace(handle, Waiting{std::move(accepted.socket), deadline});
    Look(poller, handle);  // bytes that came before it was watched
  }
}

void ShellHttpServer::Look(platform::ReadPoller& poller, int handle) {
  if (waiting_.find(handle) == waiting_.end()) return;
  // Peeking leaves the bytes in the socket, so each look sees the head from its beginning and
  // HandleConnection can still read all of it.
  const platform::SocketIo seen = platform::PeekReceived(handle, peek_.data(), peek_.size());
  if (seen.status == platform::SocketStatus::kTimeout) return;  // nothing new after all
  if (seen.status != platform::SocketStatus::kOk) {
    Release(poller, handle, false);  // closed or failed before a byte of its head
    return;
  }
  const std::string head(peek_.data(), seen.bytes);
  // A head that fills the limit is passed on as well; more bytes could not be seen, and waiting
  // would only end at the deadline.
  if (HeaderEnded(head) || seen.bytes >= options_.limits.request_bytes) {
    Release(poller, handle, true);
  }
}

void ShellHttpServer::CloseExpired(platform::ReadPoller& poller) {
  const auto now = std::chrono::steady_clock::now();
  // Entries are ordered by time, so the first one still in the future ends the loop. Release must
  // erase the front entry each time, or the loop would never move on; this is why waiting_ and
  // deadlines_ have to stay in step.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const int handle = deadlines_.begin()->second;
    // A part of a head is answered as it is; nothing at all gets no answer.
    const platform::SocketIo seen = platform::PeekReceived(handle, peek_.data(), peek_.size());
    Release(poller, handle, seen.status == platform::SocketStatus::kOk);
  }
}

void ShellHttpServer::Release(platform::ReadPoller& poller, int handle, bool serve) {
  const auto found = waiting_.find(handle);
  if (found == waiting_.end()) return;
  platform::Socket socket = std::move(found->second.socket);
  // Erased by its exact pair, so the deadline has to be read from the waiting_ entry before that
  // entry goes.
  deadlines_.erase({found->second.deadline, handle});
  waiting_.erase(found);
  // The handle leaves the poller before a worker gets the socket: once the worker closes it, the
  // system may give the same number to a new connection.
  poller.Remove(handle);
  if (serve) Dispatch(std::move(socket));
}

int ShellHttpServer::MillisecondsToNextDeadline() const {
  if (deadlines_.empty()) return kIdleRoundMs;
  const auto left = deadlines_.begin()->first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap also bounds the time between two looks at the backlog: with 5000 ms left the wait is
  // 1000 ms.
  return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, kIdleRoundMs));
}

void ShellHttpServer::Dispatch(platform::Socket connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(connection));
    // Enough workers are running, and one of them will take the entry. None can be missed, because
    // a worker finds the queue empty and lowers active_ under this same lock. The minimum of 1
    // keeps a limit of 0 from leaving the queue without a worker.
    if (active_ >= std::max<std::size_t>(options_.limits.max_connections, 1)) return;
    ++active_;
  }
  try {
    std::thread([this] { ServeQueued(); }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void ShellHttpServer::ServeQueued() {
  for (;;) {
    platform::Socket connection;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) {
        // As in Serve, the count and the notification change under the lock, and the object is not
        // touched afterwards.
        --active_;
        cv_.notify_all();
        return;
      }
      connection = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a slow client holds up its own worker and not the others.
    HandleConnection(std::move(connection));
  }
}

void ShellHttpServer::Stop() {
  // Set before the lock is taken, so that a Serve still starting up sees it. Connections already
  // queued are answered first, as active_ reaches 0 only once the queue is empty. Calling this
  // from a worker or the serving thread would wait for itself; a second call returns at once.
  stopping_ = true;
  std::unique_lock<std::mutex> lock(mu_);
  if (poller_) poller_->Wake();
  cv_.wait(lock, [this] { return !serving_ && active_ == 0; });
  poller_.reset();
}

void ShellHttpServer::HandleConnection(platform::Socket connection) {
  const ShellHttpLimits& limits = options_.limits;
  std::string request;
  std::vector<char> buffer(std::max<std::size_t>(limits.request_bytes, 1));
  // The head has arrived (or as much of it as will be answered): take it off
  // the socket, up to the blank line after the headers or the size limit.
  while (request.size() < limits.request_bytes && !HeaderEnded(request)) {
    platform::SocketIo got =
        platform::ReceiveSome(connection, buffer.data(), limits.request_bytes - request.size(), 0);
    if (got.status != platform::SocketStatus::kOk) break;
    request.append(buffer.data(), got.bytes);
  }
  if (request.empty()) return;
  std::optional<std::string> answer =
      AnswerShellRequest(request, options_.root, port_, options_.reveal);
  // No answer means the connection ends without a reply. A failed send is ignored, as the
  // connection is finished either way.
  if (answer) (void)platform::SendAll(connection, *answer, limits.io_timeout_ms);
}

// The order is the preference: start_shell_http takes the first folder that holds an index.html,
// so packaged resources come before development output.
std::vector<std::string> ShellUiCandidates(const ShellHttpStart& start) {
  std::vector<std::string> out;
  if (start.resource_folder) {
    out.push_back((fs::path(*start.resource_folder) / "runtime" / "shell-ui").string());
    out.push_back((fs::path(*start.resource_folder) / "shell-ui").string());
  }
  if (start.program_folder) {
    const fs::path program(*start.program_folder);
    out.push_back((program / "resources" / "runtime" / "shell-ui").string());
    out.push_back((program / "resources" / "shell-ui").string());
    // Three levels up: for a program in "/w/a/b/c" this is "/w/dist".
    out.push_back((program / "../../../dist").string());
    if (start.dev_folder) out.push_back(*start.dev_folder);
  }
  return out;
}

std::shared_ptr<ShellHttpServer> start_shell_http(const ShellHttpStart& start) {
  auto log = [&start](const std::string& line) {
    if (start.log) start.log(line);
  };
  std::optional<std::string> root;
  for (const std::string& candidate : ShellUiCandidates(start)) {
    if (IsRegularFile(fs::path(candidate) / "index.html")) {
      root = candidate;
      break;
    }
  }
  if (!root) {
    log("[shell-http] shell-ui not found \u2014 staying on asset protocol (PNA may block :5199 "
        "iframe)");
    return nullptr;
  }
  ShellHttpServer::Options options{*root, start.port, start.limits, start.reveal};
  auto bound = ShellHttpServer::Bind(std::move(options));
  if (!bound) {
    // Another program holds the port: the window stays on the embedded UI
    // rather than handing the grant's origin to a server that is not ours.
    log("[shell-http] bind :" + std::to_string(start.port) + " failed (" + bound.ErrorText() +
        "); staying on asset protocol");
    return nullptr;
  }
  std::shared_ptr<ShellHttpServer> server = *bound;
  try {
    // The thread's copy of the pointer keeps the server alive even when the caller drops the
    // returned one.
    std::thread([server] { server->Serve(); }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  log("[shell-http] http://127.0.0.1:" + std::to_string(server->port()) + "/ \u2190 " + *root);
  // The socket has been listening since Bind, so a request that arrives before Serve runs waits in
  // the backlog and is not refused.
  std::this_thread::sleep_for(kNavigateDelay);
  if (start.navigate) start.navigate();
  return server;
}

void navigate_main_to_shell(webview::App& app) {
  if (!app.HasWindow("main")) return;
  // The address uses the effective port, so it reaches the server only if that was started on the
  // same one.
  app.Navigate("main",
               "http://127.0.0.1:" +
                   std::to_string(platform::EffectivePort(platform::FixedPort::kShellHttp)) + "/");
}

void start_shell_http(webview::App& app, std::optional<std::string> dev_folder) {
#ifdef ONDRIK_DEV_UI_DIR
  // A folder passed by the caller takes precedence over the one set by the build.
  if (!dev_folder) dev_folder = std::string(ONDRIK_DEV_UI_DIR);
#endif
  ShellHttpStart start;
  start.resource_folder = app.Folders().resource;
  start.program_folder = platform::ProgramFolder();
  start.dev_folder = std::move(dev_folder);
  // Called before start_shell_http returns, so the reference to app does not outlive this call.
  start.navigate = [&app] { navigate_main_to_shell(app); };
  start.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  // The server runs until the process ends: its accept thread holds it.
  (void)start_shell_http(start);
}

}  // namespace ondrik::shell
