// Chat prompt rendering, tokenising and the context-window rules of the
// llama.cpp engine.
#include "src/llama_prompt.h"

#include <algorithm>
#include <limits>

#include "src/llama_tool_text.h"

namespace vexa::modules::llm {

namespace {

// The name of a template built into llama.cpp, which llama_chat_apply_template accepts in place of
// template text.
constexpr const char* kFallbackTemplate = "chatml";
constexpr const char* kEmptyChatRole = "user";
constexpr const char* kEmptyChatContent = "hello";
// The template buffer is the measured length plus this; a measuring call
// that gives 1 or less is answered with a buffer of kUnmeasuredTemplateBytes
// plus this.
constexpr int64_t kTemplateSlackBytes = 256;
constexpr int64_t kUnmeasuredTemplateBytes = 4096;

LlmError PromptTooLong(const char* message) {
  return LlmError::Make(LlmErrorCode::INVALID_ARGUMENT, message, false);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ChatTurnsFor(const LlmRequest& request) {
  const bool tools = !request.tools_json.empty();
  bool merged = false;
  std::vector<std::pair<std::string, std::string>> turns;
  // One more than the messages leaves room for the leading system turn that tools may add.
  turns.reserve(request.messages.size() + 1);
  for (const LlmMessage& message : request.messages) {
    std::string role =
        message.role == "tool" || message.role.empty() ? std::string("user") : message.role;
    std::string content = message.content;
    // `merged` lets the first system message alone take the tool prompt; later ones pass
    // unchanged. If it is still false after the loop, the prompt goes in front as a turn of its
    // own.
    if (tools && !merged && role == "system") {
      content = BuildToolSystemPrompt(request.tools_json) + "\n\n" + content;
      merged = true;
    }
    turns.emplace_back(std::move(role), std::move(content));
  }
  if (tools && !merged) {
    turns.insert(turns.begin(), {"system", BuildToolSystemPrompt(request.tools_json)});
  }
  // Tested after the tool prompt is placed, so a request with tools but no messages yields just
  // the system turn.
  if (turns.empty()) turns.emplace_back(kEmptyChatRole, kEmptyChatContent);
  return turns;
}

std::string BuildChatPrompt(const llama_model* model, const LlmRequest& request) {
  // The views handed to llama.cpp point into `turns`, which is complete
  // before the first view is made and outlives both template calls.
  const std::vector<std::pair<std::string, std::string>> turns = ChatTurnsFor(request);
  std::vector<llama_chat_message> chat;
  chat.reserve(turns.size());
  for (const auto& [role, content] : turns) chat.push_back({role.c_str(), content.c_str()});

  const char* tmpl = llama_model_chat_template(model, nullptr);
  if (tmpl == nullptr) tmpl = kFallbackTemplate;
  // Without a buffer the call only measures. The `true` ends the prompt with the opening of an
  // assistant turn, so the model continues with its reply.
  const int32_t measured =
      llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, nullptr, 0);
  // A measured 1000 gives a buffer of 1256 bytes, a failed measurement 4352. The sum is made in 64
  // bits and then capped, as the call takes an int32_t size.
  const int64_t wanted =
      (measured >= 1 ? measured : kUnmeasuredTemplateBytes) + kTemplateSlackBytes;
  const auto size =
      static_cast<int32_t>(std::min<int64_t>(wanted, std::numeric_limits<int32_t>::max()));
  std::string buffer(static_cast<std::size_t>(size), '\0');
  const int32_t written =
      llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buffer.data(), size);
  if (written > 0) {
    // The result is the full rendered length, which may exceed the buffer; the min keeps resize
    // from padding the text with null bytes.
    buffer.resize(static_cast<std::size_t>(std::min(written, size)));
    return buffer;
  }
  return request.messages.empty() ? std::string() : request.messages.back().content;
}

std::vector<llama_token> TokenizePrompt(const llama_vocab* vocab, const std::string& text) {
  // Checked before the cast below, which would otherwise change the length.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
  const auto length = static_cast<int32_t>(text.size());
  // With no room for output the call reports the need as a negative count: -12 means 12 tokens.
  // Both calls must pass the same flags, or `needed` would not fit the second.
  const int32_t measured = llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true);
  // A negative count is the number of tokens needed; INT32_MIN means the
  // count itself does not fit and cannot be negated.
  if (measured >= 0 || measured == std::numeric_limits<int32_t>::min()) return {};
  const int32_t needed = -measured;
  std::vector<llama_token> tokens(static_cast<std::size_t>(needed));
  const int32_t got = llama_tokenize(vocab, text.data(), length, tokens.data(), needed, true, true);
  if (got < 0) return {};
  tokens.resize(static_cast<std::size_t>(got));
  return tokens;
}

LlmError CheckContextWindow(std::size_t prompt_tokens, int32_t max_tokens, uint32_t n_ctx) {
  const uint64_t prompt = prompt_tokens;
  // A max_tokens of 0 or less is counted as one token to generate.
  const auto limit = static_cast<uint64_t>(std::max(1, max_tokens));
  if (prompt >= n_ctx) return PromptTooLong("prompt exceeds context window");
  // With n_ctx 4096 and a prompt of 4000, a max_tokens of 96 fits and 97 is refused. The 64-bit
  // sum cannot wrap, as the prompt is already known to be below n_ctx.
  if (prompt + limit > n_ctx) return PromptTooLong("prompt + max_tokens exceeds context window");
  return {};
}

PromptPlan PlanPromptEvaluation(std::size_t prompt_tokens, uint32_t n_batch, bool has_encoder) {
  PromptPlan plan;
  // A batch size of 0 is taken as 1. With n_batch 512, a prompt of 512 tokens still goes in one
  // batch; 513 need chunks, or are refused when there is an encoder.
  const uint64_t batch = std::max<uint32_t>(1, n_batch);
  if (prompt_tokens > batch) {
    if (has_encoder) {
      // `evaluation` keeps its default of kOneBatch here, so a caller must look at `error` before
      // using it.
      plan.error = PromptTooLong("prompt exceeds context window");
      return plan;
    }
    plan.evaluation = PromptEvaluation::kChunks;
    return plan;
  }
  plan.evaluation =
      has_encoder ? PromptEvaluation::kEncoderThenDecoderStart : PromptEvaluation::kOneBatch;
  return plan;
}

}  // namespace vexa::modules::llm
