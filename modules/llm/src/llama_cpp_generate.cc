// The llama.cpp engine's generations: Generate and Stream over one shared
// routine that loads on demand, renders and checks the prompt, makes a fresh
// context and samples token by token.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/fake_engine.h"
#include "src/llama_cpp_engine.h"
#include "src/llama_prompt.h"
#include "src/llama_tool_text.h"

namespace vexa::modules::llm {

namespace {

// Turns a request into text with a loaded model. Generate and Stream both go through RunGeneration
// and differ in what they add: Generate looks for tool calls in the finished text, Stream passes
// each piece to the sink as it appears. RunGenerationLocked holds the generation lock and then the
// table lock to its end, so the model entry cannot change under it. It evaluates the prompt in the
// way PlanPromptEvaluation picks, then alternates between decoding the pending tokens and sampling
// the next one.
constexpr int32_t kPieceBufferBytes = 256;
constexpr std::size_t kTextBytesPerToken = 4;
// The seed that makes llama.cpp's distribution sampler draw a random seed.
constexpr uint32_t kRandomSeed = 0xFFFFFFFFu;

LlmError Cancelled(const char* message) {
  return LlmError::Make(LlmErrorCode::CANCELLED, message, false);
}

LlmError Internal(std::string message) {
  return LlmError::Make(LlmErrorCode::INTERNAL, std::move(message), false);
}

LlmError NotLoaded() {
  return LlmError::Make(LlmErrorCode::UNAVAILABLE, "model not loaded", false);
}

// Freeing a chain also frees the samplers added to it, so MakeSampler hands them over and keeps no
// pointers to them.
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// Greedy at a temperature of 0 or less, else temperature then a randomly
// seeded draw. top_p is not used.
SamplerPtr MakeSampler(double temperature) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature <= 0) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  } else {
    // The order matters: the temperature has to reshape the scores before the draw picks from
    // them.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kRandomSeed));
  }
  llama_sampler_reset(chain.get());
  return chain;
}

// Decodes `batch`; on failure clears the context's memory and sets *error.
bool DecodeBatch(llama_context* context, const llama_batch& batch, LlmError* error) {
  const int32_t result = llama_decode(context, batch);
  // Every other result counts as a failure, including the positive codes that llama.cpp uses for
  // milder conditions such as finding no free memory slot.
  if (result == 0) return true;
  if (llama_memory_t memory = llama_get_memory(context)) llama_memory_clear(memory, true);
  if (error != nullptr)
    *error = Internal("llama_decode failed (rc=" + std::to_string(result) + ")");
  return false;
}

// The batch stores the pointer, not the token, so the variable must outlive the batch and keep its
// value until the decode.
llama_batch OneToken(llama_token* token) { return llama_batch_get_one(token, 1); }

TokenUsage UsageFor(std::size_t prompt_tokens, const std::string& text) {
  TokenUsage usage;
  // The prompt figure is the real token count, while the completion is estimated from its bytes:
  // 10 bytes count as 3 tokens, however many were sampled.
  usage.prompt_tokens = static_cast<int32_t>(
      std::min<std::size_t>(prompt_tokens, std::numeric_limits<int32_t>::max()));
  usage.completion_tokens = EstimateTokens(text);
  // Added in 64 bits, because a prompt count already at the int32 maximum plus any completion
  // would overflow.
  const int64_t total = int64_t{usage.prompt_tokens} + usage.completion_tokens;
  usage.total_tokens =
      static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
  return usage;
}

}  // namespace

LlmStatusOr<LlmResult> LlamaCppEngine::Generate(const ModelManifest& manifest,
                                                const LlmRequest& request, CancelToken& token) {
  GenerationOutput output;
  output.finish_reason = "stop";
  LlmError error = RunGeneration(manifest, request, token, nullptr, &output);
  // Text sampled before the failure is dropped; the caller gets only the error.
  if (!error.ok()) return LlmStatusOr<LlmResult>::Fail(std::move(error));
  LlmStatusOr<LlmResult> answer;
  answer.value = GenerateResultFor(manifest, request, std::move(output));
  return answer;
}

