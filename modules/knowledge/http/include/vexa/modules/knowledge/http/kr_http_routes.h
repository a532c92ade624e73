// Putting a knowledge runtime on the network: the route handlers of the
// knowledge HTTP protocol attached to a cpp-httplib server, and the blocking
// sidecar server that serves one runtime.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_ROUTES_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_ROUTES_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

struct VEXA_KR_API KrHttpRouteOptions {
  // Leave out POST "/v1/ingest", "/v1/jobs/get" or "/v1/metrics", for a
  // caller that answers them with handlers of its own.
  bool skip_ingest_route = false;
  bool skip_jobs_get_route = false;
  bool skip_metrics_route = false;
  // The "service" that GET "/health" reports.
  std::string service_name = "knowledge_runtime_sidecar";
  // A request names files of the server's host, but anyone who reaches the
  // port may send one, as any tenant: "/v1/ingest" reads a "path" only when
  // it resolves under the requesting tenant's folder (TenantRoot) of one of
  // ingest_roots (empty: of the runtime's inbox folder), and the pack routes
  // take "output_dir", "output_zip" and "pack_dir" only under the tenant's
  // folder of one of pack_roots (empty: none is taken). shared_roots are
  // folders the operator shares between all tenants, taken as they are by
  // both kinds of route.
  std::vector<std::string> ingest_roots;
  std::vector<std::string> pack_roots;
  std::vector<std::string> shared_roots;

  VEXA_KR_RECORD_MEMBERS(KrHttpRouteOptions);
};

// Registers GET "/health" and the POST "/v1/..." routes for `runtime` on a
// server that is not listening yet. The runtime is not owned; it must stay
// alive, and be non-null for every route but "/health", while the server can
// call a handler. Handlers registered here win over later ones for a path.
VEXA_KR_API void RegisterKrHttpRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                                      const KrHttpRouteOptions& options);

// The request of a direct POST "/v1/ingest" body (the ingest-queue workers
// read stored requests with it too). Throws the JSON library's type error
// for a body that is not an object or a member of the wrong type.
IngestFileRequest ReadIngestRequest(const nlohmann::json& body);

// Serves `runtime` over plain HTTP on host:port, blocking until
// StopKrSidecarHttp. `running` (may be null) is true from before the bind
// until the server is gone. False for a null runtime (flag untouched), when
// binding fails or when accepting fails; true after a stop. One sidecar
// server per process.
VEXA_KR_API bool StartKrSidecarHttp(IKnowledgeRuntime* runtime, const std::string& host,
                                    int32_t port, std::atomic<bool>* running);
// The same with the ingest, pack and shared roots of `roots` (its other
// members are the sidecar's own).
VEXA_KR_API bool StartKrSidecarHttp(IKnowledgeRuntime* runtime, const std::string& host,
                                    int32_t port, std::atomic<bool>* running,
                                    const KrHttpRouteOptions& roots);

// Asks the sidecar server to stop and returns at once; no effect without one.
// A stop that arrives while the server is still starting ends that start.
VEXA_KR_API void StopKrSidecarHttp();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_ROUTES_H_
