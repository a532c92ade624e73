// The model registry: one entry per registered model version, its state and
// live lease count, the granted leases, model-id aliases and engine routing.
//
// One mutex guards everything and is held for the length of each operation.
// The registry calls no engine and no runtime code, so its mutex is always
// the innermost lock.
#ifndef VEXA_MODULES_LLM_SRC_MODEL_MANAGER_H_
#define VEXA_MODULES_LLM_SRC_MODEL_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ondrik/platform/thread_annotations.h"
#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

class ModelManager : public IModelManager {
 public:
  struct Entry {
    ModelManifest manifest;
    ModelState state = ModelState::UNKNOWN;
    int32_t active_leases = 0;
  };

  // Any engine may be empty. Registers the built-in "fake-chat" model.
  ModelManager(std::shared_ptr<IInferenceEngine> fake, std::shared_ptr<IInferenceEngine> openai,
               std::shared_ptr<IInferenceEngine> llama);
  ~ModelManager() override;

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  LlmError RegisterManifest(const ModelManifest& manifest) override;
  LlmStatusOr<ModelManifest> GetManifest(const std::string& model_id,
                                         const std::string& version) const override;
  ModelState GetState(const std::string& model_id, const std::string& version) const override;
  std::vector<ModelManifest> ListManifests() const override;
  LlmStatusOr<ModelLease> Acquire(const ModelRequest& request) override;
  LlmError Release(const ModelLease& lease) override;
  std::shared_ptr<IInferenceEngine> EngineFor(const ModelLease& lease) const override;
  LlmError DrainModel(const std::string& model_id, const std::string& version,
                      int64_t timeout_ms) override;
  void SetAcceptingLeases(bool accepting) override;

 protected:
  // The monotonic clock in nanoseconds that lease ids are made from.
  virtual int64_t ClockNs() const;

 private:
  using EntryTable = std::unordered_map<std::string, Entry>;

  // The entry for a model id (aliases applied) and version (empty: "v1",
  // then any version of that id). Called with mu_ held.
  const Entry* FindUnlocked(const std::string& model_id, const std::string& version) const
      REQUIRES(mu_);
  Entry* FindUnlocked(const std::string& model_id, const std::string& version) REQUIRES(mu_);

  // "lease_" and a monotonic reading in nanoseconds, strictly increasing
  // within this registry. Called with mu_ held.
  std::string NextLeaseIdUnlocked() REQUIRES(mu_);

  mutable ondrik::Mutex mu_;
  // Set by the constructor and never changed.
  const std::shared_ptr<IInferenceEngine> fake_;
  const std::shared_ptr<IInferenceEngine> openai_;
  const std::shared_ptr<IInferenceEngine> llama_;
  EntryTable entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ModelLease> leases_ GUARDED_BY(mu_);
  bool leases_closed_ GUARDED_BY(mu_) = false;
  int64_t last_lease_ns_ GUARDED_BY(mu_) = 0;
  bool have_last_lease_ GUARDED_BY(mu_) = false;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_MODEL_MANAGER_H_