LlmError LlamaCppEngine::Stream(const ModelManifest& manifest, const LlmRequest& request,
                                ILlmStreamSink& sink, CancelToken& token) {
  // First, before any check, so that a refused request still reads as
  // started, then failed.
  sink.OnStarted(manifest.model_id, manifest.version);
  int64_t index = 0;
  // The captured references stay valid because RunGeneration calls back only while it runs, and
  // both outlive that call.
  const PieceCallback on_piece = [&sink, &index](const std::string& piece) {
    sink.OnDelta(piece, index++);
  };
  GenerationOutput output;
  LlmError error = RunGeneration(manifest, request, token, &on_piece, &output);
  if (!error.ok()) {
    // The error goes both to the sink and to the caller. A cancellation takes this way too, unlike
    // in FakeEngine, which reports it through OnCompleted.
    sink.OnError(error);
    return error;
  }
  sink.OnCompleted("stop", output.usage);
  return {};
}

LlmResult GenerateResultFor(const ModelManifest& manifest, const LlmRequest& request,
                            GenerationOutput output) {
  LlmResult result;
  result.text = std::move(output.text);
  result.finish_reason = std::move(output.finish_reason);
  result.usage = output.usage;
  result.model_id = manifest.model_id;
  result.version = manifest.version;
  // Without tools in the request the text is not searched, so text that merely looks like a tool
  // call stays text.
  if (request.tools_json.empty()) return result;
  std::string calls = ExtractToolCalls(result.text);
  if (calls.empty()) return result;
  result.tool_calls_json = std::move(calls);
  result.finish_reason = "tool_calls";
  // The usage is kept as it was, so it still describes the text that is removed here.
  result.text.clear();
  return result;
}

LlmError LlamaCppEngine::RunGeneration(const ModelManifest& manifest, const LlmRequest& request,
                                       const CancelToken& token, const PieceCallback* on_piece,
                                       GenerationOutput* out) {
  try {
    // An exception releases both locks as it unwinds, and `out` is still untouched then, because
    // it is filled only at the very end.
    return RunGenerationLocked(manifest, request, token, on_piece, out);
  } catch (const std::exception& error) {
    return LlamaException(error);
  }
}

