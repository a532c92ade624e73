// Metrics, daily quotas, day keys and trace files.
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "ondrik/platform/calendar.h"
#include "ondrik/platform/ignore_result.h"
#include "src/runtime_util.h"
#include "vexa/modules/knowledge/http/record_codecs.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/runtime/store_backend.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reports the runtime's state as one JSON object, charges daily quotas and writes retrieval traces
// to disk. Quota units are booked under a key made from the local calendar day, so counting starts
// afresh at local midnight. Trace and quota writes are best effort and do not report failure to
// their callers.
constexpr int32_t kMetricsAbiVersion = 1;

}  // namespace

// Zero padding keeps keys eight characters long for four-digit years, so they sort by date: 5
// March 2025 gives "20250305". The key is empty when the time has no local calendar day.
std::string LocalDayKeyAt(int64_t unix_seconds) {
  const std::optional<ondrik::platform::CalendarDay> day =
      ondrik::platform::LocalCalendarDay(unix_seconds);
  if (!day) return "";
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d%02d%02d", day->year, day->month, day->day);
  return buffer;
}

std::string LocalDayKey() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return LocalDayKeyAt(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// A trace without a request id is skipped, since the id names the file; a repeated id overwrites
// the earlier trace.
void WriteTraceFile(const std::string& data_dir, const RetrievalTrace& trace) {
  if (trace.request_id.empty()) return;
  try {
    const fs::path folder = fs::path(data_dir) / "traces";
    // A folder that cannot be created shows up as a failed open below, which ends the write
    // quietly.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // With the default handler, invalid UTF-8 would throw and lose the whole trace.
    const std::string text =
        RetrievalTraceToJson(trace).dump(2, ' ', false, json::error_handler_t::replace);
    std::ofstream out(folder / (trace.request_id + ".json"),
                      std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
    // A trace is a diagnostic; retrieval's answer never depends on it.
  }
}

json KnowledgeRuntimeImpl::Metrics() {
  json metrics = json::object();
  metrics["abi_version"] = kMetricsAbiVersion;
  metrics["kr_store_backend"] = config_.kr_store_backend.empty()
                                    ? std::string("sqlite")
                                    : NormalizeStoreBackend(config_.kr_store_backend);
  // Tolerates a missing store, reporting false.
  metrics["kr_fts_available"] = store_ != nullptr && store_->FtsAvailable();
  metrics["kr_vector_hnsw_available"] = HnswAvailable() ? 1 : 0;
  // Relies on the counter values running from 0 to kKrCounterCount - 1 without gaps. Counters are
  // read one by one, so they may not belong to the same instant.
  for (int i = 0; i < kKrCounterCount; ++i) {
    const auto counter = static_cast<KrCounter>(i);
    metrics[KrCounterName(counter)] = CounterValue(counter);
  }
  return metrics;
}

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::CheckIngestQuota(
    const Principal& principal, const std::string& knowledge_base_id) {
  // The namespace qualifier is needed: the bare name would find this member function instead.
  return knowledge::CheckIngestQuota(PipelineContext(), principal, knowledge_base_id);
}

void KnowledgeRuntimeImpl::UseDailyQuota(const std::string& tenant_id, const char* field) {
  // A lost unit only makes the quota more lenient; the operation succeeded.
  ondrik::IgnoreResult(store_->IncrQuota(tenant_id, LocalDayKey(), field),
                       "the operation succeeded; the unit is lost");
}

}  // namespace vexa::modules::knowledge
