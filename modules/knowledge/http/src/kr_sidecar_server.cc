// The sidecar server: one plain HTTP server per process serving one runtime,
// reached by StopKrSidecarHttp through a slot guarded by one mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"

namespace vexa::modules::knowledge {

namespace {

constexpr char kSidecarServiceName[] = "knowledge_runtime_sidecar";

// The started server, if any. `serving` turns true once the server is in
// its accept loop; a stop that arrives before that is kept in
// `stop_requested` and carried out as the loop begins.
struct SidecarSlot {
  httplib::Server* server = nullptr;
  bool serving = false;
  bool stop_requested = false;
  bool stopped = false;
};

std::mutex g_slot_mutex;
SidecarSlot g_slot;

// Under g_slot_mutex.
void StopLocked() {
  if (g_slot.stopped) return;
  g_slot.stopped = true;
  // Searches in flight give up, so that the workers, which the stop waits
  // for, end at once.
  SetKrStoreReadsInterrupted(true);
  g_slot.server->stop();
}

void SetFlag(std::atomic<bool>* running, bool value) {
  if (running != nullptr) running->exchange(value);
}

// The accept loop asks for its worker pool first thing, once the server
// counts as running; that is the moment from which stop() reaches it.
void HookLoopStart(httplib::Server& server) {
  auto make_queue = server.new_task_queue;
  server.new_task_queue = [&server, make_queue] {
    httplib::TaskQueue* queue = make_queue();
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    if (g_slot.server == &server) {
      g_slot.serving = true;
      if (g_slot.stop_requested) StopLocked();
    }
    return queue;
  };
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

  httplib::Server server;
  ApplyKrServerSettings(server, bind_host);
  KrHttpRouteOptions options;
  options.service_name = kSidecarServiceName;
  options.ingest_roots = roots.ingest_roots;
  options.pack_roots = roots.pack_roots;
  RegisterKrHttpRoutes(server, runtime, options);
  HookLoopStart(server);

  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    g_slot = SidecarSlot();
    g_slot.server = &server;
    SetKrStoreReadsInterrupted(false);
  }
  SetFlag(running, true);

  if (!IsLoopbackHost(bind_host)) {
    spdlog::warn(
        "knowledge sidecar binds {}, not a loopback address: the principal in each request "
        "is taken as the caller's identity, so anyone who reaches port {} can act as any tenant",
        bind_host, port);
  }
  const bool served = server.bind_to_port(bind_host, port) && server.listen_after_bind();

  {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    if (g_slot.server == &server) g_slot = SidecarSlot();
    SetKrStoreReadsInterrupted(false);
  }
  SetFlag(running, false);
  return served;
}

void StopKrSidecarHttp() {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  if (g_slot.server == nullptr) return;
  if (g_slot.serving) {
    StopLocked();
  } else {
    g_slot.stop_requested = true;
  }
}

}  // namespace vexa::modules::knowledge