LlmError LlamaCppEngine::RunGenerationLocked(const ModelManifest& manifest,
                                             const LlmRequest& request, const CancelToken& token,
                                             const PieceCallback* on_piece, GenerationOutput* out) {
  // Tested before the lock, so a cancelled request does not queue behind a running generation. The
  // second test below catches a cancellation that came during that wait or during the load.
  if (token.IsCancelled()) return Cancelled("cancelled");
  std::lock_guard<std::mutex> generation(generation_mu_);
  // Must come before the table lock is taken, since EnsureLoaded locks the same non-recursive
  // mutex. The generation lock already held keeps Unload from removing the entry in between.
  if (LlmError loaded = EnsureLoaded(manifest); !loaded.ok()) return loaded;

  std::lock_guard<std::mutex> table(table_mu_);
  if (token.IsCancelled()) return Cancelled("cancelled");
  const auto it = models_.find(MakeModelKey(manifest.model_id, manifest.version));
  if (it == models_.end()) return NotLoaded();
  LoadedModel& entry = it->second;
  if (entry.model == nullptr) return NotLoaded();
  const llama_vocab* vocab = llama_model_get_vocab(entry.model);
  if (vocab == nullptr) return Internal("vocab unavailable");

  std::vector<llama_token> prompt = TokenizePrompt(vocab, BuildChatPrompt(entry.model, request));
  if (prompt.empty()) return Internal("tokenize failed");
  // For llama.cpp an n_ctx of 0 means the model's own size, so the real figure is read from the
  // existing context. With no context left from an earlier failure it stays 0.
  const uint32_t n_ctx = entry.context_params.n_ctx != 0 || entry.context == nullptr
                             ? entry.context_params.n_ctx
                             : llama_n_ctx(entry.context);
  // Runs before the old context is given up, so a refused request leaves the entry as it was.
  if (LlmError window = CheckContextWindow(prompt.size(), request.max_tokens, n_ctx);
      !window.ok()) {
    return window;
  }
  // A max_tokens of 0 or less counts as 1 from here on.
  const auto limit = static_cast<uint64_t>(std::max(1, request.max_tokens));

  // No key/value memory survives from an earlier request.
  if (entry.context != nullptr) llama_free(entry.context);
  // The old context is freed first, so the two never take up memory together. On failure the entry
  // holds null instead of a freed pointer, and the next generation can try again.
  entry.context = llama_init_from_model(entry.model, entry.context_params);
  if (entry.context == nullptr) return Internal("llama_init_from_model failed");
  llama_context* context = entry.context;
  ApplyThreadCount(config_, context);

  SamplerPtr sampler = MakeSampler(request.temperature);
  std::string text;
  // Only a first guess at the size, 400 bytes for 100 tokens; the text may grow past it.
  text.reserve(static_cast<std::size_t>(limit) * kTextBytesPerToken);

  // At least 1, or the chunk loop below would never advance.
  const uint32_t n_batch = std::max<uint32_t>(1, llama_n_batch(context));
  const PromptPlan plan =
      PlanPromptEvaluation(prompt.size(), n_batch, llama_model_has_encoder(entry.model));
  if (!plan.error.ok()) return plan.error;

  LlmError error;
  llama_token step = 0;
  llama_batch pending{};
  // Counts the tokens decoded so far, while `pending` holds those still to be decoded. The chunk
  // route starts the sampling loop with the whole prompt counted and nothing pending; the other
  // routes start at 0 with a pending batch.
  uint64_t positions = 0;
  switch (plan.evaluation) {
    case PromptEvaluation::kChunks:
      // Evaluated whole; cancellation is looked at again before the first
      // sampled token.
      for (std::size_t done = 0; done < prompt.size();) {
        // With 5000 prompt tokens and a batch size of 2048 the chunks are 2048, 2048 and 904.
        const std::size_t chunk = std::min<std::size_t>(prompt.size() - done, n_batch);
        const llama_batch batch =
            llama_batch_get_one(prompt.data() + done, static_cast<int32_t>(chunk));
        if (!DecodeBatch(context, batch, &error)) return error;
        done += chunk;
      }
      positions = prompt.size();
      break;
    case PromptEvaluation::kOneBatch:
      pending = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
      break;
    case PromptEvaluation::kEncoderThenDecoderStart: {
      const int32_t encoded = llama_encode(
          context, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size())));
      if (encoded != 0) return Internal("llama_encode failed (rc=" + std::to_string(encoded) + ")");
      // The encoder has taken in the prompt, so the decoder begins with a single start token; a
      // model that names none gets its begin-of-sequence token.
      step = llama_model_decoder_start_token(entry.model);
      if (step == LLAMA_TOKEN_NULL) step = llama_vocab_bos(vocab);
      pending = OneToken(&step);
      break;
    }
  }

  // With 10 prompt tokens and a limit of 3 the bound is 13. After an encoder the decoder's
  // positions start at 0, so the bound is reached late and the `generated` count stops the loop
  // first.
  const uint64_t end_positions = prompt.size() + limit;
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  char piece[kPieceBufferBytes];
  uint64_t generated = 0;
  while (static_cast<uint64_t>(pending.n_tokens) + positions < end_positions) {
    if (token.IsCancelled()) return Cancelled("generation cancelled");
    // Nothing is pending on the first pass after the chunk route; the sampler then reads the
    // scores left by the last prompt chunk.
    if (pending.n_tokens > 0) {
      if (!DecodeBatch(context, pending, &error)) return error;
      positions += static_cast<uint64_t>(pending.n_tokens);
    }
    // Index -1 means the last output, the scores that follow the newest decoded token.
    const llama_token next = llama_sampler_sample(sampler.get(), context, -1);
    // The range is tested before the vocabulary is asked about the token. An end token stops the
    // loop without adding text.
    if (next < 0 || (n_vocab > 0 && next >= n_vocab) || llama_vocab_is_eog(vocab, next)) break;
    // The last argument renders special tokens as text too. A negative result means that the piece
    // does not fit the buffer, and the generation fails.
    const int32_t n = llama_token_to_piece(vocab, next, piece, kPieceBufferBytes, 0, true);
    if (n < 0) return Internal("llama_token_to_piece failed");
    if (n > 0) {
      text.append(piece, static_cast<std::size_t>(n));
      // A token may carry only part of a UTF-8 character, so a single piece need not be valid text
      // by itself.
      if (on_piece != nullptr) (*on_piece)(std::string(piece, static_cast<std::size_t>(n)));
    }
    // `pending` must point at `step`, which outlives the pass; `next` is gone when the loop comes
    // round to decode it.
    step = next;
    pending = OneToken(&step);
    // Tokens without text count as well. The token that reaches the limit is in the text but is
    // never decoded, as nothing is sampled after it.
    if (++generated >= limit) break;
  }

  out->usage = UsageFor(prompt.size(), text);
  out->text = std::move(text);
  // Reaching the limit and meeting an end token are not told apart; both give "stop" unless the
  // caller has set a reason.
  if (out->finish_reason.empty()) out->finish_reason = "stop";
  return {};
}

}  // namespace vexa::modules::llm
