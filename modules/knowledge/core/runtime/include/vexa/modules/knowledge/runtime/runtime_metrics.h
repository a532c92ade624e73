// Day keys of the daily quotas and the trace files that retrieval writes.
#ifndef VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_METRICS_H_
#define VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_METRICS_H_

#include <cstdint>
#include <string>

#include "vexa/modules/knowledge/core/requests.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Today's local calendar date as "YYYYMMDD", under the process's time zone.
VEXA_KR_API std::string LocalDayKey();

// The local date of `unix_seconds` as "YYYYMMDD"; reads the time-zone rules
// afresh (tzset), so a changed TZ takes effect.
std::string LocalDayKeyAt(int64_t unix_seconds);

// Writes <data_dir>/traces/<request_id>.json: the trace's eighteen fields as
// one pretty-printed JSON object (two-space indent, sorted keys, invalid
// UTF-8 replaced by U+FFFD, no final line end). An empty request id writes
// nothing. Every failure is silent.
VEXA_KR_API void WriteTraceFile(const std::string& data_dir, const RetrievalTrace& trace);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_METRICS_H_
