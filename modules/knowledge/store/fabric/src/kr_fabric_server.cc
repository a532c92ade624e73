// The ingest-queue server: one per process, with its state in one
// process-wide record. StartKrFabricHttp opens the queue, starts the workers
// and then listens; StopKrFabricHttp reaches the listener through the
// listener slot, which also keeps a stop that arrives while a start is
// still setting up.
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "ondrik/platform/ignore_result.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_http_server.h"
#include "vexa/modules/knowledge/http/kr_listener_slot.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"
#include "vexa/modules/knowledge/http/record_codecs.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(FabricServerOptions);

namespace {

using nlohmann::json;

constexpr char kFabricServiceName[] = "knowledge_runtime_fabric";
constexpr char kDefaultQueuePath[] = "fabric_queue.sqlite";
constexpr int32_t kDefaultWorkers = 2;
// The lease follows the work: a holder renews it every third of its length
// while the job runs, so a short lease serves every job length and a dead
// holder's job is taken again within one lease.
constexpr int64_t kDefaultLeaseMs = 30000;
constexpr int64_t kLeaseRenewalsPerLease = 3;
constexpr auto kIdlePause = std::chrono::milliseconds(50);

int32_t EffectiveWorkers(const FabricServerOptions& options) {
  return options.workers < 1 ? kDefaultWorkers : options.workers;
}

int64_t EffectiveLeaseMs(int64_t lease_ttl_ms) {
  return lease_ttl_ms < 1 ? kDefaultLeaseMs : lease_ttl_ms;
}

// Renews one job's lease every third of the lease while the job runs. A
// renewal the queue refuses (the lease expired and the job was taken back)
// marks the lease lost: the holder must not record the job's end.
class LeaseRenewer {
 public:
  LeaseRenewer(FabricIngestQueue& queue, const FabricQueueJob& job, int64_t lease_ms)
      : queue_(queue), job_(job), every_(std::max<int64_t>(1, lease_ms / kLeaseRenewalsPerLease)) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread: the job runs under its first lease alone.
    }
  }
  ~LeaseRenewer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  LeaseRenewer(const LeaseRenewer&) = delete;
  LeaseRenewer& operator=(const LeaseRenewer&) = delete;

  bool lost() const { return lost_.load(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(every_), [this] { return stop_; })) {
      lock.unlock();
      KnowledgeStatusOr<bool> renewed = KnowledgeStatusOr<bool>::Ok(true);
      try {
        renewed = queue_.RenewLease(job_.id, job_.claim_token);
      } catch (const std::exception&) {
        // Tried again at the next renewal.
      }
      lock.lock();
      // A failed write (the file locked by another process) is tried again;
      // only a refusal means the lease is gone.
      if (renewed.ok() && !renewed.value) {
        lost_.store(true);
        spdlog::warn("[kr-fabric] lease of job {} was taken back; its end is not recorded here",
                     job_.id);
        return;
      }
    }
  }

  FabricIngestQueue& queue_;
  const FabricQueueJob& job_;
  const int64_t every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

struct FabricState {
  // The server mutex and the published listener; a start holds it from its
  // first step to its return.
  KrListenerSlot slot;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::shared_ptr<FabricIngestQueue> queue;
  // The roots of the running server's options, read by its workers.
  FabricServerOptions roots;
  std::atomic<int64_t> enqueued{0};
  std::atomic<int64_t> claimed{0};
  std::atomic<int64_t> succeeded{0};
  std::atomic<int64_t> failed{0};
};

FabricState& State() {
  static FabricState state;
  return state;
}

void SetFlag(std::atomic<bool>* running, bool value) {
  if (running != nullptr) running->store(value);
}

Principal BodyPrincipal(const json& body) {
  const auto it = body.find("principal");
  return it == body.end() ? Principal() : PrincipalFromJson(*it);
}

// The text member, empty when absent; the JSON library's type error for a
// body that is not an object or a member that is not text.
std::string TextMember(const json& body, const char* key) { return body.value(key, std::string()); }

json CountersJson(const FabricState& state, json object) {
  object["kr_fabric_enqueued"] = state.enqueued.load();
  object["kr_fabric_claimed"] = state.claimed.load();
  object["kr_fabric_succeeded"] = state.succeeded.load();
  object["kr_fabric_failed"] = state.failed.load();
  return object;
}

void RegisterFabricRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                          const std::shared_ptr<FabricIngestQueue>& queue,
                          const FabricServerOptions& options) {
  server.Post("/v1/ingest", [queue](const httplib::Request& request, httplib::Response& response) {
    const json body = ParseKrRequestBody(request.body);
    if (!body.is_object()) {
      WriteKrErrorResponse(response,
                           KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, "bad json"));
      return;
    }
    const Principal principal = BodyPrincipal(body);
    // Read before storing, so that a member of the wrong type stores nothing.
    const std::string knowledge_base_id = TextMember(body, "knowledge_base_id");
    auto job = queue->Enqueue(principal.tenant_id, DumpKrJson(body));
    if (!job.ok()) {
      WriteKrErrorResponse(response, job.error);
      return;
    }
    State().enqueued.fetch_add(1);
    json view = FabricJobToJson(job.value);
    view["knowledge_base_id"] = knowledge_base_id;
    WriteKrOkResponse(response, std::move(view));
  });

  server.Post("/v1/jobs/get", [runtime, queue](const httplib::Request& request,
                                               httplib::Response& response) {
    const json body = ParseKrRequestBody(request.body);
    const std::string job_id = TextMember(body, "job_id");
    auto job = queue->Get(job_id);
    const Principal principal = BodyPrincipal(body);
    if (job.ok()) {
      if (job.value.tenant_id != principal.tenant_id) {
        WriteKrErrorResponse(response, KnowledgeError::Make(KnowledgeErrorCode::kPermissionDenied,
                                                            "tenant mismatch"));
        return;
      }
      json view = FabricJobToJson(job.value);
      const json payload = ParseKrRequestBody(job.value.payload_json);
      if (payload.is_object()) {
        const auto kb = payload.find("knowledge_base_id");
        view["knowledge_base_id"] =
            (kb != payload.end() && kb->is_string()) ? kb->get<std::string>() : std::string();
      }
      WriteKrOkResponse(response, std::move(view));
      return;
    }
    auto own = runtime->GetJob(job_id, principal);
    if (!own.ok()) {
      WriteKrErrorResponse(response, own.error);
      return;
    }
    WriteKrOkResponse(response, IngestJobToJson(own.value));
  });

  server.Post("/v1/fabric/status",
              [queue, options](const httplib::Request&, httplib::Response& response) {
                auto stats = queue->Stats();
                if (!stats.ok()) {
                  WriteKrErrorResponse(response, stats.error);
                  return;
                }
                json status = {{"replica_id", options.replica_id},
                               {"workers", EffectiveWorkers(options)},
                               {"lease_ttl_ms", EffectiveLeaseMs(options.lease_ttl_ms)},
                               {"queued", stats.value.queued},
                               {"claimed", stats.value.claimed},
                               {"running", stats.value.running},
                               {"succeeded", stats.value.succeeded},
                               {"failed", stats.value.failed}};
                WriteKrOkResponse(response, CountersJson(State(), std::move(status)));
              });

  server.Post("/v1/metrics", [runtime](const httplib::Request&, httplib::Response& response) {
    json metrics = runtime->Metrics();
    if (!metrics.is_object()) metrics = json::object();
    WriteKrOkResponse(response, CountersJson(State(), std::move(metrics)));
  });
}

// One claimed job to its end. Every exception is turned into the job's
// failure, so no job can stop its worker thread.
void RunJob(IKnowledgeRuntime* runtime, FabricIngestQueue& queue, const FabricQueueJob& job,
            const LeaseRenewer& lease) {
  FabricState& state = State();
  auto fail = [&](const std::string& message) {
    if (lease.lost()) return;
    ondrik::IgnoreResult(queue.MarkFailed(job.id, job.claim_token, message),
                         "a job the queue cannot mark stays leased until the reaper frees it");
    state.failed.fetch_add(1);
  };
  IngestFileRequest request;
  try {
    const json payload = ParseKrRequestBody(job.payload_json);
    if (!payload.is_object()) {
      fail("invalid payload json");
      return;
    }
    request = ParseFabricIngestPayload(payload, state.roots);
  } catch (const json::exception&) {
    // A member of the wrong type: the stored request cannot be read.
    fail("invalid payload json");
    return;
  }
  try {
    auto ingested = runtime->IngestFile(request);
    if (!ingested.ok()) {
      fail(ingested.error.message);
      return;
    }
    if (lease.lost()) return;
    ondrik::IgnoreResult(queue.MarkSucceeded(job.id, job.claim_token, ingested.value.document_id,
                                             ingested.value.chunk_count),
                         "a job the queue cannot mark stays leased until the reaper frees it");
    state.succeeded.fetch_add(1);
  } catch (const std::exception& error) {
    fail(error.what());
  } catch (...) {
    fail("unknown error");
  }
}

}  // namespace

