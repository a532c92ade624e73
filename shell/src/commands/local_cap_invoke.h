// Local capability invocation, the body of the page command
// `local_cap_invoke`: capabilities the worker handles go to its HTTP
// service; while the worker's port is closed a built-in stub walks five
// stages instead. Progress goes out as "local-cap:progress" events that
// carry the caller's request id, so that a listener can tell concurrent runs
// apart.
#ifndef ONDRIK_SHELL_COMMANDS_LOCAL_CAP_INVOKE_H_
#define ONDRIK_SHELL_COMMANDS_LOCAL_CAP_INVOKE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/http_io.h"
#include "ondrik/webview/executor.h"
#include "services/worker_sidecar.h"

namespace ondrik::shell {

inline constexpr const char* kLocalCapProgressEvent = "local-cap:progress";
inline constexpr const char* kWorkerInvokePath = "/api/v1/edge/capabilities/invoke";

struct LocalCapProgress {
  std::uint8_t percent = 0;
  std::string message;
  std::optional<std::string> request_id;
};
// {percent, message, requestId}, requestId null when none was given.
nlohmann::ordered_json ToJson(const LocalCapProgress& progress);

struct LocalCapResult {
  bool ok = false;
  std::optional<std::string> output_uri;
  std::optional<std::string> error;
  bool operator==(const LocalCapResult&) const = default;
};
// {ok, outputUri, error}, absent members as null.
nlohmann::ordered_json ToJson(const LocalCapResult& result);

// Ids beginning "korvel.", and exactly "media.hash.md5_change" and
// "runtime.universal.media.video.convert" (byte-wise).
bool IsWorkerCapability(std::string_view id);

// The request body {capability_id, input, timeout_sec: 120}.
std::string WorkerInvokeBody(const std::string& id, const nlohmann::json& params);

// The result read from a worker answer that is JSON, for its status.
LocalCapResult ReadWorkerAnswer(int status, const nlohmann::json& answer);

// The stub's made-up output address for these params and this id.
std::string StubOutputUri(const nlohmann::json& params, const std::string& id);

struct LocalCapEnv {
  WorkerSettings settings;
  webview::Executor* executor = nullptr;  // the stub's timers
  EventSink emit;
  std::function<bool()> port_open;  // empty: worker_port_open(settings)
  HttpIo* io = nullptr;             // the exchange's I/O thread; null: SharedHttpIo()
};

using LocalCapDone = std::function<void(LocalCapResult)>;

// Runs one invocation: the port probe blocks the calling thread (at most the
// probe's time-out); the HTTP exchange runs on env.io's I/O thread and the
// stub's pauses are timers of env.executor, so `done` may be called from
// another thread. `done` is called exactly once.
void local_cap_invoke(const LocalCapEnv& env, const std::string& id, const nlohmann::json& params,
                      const std::optional<std::string>& request_id, LocalCapDone done);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_LOCAL_CAP_INVOKE_H_
