// llama.cpp: writes a tiny model with mk_tiny_gguf (as a child process, the
// way later tests will), loads it on the CPU and decodes greedily.
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::deps_test {
namespace {

using test_support::TempDir;

// llama.cpp reports progress at length; keep only what signals a failure.
void QuietLog(ggml_log_level level, const char* text, void* /*user*/) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Single quotes keep the shell from splitting or expanding a path; `s` must not contain a single
// quote itself.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Decodes `prompt`, then `n` tokens chosen by the greedy sampler, checking
// that each is the arg-max of the logits it was chosen from.
std::vector<llama_token> GreedyContinue(llama_context* ctx, llama_sampler* greedy,
                                        std::vector<llama_token> prompt, int n) {
  const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(ctx));
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  std::vector<llama_token> out;
  // The batch points at the caller's tokens rather than copying them, so `prompt` must stay alive
  // and unchanged until it has been decoded.
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  for (int i = 0; i < n; ++i) {
    // The first pass decodes the whole prompt and later passes one token each; the context itself
    // keeps track of the positions.
    if (llama_decode(ctx, batch) != 0) {
      ADD_FAILURE() << "decode failed at step " << i;
      return out;
    }
    // Index -1 means the last output, the logits that predict the next token.
    const float* logits = llama_get_logits_ith(ctx, -1);
    const llama_token argmax =
        static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
    llama_token token = llama_sampler_sample(greedy, ctx, -1);
    EXPECT_EQ(token, argmax) << "step " << i;
    EXPECT_GE(token, 0);
    EXPECT_LT(token, n_vocab);
    out.push_back(token);
    // push_back may move the vector's storage, so the batch is rebuilt after each push and decoded
    // before the next one. The batch built in the final pass is never decoded.
    batch = llama_batch_get_one(&out.back(), 1);
  }
  return out;
}

TEST(Deps, LlamaLoadsTheTinyModelAndDecodes) {
  ASSERT_TRUE(std::filesystem::exists(ONDRIK_TEST_VOCAB)) << "missing " << ONDRIK_TEST_VOCAB;
  TempDir dir;
  const std::string model_path = dir.File("tiny.gguf");
  const std::string cmd = Quoted(ONDRIK_MK_TINY_GGUF) + " --vocab " + Quoted(ONDRIK_TEST_VOCAB) +
                          " --out " + Quoted(model_path) + " --seed 5 --ctx 256";
  // The child must exit with 0 before the model file can be loaded.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // Installed before the backend starts, so that loading is quiet too.
  llama_log_set(QuietLog, nullptr);
  llama_backend_init();
  llama_model_params mparams = llama_model_default_params();
  // No layers are offloaded, which keeps the weights on the CPU.
  mparams.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path.c_str(), mparams);
  ASSERT_NE(model, nullptr);

  const llama_vocab* vocab = llama_model_get_vocab(model);
  EXPECT_EQ(llama_vocab_n_tokens(vocab), 32000);
  EXPECT_EQ(llama_model_n_embd(model), 32);
  EXPECT_EQ(llama_model_n_layer(model), 1);
  EXPECT_EQ(llama_model_n_head(model), 2);
  // Matches the --ctx value passed to the generator above.
  EXPECT_EQ(llama_model_n_ctx_train(model), 256);

  // The template is ChatML, which llama.cpp recognises by itself.
  const char* tmpl = llama_model_chat_template(model, nullptr);
  ASSERT_NE(tmpl, nullptr);
  const llama_chat_message chat[] = {{"user", "hi"}};
  char formatted[256];
  // The `true` asks for the opening of an assistant turn, which is why the expected text ends with
  // an unfinished one. The result is a length, so the string is built from it and not from a
  // terminator.
  const int32_t len = llama_chat_apply_template(tmpl, chat, 1, true, formatted, sizeof formatted);
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(formatted, static_cast<size_t>(len)),
            "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");

  const std::string text = "Hello world";
  std::vector<llama_token> prompt(64);
  const int32_t n_prompt = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()),
                                          prompt.data(), static_cast<int32_t>(prompt.size()),
                                          /*add_special=*/true, /*parse_special=*/false);
  // A buffer that is too small gives a negative count, so this also catches overflow. More than
  // one token is needed because the first is the beginning-of-sequence token.
  ASSERT_GT(n_prompt, 1);
  prompt.resize(static_cast<size_t>(n_prompt));
  EXPECT_EQ(prompt[0], llama_vocab_bos(vocab));

  llama_context_params cparams = llama_context_default_params();
  // Smaller than the 256 the model declares, but it must hold the prompt and the tokens decoded
  // after it.
  cparams.n_ctx = 64;
  cparams.n_batch = 64;
  cparams.n_ubatch = 64;
  cparams.n_threads = 2;
  cparams.n_threads_batch = 2;
  cparams.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cparams);
  ASSERT_NE(ctx, nullptr);
  llama_sampler* greedy = llama_sampler_chain_init(llama_sampler_chain_default_params());
  // The chain takes ownership of the greedy sampler, so only the chain is freed below.
  llama_sampler_chain_add(greedy, llama_sampler_init_greedy());

  const std::vector<llama_token> first = GreedyContinue(ctx, greedy, prompt, 4);
  EXPECT_EQ(first.size(), 4u);
  for (llama_token t : first) {
    char piece[64];
    // A negative result would mean that the piece does not fit the buffer.
    EXPECT_GE(llama_token_to_piece(vocab, t, piece, sizeof piece, 0, true), 0) << t;
  }

  // After clearing the memory the same prompt gives the same tokens.
  llama_memory_clear(llama_get_memory(ctx), true);
  llama_sampler_reset(greedy);
  // Without the clear above, the prompt would be appended after the earlier tokens and could give
  // different logits.
  EXPECT_EQ(GreedyContinue(ctx, greedy, prompt, 4), first);

  llama_sampler_free(greedy);
  // The context uses the model, so it is freed first.
  llama_free(ctx);
  llama_model_free(model);
  llama_backend_free();
  // A null callback restores the library's default logging.
  llama_log_set(nullptr, nullptr);
}

}  // namespace
}  // namespace ondrik::deps_test
