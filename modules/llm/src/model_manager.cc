/*
 * Keeps registered models in a table keyed by "id@version" and grants leases on them. A
 * registration checks the artifact when both a path and a digest are given, and leaves the entry
 * READY or QUARANTINED. Acquire finds the entry, checks its state, raises its lease count and
 * stores a copy of the lease; EngineFor routes that lease to an engine, and Release lowers the
 * count, returning the entry to READY with the last lease. Draining works through the same state:
 * it blocks new leases until the live ones are back.
 */
#include "src/model_manager.h"

#include <chrono>
#include <utility>

#include "vexa/modules/llm/artifact_digest.h"

namespace vexa::modules::llm {

namespace {

constexpr const char* kBuiltInModelId = "fake-chat";
constexpr const char* kDefaultVersion = "v1";
constexpr const char* kCanonicalQwenId = "qwen2.5-3b-instruct";
constexpr const char* kInstanceId = "inst_0";
constexpr const char* kLeaseIdPrefix = "lease_";

// Lookups (never registration) redirect these ids to the canonical one.
const std::string& CanonicalModelId(const std::string& model_id) {
  // Static because the function returns a reference. For other ids the result refers to the
  // caller's own string and must not outlive it.
  static const std::string kCanonical = kCanonicalQwenId;
  if (model_id == "qwen" || model_id == "qwen2.5" || model_id == "qwen2.5-3b") {
    return kCanonical;
  }
  return model_id;
}

ModelManifest BuiltInManifest() {
  ModelManifest manifest;
  manifest.model_id = kBuiltInModelId;
  manifest.version = kDefaultVersion;
  manifest.engine_kind = kEngineKindFake;
  manifest.engine_class = kEngineClassFake;
  manifest.capabilities = {LlmCapability::CHAT, LlmCapability::TOOLS};
  manifest.context_length = 8192;
  return manifest;
}

LlmError ModelIdRequired() {
  return LlmError::Make(LlmErrorCode::INVALID_ARGUMENT, "model_id required", false);
}

LlmError NotRegistered() {
  return LlmError::Make(LlmErrorCode::NOT_REGISTERED, "model not registered", false);
}

// The refusal for an entry whose state cannot be leased; success for READY
// and RUNNING.
LlmError LeaseRefusalFor(ModelState state) {
  switch (state) {
    case ModelState::READY:
    case ModelState::RUNNING:
      return {};
    case ModelState::DRAINING:
      return LlmError::Make(LlmErrorCode::UNAVAILABLE, "model draining", false);
    case ModelState::QUARANTINED:
      return LlmError::Make(LlmErrorCode::MODEL_QUARANTINED, "model quarantined", false);
    // Every other state is refused as retryable, unlike draining and quarantine above, which tell
    // the caller not to try again.
    default:
      return LlmError::Make(LlmErrorCode::UNAVAILABLE, "model state=" + ModelStateName(state),
                            true);
  }
}

}  // namespace

std::unique_ptr<IModelManager> CreateModelManager(std::shared_ptr<IInferenceEngine> fake,
                                                  std::shared_ptr<IInferenceEngine> openai,
                                                  std::shared_ptr<IInferenceEngine> llama) {
  return std::make_unique<ModelManager>(std::move(fake), std::move(openai), std::move(llama));
}

ModelManager::ModelManager(std::shared_ptr<IInferenceEngine> fake,
                           std::shared_ptr<IInferenceEngine> openai,
                           std::shared_ptr<IInferenceEngine> llama)
    : fake_(std::move(fake)), openai_(std::move(openai)), llama_(std::move(llama)) {
  // Called from a constructor, so this class's own version runs even if a subclass overrides it.
  RegisterManifest(BuiltInManifest());
}

ModelManager::~ModelManager() = default;

int64_t ModelManager::ClockNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const ModelManager::Entry* ModelManager::FindUnlocked(const std::string& model_id,
                                                      const std::string& version) const {
  const std::string& id = CanonicalModelId(model_id);
  // The exact key comes first: "qwen" with an empty version looks for "qwen2.5-3b-instruct@v1". A
  // version that was named but is absent is not replaced by another one.
  auto it = entries_.find(MakeModelKey(id, version));
  if (it != entries_.end()) return &it->second;
  if (!version.empty()) return nullptr;
  // An empty version falls back to any registered version of the id.
  for (const auto& [key, entry] : entries_) {
    // The map is unordered, so with several versions registered it is unspecified which one is
    // returned.
    if (entry.manifest.model_id == id) return &entry;
  }
  return nullptr;
}

ModelManager::Entry* ModelManager::FindUnlocked(const std::string& model_id,
                                                const std::string& version) {
  // Removing const is well defined here because this overload runs on a non-const object; both
  // overloads share one lookup.
  return const_cast<Entry*>(
      static_cast<const ModelManager&>(*this).FindUnlocked(model_id, version));
}

std::string ModelManager::NextLeaseIdUnlocked() {
  // A reading that is not above the last one would repeat an id and
  // overwrite a live lease record, so it moves on by one.
  int64_t now = ClockNs();
  // With a last value of 500, a reading of 500 or 480 becomes 501. The flag lets the first reading
  // through whatever its value.
  if (have_last_lease_ && now <= last_lease_ns_) now = last_lease_ns_ + 1;
  last_lease_ns_ = now;
  have_last_lease_ = true;
  return kLeaseIdPrefix + std::to_string(now);
}

// A digest mismatch still returns success; it shows only in GetState and in the refusal from
// Acquire. The id is stored as given, so a model meant to be reached through an alias must be
// registered under its canonical id.
LlmError ModelManager::RegisterManifest(const ModelManifest& manifest) {
  if (manifest.model_id.empty()) return ModelIdRequired();
  ondrik::MutexLock lock(mu_);
  Entry entry;
  entry.manifest = manifest;
  entry.state = ModelState::READY;
  // The file is hashed under the mutex; other registry calls wait for it.
  if (!manifest.artifact_path.empty() && !manifest.sha256.empty() &&
      !VerifyArtifactSha256(manifest.artifact_path, manifest.sha256)) {
    entry.state = ModelState::QUARANTINED;
  }
  // An existing key is replaced as a whole, including its state and lease count.
  entries_[MakeModelKey(manifest.model_id, manifest.version)] = std::move(entry);
  return {};
}

LlmStatusOr<ModelManifest> ModelManager::GetManifest(const std::string& model_id,
                                                     const std::string& version) const {
  ondrik::MutexLock lock(mu_);
  const Entry* entry = FindUnlocked(model_id, version);
  if (entry == nullptr) return LlmStatusOr<ModelManifest>::Fail(NotRegistered());
  LlmStatusOr<ModelManifest> out;
  out.value = entry->manifest;
  return out;
}

ModelState ModelManager::GetState(const std::string& model_id, const std::string& version) const {
  ondrik::MutexLock lock(mu_);
  const Entry* entry = FindUnlocked(model_id, version);
  // UNKNOWN stands for an unregistered model, as there is no error to return.
  return entry == nullptr ? ModelState::UNKNOWN : entry->state;
}

std::vector<ModelManifest> ModelManager::ListManifests() const {
  ondrik::MutexLock lock(mu_);
  std::vector<ModelManifest> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.manifest);
  return out;
}

