// mk_tiny_gguf: writes a tiny random-weight llama-architecture GGUF model.
//
//   mk_tiny_gguf --vocab VOCAB.gguf --out MODEL.gguf [--seed N] [--ctx N]
//                [--embd N] [--layers N] [--heads N] [--heads-kv N] [--ff N]
//                [--chat-template-file FILE | --no-chat-template]
//
// VOCAB.gguf is one of the vocabulary-only files of the llama.cpp source (the
// build exposes their folder as ONDRIK_LLAMA_VOCAB_DIR), for example
// ggml-vocab-llama-spm.gguf. The defaults (32-wide embedding, 1 layer, 2 heads,
// 64-wide feed-forward, context 256, seed 1, ChatML template) give a model of a
// few MB that llama.cpp loads and decodes on the CPU in milliseconds. Weights
// are random but fixed by the seed; see tiny_gguf.h for what the file holds.
//
// Exit status: 0 on success, 2 on a bad command line, 1 when the model cannot
// be written (the message goes to standard error, prefixed "[mk_tiny_gguf] ").
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tiny_gguf.h"

namespace {

constexpr char kTag[] = "[mk_tiny_gguf] ";

constexpr char kUsage[] =
    "usage: mk_tiny_gguf --vocab VOCAB.gguf --out MODEL.gguf [--seed N] [--ctx N]\n"
    "                    [--embd N] [--layers N] [--heads N] [--heads-kv N] [--ff N]\n"
    "                    [--chat-template-file FILE | --no-chat-template]\n";

bool ParseU32(std::string_view text, uint32_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return !in.bad();
}

// Fills `options` from argv. Returns an empty string on success, otherwise
// what is wrong with the command line.
std::string ParseArgs(int argc, char** argv, ondrik::tools::TinyModelOptions* options, bool* help) {
  using ondrik::tools::TinyModelOptions;
  struct NumberFlag {
    const char* name;
    uint32_t TinyModelOptions::*field;
  };
  static const NumberFlag kNumbers[] = {
      {"--seed", &TinyModelOptions::seed},    {"--ctx", &TinyModelOptions::n_ctx},
      {"--embd", &TinyModelOptions::n_embd},  {"--layers", &TinyModelOptions::n_layer},
      {"--heads", &TinyModelOptions::n_head}, {"--heads-kv", &TinyModelOptions::n_head_kv},
      {"--ff", &TinyModelOptions::n_ff},
  };
  bool heads_kv_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      *help = true;
      return "";
    }
    if (flag == "--no-chat-template") {
      options->no_chat_template = true;
      continue;
    }
    if (i + 1 >= argc) return "missing value after " + std::string(flag);
    const std::string value = argv[++i];
    if (flag == "--vocab") {
      options->vocab_path = value;
      continue;
    }
    if (flag == "--out") {
      options->out_path = value;
      continue;
    }
    if (flag == "--chat-template-file") {
      if (!ReadFile(value, &options->chat_template)) return "cannot read " + value;
      if (options->chat_template.empty()) return "chat template file " + value + " is empty";
      continue;
    }
    bool known = false;
    for (const auto& number : kNumbers) {
      if (flag != number.name) continue;
      if (!ParseU32(value, &(options->*number.field))) {
        return "bad number for " + std::string(flag) + ": " + value;
      }
      heads_kv_given |= flag == "--heads-kv";
      known = true;
    }
    if (!known) return "unknown option " + std::string(flag);
  }
  if (options->no_chat_template && !options->chat_template.empty()) {
    return "--chat-template-file and --no-chat-template exclude each other";
  }
  // Without --heads-kv every head has its own key/value head.
  if (!heads_kv_given) options->n_head_kv = options->n_head;
  return ondrik::tools::CheckTinyModelOptions(*options);
}

}  // namespace

int main(int argc, char** argv) {
  ondrik::tools::TinyModelOptions options;
  bool help = false;
  if (std::string problem = ParseArgs(argc, argv, &options, &help); !problem.empty()) {
    std::cerr << kTag << problem << "\n" << kUsage;
    return 2;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  std::string error;
  if (!ondrik::tools::WriteTinyModel(options, &error)) {
    std::cerr << kTag << error << "\n";
    return 1;
  }
  return 0;
}
