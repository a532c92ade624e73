#include "vexa/modules/knowledge/http/kr_http_server.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ondrik/platform/poller.h"

namespace vexa::modules::knowledge {

namespace {

using Clock = std::chrono::steady_clock;
using ondrik::platform::SocketIo;
using ondrik::platform::SocketStatus;

// How much of a head a worker looks at before it leaves the head to the
// waiter; real heads fit, and the waiter looks at longer ones whole.
constexpr std::size_t kWorkerPeekBytes = 8u * 1024u;

// How long a worker waits for the first byte of a head before it leaves the
// connection to the waiter. A keep-alive client sends its next request well
// within this after reading a reply, so a busy connection stays on its worker
// instead of taking two thread hand-overs per request; an idle or slow one
// costs a worker no more than this.
constexpr int kWorkerHeadWaitMs = 2;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Whether the library can read the request head in `bytes` without waiting
// for more: its request line is read as one line up to LF and refused when
// it is empty or does not end in CRLF; its header lines end at a line that
// is CRLF alone.
bool HeadArrived(std::string_view bytes) {
  const std::size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return false;
  if (line_end <= 1 || bytes[line_end - 1] != '\r') return true;
  return bytes.find("\n\r\n", line_end) != std::string_view::npos;
}

void CloseConnection(socket_t socket) { ondrik::platform::ShutdownAndClose(socket); }

}  // namespace

// One thread that watches every connection waiting for its request head and
// hands each on once the head has arrived, or closes it at its deadline.
class KrHeadWaiter {
 public:
  using Connection = KrHttpServer::Connection;

  KrHeadWaiter(std::chrono::milliseconds head_deadline, std::chrono::milliseconds idle_limit,
               std::function<void(Connection)> dispatch)
      : head_deadline_(head_deadline),
        idle_limit_(std::min(idle_limit, head_deadline)),
        dispatch_(std::move(dispatch)),
        buffer_(kKrMaxRequestHeadBytes) {}

  ~KrHeadWaiter() { Stop(); }

  KrHeadWaiter(const KrHeadWaiter&) = delete;
  KrHeadWaiter& operator=(const KrHeadWaiter&) = delete;

  // False when the poller or the thread could not be made.
  bool Start() {
    if (!poller_.valid()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  // Any thread: the waiter takes `connection` over; once stopped, it closes
  // it at once.
  void Hand(Connection connection) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_ && !stopping_) {
        handed_.push_back(connection);
        taken = true;
      }
    }
    if (!taken) {
      CloseConnection(connection.socket);
      return;
    }
    poller_.Wake();
  }

  // Closes every connection it holds and ends the thread; dispatches nothing
  // after it returns.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    poller_.Wake();
    if (thread_.joinable()) thread_.join();
    std::vector<Connection> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left.swap(handed_);
    }
    for (const Connection& connection : left) CloseConnection(connection.socket);
  }

 private:
  struct Waiting {
    Connection connection;
    Clock::time_point head_by;
    Clock::time_point closes_at;  // before the first byte: the idle limit
    bool started = false;         // a first byte has arrived
  };

  void Run() {
    std::vector<int> ready;
    for (;;) {
      std::vector<Connection> handed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        handed.swap(handed_);
      }
      const Clock::time_point now = Clock::now();
      for (const Connection& connection : handed) Watch(connection, now);
      poller_.Wait(ready, MillisecondsToNextDeadline());
      for (const int handle : ready) Look(handle);
      CloseExpired(Clock::now());
    }
    while (!waiting_.empty()) Drop(waiting_.begin()->first);
  }

  void Watch(const Connection& connection, Clock::time_point now) {
    if (!poller_.Add(connection.socket)) {
      CloseConnection(connection.socket);
      return;
    }
    Waiting waiting{connection, now + head_deadline_, now + idle_limit_, false};
    deadlines_.emplace(waiting.closes_at, connection.socket);
    waiting_.insert_or_assign(connection.socket, waiting);
    Look(connection.socket);  // what came before it was watched
  }

  // Looks at what has arrived on `handle` so far.
  void Look(int handle) {
    const auto found = waiting_.find(handle);
    if (found == waiting_.end()) return;
    const SocketIo seen = ondrik::platform::PeekReceived(handle, buffer_.data(), buffer_.size());
    if (seen.status == SocketStatus::kTimeout) return;  // nothing new after all
    if (seen.status != SocketStatus::kOk) {
      Drop(handle);  // closed or failed before its head was complete
      return;
    }
    if (HeadArrived(std::string_view(buffer_.data(), seen.bytes))) {
      dispatch_(Release(handle));
      return;
    }
    if (seen.bytes >= kKrMaxRequestHeadBytes) {
      ondrik::platform::SendWithoutWaiting(handle, kHeadTooLarge);
      Drop(handle);
      return;
    }
    Waiting& waiting = found->second;
    if (!waiting.started) {
      waiting.started = true;
      deadlines_.erase({waiting.closes_at, handle});
      waiting.closes_at = waiting.head_by;
      deadlines_.emplace(waiting.closes_at, handle);
    }
  }

  void CloseExpired(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Drop(deadlines_.begin()->second);
    }
  }

  int MillisecondsToNextDeadline() const {
    if (deadlines_.empty()) return -1;
    const auto left = deadlines_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so that the wait does not end just before the deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, 60000));
  }

  // Stops watching `handle` and gives its connection back, open.
  Connection Release(int handle) {
    const auto found = waiting_.find(handle);
    const Connection connection = found->second.connection;
    deadlines_.erase({found->second.closes_at, handle});
    waiting_.erase(found);
    poller_.Remove(handle);
    return connection;
  }

  void Drop(int handle) { CloseConnection(Release(handle).socket); }

  const std::chrono::milliseconds head_deadline_;
  const std::chrono::milliseconds idle_limit_;
  const std::function<void(Connection)> dispatch_;
  ondrik::platform::ReadPoller poller_;

  std::mutex mutex_;
  std::vector<Connection> handed_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // Used by the waiter's thread only.
  std::unordered_map<int, Waiting> waiting_;
  std::set<std::pair<Clock::time_point, int>> deadlines_;
  std::vector<char> buffer_;
};

