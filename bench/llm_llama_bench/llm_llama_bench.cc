// Generation rate of the llama.cpp engine against a raw llama.cpp loop.
//
// Both sides run one tiny model (written at start-up by the mk_tiny_gguf
// writer) with a context of 8192 tokens, batches of 2048, 4 threads and
// greedy sampling, on one rendered chat prompt, for at most 256 tokens:
//   A  the engine's Stream, its sink counting pieces and stamping the first
//      and the last OnDelta;
//   B  a raw loop over the same context parameters and prompt tokens: a
//      greedy sampler chain, llama_decode and llama_token_to_piece, stamped
//      at the first and the last sampled token.
// Tokens per second = tokens after the first / (last stamp - first stamp).
// The two run interleaved, round by round, so machine noise hits them alike.
// Prints the medians, A/B and whether A/B >= 0.97 (the target), and the
// time to the first token of each (no target). Both sides must produce the
// same number of tokens and the same text, or the run fails with exit code
// 3; --plant-mismatch makes the raw loop stop one token early.
#include <benchmark/benchmark.h>
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "ondrik/test_support/temp_dir.h"
#include "src/llama_prompt.h"
#include "tiny_gguf.h"
#include "vexa/modules/llm/llama_cpp_engine.h"
#include "vexa/modules/llm/llm_interfaces.h"

namespace llm = vexa::modules::llm;
using Clock = std::chrono::steady_clock;
using ondrik::bench::Median;

namespace {

bool planted_mismatch = false;

constexpr int kRounds = 10;
constexpr int32_t kMaxTokens = 256;
constexpr uint32_t kContextTokens = 8192;
constexpr uint32_t kBatchTokens = 2048;
constexpr int32_t kThreads = 4;
constexpr double kTargetRatio = 0.97;
// llama.cpp's log at warnings and errors only: its model and context
// reports (a thousand lines a run) would drown the report. A continued line
// keeps the level of the line it continues.
void WarningsOnly(ggml_log_level level, const char* text, void*) {
  static ggml_log_level last = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) last = level;
  if (last >= GGML_LOG_LEVEL_WARN && last != GGML_LOG_LEVEL_CONT) std::fputs(text, stderr);
}

// Weights whose greedy reply to the prompt below runs the full 256 tokens
// (with the writer's default seed it meets an end token after 69).
constexpr uint32_t kModelSeed = 4;
constexpr const char* kPromptText =
    "Write a long story about a lighthouse keeper, the sea and the ships that pass at night.";

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One measured generation.
struct Run {
  int tokens = 0;
  double first_token_ms = 0;  // from the request to the first token
  double span_ms = 0;         // from the first to the last token
  std::string text;           // the pieces, joined
  double Rate() const { return tokens > 1 && span_ms > 0 ? (tokens - 1) * 1000.0 / span_ms : 0; }
};

// A sink that only counts pieces and stamps the first and the last.
class StampingSink : public llm::ILlmStreamSink {
 public:
  explicit StampingSink(Clock::time_point start) : start_(start) {}
  void OnStarted(const std::string&, const std::string&) override {}
  void OnDelta(const std::string& piece, int64_t) override {
    last_ = Clock::now();
    if (pieces_++ == 0) first_ = last_;
    text_ += piece;
  }
  void OnToolCalls(const std::string&) override {}
  void OnCompleted(const std::string&, const llm::TokenUsage&) override {}
  void OnError(const llm::LlmError& error) override { error_ = error.message; }

  Run Result() const { return {pieces_, Ms(start_, first_), Ms(first_, last_), text_}; }
  const std::string& error() const { return error_; }

 private:
  Clock::time_point start_;
  Clock::time_point first_{};
  Clock::time_point last_{};
  int pieces_ = 0;
  std::string text_;
  std::string error_;
};

