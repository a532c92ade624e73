// The event counters of the knowledge runtime: one enum, one name table and
// the atomic values. The runtime owns one KrCounters; the pipelines add to it
// through their context.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_COUNTERS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_COUNTERS_H_

#include <array>
#include <atomic>
#include <cstdint>

namespace vexa::modules::knowledge {

// The thirty event counters, in the order Metrics lists them.
enum class KrCounter : int {
  kBasesCreated,
  kSourcesRegistered,
  kIngestOk,
  kIngestIdempotent,
  kIngestRejected,
  kChunks,
  kRetrieve,
  kRetrieveDegraded,
  kRerankOk,
  kRerankFail,
  kAgenticRetrieve,
  kGraphExpand,
  kRemoteOk,
  kRemoteFail,
  kCloudProxyOk,
  kCloudProxyFail,
  kVectorScaleWarn,
  kVectorScanCapped,
  kVectorAnnHits,
  kVectorAnnRebuild,
  kQuotaExceeded,
  kAuditEvents,
  kAuditUploadOk,
  kAuditUploadFail,
  kSyncExport,
  kSyncImport,
  kSyncStale,
  kSyncZip,
  kSyncUnzip,
  kSyncResume,
};
inline constexpr int kKrCounterCount = 30;

// "kr_bases_created", ... for each counter; "" for a value outside the enum.
const char* KrCounterName(KrCounter counter);

// One atomic 64-bit value per counter, all starting at 0. Every operation
// is sequentially consistent and may be called from any thread.
class KrCounters {
 public:
  void Add(KrCounter counter, int64_t by = 1) {
    values_[static_cast<size_t>(counter)].fetch_add(by, std::memory_order_seq_cst);
  }
  int64_t Value(KrCounter counter) const {
    return values_[static_cast<size_t>(counter)].load(std::memory_order_seq_cst);
  }

 private:
  std::array<std::atomic<int64_t>, kKrCounterCount> values_{};
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_COUNTERS_H_
