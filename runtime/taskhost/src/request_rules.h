// How a request names its capability, time-out, child environment and
// workspace root. Every key is lenient: a value of another type is absent.
#ifndef TRELLAN_SRC_REQUEST_RULES_H_
#define TRELLAN_SRC_REQUEST_RULES_H_

#include <cstdint>
#include <map>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// The first non-empty of context.match.capability_id,
// extra.context.match.capability_id, extra.scode, input.scode,
// input.capability_id and a dotted context.platform.service_id. A platform
// code ("p_" without a dot) counts as absent. Empty when none is given.
std::string ResolveCapabilityId(const Json& request);

// context.platform.order_id when a string (even empty), else "order".
std::string ResolveOrderId(const Json& request);

// context.platform.job_id when an integer, else 0.
int64_t ResolveJobId(const Json& request);

// timeout_sec x 1000, then timeout_ms, at the top level and then in
// "extra"; the first positive value wins, saturated at the int32 maximum.
// default_ms when none is positive.
int32_t ResolveTimeoutMs(const Json& request, int32_t default_ms);

// The child environment entries named by the request, its trace id as
// VEXA_RUN_ID and the edge URL as VEXA_EDGE_BASE_URL. Names that are empty,
// hold "=" or NUL, or begin with "LD_" are never taken from the request.
std::map<std::string, std::string> BuildProcessEnv(const Json& request,
                                                   const std::string& edge_base_url);

// The request's own workspace root (first of six "extra" keys, trimmed),
// else configured_root, else the default root.
std::string ResolveRequestWorkspaceRoot(const Json& request, const std::string& configured_root);

// The report message of a finished run: its own message, else "ok" or
// "execution failed"; over 1500 bytes cut to 400 and "...<truncated>".
std::string RunReportMessage(const ExecutionResult& run);

// 0 for a successful run, else its exit code; a failed run that reports
// exit code 0 gets -1, so the code never tells success for a failure.
int32_t RunReportCode(const ExecutionResult& run);

}  // namespace urt

#endif  // TRELLAN_SRC_REQUEST_RULES_H_