LlmStatusOr<ModelLease> ModelManager::Acquire(const ModelRequest& request) {
  if (request.model_id.empty()) {
    return LlmStatusOr<ModelLease>::Fail(ModelIdRequired());
  }
  ondrik::MutexLock lock(mu_);
  if (leases_closed_) {
    return LlmStatusOr<ModelLease>::Fail(
        LlmError::Make(LlmErrorCode::UNAVAILABLE, "model manager draining", false));
  }
  Entry* entry = FindUnlocked(request.model_id, request.version);
  if (entry == nullptr) return LlmStatusOr<ModelLease>::Fail(NotRegistered());
  LlmError refusal = LeaseRefusalFor(entry->state);
  if (!refusal.ok()) return LlmStatusOr<ModelLease>::Fail(std::move(refusal));

  // Changes start only after every refusal has been passed, so a failed Acquire leaves the
  // registry as it was.
  ++entry->active_leases;
  entry->state = ModelState::RUNNING;
  LlmStatusOr<ModelLease> out;
  ModelLease& lease = out.value;
  lease.lease_id = NextLeaseIdUnlocked();
  // Id and version come from the entry found, not from the request. A request for "qwen" without a
  // version may be served by "v2"; the lease then names that version, and Release finds the same
  // entry.
  lease.model_id = entry->manifest.model_id;
  lease.version = entry->manifest.version;
  lease.instance_id = kInstanceId;
  lease.engine_class = entry->manifest.engine_class;
  lease.host_value = 0;
  lease.lease_flag = request.lease_flag;
  lease.caller_key = request.caller_key;
  leases_[lease.lease_id] = lease;
  return out;
}