// The pool that the library's accept loop owns: the server's own pool, and
// before that pool shuts down, the waiter stops, so that no connection is
// queued on a pool that has shut down.
class KrHttpServer::PoolHook final : public httplib::TaskQueue {
 public:
  PoolHook(httplib::TaskQueue* pool, KrHttpServer& server) : pool_(pool), server_(server) {}

  void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
  void on_idle() override { pool_->on_idle(); }
  void shutdown() override {
    server_.EndWaiting();
    pool_->shutdown();
  }

 private:
  std::unique_ptr<httplib::TaskQueue> pool_;
  KrHttpServer& server_;
};

KrHttpServer::KrHttpServer(std::chrono::milliseconds head_deadline)
    : head_deadline_(head_deadline) {}

KrHttpServer::~KrHttpServer() = default;

bool KrHttpServer::listen_after_bind() {
  return ServeHooked([this] { return httplib::Server::listen_after_bind(); });
}

bool KrHttpServer::listen(const std::string& host, int port, int socket_flags) {
  return ServeHooked([this, &host, port, socket_flags] {
    return httplib::Server::listen(host, port, socket_flags);
  });
}

bool KrHttpServer::ServeHooked(const std::function<bool()>& accept_loop) {
  const std::function<httplib::TaskQueue*()> make_pool = new_task_queue;
  new_task_queue = [this, make_pool] { return HookPool(make_pool()); };
  const bool served = accept_loop();
  new_task_queue = make_pool;
  return served;
}

httplib::TaskQueue* KrHttpServer::HookPool(httplib::TaskQueue* pool) {
  if (pool == nullptr) return nullptr;
  auto waiter =
      std::make_unique<KrHeadWaiter>(head_deadline_, std::chrono::seconds(keep_alive_timeout_sec_),
                                     [this](Connection connection) { Dispatch(connection); });
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = pool;
  // Without a waiter (no poller or no thread to be had), a head that has not
  // arrived whole is read on the worker, as the library reads it.
  waiter_ = waiter->Start() ? std::move(waiter) : nullptr;
  return new PoolHook(pool, *this);
}

void KrHttpServer::EndWaiting() {
  KrHeadWaiter* waiter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiter = waiter_.get();
  }
  if (waiter != nullptr) waiter->Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = nullptr;
}

bool KrHttpServer::process_and_close_socket(socket_t sock) {
  Serve(Connection{sock, std::max<std::size_t>(keep_alive_max_count_, 1)}, false);
  return true;
}

void KrHttpServer::Serve(Connection connection, bool head_arrived) {
  char head[kWorkerPeekBytes];
  for (;;) {
    // As the library does, a stopping server takes no further request.
    if (svr_sock_ == INVALID_SOCKET) break;
    if (!head_arrived) {
      const SocketIo seen =
          ondrik::platform::PeekReceived(connection.socket, head, sizeof head, kWorkerHeadWaitMs);
      if (seen.status != SocketStatus::kOk && seen.status != SocketStatus::kTimeout) break;
      if (seen.status == SocketStatus::kTimeout ||
          !HeadArrived(std::string_view(head, seen.bytes))) {
        HandToWaiter(connection);
        return;
      }
    }
    const bool last = connection.requests_left <= 1;
    if (!ServeOneRequest(connection, last)) break;
    --connection.requests_left;
    head_arrived = false;
  }
  CloseConnection(connection.socket);
}

bool KrHttpServer::ServeOneRequest(const Connection& connection, bool last) {
  bool closed = false;
  const bool served = httplib::detail::process_client_socket(
      connection.socket, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
      write_timeout_usec_, [this, last, &closed](httplib::Stream& stream) {
        return process_request(stream, last, closed, nullptr);
      });
  return served && !closed && !last;
}

void KrHttpServer::Dispatch(Connection connection) {
  // On the waiter's thread, which ends before the pool shuts down.
  pool_->enqueue([this, connection] { Serve(connection, true); });
}

void KrHttpServer::HandToWaiter(Connection connection) {
  KrHeadWaiter* waiter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiter = waiter_.get();
  }
  if (waiter != nullptr) {
    waiter->Hand(connection);
    return;
  }
  ServeOneRequest(connection, true);
  CloseConnection(connection.socket);
}

}  // namespace vexa::modules::knowledge
