// The persistent ingest queue: jobs in a SQLite database of their own
// ("fabric_queue.sqlite" by default), claimed by workers under a lease
// token. The queue knows a job's tenant and an opaque JSON payload only.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_FABRIC_INGEST_QUEUE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_FABRIC_INGEST_QUEUE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa_knowledge_runtime_export.h"

struct sqlite3;

namespace vexa::modules::knowledge {

// Claims expire after this many reaped leases: the job is failed instead of
// being put back, so a job that kills its worker's process is not retried
// for good.
inline constexpr int32_t kFabricMaxLeaseAttempts = 3;
inline constexpr char kFabricAbandonedMessage[] = "abandoned after 3 expired leases";

// One row of fabric_ingest_job. A job with an empty id is "empty".
struct VEXA_KR_API FabricQueueJob {
  std::string id;  // "fq_..."
  std::string tenant_id;
  std::string payload_json;  // the posted request, opaque to the queue
  std::string phase;         // queued, claimed, running, succeeded, failed
  double progress = 0.0;
  std::string error;
  std::string replica_id;   // holder of the claim; empty when unclaimed
  std::string claim_token;  // "lease_..."; empty when unclaimed
  int64_t claimed_at_ms = 0;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string result_document_id;
  int32_t result_chunk_count = 0;

  FabricQueueJob();
  ~FabricQueueJob();
  FabricQueueJob(FabricQueueJob&&) noexcept;
  FabricQueueJob& operator=(FabricQueueJob&&) noexcept;
};

// Jobs per phase.
struct VEXA_KR_API FabricQueueStats {
  int64_t queued = 0;
  int64_t claimed = 0;
  int64_t running = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
};

extern template struct VEXA_KR_API KnowledgeStatusOr<FabricQueueJob>;
extern template struct VEXA_KR_API KnowledgeStatusOr<FabricQueueStats>;

// Every operation but Close and the destructor runs under one mutex shared
// by all queues of the process. Errors are values: internal "<tag>: <driver
// message>", never retryable. The connection keeps the driver's defaults
// (no busy timeout): across processes a locked database fails at once, and a
// claim then simply yields an empty job. Statements are prepared once per
// connection and kept until it closes.
class VEXA_KR_API FabricIngestQueue {
 public:
  FabricIngestQueue();
  ~FabricIngestQueue();
  FabricIngestQueue(const FabricIngestQueue&) = delete;
  FabricIngestQueue& operator=(const FabricIngestQueue&) = delete;

  // Opens (creating) the file and the table; a second Open replaces the
  // connection. A file made before the attempt counter gets its column.
  KnowledgeStatusOr<void> Open(const std::string& path);
  // No lock: only when no other call can run.
  void Close();

  KnowledgeStatusOr<FabricQueueJob> Enqueue(const std::string& tenant_id,
                                            const std::string& payload_json);
  // The oldest queued job, now claimed with a new token; an empty job when
  // there is none or the claim could not complete. `lease_ms` is not stored:
  // the cutoff given to ReapExpired decides.
  KnowledgeStatusOr<FabricQueueJob> ClaimNext(const std::string& replica_id, int64_t lease_ms);
  // Guarded by id and token: a token that no longer matches changes nothing
  // and is no error.
  KnowledgeStatusOr<void> MarkRunning(const std::string& job_id, const std::string& token);
  // Renews the claim of a job still held under `token`: its claimed time
  // becomes now, so ReapExpired counts its lease from here. True when the
  // claim was renewed; false when the token no longer holds it (the lease
  // expired and the job went back or to another holder, or it finished).
  KnowledgeStatusOr<bool> RenewLease(const std::string& job_id, const std::string& token);
  KnowledgeStatusOr<void> MarkSucceeded(const std::string& job_id, const std::string& token,
                                        const std::string& document_id, int32_t chunk_count);
  KnowledgeStatusOr<void> MarkFailed(const std::string& job_id, const std::string& token,
                                     const std::string& error);
  // Claims made before `cutoff_ms`: those whose lease expired for the
  // kFabricMaxLeaseAttempts-th time fail (keeping their token, so a slow
  // holder can still record its result), the rest go back to the queue in
  // their old place. The value is the number put back.
  KnowledgeStatusOr<int32_t> ReapExpired(int64_t cutoff_ms);
  KnowledgeStatusOr<FabricQueueJob> Get(const std::string& job_id) const;
  KnowledgeStatusOr<FabricQueueStats> Stats() const;

 private:
  struct Statements;

  sqlite3* db_ = nullptr;
  // The statements kept on db_; used under the queue mutex (by the const
  // operations too) and finalised by Close.
  std::unique_ptr<Statements> statements_;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_FABRIC_INGEST_QUEUE_H_