IngestFileRequest ParseFabricIngestPayload(const json& payload,
                                           const FabricServerOptions& options) {
  IngestFileRequest request = ReadIngestRequest(payload);
  // The payload came over HTTP: a "path" is read only under the tenant's
  // folders, as the sidecar's own /v1/ingest reads it.
  request.confine_path_to_roots = true;
  request.path_roots = options.ingest_roots;
  request.shared_path_roots = options.shared_roots;
  return request;
}

json FabricJobToJson(const FabricQueueJob& job) {
  IngestJob view;
  view.id = job.id;
  view.tenant_id = job.tenant_id;
  view.document_id = job.result_document_id;
  view.phase = job.phase;
  view.progress = job.progress;
  view.error = job.error;
  view.created_at_ms = job.created_at_ms;
  view.updated_at_ms = job.updated_at_ms;
  view.chunk_count = job.result_chunk_count;
  return IngestJobToJson(view);
}

void FabricWorkerLoop(IKnowledgeRuntime* runtime, const std::shared_ptr<FabricIngestQueue>& queue,
                      std::string replica_id, int64_t lease_ttl_ms) {
  FabricState& state = State();
  const int64_t lease = EffectiveLeaseMs(lease_ttl_ms);
  while (!state.stop.load()) {
    FabricQueueJob job;
    try {
      ondrik::IgnoreResult(queue->ReapExpired(NowMs() - lease), "the next round reaps again");
      auto claimed = queue->ClaimNext(replica_id, lease_ttl_ms);
      if (claimed.ok()) job = std::move(claimed.value);
    } catch (const std::exception&) {
      job = FabricQueueJob();  // out of memory, say: a failed claim, tried again later
    }
    if (job.id.empty()) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    state.claimed.fetch_add(1);
    ondrik::IgnoreResult(queue->MarkRunning(job.id, job.claim_token),
                         "the lease already holds the job; the phase only informs");
    const LeaseRenewer renewer(*queue, job, lease);
    RunJob(runtime, *queue, job, renewer);
  }
}

bool StartKrFabricHttp(IKnowledgeRuntime* runtime, const FabricServerOptions& options,
                       std::atomic<bool>* running) {
  if (runtime == nullptr) return false;
  FabricState& state = State();
  // One server per process: a second start leaves the running one alone.
  if (!state.slot.Begin()) return false;

  const std::string path =
      options.queue_db_path.empty() ? kDefaultQueuePath : options.queue_db_path;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;  // an open of the file below fails instead
    std::filesystem::create_directories(parent, ignored);
  }
  auto queue = std::make_shared<FabricIngestQueue>();
  if (!queue->Open(path).ok()) {
    state.slot.End();
    return false;
  }

  state.stop.store(false);
  state.enqueued.store(0);
  state.claimed.store(0);
  state.succeeded.store(0);
  state.failed.store(0);
  state.queue = queue;
  state.roots.ingest_roots = options.ingest_roots;
  state.roots.shared_roots = options.shared_roots;

  // Workers first: jobs left by an earlier run start at once.
  const int32_t workers = EffectiveWorkers(options);
  for (int32_t i = 0; i < workers; ++i) {
    try {
      state.workers.emplace_back(FabricWorkerLoop, runtime, queue, options.replica_id,
                                 options.lease_ttl_ms);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones running carry the load
    }
  }

  bool served = false;
  {
    // The host text ends at its first NUL, as a C string would.
    const std::string bind_host(options.host.c_str());
    KrHttpServer server;
    ApplyKrServerSettings(server, bind_host);
    KrHttpRouteOptions route_options;
    route_options.skip_ingest_route = true;
    route_options.skip_jobs_get_route = true;
    route_options.skip_metrics_route = true;
    route_options.service_name = kFabricServiceName;
    route_options.ingest_roots = options.ingest_roots;
    route_options.pack_roots = options.pack_roots;
    route_options.shared_roots = options.shared_roots;
    RegisterKrHttpRoutes(server, runtime, route_options);
    RegisterFabricRoutes(server, runtime, queue, options);
    if (!state.slot.Publish(server)) {
      served = true;  // stopped as asked before listening; nothing was served
    } else {
      SetFlag(running, true);
      served = server.bind_to_port(bind_host, options.port) && server.listen_after_bind();
    }

    state.stop.store(true);
    for (std::thread& worker : state.workers) worker.join();
    state.workers.clear();
    state.queue.reset();
    queue.reset();
    SetFlag(running, false);
    state.slot.End();  // before the server goes: a late stop must not reach it
  }
  return served;
}

void StopKrFabricHttp() {
  FabricState& state = State();
  if (state.slot.RequestStop()) state.stop.store(true);
}

}  // namespace vexa::modules::knowledge
