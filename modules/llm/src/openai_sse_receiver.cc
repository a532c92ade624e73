#include "src/openai_sse_receiver.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "src/openai_compat_engine.h"

namespace vexa::modules::llm {

namespace {

using nlohmann::json;

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

LlmError StreamLineTooLong() {
  return LlmError::Make(
      LlmErrorCode::INTERNAL,
      "openai_compat stream line exceeds " + std::to_string(kOpenAiMaxStreamLineBytes) + " bytes",
      false);
}

}  // namespace

OpenAiSseReceiver::OpenAiSseReceiver(const CancelToken& token, OpenAiStreamState& state,
                                     ILlmStreamSink& sink, std::string secret)
    : token_(token), state_(state), sink_(sink), secret_(std::move(secret)) {}

bool OpenAiSseReceiver::operator()(const char* data, size_t length) {
  if (token_.IsCancelled()) {
    state_.error = LlmError::Make(LlmErrorCode::CANCELLED, "stream cancelled", false);
    return false;
  }
  std::string& buffer = state_.buffer;
  buffer.append(data, length);
  // Lines are read at an offset and the consumed part is erased once per
  // piece: erasing per line would move the rest of the buffer every time.
  size_t start = 0;
  bool keep_going = true;
  for (;;) {
    const size_t newline = buffer.find('\n', start);
    if (newline == std::string::npos) break;
    if (newline - start > kOpenAiMaxStreamLineBytes) {
      state_.error = StreamLineTooLong();
      return false;
    }
    const std::string_view line =
        TrimLineEnd(std::string_view(buffer).substr(start, newline - start));
    start = newline + 1;
    if (line.size() < kDataField.size() || line.substr(0, kDataField.size()) != kDataField) {
      continue;
    }
    std::string_view payload = line.substr(kDataField.size());
    while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    // The end marker: whatever follows it in this piece waits for the next.
    if (payload == kDoneMarker) break;
    if (!HandleEvent(payload)) {
      keep_going = false;
      break;
    }
  }
  buffer.erase(0, start);
  // What is left is the start of a line that has not ended yet.
  if (keep_going && buffer.size() > kOpenAiMaxStreamLineBytes) {
    state_.error = StreamLineTooLong();
    return false;
  }
  return keep_going;
}

bool OpenAiSseReceiver::HandleEvent(std::string_view payload) {
  try {
    const json event = json::parse(payload);
    if (!event.is_object()) return true;
    const auto usage = event.find("usage");
    if (usage != event.end() && usage->is_object()) {
      TokenUsage read;
      read.prompt_tokens = usage->value("prompt_tokens", 0);
      read.completion_tokens = usage->value("completion_tokens", 0);
      read.total_tokens = usage->value("total_tokens", read.prompt_tokens + read.completion_tokens);
      // Services send running or placeholder counts; only a positive total
      // counts, and the last such one wins.
      if (read.total_tokens > 0) state_.usage = read;
    }
    const auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty()) return true;
    const json& choice = choices->front();
    if (!choice.is_object()) return true;
    const auto finish = choice.find("finish_reason");
    if (finish != choice.end() && finish->is_string() &&
        !finish->get_ref<const std::string&>().empty()) {
      state_.finish_reason = finish->get<std::string>();
    }
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return true;
    const auto content = delta->find("content");
    // A null content (sent beside tool calls) counts as no text.
    if (content == delta->end() || content->is_null()) return true;
    const std::string& text = content->get_ref<const std::string&>();
    if (text.empty()) return true;
    state_.delta_bytes += static_cast<int64_t>(text.size());
    sink_.OnDelta(text, state_.delta_index);
    ++state_.delta_index;
    return true;
  } catch (const json::exception& e) {
    state_.error =
        LlmError::Make(LlmErrorCode::INTERNAL,
                       RedactSecret(std::string("sse json parse: ") + e.what(), secret_), false);
    return false;
  }
}

}  // namespace vexa::modules::llm
