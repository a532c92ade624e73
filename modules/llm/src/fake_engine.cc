// The fake engine: echo replies, delays, chunked streams and agent-mode
// tool calls, all without a model.
#include "src/fake_engine.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ondrik/platform/utf8.h"
#include "src/fake_agent_router.h"
#include "vexa/modules/llm/fake_engine.h"

namespace vexa::modules::llm {

namespace {

using nlohmann::json;

// Generate and Stream take the same path: LastUserMessage picks the text, IsToolCallTurn chooses
// between a tool call and a text answer, and BuildFakeToolCallsJson or BuildFakeReply makes it.
// Both builders send the text through ExtractAgentPayloadText before RouteAgentTool sees it. The
// helpers share no state, so each one reads the request, and parses the payload where it needs it,
// anew. Stream has one extra mode, a fixed number of "x" pieces, which is chosen before the
// messages are looked at.
constexpr const char* kAgentProtocol = "vexa.agent.react.v1";
constexpr const char* kNoUserText = "hello";
constexpr const char* kReplyPrefix = "[fake] ";
constexpr const char* kFinalPrefix = "已完成：";
constexpr const char* kToolCallId = "call_fake_1";
constexpr int32_t kDefaultChunkMs = 5;
constexpr int32_t kDefaultChunks = 0;
constexpr int32_t kDefaultDelayMs = 0;
constexpr int32_t kCharsPerPiece = 4;
// Fixed figures for a streamed tool-call turn. Generate estimates its figures from the texts
// instead, so the two can differ for the same request.
constexpr TokenUsage kToolCallStreamUsage{0, 8, 8};
constexpr auto kSleepStep = std::chrono::milliseconds(5);

LlmError Cancelled(const char* message) {
  return LlmError::Make(LlmErrorCode::CANCELLED, message, false);
}

// Compact, keys in ascending byte order (nlohmann's object is an ordered
// map), non-ASCII as raw UTF-8. Bytes that are not valid UTF-8 become
// U+FFFD instead of an exception.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The "messages" array of an agent payload, or null when `message` is not
// a JSON object with such a member.
const json* PayloadMessages(const json& payload) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find("messages");
  if (it == payload.end() || !it->is_array()) return nullptr;
  // The pointer leads into `payload`, so the caller must keep the parsed value alive while it
  // walks the array.
  return &*it;
}

// Text that is not valid JSON gives a discarded value instead of an exception. Such a value is not
// an object, so PayloadMessages answers null for it.
json ParsePayload(const std::string& message) {
  return json::parse(message, nullptr, /*allow_exceptions=*/false);
}

// kNotText is kept apart from kOther because the searches treat them differently: they skip an
// element of another role but give up at once on a role that is not a string.
enum class RoleCheck { kMatch, kOther, kNotText };

// Whether an element of the payload is an object whose "role" is `role`.
RoleCheck CheckRole(const json& element, const char* role) {
  if (!element.is_object()) return RoleCheck::kOther;
  const auto it = element.find("role");
  if (it == element.end()) return RoleCheck::kOther;
  if (!it->is_string()) return RoleCheck::kNotText;
  return it->get_ref<const std::string&>() == role ? RoleCheck::kMatch : RoleCheck::kOther;
}

// The "content" of a chosen element: `absent` when missing, nothing when it
// is not a text.
std::optional<std::string> ContentOf(const json& element, const char* absent) {
  // `element` must be an object, which a kMatch from CheckRole guarantees. `absent` stands in only
  // for a missing member; a "content" that is present but empty is returned as the empty string.
  const auto it = element.find("content");
  if (it == element.end()) return std::string(absent);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The routed text taken from a parsed payload; nothing when the payload
// does not give one.
std::optional<std::string> PayloadText(const json& payload) {
  const json* messages = PayloadMessages(payload);
  if (messages == nullptr) return std::nullopt;
  // This walks backwards so that the newest tool result wins, and it covers the whole array before
  // any user message is considered. For the roles user, tool, tool, user the third element is
  // chosen.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const RoleCheck check = CheckRole(*it, "tool");
    if (check == RoleCheck::kNotText) return std::nullopt;
    if (check == RoleCheck::kMatch) return ContentOf(*it, "");
  }
  // This walks forwards, so without a tool result the first user message is routed, not the
  // latest. A match whose content is not a string ends the search; later user messages are not
  // tried.
  for (const json& element : *messages) {
    const RoleCheck check = CheckRole(element, "user");
    if (check == RoleCheck::kNotText) return std::nullopt;
    if (check == RoleCheck::kMatch) return ContentOf(element, kNoUserText);
  }
  return std::nullopt;
}

// `user` must be the LastUserMessage of the same request. Once the payload holds a tool result the
// turn is no longer a tool call, and BuildFakeReply then answers with the final decision, which
// lets an agent loop end.
bool IsToolCallTurn(const LlmRequest& request, const std::string& user) {
  return !request.tools_json.empty() && IsAgentMode(request) && !HasToolResult(user);
}

// Tool ids become function names of bytes A-Z, a-z, 0-9, "_" and "-".
std::string FunctionName(const std::string& tool_id) {
  std::string name = tool_id;
  for (char& c : name) {
    // Works byte by byte: "fake.echo" becomes "fake_echo", and a three-byte UTF-8 character
    // becomes three underscores. Different ids can end up with one name, as "a.b" and "a_b" do.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return name;
}

// Bytes of the character a lead byte starts; a byte that leads no
// multi-byte sequence is a character of its own.
size_t CharLength(unsigned char lead) {
  const size_t length = ondrik::utf8::LeadLength(lead);
  return length > 0 ? length : 1;
}

// End of the piece that starts at `pos`: at most four whole characters,
// or the single byte at `pos` when not even one character fits.
size_t PieceEnd(const std::string& reply, size_t pos) {
  // `pos` must be below the reply's size. "[fake] 你好" has 13 bytes and is cut at 4, 10 and 13:
  // "[fak", then "e] 你" (three single bytes and one three-byte character), then "好".
  size_t end = pos;
  for (int32_t taken = 0; taken < kCharsPerPiece && end < reply.size(); ++taken) {
    const size_t length = CharLength(static_cast<unsigned char>(reply[end]));
    // A character cut short by the end of the reply is left for the next call, which then finds
    // that nothing fits and hands out its bytes one at a time.
    if (end + length > reply.size()) break;
    end += length;
  }
  // Returning `pos` itself would keep the loop in Stream from ever ending, so the piece has at
  // least one byte.
  return end == pos ? pos + 1 : end;
}

// For the prompt "hello" (5 bytes, 2 tokens) and the completion "[fake] hello" (12 bytes, 4
// tokens) the total is 6.
TokenUsage UsageOf(const std::string& prompt, const std::string& completion) {
  TokenUsage usage;
  usage.prompt_tokens = EstimateTokens(prompt);
  usage.completion_tokens = EstimateTokens(completion);
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  return usage;
}

// The sink is told about the end before the error is returned; every cancelled exit of Stream goes
// through here.
LlmError CancelStream(ILlmStreamSink& sink) {
  sink.OnCompleted("cancelled", TokenUsage{});
  return Cancelled("stream cancelled");
}

}  // namespace

EngineResourceUsage SharedEngineResourceUsage() {
  EngineResourceUsage usage;
  usage.value_a = 0;
  usage.value_b = 0;
  usage.ratio = -1.0;
  return usage;
}

int32_t GetIntOption(const std::map<std::string, std::string>& options, const std::string& key,
                     int32_t fallback) {
  const auto it = options.find(key);
  if (it == options.end() || it->second.empty()) return fallback;
  const std::optional<int32_t> value = ParseInt32Prefix(it->second);
  // An explicit "0" therefore does not switch a pause off: "fake_stream_chunk_ms" set to "0" gives
  // the default of 5.
  if (!value || *value < 1) return fallback;
  return *value;
}

bool SleepCancellable(const CancelToken& token, int64_t ms) {
  const auto start = std::chrono::steady_clock::now();
  int64_t steps = 0;
  // Time is spent in whole steps, so 12 ms takes three steps and lasts 15 ms. The token is not
  // tested after the last step, so a cancellation during it still answers true.
  for (int64_t slept = 0; slept < ms; slept += kSleepStep.count()) {
    if (token.IsCancelled()) return false;
    ++steps;
    // Each wake-up time is counted from `start`, so a late wake-up shortens the next sleep instead
    // of adding to the total.
    std::this_thread::sleep_until(start + steps * kSleepStep);
  }
  return true;
}

int32_t EstimateTokens(const std::string& text) {
  const uint64_t tokens = text.size() / 4 + 1;
  // Half of the int32 maximum, so that UsageOf can add two estimates without overflow: 2 *
  // 1073741823 is 2147483646.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / 2);
  return static_cast<int32_t>(tokens < kMax ? tokens : kMax);
}

std::string LastUserMessage(const LlmRequest& request) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == "user" && !it->content.empty()) return it->content;
  }
  return kNoUserText;
}

