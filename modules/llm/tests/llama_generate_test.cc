// Generate and Stream of the llama.cpp engine on a real tiny model: greedy
// repeatability, the order of stream calls, usage, limits, cancellation and
// the tool-call answer.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "llama_test_support.h"
#include "recording_sink.h"
#include "src/llama_cpp_engine.h"
#include "src/llama_prompt.h"

namespace vexa::modules::llm {
namespace {

using testing::LlamaModelPtr;
using testing::LoadVocabOnly;
using testing::LogCapture;
using testing::RecordingSink;
using testing::TempDir;
using testing::TestConfig;
using testing::TinyManifest;
using testing::WriteRoomyMemInfo;
using testing::WriteTinyModel;
using Kind = RecordingSink::Kind;

// Model output that holds a tool call between tags, with its arguments as a JSON object.
constexpr const char* kTaggedCall =
    R"(<tool_call>{"name":"runtime_agent_sys_time","arguments":{}}</tool_call>)";
// The same call in the form the engine returns: the arguments object has become a string, and an
// id and type were added.
constexpr const char* kTimeCall =
    R"([{"function":{"arguments":"{}","name":"runtime_agent_sys_time"},"id":"call_1","type":"function"}])";
constexpr const char* kTools =
    R"([{"type":"function","function":{"name":"runtime_agent_sys_time","description":"now"}}])";

LlmRequest UserRequest(const std::string& text, int32_t max_tokens) {
  LlmRequest request;
  LlmMessage message;
  message.role = "user";
  message.content = text;
  request.messages.push_back(message);
  request.max_tokens = max_tokens;
  return request;
}

// Sets the cancel flag while delivering the delta with index `at`.
class CancellingSink : public RecordingSink {
 public:
  CancellingSink(std::atomic<bool>* flag, int64_t at) : flag_(flag), at_(at) {}
  void OnDelta(const std::string& piece, int64_t index) override {
    // Records before setting the flag, so the delta that triggers the cancellation is still among
    // the recorded calls.
    RecordingSink::OnDelta(piece, index);
    if (index == at_) flag_->store(true);
  }

 private:
  // Not owned; the flag must outlive the sink and is the one the cancel token points at.
  std::atomic<bool>* flag_;
  int64_t at_;
};

std::string Joined(const std::vector<RecordingSink::Call>& deltas) {
  std::string text;
  for (const RecordingSink::Call& delta : deltas) text += delta.text;
  return text;
}

// Shares one tiny model file among the tests, since writing it once is enough, while each test
// builds its own engine and starts with a closed circuit breaker.
class LlamaGenerateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Plain pointers let the suite decide when the directory and path are created and deleted,
    // instead of leaving it to static destruction at exit.
    dir_ = new TempDir();
    model_path_ = new std::string(WriteTinyModel(*dir_, "tiny.gguf"));
  }
  static void TearDownTestSuite() {
    delete model_path_;
    delete dir_;
  }
  // The breaker is shared by the whole process. Without a reset, the failure provoked in
  // LoadFailuresReachTheCaller could make engines in other tests refuse to load.
  void SetUp() override { LoadCircuitBreaker::Shared().ResetForTesting(); }
  void TearDown() override { LoadCircuitBreaker::Shared().ResetForTesting(); }

  static ModelManifest Manifest() { return TinyManifest(*model_path_); }

  // The number of tokens the engine's prompt of `request` has.
  static std::size_t PromptTokens(const LlmRequest& request) {
    // Tokenizing needs just the vocabulary, so no weights are loaded. The vocab pointer belongs to
    // the model, which must stay alive until the tokens are counted.
    LlamaModelPtr model = LoadVocabOnly(*model_path_);
    return TokenizePrompt(llama_model_get_vocab(model.get()), BuildChatPrompt(model.get(), request))
        .size();
  }

  static TempDir* dir_;
  static std::string* model_path_;
};

TempDir* LlamaGenerateTest::dir_ = nullptr;
std::string* LlamaGenerateTest::model_path_ = nullptr;

