// Runtime construction from one configuration, and the shared runtime.
#include "src/llm_runtime_factory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"
#include "vexa/modules/llm/llm_runtime_factory.h"

namespace vexa::modules::llm {
namespace {

using testing::TempDir;

// Checks what one configuration turns into: which engine serves a kind of model, which manifests
// the registry holds, and which runtime the process shares. The tests build a runtime and then
// question its registry or its stored configuration. No real model is reached, since the GGUF
// files are missing or hold arbitrary bytes and no generation gets past the configuration. The
// shared runtime outlives a single test, so its test starts and ends with a reset.
LlmRuntimeConfig BaseConfig() {
  LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = 8;
  config.max_in_flight_per_caller = 8;
  return config;
}

// The name of the engine the registry routes a model of this kind to.
std::string EngineNameFor(ILlmRuntime& runtime, const std::string& model_id, int32_t kind) {
  // The probe carries only an id and a kind, so the answer depends on the kind alone. It is added
  // to the registry of the runtime under test, which is why each call there uses its own id.
  ModelManifest probe;
  probe.model_id = model_id;
  probe.engine_kind = kind;
  EXPECT_TRUE(runtime.Models().RegisterManifest(probe).ok());
  ModelRequest request;
  request.model_id = model_id;
  auto lease = runtime.Models().Acquire(request);
  EXPECT_TRUE(lease.ok()) << lease.error.message;
  auto engine = runtime.Models().EngineFor(lease.value);
  runtime.Models().Release(lease.value);
  // No case expects "none", so a missing engine fails the comparison instead of crashing on a null
  // pointer.
  return engine ? engine->Info().name : "none";
}

// An engine of its own is used for a kind when the backend names it exactly, or when its model map
// has entries; otherwise the kind falls to FakeEngine. The base URL plays no part: a URL alone
// still gives FakeEngine, and the openai_compat backend without a URL still gives
// OpenAiCompatEngine. The two conditions are independent, so llama models get LlamaCppEngine even
// under the backend "other".
TEST(CreateLlmRuntime, BackendMatrix) {
  struct Case {
    const char* name;
    std::string backend;
    std::string base_url;
    bool openai_models;
    bool llama_models;
    std::string openai_engine;  // what a kind-4 model runs on
    std::string llama_engine;   // what a kind-1 model runs on
  };
  const std::vector<Case> cases = {
      {"nothing asked", "", "http://127.0.0.1:1", false, false, "FakeEngine", "FakeEngine"},
      {"openai backend", "openai_compat", "http://127.0.0.1:1", false, false, "OpenAiCompatEngine",
       "FakeEngine"},
      {"openai models", "", "http://127.0.0.1:1", true, false, "OpenAiCompatEngine", "FakeEngine"},
      {"openai backend without url", "openai_compat", "", false, false, "OpenAiCompatEngine",
       "FakeEngine"},
      {"case matters", "OpenAI_Compat", "http://127.0.0.1:1", false, false, "FakeEngine",
       "FakeEngine"},
      {"llama backend", "llamacpp", "", false, false, "FakeEngine", "LlamaCppEngine"},
      {"llama backend wrong case", "LlamaCpp", "", false, false, "FakeEngine", "FakeEngine"},
      {"other backend, llama models", "other", "", false, true, "FakeEngine", "LlamaCppEngine"},
      {"both", "llamacpp", "http://127.0.0.1:1", true, true, "OpenAiCompatEngine",
       "LlamaCppEngine"},
  };
  for (const Case& c : cases) {
    // The helper's checks report lines inside the helper; the trace adds which row was running.
    SCOPED_TRACE(c.name);
    LlmRuntimeConfig config = BaseConfig();
    config.backend = c.backend;
    config.openai.base_url = c.base_url;
    if (c.openai_models) config.openai.models = {{"gpt-x", "remote-x"}};
    // No such file is provided, and the engine is still chosen: a model's file is not needed to
    // build the runtime.
    if (c.llama_models) config.llama.models = {{"tiny", "missing.gguf"}};
    auto runtime = CreateLlmRuntime(config);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(EngineNameFor(*runtime, "probe-openai", kEngineKindOpenAiCompat), c.openai_engine);
    EXPECT_EQ(EngineNameFor(*runtime, "probe-llama", kEngineKindLlamaCpp), c.llama_engine);
    EXPECT_EQ(EngineNameFor(*runtime, "probe-fake", kEngineKindFake), "FakeEngine");
    // The backend is stored as written, even when no engine answers to it, as with
    // "OpenAI_Compat".
    EXPECT_EQ(runtime->Config().backend, c.backend);
  }
}

// Configured remote models without a base URL fail clearly instead of
// being answered by the fake engine as a success.
TEST(CreateLlmRuntime, RemoteModelsWithoutBaseUrlFailClearly) {
  LlmRuntimeConfig config = BaseConfig();
  config.openai.models = {{"gpt-x", "remote-x"}};
  auto runtime = CreateLlmRuntime(config);
  ModelRequest request;
  request.model_id = "gpt-x";
  // The lease succeeds although no request could be sent. The missing URL comes to light only in
  // Generate, so a lease is no proof of a usable remote.
  auto lease = runtime->Acquire(request);
  ASSERT_TRUE(lease.ok()) << lease.error.message;
  LlmRequest generation;
  generation.messages = {{"user", "hi", "", "", ""}};
  CancelToken token;
  auto result = runtime->Generate(lease.value, generation, token);
  EXPECT_EQ(result.error.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error.message, "openai_compat base_url invalid");
  runtime->Release(lease.value);
}

TEST(CreateLlmRuntime, ConfiguredManifests) {
  TempDir dir;
  // The content is not a GGUF model; building the manifests does not depend on parsing it.
  const std::string gguf = dir.Write("tiny.gguf", "not really a model");
  LlmRuntimeConfig config = BaseConfig();
  config.openai.base_url = "http://127.0.0.1:1";
  // Besides a plain entry, "shared" collides with a llama model and "fake-chat" with the built-in
  // one.
  config.openai.models = {{"gpt-x", "remote-x"}, {"shared", "remote-s"}, {"fake-chat", "r"}};
  config.llama.model_root = dir.File("");
  config.llama.n_ctx = 0;
  config.llama.models = {{"tiny", "tiny.gguf"}, {"shared", gguf}};
  auto runtime = CreateLlmRuntime(config);
  IModelManager& models = runtime->Models();

  auto remote = models.GetManifest("gpt-x", "v1");
  ASSERT_TRUE(remote.ok());
  const ModelManifest& r = remote.value;
  EXPECT_EQ(r.version, "v1");
  EXPECT_EQ(r.engine_kind, 4);
  EXPECT_EQ(r.engine_class, 1);
  EXPECT_EQ(r.capabilities,
            (std::vector<LlmCapability>{LlmCapability::CHAT, LlmCapability::TOOLS}));
  EXPECT_EQ(r.context_length, 8192);
  EXPECT_TRUE(r.artifact_path.empty());
  EXPECT_TRUE(r.format.empty());
  EXPECT_TRUE(r.sha256.empty());
  EXPECT_EQ(r.host_value, 0);
  EXPECT_EQ(r.predicted_vram_mb, 0);
  EXPECT_EQ(models.GetState("gpt-x", "v1"), ModelState::READY);

  auto local = models.GetManifest("tiny", "v1");
  ASSERT_TRUE(local.ok());
  const ModelManifest& l = local.value;
  EXPECT_EQ(l.engine_kind, 1);
  EXPECT_EQ(l.engine_class, 3);
  EXPECT_EQ(l.capabilities,
            (std::vector<LlmCapability>{LlmCapability::CHAT, LlmCapability::TOOLS}));
  EXPECT_EQ(l.context_length, 0);
  // A relative path is joined to model_root, whereas "shared" was configured with a full path and
  // keeps it unchanged below.
  EXPECT_EQ(l.artifact_path, ResolveModelPath(dir.File(""), "tiny.gguf"));
  EXPECT_EQ(l.format, "gguf");
  // This configuration does not ask for verify_sha256, so no digest is computed for the file even
  // though it exists.
  EXPECT_TRUE(l.sha256.empty());
  EXPECT_EQ(l.host_value, 4096);
  EXPECT_EQ(l.predicted_vram_mb, 0);

  // An id in both maps ends up as the GGUF model, listed once.
  int shared_count = 0;
  for (const ModelManifest& m : models.ListManifests()) {
    if (m.model_id == "shared") {
      ++shared_count;
      EXPECT_EQ(m.engine_kind, 1);
      EXPECT_EQ(m.artifact_path, gguf);
    }
  }
  EXPECT_EQ(shared_count, 1);
  // A configured "fake-chat" replaces the built-in one.
  EXPECT_EQ(models.GetManifest("fake-chat", "v1").value.engine_kind, 4);
}

// Takes the digest from the sha256sum command, so the library is not checked against its own code.
// The output line begins with 64 hex digits, followed by the file name, hence the cut. A failed
// start or no output gives an empty string, which the caller's size check catches.
std::string Sha256SumOf(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::string(line).substr(0, 64) : "";
}

TEST(CreateLlmRuntime, VerifySha256RecordsDigests) {
  TempDir dir;
  std::string bytes;
  // 7 is odd, so the low byte of i * 7 runs through all 256 values, zero included: 0, 7, ... 252,
  // 3 and so on. A digest that stopped at a zero byte would not match.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  const std::string path = dir.Write("m.gguf", bytes);
  LlmRuntimeConfig config = BaseConfig();
  config.llama.verify_sha256 = true;
  config.llama.models = {{"m", path}, {"gone", dir.File("gone.gguf")}};
  auto runtime = CreateLlmRuntime(config);
  const std::string expected = Sha256SumOf(path);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(runtime->Models().GetManifest("m", "v1").value.sha256, expected);
  EXPECT_EQ(runtime->Models().GetState("m", "v1"), ModelState::READY);
  // A file that cannot be read leaves the digest empty and the model READY; it neither stops the
  // construction nor quarantines the entry.
  EXPECT_TRUE(runtime->Models().GetManifest("gone", "v1").value.sha256.empty());
  EXPECT_EQ(runtime->Models().GetState("gone", "v1"), ModelState::READY);
}

TEST(ResolveModelPath, Table) {
  struct Case {
    std::string root, path, expected;
  };
  // A slash is inserted unless the root is empty or already ends in / or \. A path that starts
  // with either slash, or with a letter and a colon, ignores the root, and the Windows forms count
  // on every platform. "d:" is the shortest drive path, while "a" has no second character to test
  // for a colon. An empty path still gets the separator, giving "models/".
  const std::vector<Case> cases = {
      {"models", "a.gguf", "models/a.gguf"},
      {"models/", "a.gguf", "models/a.gguf"},
      {"models\\", "a.gguf", "models\\a.gguf"},
      {"", "sub/a.gguf", "sub/a.gguf"},
      {"models", "", "models/"},
      {"", "", ""},
      {"models", "/abs/a.gguf", "/abs/a.gguf"},
      {"models", "\\share\\a.gguf", "\\share\\a.gguf"},
      {"models", "C:\\m\\a.gguf", "C:\\m\\a.gguf"},
      {"models", "d:", "d:"},
      {"models", "a", "models/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveModelPath(c.root, c.path), c.expected) << c.root << " + " << c.path;
  }
}

TEST(SharedLlmRuntime, OneRuntimeForConcurrentFirstCalls) {
  ResetSharedLlmRuntimeForTests();
  EXPECT_EQ(GetSharedLlmRuntime(), nullptr);
  LlmRuntimeConfig first = BaseConfig();
  first.max_in_flight = 11;
  LlmRuntimeConfig second = BaseConfig();
  second.max_in_flight = 22;
  ILlmRuntime* got_first = nullptr;
  ILlmRuntime* got_second = nullptr;
  // Either thread may get there first, so the test accepts 11 or 22 but requires both to receive
  // the same pointer.
  std::thread a([&] { got_first = EnsureSharedLlmRuntime(first); });
  std::thread b([&] { got_second = EnsureSharedLlmRuntime(second); });
  a.join();
  b.join();
  // Checked before the pointer is followed below; two null results would also compare equal.
  ASSERT_NE(got_first, nullptr);
  EXPECT_EQ(got_first, got_second);
  EXPECT_EQ(GetSharedLlmRuntime(), got_first);
  const std::set<int32_t> either{11, 22};
  EXPECT_EQ(either.count(got_first->Config().max_in_flight), 1u);
  // A later call ignores its configuration.
  LlmRuntimeConfig third = BaseConfig();
  third.max_in_flight = 33;
  EXPECT_EQ(EnsureSharedLlmRuntime(third), got_first);
  EXPECT_NE(got_first->Config().max_in_flight, 33);

  ResetSharedLlmRuntimeForTests();
  EXPECT_EQ(GetSharedLlmRuntime(), nullptr);
  ILlmRuntime* rebuilt = EnsureSharedLlmRuntime(third);
  ASSERT_NE(rebuilt, nullptr);
  // The configuration shows that this is a new runtime. Its address would not, since a new object
  // may be placed where the old one was.
  EXPECT_EQ(rebuilt->Config().max_in_flight, 33);
  ResetSharedLlmRuntimeForTests();
  EXPECT_EQ(GetSharedLlmRuntime(), nullptr);
}

TEST(NewLlmRuntime, WrapsTheGivenRegistry) {
  LlmRuntimeConfig config = BaseConfig();
  config.backend = "custom";
  auto registry = CreateModelManager(nullptr, nullptr, nullptr);
  // The address is taken before the move, which leaves registry empty. Comparing it later shows
  // that the runtime uses this very object, not a copy or one of its own making.
  IModelManager* raw = registry.get();
  auto runtime = NewLlmRuntime(config, std::move(registry));
  EXPECT_EQ(&runtime->Models(), raw);
  EXPECT_EQ(runtime->Config().backend, "custom");
}

}  // namespace
}  // namespace vexa::modules::llm
