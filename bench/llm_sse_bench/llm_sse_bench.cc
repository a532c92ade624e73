// Streamed chat completions from a loopback peer that sends 200,000 chunk
// events (16-byte contents, about 130 bytes each) in 16 KiB chunks:
//   A  the engine's Stream into a sink that does nothing;
//   B  a raw Client::send whose receiver splits lines and parses each
//      "data:" payload with nlohmann (the least any reader must do);
//   C  a raw receiver that discards the bytes (the transport alone).
// B is what a competent hand-written reader of the same stream does. Prints
// events/s and MB/s of each for information, and one figure: A/B over paired
// rounds (A and B back to back, the order alternating; median of the
// per-round ratios), target A >= 0.9 x B. Both sides must see every event of
// the stream, or the run fails with exit code 3; --plant-mismatch makes the
// raw reader drop the last event, to show that the check fails.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/rate_report.h"
#include "src/openai_compat_engine.h"

namespace {

using vexa::modules::llm::CancelToken;
using vexa::modules::llm::ILlmStreamSink;
using vexa::modules::llm::LlmError;
using vexa::modules::llm::LlmMessage;
using vexa::modules::llm::LlmRequest;
using vexa::modules::llm::ModelManifest;
using vexa::modules::llm::OpenAiCompatConfig;
using vexa::modules::llm::OpenAiCompatEngine;
using vexa::modules::llm::TokenUsage;

constexpr int kEvents = 200000;
constexpr size_t kChunkBytes = 16 * 1024;
constexpr double kTargetRatio = 0.9;
constexpr int kPairedRounds = 20;

bool planted_mismatch = false;

std::string EventText(int i) {
  char content[17];
  std::snprintf(content, sizeof content, "tok%013d", i);
  return std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + content +
         "\"},\"index\":0}],"
         "\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\"}\n\n";
}

std::string StreamBody() {
  std::string body;
  body.reserve(static_cast<size_t>(kEvents) * 140);
  for (int i = 0; i < kEvents; ++i) body += EventText(i);
  body += "data: [DONE]\n\n";
  return body;
}

class Peer {
 public:
  Peer() : body_(StreamBody()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this](size_t, httplib::DataSink& sink) {
            for (size_t at = 0; at < body_.size(); at += kChunkBytes) {
              const size_t n = std::min(kChunkBytes, body_.size() - at);
              if (!sink.write(body_.data() + at, n)) return false;
            }
            sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  size_t bytes() const { return body_.size(); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

class CountingSink : public ILlmStreamSink {
 public:
  void OnStarted(const std::string&, const std::string&) override {}
  void OnDelta(const std::string&, int64_t) override { ++deltas; }
  void OnToolCalls(const std::string&) override {}
  void OnCompleted(const std::string&, const TokenUsage&) override {}
  void OnError(const LlmError&) override {}
  int64_t deltas = 0;
};

const std::string& RequestBody() {
  static const std::string body =
      R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":0.0,"top_p":1.0})";
  return body;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ThePeer().bytes()));
}

OpenAiCompatEngine& Engine() {
  static OpenAiCompatEngine engine([] {
    OpenAiCompatConfig config;
    config.base_url = "http://127.0.0.1:" + std::to_string(ThePeer().port());
    config.timeout_ms = 30000;
    return config;
  }());
  return engine;
}

// One whole stream through the engine: the deltas it delivered, or -1 when
// the stream failed.
int64_t EngineStreamCount() {
  ModelManifest manifest;
  manifest.model_id = "m";
  LlmRequest request;
  request.messages = {LlmMessage{"user", "hi", "", "", ""}};
  request.max_tokens = 16;
  request.top_p = 1.0;
  CountingSink sink;
  CancelToken token;
  const LlmError error = Engine().Stream(manifest, request, sink, token);
  return error.ok() ? sink.deltas : -1;
}

bool EngineStreamOnce() { return EngineStreamCount() == kEvents; }

void BM_EngineStream(benchmark::State& state) {
  for (auto _ : state) {
    if (!EngineStreamOnce()) {
      state.SkipWithError("stream failed");
      return;
    }
  }
  Finish(state);
}

// A raw streamed POST; `receiver` gets every piece of the body.
template <typename Receiver>
bool RawStream(Receiver&& receiver) {
  httplib::Client client("127.0.0.1", ThePeer().port());
  client.set_read_timeout(30);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = RequestBody();
  req.content_receiver = [&receiver](const char* data, size_t length, uint64_t, uint64_t) {
    return receiver(data, length);
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  return client.send(req, res, error) && res.status == 200;
}

// One whole stream read by the raw parsing receiver: the events it parsed,
// or -1 when the stream failed.
int64_t RawParseCount() {
  std::string buffer;
  int64_t events = 0;
  const bool ok = RawStream([&](const char* data, size_t length) {
    buffer.append(data, length);
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (line.substr(0, 6) != "data: " || line == "data: [DONE]") continue;
      if (planted_mismatch && events == kEvents - 1) continue;
      const nlohmann::json event = nlohmann::json::parse(line.substr(6));
      benchmark::DoNotOptimize(event);
      ++events;
    }
    buffer.erase(0, start);
    return true;
  });
  return ok ? events : -1;
}

bool RawParseOnce() { return RawParseCount() == kEvents; }

void BM_RawParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!RawParseOnce()) {
      state.SkipWithError("raw stream failed");
      return;
    }
  }
  Finish(state);
}

void BM_RawDiscard(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    const bool ok = RawStream([&](const char*, size_t length) {
      bytes += length;
      return true;
    });
    if (!ok || bytes != ThePeer().bytes()) {
      state.SkipWithError("raw stream failed");
      return;
    }
  }
  Finish(state);
}

BENCHMARK(BM_EngineStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawDiscard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("llm_sse_bench");
  return figures;
}

// Events per second of one whole stream; 0 when it failed. Checks that the
// stream delivered every event.
double EventsPerSecond(int64_t (*count)(), const char* side) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t events = count();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report().CheckSame(std::string(side) + ": events of the stream", events, kEvents);
  return events > 0 && seconds > 0 ? static_cast<double>(events) / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThePeer();
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double bytes_per_event = static_cast<double>(ThePeer().bytes()) / kEvents;
  std::printf("\n%d events of %.0f bytes on average, in %zu-byte chunks:\n", kEvents,
              bytes_per_event, kChunkBytes);
  const struct {
    const char* label;
    const char* name;
  } lines[] = {{"A engine Stream", "BM_EngineStream"},
               {"B raw split + json::parse", "BM_RawParse"},
               {"C raw discard", "BM_RawDiscard"}};
  for (const auto& line : lines) {
    Report().Info(line.label, ondrik::bench::Single(collector.rate(line.name)), " events/s");
  }
  const ondrik::bench::Spread paired = ondrik::bench::PairedRatio(
      kPairedRounds, [] { return EventsPerSecond(EngineStreamCount, "engine"); },
      [] { return EventsPerSecond(RawParseCount, "raw"); });
  Report().AtLeast("A/B engine/raw events per second", kTargetRatio, paired);
  return Report().ExitCode();
}
