// Runtime construction and the process-wide shared runtime.
#include "src/llm_runtime_factory.h"

#include <memory>
#include <mutex>
#include <utility>

#include "src/llm_runtime.h"
#include "src/openai_compat_engine.h"
#include "vexa/modules/llm/artifact_digest.h"
#include "vexa/modules/llm/fake_engine.h"
#include "vexa/modules/llm/llama_cpp_engine.h"
#include "vexa/modules/llm/llm_runtime_factory.h"
#include "vexa/modules/llm/openai_compat_engine.h"

namespace vexa::modules::llm {

namespace {

constexpr char kBackendOpenAi[] = "openai_compat";
constexpr char kBackendLlama[] = "llamacpp";
constexpr char kGgufFormat[] = "gguf";
constexpr int32_t kOpenAiContextLength = 8192;
constexpr int64_t kGgufHostValue = 4096;

// The OpenAI-compatible engine, when the configuration asks for one. With
// no base URL the engine has no host, so its models fail clearly ("base_url
// invalid") instead of being answered by the fake engine as if they worked.
std::shared_ptr<IInferenceEngine> MakeOpenAiEngine(const LlmRuntimeConfig& config) {
  if (config.backend != kBackendOpenAi && config.openai.models.empty()) return nullptr;
  if (config.openai.base_url.empty()) return std::make_shared<OpenAiCompatEngine>(config.openai);
  return CreateOpenAiCompatEngine(config.openai);
}

std::shared_ptr<IInferenceEngine> MakeLlamaEngine(const LlmRuntimeConfig& config) {
  if (config.backend != kBackendLlama && config.llama.models.empty()) return nullptr;
  return CreateLlamaCppEngine(config.llama);
}

// The process-wide shared runtime. The pointer is a function-local static
// too, so it is destroyed with the library's static data at exit or unload.
std::mutex& SharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<ILlmRuntime>& SharedRuntime() {
  static std::unique_ptr<ILlmRuntime> runtime;
  return runtime;
}

}  // namespace

std::string ResolveModelPath(const std::string& model_root, const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return path;
  std::string joined = model_root;
  if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
  return joined + path;
}

void RegisterOpenAiModels(const LlmRuntimeConfig& config, IModelManager& registry) {
  for (const auto& entry : config.openai.models) {
    ModelManifest manifest;
    manifest.model_id = entry.first;
    manifest.version = "v1";
    manifest.engine_kind = kEngineKindOpenAiCompat;
    manifest.engine_class = kEngineClassOpenAiCompat;
    manifest.capabilities = {LlmCapability::CHAT, LlmCapability::TOOLS};
    manifest.context_length = kOpenAiContextLength;
    manifest.host_value = 0;
    manifest.predicted_vram_mb = 0;
    registry.RegisterManifest(manifest);
  }
}

void RegisterLlamaModels(const LlmRuntimeConfig& config, IModelManager& registry) {
  for (const auto& [model_id, path] : config.llama.models) {
    ModelManifest manifest;
    manifest.model_id = model_id;
    manifest.version = "v1";
    manifest.artifact_path = ResolveModelPath(config.llama.model_root, path);
    // Records the digest of the file the registry then checks: it never
    // rejects a file, an unreadable one just gets no digest.
    if (config.llama.verify_sha256) manifest.sha256 = Sha256FileHex(manifest.artifact_path);
    manifest.format = kGgufFormat;
    manifest.engine_kind = kEngineKindLlamaCpp;
    manifest.engine_class = kEngineClassFake;
    manifest.capabilities = {LlmCapability::CHAT, LlmCapability::TOOLS};
    manifest.context_length = config.llama.n_ctx;
    manifest.host_value = kGgufHostValue;
    manifest.predicted_vram_mb = 0;
    registry.RegisterManifest(manifest);
  }
}

std::unique_ptr<ILlmRuntime> CreateLlmRuntime(const LlmRuntimeConfig& config) {
  std::shared_ptr<IInferenceEngine> fake = CreateFakeEngine();
  std::shared_ptr<IInferenceEngine> openai = MakeOpenAiEngine(config);
  std::shared_ptr<IInferenceEngine> llama = MakeLlamaEngine(config);
  std::unique_ptr<IModelManager> registry =
      CreateModelManager(std::move(fake), std::move(openai), std::move(llama));
  RegisterOpenAiModels(config, *registry);
  RegisterLlamaModels(config, *registry);
  return NewLlmRuntime(config, std::move(registry));
}

std::unique_ptr<ILlmRuntime> NewLlmRuntime(const LlmRuntimeConfig& config,
                                           std::unique_ptr<IModelManager> registry) {
  return std::make_unique<LlmRuntime>(config, std::move(registry));
}

ILlmRuntime* EnsureSharedLlmRuntime(const LlmRuntimeConfig& config) {
  std::lock_guard<std::mutex> lock(SharedMutex());
  std::unique_ptr<ILlmRuntime>& runtime = SharedRuntime();
  if (!runtime) runtime = CreateLlmRuntime(config);
  return runtime.get();
}

ILlmRuntime* GetSharedLlmRuntime() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  return SharedRuntime().get();
}

void ResetSharedLlmRuntimeForTests() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  std::unique_ptr<ILlmRuntime> taken = std::move(SharedRuntime());
  taken.reset();
}

}  // namespace vexa::modules::llm
