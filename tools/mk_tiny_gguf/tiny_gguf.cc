/*
 * Builds a complete GGUF model in memory from a set of shape options and a vocabulary file, then
 * writes it out in one step. WriteTinyModel checks the options first, because later code divides
 * by the head count, then reads the vocabulary metadata and fills an output context with keys and
 * tensors. One list of tensor layouts drives the size limit, the memory arena and the random fill,
 * so names, shapes and order are decided in a single place. Disk output starts only after all of
 * this has succeeded, and failures come back as false with a text in *error.
 */
#include "tiny_gguf.h"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

namespace ondrik::tools {

// The doubled backslash stores a backslash and an n, so Jinja makes the newline inside its own
// quotes. The extern declaration in the header gives this const array external linkage.
const char kChatMlTemplate[] =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

namespace {

// Keeps the model well inside "a few MB" territory even with a large
// vocabulary; anything bigger is a typo on the command line.
constexpr uint64_t kMaxModelBytes = 512ull << 20;
// These bounds keep the size arithmetic small but do not replace the byte limit: one 8192 by 8192
// F32 matrix takes 256 MB, so the three feed-forward matrices of a single layer would already pass
// 512 MB.
constexpr uint32_t kMaxWidth = 8192;
constexpr uint32_t kMaxLayers = 64;

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlFree>;

enum class Fill { kOnes, kEmbedding, kMatrix };

struct TensorLayout {
  std::string name;
  int64_t ne0;  // row width (the input side of a matrix)
  int64_t ne1;  // number of rows; 1 for a vector
  Fill fill;
};

// Needs options accepted by CheckTinyModelOptions, since it divides by n_head. The order of the
// list is part of the output: FillTensor draws from one shared engine, so moving a matrix changes
// the weights a seed gives.
std::vector<TensorLayout> ModelTensors(const TinyModelOptions& o, int64_t n_vocab) {
  const int64_t head_dim = o.n_embd / o.n_head;
  const int64_t q_width = head_dim * o.n_head;
  // Fewer key/value heads make these matrices shorter. With n_embd 32, n_head 2 and n_head_kv 1, a
  // head is 16 wide, q_width is 32 and kv_width is 16.
  const int64_t kv_width = head_dim * o.n_head_kv;
  std::vector<TensorLayout> layouts = {
      {"token_embd.weight", o.n_embd, n_vocab, Fill::kEmbedding},
      {"output_norm.weight", o.n_embd, 1, Fill::kOnes},
      {"output.weight", o.n_embd, n_vocab, Fill::kMatrix},
  };
  for (uint32_t i = 0; i < o.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    layouts.push_back({p + "attn_norm.weight", o.n_embd, 1, Fill::kOnes});
    layouts.push_back({p + "attn_q.weight", o.n_embd, q_width, Fill::kMatrix});
    layouts.push_back({p + "attn_k.weight", o.n_embd, kv_width, Fill::kMatrix});
    layouts.push_back({p + "attn_v.weight", o.n_embd, kv_width, Fill::kMatrix});
    layouts.push_back({p + "attn_output.weight", q_width, o.n_embd, Fill::kMatrix});
    layouts.push_back({p + "ffn_norm.weight", o.n_embd, 1, Fill::kOnes});
    layouts.push_back({p + "ffn_gate.weight", o.n_embd, o.n_ff, Fill::kMatrix});
    layouts.push_back({p + "ffn_up.weight", o.n_embd, o.n_ff, Fill::kMatrix});
    layouts.push_back({p + "ffn_down.weight", o.n_ff, o.n_embd, Fill::kMatrix});
  }
  return layouts;
}

uint64_t TotalBytes(const std::vector<TensorLayout>& layouts) {
  uint64_t total = 0;
  for (const auto& s : layouts)
    total += static_cast<uint64_t>(s.ne0) * static_cast<uint64_t>(s.ne1) * sizeof(float);
  return total;
}

// Uniform values in [-scale, scale] built from the raw 32-bit engine output:
// the engine's sequence is fixed by the standard, the library's distributions
// are not, and the file must not change between standard libraries.
void FillTensor(const TensorLayout& layout, std::mt19937& rng, float* data) {
  const int64_t n = layout.ne0 * layout.ne1;
  // Vectors of ones take nothing from the engine, so they do not shift the values of later
  // tensors.
  if (layout.fill == Fill::kOnes) {
    for (int64_t i = 0; i < n; ++i) data[i] = 1.0f;
    return;
  }
  // Dividing by the square root of the input width keeps the spread of a row's dot product
  // independent of that width. A matrix with ne0 64 gets values in [-0.125, 0.125].
  const double scale = layout.fill == Fill::kEmbedding ? 1.0 : 1.0 / std::sqrt(double(layout.ne0));
  for (int64_t i = 0; i < n; ++i) {
    const double unit = double(rng()) / 4294967295.0;  // [0, 1]
    data[i] = static_cast<float>((unit * 2.0 - 1.0) * scale);
  }
}

// Returns the number of tokens of the vocabulary, or 0 if it has none.
int64_t VocabSize(const gguf_context* vocab) {
  const int64_t id = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  // The element type may be asked only of an array key, so the order of these tests matters. An
  // empty token array also ends up as 0.
  if (id < 0 || gguf_get_kv_type(vocab, id) != GGUF_TYPE_ARRAY ||
      gguf_get_arr_type(vocab, id) != GGUF_TYPE_STRING) {
    return 0;
  }
  return static_cast<int64_t>(gguf_get_arr_n(vocab, id));
}

// Copies every "tokenizer.*" pair of `vocab` into `out`. The vocabulary files
// also describe the (large) model they came from; those keys must not leak.
void CopyTokenizer(const gguf_context* vocab, gguf_context* out) {
  // Filtering happens in a scratch copy, because gguf_set_kv copies all pairs with their types and
  // `vocab` is const.
  GgufPtr tokenizer(gguf_init_empty());
  gguf_set_kv(tokenizer.get(), vocab);
  // Names are collected before any removal, since removing a key shifts the indices of those after
  // it. They are copied because the key text belongs to the context being changed.
  std::vector<std::string> foreign;
  for (int64_t i = 0; i < gguf_get_n_kv(tokenizer.get()); ++i) {
    std::string_view key = gguf_get_key(tokenizer.get(), i);
    if (!key.starts_with("tokenizer.")) foreign.emplace_back(key);
  }
  for (const auto& key : foreign) gguf_remove_key(tokenizer.get(), key.c_str());
  gguf_set_kv(out, tokenizer.get());
}

void SetHyperParameters(const TinyModelOptions& o, int64_t n_vocab, gguf_context* out) {
  gguf_set_val_str(out, "general.architecture", "llama");
  gguf_set_val_str(out, "general.name", "ondrik-tiny");
  gguf_set_val_u32(out, "general.file_type", 0);  // all tensors F32
  gguf_set_val_u32(out, "llama.context_length", o.n_ctx);
  gguf_set_val_u32(out, "llama.embedding_length", o.n_embd);
  gguf_set_val_u32(out, "llama.block_count", o.n_layer);
  gguf_set_val_u32(out, "llama.feed_forward_length", o.n_ff);
  gguf_set_val_u32(out, "llama.attention.head_count", o.n_head);
  gguf_set_val_u32(out, "llama.attention.head_count_kv", o.n_head_kv);
  // Must equal head_dim in ModelTensors; the default options give 32 / 2 = 16.
  gguf_set_val_u32(out, "llama.rope.dimension_count", o.n_embd / o.n_head);
  gguf_set_val_f32(out, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // The cast cannot shorten a count that reaches a file: a token needs at least 16 bytes across
  // the embedding and output matrices, so 2^32 tokens would fail the size limit in AddTensors.
  gguf_set_val_u32(out, "llama.vocab_size", static_cast<uint32_t>(n_vocab));
}

// `out` only refers to the weight data, which lives in the context handed back through `holder`.
// The caller must keep that context until the file is written.
bool AddTensors(const TinyModelOptions& o, int64_t n_vocab, gguf_context* out, GgmlPtr* holder,
                std::string* error) {
  const std::vector<TensorLayout> layouts = ModelTensors(o, n_vocab);
  const uint64_t bytes = TotalBytes(layouts);
  if (bytes > kMaxModelBytes) {
    *error = "model would be " + std::to_string(bytes >> 20) + " MB, more than the limit of " +
             std::to_string(kMaxModelBytes >> 20) + " MB";
    return false;
  }
  ggml_init_params params{};
  // The arena has a fixed size, so it must cover the data, the bookkeeping and alignment padding
  // of each tensor, and some slack.
  params.mem_size = bytes + layouts.size() * (ggml_tensor_overhead() + GGML_MEM_ALIGN) + 4096;
  params.mem_buffer = nullptr;
  params.no_alloc = false;
  holder->reset(ggml_init(params));
  if (!*holder) {
    *error = "cannot allocate " + std::to_string(params.mem_size) + " bytes for the weights";
    return false;
  }
  // One engine runs through all tensors. The embedding and output matrices come first, so changing
  // only n_layer leaves their values as they were.
  std::mt19937 rng(o.seed);
  for (const auto& layout : layouts) {
    ggml_tensor* t = layout.ne1 == 1
                         ? ggml_new_tensor_1d(holder->get(), GGML_TYPE_F32, layout.ne0)
                         : ggml_new_tensor_2d(holder->get(), GGML_TYPE_F32, layout.ne0, layout.ne1);
    // The name must be set before gguf_add_tensor, which records the tensor under it.
    ggml_set_name(t, layout.name.c_str());
    FillTensor(layout, rng, static_cast<float*>(t->data));
    gguf_add_tensor(out, t);
  }
  return true;
}

bool WriteAtomically(const gguf_context* out, const std::string& path, std::string* error) {
  // A sibling path stays in the target's directory, so the rename need not cross file systems.
  const std::string partial = path + ".part";
  std::error_code ec;
  if (!gguf_write_to_file(out, partial.c_str(), /*only_meta=*/false)) {
    std::filesystem::remove(partial, ec);
    *error = "cannot write " + partial;
    return false;
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    // Reusing `ec` is fine here, as the rename result has already been tested and a failed cleanup
    // is not reported.
    std::filesystem::remove(partial, ec);
    *error = "cannot move the model into place at " + path;
    return false;
  }
  return true;
}

}  // namespace

std::string CheckTinyModelOptions(const TinyModelOptions& o) {
  if (o.vocab_path.empty()) return "no vocabulary file given";
  if (o.out_path.empty()) return "no output file given";
  if (o.n_ctx == 0) return "context length must be positive";
  if (o.n_embd == 0 || o.n_embd > kMaxWidth) return "embedding width out of range";
  if (o.n_ff == 0 || o.n_ff > kMaxWidth) return "feed-forward width out of range";
  if (o.n_layer == 0 || o.n_layer > kMaxLayers) return "layer count out of range";
  // The zero test must come first, because a remainder by zero is undefined. The later checks rely
  // on it too.
  if (o.n_head == 0 || o.n_embd % o.n_head != 0)
    return "head count must divide the embedding width";
  if (o.n_head_kv == 0 || o.n_head % o.n_head_kv != 0) {
    return "key/value head count must divide the head count";
  }
  // Rotary position embedding turns pairs of values, so a head needs an even width.
  if ((o.n_embd / o.n_head) % 2 != 0) return "head width must be even";
  return "";
}

bool WriteTinyModel(const TinyModelOptions& options, std::string* error) {
  if (std::string problem = CheckTinyModelOptions(options); !problem.empty()) {
    *error = problem;
    return false;
  }
  std::error_code ec;
  // Compares the files themselves, so a link or another spelling of the same path is caught. It
  // returns false when the output does not exist yet, which is why `ec` is not examined.
  if (std::filesystem::equivalent(options.vocab_path, options.out_path, ec)) {
    *error = "output file is the vocabulary file";
    return false;
  }
  gguf_init_params read{};
  // Only keys and tensor descriptions are needed from the vocabulary, so no tensor data is loaded.
  read.no_alloc = true;
  read.ctx = nullptr;
  GgufPtr vocab(gguf_init_from_file(options.vocab_path.c_str(), read));
  if (!vocab) {
    *error = "cannot read vocabulary " + options.vocab_path;
    return false;
  }
  const int64_t n_vocab = VocabSize(vocab.get());
  if (n_vocab == 0) {
    *error = "vocabulary " + options.vocab_path + " has no tokenizer.ggml.tokens";
    return false;
  }

  GgufPtr out(gguf_init_empty());
  SetHyperParameters(options, n_vocab, out.get());
  CopyTokenizer(vocab.get(), out.get());
  // Must follow CopyTokenizer, which may have brought in a template to drop or replace. This flag
  // wins over a given chat_template.
  if (options.no_chat_template) {
    // A vocabulary may bring its own template; a model without one has none.
    gguf_remove_key(out.get(), "tokenizer.chat_template");
  } else {
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive until the call below.
    const std::string& tmpl =
        options.chat_template.empty() ? std::string(kChatMlTemplate) : options.chat_template;
    gguf_set_val_str(out.get(), "tokenizer.chat_template", tmpl.c_str());
  }

  // Declared in this scope so that the weights outlive WriteAtomically, which reads them through
  // `out`.
  GgmlPtr weights;
  if (!AddTensors(options, n_vocab, out.get(), &weights, error)) return false;
  return WriteAtomically(out.get(), options.out_path, error);
}

}  // namespace ondrik::tools
