// The HTTP server of every knowledge runtime server (the sidecar server, the
// ingest-queue server). It is cpp-httplib's server, except for who waits for
// a request head: the library reads it on a worker thread with a time limit
// per read, so a client that sends one byte every few seconds held a worker
// for as long as it kept sending, and a few dozen such clients took every
// worker. Here one thread waits for the heads of all connections, and a
// connection reaches a worker only once its head has arrived whole.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_SERVER_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

namespace vexa::modules::knowledge {

// The time a connection has to deliver a request head, counted from when
// the server starts waiting for it (the connection was accepted, or its
// previous reply was sent). A connection that has not sent the head by then
// is closed without an answer.
inline constexpr std::chrono::milliseconds kKrRequestHeadDeadline{10000};
// A request head (request line and header lines) of this size or more is
// answered 431 and the connection closed: a head is looked at before it is
// read, and only this much of it is looked at.
inline constexpr std::size_t kKrMaxRequestHeadBytes = 32u * 1024u;

class KrHeadWaiter;

// Waiting for a head, per connection:
// - before its first byte, at most the keep-alive time-out (the library's
//   5 s unless set) and at most the head deadline;
// - then until the head ends (the empty line after the header lines), at
//   most the head deadline in all; a request line the library refuses
//   (empty or without CR) ends the wait too, so that the library answers it.
// A head that has arrived whole is served on a worker of the server's pool,
// as the library would serve it; the body is read by the library with its
// time-outs. After the reply, the connection waits for its next head in the
// same way, up to the keep-alive count. A stop closes every connection that
// is waiting for a head.
//
// Serve through this class's own listen_after_bind() or listen(); they hook
// the worker pool that the accept loop makes. Called through a reference to
// httplib::Server, there is no waiter: a head that has not arrived whole is
// read on the worker as the library reads it, and the connection is closed
// after that request.
class KrHttpServer : public httplib::Server {
 public:
  // `head_deadline`: the deadline above; tests shorten it.
  explicit KrHttpServer(std::chrono::milliseconds head_deadline = kKrRequestHeadDeadline);
  ~KrHttpServer() override;
  KrHttpServer(const KrHttpServer&) = delete;
  KrHttpServer& operator=(const KrHttpServer&) = delete;

  bool listen_after_bind();
  bool listen(const std::string& host, int port, int socket_flags = 0);

  // A connection between two requests.
  struct Connection {
    socket_t socket = INVALID_SOCKET;
    std::size_t requests_left = 0;  // requests the connection may still make
  };

 private:
  class PoolHook;

  // The library calls this on a worker for each accepted connection.
  bool process_and_close_socket(socket_t sock) override;

  // Runs `accept_loop` (the library's listen) with the pool it makes hooked.
  bool ServeHooked(const std::function<bool()>& accept_loop);
  // Wraps `pool`, made for the accept loop that begins, and starts the waiter.
  httplib::TaskQueue* HookPool(httplib::TaskQueue* pool);
  // The accept loop ends: no connection waits any longer.
  void EndWaiting();
  // On a worker: serves the requests whose heads have arrived (the first
  // one's is known to have when `head_arrived`), then hands the connection
  // to the waiter or closes it.
  void Serve(Connection connection, bool head_arrived);
  // One request on `connection`; true when the connection stays open.
  bool ServeOneRequest(const Connection& connection, bool last);
  // Queues `connection`, whose head has arrived, for a worker.
  void Dispatch(Connection connection);
  void HandToWaiter(Connection connection);

  const std::chrono::milliseconds head_deadline_;
  std::mutex mutex_;
  httplib::TaskQueue* pool_ = nullptr;    // the running accept loop's pool
  std::unique_ptr<KrHeadWaiter> waiter_;  // the running accept loop's waiter
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_SERVER_H_
