// OpenAiCompatEngine::Stream: the streamed generation over server-sent
// events.
#include <algorithm>
#include <limits>
#include <mutex>

#include "src/openai_compat_engine.h"
#include "src/openai_sse_receiver.h"

namespace vexa::modules::llm {

namespace {

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

// The state's usage with the gaps filled: a byte estimate for a missing
// completion count, the sum for a missing total.
TokenUsage CompletedUsage(const OpenAiStreamState& state) {
  TokenUsage usage = state.usage;
  if (usage.completion_tokens <= 0 && state.delta_bytes > 0) {
    usage.completion_tokens = ClampToInt32(state.delta_bytes / 4 + 1);
  }
  if (usage.total_tokens <= 0) usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  return usage;
}

}  // namespace

LlmError OpenAiCompatEngine::Stream(const ModelManifest& manifest, const LlmRequest& request,
                                    ILlmStreamSink& sink, CancelToken& token) {
  if (token.IsCancelled()) {
    return LlmError::Make(LlmErrorCode::CANCELLED, "cancelled before stream", false);
  }
  sink.OnStarted(manifest.model_id, manifest.version);
  LlmStatusOr<std::string> body = SerialiseBody(manifest, request, /*streaming=*/true);
  if (!body.ok()) {
    sink.OnError(body.error);
    return body.error;
  }
  const OpenAiHeaders headers = BuildOpenAiHeaders(resolved_api_key_, /*streaming=*/true);

  OpenAiStreamState state;
  OpenAiSseReceiver receiver(token, state, sink, resolved_api_key_);
  const OpenAiBodyReceiver forward = [&receiver](const char* data, size_t length) {
    return receiver(data, length);
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    const OpenAiPostResult post = PostJson(body.value, headers, &forward, token);
    // The receiver's own failure explains a stopped transfer better than
    // the library's "Canceled".
    if (!state.error.ok()) {
      sink.OnError(state.error);
      return state.error;
    }
    if (!post.ok) {
      // A transfer stopped by the token between two pieces reads as the
      // receiver's own cancellation would.
      const LlmError error =
          post.error.code == LlmErrorCode::CANCELLED
              ? LlmError::Make(LlmErrorCode::CANCELLED, "stream cancelled", false)
              : post.error;
      sink.OnError(error);
      return error;
    }
  }

  const TokenUsage usage = CompletedUsage(state);
  if (token.IsCancelled()) {
    sink.OnCompleted("cancelled", usage);
    return LlmError::Make(LlmErrorCode::CANCELLED, "stream cancelled", false);
  }
  sink.OnCompleted(state.finish_reason, usage);
  return LlmError();
}

}  // namespace vexa::modules::llm