bool IsAgentMode(const LlmRequest& request) {
  const auto it = request.options.find("agent_mode");
  // Another value of the option does not turn agent mode off; the message text is still searched
  // for the protocol name.
  if (it != request.options.end() && it->second == "react") return true;
  return LastUserMessage(request).find(kAgentProtocol) != std::string::npos;
}

bool HasToolResult(const std::string& message) {
  const json payload = ParsePayload(message);
  const json* messages = PayloadMessages(payload);
  if (messages == nullptr) return false;
  // The first tool message decides, so a role that is not a string matters only when it comes
  // before that message.
  for (const json& element : *messages) {
    const RoleCheck check = CheckRole(element, "tool");
    if (check == RoleCheck::kNotText) return false;
    if (check == RoleCheck::kMatch) return true;
  }
  return false;
}

std::string ExtractAgentPayloadText(const std::string& message) {
  // An empty tool result counts as found and gives an empty text; the fall-backs below apply only
  // when the payload gives nothing.
  if (std::optional<std::string> text = PayloadText(ParsePayload(message))) {
    return *text;
  }
  // Only the first byte is tested: "{oops" gives "hello", while " {oops" with a leading space is
  // returned unchanged.
  if (!message.empty() && message.front() != '{') return message;
  return kNoUserText;
}