// The context parameters the engine makes for this model and configuration.
llama_context_params ContextParams() {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = kContextTokens;
  params.n_batch = kBatchTokens;
  params.n_ubatch = kBatchTokens;
  return params;
}

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// The baseline: what any greedy generation over these tokens must do.
Run RawGreedyLoop(llama_model* model, std::vector<llama_token> prompt, std::string* error) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const Clock::time_point start = Clock::now();
  std::unique_ptr<llama_context, ContextFree> context(
      llama_init_from_model(model, ContextParams()));
  if (!context) {
    *error = "llama_init_from_model failed";
    return {};
  }
  llama_set_n_threads(context.get(), kThreads, kThreads);
  std::unique_ptr<llama_sampler, SamplerFree> sampler(
      llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  Run run;
  Clock::time_point first{};
  Clock::time_point last{};
  char piece[256];
  llama_token token = 0;
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  // The planted mismatch stops one token short.
  const int max_tokens = planted_mismatch ? kMaxTokens - 1 : kMaxTokens;
  for (int generated = 0; generated < max_tokens; ++generated) {
    if (llama_decode(context.get(), batch) != 0) {
      *error = "llama_decode failed";
      return {};
    }
    token = llama_sampler_sample(sampler.get(), context.get(), -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    last = Clock::now();
    if (run.tokens++ == 0) first = last;
    const int32_t length = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
    if (length > 0) run.text.append(piece, static_cast<std::size_t>(length));
    batch = llama_batch_get_one(&token, 1);
  }
  run.first_token_ms = Ms(start, first);
  run.span_ms = Ms(first, last);
  return run;
}

struct Summary {
  bool measured = false;
  double engine_rate = 0, raw_rate = 0;
  double engine_ttft_ms = 0, raw_ttft_ms = 0;
  int engine_tokens = 0, raw_tokens = 0;
  bool same_text = true;  // every round's texts agreed
};
Summary summary;

// Each round's rates of both sides, for the per-round ratios.
std::vector<double> round_engine_rates, round_raw_rates;

void BM_StreamVersusRawLoopInterleaved(benchmark::State& state) {
  ondrik::test_support::TempDir dir;
  ondrik::tools::TinyModelOptions options;
  options.vocab_path = ONDRIK_LLAMA_VOCAB_DIR "/ggml-vocab-llama-spm.gguf";
  options.out_path = dir.File("tiny.gguf");
  options.n_ctx = kContextTokens;
  options.seed = kModelSeed;
  std::string error;
  if (!ondrik::tools::WriteTinyModel(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }

  llm::LlamaCppConfig config;
  config.n_ctx = static_cast<int32_t>(kContextTokens);
  config.n_threads = kThreads;
  std::shared_ptr<llm::IInferenceEngine> engine = llm::CreateLlamaCppEngine(config);
  llm::ModelManifest manifest;
  manifest.model_id = "tiny";
  manifest.artifact_path = options.out_path;
  manifest.engine_kind = llm::kEngineKindLlamaCpp;
  manifest.engine_class = llm::kEngineClassLlamaCpp;
  manifest.context_length = static_cast<int32_t>(kContextTokens);
  if (llm::LlmError loaded = engine->Load(manifest); !loaded.ok()) {
    state.SkipWithError(loaded.message.c_str());
    return;
  }
  llm::LlmRequest request;
  request.messages.push_back({"user", kPromptText, "", "", ""});
  request.max_tokens = kMaxTokens;
  request.temperature = 0;

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelFree> raw_model(
      llama_model_load_from_file(options.out_path.c_str(), model_params));
  if (!raw_model) {
    state.SkipWithError("the raw loop cannot load the model");
    return;
  }
  const std::vector<llama_token> prompt = llm::TokenizePrompt(
      llama_model_get_vocab(raw_model.get()), llm::BuildChatPrompt(raw_model.get(), request));

  std::vector<double> engine_rates, raw_rates, engine_ttft, raw_ttft;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Every other round the baseline goes first, so that whatever the
      // order itself costs (caches, the threads' wake-up) falls on both.
      Run a;
      Run b;
      if (round % 2 == 1) b = RawGreedyLoop(raw_model.get(), prompt, &error);
      llm::CancelToken token;
      StampingSink sink(Clock::now());
      if (llm::LlmError streamed = engine->Stream(manifest, request, sink, token); !streamed.ok()) {
        state.SkipWithError(streamed.message.c_str());
        return;
      }
      a = sink.Result();
      if (round % 2 == 0) b = RawGreedyLoop(raw_model.get(), prompt, &error);
      if (!error.empty() || a.tokens < 2 || b.tokens < 2) {
        state.SkipWithError(error.empty() ? "a side produced fewer than 2 tokens" : error.c_str());
        return;
      }
      engine_rates.push_back(a.Rate());
      raw_rates.push_back(b.Rate());
      engine_ttft.push_back(a.first_token_ms);
      raw_ttft.push_back(b.first_token_ms);
      summary.engine_tokens = a.tokens;
      summary.raw_tokens = b.tokens;
      if (a.text != b.text) summary.same_text = false;
    }
  }
  summary.measured = true;
  round_engine_rates = engine_rates;
  round_raw_rates = raw_rates;
  summary.engine_rate = Median(engine_rates);
  summary.raw_rate = Median(raw_rates);
  summary.engine_ttft_ms = Median(engine_ttft);
  summary.raw_ttft_ms = Median(raw_ttft);
  state.counters["A_tokens_per_s"] = summary.engine_rate;
  state.counters["B_tokens_per_s"] = summary.raw_rate;
  state.counters["prompt_tokens"] = static_cast<double>(prompt.size());
}

BENCHMARK(BM_StreamVersusRawLoopInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  llama_log_set(WarningsOnly, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!summary.measured || summary.raw_rate <= 0) return 1;
  const double ratio = summary.engine_rate / summary.raw_rate;
  std::printf("\n%d interleaved rounds, medians (tokens after the first / time first to last):\n",
              kRounds);
  std::printf("  A engine Stream          %8.1f tokens/s (%d pieces)\n", summary.engine_rate,
              summary.engine_tokens);
  std::printf("  B raw llama.cpp loop     %8.1f tokens/s (%d tokens)\n", summary.raw_rate,
              summary.raw_tokens);
  ondrik::bench::ProgramFigures().CheckSame("tokens after the first, engine and raw",
                                            summary.engine_tokens, summary.raw_tokens);
  ondrik::bench::ProgramFigures().Check("same text from engine and raw in every round",
                                        summary.same_text);
  (void)ratio;
  ondrik::bench::ProgramFigures().AtLeast(
      "engine/raw llama.cpp tokens per second", kTargetRatio,
      ondrik::bench::RoundRatios(round_engine_rates, round_raw_rates, 1));
  std::printf("  time to first token: A %.2f ms, B %.2f ms (no target)\n", summary.engine_ttft_ms,
              summary.raw_ttft_ms);
  return ondrik::bench::ProgramFigures().ExitCode();
}
