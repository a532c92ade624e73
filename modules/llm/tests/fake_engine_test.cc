/*
 * Drives the fake engine through its public interface and checks replies, token counts and the
 * order of stream calls. A request is answered in one of three ways: as an echo with the "[fake] "
 * prefix, as a run of "x" pieces when a chunk count is set, or as an agent decision or tool call
 * when agent mode is on. The fixture owns the engine and a cancel flag, and RecordingSink keeps
 * what a stream delivered. The remaining tests call the helpers for options, payload parsing and
 * cancellable sleep directly.
 */
#include "src/fake_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/recording_sink.h"
#include "vexa/modules/llm/fake_engine.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace vexa::modules::llm {
namespace {

using testing::RecordingSink;
using Kind = RecordingSink::Kind;

// The decision the agent gives for the user text "ls", as compact JSON with sorted keys.
constexpr const char* kLsDecision =
    R"({"decision":"tool_call","message":"calling runtime.agent.fs.list","tool_args":{"path":"."},"tool_id":"runtime.agent.fs.list"})";
// The same decision as a tool call. The dots of the tool id become underscores, and the arguments
// are a string holding JSON, hence the escaped quotes.
constexpr const char* kLsToolCalls =
    R"([{"function":{"arguments":"{\"path\":\".\"}","name":"runtime_agent_fs_list"},"id":"call_fake_1","type":"function"}])";
// Carries both the protocol marker and a tool message, so it turns agent mode on and counts as
// having a tool result.
constexpr const char* kPayloadWithToolResult =
    R"({"protocol":"vexa.agent.react.v1","messages":[{"role":"user","content":"ls"},{"role":"tool","content":"demo/a.txt"}]})";

ModelManifest Manifest() {
  ModelManifest manifest;
  manifest.model_id = "fake-chat";
  manifest.version = "v1";
  return manifest;
}

LlmMessage Message(const std::string& role, const std::string& content) {
  LlmMessage message;
  message.role = role;
  message.content = content;
  return message;
}

// An empty user text adds no message at all, which differs from a request with an empty message.
LlmRequest Request(const std::string& user_text, std::map<std::string, std::string> options = {},
                   std::string tools_json = "") {
  LlmRequest request;
  if (!user_text.empty()) request.messages.push_back(Message("user", user_text));
  request.options = std::move(options);
  request.tools_json = std::move(tools_json);
  return request;
}

// The token points at the flag inside the same object, so setting flag cancels calls made through
// this fixture. The atomic member keeps the struct from being copied, which would leave a token
// pointing at another fixture's flag.
struct Fixture {
  std::shared_ptr<IInferenceEngine> engine = CreateFakeEngine();
  std::atomic<bool> flag{false};
  CancelToken token;
  Fixture() { token.flags[0] = &flag; }

  LlmStatusOr<LlmResult> Generate(const LlmRequest& request) {
    return engine->Generate(Manifest(), request, token);
  }
  LlmError Stream(const LlmRequest& request, RecordingSink& sink) {
    return engine->Stream(Manifest(), request, sink, token);
  }
};

// Texts of the delta calls in order of arrival, without the started and completed calls around
// them.
std::vector<std::string> Pieces(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& call : sink.CallsOf(Kind::kDelta)) out.push_back(call.text);
  return out;
}

TEST(FakeEngine, InfoHealthAndResources) {
  Fixture f;
  const EngineInfo info = f.engine->Info();
  EXPECT_EQ(info.name, "FakeEngine");
  EXPECT_EQ(info.engine_kind, 0);
  EXPECT_EQ(info.engine_class, 3);
  EXPECT_EQ(info.version, "1.0");
  EXPECT_TRUE(f.engine->Health().ok());
  EXPECT_TRUE(f.engine->Load(Manifest()).ok());
  EXPECT_TRUE(f.engine->Unload("fake-chat", "v1").ok());
  const EngineResourceUsage usage = f.engine->ResourceUsage();
  EXPECT_EQ(usage.value_a, 0);
  EXPECT_EQ(usage.value_b, 0);
  EXPECT_EQ(usage.ratio, -1.0);
}

