// Metrics, daily quotas, day keys and trace files.
#include "vexa/modules/knowledge/core/runtime_metrics.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "ondrik/platform/calendar.h"
#include "src/runtime/runtime_util.h"
#include "vexa/modules/knowledge/core/runtime_impl.h"
#include "vexa/modules/knowledge/core/store_backend.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int32_t kMetricsAbiVersion = 1;

// Starting from an explicit array makes an empty list come out as [] and not as null.
json StringArray(const std::vector<std::string>& items) {
  json array = json::array();
  for (const std::string& item : items) array.push_back(item);
  return array;
}

json TraceToJson(const RetrievalTrace& trace) {
  json object = json::object();
  object["request_id"] = trace.request_id;
  object["strategy_applied"] = trace.strategy_applied;
  object["fts_candidates"] = trace.fts_candidates;
  object["vec_candidates"] = trace.vec_candidates;
  object["merged_candidates"] = trace.merged_candidates;
  object["after_min_score"] = trace.after_min_score;
  object["after_rerank"] = trace.after_rerank;
  object["returned"] = trace.returned;
  object["fts_ms"] = trace.fts_ms;
  object["embed_ms"] = trace.embed_ms;
  object["merge_ms"] = trace.merge_ms;
  object["rerank_ms"] = trace.rerank_ms;
  object["total_ms"] = trace.total_ms;
  object["degraded"] = trace.degraded;
  object["adequacy_ok"] = trace.adequacy_ok;
  object["degraded_reasons"] = StringArray(trace.degraded_reasons);
  object["stages"] = StringArray(trace.stages);
  object["subqueries"] = StringArray(trace.subqueries);
  return object;
}

}  // namespace

// Zero padding gives a fixed width, so 5 March 2024 becomes "20240305" and keys of four-digit
// years sort by date. A time without a calendar day gives an empty string.
std::string LocalDayKeyAt(int64_t unix_seconds) {
  const std::optional<ondrik::platform::CalendarDay> day = ondrik::platform::LocalCalendarDay(unix_seconds);
  if (!day) return "";
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d%02d%02d", day->year, day->month, day->day);
  return buffer;
}

// The key follows the machine's local calendar, so daily quotas start afresh at local midnight.
std::string LocalDayKey() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return LocalDayKeyAt(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Writes one indented JSON file per request, named after request_id, below data_dir/traces. A
// trace without an id is skipped, and a repeated id overwrites the earlier file.
void WriteTraceFile(const std::string& data_dir, const RetrievalTrace& trace) {
  if (trace.request_id.empty()) return;
  try {
    const fs::path folder = fs::path(data_dir) / "traces";
    std::error_code ignored;
    // An error here needs no check of its own: if the folder is unusable, opening the file fails
    // and the function returns.
    fs::create_directories(folder, ignored);
    // Query text may hold invalid UTF-8, on which dump throws by default. The replace handler
    // substitutes those bytes, so the trace is still written.
    const std::string text = TraceToJson(trace).dump(2, ' ', false, json::error_handler_t::replace);
    std::ofstream out(folder / (trace.request_id + ".json"),
                      std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
    // A trace is a diagnostic; retrieval's answer never depends on it.
  }
}

// Counters are loaded one after another while other threads may be counting, so the values are not
// a snapshot of a single moment.
json KnowledgeRuntimeImpl::Metrics() {
  json metrics = json::object();
  metrics["abi_version"] = kMetricsAbiVersion;
  // An empty setting is reported as "sqlite"; other values are shown in their normalised form.
  metrics["kr_store_backend"] = config_.kr_store_backend.empty()
                                    ? std::string("sqlite")
                                    : NormalizeStoreBackend(config_.kr_store_backend);
  metrics["kr_fts_available"] = store_ != nullptr && store_->FtsAvailable();
  // Reported as the number 1 or 0, while kr_fts_available is a JSON boolean; readers of the
  // metrics must expect both forms.
  metrics["kr_vector_hnsw_available"] = HnswAvailable() ? 1 : 0;
  for (int i = 0; i < kKrCounterCount; ++i) {
    const auto counter = static_cast<KrCounter>(i);
    metrics[KrCounterName(counter)] = CounterValue(counter);
  }
  return metrics;
}

// Only checks the quota; UseDailyQuota adds the unit in a separate step. With a limit of 5, a
// stored use of 4 passes and 5 is refused. A refusal also raises the quota counter and writes the
// audit event, so calling this merely to look has side effects once the limit is reached.
KnowledgeStatusOr<void> KnowledgeRuntimeImpl::CheckDailyQuota(const Principal& principal,
                                                              const char* field, int32_t limit,
                                                              const char* audit_event, json detail,
                                                              const char* message) {
  // Zero or a negative limit means no quota, and the store is not read.
  if (limit <= 0) return {};
  const int used = store_->GetQuota(principal.tenant_id, LocalDayKey(), field);
  if (used < limit) return {};
  Count(KrCounter::kQuotaExceeded);
  Audit(audit_event, principal, std::move(detail));
  return KnowledgeStatusOr<void>::Fail(
      runtime_util::Error(KnowledgeErrorCode::kQuotaExceeded, message));
}

// The field name "ingests" is the key of the stored count. Use must be recorded through
// UseDailyQuota under the same name, or this check never sees it.
KnowledgeStatusOr<void> KnowledgeRuntimeImpl::CheckIngestQuota(
    const Principal& principal, const std::string& knowledge_base_id) {
  return CheckDailyQuota(principal, "ingests", config_.daily_ingest_quota, "ingest_quota_exceeded",
                         json{{"kb_id", knowledge_base_id}}, "daily ingest quota");
}

// The day is taken when the unit is recorded, so an operation that was checked before midnight and
// finishes after it counts towards the new day.
void KnowledgeRuntimeImpl::UseDailyQuota(const std::string& tenant_id, const char* field) {
  // A lost unit only makes the quota more lenient; the operation succeeded.
  (void)store_->IncrQuota(tenant_id, LocalDayKey(), field);
}

}  // namespace vexa::modules::knowledge