// Without a temperature the most likely token is taken each time, so two runs give the same text
// and a stream of the same request must join to it.
TEST_F(LlamaGenerateTest, GreedyGenerationsRepeatAndStreamDeliversTheSameText) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  const LlmRequest request = UserRequest("Tell me a story", 24);
  CancelToken token;
  const LlmStatusOr<LlmResult> first = engine.Generate(Manifest(), request, token);
  const LlmStatusOr<LlmResult> second = engine.Generate(Manifest(), request, token);
  ASSERT_TRUE(first.ok()) << first.error.message;
  ASSERT_TRUE(second.ok()) << second.error.message;
  EXPECT_FALSE(first.value.text.empty());
  EXPECT_EQ(first.value.text, second.value.text);
  EXPECT_EQ(first.value.finish_reason, "stop");
  EXPECT_EQ(first.value.model_id, "tiny");
  EXPECT_EQ(first.value.version, "v1");
  EXPECT_TRUE(first.value.tool_calls_json.empty());
  EXPECT_TRUE(first.value.raw.empty());

  // The prompt count is the real number of tokens, whereas the completion count is an estimate
  // from the text length: 40 bytes would give 40 / 4 + 1 = 11.
  const auto prompt_tokens = static_cast<int32_t>(PromptTokens(request));
  const auto completion = static_cast<int32_t>(first.value.text.size() / 4 + 1);
  EXPECT_EQ(first.value.usage.prompt_tokens, prompt_tokens);
  EXPECT_EQ(first.value.usage.completion_tokens, completion);
  EXPECT_EQ(first.value.usage.total_tokens, prompt_tokens + completion);

  RecordingSink sink;
  ASSERT_TRUE(engine.Stream(Manifest(), request, sink, token).ok());
  const std::vector<Kind> kinds = sink.Kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), Kind::kStarted);
  EXPECT_EQ(kinds.back(), Kind::kCompleted);
  const std::vector<RecordingSink::Call> deltas = sink.CallsOf(Kind::kDelta);
  // The 2 stands for started and completed; nothing else may appear between the deltas.
  EXPECT_EQ(deltas.size() + 2, kinds.size());
  // Fewer than 24 pieces are fine, because the model may end early and empty pieces are not
  // delivered.
  EXPECT_LE(deltas.size(), 24u);
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    EXPECT_EQ(deltas[i].index, static_cast<int64_t>(i));
    EXPECT_FALSE(deltas[i].text.empty()) << i;
  }
  EXPECT_EQ(Joined(deltas), first.value.text);
  EXPECT_EQ(sink.Calls().front().text, "tiny@v1");
  const RecordingSink::Call completed = sink.Calls().back();
  EXPECT_EQ(completed.text, "stop");
  EXPECT_EQ(completed.usage.prompt_tokens, prompt_tokens);
  EXPECT_EQ(completed.usage.completion_tokens, completion);
  EXPECT_EQ(completed.usage.total_tokens, prompt_tokens + completion);
}

// Zero and negative limits are accepted instead of being refused as bad arguments. They give at
// most one piece, as a limit of 1 does, and the stream still completes normally.
TEST_F(LlamaGenerateTest, MaxTokensOfZeroOrOneGivesAtMostOnePiece) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  CancelToken token;
  for (int32_t max_tokens : {0, 1, -3}) {
    RecordingSink sink;
    ASSERT_TRUE(engine.Stream(Manifest(), UserRequest("Hi", max_tokens), sink, token).ok());
    EXPECT_LE(sink.CallsOf(Kind::kDelta).size(), 1u) << max_tokens;
    EXPECT_EQ(sink.Kinds().back(), Kind::kCompleted);
  }
}