// Without messages the engine answers as if the user had said "hello". The counts follow bytes / 4
// + 1: "hello" has 5 bytes and gives 2, "[fake] hello" has 12 and gives 4, so the total is 6.
TEST(FakeEngine, GenerateWithoutMessagesEchoesHello) {
  Fixture f;
  const LlmStatusOr<LlmResult> out = f.Generate(LlmRequest());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.text, "[fake] hello");
  EXPECT_EQ(out.value.finish_reason, "stop");
  EXPECT_EQ(out.value.usage.prompt_tokens, 2);
  EXPECT_EQ(out.value.usage.completion_tokens, 4);
  EXPECT_EQ(out.value.usage.total_tokens, 6);
  EXPECT_EQ(out.value.model_id, "fake-chat");
  EXPECT_EQ(out.value.version, "v1");
  EXPECT_EQ(out.value.tool_calls_json, "");
}

// The role must be exactly "user", so "User" is passed over, and so is the empty last message.
// That leaves "first".
TEST(FakeEngine, LastNonEmptyUserMessageIsEchoed) {
  Fixture f;
  LlmRequest request;
  request.messages = {Message("user", "first"), Message("assistant", "reply"),
                      Message("User", "wrong role"), Message("user", "")};
  EXPECT_EQ(f.Generate(request).value.text, "[fake] first");
}

// The default 5 stands in for an absent, empty, unreadable, zero, negative or too large value.
// Only results of at least 1 are used, and trailing text is ignored as in "12abc".
TEST(FakeEngine, IntegerOptions) {
  struct Case {
    const char* value;  // null: option absent
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 5}, {"", 5},       {"0", 5},   {"-3", 5}, {"abc", 5},
      {"12", 12},   {"12abc", 12}, {" +7", 7}, {"1", 1},  {"2147483648", 5},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> options;
    if (c.value) options["k"] = c.value;
    EXPECT_EQ(GetIntOption(options, "k", 5), c.expected) << (c.value ? c.value : "(absent)");
  }
}

// A chunk count wins over agent mode: "ls" with tools would otherwise give a tool call, but here
// three "x" pieces arrive. The completion count equals the number of pieces, and the prompt counts
// as 0.
TEST(FakeEngine, ChunkModeStreamsXPieces) {
  Fixture f;
  RecordingSink sink;
  const LlmError error = f.Stream(
      Request("ls",
              {{"fake_stream_chunks", "3"}, {"fake_stream_chunk_ms", "1"}, {"agent_mode", "react"}},
              "[{}]"),
      sink);
  ASSERT_TRUE(error.ok()) << error.message;
  const auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, Kind::kStarted);
  EXPECT_EQ(calls[0].text, "fake-chat@v1");
  for (int i = 0; i < 3; ++i) {
    // Entry 0 is the started call, so the delta with index i sits at position 1 + i.
    const auto& call = calls[static_cast<size_t>(1 + i)];
    EXPECT_EQ(call.kind, Kind::kDelta);
    EXPECT_EQ(call.text, "x");
    EXPECT_EQ(call.index, i);
  }
  EXPECT_EQ(calls[4].kind, Kind::kCompleted);
  EXPECT_EQ(calls[4].text, "stop");
  EXPECT_EQ(calls[4].usage.prompt_tokens, 0);
  EXPECT_EQ(calls[4].usage.completion_tokens, 3);
  EXPECT_EQ(calls[4].usage.total_tokens, 3);
}

