// Checks the files mk_tiny_gguf writes, read back through gguf.h, and the
// program's command line. Loading and decoding the model with llama.cpp is
// the dependency check's job (tests/deps).
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tiny_gguf.h"

namespace ondrik::tools {
namespace {

namespace fs = std::filesystem;

// Writes tiny models with WriteTinyModel or the command-line program, then checks them through the
// gguf library or byte by byte. Each test gets its own temporary folder, and Options points a
// default setup at it, so a test changes only the setting it is about. Failure tests check both
// the message and that no model was left. The command-line fixture builds on the same folder and
// adds a shell run that captures standard error. This deleter releases gguf contexts for GgufPtr;
// unique_ptr skips it for null, so a failed read is simply an empty pointer.
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// With no_alloc set and no ggml context requested, only the key/value pairs and tensor
// descriptions are read, not the weights. The result is null when the file cannot be read as GGUF.
GgufPtr ReadGguf(const fs::path& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  return GgufPtr(gguf_init_from_file(path.c_str(), params));
}

// Opened in binary mode so that byte comparisons are exact. A file that cannot be opened gives an
// empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TinyGgufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("ondrik-tiny-gguf-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing vocabulary gives
    // this one message instead of many later ones. TearDown still removes the folder.
    ASSERT_TRUE(fs::exists(ONDRIK_TEST_VOCAB)) << "vocabulary missing: " << ONDRIK_TEST_VOCAB;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Everything but the two paths keeps its default, and the expected numbers in the tests rest on
  // those defaults: width 32, 1 layer, 2 heads.
  TinyModelOptions Options(const std::string& name) const {
    TinyModelOptions o;
    o.vocab_path = ONDRIK_TEST_VOCAB;
    o.out_path = (dir_ / name).string();
    return o;
  }

  // Names of the files left in the temporary folder.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so comparing the result with a list is sound only for at
    // most one file, as the tests here do.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(TinyGgufTest, WritesLlamaModelWithTheVocabularysTokenizer) {
  const TinyModelOptions o = Options("model.gguf");
  std::string error;
  ASSERT_TRUE(WriteTinyModel(o, &error)) << error;
  EXPECT_EQ(Listing(), std::vector<std::string>{"model.gguf"});  // no partial file left

  GgufPtr model = ReadGguf(o.out_path);
  GgufPtr vocab = ReadGguf(o.vocab_path);
  ASSERT_TRUE(model && vocab);
  auto str = [&](const char* key) {
    const int64_t id = gguf_find_key(model.get(), key);
    // A missing key has a negative index, which must not reach the getter; the placeholder text
    // makes the comparison fail readably instead.
    return id < 0 ? std::string("<missing>") : std::string(gguf_get_val_str(model.get(), id));
  };
  auto u32 = [&](const char* key) {
    const int64_t id = gguf_find_key(model.get(), key);
    // The largest 32-bit value stands for a missing key, as it equals none of the expected
    // numbers.
    return id < 0 ? ~0u : gguf_get_val_u32(model.get(), id);
  };
  EXPECT_EQ(str("general.architecture"), "llama");
  EXPECT_EQ(str("general.name"), "ondrik-tiny");  // not the vocabulary's source model
  EXPECT_EQ(u32("llama.embedding_length"), 32u);
  EXPECT_EQ(u32("llama.block_count"), 1u);
  EXPECT_EQ(u32("llama.attention.head_count"), 2u);
  EXPECT_EQ(u32("llama.context_length"), 256u);
  // The width of one head: 32 / 2 heads = 16.
  EXPECT_EQ(u32("llama.rope.dimension_count"), 16u);
  EXPECT_EQ(str("tokenizer.chat_template"), kChatMlTemplate);

