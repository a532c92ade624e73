// The shell's HTTP exchanges with the worker: a fresh client per call, with
// one limit for the whole request (connection, sending, headers and body),
// on the calling thread or on the shell's HTTP I/O thread, and the standard
// reason phrases of status codes.
#ifndef ONDRIK_SHELL_COMMANDS_LOCAL_CAP_HTTP_H_
#define ONDRIK_SHELL_COMMANDS_LOCAL_CAP_HTTP_H_

#include <chrono>
#include <functional>
#include <string>

#include "commands/http_io.h"

namespace ondrik::shell {

struct WorkerHttpRequest {
  std::string host;
  int port = 0;
  std::string method = "GET";
  std::string path;
  std::string body;
  std::string content_type;  // sent with a body
  std::chrono::milliseconds limit{2000};
};

struct WorkerHttpAnswer {
  // False when no whole answer arrived: `error` then describes why.
  bool answered = false;
  std::string error;
  int status = 0;
  std::string body;
};

// Sends the request and reads the whole answer, giving up when the limit has
// passed (error "timed out after Ns"). Transport failures carry the client's
// own description ("Connection", "Read", ...).
WorkerHttpAnswer WorkerHttpExchange(const WorkerHttpRequest& request);

// The same exchange on the I/O thread of `io`, which calls `done` once (a
// call that io's Stop() cancels answers the error "Canceled").
using WorkerHttpDone = std::function<void(WorkerHttpAnswer)>;
void WorkerHttpExchange(HttpIo& io, const WorkerHttpRequest& request, WorkerHttpDone done);

// The standard reason phrase of `status`; empty for a code without one.
std::string ReasonPhrase(int status);

// "500 Internal Server Error", or "599 <unknown status code>".
std::string StatusText(int status);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_LOCAL_CAP_HTTP_H_
