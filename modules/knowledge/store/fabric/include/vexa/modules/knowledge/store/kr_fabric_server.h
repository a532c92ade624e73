// The ingest-queue server: the knowledge runtime's HTTP protocol, except that
// POST "/v1/ingest" stores the request in the persistent ingest queue and
// answers at once, while worker threads claim the jobs and run them through
// the runtime. One such server per process, beside any sidecar server.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_KR_FABRIC_SERVER_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_KR_FABRIC_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

struct VEXA_KR_API FabricServerOptions {
  std::string host = "127.0.0.1";
  int32_t port = 0;
  // Written into every claim this server's workers make; may be empty.
  std::string replica_id;
  // Below 1: two worker threads.
  int32_t workers = 0;
  // How long a claim lasts without renewal; below 1: 30000. A worker renews
  // its claim every third of this while the job runs.
  int64_t lease_ttl_ms = 0;
  // Empty: "fabric_queue.sqlite" in the working folder. Missing parent
  // folders are created.
  std::string queue_db_path;
  // The folders requests may name, as the sidecar server takes them
  // (KrHttpRouteOptions): a queued ingest's "path" under the tenant's
  // folder of one of ingest_roots (empty: of the runtime's inbox), pack
  // paths under the tenant's folder of one of pack_roots, and the
  // shared_roots of all tenants for both.
  std::vector<std::string> ingest_roots;
  std::vector<std::string> pack_roots;
  std::vector<std::string> shared_roots;

  VEXA_KR_RECORD_MEMBERS(FabricServerOptions);
};

// Serves `runtime` (not owned; it must outlive the call) until
// StopKrFabricHttp, blocking. `running` (may be null) turns true once the
// listener is published and false before the call returns. True after a
// stop; false for a null runtime, a queue that cannot be opened, an address
// that cannot be bound, or while another start is under way (which it
// leaves alone).
VEXA_KR_API bool StartKrFabricHttp(IKnowledgeRuntime* runtime, const FabricServerOptions& options,
                                   std::atomic<bool>* running);

// Asks the running server to stop and returns at once. A stop that arrives
// while a start is still setting up ends that start; with no start under way
// it has no effect.
VEXA_KR_API void StopKrFabricHttp();

// The body of one worker thread: reap expired claims, claim, ingest, record
// the outcome; until the server's stop flag is set.
void FabricWorkerLoop(IKnowledgeRuntime* runtime, const std::shared_ptr<FabricIngestQueue>& queue,
                      std::string replica_id, int64_t lease_ttl_ms);

// A stored request read as a direct "/v1/ingest" body is, its "path"
// confined to the roots of `options`. Throws the JSON library's type error
// for members of the wrong type.
IngestFileRequest ParseFabricIngestPayload(const nlohmann::json& payload,
                                           const FabricServerOptions& options);

// The job in the protocol's IngestJob form; "knowledge_base_id" is empty.
nlohmann::json FabricJobToJson(const FabricQueueJob& job);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_KR_FABRIC_SERVER_H_
