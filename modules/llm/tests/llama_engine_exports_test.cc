// Links only the deliverable: the llama.cpp engine made through the exported
// factory loads a model written by mk_tiny_gguf and generates, and the
// library exports none of llama.cpp's or ggml's own symbols.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/recording_sink.h"
#include "tests/temp_dir.h"
#include "vexa/modules/llm/llama_cpp_engine.h"
#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {
namespace {

// Keeps spaces and shell characters in a path literal. The text itself must not contain a single
// quote, which would end the quoting.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Standard output of a shell command.
std::string Output(const std::string& command) {
  std::string out;
  // The deleter closes the pipe on return, and unique_ptr does not call it when popen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  // A line longer than 4095 characters arrives in several reads, and appending them restores it.
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
    out += buffer.data();
  }
  return out;
}

// Walks the path a program would take: write a model, create the engine, register it, lease the
// model, then generate, stream, release and unload.
TEST(LlamaEngineSharedTest, GeneratesThroughTheExportedFactory) {
  testing::TempDir dir;
  const std::string model = dir.File("tiny.gguf");
  const std::string command = Quoted(ONDRIK_MK_TINY_GGUF) + " --vocab " +
                              Quoted(ONDRIK_LLAMA_VOCAB_DIR "/ggml-vocab-llama-spm.gguf") +
                              " --out " + Quoted(model);
  // Everything below needs the model file, so the test stops here if the tool fails.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  LlamaCppConfig config;
  config.n_threads = 4;
  // The model table gives a bare file name, which is looked up under this directory.
  config.model_root = dir.File("");
  config.models["tiny"] = "tiny.gguf";
  std::shared_ptr<IInferenceEngine> llama = CreateLlamaCppEngine(config);
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->Info().name, "LlamaCppEngine");
  EXPECT_TRUE(llama->Health().ok());

  // The registry routes a llama.cpp manifest to this engine.
  std::unique_ptr<IModelManager> registry = CreateModelManager(nullptr, nullptr, llama);
  ModelManifest manifest;
  manifest.model_id = "tiny";
  manifest.engine_kind = kEngineKindLlamaCpp;
  manifest.engine_class = kEngineClassLlamaCpp;
  manifest.context_length = 0;
  ASSERT_TRUE(registry->RegisterManifest(manifest).ok());
  ModelRequest request;
  request.model_id = "tiny";
  const LlmStatusOr<ModelLease> lease = registry->Acquire(request);
  ASSERT_TRUE(lease.ok()) << lease.error.message;
  // Compares pointers: the registry must hand back this very engine, not another one of the same
  // kind.
  ASSERT_EQ(registry->EngineFor(lease.value), llama);

  LlmRequest chat;
  chat.messages.push_back({"user", "Hello", "", "", ""});
  chat.max_tokens = 6;
  CancelToken token;
  const LlmStatusOr<LlmResult> result = llama->Generate(manifest, chat, token);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.finish_reason, "stop");
  EXPECT_GT(result.value.usage.prompt_tokens, 0);

  testing::RecordingSink sink;
  ASSERT_TRUE(llama->Stream(manifest, chat, sink, token).ok());
  std::string streamed;
  for (const auto& delta : sink.CallsOf(testing::RecordingSink::Kind::kDelta))
    streamed += delta.text;
  // The request sets no temperature, so both runs pick the same tokens and the joined pieces must
  // equal the generated text.
  EXPECT_EQ(streamed, result.value.text);
  EXPECT_TRUE(registry->Release(lease.value).ok());
  EXPECT_TRUE(llama->Unload("tiny", "v1").ok());
}

// Exported llama.cpp or ggml names could clash with another copy of those libraries in the same
// process. The listing covers the defined dynamic symbols, and error output is merged in so that a
// failing nm shows in the message.
TEST(LlamaEngineSharedTest, ExportsNoLlamaOrGgmlSymbol) {
  const std::string symbols =
      Output("nm -D --defined-only " + Quoted(VEXA_LLM_RUNTIME_LIBRARY) + " 2>&1");
  // This must come first: if nm failed, its output would hold none of the prefixes either and the
  // loop would pass for nothing. The match is case-sensitive, so this name does not trip the
  // "llama_" check.
  ASSERT_NE(symbols.find("CreateLlamaCppEngine"), std::string::npos) << symbols.substr(0, 400);
  for (const char* prefix : {"llama_", "ggml_", "gguf_"}) {
    EXPECT_EQ(symbols.find(prefix), std::string::npos) << prefix;
  }
}

}  // namespace
}  // namespace vexa::modules::llm
