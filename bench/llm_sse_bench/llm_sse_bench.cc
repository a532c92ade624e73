// Streamed chat completions from a loopback peer that sends 200,000 chunk
// events (16-byte contents, about 130 bytes each) in 16 KiB chunks:
//   A  the engine's Stream into a sink that does nothing;
//   B  a raw Client::send whose receiver splits lines and parses each
//      "data:" payload with nlohmann (the least any reader must do);
//   C  a raw receiver that discards the bytes (the transport alone).
// Prints events/s and MB/s of each, A/B against the target A >= 0.9 x B,
// and A/C for reference.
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

// One whole stream through the engine; true when every event arrived.
bool EngineStreamOnce() {
  ModelManifest manifest;
  manifest.model_id = "m";
  LlmRequest request;
  request.messages = {LlmMessage{"user", "hi", "", "", ""}};
  request.max_tokens = 16;
  request.top_p = 1.0;
  CountingSink sink;
  CancelToken token;
  const LlmError error = Engine().Stream(manifest, request, sink, token);
  return error.ok() && sink.deltas == kEvents;
}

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

// One whole stream read by the raw parsing receiver.
bool RawParseOnce() {
  std::string buffer;
  int64_t events = 0;
  const bool ok = RawStream([&](const char* data, size_t length) {
    buffer.append(data, length);
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (line.substr(0, 6) != "data: " || line == "data: [DONE]") continue;
      const nlohmann::json event = nlohmann::json::parse(line.substr(6));
      benchmark::DoNotOptimize(event);
      ++events;
    }
    buffer.erase(0, start);
    return true;
  });
  return ok && events == kEvents;
}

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

double SecondsOf(bool (*once)()) {
  const auto start = std::chrono::steady_clock::now();
  if (!once()) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A/B measured in pairs of back-to-back streams, the order alternating every
// round, so that the load of a shared machine falls on both alike; the median
// of the per-round ratios.
double PairedMedianRatio() {
  std::vector<double> ratios;
  for (int round = 0; round < kPairedRounds; ++round) {
    double a = 0;
    double b = 0;
    if (round % 2 == 0) {
      a = SecondsOf(EngineStreamOnce);
      b = SecondsOf(RawParseOnce);
    } else {
      b = SecondsOf(RawParseOnce);
      a = SecondsOf(EngineStreamOnce);
    }
    if (a > 0 && b > 0) ratios.push_back(b / a);
  }
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThePeer();
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double bytes_per_event = static_cast<double>(ThePeer().bytes()) / kEvents;
  const double a = collector.rate("BM_EngineStream");
  const double b = collector.rate("BM_RawParse");
  const double c = collector.rate("BM_RawDiscard");
  std::printf("\n%d events of %.0f bytes on average, in %zu-byte chunks:\n", kEvents,
              bytes_per_event, kChunkBytes);
  const struct {
    const char* label;
    double rate;
  } lines[] = {{"A engine Stream", a}, {"B raw split + json::parse", b}, {"C raw discard", c}};
  for (const auto& line : lines) {
    std::printf("  %-28s %10.0f events/s %8.1f MB/s\n", line.label, line.rate,
                line.rate * bytes_per_event / 1e6);
  }
  if (a > 0 && b > 0) {
    std::printf("A/B = %.3f (target >= %.1f): %s\n", a / b, kTargetRatio,
                a / b >= kTargetRatio ? "within target" : "below target");
  }
  if (a > 0 && c > 0) std::printf("A/C = %.3f (no target)\n", a / c);
  const double paired = PairedMedianRatio();
  std::printf("A/B over %d paired rounds (median) = %.3f (target >= %.1f): %s\n", kPairedRounds,
              paired, kTargetRatio, paired >= kTargetRatio ? "within target" : "below target");
  return 0;
}