// The reply "[fake] hello" has 12 bytes and is cut into three pieces of 4, numbered from 0.
TEST(FakeEngine, TextModeStreamsFourBytePiecesOfAsciiReply) {
  Fixture f;
  RecordingSink sink;
  ASSERT_TRUE(f.Stream(LlmRequest(), sink).ok());
  EXPECT_EQ(Pieces(sink), (std::vector<std::string>{"[fak", "e] h", "ello"}));
  const auto deltas = sink.CallsOf(Kind::kDelta);
  for (size_t i = 0; i < deltas.size(); ++i) EXPECT_EQ(deltas[i].index, i);
  const auto done = sink.CallsOf(Kind::kCompleted);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].text, "stop");
  EXPECT_EQ(done[0].usage.total_tokens, 6);
}

// Pieces are counted in characters, not bytes. The prefix has 7 characters and the user text 10,
// so 17 characters give four pieces of 4 and a last piece of 1. Four Chinese characters of 3 bytes
// each make the 12-byte pieces.
TEST(FakeEngine, TextModePiecesEndOnCharacterBoundaries) {
  Fixture f;
  RecordingSink sink;
  const std::string user = "中文流式输出测试一下";  // 10 characters
  ASSERT_TRUE(f.Stream(Request(user, {{"fake_stream_chunk_ms", "1"}}), sink).ok());
  const std::vector<std::string> pieces = Pieces(sink);
  // "[fak", then "e] " with the first character, then runs of four.
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[1], "e] 中");
  EXPECT_EQ(pieces[2], "文流式输");
  EXPECT_EQ(pieces[2].size(), 12u);
  EXPECT_EQ(pieces[3].size(), 12u);
  std::string joined;
  for (const std::string& piece : pieces) {
    // Zero means that no piece ends in the middle of a character, so each one can be shown as it
    // arrives.
    EXPECT_EQ(IncompleteUtf8TailBytes(piece), 0u) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, "[fake] " + user);
}

// E4 opens a three-byte character, but only two bytes are there. The pending "b" is sent first,
// then each leftover byte as a piece of its own, so no input is lost.
TEST(FakeEngine, TextModeSplitsATruncatedCharacterIntoBytes) {
  Fixture f;
  RecordingSink sink;
  ASSERT_TRUE(f.Stream(Request("ab\xE4\xB8", {{"fake_stream_chunk_ms", "1"}}), sink).ok());
  EXPECT_EQ(Pieces(sink), (std::vector<std::string>{"[fak", "e] a", "b", "\xE4", "\xB8"}));
}

// With agent mode and tools, the call goes into tool_calls_json and the text stays empty. Generate
// counts completion tokens from the length of that JSON, 115 / 4 + 1 = 29, whereas Stream reports
// 0 prompt and 8 completion tokens.
TEST(FakeEngine, AgentToolCallTurn) {
  Fixture f;
  const LlmRequest request = Request("ls", {{"agent_mode", "react"}, {"fake_stream_chunk_ms", "1"}},
                                     R"([{"type":"function"}])");
  const LlmStatusOr<LlmResult> out = f.Generate(request);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.text, "");
  EXPECT_EQ(out.value.finish_reason, "tool_calls");
  EXPECT_EQ(out.value.tool_calls_json, kLsToolCalls);
  EXPECT_EQ(out.value.usage.completion_tokens,
            static_cast<int32_t>(std::string(kLsToolCalls).size() / 4 + 1));

  RecordingSink sink;
  ASSERT_TRUE(f.Stream(request, sink).ok());
  // A tool-call turn streams no deltas; the whole call arrives at once between started and
  // completed.
  EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kToolCalls, Kind::kCompleted}));
  const auto calls = sink.Calls();
  EXPECT_EQ(calls[1].text, kLsToolCalls);
  EXPECT_EQ(calls[2].text, "tool_calls");
  EXPECT_EQ(calls[2].usage.prompt_tokens, 0);
  EXPECT_EQ(calls[2].usage.completion_tokens, 8);
  EXPECT_EQ(calls[2].usage.total_tokens, 8);
}

