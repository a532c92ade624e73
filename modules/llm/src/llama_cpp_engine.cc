// The llama.cpp engine: construction, the model table, loading and
// unloading.
#include "src/llama_cpp_engine.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/fake_engine.h"
#include "vexa/modules/llm/llama_cpp_engine.h"

namespace vexa::modules::llm {

namespace {

// Keeps loaded GGUF models in a table under the key made from model id and version. EnsureLoaded
// is the way in for Load and for generations: it looks in the table, asks the shared circuit
// breaker, queues behind other loads and then lets LoadModel do the work. LoadModel resolves the
// path, checks memory, makes the model with its first context and stores both. Unload and the
// destructor take the generation lock before the table lock, so no handle is freed under a running
// generation.
constexpr uint32_t kMaxBatchTokens = 2048;

// One GGUF load at a time in the whole process, whichever engine asks.
std::mutex& ProcessLoadLock() {
  static std::mutex lock;
  return lock;
}

void InitBackendOnce() {
  // Called by the constructor and again by LoadModel; after the first call in the process it does
  // nothing.
  static std::once_flag once;
  std::call_once(once, [] { llama_backend_init(); });
}

LlmError CircuitOpen(std::string message) {
  return LlmError::Make(LlmErrorCode::LOAD_CIRCUIT_OPEN, std::move(message), true);
}

enum class GgufLoadStatus { kLoaded, kNoModel, kNoContext };

// With kLoaded both handles are set and the receiver must free them; with the other two statuses
// both are null.
struct GgufLoad {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  GgufLoadStatus status = GgufLoadStatus::kLoaded;
};

// Makes the model and its first context. Runs unguarded: a file that makes
// llama.cpp abort or crash ends the process (most bad files answer null).
// Catching a signal mid-load would leave ggml's locks, memory and threads
// in an unknown state.
GgufLoad GuardedGgufLoad(const std::string& path, const llama_model_params& model_params,
                         const llama_context_params& context_params) {
  GgufLoad result;
  result.model = llama_model_load_from_file(path.c_str(), model_params);
  if (result.model == nullptr) {
    result.status = GgufLoadStatus::kNoModel;
    return result;
  }
  result.context = llama_init_from_model(result.model, context_params);
  if (result.context == nullptr) {
    // The caller learns only the status, so the model has to be freed here or its memory would be
    // lost.
    llama_model_free(result.model);
    result.model = nullptr;
    result.status = GgufLoadStatus::kNoContext;
  }
  return result;
}

// The context goes first because it refers to the model. Clearing the pointers makes a second call
// on the same entry do nothing.
void FreeLoaded(LoadedModel& entry) {
  if (entry.context != nullptr) llama_free(entry.context);
  if (entry.model != nullptr) llama_model_free(entry.model);
  entry.context = nullptr;
  entry.model = nullptr;
}

}  // namespace

LlmError LlamaException(const std::exception& error) {
  return LlmError::Make(LlmErrorCode::INTERNAL, std::string("llama exception: ") + error.what(),
                        false);
}

// Has to be called for each new context, since the counts belong to the context and not to the
// model; LoadModel and RunGenerationLocked both do so.
void ApplyThreadCount(const LlamaCppConfig& config, llama_context* context) {
  const int32_t threads = ThreadCountFor(config);
  llama_set_n_threads(context, threads, threads);
}

std::shared_ptr<IInferenceEngine> CreateLlamaCppEngine(const LlamaCppConfig& config) {
  return std::make_shared<LlamaCppEngine>(config);
}

LlamaCppEngine::LlamaCppEngine(LlamaCppConfig config, std::string meminfo_path, CgroupPaths cgroup)
    : config_(std::move(config)),
      meminfo_path_(std::move(meminfo_path)),
      cgroup_(std::move(cgroup)) {
  InitBackendOnce();
}

LlamaCppEngine::~LlamaCppEngine() {
  std::lock_guard<std::mutex> generation(generation_mu_);
  std::lock_guard<std::mutex> table(table_mu_);
  for (auto& [key, entry] : models_) FreeLoaded(entry);
  models_.clear();
}

EngineInfo LlamaCppEngine::Info() const {
  EngineInfo info;
  info.name = "LlamaCppEngine";
  info.engine_kind = kEngineKindLlamaCpp;
  info.engine_class = kEngineClassLlamaCpp;
  info.version = "1.0";
  return info;
}

// Looks only at the breaker; whether any model is loaded does not show here.
LlmError LlamaCppEngine::Health() const {
  std::string message;
  if (LoadCircuitBreaker::Shared().IsOpen(config_, &message)) return CircuitOpen(message);
  return {};
}

EngineResourceUsage LlamaCppEngine::ResourceUsage() const { return SharedEngineResourceUsage(); }

LlmError LlamaCppEngine::Load(const ModelManifest& manifest) {
  // An unexpected file-system error (anything but a missing file) arrives
  // as an exception; it is answered the way a generation answers it.
  try {
    // Load does not take the generation lock, yet it still waits for a running generation of this
    // engine, because EnsureLoaded needs the table lock that the generation holds.
    return EnsureLoaded(manifest);
  } catch (const std::exception& error) {
    return LlamaException(error);
  }
}

LlmError LlamaCppEngine::Unload(const std::string& model_id, const std::string& version) {
  // Waits until a running generation has ended, as that generation uses the handles freed below.
  std::lock_guard<std::mutex> generation(generation_mu_);
  std::lock_guard<std::mutex> table(table_mu_);
  const auto it = models_.find(MakeModelKey(model_id, version));
  if (it != models_.end()) {
    FreeLoaded(it->second);
    models_.erase(it);
  }
  return {};
}

std::optional<LlamaCppEngine::LoadedView> LlamaCppEngine::Loaded(const std::string& key) const {
  std::lock_guard<std::mutex> table(table_mu_);
  const auto it = models_.find(key);
  if (it == models_.end()) return std::nullopt;
  const LoadedModel& entry = it->second;
  // A copy, so it stays usable after the model is unloaded. The sizes are the ones asked for at
  // load time, not values read back from the context.
  return LoadedView{entry.path, entry.context_params.n_ctx, entry.context_params.n_batch,
                    entry.context_params.n_ubatch};
}

// The caller must not hold table_mu_, which is locked in here and is not recursive.
LlmError LlamaCppEngine::EnsureLoaded(const ModelManifest& manifest) {
  const std::string key = MakeModelKey(manifest.model_id, manifest.version);
  {
    // The block gives the table lock back before the load lock is taken; keeping it would reverse
    // the lock order. Because this look-up comes before the breaker, a model that is already
    // loaded stays usable while the circuit is open.
    std::lock_guard<std::mutex> table(table_mu_);
    if (models_.count(key) != 0) return {};
  }
  LoadCircuitBreaker& breaker = LoadCircuitBreaker::Shared();
  std::string message;
  // Asked before queueing, so a refused call does not wait for someone else's load.
  if (breaker.IsOpen(config_, &message)) return CircuitOpen(message);

  std::lock_guard<std::mutex> load(ProcessLoadLock());
  std::lock_guard<std::mutex> table(table_mu_);
  // Another thread may have loaded it while this one waited.
  if (models_.count(key) != 0) return {};
  // The load this thread waited for may have failed and opened the circuit in the meantime.
  if (breaker.IsOpen(config_, &message)) return CircuitOpen(message);
  LlmError result = LoadModel(manifest);
  // Successes and failures are both reported, but an exception from LoadModel passes this line by
  // and is not recorded.
  if (config_.circuit_enabled) breaker.Record(config_, result);
  return result;
}

LlmError LlamaCppEngine::LoadModel(const ModelManifest& manifest) {
  const std::string key = MakeModelKey(manifest.model_id, manifest.version);
  if (models_.count(key) != 0) return {};
  const std::string path = ResolveGgufPath(config_, manifest);
  if (path.empty()) {
    return LlmError::Make(LlmErrorCode::INVALID_ARGUMENT, "gguf path not configured", false);
  }
  // Throws on errors other than a missing entry.
  if (!std::filesystem::exists(path)) return LoadFailed("gguf not found: " + path);

  const uint32_t context_length = ContextLengthFor(config_, manifest);
  // Comes before the model and context are made, so a refusal leaves nothing to undo.
  LlmError memory = CheckRamReservation(config_, path, context_length, meminfo_path_, cgroup_);
  if (!memory.ok()) return memory;
  InitBackendOnce();

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = config_.n_gpu_layers;
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = context_length;
  // A context of 4096 gives batches of 2048, one of 512 gives batches of 512.
  context_params.n_batch = std::min(context_length, kMaxBatchTokens);
  // Equal sizes let llama.cpp work through a full batch without splitting it into smaller physical
  // ones.
  context_params.n_ubatch = context_params.n_batch;

  const GgufLoad loaded = GuardedGgufLoad(path, model_params, context_params);
  if (loaded.status == GgufLoadStatus::kNoModel || loaded.model == nullptr) {
    return LoadFailed("llama_model_load_from_file failed: " + path);
  }
  if (loaded.status == GgufLoadStatus::kNoContext || loaded.context == nullptr) {
    return LoadFailed("llama_init_from_model failed");
  }
  ApplyThreadCount(config_, loaded.context);
  // From here on the table owns both handles, and Unload or the destructor frees them. The entry
  // is added only after the model and context both exist, so a failed load leaves no trace in the
  // table.
  models_[key] = LoadedModel{loaded.model, loaded.context, context_params, path};
  spdlog::info("LlamaCppEngine: loaded {} path={} n_ctx={}", key, path, context_length);
  return {};
}

}  // namespace vexa::modules::llm
