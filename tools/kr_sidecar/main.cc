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
// sqlite), --postgres-dsn DSN, --ingest-root DIR and --pack-root DIR (both
// repeatable: the folders whose files a request may name as an ingest
// "path" or as a pack's "output_dir", "output_zip" or "pack_dir"; the
// runtime's inbox folder, <data-dir>/inbox, is always one). Embeddings come from the hash stub, so no
// model service is needed. Ctrl-C (SIGINT) or SIGTERM stops the server.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace {

namespace kr = vexa::modules::knowledge;

volatile std::sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int) { g_stop_signal = 1; }

struct Options {
  kr::KnowledgeRuntimeConfig config;
  std::string host = "127.0.0.1";
  int port = 8095;
  kr::KrHttpRouteOptions roots;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kr_sidecar [--data-dir DIR] [--host ADDRESS] [--port N]\n"
               "                  [--store sqlite|postgres] [--postgres-dsn DSN]\n"
               "                  [--ingest-root DIR]... [--pack-root DIR]...\n");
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
    } else if (flag == "--ingest-root") {
      options->roots.ingest_roots.push_back(value);
    } else if (flag == "--pack-root") {
      options->roots.pack_roots.push_back(value);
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
  deps.embedding_client = std::make_shared<kr::HashStubEmbeddingClient>(64);
  std::unique_ptr<kr::IKnowledgeRuntime> runtime =
      kr::CreateKnowledgeRuntime(options.config, std::move(deps));
  const kr::KnowledgeStatusOr<void> schema = runtime->EnsureSchema();
  if (!schema.ok()) {
    std::fprintf(stderr, "kr_sidecar: schema set-up failed: %s\n", schema.error.message.c_str());
    return 1;
  }

  // The inbox is always a root; given roots come on top of it.
  const std::string inbox = options.config.inbox_dir.empty()
                                ? options.config.data_dir + "/inbox"
                                : options.config.inbox_dir;
  options.roots.ingest_roots.push_back(inbox);
  options.roots.pack_roots.push_back(inbox);

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  // The stop itself takes a lock, so the signal handler only raises a flag
  // that this thread turns into the stop.
  std::thread watcher([&] {
    while (!done) {
      if (g_stop_signal != 0) kr::StopKrSidecarHttp();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::fprintf(stderr, "kr_sidecar: serving %s on http://%s:%d\n",
               options.config.data_dir.c_str(), options.host.c_str(), options.port);
  const bool stopped = kr::StartKrSidecarHttp(runtime.get(), options.host, options.port, &running,
                                              options.roots);
  done = true;
  watcher.join();
  if (!stopped) {
    std::fprintf(stderr, "kr_sidecar: could not serve on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  return 0;
}