// Without tools there is nothing to call, so the same decision comes back as plain text and the
// finish reason stays "stop".
TEST(FakeEngine, AgentWithoutToolsAnswersTheDecisionText) {
  Fixture f;
  const LlmStatusOr<LlmResult> out = f.Generate(Request("ls", {{"agent_mode", "react"}}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.text, kLsDecision);
  EXPECT_EQ(out.value.finish_reason, "stop");
  EXPECT_EQ(out.value.tool_calls_json, "");
}

// No agent_mode option is set here; the protocol marker in the payload turns the mode on. Once a
// tool message is present the agent finishes with its content, even though tools were passed.
TEST(FakeEngine, ToolResultGivesTheFinalDecision) {
  Fixture f;
  const LlmStatusOr<LlmResult> out =
      f.Generate(Request(kPayloadWithToolResult, {}, R"([{"x":1}])"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value.finish_reason, "stop");
  EXPECT_EQ(out.value.text, R"({"decision":"final","message":"已完成：demo/a.txt"})");
}

// Any value other than the exact "react" leaves agent mode off and gives the echo, although tools
// are passed.
TEST(FakeEngine, AgentModeOptionMustBeExact) {
  Fixture f;
  for (const char* value : {"React", "react ", "REACT", ""}) {
    const LlmStatusOr<LlmResult> out = f.Generate(Request("ls", {{"agent_mode", value}}, "[{}]"));
    EXPECT_EQ(out.value.text, "[fake] ls") << "'" << value << "'";
    EXPECT_EQ(out.value.finish_reason, "stop");
  }
}

// By default nlohmann::json throws when it writes invalid UTF-8, so the engine has to ask for
// replacement. Each bad byte becomes U+FFFD, the bytes EF BF BD, in the decision text as well as
// in the arguments string nested inside the tool calls.
TEST(FakeEngine, InvalidUtf8IsWrittenAsReplacementCharacters) {
  Fixture f;
  const LlmStatusOr<LlmResult> decision =
      f.Generate(Request("\xFF\xFE", {{"agent_mode", "react"}}));
  ASSERT_TRUE(decision.ok());
  EXPECT_EQ(decision.value.text,
            "{\"decision\":\"tool_call\",\"message\":\"calling fake.echo\","
            "\"tool_args\":{\"text\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"},"
            "\"tool_id\":\"fake.echo\"}");

  const LlmStatusOr<LlmResult> calls =
      f.Generate(Request("\xFF\xFE", {{"agent_mode", "react"}}, "[{}]"));
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls.value.tool_calls_json,
            "[{\"function\":{\"arguments\":\"{\\\"text\\\":\\\""
            "\xEF\xBF\xBD\xEF\xBF\xBD\\\"}\",\"name\":\"fake_echo\"},"
            "\"id\":\"call_fake_1\",\"type\":\"function\"}]");

  // Streaming the same bytes must succeed too, since it has to write the decision as JSON before
  // cutting it into pieces.
  RecordingSink sink;
  EXPECT_TRUE(
      f.Stream(Request("\xFF\xFE", {{"agent_mode", "react"}, {"fake_stream_chunk_ms", "1"}}), sink)
          .ok());
}

// Text that does not start with a brace is used unchanged; text that does but yields no usable
// message gives "hello". The last tool message wins over user messages, as "t2" shows, and even
// one without content counts as a result with empty text. Among user messages the first is taken,
// so "u1" and not "u2". Entries that are no objects or have a non-string role or content are
// skipped.
TEST(FakeEngine, PayloadTextFallBacks) {
  struct Case {
    std::string message;
    std::string routed;
    bool tool_result;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words", false},
      {"{not json", "hello", false},
      {"[1,2]", "[1,2]", false},
      {R"({"messages":"x"})", "hello", false},
      {R"({"messages":[]})", "hello", false},
      {R"({"messages":[{"role":"user","content":"hi"}]})", "hi", false},
      {R"({"messages":[{"role":"user"}]})", "hello", false},
      {R"({"messages":[{"role":"tool"}]})", "", true},
      {R"({"messages":[{"role":1,"content":"a"}]})", "hello", false},
      {R"({"messages":[{"role":"user","content":5}]})", "hello", false},
      {R"({"messages":[7,{"role":"tool","content":"t1"},{"role":"user","content":"u"},{"role":"tool","content":"t2"}]})",
       "t2", true},
      {R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"u1"},{"role":"user","content":"u2"}]})",
       "u1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractAgentPayloadText(c.message), c.routed) << c.message;
    EXPECT_EQ(HasToolResult(c.message), c.tool_result) << c.message;
  }
}