LlmError ModelManager::Release(const ModelLease& lease) {
  ondrik::MutexLock lock(mu_);
  auto it = leases_.find(lease.lease_id);
  // An unknown or already released id counts as success, so releasing twice does not lower the
  // count twice.
  if (it == leases_.end()) return {};
  // The stored copy names the entry, so changes a caller made to those fields of its lease have no
  // effect.
  Entry* entry = FindUnlocked(it->second.model_id, it->second.version);
  // A new registration may have reset the count while leases were live; the test keeps it from
  // going below zero.
  if (entry != nullptr && entry->active_leases > 0) {
    --entry->active_leases;
    // Only RUNNING and DRAINING return to READY. A QUARANTINED entry keeps its state when its last
    // lease ends.
    if (entry->active_leases == 0 &&
        (entry->state == ModelState::RUNNING || entry->state == ModelState::DRAINING)) {
      entry->state = ModelState::READY;
    }
  }
  leases_.erase(it);
  return {};
}

// Goes by the lease's id and version and does not check that the lease is still live. The returned
// shared pointer keeps the engine alive after the mutex is released.
std::shared_ptr<IInferenceEngine> ModelManager::EngineFor(const ModelLease& lease) const {
  ondrik::MutexLock lock(mu_);
  const Entry* entry = FindUnlocked(lease.model_id, lease.version);
  if (entry == nullptr) return nullptr;
  const ModelManifest& manifest = entry->manifest;
  // The kind decides first; only for other kinds does the class decide.
  // A missing engine falls back to the fake engine.
  if (manifest.engine_kind == kEngineKindOpenAiCompat) {
    return openai_ ? openai_ : fake_;
  }
  if (manifest.engine_kind == kEngineKindLlamaCpp ||
      manifest.engine_class == kEngineClassLlamaCpp) {
    return llama_ ? llama_ : fake_;
  }
  return fake_;
}

LlmError ModelManager::DrainModel(const std::string& model_id, const std::string& version,
                                  int64_t /*timeout_ms*/) {
  ondrik::MutexLock lock(mu_);
  Entry* entry = FindUnlocked(model_id, version);
  if (entry == nullptr) return NotRegistered();
  // A quarantined entry stays quarantined: draining must not make a file
  // with the wrong digest leasable. Only a new registration clears it.
  if (entry->state == ModelState::QUARANTINED) return {};
  // Nothing waits here. With two live leases the entry turns DRAINING, Acquire refuses it, and the
  // second Release makes it READY again; with none it is READY at once and can be leased straight
  // away.
  entry->state = entry->active_leases > 0 ? ModelState::DRAINING : ModelState::READY;
  return {};
}

void ModelManager::SetAcceptingLeases(bool accepting) {
  ondrik::MutexLock lock(mu_);
  // Applies to the whole registry but only to new leases; those already granted can still be
  // released and routed.
  leases_closed_ = !accepting;
}

}  // namespace vexa::modules::llm