  // Every tokenizer pair of the vocabulary arrives unchanged.
  for (int64_t i = 0; i < gguf_get_n_kv(vocab.get()); ++i) {
    const std::string key = gguf_get_key(vocab.get(), i);
    // rfind with position 0 matches only at the start, so this is a prefix test. Other keys are
    // skipped because they may differ, as general.name does.
    if (key.rfind("tokenizer.", 0) != 0) continue;
    const int64_t id = gguf_find_key(model.get(), key.c_str());
    ASSERT_GE(id, 0) << key;
    EXPECT_EQ(gguf_get_kv_type(model.get(), id), gguf_get_kv_type(vocab.get(), i)) << key;
    // The array length may be asked only of array values, so the type is checked first.
    if (gguf_get_kv_type(vocab.get(), i) == GGUF_TYPE_ARRAY) {
      EXPECT_EQ(gguf_get_arr_n(model.get(), id), gguf_get_arr_n(vocab.get(), i)) << key;
    }
  }
  const int64_t tokens = gguf_find_key(model.get(), "tokenizer.ggml.tokens");
  const size_t n_vocab = gguf_get_arr_n(model.get(), tokens);
  // Lengths were compared above; this samples one token's text to show that the contents came
  // across too.
  EXPECT_EQ(std::string(gguf_get_arr_str(model.get(), tokens, 1)),
            gguf_get_arr_str(vocab.get(), gguf_find_key(vocab.get(), "tokenizer.ggml.tokens"), 1));

