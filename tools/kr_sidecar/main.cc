// kr_sidecar: serves an in-process knowledge runtime on a local data folder
// through the sidecar server, standing in for the worker that hosts it in
// the product. For trying the knowledge HTTP protocol by hand:
//
//   kr_sidecar --data-dir /tmp/kb --port 8095
//   curl -s -H 'Content-Type: application/json' -d '{"principal":{"tenant_id":"t1",
//        "user_id":"me"},"name":"notes"}' http://127.0.0.1:8095/v1/bases
//
// Options: --data-dir DIR (default "data/kb"), --host ADDRESS (default
// 127.0.0.1), --port N (default 8095), --store sqlite|postgres (default
// sqlite), --postgres-dsn DSN. Embeddings come from the hash stub, so no
// model service is needed. Ctrl-C (SIGINT) or SIGTERM stops the server.
//
// Fabric mode serves the ingest-queue server instead: "/v1/ingest" answers
// at once with a queued job, worker threads ingest it, "/v1/jobs/get" and
// "/v1/fabric/status" report progress, and queued jobs survive a restart:
//
//   kr_sidecar --data-dir /tmp/kb --port 8096 --fabric-queue /tmp/q/fabric_queue.sqlite
//
// Fabric options: --fabric-queue FILE (turns the mode on), --workers N,
// --lease-ms N, --replica ID. Two options for crash tests slow or break the
// embedding stub: --stub-batch-delay-ms N sleeps before each embedding batch,
// --stub-abort-word WORD aborts the process when a text to embed holds WORD.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

namespace {

namespace kr = vexa::modules::knowledge;

volatile std::sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int) { g_stop_signal = 1; }

struct Options {
  kr::KnowledgeRuntimeConfig config;
  std::string host = "127.0.0.1";
  int port = 8095;
  bool fabric = false;
  kr::FabricServerOptions fabric_options;
  int stub_batch_delay_ms = 0;
  std::string stub_abort_word;
};

// The hash stub, made slow or fatal on request, so that a test can kill the
// process in the middle of an ingest.
class TestStubEmbeddingClient final : public kr::IKrEmbeddingClient {
 public:
  TestStubEmbeddingClient(int batch_delay_ms, std::string abort_word)
      : stub_(64), batch_delay_ms_(batch_delay_ms), abort_word_(std::move(abort_word)) {}

  kr::KnowledgeStatusOr<kr::EmbedResult> Embed(const kr::EmbedRequest& request) override {
    if (!abort_word_.empty() && request.text.find(abort_word_) != std::string::npos) {
      std::fprintf(stderr, "kr_sidecar: abort word met, aborting\n");
      std::abort();
    }
    return stub_.Embed(request);
  }
  kr::KnowledgeStatusOr<std::vector<kr::EmbedResult>> EmbedBatch(
      const std::vector<kr::EmbedRequest>& requests) override {
    if (batch_delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(batch_delay_ms_));
    }
    return kr::IKrEmbeddingClient::EmbedBatch(requests);
  }
  const char* BackendName() const override { return stub_.BackendName(); }

 private:
  kr::HashStubEmbeddingClient stub_;
  int batch_delay_ms_;
  std::string abort_word_;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kr_sidecar [--data-dir DIR] [--host ADDRESS] [--port N]\n"
               "                  [--store sqlite|postgres] [--postgres-dsn DSN]\n"
               "                  [--fabric-queue FILE [--workers N] [--lease-ms N] [--replica ID]]\n"
               "                  [--stub-batch-delay-ms N] [--stub-abort-word WORD]\n");
}

// False (after printing why) for an unknown option or a missing value.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kr_sidecar: %s needs a value\n", flag.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--data-dir") {
      options->config.data_dir = value;
    } else if (flag == "--host") {
      options->host = value;
    } else if (flag == "--port") {
      options->port = std::atoi(value.c_str());
    } else if (flag == "--store") {
      options->config.kr_store_backend = value;
    } else if (flag == "--postgres-dsn") {
      options->config.postgres_dsn = value;
    } else if (flag == "--fabric-queue") {
      options->fabric = true;
      options->fabric_options.queue_db_path = value;
    } else if (flag == "--workers") {
      options->fabric_options.workers = std::atoi(value.c_str());
    } else if (flag == "--lease-ms") {
      options->fabric_options.lease_ttl_ms = std::atoll(value.c_str());
    } else if (flag == "--replica") {
      options->fabric_options.replica_id = value;
    } else if (flag == "--stub-batch-delay-ms") {
      options->stub_batch_delay_ms = std::atoi(value.c_str());
    } else if (flag == "--stub-abort-word") {
      options->stub_abort_word = value;
    } else {
      std::fprintf(stderr, "kr_sidecar: unknown option %s\n", flag.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  kr::KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<TestStubEmbeddingClient>(options.stub_batch_delay_ms,
                                                                  options.stub_abort_word);
  std::unique_ptr<kr::IKnowledgeRuntime> runtime =
      kr::CreateKnowledgeRuntime(options.config, std::move(deps));
  const kr::KnowledgeStatusOr<void> schema = runtime->EnsureSchema();
  if (!schema.ok()) {
    std::fprintf(stderr, "kr_sidecar: schema set-up failed: %s\n", schema.error.message.c_str());
    return 1;
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  // The stop itself takes a lock, so the signal handler only raises a flag
  // that this thread turns into the stop.
  std::thread watcher([&] {
    while (!done) {
      if (g_stop_signal != 0) {
        if (options.fabric) {
          kr::StopKrFabricHttp();
        } else {
          kr::StopKrSidecarHttp();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::fprintf(stderr, "kr_sidecar: serving %s on http://%s:%d%s\n",
               options.config.data_dir.c_str(), options.host.c_str(), options.port,
               options.fabric ? " (fabric mode)" : "");
  bool stopped = false;
  if (options.fabric) {
    options.fabric_options.host = options.host;
    options.fabric_options.port = options.port;
    stopped = kr::StartKrFabricHttp(runtime.get(), options.fabric_options, &running);
  } else {
    stopped = kr::StartKrSidecarHttp(runtime.get(), options.host, options.port, &running);
  }
  done = true;
  watcher.join();
  if (!stopped) {
    std::fprintf(stderr, "kr_sidecar: could not serve on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  return 0;
}
