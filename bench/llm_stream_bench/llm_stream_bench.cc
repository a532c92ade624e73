// OnDelta throughput of StreamPipeline, side by side with a raw loop that
// builds the same DELTA event by hand and calls the same emitter.
//
// Every iteration streams kPieces pieces through a fresh pipeline. The
// figure is the ratio of time per event over paired rounds (the two cases
// back to back, the order alternating; median of per-round ratios), target:
// the pipeline at most 2.5x the raw loop. Before the rounds, one pass of
// each side must hand the emitter the same DELTA events (count and bytes),
// or the run fails with exit code 3; --plant-mismatch makes the raw loop
// drop its last piece. Further lines, paired the same way and without
// target, set variants of the pipeline against the same raw loop: no
// emitter (queue mode), 1-byte pieces of 3-byte characters, and aggregation
// with a 64-byte threshold (their work differs from the raw loop's by
// design, so they carry no same-work check).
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
constexpr int kPairedRounds = 10;
constexpr int kVariantRounds = 5;

bool planted_mismatch = false;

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

// The raw loop: one DELTA event built by hand per piece, handed to the
// emitter.
void RawDeltas(const std::vector<std::string>& pieces, const llm::StreamEmitter& emitter) {
  uint64_t seq = 0;
  // The planted mismatch leaves out the last piece.
  const std::size_t count = planted_mismatch ? pieces.size() - 1 : pieces.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& piece = pieces[i];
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

void BM_RawDeltaBaseline(benchmark::State& state) {
  uint64_t bytes = 0;
  const llm::StreamEmitter emitter = CountingEmitter(&bytes);
  const std::vector<std::string>& pieces = AsciiPieces();
  for (auto _ : state) RawDeltas(pieces, emitter);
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

// The DELTA events one pass of a side hands the emitter: their count and
// the bytes of their deltas.
struct Deltas {
  long long events = 0;
  long long bytes = 0;
};

llm::StreamEmitter DeltaCounter(Deltas* seen) {
  return [seen](const llm::RuntimeEvent& event) {
    if (event.type != llm::RuntimeEventType::DELTA) return;
    ++seen->events;
    seen->bytes += static_cast<long long>(event.delta.size());
  };
}

Deltas PipelinePass(const std::vector<std::string>& pieces) {
  Deltas seen;
  llm::StreamEmitterScope scope(DeltaCounter(&seen));
  llm::StreamPipeline pipeline(Config(0, 0, kQueueLimit));
  pipeline.SetContext(kContextA, kContextB, kContextC);
  pipeline.OnStarted(kModelId, kVersion);
  int64_t index = 0;
  for (const std::string& piece : pieces) pipeline.OnDelta(piece, index++);
  return seen;
}

Deltas RawPass(const std::vector<std::string>& pieces) {
  Deltas seen;
  RawDeltas(pieces, DeltaCounter(&seen));
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  const Deltas ours = PipelinePass(AsciiPieces());
  const Deltas base = RawPass(AsciiPieces());
  figures.CheckSame("DELTA events, pipeline and raw loop", ours.events, base.events);
  figures.CheckSame("DELTA bytes, pipeline and raw loop", ours.bytes, base.bytes);
  figures.AtMost(
      "stream deltas time per item pipeline/raw loop", kTargetRatio,
      ondrik::bench::PairedTimeRatio(kPairedRounds, "BM_PipelineDelta", "BM_RawDeltaBaseline"));
  const std::pair<const char*, const char*> variants[] = {
      {"BM_PipelineQueueMode", "no emitter (queue mode)"},
      {"BM_PipelineSplitCjk", "1-byte pieces of 3-byte characters"},
      {"BM_PipelineAggregate64", "aggregate 1, min_aggregate_chars 64"},
  };
  for (const auto& [name, label] : variants) {
    figures.Info(std::string(label) + ", time per item pipeline/raw",
                 ondrik::bench::PairedTimeRatio(kVariantRounds, name, "BM_RawDeltaBaseline"), "x");
  }
  benchmark::Shutdown();
  return figures.ExitCode();
}
