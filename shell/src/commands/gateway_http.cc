/*
 * Carries one HTTP request to a local address with libcurl and brings the answer back, following
 * redirects itself. Both gateway_http_request overloads go through StartCall, which checks the
 * request and starts a GatewayCall; they differ in the Runner, which performs the transfer on the
 * calling thread or hands it to an HttpIo. The call then cycles through Next, Prepare, the runner
 * and Ended, with a new Transfer for each hop but one deadline and one origin for all. The URL
 * stays a parsed curl handle from the check to the transfer, so both see the same host.
 */
#include "commands/gateway_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lib/ascii.h"
#include "lib/text_codecs.h"

namespace ondrik::shell {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The order is part of the array form: the value at index i is stored under the key at index i.
constexpr const char* kRequestKeys[] = {"url",  "method",     "headers",
                                        "body", "bodyBase64", "responseBase64"};
constexpr const char* kBlockedText = "gateway proxy blocked URL (only local/LAN): ";

// An RFC 9110 token: methods and header names.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Accepts tab and 0x20 to 0x7E. A UTF-8 byte such as 0xC3 fails, and so does 0x7F; an empty value
// passes.
bool VisibleOrTab(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole chain, not just the head node.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The static initializer runs once, and threads arriving meanwhile wait for it. ParseUrl calls
// this, and StartCall parses before it prepares, so it comes ahead of the first easy handle made
// here.
void GlobalInit() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

// curl allocates the text, so it is copied and then released with curl_free. A part that the URL
// lacks gives nullopt.
std::optional<std::string> UrlPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses an absolute URL the way the request will use it.
UrlHandle ParseUrl(const std::string& url) {
  GlobalInit();
  UrlHandle handle(curl_url());
  // With no flags set, curl does not guess a scheme, so a URL without one fails here.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return nullptr;
  return handle;
}

bool HostAllowed(const std::string& raw_host) {
  const std::string host = AsciiLower(raw_host);
  if (host == "localhost") return true;
  // curl gives an IPv6 host in its brackets, while inet_pton wants it without them. The size test
  // comes first so that front() and back() are not called on an empty string.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  // Any name other than localhost ends here, without a DNS lookup, even if it would resolve to a
  // local address.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  // s_addr is in network order; ntohl puts the first octet in the top byte for the shifts below.
  const std::uint32_t ip = ntohl(v4.s_addr);
  return ip == 0x7F000001u || (ip >> 24) == 10u || (ip >> 16) == 0xC0A8u;
}

bool Allowed(CURLU* handle) {
  std::optional<std::string> scheme = UrlPart(handle, CURLUPART_SCHEME);
  std::optional<std::string> host = UrlPart(handle, CURLUPART_HOST);
  if (!scheme || !host) return false;
  const std::string lower = AsciiLower(*scheme);
  return (lower == "http" || lower == "https") && HostAllowed(*host);
}

// Scheme, host and port of a parsed URL, for the same-origin test of redirects.
std::optional<std::string> OriginOf(CURLU* handle) {
  auto scheme = UrlPart(handle, CURLUPART_SCHEME);
  auto host = UrlPart(handle, CURLUPART_HOST);
  auto port = UrlPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return AsciiLower(*scheme) + "://" + AsciiLower(*host) + ":" + *port;
}

// The two callbacks below fill headers and body while the transfer runs; Ended sets the status
// afterwards.
struct Exchange {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// curl passes one header line per call, not null-terminated. Any return value other than the full
// size aborts the transfer, so skipped lines report it too. When a name repeats, the last accepted
// value stays.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line begins a new head (interim answers and redirects).
  if (line.substr(0, 5) == "HTTP/") {
    exchange->headers.clear();
    return total;
  }
  const size_t colon = line.find(':');
  // Covers the blank line that ends the head, which has no colon.
  if (colon == std::string_view::npos || colon == 0) return total;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A value that is not visible ASCII is left out.
  if (VisibleOrTab(value))
    exchange->headers[AsciiLower(std::string(line.substr(0, colon)))] = std::string(value);
  return total;
}

// A body can arrive in several pieces, so each is appended; returning a smaller count would abort
// the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Other 3xx codes, such as 304, go back to the page as ordinary answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The name must be given in lower case. The scan is needed because the map keeps the page's
// spelling and its own lookup is case-sensitive.
bool HasHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (AsciiLower(key) == name) return true;
  }
  return false;
}