std::string BuildFakeReply(const LlmRequest& request) {
  const std::string user = LastUserMessage(request);
  if (!IsAgentMode(request)) return kReplyPrefix + user;

  const std::string routed = ExtractAgentPayloadText(user);
  if (HasToolResult(user)) {
    return Dump(json{{"decision", "final"}, {"message", kFinalPrefix + routed}});
  }
  // Generate and Stream get here only when the request has no tools, so the decision travels as
  // JSON inside the reply text. The same router serves BuildFakeToolCallsJson, so both forms pick
  // the same tool.
  const AgentToolChoice choice = RouteAgentTool(routed);
  return Dump(json{{"decision", "tool_call"},
                   {"message", "calling " + choice.tool_id},
                   {"tool_args", choice.args},
                   {"tool_id", choice.tool_id}});
}

std::string BuildFakeToolCallsJson(const LlmRequest& request) {
  const AgentToolChoice choice = RouteAgentTool(ExtractAgentPayloadText(LastUserMessage(request)));
  // "arguments" is a string that holds JSON, not a nested object, which is why the arguments are
  // dumped here and escaped again by the outer dump.
  json call = {
      {"function", {{"arguments", Dump(choice.args)}, {"name", FunctionName(choice.tool_id)}}},
      {"id", kToolCallId},
      {"type", "function"}};
  return Dump(json::array({std::move(call)}));
}

std::shared_ptr<IInferenceEngine> CreateFakeEngine() { return std::make_shared<FakeEngine>(); }

FakeEngine::FakeEngine() = default;
FakeEngine::~FakeEngine() = default;

EngineInfo FakeEngine::Info() const {
  return EngineInfo{"FakeEngine", kEngineKindFake, kEngineClassFake, "1.0"};
}

