// From a chat request to prompt tokens for the llama.cpp engine: the chat
// rendered through the model's template, tokenised, checked against the
// context window, and the plan for evaluating it.
#ifndef VEXA_MODULES_LLM_SRC_LLAMA_PROMPT_H_
#define VEXA_MODULES_LLM_SRC_LLAMA_PROMPT_H_

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

// The (role, content) turns handed to the chat template: "tool" and empty
// roles become "user"; with tools, the tool prompt prefixes the first
// "system" message (then two line feeds) or stands as a leading system
// message; no messages at all give ("user", "hello").
std::vector<std::pair<std::string, std::string>> ChatTurnsFor(const LlmRequest& request);

// The prompt text: ChatTurnsFor(request) rendered by the model's chat
// template ("chatml" when it carries none). A template llama.cpp does not
// support gives the content of the request's last message unchanged (empty
// without messages).
std::string BuildChatPrompt(const llama_model* model, const LlmRequest& request);

// The tokens of `text`, with the model's special tokens added and special
// token texts parsed. Empty when tokenising fails, gives nothing, or the
// text is longer than llama.cpp can take.
std::vector<llama_token> TokenizePrompt(const llama_vocab* vocab, const std::string& text);

// Whether a prompt of `prompt_tokens` plus max(1, max_tokens) generated
// tokens fits a context of `n_ctx` tokens (code 1 when not).
LlmError CheckContextWindow(std::size_t prompt_tokens, int32_t max_tokens, uint32_t n_ctx);

// How the prompt is evaluated before the first token is sampled.
enum class PromptEvaluation {
  // In consecutive chunks of at most n_batch tokens.
  kChunks,
  // As the first pending batch of the token loop.
  kOneBatch,
  // Through the encoder, the decoder then starting from its start token.
  kEncoderThenDecoderStart,
};

struct PromptPlan {
  LlmError error;
  PromptEvaluation evaluation = PromptEvaluation::kOneBatch;
};

// The plan for `prompt_tokens` tokens with batches of `n_batch` (at least
// 1) on a model with or without an encoder. An encoder-decoder model takes
// its whole prompt in one encoder batch, so a longer prompt is refused
// (code 1) rather than decoded with no encoder pass.
PromptPlan PlanPromptEvaluation(std::size_t prompt_tokens, uint32_t n_batch, bool has_encoder);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLAMA_PROMPT_H_
