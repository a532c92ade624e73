// The sidecar server: one plain HTTP server per process serving one runtime,
// reached by StopKrSidecarHttp through its listener slot.
#include <atomic>
#include <cstdint>
#include <string>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_http_server.h"
#include "vexa/modules/knowledge/http/kr_listener_slot.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"

namespace vexa::modules::knowledge {

namespace {

constexpr char kSidecarServiceName[] = "knowledge_runtime_sidecar";

// The started server, if any; a stop that arrives before its accept loop
// runs is kept and carried out as the loop begins.
KrListenerSlot g_slot;

void SetFlag(std::atomic<bool>* running, bool value) {
  if (running != nullptr) running->exchange(value);
}

}  // namespace

bool StartKrSidecarHttp(IKnowledgeRuntime* runtime, const std::string& host, int32_t port,
                        std::atomic<bool>* running) {
  return StartKrSidecarHttp(runtime, host, port, running, KrHttpRouteOptions());
}

bool StartKrSidecarHttp(IKnowledgeRuntime* runtime, const std::string& host, int32_t port,
                        std::atomic<bool>* running, const KrHttpRouteOptions& roots) {
  if (runtime == nullptr) return false;
  // The host text ends at its first NUL, as a C string would.
  const std::string bind_host(host.c_str());

  KrHttpServer server;
  ApplyKrServerSettings(server, bind_host);
  KrHttpRouteOptions options;
  options.service_name = kSidecarServiceName;
  options.ingest_roots = roots.ingest_roots;
  options.pack_roots = roots.pack_roots;
  options.shared_roots = roots.shared_roots;
  RegisterKrHttpRoutes(server, runtime, options);
  if (!g_slot.Begin()) return false;  // another start holds the one sidecar slot
  if (!g_slot.Publish(server)) {
    g_slot.End();
    return true;  // stopped as asked before listening
  }
  SetKrStoreReadsInterrupted(false);
  SetFlag(running, true);

  if (!IsLoopbackHost(bind_host)) {
    spdlog::warn(
        "knowledge sidecar binds {}, not a loopback address: the principal in each request "
        "is taken as the caller's identity, so anyone who reaches port {} can act as any tenant",
        bind_host, port);
  }
  const bool served = server.bind_to_port(bind_host, port) && server.listen_after_bind();

  g_slot.End();
  SetKrStoreReadsInterrupted(false);
  SetFlag(running, false);
  return served;
}

void StopKrSidecarHttp() {
  // Searches in flight give up, so that the workers, which the stop waits
  // for, end at once.
  if (g_slot.RequestStop()) SetKrStoreReadsInterrupted(true);
}

}  // namespace vexa::modules::knowledge