// The flag is set during the delta with index 2, so the deltas 0, 1 and 2 arrive and no fourth one
// follows. The stream then closes with an error call and sends no completed call.
TEST_F(LlamaGenerateTest, CancellingDuringTheStreamStopsBeforeTheNextToken) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  std::atomic<bool> flag{false};
  CancelToken token;
  token.flags[1] = &flag;
  CancellingSink sink(&flag, 2);
  const LlmError error = engine.Stream(Manifest(), UserRequest("Tell me a story", 32), sink, token);
  EXPECT_EQ(error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(error.message, "generation cancelled");
  const std::vector<Kind> expected = {Kind::kStarted, Kind::kDelta, Kind::kDelta, Kind::kDelta,
                                      Kind::kError};
  EXPECT_EQ(sink.Kinds(), expected);
  EXPECT_EQ(sink.Calls().back().error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(sink.Calls().back().text, "generation cancelled");
}

// With the flag set from the start, the message is "cancelled" rather than "generation cancelled",
// which tells a refusal before loading from a stop in the middle. The stream still opens with
// started before its error.
TEST_F(LlamaGenerateTest, CancelledBeforeTheStartAnswersCancelled) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  std::atomic<bool> flag{true};
  CancelToken token;
  token.flags[0] = &flag;
  RecordingSink sink;
  const LlmError error = engine.Stream(Manifest(), UserRequest("Hi", 8), sink, token);
  EXPECT_EQ(error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(error.message, "cancelled");
  EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  const LlmStatusOr<LlmResult> generated = engine.Generate(Manifest(), UserRequest("Hi", 8), token);
  EXPECT_EQ(generated.error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(generated.error.message, "cancelled");
  EXPECT_FALSE(engine.Loaded("tiny@v1").has_value());  // refused before loading
}

// Checks the limit from both sides. With a prompt of, say, 480 tokens, 32 more fill the window of
// 512 and are accepted, while 33 are refused. A prompt that is too long by itself gets its own
// message.
TEST_F(LlamaGenerateTest, PromptAndMaxTokensMustFitTheContext) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));  // 512 tokens
  CancelToken token;
  std::string too_long;
  for (int i = 0; i < 600; ++i) too_long += "word ";
  // A prompt close to the window, so that the accepted case generates only
  // a few tokens.
  std::string near_full;
  for (int i = 0; i < 460; ++i) near_full += "word ";
  // The prompt does not depend on max_tokens, so the 1 here is arbitrary and the count holds for
  // both near_full cases.
  const auto prompt = static_cast<int32_t>(PromptTokens(UserRequest(near_full, 1)));
  // Leaves room for at least 13 new tokens, so that the accepted case has a positive limit.
  ASSERT_LT(prompt, 500);
  struct Case {
    LlmRequest request;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {UserRequest(too_long, 1), "prompt exceeds context window"},
      {UserRequest(near_full, 512 - prompt + 1), "prompt + max_tokens exceeds context window"},
      {UserRequest("Hi", std::numeric_limits<int32_t>::max()),
       "prompt + max_tokens exceeds context window"},
      {UserRequest(near_full, 512 - prompt), nullptr},
  };
  for (const Case& c : cases) {
    const LlmStatusOr<LlmResult> result = engine.Generate(Manifest(), c.request, token);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error.message;
      continue;
    }
    EXPECT_EQ(result.error.code, LlmErrorCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(result.error.message, c.message);
  }
}

// 2300 words give more than 2048 tokens, so the prompt cannot be evaluated in one batch. The
// window of 4096 still leaves room for it and the 4 new tokens.
TEST_F(LlamaGenerateTest, PromptLongerThanOneBatchIsEvaluatedInChunks) {
  LlamaCppConfig config = TestConfig();
  config.n_ctx = 4096;  // batches of 2048
  LlamaCppEngine engine(config, WriteRoomyMemInfo(*dir_));
  std::string long_text;
  for (int i = 0; i < 2300; ++i) long_text += "word ";
  const LlmRequest request = UserRequest(long_text, 4);
  CancelToken token;
  const LlmStatusOr<LlmResult> result = engine.Generate(Manifest(), request, token);
  ASSERT_TRUE(result.ok()) << result.error.message;
  // Makes sure the prompt really needs a second batch; otherwise the test would pass without
  // exercising the split.
  EXPECT_GT(result.value.usage.prompt_tokens, 2048);
  EXPECT_EQ(result.value.usage.prompt_tokens, static_cast<int32_t>(PromptTokens(request)));
}

// Generate loads the model when it is not in memory, so no explicit Load call is needed after
// Unload.
TEST_F(LlamaGenerateTest, GenerateAfterUnloadLoadsAgain) {
  LogCapture log;
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  CancelToken token;
  ASSERT_TRUE(engine.Generate(Manifest(), UserRequest("Hi", 2), token).ok());
  ASSERT_TRUE(engine.Unload("tiny", "v1").ok());
  EXPECT_FALSE(engine.Loaded("tiny@v1").has_value());
  ASSERT_TRUE(engine.Generate(Manifest(), UserRequest("Hi", 2), token).ok());
  EXPECT_TRUE(engine.Loaded("tiny@v1").has_value());
  // Two log lines prove a second load; a model kept in memory despite Unload would leave one.
  EXPECT_EQ(log.Starting("LlamaCppEngine: loaded tiny@v1").size(), 2u);
}

