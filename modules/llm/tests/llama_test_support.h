// Fixtures of the llama.cpp engine tests: tiny models written at test time,
// meminfo files, a capture of the default logger and the engine settings
// the tests share.
#ifndef VEXA_MODULES_LLM_TESTS_LLAMA_TEST_SUPPORT_H_
#define VEXA_MODULES_LLM_TESTS_LLAMA_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <llama.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tiny_gguf.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm::testing {

// The vocabulary every tiny model takes its tokenizer from.
inline std::string TinyVocabPath() { return ONDRIK_LLAMA_VOCAB_DIR "/ggml-vocab-llama-spm.gguf"; }

enum class ChatTemplate { kChatMl, kNone, kText };

// Writes a tiny model named `name` into `dir` and answers its path; the
// template is ChatML, none, or `template_text`.
inline std::string WriteTinyModel(const TempDir& dir, const std::string& name,
                                  ChatTemplate chat = ChatTemplate::kChatMl,
                                  const std::string& template_text = "", uint32_t seed = 7) {
  ondrik::tools::TinyModelOptions options;
  options.vocab_path = TinyVocabPath();
  options.out_path = dir.File(name);
  options.seed = seed;
  options.no_chat_template = chat == ChatTemplate::kNone;
  if (chat == ChatTemplate::kText) options.chat_template = template_text;
  std::string error;
  EXPECT_TRUE(ondrik::tools::WriteTinyModel(options, &error)) << error;
  return options.out_path;
}

struct LlamaModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelFree>;

// The model at `path` with its vocabulary and metadata only (no weights):
// enough for chat templates and tokenising.
inline LlamaModelPtr LoadVocabOnly(const std::string& path) {
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  return LlamaModelPtr(llama_model_load_from_file(path.c_str(), params));
}

// A meminfo file with the given figures in kB.
inline std::string WriteMemInfo(const TempDir& dir, uint64_t total_kb, uint64_t available_kb) {
  return dir.Write("meminfo", "MemTotal:       " + std::to_string(total_kb) +
                                  " kB\nMemFree:         1024 kB\nMemAvailable:   " +
                                  std::to_string(available_kb) + " kB\nBuffers:  10 kB\n");
}

// 64 GiB total and available: every test model fits.
inline std::string WriteRoomyMemInfo(const TempDir& dir) {
  return WriteMemInfo(dir, 64ull << 20, 64ull << 20);
}

// What the tests run with: 4 threads, the smallest context, no circuit.
inline LlamaCppConfig TestConfig() {
  LlamaCppConfig config;
  config.n_threads = 4;
  config.n_ctx = 0;
  return config;
}

inline ModelManifest TinyManifest(const std::string& path, int32_t context_length = 0) {
  ModelManifest manifest;
  manifest.model_id = "tiny";
  manifest.version = "v1";
  manifest.artifact_path = path;
  manifest.engine_kind = kEngineKindLlamaCpp;
  manifest.engine_class = kEngineClassLlamaCpp;
  manifest.context_length = context_length;
  return manifest;
}

// Replaces the default logger for its lifetime and keeps every line logged
// through it.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const { return sink_->Lines(); }
  // The texts of the lines that start with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Line& line : Lines()) {
      if (line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
    }
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> Lines() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_LLAMA_TEST_SUPPORT_H_
