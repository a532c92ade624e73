// Chat prompts of the llama.cpp engine rendered through the templates of
// real tiny models, tokenising, the context-window rule and the prompt
// evaluation plan.
#include "src/llama_prompt.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "llama_test_support.h"
#include "src/llama_tool_text.h"

namespace vexa::modules::llm {
namespace {

using testing::ChatTemplate;
using testing::LlamaModelPtr;
using testing::LoadVocabOnly;
using testing::TempDir;
using testing::WriteTinyModel;

using Turns = std::vector<std::pair<std::string, std::string>>;

// Follows a chat request on its way to evaluation: turns are worked out, rendered through the
// model's template, tokenised, measured against the context window and given an evaluation plan.
// The rendering tests compare with ChatMl, a small renderer kept here, on tiny models with
// different templates that are loaded once for the whole suite. The last two tests only do
// arithmetic and need no model.
constexpr const char* kTools =
    R"([{"type":"function","function":{"name":"runtime_agent_sys_time","description":"now"}}])";

// Builds the expected text without llama.cpp, so the comparison has an independent source. It ends
// with an opened assistant turn, the point where the model's answer begins.
std::string ChatMl(const Turns& turns) {
  std::string out;
  for (const auto& [role, content] : turns) {
    out += "<|im_start|>" + role + "\n" + content + "<|im_end|>\n";
  }
  return out + "<|im_start|>assistant\n";
}

// The name and the tool call id are filled in on purpose: the exact comparisons fail if either one
// reaches the rendered prompt.
LlmRequest Request(const Turns& messages, const std::string& tools = "") {
  LlmRequest request;
  for (const auto& [role, content] : messages) {
    LlmMessage message;
    message.role = role;
    message.content = content;
    message.name = "ignored-name";
    message.tool_call_id = "ignored-id";
    request.messages.push_back(message);
  }
  request.tools_json = tools;
  return request;
}

// The models are static because gtest makes a new fixture object for each test. The tests share
// them and must not free or change them.
class ChatPromptTest : public ::testing::Test {
 protected:
  // release() hands each model from its owning pointer to a raw static one, so TearDownTestSuite
  // has to free them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    chatml_ = LoadVocabOnly(WriteTinyModel(*dir_, "chatml.gguf")).release();
    none_ = LoadVocabOnly(WriteTinyModel(*dir_, "none.gguf", ChatTemplate::kNone)).release();
    llama2_ = LoadVocabOnly(WriteTinyModel(*dir_, "llama2.gguf", ChatTemplate::kText, "llama2"))
                  .release();
    unknown_ = LoadVocabOnly(WriteTinyModel(*dir_, "unknown.gguf", ChatTemplate::kText,
                                            "{{ no_template_llama_knows }}"))
                   .release();
  }
  static void TearDownTestSuite() {
    for (llama_model* model : {chatml_, none_, llama2_, unknown_}) llama_model_free(model);
    delete dir_;
  }
  // A failed load leaves a null pointer. A fatal failure in SetUp makes gtest skip the test body,
  // so no test goes on to use one.
  void SetUp() override {
    ASSERT_NE(chatml_, nullptr);
    ASSERT_NE(none_, nullptr);
    ASSERT_NE(llama2_, nullptr);
    ASSERT_NE(unknown_, nullptr);
  }

