/*
 * Performs one HTTP exchange with the worker, either blocking the caller or through HttpIo. Both
 * forms share Prepare(), which builds a WorkerTransfer holding the easy handle and its buffers,
 * and Finish(), which turns libcurl's result code into a WorkerHttpAnswer. Between the two the
 * transfer object must stay alive and in place, because libcurl writes to it and reads from it.
 * The status helpers at the end are independent of this and only build text.
 */
#include "commands/local_cap_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace ondrik::shell {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string TimedOutText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  // Whole seconds are shown as such: 2000 gives "2s", while 1500 gives "1500ms".
  if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + "s";
  return "timed out after " + std::to_string(ms) + "ms";
}

// The short words the shell has always shown for a transport failure; any
// other failure keeps the client's own description.
std::string FailureText(CURLcode code, std::chrono::milliseconds limit) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TimedOutText(limit);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Connection";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    // The peer closed the connection before the announced length had arrived.
    case CURLE_PARTIAL_FILE:
      return "Read";
    case CURLE_SEND_ERROR:
      return "Write";
    // The code HttpIo passes to a completion when Stop() cancels its transfer.
    case CURLE_ABORTED_BY_CALLBACK:
      return "Canceled";
    default:
      return curl_easy_strerror(code);
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver the body in several pieces, so each is appended. Returning any count other
  // than the one received would make it abort the transfer with a write error.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One exchange's easy handle with everything it points to.
struct WorkerTransfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> list;
  std::string url;
  std::string body;
  std::string received;
  std::chrono::milliseconds limit{0};
};

std::unique_ptr<WorkerTransfer> Prepare(const WorkerHttpRequest& request) {
  // The blocking form works without any HttpIo, so the global set-up is done here too; libcurl
  // allows repeated calls. The static makes it happen once, even with several threads.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  // On the heap, so that the addresses given to libcurl below stay valid while ownership passes
  // from Prepare() to the caller.
  auto transfer = std::make_unique<WorkerTransfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return nullptr;
  CURL* h = transfer->easy.get();
  transfer->url = "http://" + request.host + ":" + std::to_string(request.port) + request.path;
  // libcurl reads a time-out of 0 as no limit at all, so zero and negative limits become 1 ms.
  transfer->limit = std::max(request.limit, std::chrono::milliseconds(1));
  // A header name without a value removes the header. Otherwise libcurl may send "Expect:
  // 100-continue" with a larger body and hold the body back while it waits for the go-ahead.
  transfer->list.reset(curl_slist_append(nullptr, "Expect:"));
  // A POST without content still takes this path and announces a length of 0; another method gets
  // a body only when there is one.
  const bool with_body = !request.body.empty() || request.method == "POST";
  if (with_body) {
    transfer->body = request.body;
    if (!request.content_type.empty()) {
      // The append returns the head of the same list, so the pointer must be released first: a
      // plain reset() would free the list that it is about to hold.
      transfer->list.reset(curl_slist_append(transfer->list.release(),
                                             ("Content-Type: " + request.content_type).c_str()));
    }
    // With an explicit size the body may contain zero bytes; without it libcurl would measure it
    // with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    // libcurl does not copy these bytes, so they point into the transfer's own copy and not into
    // the caller's request.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, transfer->body.data());
  }
  curl_easy_setopt(h, CURLOPT_URL, transfer->url.c_str());
  // POSTFIELDS has switched the handle to POST; this puts the requested method name on the request
  // line in every case.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer->received);
  // The worker is on this machine: no proxy variable reroutes the call.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives each exchange its own connection, closed afterwards,
  // so none starts on an old connection that the worker has already dropped.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // One limit for the whole exchange: connection, sending, head and body.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer->limit.count()));
  // Without this, libcurl's default connect limit of 300 seconds would cut short a longer request
  // limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer->limit.count()));
  return transfer;
}

// To be called once per transfer, after it has ended, since the received body is moved out. On
// failure a partly received body is dropped and the status stays 0.
WorkerHttpAnswer Finish(WorkerTransfer& transfer, CURLcode code) {
  WorkerHttpAnswer answer;
  if (code != CURLE_OK) {
    answer.error = FailureText(code, transfer.limit);
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any HTTP status counts as an answer, 500 included; judging it is left to the caller.
  answer.answered = true;
  answer.status = static_cast<int>(status);
  answer.body = std::move(transfer.received);
  return answer;
}

}  // namespace

WorkerHttpAnswer WorkerHttpExchange(const WorkerHttpRequest& request) {
  std::unique_ptr<WorkerTransfer> transfer = Prepare(request);
  if (!transfer) return WorkerHttpAnswer{false, "failed to create an HTTP client", 0, {}};
  return Finish(*transfer, curl_easy_perform(transfer->easy.get()));
}

void WorkerHttpExchange(HttpIo& io, const WorkerHttpRequest& request, WorkerHttpDone done) {
  std::shared_ptr<WorkerTransfer> transfer = Prepare(request);
  // Here `done` runs on the calling thread, before this function returns.
  if (!transfer) return done(WorkerHttpAnswer{false, "failed to create an HTTP client", 0, {}});
  CURL* easy = transfer->easy.get();
  // The captured shared_ptr is what keeps the easy handle and its buffers alive. HttpIo drops the
  // completion only after the handle has left its multi handle, so the clean-up never hits a
  // handle in use.
  io.Start(easy,
           [transfer, done = std::move(done)](CURLcode code) { done(Finish(*transfer, code)); });
}

std::string ReasonPhrase(int status) {
  // Codes in the gaps, such as 306 or 509, fall to the default, and StatusText() then shows its
  // placeholder.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string StatusText(int status) {
  std::string phrase = ReasonPhrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace ondrik::shell
