// One thread that drives libcurl's multi interface for the shell's HTTP
// exchanges (the gateway command, the calls to the worker). An exchange in
// flight holds no thread of the async runtime: the caller hands over a
// prepared easy handle and is called back when the transfer has ended.
// Stop() cancels every exchange still in flight, so that an exit never
// waits for a peer that does not answer.
#ifndef ONDRIK_SHELL_COMMANDS_HTTP_IO_H_
#define ONDRIK_SHELL_COMMANDS_HTTP_IO_H_

#include <curl/curl.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ondrik::shell {

class HttpIo {
 public:
  // Called once on the I/O thread with the transfer's result:
  // CURLE_ABORTED_BY_CALLBACK when Stop() cancelled it.
  using Done = std::function<void(CURLcode result)>;

  HttpIo();
  // Stop().
  ~HttpIo();
  HttpIo(const HttpIo&) = delete;
  HttpIo& operator=(const HttpIo&) = delete;

  // Any thread. Runs the transfer of `easy`, which the caller keeps alive
  // (usually inside `done`'s captures) until `done` has run. After Stop(),
  // `done` runs at once on the calling thread as cancelled.
  void Start(CURL* easy, Done done);

  // Any thread but the I/O thread. Cancels the transfers in flight (each
  // `done` runs as cancelled) and ends the thread. Idempotent.
  void Stop();

  // Transfers started and not yet done.
  size_t InFlight() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  CURLM* multi_ = nullptr;
  bool stopping_ = false;
  std::vector<std::pair<CURL*, Done>> pending_;
  size_t in_flight_ = 0;
  std::thread thread_;
};

// The process's instance, made on first use; StopSharedHttpIo() cancels its
// exchanges (the shell calls it once its event loop has ended).
HttpIo& SharedHttpIo();
void StopSharedHttpIo();

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_HTTP_IO_H_