  static TempDir* dir_;
  static llama_model* chatml_;
  static llama_model* none_;
  static llama_model* llama2_;
  static llama_model* unknown_;
};

TempDir* ChatPromptTest::dir_ = nullptr;
llama_model* ChatPromptTest::chatml_ = nullptr;
llama_model* ChatPromptTest::none_ = nullptr;
llama_model* ChatPromptTest::llama2_ = nullptr;
llama_model* ChatPromptTest::unknown_ = nullptr;

TEST_F(ChatPromptTest, RendersTheTurnsThroughTheModelsTemplate) {
  // Built from the same tools text the requests carry, so the cases check where the tool prompt
  // goes and not what it says.
  const std::string tool_prompt = BuildToolSystemPrompt(kTools);
  struct Case {
    const char* what;
    LlmRequest request;
    Turns rendered;
  };
  // An empty request becomes one user turn, hello, unless tools supply a system turn. The roles
  // tool and empty turn into user; others pass unchanged. The tool prompt is put before the first
  // system message, which keeps its position, or becomes a new first turn when there is none. Role
  // names are case-sensitive, so System does not count.
  const Case cases[] = {
      {"no messages", Request({}), {{"user", "hello"}}},
      {"roles",
       Request({{"system", "S"},
                {"user", "U"},
                {"assistant", "A"},
                {"tool", "T"},
                {"", "E"},
                {"developer", "D"}}),
       {{"system", "S"},
        {"user", "U"},
        {"assistant", "A"},
        {"user", "T"},
        {"user", "E"},
        {"developer", "D"}}},
      {"tools without a system message",
       Request({{"user", "what time is it"}}, kTools),
       {{"system", tool_prompt}, {"user", "what time is it"}}},
      {"tools with two system messages",
       Request({{"user", "U"}, {"system", "S1"}, {"system", "S2"}}, kTools),
       {{"user", "U"}, {"system", tool_prompt + "\n\nS1"}, {"system", "S2"}}},
      {"tools only", Request({}, kTools), {{"system", tool_prompt}}},
      {"a role that only looks like system",
       Request({{"System", "S"}}, kTools),
       {{"system", tool_prompt}, {"System", "S"}}},
  };
  for (const Case& c : cases) {
    // Turns are checked before the rendered text, so a failure shows whether the mapping or the
    // template went wrong.
    EXPECT_EQ(ChatTurnsFor(c.request), c.rendered) << c.what;
    EXPECT_EQ(BuildChatPrompt(chatml_, c.request), ChatMl(c.rendered)) << c.what;
    // A model without a template gets the built-in ChatML.
    EXPECT_EQ(BuildChatPrompt(none_, c.request), ChatMl(c.rendered)) << c.what;
  }
}

// The template text here is just the name llama2, not a template body. Finding [INST] and no
// ChatML marker shows that the name was resolved and the built-in fallback was not used.
TEST_F(ChatPromptTest, BuiltInTemplateNamesAreRecognised) {
  const std::string prompt =
      BuildChatPrompt(llama2_, Request({{"system", "be brief"}, {"user", "hi there"}}));
  EXPECT_NE(prompt.find("[INST]"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("hi there"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("be brief"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("<|im_start|>"), std::string::npos) << prompt;
}

// With a template llama.cpp cannot apply, the content of the last message is returned whatever its
// role, and the tool prompt is left out. An empty request gives an empty string here, not the
// hello turn.
TEST_F(ChatPromptTest, UnsupportedTemplateGivesTheLastContentUnchanged) {
  EXPECT_EQ(
      BuildChatPrompt(unknown_, Request({{"user", "first"}, {"tool", "the last one"}}, kTools)),
      "the last one");
  EXPECT_EQ(BuildChatPrompt(unknown_, Request({{"system", "only"}})), "only");
  EXPECT_EQ(BuildChatPrompt(unknown_, Request({})), "");
}

TEST_F(ChatPromptTest, TokenisesWithSpecialTokens) {
  const llama_vocab* vocab = llama_model_get_vocab(chatml_);
  const llama_token bos = llama_vocab_bos(vocab);
  // One bos is added by the tokeniser and the other comes from the text, where the spelled-out
  // marker is read as a special token. An empty prompt therefore still gives one token.
  EXPECT_EQ(TokenizePrompt(vocab, "<s>"), (std::vector<llama_token>{bos, bos}));
  const std::vector<llama_token> hello = TokenizePrompt(vocab, "Hello world");
  ASSERT_GT(hello.size(), 1u);
  EXPECT_EQ(hello.front(), bos);
  EXPECT_EQ(TokenizePrompt(vocab, ""), std::vector<llama_token>{bos});
}

TEST(ContextWindow, PromptAndGeneratedTokensMustFit) {
  constexpr const char* kPrompt = "prompt exceeds context window";
  constexpr const char* kTotal = "prompt + max_tokens exceeds context window";
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    std::size_t prompt;
    int32_t max_tokens;
    uint32_t n_ctx;
    const char* message;  // null: fits
  };
  // The prompt alone must stay below n_ctx, and this is tested first, so 513 + 0 reports the
  // prompt. The sum may equal n_ctx: 500 + 12 fits 512, 500 + 13 does not. The sum must not be
  // taken in 32-bit signed numbers: 1 + 2147483647 is 2147483648, too much for 512 but within
  // 0xFFFFFFFF.
  const Case cases[] = {
      {511, 1, 512, nullptr},         {512, 1, 512, kPrompt}, {513, 0, 512, kPrompt},
      {500, 12, 512, nullptr},        {500, 13, 512, kTotal}, {511, 0, 512, nullptr},
      {511, -7, 512, nullptr},        {1, kMax, 512, kTotal}, {1, kMax, 0xFFFFFFFFu, nullptr},
      {2, kMax, 0x80000000u, kTotal}, {0, 1, 1, nullptr},     {0, 1, 0, kPrompt},
  };
  for (const Case& c : cases) {
    const LlmError error = CheckContextWindow(c.prompt, c.max_tokens, c.n_ctx);
    if (c.message == nullptr) {
      EXPECT_TRUE(error.ok()) << c.prompt << "+" << c.max_tokens << "/" << c.n_ctx;
    } else {
      EXPECT_EQ(error.code, LlmErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(error.message, c.message) << c.prompt << "+" << c.max_tokens << "/" << c.n_ctx;
      EXPECT_FALSE(error.retryable);
    }
  }
}

// A prompt equal to the batch size still goes in one batch; one token more needs chunks. An
// encoder has to take the whole prompt at once, so there 2049 tokens against 2048 are an error.
TEST(PromptPlan, LongPromptsGoInChunksExceptOnEncoderDecoderModels) {
  struct Case {
    std::size_t prompt;
    uint32_t n_batch;
    bool encoder;
    bool refused;
    PromptEvaluation evaluation;
  };
  const Case cases[] = {
      {10, 2048, false, false, PromptEvaluation::kOneBatch},
      {2048, 2048, false, false, PromptEvaluation::kOneBatch},
      {2049, 2048, false, false, PromptEvaluation::kChunks},
      {2, 0, false, false, PromptEvaluation::kChunks},  // a batch of 0 counts as 1
      {1, 0, false, false, PromptEvaluation::kOneBatch},
      {10, 2048, true, false, PromptEvaluation::kEncoderThenDecoderStart},
      {2048, 2048, true, false, PromptEvaluation::kEncoderThenDecoderStart},
      // The encoder never saw the prompt: refused instead of a wrong answer.
      {2049, 2048, true, true, PromptEvaluation::kOneBatch},
  };
  for (const Case& c : cases) {
    const PromptPlan plan = PlanPromptEvaluation(c.prompt, c.n_batch, c.encoder);
    // A refused plan is judged by its error alone; the evaluation given in that row is not
    // compared.
    if (c.refused) {
      EXPECT_EQ(plan.error.code, LlmErrorCode::INVALID_ARGUMENT) << c.prompt;
      EXPECT_EQ(plan.error.message, "prompt exceeds context window");
      continue;
    }
    EXPECT_TRUE(plan.error.ok()) << c.prompt << "/" << c.n_batch;
    EXPECT_EQ(plan.evaluation, c.evaluation) << c.prompt << "/" << c.n_batch << " " << c.encoder;
  }
}

}  // namespace
}  // namespace vexa::modules::llm
