// Calls of OpenAiCompatEmbeddingClient (batches of 16 texts of 800 bytes,
// and single texts) to a loopback service answering canned 1,536-d vectors,
// against a raw baseline in the same run: a bare cpp-httplib Client per call
// posting the same prebuilt body, with nlohmann reading the reply into
// floats (the client also opens a connection per call). A raw client on
// one keep-alive connection is shown for reference. The service and every
// raw client set TCP_NODELAY, as a competent hand-written client does, so
// that no side waits on delayed acknowledgements. Prints calls/s and p50/p95
// latency of each for information, and per request shape one figure: the
// client/raw rate over paired rounds (the sides back to back, the order
// alternating; median of per-round ratios), target at least 0.9. Both sides
// must read the same vectors (count and values) or the run fails with exit
// code 3; --plant-mismatch makes the raw side drop a vector.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/rate_report.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"

namespace {

using json = nlohmann::json;
using vexa::modules::knowledge::EmbedRequest;
using vexa::modules::knowledge::OpenAiCompatEmbeddingClient;
using vexa::modules::knowledge::OpenAiCompatEmbeddingConfig;

constexpr int kDims = 1536;
constexpr size_t kBatch = 16;
constexpr size_t kTextBytes = 800;
constexpr double kTargetRatio = 0.9;
constexpr char kModel[] = "bench-embed";
constexpr int kPairedRounds = 15;
constexpr int kCallsPerRound = 40;

bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_model_client_bench");
  return figures;
}

std::string CannedReply(size_t count) {
  json data = json::array();
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> vector(kDims);
    for (int d = 0; d < kDims; ++d) {
      vector[static_cast<size_t>(d)] =
          static_cast<float>((static_cast<int>(i) * 31 + d) % 97) / 97.0f - 0.5f;
    }
    data.push_back({{"embedding", vector}, {"index", i}, {"object", "embedding"}});
  }
  return json{{"data", data}, {"model", kModel}}.dump();
}

// The loopback embeddings service: a batch body gets the 16-vector reply,
// a single one the one-vector reply.
class Service {
 public:
  Service() : batch_reply_(CannedReply(kBatch)), single_reply_(CannedReply(1)) {
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const bool batch = req.body.rfind("{\"input\":[", 0) == 0;
      res.set_content(batch ? batch_reply_ : single_reply_, "application/json");
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string batch_reply_;
  std::string single_reply_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Service& TheService() {
  static Service service;
  return service;
}

std::string Text(size_t i) {
  std::string text;
  while (text.size() < kTextBytes) text += "chunk " + std::to_string(i) + " of the handbook text; ";
  text.resize(kTextBytes);
  return text;
}

std::vector<EmbedRequest> Requests(size_t count) {
  std::vector<EmbedRequest> requests(count);
  for (size_t i = 0; i < count; ++i) {
    requests[i].model = kModel;
    requests[i].text = Text(i);
  }
  return requests;
}

// The body the client sends for `requests`, prebuilt for the baseline.
std::string Body(const std::vector<EmbedRequest>& requests) {
  json inputs = json::array();
  for (const EmbedRequest& r : requests) inputs.push_back(r.text);
  return json{{"input", requests.size() == 1 ? json(requests[0].text) : inputs}, {"model", kModel}}
      .dump();
}

// The reply read the way the client reads it (the same nlohmann call), so
// the ratio measures the client's own work around the exchange.
std::vector<std::vector<float>> ParseVectors(const std::string& body) {
  const json reply = json::parse(body, nullptr, false);
  std::vector<std::vector<float>> vectors;
  bool first = true;
  for (const json& element : reply["data"]) {
    // The planted mismatch drops the first vector of every reply.
    if (std::exchange(first, false) && planted_mismatch) continue;
    std::vector<float> vector;
    vector.reserve(element["embedding"].size());
    for (const json& v : element["embedding"]) vector.push_back(v.get<float>());
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

// Call latencies of each benchmark function over all its runs, for the summary.
std::map<std::string, std::vector<double>>& Latencies() {
  static std::map<std::string, std::vector<double>> kept;
  return kept;
}

// The p50 and p95 of sorted samples.
std::pair<double, double> Percentiles(const std::vector<double>& sorted) {
  return {sorted[sorted.size() / 2], sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)]};
}

template <typename Call>
void TimedLoop(benchmark::State& state, const char* name, Call call) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  const auto [p50, p95] = Percentiles(micros);
  state.counters["p50_us"] = p50;
  state.counters["p95_us"] = p95;
  state.SetItemsProcessed(state.iterations());
  std::vector<double>& all = Latencies()[name];
  all.insert(all.end(), micros.begin(), micros.end());
}

OpenAiCompatEmbeddingClient& Client() {
  static OpenAiCompatEmbeddingClient client([] {
    OpenAiCompatEmbeddingConfig config;
    config.base_url = "http://127.0.0.1:" + std::to_string(TheService().port()) + "/v1";
    config.model = kModel;
    config.timeout_ms = 10000;
    return config;
  }());
  return client;
}

void BM_ClientBatch16(benchmark::State& state) {
  const std::vector<EmbedRequest> requests = Requests(kBatch);
  TimedLoop(state, "BM_ClientBatch16", [&] {
    auto result = Client().EmbedBatch(requests);
    benchmark::DoNotOptimize(result);
    return result.ok() && result.value.size() == kBatch;
  });
}

void BM_ClientSingle(benchmark::State& state) {
  const std::vector<EmbedRequest> requests = Requests(1);
  TimedLoop(state, "BM_ClientSingle", [&] {
    auto result = Client().Embed(requests[0]);
    benchmark::DoNotOptimize(result);
    return result.ok();
  });
}

// A digest of vectors: their count and the sum of their values weighted by
// position, so that two sides that read the same vectors agree.
struct VectorDigest {
  long long count = 0;
  long long weighted = 0;  // sum of value * (index + 1), in millionths
};

template <typename Vectors>
VectorDigest DigestOf(const Vectors& vectors) {
  VectorDigest digest;
  long long position = 0;
  for (const auto& vector : vectors) {
    ++digest.count;
    for (float v : vector) {
      digest.weighted += static_cast<long long>(static_cast<double>(v) * 1e6) * (++position % 7);
    }
  }
  return digest;
}

VectorDigest& LastRawDigest() {
  static VectorDigest digest;
  return digest;
}

httplib::Client FreshRawClient() {
  httplib::Client client("127.0.0.1", TheService().port());
  client.set_tcp_nodelay(true);
  return client;
}

bool RawPost(httplib::Client& client, const std::string& body, size_t expect) {
  httplib::Result result = client.Post("/v1/embeddings", body, "application/json");
  if (!result || result->status != 200) return false;
  auto vectors = ParseVectors(result->body);
  benchmark::DoNotOptimize(vectors);
  LastRawDigest() = DigestOf(vectors);
  return planted_mismatch || vectors.size() == expect;
}

void RawFreshClient(benchmark::State& state, const char* name, size_t count) {
  const std::string body = Body(Requests(count));
  TimedLoop(state, name, [&] {
    httplib::Client client = FreshRawClient();
    return RawPost(client, body, count);
  });
}

void RawKeepAlive(benchmark::State& state, const char* name, size_t count) {
  const std::string body = Body(Requests(count));
  httplib::Client client = FreshRawClient();
  client.set_keep_alive(true);
  TimedLoop(state, name, [&] { return RawPost(client, body, count); });
}

void BM_RawBatch16(benchmark::State& state) { RawFreshClient(state, "BM_RawBatch16", kBatch); }
void BM_RawSingle(benchmark::State& state) { RawFreshClient(state, "BM_RawSingle", 1); }
void BM_RawKeepAliveBatch16(benchmark::State& state) {
  RawKeepAlive(state, "BM_RawKeepAliveBatch16", kBatch);
}
void BM_RawKeepAliveSingle(benchmark::State& state) {
  RawKeepAlive(state, "BM_RawKeepAliveSingle", 1);
}

BENCHMARK(BM_ClientBatch16)->UseRealTime();
BENCHMARK(BM_RawBatch16)->UseRealTime();
BENCHMARK(BM_RawKeepAliveBatch16)->UseRealTime();
BENCHMARK(BM_ClientSingle)->UseRealTime();
BENCHMARK(BM_RawSingle)->UseRealTime();
BENCHMARK(BM_RawKeepAliveSingle)->UseRealTime();

void PrintLine(const ondrik::bench::RateCollector& collector, const char* label, const char* name) {
  const auto it = Latencies().find(name);
  if (it == Latencies().end() || it->second.empty()) return;
  std::sort(it->second.begin(), it->second.end());
  const auto [p50, p95] = Percentiles(it->second);
  std::printf("  %-26s %9.0f calls/s  p50 %8.0f us  p95 %8.0f us\n", label, collector.rate(name),
              p50, p95);
}

// Calls per second of `calls` calls of `call`; 0 when one failed.
template <typename Call>
double CallsPerSecond(int calls, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) return 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? calls / seconds : 0;
}