// The headers that describe a body, dropped with it on a redirect.
bool IsContentHeader(const std::string& name) {
  const std::string lower = AsciiLower(name);
  return lower == "content-type" || lower == "content-length" || lower == "content-encoding" ||
         lower == "content-language" || lower == "content-location";
}

// One request's easy handle with what it points to (header list, body),
// owned together until the transfer has ended.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl reads the body in place rather than copying it, so it must stay unchanged until the
  // transfer ends.
  std::optional<std::string> body;
  Exchange exchange;
};

// Sets up one request; an error text when no handle can be made.
webview::Expected<std::unique_ptr<Transfer>> Prepare(
    CURLU* url, const std::string& method, const std::map<std::string, std::string>& headers,
    const std::optional<std::string>& body, const GatewaySettings& settings,
    std::chrono::milliseconds remaining) {
  // On the heap, the body and exchange keep their addresses when ownership moves on, as the
  // pointers given to curl below require.
  auto transfer = std::make_unique<Transfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return webview::MakeError("failed to create an HTTP client");
  CURL* h = transfer->easy.get();
  auto add = [&](const std::string& line) {
    // Appending returns the list's head, so ownership is released for the call and taken back from
    // its result.
    transfer->list.reset(curl_slist_append(transfer->list.release(), line.c_str()));
  };
  // curl takes "Name:" as an order to drop a header and "Name;" as a header sent with an empty
  // value, hence the semicolon here and the bare colons below.
  for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
  // curl's own additions that the page did not ask for.
  if (!HasHeader(headers, "expect")) add("Expect:");
  // Without this, curl would label a body set through POSTFIELDS as form data.
  if (body && !HasHeader(headers, "content-type")) add("Content-Type:");
  transfer->body = body;

  // The handle is referenced, not copied: it must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes just the method word; without NOBODY curl would wait for a body that a
  // HEAD answer does not have.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (transfer->body) {
    // An explicit size lets the body contain zero bytes; otherwise curl would measure it with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, transfer->body->data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer->exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer->exchange);
  // No proxy variable reroutes a call meant for this machine or network.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Ended handles redirects, since it must compare origins before each hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Each call is a client of its own: no connection outlives it.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  // curl reads 0 as no time limit, so the value is kept at 1 or more.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(remaining.count(), 1)));
  return transfer;
}

// Runs a prepared transfer and calls back with its result: at once on the
// calling thread, or later from the I/O thread.
using Runner = std::function<void(CURL*, HttpIo::Done)>;

using Answer = webview::Expected<GatewayHttpResponse>;

// One call of the command: the request, then each redirect within the
// origin, until an answer or a failure; `finished` is called exactly once.
struct GatewayCall : std::enable_shared_from_this<GatewayCall> {
  GatewaySettings settings;
  Runner run;
  std::function<void(Answer)> finished;
  bool response_base64 = false;
  UrlHandle url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  // Set once in StartCall, so redirects spend from the same budget.
  Clock::time_point deadline;
  std::optional<std::string> origin;
  int redirects = 0;

  void Next() {
    // With a total of 120000 ms, a first hop that took 90000 leaves 30000 for the next. Less than
    // a whole millisecond truncates to 0 and counts as expired.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finished(webview::MakeError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    auto prepared = Prepare(url.get(), method, headers, body, settings, remaining);
    if (!prepared) return finished(webview::MakeError(prepared.ErrorText()));
    std::shared_ptr<Transfer> transfer = std::move(prepared).Value();
    CURL* easy = transfer->easy.get();
    // The callback's two pointers keep the call and its buffers alive after Next returns. With the
    // blocking runner, Ended runs inside this call, so redirects nest, no deeper than
    // max_redirects.
    run(easy, [self = shared_from_this(), transfer](CURLcode code) mutable {
      self->Ended(std::move(transfer), code);
    });
  }

