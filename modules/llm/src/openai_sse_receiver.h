// OpenAiSseReceiver: turns the server-sent-events body of a streamed
// chat-completions reply into stream-sink calls, piece by piece as the HTTP
// library reads it.
//
// Only "data:" lines are read, one event each; "[DONE]" is the end marker.
// Of an event it reads the usage counts, the first choice's finish reason
// and its delta's text content; everything else is ignored.
#ifndef VEXA_MODULES_LLM_SRC_OPENAI_SSE_RECEIVER_H_
#define VEXA_MODULES_LLM_SRC_OPENAI_SSE_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

// One streamed call's progress; written by the receiver, read by Stream.
struct OpenAiStreamState {
  // Received bytes not yet split into lines.
  std::string buffer;
  int64_t delta_index = 0;
  int64_t delta_bytes = 0;
  std::string finish_reason = "stop";
  TokenUsage usage;
  // The receiver's own failure.
  LlmError error;
};

class OpenAiSseReceiver {
 public:
  // `secret` (the API key) is redacted from error texts that quote the
  // reply.
  OpenAiSseReceiver(const CancelToken& token, OpenAiStreamState& state, ILlmStreamSink& sink,
                    std::string secret = "");

  // One piece of the body; false stops the transfer (state.error says why).
  bool operator()(const char* data, size_t length);

 private:
  // One event's payload; false when it cannot be read.
  bool HandleEvent(std::string_view payload);

  const CancelToken& token_;
  OpenAiStreamState& state_;
  ILlmStreamSink& sink_;
  std::string secret_;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_OPENAI_SSE_RECEIVER_H_
