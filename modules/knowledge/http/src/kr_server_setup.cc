#include "vexa/modules/knowledge/http/kr_server_setup.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"

namespace vexa::modules::knowledge {

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::size_t kPoolGrowthFactor = 4;

// The library's pool has a fixed size, so a few slow requests (ingests
// waiting on an embedding service) could hold every worker while health
// probes and retrievals queue behind them. This pool starts `base` threads
// and adds one, up to `max`, whenever a job finds no idle thread.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  GrowingTaskQueue(std::size_t base, std::size_t max) : max_(max) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < base; ++i) AddThreadLocked();
  }

  ~GrowingTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_.size() + 1 > idle_ && threads_.size() < max_) AddThreadLocked();
    if (threads_.empty()) {
      // No thread could be made: run the job here rather than leave its
      // connection waiting for good.
      lock.unlock();
      fn();
      return;
    }
    jobs_.push_back(std::move(fn));
    lock.unlock();
    ready_.notify_one();
  }

  // Runs the queued jobs to the end, then joins every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void AddThreadLocked() {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Out of threads: the ones already running carry the load.
    }
  }

  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dotted-quad 127.x.y.z, each part 0..255.
bool IsIpv4Loopback(const std::string& host) {
  std::vector<std::string> parts(1);
  for (char c : host) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
    return AllDigits(part) && part.size() <= 3 && std::stoi(part) <= 255;
  });
}

// The Host header without its port ("[::1]:8095" -> "[::1]"); empty when
// what follows the name is not ":" and digits.
std::string HostName(const std::string& host_header) {
  std::string name = host_header;
  std::string rest;
  if (!host_header.empty() && host_header.front() == '[') {
    const std::size_t close = host_header.find(']');
    if (close == std::string::npos) return {};
    name = host_header.substr(0, close + 1);
    rest = host_header.substr(close + 1);
  } else if (const std::size_t colon = host_header.find(':'); colon != std::string::npos) {
    name = host_header.substr(0, colon);
    rest = host_header.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return {};
  return LowerAscii(name);
}

bool IsLoopbackHostHeader(const std::string& host_header) {
  const std::string name = HostName(host_header);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// A browser page may post to the server blind; it always sends Origin, and
// a page reached through a rebound DNS name sends its own name as Host.
bool IsCrossSite(const httplib::Request& request, bool loopback_bound) {
  if (request.get_header_value_count("Host") > 1 || request.get_header_value_count("Origin") > 1) {
    return true;
  }
  const std::string host = request.get_header_value("Host");
  if (loopback_bound && request.has_header("Host") && !IsLoopbackHostHeader(host)) return true;
  if (!request.has_header("Origin")) return false;
  return LowerAscii(request.get_header_value("Origin")) != "http://" + LowerAscii(host);
}

// Methods whose body the library reads before routing.
bool MethodHasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// Answers with the error envelope and then closes the connection: the body
// was not read, and what is left of it must not be parsed as a request. The
// library closes a connection whose content provider reports failure, which
// this one does once it has written the whole reply.
HandlerResponse Refuse(httplib::Response& response, int status, KnowledgeErrorCode code,
                       const char* message) {
  auto text = std::make_shared<std::string>(
      DumpKrJson(KnowledgeErrorToJson(KnowledgeError::Make(code, message))));
  response.status = status;
  response.set_header("Connection", "close");
  response.set_content_provider(
      text->size(), "application/json",
      [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < text->size()) {
          sink.write(text->data() + offset, std::min(length, text->size() - offset));
        }
        return false;
      });
  return HandlerResponse::Handled;
}

HandlerResponse GuardRequest(const httplib::Request& request, httplib::Response& response,
                             bool loopback_bound) {
  if (IsCrossSite(request, loopback_bound)) {
    return Refuse(response, 403, KnowledgeErrorCode::kPermissionDenied,
                  "cross-site request refused");
  }
  if (request.has_header("Content-Encoding")) {
    return Refuse(response, 415, KnowledgeErrorCode::kInvalidArgument,
                  "compressed request body refused");
  }
  if (request.has_header("Transfer-Encoding") ||
      (MethodHasBody(request.method) && !request.has_header("Content-Length"))) {
    return Refuse(response, 411, KnowledgeErrorCode::kInvalidArgument, "length required");
  }
  return HandlerResponse::Unhandled;
}

// A handler that throws gets the plain 500 with nothing of the exception in
// the reply (the library would copy its text into a header).
void AnswerFailedHandler(const httplib::Request&, httplib::Response& response, std::exception_ptr) {
  response.headers.clear();
  response.body.clear();
  response.status = 500;
}

}  // namespace

std::size_t KrServerBaseThreads() {
  const unsigned reported = std::thread::hardware_concurrency();
  const std::size_t processors = reported == 0 ? 8 : reported;
  return std::max<std::size_t>(8, processors - 1);
}

bool IsLoopbackHost(const std::string& host) {
  const std::string name = LowerAscii(host);
  return name == "localhost" || name == "::1" || name == "[::1]" || IsIpv4Loopback(name);
}

void ApplyKrServerSettings(httplib::Server& server, const std::string& bind_host) {
  server.set_payload_max_length(kKrMaxPayloadBytes);
  server.set_keep_alive_max_count(kKrKeepAliveMaxCount);
  const std::size_t base = KrServerBaseThreads();
  server.new_task_queue = [base] { return new GrowingTaskQueue(base, base * kPoolGrowthFactor); };
  server.set_exception_handler(AnswerFailedHandler);
  // The library's own default also shares the port (SO_REUSEPORT), so a
  // second server would bind a port that is in use and split its requests;
  // ours also sends each reply at once (no wait for a delayed acknowledgement).
  ondrik::platform::ApplyHttpServerSockets(server);
  const bool loopback_bound = IsLoopbackHost(bind_host);
  server.set_pre_routing_handler(
      [loopback_bound](const httplib::Request& request, httplib::Response& response) {
        return GuardRequest(request, response, loopback_bound);
      });
}

}  // namespace vexa::modules::knowledge