// The marker inside the message is enough to turn agent mode on, with no option set. Without tools
// the answer is the decision text.
TEST(FakeEngine, ProtocolMarkerTurnsAgentModeOn) {
  LlmRequest request =
      Request(R"({"protocol":"vexa.agent.react.v1","messages":[{"role":"user","content":"ls"}]})");
  EXPECT_TRUE(IsAgentMode(request));
  Fixture f;
  EXPECT_EQ(f.Generate(request).value.text, kLsDecision);
}

// Generate returns an error at once, while Stream still sends started and completed so that a
// listener sees a closed stream. The cancelled completion has the text "cancelled" and zero usage,
// and no error call is made.
TEST(FakeEngine, CancelledTokenBeforeGenerateAndStream) {
  Fixture f;
  f.flag = true;
  const LlmStatusOr<LlmResult> out = f.Generate(LlmRequest());
  EXPECT_EQ(out.error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(out.error.message, "cancelled before generate");

  RecordingSink sink;
  const LlmError error = f.Stream(LlmRequest(), sink);
  EXPECT_EQ(error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(error.message, "stream cancelled");
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kCompleted}));
  const auto done = sink.CallsOf(Kind::kCompleted);
  EXPECT_EQ(done[0].text, "cancelled");
  EXPECT_EQ(done[0].usage.total_tokens, 0);
  EXPECT_EQ(done[0].usage.completion_tokens, 0);
}

TEST(FakeEngine, CancelDuringDelayAndDuringStream) {
  {
    Fixture f;
    const auto start = std::chrono::steady_clock::now();
    // The thread holds a reference to f, so it must be joined before f leaves the scope.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.flag = true;
    });
    const LlmStatusOr<LlmResult> out =
        f.Generate(Request("hi", {{"fake_generate_delay_ms", "2000"}}));
    canceller.join();
    EXPECT_EQ(out.error.message, "cancelled");
    EXPECT_EQ(out.error.code, LlmErrorCode::CANCELLED);
    // Ending well before the 2000 ms delay shows that the wait looks at the flag while it runs,
    // not just at its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  {
    Fixture f;
    RecordingSink sink;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      f.flag = true;
    });
    const LlmError error = f.Stream(Request("hi", {{"fake_stream_chunks", "1000"}}), sink);
    canceller.join();
    EXPECT_EQ(error.message, "stream cancelled");
    // The exact number of pieces depends on timing, so the test only requires that the stream
    // stopped early and ended with a cancelled completion.
    EXPECT_LT(sink.CallsOf(Kind::kDelta).size(), 1000u);
    EXPECT_TRUE(sink.CallsOf(Kind::kError).empty());
    EXPECT_EQ(sink.Calls().back().text, "cancelled");
  }
}

// The wait runs in steps of 5 ms, so 7 ms takes two steps and at least 10 ms. A flag in slot 2
// cancels as one in slot 0 does. A wait of zero or less returns true even with the flag set,
// because there is no step in which to look at it.
TEST(FakeEngine, SleepCancellableRoundsUpToFiveMilliseconds) {
  CancelToken none;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepCancellable(none, 7));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));

  std::atomic<bool> set{true};
  CancelToken cancelled;
  cancelled.flags[2] = &set;
  EXPECT_FALSE(SleepCancellable(cancelled, 100));
  EXPECT_TRUE(SleepCancellable(cancelled, 0));
  EXPECT_TRUE(SleepCancellable(cancelled, -5));
}

}  // namespace
}  // namespace vexa::modules::llm
