/*
 * Derives from a JSON request the values a run needs, and from a finished run the message and code
 * to report. The single-value resolvers try their places in a fixed order and take the first
 * usable one; when none fits they return a default or an empty text instead of an error. The
 * environment is different: it is merged from several places, and the order of the merges decides
 * which value stays. No state is shared, so the functions can be called in any order.
 */
#include "src/request_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "src/json_path.h"
#include "src/task_settings.h"

namespace urt {

namespace {

// Both limits count bytes. A message of 1500 bytes passes whole; one of 1501 is cut to its first
// 400 plus the truncation mark.
constexpr size_t kLongRunMessageBytes = 1500;
constexpr size_t kLongRunMessageKeep = 400;
// Held in 64 bits for the arithmetic, yet equal to the int32_t maximum, so a clamped value fits
// the cast in ResolveTimeoutMs.
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int32_t>::max();

// A platform code such as "p_1001" is not a capability id.
bool IsPlatformCode(const std::string& id) {
  return id.size() >= 2 && id.compare(0, 2, "p_") == 0 && id.find('.') == std::string::npos;
}

// A missing id and a platform code both come back empty, so the caller simply moves on to its next
// place.
std::string CapabilityCandidate(const Json& request, std::initializer_list<const char*> path) {
  std::string id = FindString(request, path).value_or("");
  return IsPlatformCode(id) ? std::string() : id;
}

// A JSON number truncated toward zero, clamped into [0, kMaxTimeoutMs]
// before any conversion so that no out-of-range double reaches an integer.
int64_t TruncatedNonNegative(const Json& value) {
  const double number = value.get<double>();
  // Written as a negated comparison so that NaN also yields 0.
  if (!(number > 0)) return 0;
  const double truncated = std::trunc(number);
  return truncated >= static_cast<double>(kMaxTimeoutMs) ? kMaxTimeoutMs
                                                         : static_cast<int64_t>(truncated);
}

// Seconds are truncated before scaling: 1.9 gives 1000 ms, and 0.5 gives 0, which falls through to
// "timeout_ms". 3,000,000 seconds would be 3,000,000,000 ms and is clamped to 2,147,483,647; the
// product itself fits in 64 bits. A return of 0 means no usable time-out here.
int64_t TimeoutFrom(const Json& place) {
  if (!place.is_object()) return 0;
  if (auto it = place.find("timeout_sec"); it != place.end() && it->is_number()) {
    const int64_t ms = std::min(TruncatedNonNegative(*it) * 1000, kMaxTimeoutMs);
    if (ms > 0) return ms;
  }
  if (auto it = place.find("timeout_ms"); it != place.end() && it->is_number()) {
    const int64_t ms = TruncatedNonNegative(*it);
    if (ms > 0) return ms;
  }
  return 0;
}

// A request may not set names the dynamic loader or the environment block
// itself would treat specially.
bool IsAcceptedEnvName(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return false;
  // The prefix match is case-sensitive and includes the underscore, so "LDFLAGS" is accepted.
  return name.compare(0, 3, "LD_") != 0;
}

// kReplace lets a later source overwrite; kKeepExisting only fills names that are still unset.
enum class EnvMerge { kReplace, kKeepExisting };

void MergeEnv(const Json* source, EnvMerge merge, std::map<std::string, std::string>& env) {
  if (source == nullptr || !source->is_object()) return;
  for (auto it = source->begin(); it != source->end(); ++it) {
    // Values that are not text are skipped, not converted: {"A": 1, "B": "x"} adds only B.
    if (!it.value().is_string() || !IsAcceptedEnvName(it.key())) continue;
    if (merge == EnvMerge::kKeepExisting && env.count(it.key()) != 0) continue;
    env[it.key()] = it.value().get<std::string>();
  }
}

// Only fills a gap: a VEXA_RUN_ID that is already in the map stays.
void MergeTraceId(const Json& place, std::map<std::string, std::string>& env) {
  if (std::optional<std::string> trace = FindString(place, {"trace_id"}))
    env.emplace("VEXA_RUN_ID", *trace);
}

// Strips spaces and tabs, not line breaks. A text of blanks alone becomes empty, which the
// workspace lookup treats as not given.
std::string TrimBlanks(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string ResolveCapabilityId(const Json& request) {
  // A platform code does not stop the search: with "p_1001" in the first place and "tool.run" in
  // extra.scode, the result is "tool.run".
  for (auto path :
       {std::initializer_list<const char*>{"context", "match", "capability_id"},
        std::initializer_list<const char*>{"extra", "context", "match", "capability_id"},
        std::initializer_list<const char*>{"extra", "scode"},
        std::initializer_list<const char*>{"input", "scode"},
        std::initializer_list<const char*>{"input", "capability_id"}}) {
    std::string id = CapabilityCandidate(request, path);
    if (!id.empty()) return id;
  }
  // The service id is the last resort and must contain a dot: "billing" is ignored, "billing.run"
  // is taken.
  std::string service = CapabilityCandidate(request, {"context", "platform", "service_id"});
  return service.find('.') != std::string::npos ? service : std::string();
}

std::string ResolveOrderId(const Json& request) {
  return FindString(request, {"context", "platform", "order_id"}).value_or("order");
}

int64_t ResolveJobId(const Json& request) {
  const Json* job = FindPath(request, {"context", "platform", "job_id"});
  // The fallback 0 is also what AddPackageVariables reads as no job id.
  return (job != nullptr && IsJsonInteger(*job)) ? job->get<int64_t>() : 0;
}

// The top level beats "extra", even when its limit is longer. A request cannot switch the limit
// off with 0, because 0 leads on to the default, which is returned unclamped.
int32_t ResolveTimeoutMs(const Json& request, int32_t default_ms) {
  int64_t ms = TimeoutFrom(request);
  if (ms <= 0) {
    if (const Json* extra = FindObject(request, {"extra"})) ms = TimeoutFrom(*extra);
  }
  return ms > 0 ? static_cast<int32_t>(ms) : default_ms;
}

std::map<std::string, std::string> BuildProcessEnv(const Json& request,
                                                   const std::string& edge_base_url) {
  // The order matters for VEXA_RUN_ID: a top-level trace id "t1" is overwritten by "r2" from
  // extra's process_env, after which extra's own trace id is ignored.
  std::map<std::string, std::string> env;
  MergeEnv(FindPath(request, {"process_env"}), EnvMerge::kReplace, env);
  MergeTraceId(request, env);
  if (const Json* extra = FindObject(request, {"extra"})) {
    MergeEnv(FindPath(*extra, {"process_env"}), EnvMerge::kReplace, env);
    MergeTraceId(*extra, env);
  }
  // Worker settings come after the request's own and only fill gaps, the top-level worker ahead of
  // the one in "extra".
  MergeEnv(FindPath(request, {"worker", "runtime", "process_env"}), EnvMerge::kKeepExisting, env);
  MergeEnv(FindPath(request, {"extra", "worker", "runtime", "process_env"}),
           EnvMerge::kKeepExisting, env);
  if (!edge_base_url.empty()) env.emplace("VEXA_EDGE_BASE_URL", edge_base_url);
  return env;
}

std::string ResolveRequestWorkspaceRoot(const Json& request, const std::string& configured_root) {
  if (const Json* extra = FindObject(request, {"extra"})) {
    for (auto path : {std::initializer_list<const char*>{"runtime", "workspace_root"},
                      std::initializer_list<const char*>{"temp_dir"},
                      std::initializer_list<const char*>{"workspace_root"},
                      std::initializer_list<const char*>{"worker", "runtime", "workspace_root"},
                      std::initializer_list<const char*>{"worker", "files", "jobs_workspace"}}) {
      std::string root = TrimBlanks(FindString(*extra, path).value_or(""));
      if (!root.empty()) return root;
    }
    // Tried after the five places above, and passed through the jobs-folder rule instead of being
    // used directly.
    const std::string jobs_dir = FindString(*extra, {"worker", "files", "jobs_dir"}).value_or("");
    if (!jobs_dir.empty()) return ApplyJobsFolderRule(jobs_dir);
  }
  if (!configured_root.empty()) return configured_root;
  return DefaultWorkspaceRoot();
}

std::string RunReportMessage(const ExecutionResult& run) {
  std::string message = run.message;
  if (message.empty()) message = run.success ? "ok" : "execution failed";
  if (message.size() > kLongRunMessageBytes)
    message = message.substr(0, kLongRunMessageKeep) + "...<truncated>";
  return message;
}

// A success reports 0 even when the child exited with 4. A failure with exit code 0 becomes -1, so
// it cannot be mistaken for a success.
int32_t RunReportCode(const ExecutionResult& run) {
  if (run.success) return 0;
  return run.exit_code != 0 ? run.exit_code : -1;
}

}  // namespace urt