  // Three tensors belong to the whole model and nine to each layer, so one layer gives 12.
  EXPECT_EQ(gguf_get_n_tensors(model.get()), 3 + 9);
  const int64_t embd = gguf_find_tensor(model.get(), "token_embd.weight");
  ASSERT_GE(embd, 0);
  EXPECT_EQ(gguf_get_tensor_type(model.get(), embd), GGML_TYPE_F32);
  // ggml lists the innermost dimension first: ne[0] is the embedding width and ne[1] the number of
  // tokens.
  EXPECT_EQ(gguf_get_tensor_ne(model.get(), embd)[0], 32);
  EXPECT_EQ(gguf_get_tensor_ne(model.get(), embd)[1], static_cast<int64_t>(n_vocab));
  EXPECT_GE(gguf_find_tensor(model.get(), "blk.0.ffn_down.weight"), 0);
  // 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB.
  EXPECT_LT(fs::file_size(o.out_path), 16u << 20);
}

// Files a and b differ only in their output path, so equal bytes also show that neither the path
// nor the time of writing gets into the file.
TEST_F(TinyGgufTest, SeedAloneDecidesTheBytes) {
  TinyModelOptions a = Options("a.gguf"), b = Options("b.gguf"), c = Options("c.gguf");
  a.seed = b.seed = 7;
  c.seed = 8;
  std::string error;
  ASSERT_TRUE(WriteTinyModel(a, &error)) << error;
  ASSERT_TRUE(WriteTinyModel(b, &error)) << error;
  ASSERT_TRUE(WriteTinyModel(c, &error)) << error;
  const std::string bytes_a = ReadBytes(a.out_path);
  EXPECT_EQ(bytes_a, ReadBytes(b.out_path));
  const std::string bytes_c = ReadBytes(c.out_path);
  ASSERT_EQ(bytes_a.size(), bytes_c.size());  // same shapes, other weights
  EXPECT_NE(bytes_a, bytes_c);
}

TEST_F(TinyGgufTest, ReplacesAnExistingFile) {
  // The stream on the next line is a temporary that closes at the end of its statement, so the old
  // content is on disk before the model is written.
  const TinyModelOptions o = Options("model.gguf");
  { std::ofstream(o.out_path) << "not a model"; }
  std::string error;
  ASSERT_TRUE(WriteTinyModel(o, &error)) << error;
  // The old text is not valid GGUF, so a successful read shows it was replaced.
  EXPECT_TRUE(ReadGguf(o.out_path));
}

TEST_F(TinyGgufTest, RejectsUnusableShapesAndWritesNothing) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(TinyModelOptions*);
    const char* error;
  };
  // Each change breaks one rule against the defaults of width 32 and 2 heads: 3 does not divide
  // 32, 3 key/value heads do not divide 2, and 30 / 2 gives an odd head width of 15. A width of
  // 8192 passes those rules and is stopped by the size limit alone.
  const Case cases[] = {
      {"zero width", [](TinyModelOptions* o) { o->n_embd = 0; }, "embedding width"},
      {"heads do not divide width", [](TinyModelOptions* o) { o->n_head = 3; }, "head count"},
      {"kv heads do not divide heads", [](TinyModelOptions* o) { o->n_head_kv = 3; },
       "key/value head count"},
      {"odd head width", [](TinyModelOptions* o) { o->n_embd = 30; }, "head width must be even"},
      {"no layers", [](TinyModelOptions* o) { o->n_layer = 0; }, "layer count"},
      {"zero context", [](TinyModelOptions* o) { o->n_ctx = 0; }, "context length"},
      {"zero feed-forward", [](TinyModelOptions* o) { o->n_ff = 0; }, "feed-forward"},
      {"huge model", [](TinyModelOptions* o) { o->n_embd = 8192; }, "more than the limit"},
      {"no vocabulary", [](TinyModelOptions* o) { o->vocab_path.clear(); }, "no vocabulary"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so one change does not carry over into the next.
    TinyModelOptions o = Options("model.gguf");
    c.change(&o);
    std::string error;
    EXPECT_FALSE(WriteTinyModel(o, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_TRUE(Listing().empty()) << c.what;
  }
}

TEST_F(TinyGgufTest, RejectsVocabulariesItCannotUse) {
  // A valid GGUF file that holds no tokenizer.
  const fs::path no_tokens = dir_ / "no-tokens.gguf";
  {
    // A context holding nothing but the architecture name makes a well-formed file, so the refusal
    // must come from the missing token list and not from a read error.
    GgufPtr ctx(gguf_init_empty());
    gguf_set_val_str(ctx.get(), "general.architecture", "llama");
    ASSERT_TRUE(gguf_write_to_file(ctx.get(), no_tokens.c_str(), false));
  }
  // The text begins with the four GGUF magic bytes, so a check of those alone would let it
  // through.
  const fs::path junk = dir_ / "junk.gguf";
  { std::ofstream(junk) << "GGUF but not really"; }

  struct Case {
    fs::path vocab;
    const char* error;
  };
  const Case cases[] = {
      {no_tokens, "has no tokenizer.ggml.tokens"},
      {junk, "cannot read vocabulary"},
      {dir_ / "missing.gguf", "cannot read vocabulary"},
  };
  for (const Case& c : cases) {
    TinyModelOptions o = Options("model.gguf");
    o.vocab_path = c.vocab.string();
    std::string error;
    EXPECT_FALSE(WriteTinyModel(o, &error)) << c.vocab;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.vocab << ": " << error;
    // The folder holds the test's own input files, so the model and its .part file are looked for
    // by name rather than through Listing.
    EXPECT_FALSE(fs::exists(o.out_path)) << c.vocab;
    EXPECT_FALSE(fs::exists(o.out_path + ".part")) << c.vocab;
  }
}

TEST_F(TinyGgufTest, RefusesToOverwriteTheVocabulary) {
  // Works on a copy, so that a failing test cannot damage the vocabulary the other tests read.
  // Both paths below name this one file.
  const fs::path copy = dir_ / "vocab.gguf";
  fs::copy_file(ONDRIK_TEST_VOCAB, copy);
  const std::string before = ReadBytes(copy);
  TinyModelOptions o = Options("vocab.gguf");
  o.vocab_path = copy.string();
  std::string error;
  EXPECT_FALSE(WriteTinyModel(o, &error));
  EXPECT_EQ(ReadBytes(copy), before);
}

TEST_F(TinyGgufTest, UnwritableTargetFailsWithoutLeftovers) {
  TinyModelOptions o = Options("no-such-folder/model.gguf");
  std::string error;
  EXPECT_FALSE(WriteTinyModel(o, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  // An empty listing also shows that the missing parent folder was not created.
  EXPECT_TRUE(Listing().empty());
}

// Runs the program through the shell with its output captured in the
// temporary folder; returns true when it exited with status 0.
class MkTinyGgufCliTest : public TinyGgufTest {
 protected:
  // The arguments go into the shell command as they are, so callers must quote paths with Quoted.
  bool Run(const std::string& args, std::string* err) {
    const fs::path err_file = dir_ / "stderr.txt";
    const std::string cmd = std::string("'") + ONDRIK_MK_TINY_GGUF + "' " + args +
                            " >/dev/null 2>'" + err_file.string() + "'";
    const int status = std::system(cmd.c_str());
    *err = ReadBytes(err_file);
    // Removed after reading, so the folder again holds only what the test or the program put
    // there.
    fs::remove(err_file);
    return status == 0;
  }
  // Single quotes keep spaces and shell characters literal; the path itself must not contain a
  // single quote.
  std::string Quoted(const fs::path& p) const { return "'" + p.string() + "'"; }
};

TEST_F(MkTinyGgufCliTest, WritesTheModelNamedOnTheCommandLine) {
  // The template contains quotes and braces, so handing it over as a file avoids shell quoting.
  const fs::path tmpl = dir_ / "template.jinja";
  { std::ofstream(tmpl) << "{{ messages[0]['content'] }}"; }
  const fs::path out = dir_ / "model.gguf";
  std::string err;
  ASSERT_TRUE(Run("--vocab " + Quoted(ONDRIK_TEST_VOCAB) + " --out " + Quoted(out) +
                      " --seed 3 --ctx 128 --embd 64 --heads 4 --layers 2 --chat-template-file " +
                      Quoted(tmpl),
                  &err))
      << err;
  GgufPtr model = ReadGguf(out);
  ASSERT_TRUE(model);
  auto u32 = [&](const char* key) {
    return gguf_get_val_u32(model.get(), gguf_find_key(model.get(), key));
  };
  EXPECT_EQ(u32("llama.context_length"), 128u);
  EXPECT_EQ(u32("llama.embedding_length"), 64u);
  EXPECT_EQ(u32("llama.block_count"), 2u);
  EXPECT_EQ(u32("llama.attention.head_count"), 4u);
  EXPECT_EQ(u32("llama.attention.head_count_kv"), 4u);  // follows --heads unless given
  EXPECT_EQ(std::string(gguf_get_val_str(model.get(),
                                         gguf_find_key(model.get(), "tokenizer.chat_template"))),
            "{{ messages[0]['content'] }}");
  // Two layers: 3 + 2 * 9 = 21 tensors.
  EXPECT_EQ(gguf_get_n_tensors(model.get()), 3 + 2 * 9);
}

TEST_F(MkTinyGgufCliTest, NoChatTemplateWritesModelWithoutOne) {
  const fs::path out = dir_ / "model.gguf";
  std::string err;
  ASSERT_TRUE(Run(
      "--vocab " + Quoted(ONDRIK_TEST_VOCAB) + " --no-chat-template --out " + Quoted(out), &err))
      << err;
  GgufPtr model = ReadGguf(out);
  ASSERT_TRUE(model);
  // A negative index means the key is absent. The next check shows that the rest of the tokenizer
  // was still copied.
  EXPECT_LT(gguf_find_key(model.get(), "tokenizer.chat_template"), 0);
  EXPECT_GE(gguf_find_key(model.get(), "tokenizer.ggml.tokens"), 0);
}

TEST_F(MkTinyGgufCliTest, RejectsBadCommandLines) {
  // The leading spaces let these pieces be joined in any order.
  const std::string vocab = " --vocab " + Quoted(ONDRIK_TEST_VOCAB);
  const std::string out = " --out " + Quoted(dir_ / "model.gguf");
  struct Case {
    std::string args;
    const char* error;
  };
  // Numbers must be read to their last character: 12x stops at the x, -1 has a sign that an
  // unsigned number does not take, and 99999999999 is above 4294967295. Where both template
  // options are given, the vocabulary merely serves as a readable, non-empty file, so that the
  // exclusion check is reached.
  const Case cases[] = {
      {out, "no vocabulary file given"},
      {vocab, "no output file given"},
      {vocab + out + " --seed", "missing value after --seed"},
      {vocab + out + " --seed 12x", "bad number for --seed: 12x"},
      {vocab + out + " --ctx -1", "bad number for --ctx"},
      {vocab + out + " --layers 99999999999", "bad number for --layers"},
      {vocab + out + " --colour red", "unknown option --colour"},
      {vocab + out + " --heads 3", "head count must divide"},
      {vocab + out + " --chat-template-file " + Quoted(dir_ / "none.jinja"), "cannot read"},
      {vocab + out + " --no-chat-template --chat-template-file " + Quoted(ONDRIK_TEST_VOCAB),
       "--chat-template-file and --no-chat-template exclude each other"},
      {" --vocab " + Quoted(dir_ / "none.gguf") + out, "cannot read vocabulary"},
  };
  for (const Case& c : cases) {
    std::string err;
    // Run reduces the status to success or failure, so status 2 for a bad command line and status
    // 1 for the unreadable vocabulary count alike here.
    EXPECT_FALSE(Run(c.args, &err)) << c.args;
    // The tag is part of the search, so the message must follow it directly.
    EXPECT_NE(err.find(std::string("[mk_tiny_gguf] ") + c.error), std::string::npos)
        << c.args << " -> " << err;
    EXPECT_FALSE(fs::exists(dir_ / "model.gguf")) << c.args;
  }
}

}  // namespace
}  // namespace ondrik::tools