  void Ended(std::shared_ptr<Transfer> transfer, CURLcode code) {
    // A failed transfer yields the error alone; whatever part of the body had arrived is dropped.
    if (code != CURLE_OK) return finished(webview::MakeError(curl_easy_strerror(code)));
    Exchange& exchange = transfer->exchange;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &exchange.status);
    auto location = exchange.headers.find("location");
    // If a condition here or below fails, the redirect answer itself goes to the page, as with a
    // sixth redirect under the default limit of 5.
    if (IsRedirect(exchange.status) && location != exchange.headers.end() &&
        redirects < settings.max_redirects) {
      // Resolved against the current URL; followed only within the origin.
      UrlHandle next(curl_url_dup(url.get()));
      if (next &&
          curl_url_set(next.get(), CURLUPART_URL, location->second.c_str(), 0) == CURLUE_OK &&
          origin && OriginOf(next.get()) == origin) {
        // A 303 turns every method but HEAD into GET; 301 and 302 do so for POST alone; 307 and
        // 308 keep method and body. A PUT answered with 302 is thus sent again as PUT.
        const bool to_get = exchange.status == 303 ? method != "HEAD"
                                                   : (exchange.status <= 302 && method == "POST");
        if (to_get) {
          method = "GET";
          body.reset();
          std::erase_if(headers, [](const auto& entry) { return IsContentHeader(entry.first); });
        }
        ++redirects;
        // The old handle points into the old URL: it goes first.
        transfer.reset();
        url = std::move(next);
        return Next();
      }
    }
    GatewayHttpResponse response;
    response.status = exchange.status;
    response.headers = std::move(exchange.headers);
    // In this mode the text body stays empty.
    if (response_base64) {
      response.body_base64 = Base64Encode(exchange.body);
    } else {
      // Looked up in the response because the exchange's map has just been moved from. OnHeader
      // stored the names in lower case.
      auto type = response.headers.find("content-type");
      response.body =
          DecodeBodyText(exchange.body, type == response.headers.end()
                                            ? std::nullopt
                                            : std::optional<std::string_view>(type->second));
    }
    finished(std::move(response));
  }
};

// Checks the request and starts its first exchange; failures of the checks
// are answered at once.
void StartCall(const GatewayHttpRequest& request, const GatewaySettings& settings, Runner run,
               std::function<void(Answer)> finished) {
  UrlHandle url = ParseUrl(request.url);
  if (!url || !Allowed(url.get())) return finished(webview::MakeError(kBlockedText + request.url));
  std::string method = request.method.value_or("GET");
  // The method is sent as written, without changing its case. The token test keeps out spaces and
  // line breaks, which would alter the request line.
  if (!IsToken(method)) return finished(webview::MakeError("bad method " + method));
  std::map<std::string, std::string> headers =
      request.headers.value_or(std::map<std::string, std::string>{});
  for (const auto& [name, value] : headers) {
    // The length 3 is needed for the zero byte to be part of the set; a view built from the
    // literal alone would stop before it.
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return finished(webview::MakeError("invalid header: " + name));
    }
  }
  std::optional<std::string> body;
  // When both forms of the body are given, the Base64 one is used.
  if (request.body_base64) {
    auto decoded = Base64Decode(*request.body_base64);
    if (!decoded) return finished(webview::MakeError(decoded.ErrorText()));
    body = std::move(decoded).Value();
  } else if (request.body) {
    body = *request.body;
  }
  // Next calls shared_from_this, so the object must be owned by a shared_ptr before it starts.
  auto call = std::make_shared<GatewayCall>();
  call->settings = settings;
  call->run = std::move(run);
  call->finished = std::move(finished);
  call->response_base64 = request.response_base64.value_or(false);
  // Must come before the handle is moved on the next line.
  call->origin = OriginOf(url.get());
  call->url = std::move(url);
  call->method = std::move(method);
  call->headers = std::move(headers);
  call->body = std::move(body);
  call->deadline = Clock::now() + settings.total_timeout;
  call->Next();
}

}  // namespace

GatewayHttpRequest ParseGatewayRequest(const json& value) {
  json object = json::object();
  if (value.is_array()) {
    // Catches arrays that are too long; one that is too short throws from at() below, at the first
    // missing index.
    if (value.size() > 6) {
      throw std::invalid_argument("expected an array of 6 values, got " +
                                  std::to_string(value.size()));
    }
    for (size_t i = 0; i < 6; ++i) object[kRequestKeys[i]] = value.at(i);
  } else if (value.is_object()) {
    object = value;
  } else {
    throw std::invalid_argument(std::string("expected an object or an array of 6 values, got ") +
                                value.type_name());
  }
  // A member that is null counts as absent.
  for (const char* key : kRequestKeys) {
    // With nulls erased, the reads below need only test for presence, and a null url fails just
    // like a missing one.
    auto it = object.find(key);
    if (it != object.end() && it->is_null()) object.erase(it);
  }
  GatewayHttpRequest request;
  request.url = object.at("url").get<std::string>();
  if (object.contains("method")) request.method = object["method"].get<std::string>();
  if (object.contains("headers"))
    request.headers = object["headers"].get<std::map<std::string, std::string>>();
  if (object.contains("body")) request.body = object["body"].get<std::string>();
  if (object.contains("bodyBase64")) request.body_base64 = object["bodyBase64"].get<std::string>();
  if (object.contains("responseBase64"))
    request.response_base64 = object["responseBase64"].get<bool>();
  return request;
}

