// Writes a tiny llama-architecture GGUF model with random F32 weights.
//
// The model is meant for tests and benchmarks that need llama.cpp to load and
// decode something real without shipping a model file: it is a few MB, takes
// its tokenizer from one of the vocabulary-only GGUF files that come with the
// llama.cpp source (every "tokenizer.*" key is copied, nothing else), and
// carries a chat template under "tokenizer.chat_template" (ChatML unless the
// caller gives another, none when the caller asks for none). The weights follow from the seed
// alone, so the same options always give the same file, byte for byte.
//
// Tensors written (llama.cpp's names for the llama architecture):
//   token_embd.weight, output_norm.weight, output.weight and, per layer i,
//   blk.i.{attn_norm,attn_q,attn_k,attn_v,attn_output,ffn_norm,ffn_gate,ffn_up,ffn_down}.weight
#ifndef ONDRIK_TOOLS_MK_TINY_GGUF_TINY_GGUF_H_
#define ONDRIK_TOOLS_MK_TINY_GGUF_TINY_GGUF_H_

#include <cstdint>
#include <string>

namespace ondrik::tools {

// The ChatML template written when TinyModelOptions::chat_template is empty.
extern const char kChatMlTemplate[];

struct TinyModelOptions {
  std::string vocab_path;         // a GGUF file holding "tokenizer.ggml.tokens"
  std::string out_path;           // the model to write; replaced if it exists
  uint32_t seed = 1;              // drives every weight
  uint32_t n_ctx = 256;           // "llama.context_length"
  uint32_t n_embd = 32;           // embedding width
  uint32_t n_layer = 1;           // transformer blocks
  uint32_t n_head = 2;            // attention heads; must divide n_embd
  uint32_t n_head_kv = 2;         // key/value heads; must divide n_head
  uint32_t n_ff = 64;             // feed-forward width
  std::string chat_template;      // Jinja text; empty means kChatMlTemplate
  bool no_chat_template = false;  // write no "tokenizer.chat_template" at all
};

// Checks the shape options and returns an empty string when they are usable,
// otherwise a short description of the first problem.
std::string CheckTinyModelOptions(const TinyModelOptions& options);

// Writes the model described by `options`. The file appears only once it is
// complete (it is written beside the target and renamed). Returns false and
// sets *error on a bad option, an unreadable or token-less vocabulary, or a
// write failure; no partial output is left behind.
bool WriteTinyModel(const TinyModelOptions& options, std::string* error);

}  // namespace ondrik::tools

#endif  // ONDRIK_TOOLS_MK_TINY_GGUF_TINY_GGUF_H_
