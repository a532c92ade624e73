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
// runtime's inbox folder, <data-dir>/inbox, is always one; each tenant
// reaches only its own folder of each, <root>/<tenant folder>, see
// TenantFolderName), --shared-root DIR (repeatable: a folder every tenant
// may name, for ingest and packs alike; never a default), --ocr-program PATH and --ocr-models DIR
// (the OCR program and its model folder; without them the KORVEL_RAPIDOCR_* variables and the usual
// places are searched). Without --embedding-url, embeddings come from the hash stub, so no model
// service is needed; with it, from an OpenAI-compatible service (--embedding-kind openai, the
// default); --embedding-kind google uses the Google generative-language
// service (its public endpoint unless --embedding-url names another). The key is
// read from the environment variable that --embedding-key-env names (never
// from the command line). --rerank-url and --rerank-model add an
// OpenAI-compatible rerank service. Ctrl-C (SIGINT) or SIGTERM stops the
// server.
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

#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"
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
  // The model services; an empty URL leaves that client out.
  std::string embedding_url;
  std::string embedding_kind = "openai";
  std::string embedding_key_env;
  std::string rerank_url;
  bool fabric = false;
  kr::FabricServerOptions fabric_options;
  int stub_batch_delay_ms = 0;
  std::string stub_abort_word;
  kr::KrHttpRouteOptions roots;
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
  std::fprintf(
      stderr,
      "usage: kr_sidecar [--data-dir DIR] [--host ADDRESS] [--port N]\n"
      "                  [--store sqlite|postgres] [--postgres-dsn DSN]\n"
      "                  [--ocr-program PATH] [--ocr-models DIR]\n"
      "                  [--embedding-url URL] [--embedding-model NAME]\n"
      "                  [--embedding-kind openai|google] [--embedding-key-env VARIABLE]\n"
      "                  [--rerank-url URL] [--rerank-model NAME]\n"
      "                  [--fabric-queue FILE [--workers N] [--lease-ms N] [--replica ID]]\n"
      "                  [--stub-batch-delay-ms N] [--stub-abort-word WORD]\n"
      "                  [--ingest-root DIR]... [--pack-root DIR]... [--shared-root DIR]...\n");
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
    } else if (flag == "--ocr-program") {
      options->config.document_parse.executable = value;
    } else if (flag == "--ocr-models") {
      options->config.document_parse.model_dir = value;
    } else if (flag == "--embedding-url") {
      options->embedding_url = value;
    } else if (flag == "--embedding-model") {
      // Ingest and retrieval ask the client for this model.
      options->config.embedding_model = value;
    } else if (flag == "--embedding-kind") {
      if (value != "openai" && value != "google") {
        std::fprintf(stderr, "kr_sidecar: --embedding-kind is openai or google, not %s\n",
                     value.c_str());
        return false;
      }
      options->embedding_kind = value;
    } else if (flag == "--embedding-key-env") {
      options->embedding_key_env = value;
    } else if (flag == "--rerank-url") {
      options->rerank_url = value;
    } else if (flag == "--rerank-model") {
      options->config.rerank_model = value;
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
    } else if (flag == "--ingest-root") {
      options->roots.ingest_roots.push_back(value);
    } else if (flag == "--pack-root") {
      options->roots.pack_roots.push_back(value);
    } else if (flag == "--shared-root") {
      options->roots.shared_roots.push_back(value);
    } else {
      std::fprintf(stderr, "kr_sidecar: unknown option %s\n", flag.c_str());
      return false;
    }
  }
  return true;
}

// The key named by --embedding-key-env; empty without one.
std::string EmbeddingKey(const Options& options) {
  if (options.embedding_key_env.empty()) return "";
  const char* key = std::getenv(options.embedding_key_env.c_str());
  return key == nullptr ? "" : key;
}

bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Whether a client reaches a service at all with `url`. The clients' reader
// never fails: a text it cannot read gives an empty host, and everything else
// fails only at the first call, so a server started with it would answer
// every retrieval degraded. Refused here as well: a scheme other than
// "http://" or "https://", a ":" not followed by a port of 1 to 65535 in
// digits alone, a host with anything but letters, digits, "-", "." and "_",
// and white space or control characters anywhere.
bool ClientCanRead(const std::string& url, kr::ModelServiceUrlRules rules) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  const kr::HttpBaseUrl parsed = kr::ParseHttpBaseUrl(url, rules);
  if (parsed.host.empty()) return false;
  std::string rest = url;
  if (rest.rfind("https://", 0) == 0) {
    rest.erase(0, 8);
  } else if (rest.rfind("http://", 0) == 0) {
    rest.erase(0, 7);
  } else if (rest.find("://") != std::string::npos) {
    return false;
  }
  const std::string authority = rest.substr(0, rest.find('/'));
  const std::size_t colon = authority.find(':');
  const std::string host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (const char c : host) {
    if (!HostCharacter(c)) return false;
  }
  if (colon == std::string::npos) return true;
  const std::string port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int number = std::atoi(port.c_str());
  return number >= 1 && number <= 65535;
}