// With a threshold of 1 a single failed load opens the circuit for 30 seconds. The two streams
// must run in this order, since the first failure is what causes the second refusal.
TEST_F(LlamaGenerateTest, LoadFailuresReachTheCaller) {
  LlamaCppConfig config = TestConfig();
  config.circuit_enabled = true;
  config.circuit_threshold = 1;
  config.circuit_open_sec = 30;
  LlamaCppEngine engine(config, WriteRoomyMemInfo(*dir_));
  CancelToken token;
  RecordingSink failed;
  const LlmError missing =
      engine.Stream(TinyManifest(dir_->File("missing.gguf")), UserRequest("Hi", 2), failed, token);
  EXPECT_EQ(missing.code, LlmErrorCode::LOAD_FAILED);
  EXPECT_EQ(failed.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));

  // The circuit is open now: even the good model is refused, as a stream
  // that started and failed.
  RecordingSink refused;
  // This manifest names a file that exists, so the refusal comes from the breaker and not from the
  // model. The error is retryable because the circuit opens for a limited time.
  const LlmError open = engine.Stream(Manifest(), UserRequest("Hi", 2), refused, token);
  EXPECT_EQ(open.code, LlmErrorCode::LOAD_CIRCUIT_OPEN);
  EXPECT_EQ(open.message, "LLM load circuit OPEN; retry in 30s");
  EXPECT_TRUE(open.retryable);
  EXPECT_EQ(refused.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  EXPECT_EQ(engine.Generate(Manifest(), UserRequest("Hi", 2), token).error.code,
            LlmErrorCode::LOAD_CIRCUIT_OPEN);
}

TEST_F(LlamaGenerateTest, RequestsWithToolsAndTemperatureGenerate) {
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(*dir_));
  CancelToken token;
  LlmRequest with_tools = UserRequest("What time is it?", 8);
  with_tools.tools_json = kTools;
  const LlmStatusOr<LlmResult> tools = engine.Generate(Manifest(), with_tools, token);
  ASSERT_TRUE(tools.ok()) << tools.error.message;
  // PromptTokens builds the prompt from the same request, so equal counts show that the tools went
  // into the prompt the engine evaluated.
  EXPECT_EQ(tools.value.usage.prompt_tokens, static_cast<int32_t>(PromptTokens(with_tools)));

  // A temperature above zero switches from greedy choice to sampling, so the text is not compared
  // with anything; the test checks that the run succeeds and ends normally.
  LlmRequest warm = UserRequest("Hi", 8);
  warm.temperature = 0.8;
  warm.top_p = 0.1;
  const LlmStatusOr<LlmResult> sampled = engine.Generate(Manifest(), warm, token);
  ASSERT_TRUE(sampled.ok()) << sampled.error.message;
  EXPECT_EQ(sampled.value.finish_reason, "stop");
}

// Runs on prepared output without a model, since a tiny model cannot be relied on to write a tool
// call. The tagged text becomes a call when the request has tools; without tools the same text is
// returned as it is, tags included.
TEST(LlamaGenerateResult, ToolCallsReplaceTheTextOnlyWithTools) {
  ModelManifest manifest;
  manifest.model_id = "tiny";
  manifest.version = "v2";
  struct Case {
    std::string tools;
    std::string text;
    std::string out_text;
    std::string finish;
    std::string calls;
  };
  const Case cases[] = {
      {kTools, kTaggedCall, "", "tool_calls", kTimeCall},
      {"", kTaggedCall, kTaggedCall, "stop", ""},
      {kTools, "It is late.", "It is late.", "stop", ""},
  };
  for (const Case& c : cases) {
    LlmRequest request;
    request.tools_json = c.tools;
    GenerationOutput output;
    output.text = c.text;
    output.finish_reason = "stop";
    // The usage is passed through as given, so the total stays 11 even when the text is replaced
    // by a tool call.
    output.usage = {5, 6, 11};
    const LlmResult result = GenerateResultFor(manifest, request, output);
    EXPECT_EQ(result.text, c.out_text) << c.text;
    EXPECT_EQ(result.finish_reason, c.finish) << c.text;
    EXPECT_EQ(result.tool_calls_json, c.calls) << c.text;
    EXPECT_EQ(result.model_id, "tiny");
    EXPECT_EQ(result.version, "v2");
    EXPECT_EQ(result.usage.total_tokens, 11);
  }
}

}  // namespace
}  // namespace vexa::modules::llm