// Writes the keys that ParseGatewayRequest reads, so the result can be parsed back into an equal
// request.
json ToJson(const GatewayHttpRequest& request) {
  json out = {{"url", request.url}};
  if (request.method) out["method"] = *request.method;
  if (request.headers) out["headers"] = *request.headers;
  if (request.body) out["body"] = *request.body;
  if (request.body_base64) out["bodyBase64"] = *request.body_base64;
  if (request.response_base64) out["responseBase64"] = *request.response_base64;
  return out;
}

// The ordered type keeps insertion order, where plain json would sort the keys. bodyBase64 is
// written even when absent, as null.
nlohmann::ordered_json ToJson(const GatewayHttpResponse& response) {
  nlohmann::ordered_json out;
  out["status"] = response.status;
  out["headers"] = response.headers;
  out["body"] = response.body;
  out["bodyBase64"] = response.body_base64 ? nlohmann::ordered_json(*response.body_base64)
                                           : nlohmann::ordered_json();
  return out;
}

// Uses the same parse and test as StartCall, so the two agree on a URL.
bool is_local_or_lan_url(const std::string& url) {
  UrlHandle handle = ParseUrl(url);
  return handle && Allowed(handle.get());
}

webview::Expected<GatewayHttpResponse> gateway_http_request(const GatewayHttpRequest& request,
                                                            const GatewaySettings& settings) {
  std::optional<Answer> answer;
  // Every exchange runs to its end inside curl_easy_perform, so the whole
  // call has finished when StartCall returns.
  StartCall(
      request, settings, [](CURL* easy, HttpIo::Done done) { done(curl_easy_perform(easy)); },
      [&answer](Answer a) { answer.emplace(std::move(a)); });
  if (!answer) return webview::MakeError("the exchange did not finish");
  return std::move(*answer);
}

// The runner holds io by reference and is used again for each redirect, so io must live until done
// has been called.
void gateway_http_request(HttpIo& io, const GatewayHttpRequest& request,
                          const GatewaySettings& settings, GatewayDone done) {
  StartCall(
      request, settings,
      [&io](CURL* easy, HttpIo::Done ended) { io.Start(easy, std::move(ended)); }, std::move(done));
}

namespace {

constexpr const char* kRequestArg = "request";

}  // namespace

CommandEntry GatewayHttpCommand() {
  return {
      "gateway_http_request", RunMode::kAsync, {{kRequestArg, ArgKind::kGatewayRequest}}, nullptr};
}

void InstallGatewayCommand(CommandTable& table, GatewaySettings settings) {
  InstallGatewayCommand(table, settings, SharedHttpIo());
}

// The installed body keeps a reference to io, which must therefore outlive the body's use, while
// the settings are copied. The responder sits in a shared_ptr because std::function needs a
// callable that can be copied.
void InstallGatewayCommand(CommandTable& table, GatewaySettings settings, HttpIo& io) {
  table.SetDeferredBody(GatewayHttpCommand().name,
                        [settings, &io](const CommandArgs& args, webview::Responder responder) {
                          // The argument was read (and checked) by the dispatcher. The exchange
                          // runs on the I/O thread; the answer goes out from there.
                          auto owned = std::make_shared<webview::Responder>(std::move(responder));
                          // The parsed request is a temporary; StartCall copies what it needs into
                          // the call before returning.
                          gateway_http_request(io, ParseGatewayRequest(args.Value(kRequestArg)),
                                               settings, [owned](Answer answer) {
                                                 if (!answer)
                                                   return owned->Reject(answer.ErrorText());
                                                 owned->ResolveOrdered(ToJson(*answer));
                                               });
                        });
}

}  // namespace ondrik::shell