// The client against the raw per-call client over paired rounds, after a
// check that both read the same vectors.
void PairedFigure(const char* what, size_t count) {
  const std::vector<EmbedRequest> requests = Requests(count);
  const std::string body = Body(requests);
  auto client_call = [&] {
    if (count == 1) {
      auto result = Client().Embed(requests[0]);
      return result.ok();
    }
    auto result = Client().EmbedBatch(requests);
    return result.ok() && result.value.size() == count;
  };
  auto raw_call = [&] {
    httplib::Client client = FreshRawClient();
    return RawPost(client, body, count);
  };
  VectorDigest ours;
  if (count == 1) {
    auto result = Client().Embed(requests[0]);
    if (result.ok()) ours = DigestOf(std::vector<std::vector<float>>{result.value.vector});
  } else {
    auto result = Client().EmbedBatch(requests);
    if (result.ok()) {
      std::vector<std::vector<float>> vectors;
      for (const auto& embedding : result.value) vectors.push_back(embedding.vector);
      ours = DigestOf(vectors);
    }
  }
  raw_call();
  const VectorDigest base = LastRawDigest();
  Report().CheckSame(std::string(what) + ": vectors read", ours.count, base.count);
  Report().CheckSame(std::string(what) + ": vector values", ours.weighted, base.weighted);
  Report().AtLeast(std::string(what) + " client/raw calls per second", kTargetRatio,
                   ondrik::bench::PairedRatio(
                       kPairedRounds, [&] { return CallsPerSecond(kCallsPerRound, client_call); },
                       [&] { return CallsPerSecond(kCallsPerRound, raw_call); }));
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheService();
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\nBatches of %zu texts of %zu bytes, %d-d replies:\n", kBatch, kTextBytes, kDims);
  PrintLine(collector, "client EmbedBatch", "BM_ClientBatch16");
  PrintLine(collector, "raw Client per call", "BM_RawBatch16");
  PrintLine(collector, "raw keep-alive (reference)", "BM_RawKeepAliveBatch16");
  std::printf("Single texts of %zu bytes:\n", kTextBytes);
  PrintLine(collector, "client Embed", "BM_ClientSingle");
  PrintLine(collector, "raw Client per call", "BM_RawSingle");
  PrintLine(collector, "raw keep-alive (reference)", "BM_RawKeepAliveSingle");
  PairedFigure("batch of 16", kBatch);
  PairedFigure("single text", 1);
  return Report().ExitCode();
}
