// kr_http_bench: what serving a knowledge runtime over HTTP costs.
//
// 1. GET /health on the sidecar server against a bare cpp-httplib server
//    whose one GET handler returns the same JSON, with the same keep-alive
//    count, worker count and socket settings (no hold-back of small writes):
//    requests per second, p50 and p99, and their ratio (target: at least
//    0.8), with one keep-alive client and with 8. Both must answer the same
//    body.
// 2. POST /v1/retrieve on a base of 1000 chunks with 1 and 8 keep-alive
//    clients (8 vs 1 target: at least 4x), and in-process Retrieve on as
//    many threads; both must find the same number of hits.
// 3. 1,000 inline ingests over one keep-alive connection against 1,000
//    in-process ones (target: at least 0.8), in rounds of 100; both must
//    store the same number of documents.
// 4. The HTTP client runtime (CreateSidecarKnowledgeRuntime): Retrieve against
//    the sidecar, and ListChunks of a 200-chunk reply from a canned server,
//    against a bare cpp-httplib client posting the same body and parsing the
//    reply with nlohmann; a fresh connection per call on both sides. Calls
//    per second and the ratio (target: at least 0.9); both must read the
//    same number of hits or chunks.
//
// Every two-sided figure is paired rounds: the two sides back to back, the
// order alternating, the median of the per-round ratios (spread shown).
// Load rounds last --seconds / 10 each (default 10: 1 s). Log lines below
// warnings are off. The checks run before any figure is printed; a failed
// one makes every figure FAILED and the exit code 3. --plant-mismatch makes
// the baselines do slightly different work: the bare server's health body
// loses a character, the in-process and bare-client retrieves ask for one
// hit less, and the HTTP side skips one ingest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"
#include "vexa/modules/knowledge/http/record_codecs.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace {

namespace fs = std::filesystem;
namespace kr = vexa::modules::knowledge;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kClients = 8;
constexpr int kRounds = 5;
constexpr int kIngestRounds = 10;
constexpr char kHealthBody[] =
    R"({"abi_version":1,"ok":true,"service":"knowledge_runtime_sidecar"})";

bool planted_mismatch = false;
constexpr int kChunks = 1000;
constexpr char kQuery[] = "quarterly maintenance of the pump station";

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