LlmError FakeEngine::Health() const { return LlmError(); }

EngineResourceUsage FakeEngine::ResourceUsage() const { return SharedEngineResourceUsage(); }

LlmError FakeEngine::Load(const ModelManifest& /*manifest*/) { return LlmError(); }

LlmError FakeEngine::Unload(const std::string& /*model_id*/, const std::string& /*version*/) {
  return LlmError();
}

LlmStatusOr<LlmResult> FakeEngine::Generate(const ModelManifest& manifest,
                                            const LlmRequest& request, CancelToken& token) {
  using Result = LlmStatusOr<LlmResult>;
  // Tested before the delay, so a request that is already cancelled does not wait.
  if (token.IsCancelled()) {
    return Result::Fail(Cancelled("cancelled before generate"));
  }
  const int32_t delay_ms = GetIntOption(request.options, "fake_generate_delay_ms", kDefaultDelayMs);
  if (delay_ms >= 1 && !SleepCancellable(token, delay_ms)) {
    return Result::Fail(Cancelled("cancelled"));
  }

  Result out;
  out.value.model_id = manifest.model_id;
  out.value.version = manifest.version;
  const std::string user = LastUserMessage(request);
  if (IsToolCallTurn(request, user)) {
    out.value.tool_calls_json = BuildFakeToolCallsJson(request);
    out.value.finish_reason = "tool_calls";
  } else {
    out.value.text = BuildFakeReply(request);
    out.value.finish_reason = "stop";
  }
  // An empty text marks a tool-call turn, since BuildFakeReply always returns at least its prefix
  // or a JSON object.
  out.value.usage =
      UsageOf(user, out.value.text.empty() ? out.value.tool_calls_json : out.value.text);

  if (token.IsCancelled()) return Result::Fail(Cancelled("cancelled"));
  return out;
}

LlmError FakeEngine::Stream(const ModelManifest& manifest, const LlmRequest& request,
                            ILlmStreamSink& sink, CancelToken& token) {
  // Sent before the first look at the token, so a stream cancelled in advance still reads as
  // started, then completed.
  sink.OnStarted(manifest.model_id, manifest.version);
  const int32_t pause_ms = GetIntOption(request.options, "fake_stream_chunk_ms", kDefaultChunkMs);
  const int32_t chunks = GetIntOption(request.options, "fake_stream_chunks", kDefaultChunks);

  // This mode ignores messages, tools and agent mode. With 3 chunks the sink gets "x" with the
  // indexes 0, 1 and 2, and the pause also follows the last piece.
  if (chunks >= 1) {
    for (int32_t i = 0; i < chunks; ++i) {
      if (token.IsCancelled()) return CancelStream(sink);
      sink.OnDelta("x", i);
      if (!SleepCancellable(token, pause_ms)) return CancelStream(sink);
    }
    sink.OnCompleted("stop", TokenUsage{0, chunks, chunks});
    return LlmError();
  }

  const std::string user = LastUserMessage(request);
  if (IsToolCallTurn(request, user)) {
    if (token.IsCancelled()) return CancelStream(sink);
    // Here the pause comes before the event, and the whole array is sent in one piece.
    if (!SleepCancellable(token, pause_ms)) return CancelStream(sink);
    sink.OnToolCalls(BuildFakeToolCallsJson(request));
    sink.OnCompleted("tool_calls", kToolCallStreamUsage);
    return LlmError();
  }

  const std::string reply = BuildFakeReply(request);
  int64_t index = 0;
  for (size_t pos = 0; pos < reply.size();) {
    if (token.IsCancelled()) return CancelStream(sink);
    const size_t end = PieceEnd(reply, pos);
    sink.OnDelta(reply.substr(pos, end - pos), index++);
    // A cancellation seen in the pause after the last piece still ends the stream as cancelled,
    // although the whole reply was delivered.
    if (!SleepCancellable(token, pause_ms)) return CancelStream(sink);
    pos = end;
  }
  sink.OnCompleted("stop", UsageOf(user, reply));
  return LlmError();
}

}  // namespace vexa::modules::llm