// False (after printing why) when `url` is given but cannot be read: the
// server does not start with it, and says so with the text the client gives
// for a base URL it cannot read.
bool UrlReadable(const std::string& option, const std::string& url, kr::ModelServiceUrlRules rules,
                 const char* what) {
  if (url.empty() || ClientCanRead(url, rules)) return true;
  std::fprintf(stderr, "kr_sidecar: %s %s: %s base_url invalid\n", option.c_str(), url.c_str(),
               what);
  return false;
}

// The model-service clients the options ask for: the hash stub without an
// embedding service, a rerank client only with a rerank URL.
bool MakeModelClients(Options& options, kr::KnowledgeRuntimeDependencies& deps) {
  const bool real_embeddings = options.embedding_kind == "google" || !options.embedding_url.empty();
  if (real_embeddings && options.config.embedding_model.empty()) {
    // Without a model the runtime would ask the service for "hash-stub".
    std::fprintf(stderr, "kr_sidecar: an embedding service needs --embedding-model\n");
    return false;
  }
  // Each client's own word for its base URL: "embedding base_url invalid",
  // "google_genai base_url invalid".
  const char* embedding_word = options.embedding_kind == "google" ? "google_genai" : "embedding";
  if (!UrlReadable("--embedding-url", options.embedding_url, kr::ModelServiceUrlRules::kEmbedding,
                   embedding_word) ||
      !UrlReadable("--rerank-url", options.rerank_url, kr::ModelServiceUrlRules::kRerank,
                   "rerank")) {
    return false;
  }
  if (options.embedding_kind == "google") {
    // Without a URL the client uses the vendor's public endpoint.
    kr::GoogleGenAiEmbeddingConfig google;
    google.base_url = options.embedding_url;
    google.api_key = EmbeddingKey(options);
    google.model = options.config.embedding_model;
    deps.embedding_client = std::make_shared<kr::GoogleGenAiEmbeddingClient>(std::move(google));
  } else if (!options.embedding_url.empty()) {
    kr::OpenAiCompatEmbeddingConfig openai;
    openai.base_url = options.embedding_url;
    openai.api_key = EmbeddingKey(options);
    openai.model = options.config.embedding_model;
    deps.embedding_client = std::make_shared<kr::OpenAiCompatEmbeddingClient>(std::move(openai));
  } else {
    deps.embedding_client = std::make_shared<TestStubEmbeddingClient>(options.stub_batch_delay_ms,
                                                                      options.stub_abort_word);
  }
  if (!options.rerank_url.empty()) {
    kr::OpenAiCompatRerankConfig rerank;
    rerank.base_url = options.rerank_url;
    rerank.model = options.config.rerank_model;
    deps.rerank_client = std::make_shared<kr::OpenAiCompatRerankClient>(std::move(rerank));
    // Any mode but "off" reranks when a client is there.
    options.config.rerank_mode = "openai_compat";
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
  if (!MakeModelClients(options, deps)) return 2;
  std::unique_ptr<kr::IKnowledgeRuntime> runtime =
      kr::CreateKnowledgeRuntime(options.config, std::move(deps));
  const kr::KnowledgeStatusOr<void> schema = runtime->EnsureSchema();
  if (!schema.ok()) {
    std::fprintf(stderr, "kr_sidecar: schema set-up failed: %s\n", schema.error.message.c_str());
    return 1;
  }

  // The inbox is always a root; given roots come on top of it.
  const std::string inbox = options.config.inbox_dir.empty() ? options.config.data_dir + "/inbox"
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
    // The ingest-queue server takes the same folders as the sidecar.
    options.fabric_options.ingest_roots = options.roots.ingest_roots;
    options.fabric_options.pack_roots = options.roots.pack_roots;
    options.fabric_options.shared_roots = options.roots.shared_roots;
    stopped = kr::StartKrFabricHttp(runtime.get(), options.fabric_options, &running);
  } else {
    stopped =
        kr::StartKrSidecarHttp(runtime.get(), options.host, options.port, &running, options.roots);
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