// Runs `call` on kClients threads for `seconds`; each thread gets its own
// state from `make` (a keep-alive client, say).
template <typename State>
Figures Load(int clients, int seconds, const std::function<std::unique_ptr<State>()>& make,
             const std::function<bool(State&)>& call) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<long> failures{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<State> state = make();
      std::vector<double> own;
      while (Clock::now() < deadline) {
        const auto before = Clock::now();
        if (!call(*state)) ++failures;
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  Figures figures;
  figures.failures = failures;
  if (latencies.empty()) return figures;
  std::sort(latencies.begin(), latencies.end());
  figures.per_second = static_cast<double>(latencies.size()) / elapsed;
  figures.p50_ms = latencies[latencies.size() / 2];
  figures.p95_ms = latencies[latencies.size() * 95 / 100];
  figures.p99_ms = latencies[latencies.size() * 99 / 100];
  return figures;
}

std::unique_ptr<httplib::Client> KeepAliveClient(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  ondrik::platform::ApplyHttpClientSockets(*client);
  return client;
}

Figures LoadHealth(int clients, int port, int seconds) {
  return Load<httplib::Client>(
      clients, seconds, [port] { return KeepAliveClient(port); },
      [](httplib::Client& client) {
        httplib::Result reply = client.Get("/health");
        return reply && reply->status == 200;
      });
}

// The bare server: one GET handler with the sidecar's health text, the
// keep-alive count and worker count the sidecar starts with.
class BareServer {
 public:
  BareServer() {
    server_.set_keep_alive_max_count(kr::kKrKeepAliveMaxCount);
    ondrik::platform::ApplyHttpServerSockets(server_);
    server_.new_task_queue = [] { return new httplib::ThreadPool(kr::KrServerBaseThreads()); };
    // The planted mismatch drops the body's last character.
    const std::string body =
        std::string(kHealthBody, sizeof kHealthBody - (planted_mismatch ? 2 : 1));
    server_.Get("/health", [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string Sentence(std::mt19937& random) {
  static const char* const kWords[] = {
      "pump",   "station", "valve",    "pressure", "quarterly", "maintenance", "filter",
      "report", "sensor",  "pipeline", "flow",     "rate",      "inspection",  "crew",
      "spare",  "parts",   "schedule", "north",    "south",     "reservoir",   "level"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  for (int i = 0; i < 30; ++i) {
    if (!text.empty()) text += ' ';
    text += kWords[pick(random)];
  }
  return text + ".";
}

kr::Principal Owner() {
  kr::Principal principal;
  principal.tenant_id = "bench";
  principal.user_id = "bench";
  return principal;
}

// A base of kChunks one-chunk documents; its id, or empty on failure.
std::string FillBase(kr::IKnowledgeRuntime& runtime) {
  kr::CreateBaseRequest create;
  create.principal = Owner();
  create.knowledge_base_id = "kb_bench";
  create.name = "bench";
  if (!runtime.CreateBase(create).ok()) return {};
  std::mt19937 random(7);
  for (int i = 0; i < kChunks; ++i) {
    kr::IngestFileRequest ingest;
    ingest.principal = Owner();
    ingest.knowledge_base_id = create.knowledge_base_id;
    ingest.path = "doc" + std::to_string(i) + ".txt";
    ingest.content_override = Sentence(random) + " Note " + std::to_string(i) + ".";
    kr::KnowledgeStatusOr<kr::IngestJob> job = runtime.IngestFile(ingest);
    if (!job.ok()) {
      std::fprintf(stderr, "ingest failed: %s\n", job.error.message.c_str());
      return {};
    }
  }
  return create.knowledge_base_id;
}

void Print(const char* name, const Figures& figures) {
  std::printf("%-40s %9.0f req/s   p50 %7.3f ms   p99 %7.3f ms   failures %ld\n", name,
              figures.per_second, figures.p50_ms, figures.p99_ms, figures.failures);
}

// A server that answers /v1/chunks/list with a fixed list of 200 chunks.
class ChunkListServer {
 public:
  ChunkListServer() {
    json chunks = json::array();
    for (int i = 0; i < 200; ++i) {
      kr::ChunkInfo chunk;
      chunk.chunk_id = "chk_" + std::to_string(i);
      chunk.document_id = "doc_bench";
      chunk.ordinal = i;
      chunk.text = std::string(600, static_cast<char>('a' + i % 26));
      chunk.char_count = 600;
      chunk.section_path = "Section " + std::to_string(i / 10);
      chunk.semantic_type = "paragraph";
      chunks.push_back(kr::ChunkInfoToJson(chunk));
    }
    reply_ = kr::DumpKrJson(json{{"ok", true}, {"value", std::move(chunks)}});
    server_.new_task_queue = [] { return new httplib::ThreadPool(kr::KrServerBaseThreads()); };
    ondrik::platform::ApplyHttpServerSockets(server_);
    server_.Post("/v1/chunks/list", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(reply_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ChunkListServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A bare POST on a fresh connection, the reply parsed as the client does;
// the reply's value, or null when the call failed.
json RawPostValue(int port, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  ondrik::platform::ApplyHttpClientSockets(client);
  httplib::Result reply = client.Post(path, body, "application/json");
  if (!reply) return nullptr;
  json parsed = json::parse(reply->body, nullptr, false);
  if (!parsed.is_object() || !parsed.value("ok", false) || !parsed.contains("value")) {
    return nullptr;
  }
  return std::move(parsed["value"]);
}

bool RawPost(int port, const std::string& path, const std::string& body) {
  return !RawPostValue(port, path, body).is_null();
}

// The body of a GET /health; empty when it failed.
std::string HealthBody(int port) {
  httplib::Client client("127.0.0.1", port);
  httplib::Result reply = client.Get("/health");
  return reply && reply->status == 200 ? reply->body : std::string();
}

// The seconds of one side's load in one round.
int RoundSeconds(int seconds) { return std::max(1, seconds / 10); }

// Paired rounds of client and bare calls on kClients threads: the median of
// the per-round ratios of calls per second; the last round's figures are
// printed.
ondrik::bench::Spread CompareClient(const char* name, int seconds,
                                    const std::function<bool()>& client_call,
                                    const std::function<bool()>& raw_call, long& failures) {
  struct NoState {};
  Figures last_client, last_raw;
  auto run = [seconds](const std::function<bool()>& call) {
    return Load<NoState>(
        kClients, RoundSeconds(seconds), [] { return std::make_unique<NoState>(); },
        [&call](NoState&) { return call(); });
  };
  const ondrik::bench::Spread spread = ondrik::bench::PairedRatio(
      kRounds,
      [&] {
        last_client = run(client_call);
        failures += last_client.failures;
        return last_client.per_second;
      },
      [&] {
        last_raw = run(raw_call);
        failures += last_raw.failures;
        return last_raw.per_second;
      });
  std::printf("%s, client runtime (last round)", name);
  Print("", last_client);
  std::printf("%s, bare client (last round)", name);
  Print("", last_raw);
  return spread;
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  spdlog::set_level(spdlog::level::warn);  // no line per request or ingest
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  ondrik::bench::Figures& report = ondrik::bench::ProgramFigures();
  // The figures are printed after every check has run, so that a failed
  // check marks all of them FAILED.
  std::vector<std::function<void()>> figures;

  const fs::path data_dir =
      fs::temp_directory_path() / ("kr_http_bench_" + std::to_string(std::random_device{}()));
  kr::KnowledgeRuntimeConfig config;
  config.data_dir = data_dir.string();
  config.audit_enabled = false;
  kr::KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<kr::HashStubEmbeddingClient>(64);
  std::unique_ptr<kr::IKnowledgeRuntime> runtime =
      kr::CreateKnowledgeRuntime(config, std::move(deps));
  if (!runtime->EnsureSchema().ok()) {
    std::fprintf(stderr, "schema set-up failed\n");
    return 1;
  }
  const std::string base_id = FillBase(*runtime);
  if (base_id.empty()) return 1;

  const int port = [] {
    BareServer free_one;
    return free_one.port();
  }();
  std::thread sidecar([&] { kr::StartKrSidecarHttp(runtime.get(), "127.0.0.1", port, nullptr); });
  for (int i = 0; i < 500; ++i) {
    httplib::Client client("127.0.0.1", port);
    if (client.Get("/health")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::printf("%d s per case (rounds of %d s a side), %u logical processors\n", seconds,
              RoundSeconds(seconds), std::thread::hardware_concurrency());
  {
    BareServer bare_server;
    const std::string ours_body = HealthBody(port);
    const std::string bare_body = HealthBody(bare_server.port());
    report.CheckSame("health: reply bytes, sidecar and bare",
                     static_cast<long long>(ours_body.size()),
                     static_cast<long long>(bare_body.size()));
    report.Check("health: same reply body, sidecar and bare",
                 !ours_body.empty() && ours_body == bare_body);
    for (int clients : {1, kClients}) {
      Figures bare, ours;
      long ours_failures = 0, bare_failures = 0;
      const ondrik::bench::Spread ratio = ondrik::bench::PairedRatio(
          kRounds,
          [&] {
            ours = LoadHealth(clients, port, RoundSeconds(seconds));
            ours_failures += ours.failures;
            return ours.per_second;
          },
          [&] {
            bare = LoadHealth(clients, bare_server.port(), RoundSeconds(seconds));
            bare_failures += bare.failures;
            return bare.per_second;
          });
      const std::string tag =
          " (" + std::to_string(clients) + " client" + (clients > 1 ? "s)" : ")");
      Print(("GET /health, bare cpp-httplib, last round" + tag).c_str(), bare);
      Print(("GET /health, sidecar, last round" + tag).c_str(), ours);
      report.CheckSame("health: failed requests, sidecar and bare" + tag, ours_failures,
                       bare_failures);
      figures.push_back(
          [&report, tag, ratio] { report.AtLeast("health sidecar/bare" + tag, 0.8, ratio); });
    }
  }

  const std::string body = json{
      {"principal", {{"tenant_id", "bench"}, {"user_id", "bench"}}},
      {"query", kQuery},
      {"knowledge_base_ids",
       {base_id}}}.dump();
  kr::RetrieveRequest request;
  request.principal = Owner();
  request.query = kQuery;
  request.knowledge_base_ids = {base_id};
  // The in-process baseline's request; the planted mismatch asks for one
  // hit less.
  kr::RetrieveRequest local_request = request;
  if (planted_mismatch) local_request.top_k = request.top_k - 1;
  {
    const json remote_value = RawPostValue(port, "/v1/retrieve", body);
    const kr::KnowledgeStatusOr<kr::RetrieveResponse> local = runtime->Retrieve(local_request);
    const long long remote_hits = remote_value.is_object() && remote_value.contains("evidence")
                                      ? static_cast<long long>(remote_value["evidence"].size())
                                      : -1;
    report.CheckSame("retrieve: hits, sidecar and in process", remote_hits,
                     local.ok() ? static_cast<long long>(local.value.evidence.size()) : -2);
  }
  struct NoState {};
  auto remote_load = [&](int clients) {
    return Load<httplib::Client>(
        clients, RoundSeconds(seconds), [port] { return KeepAliveClient(port); },
        [&body](httplib::Client& client) {
          httplib::Result reply = client.Post("/v1/retrieve", body, "application/json");
          return reply && reply->status == 200;
        });
  };
  long remote_failures = 0, local_failures_retrieve = 0;
  for (int clients : {1, kClients}) {
    Figures remote, local;
    const ondrik::bench::Spread ratio = ondrik::bench::PairedRatio(
        kRounds,
        [&] {
          remote = remote_load(clients);
          remote_failures += remote.failures;
          return remote.per_second;
        },
        [&] {
          local = Load<NoState>(
              clients, RoundSeconds(seconds), [] { return std::make_unique<NoState>(); },
              [&](NoState&) { return runtime->Retrieve(local_request).ok(); });
          local_failures_retrieve += local.failures;
          return local.per_second;
        });
    const std::string tag = " (" + std::to_string(clients) + " client" + (clients > 1 ? "s)" : ")");
    Print(("POST /v1/retrieve, sidecar, last round" + tag).c_str(), remote);
    Print(("Retrieve, in process, last round" + tag).c_str(), local);
    figures.push_back(
        [&report, tag, ratio] { report.Info("retrieve sidecar/in-process" + tag, ratio, "x"); });
  }
  {
    long many_failures = 0, one_failures = 0;
    const ondrik::bench::Spread scale = ondrik::bench::PairedRatio(
        kRounds,
        [&] {
          const Figures many = remote_load(kClients);
          many_failures += many.failures;
          return many.per_second;
        },
        [&] {
          const Figures one = remote_load(1);
          one_failures += one.failures;
          return one.per_second;
        });
    report.CheckSame("retrieve over HTTP: failed requests, 8 clients and 1", many_failures,
                     one_failures);
    figures.push_back([&report, scale] {
      report.AtLeast("retrieve over HTTP, " + std::to_string(kClients) + " clients / 1", 4.0,
                     scale);
    });
  }
  report.CheckSame("retrieve: failed calls, sidecar and in process", remote_failures,
                   local_failures_retrieve);

  // Inline ingests: one keep-alive connection against the same calls in
  // process, each into its own base so that neither meets the other's rows,
  // in rounds of kIngests / kIngestRounds calls a side.
  constexpr int kIngests = 1000;
  constexpr int kPerRound = kIngests / kIngestRounds;
  std::mt19937 random(11);
  std::vector<std::string> texts;
  for (int i = 0; i < kIngests; ++i)
    texts.push_back(Sentence(random) + " Item " + std::to_string(i));
  auto make_base = [&](const std::string& id) {
    kr::CreateBaseRequest create;
    create.principal = Owner();
    create.knowledge_base_id = id;
    create.name = id;
    return runtime->CreateBase(create).ok();
  };
  if (!make_base("kb_ingest_http") || !make_base("kb_ingest_local")) return 1;
  std::unique_ptr<httplib::Client> client = KeepAliveClient(port);
  long http_failures = 0, http_stored = 0;
  long local_failures = 0, local_stored = 0;
  double http_total_ms = 0, local_total_ms = 0;
  int http_next = 0, local_next = 0;
  const ondrik::bench::Spread ingest_ratio = ondrik::bench::PairedRatio(
      kIngestRounds,
      [&] {
        const auto start = Clock::now();
        for (int n = 0; n < kPerRound; ++n) {
          const int i = local_next++;
          kr::IngestFileRequest ingest;
          ingest.principal = Owner();
          ingest.knowledge_base_id = "kb_ingest_local";
          ingest.path = "l" + std::to_string(i) + ".txt";
          ingest.content_override = texts[static_cast<size_t>(i)];
          if (!runtime->IngestFile(ingest).ok()) {
            ++local_failures;
          } else {
            ++local_stored;
          }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        local_total_ms += ms;
        return ms;
      },
      [&] {
        const auto start = Clock::now();
        for (int n = 0; n < kPerRound; ++n) {
          const int i = http_next++;
          if (planted_mismatch && i == 0) continue;  // the planted mismatch skips one ingest
          const std::string ingest =
              json{{"principal", {{"tenant_id", "bench"}, {"user_id", "bench"}}},
                   {"knowledge_base_id", "kb_ingest_http"},
                   {"path", "h" + std::to_string(i) + ".txt"},
                   {"content", texts[static_cast<size_t>(i)]}}
                  .dump();
          httplib::Result reply = client->Post("/v1/ingest", ingest, "application/json");
          if (!reply || reply->status != 200) {
            ++http_failures;
          } else {
            ++http_stored;
          }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        http_total_ms += ms;
        return ms;
      });
  std::printf(
      "%d inline ingests: over one connection %.2f ms each (failures %ld), "
      "in process %.2f ms each (failures %ld)\n",
      kIngests, http_total_ms / kIngests, http_failures, local_total_ms / kIngests, local_failures);
  report.CheckSame("inline ingests stored, HTTP and in process", http_stored, local_stored);
  figures.push_back([&report, ingest_ratio] {
    report.AtLeast("ingest in-process time / HTTP time", 0.8, ingest_ratio);
  });

  {
    kr::KnowledgeRuntimeConfig client_config;
    client_config.sidecar_url = "http://127.0.0.1:" + std::to_string(port);
    const std::unique_ptr<kr::IKnowledgeRuntime> runtime_client =
        kr::CreateSidecarKnowledgeRuntime(client_config);
    // The body the client runtime sends: every key of the request (the
    // planted mismatch asks for one hit less).
    const std::string full_body =
        kr::DumpKrJson(json{{"principal", kr::PrincipalToJson(request.principal)},
                            {"query", request.query},
                            {"knowledge_base_ids", request.knowledge_base_ids},
                            {"strategy", request.strategy},
                            {"top_k", local_request.top_k},
                            {"max_chars_per_hit", request.max_chars_per_hit},
                            {"max_total_chars", request.max_total_chars},
                            {"min_score", request.min_score},
                            {"include_context", request.include_context},
                            {"include_trace", request.include_trace},
                            {"rerank_candidates", request.rerank_candidates}});
    {
      const kr::KnowledgeStatusOr<kr::RetrieveResponse> ours = runtime_client->Retrieve(request);
      const json raw = RawPostValue(port, "/v1/retrieve", full_body);
      report.CheckSame("Retrieve: hits, client runtime and bare client",
                       ours.ok() ? static_cast<long long>(ours.value.evidence.size()) : -1,
                       raw.is_object() && raw.contains("evidence")
                           ? static_cast<long long>(raw["evidence"].size())
                           : -2);
    }
    long retrieve_failures = 0;
    const ondrik::bench::Spread retrieve_ratio = CompareClient(
        "Retrieve", seconds, [&] { return runtime_client->Retrieve(request).ok(); },
        [&] { return RawPost(port, "/v1/retrieve", full_body); }, retrieve_failures);
    report.CheckSame("Retrieve: failed calls, client runtime and bare client", retrieve_failures,
                     0);
    figures.push_back(
        [&report, retrieve_ratio] { report.AtLeast("Retrieve client/bare", 0.9, retrieve_ratio); });

    ChunkListServer chunks;
    kr::KnowledgeRuntimeConfig chunk_config;
    chunk_config.sidecar_url = "http://127.0.0.1:" + std::to_string(chunks.port());
    const std::unique_ptr<kr::IKnowledgeRuntime> chunk_client =
        kr::CreateSidecarKnowledgeRuntime(chunk_config);
    kr::ListChunksRequest list;
    list.principal = Owner();
    list.document_id = "doc_bench";
    const std::string list_body = kr::DumpKrJson(
        json{{"principal", kr::PrincipalToJson(list.principal)}, {"document_id", "doc_bench"}});
    {
      const kr::KnowledgeStatusOr<std::vector<kr::ChunkInfo>> ours = chunk_client->ListChunks(list);
      const json raw = RawPostValue(chunks.port(), "/v1/chunks/list", list_body);
      report.CheckSame("ListChunks 200: chunks, client runtime and bare client",
                       ours.ok() ? static_cast<long long>(ours.value.size()) : -1,
                       raw.is_array() ? static_cast<long long>(raw.size()) : -2);
    }
    long list_failures = 0;
    const ondrik::bench::Spread list_ratio = CompareClient(
        "ListChunks 200", seconds,
        [&] {
          kr::KnowledgeStatusOr<std::vector<kr::ChunkInfo>> got = chunk_client->ListChunks(list);
          return got.ok() && got.value.size() == 200;
        },
        [&] { return RawPost(chunks.port(), "/v1/chunks/list", list_body); }, list_failures);
    report.CheckSame("ListChunks 200: failed calls, client runtime and bare client", list_failures,
                     0);
    figures.push_back(
        [&report, list_ratio] { report.AtLeast("ListChunks 200 client/bare", 0.9, list_ratio); });
  }

  for (const std::function<void()>& figure : figures) figure();

  kr::StopKrSidecarHttp();
  sidecar.join();
  runtime.reset();
  std::error_code ignored;
  fs::remove_all(data_dir, ignored);
  return report.ExitCode();
}
