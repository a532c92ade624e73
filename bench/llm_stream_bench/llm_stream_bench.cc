// OnDelta throughput of StreamPipeline, side by side with a raw loop that
// builds the same DELTA event by hand and calls the same emitter.
//
// Every iteration streams kPieces pieces through a fresh pipeline. The
// summary prints both rates in events per second and the ratio of time per
// event (target: the pipeline at most 2.5x the raw loop). Further lines,
// without target: no emitter (queue mode), 1-byte pieces of 3-byte
// characters, and aggregation with a 64-byte threshold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ondrik/bench/rate_report.h"
#include "vexa/modules/llm/llm_types.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace llm = vexa::modules::llm;

namespace {

constexpr int64_t kPieces = 1'000'000;
constexpr double kTargetRatio = 2.5;
constexpr uint64_t kQueueLimit = 4096;

const std::string kContextA = "tenant-0001";
const std::string kContextB = "session-0042";
const std::string kContextC = "request-7";
const std::string kModelId = "fake-chat";
const std::string kVersion = "v1";

// The emitter both sides call: it touches the event so that building it
// cannot be optimised away.
llm::StreamEmitter CountingEmitter(uint64_t* bytes) {
  return [bytes](const llm::RuntimeEvent& event) { *bytes += event.delta.size() + event.seq; };
}

llm::StreamPipelineConfig Config(int32_t aggregate, int32_t min_chars, uint64_t max_queued) {
  llm::StreamPipelineConfig config;
  config.aggregate = aggregate;
  config.min_aggregate_chars = min_chars;
  config.max_queued_events = max_queued;
  return config;
}

void StreamPieces(benchmark::State& state, const llm::StreamPipelineConfig& config,
                  const std::vector<std::string>& pieces, bool with_emitter) {
  uint64_t bytes = 0;
  llm::StreamEmitterScope scope(with_emitter ? CountingEmitter(&bytes) : llm::StreamEmitter());
  for (auto _ : state) {
    llm::StreamPipeline pipeline(config);
    pipeline.SetContext(kContextA, kContextB, kContextC);
    pipeline.OnStarted(kModelId, kVersion);
    int64_t index = 0;
    for (const std::string& piece : pieces) pipeline.OnDelta(piece, index++);
    benchmark::DoNotOptimize(pipeline.DropTotal());
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pieces.size()));
}

const std::vector<std::string>& AsciiPieces() {
  static const std::vector<std::string> pieces(kPieces, "abcd");
  return pieces;
}

const std::vector<std::string>& SplitCjkPieces() {
  static const std::vector<std::string> pieces = [] {
    const std::string character = "\xE4\xB8\xAD";
    std::vector<std::string> out;
    out.reserve(kPieces);
    for (int64_t i = 0; i < kPieces; ++i)
      out.push_back(character.substr(static_cast<size_t>(i % 3), 1));
    return out;
  }();
  return pieces;
}

void BM_PipelineDelta(benchmark::State& state) {
  StreamPieces(state, Config(0, 0, kQueueLimit), AsciiPieces(), true);
}

void BM_RawDeltaBaseline(benchmark::State& state) {
  uint64_t bytes = 0;
  const llm::StreamEmitter emitter = CountingEmitter(&bytes);
  const std::vector<std::string>& pieces = AsciiPieces();
  for (auto _ : state) {
    uint64_t seq = 0;
    for (const std::string& piece : pieces) {
      llm::RuntimeEvent event;
      event.type = llm::RuntimeEventType::DELTA;
      event.seq = seq++;
      event.ts_ms = llm::SteadyNowMs();
      event.context_a = kContextA;
      event.context_b = kContextB;
      event.context_c = kContextC;
      event.model_id = kModelId;
      event.version = kVersion;
      event.delta = piece;
      emitter(event);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pieces.size()));
}

void BM_PipelineQueueMode(benchmark::State& state) {
  StreamPieces(state, Config(0, 0, kQueueLimit), AsciiPieces(), false);
}

void BM_PipelineSplitCjk(benchmark::State& state) {
  StreamPieces(state, Config(0, 0, kQueueLimit), SplitCjkPieces(), true);
}

void BM_PipelineAggregate64(benchmark::State& state) {
  StreamPieces(state, Config(1, 64, kQueueLimit), AsciiPieces(), true);
}

BENCHMARK(BM_PipelineDelta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDeltaBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineQueueMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineSplitCjk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineAggregate64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double pipeline = collector.rate("BM_PipelineDelta");
  const double raw = collector.rate("BM_RawDeltaBaseline");
  ondrik::bench::PrintTargetRatio("stream deltas", "pipeline", pipeline, "raw loop", raw,
                                  "events/s", kTargetRatio);
  const std::pair<const char*, const char*> extra[] = {
      {"BM_PipelineQueueMode", "no emitter (queue mode)"},
      {"BM_PipelineSplitCjk", "1-byte pieces of 3-byte characters"},
      {"BM_PipelineAggregate64", "aggregate 1, min_aggregate_chars 64"},
  };
  for (const auto& [name, label] : extra) {
    const double rate = collector.rate(name);
    if (rate > 0 && raw > 0) {
      ondrik::bench::ProgramFigures().Info(std::string(label) + ", time per item pipeline/raw",
                                           ondrik::bench::Single(raw / rate), "x");
    }
  }
  return ondrik::bench::ProgramFigures().ExitCode();
}
