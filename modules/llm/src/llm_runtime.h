// LlmRuntime: the implementation of ILlmRuntime.
//
// It admits leases under two limits (leases in flight overall and per caller
// key) and a VRAM budget in MB shared by lease reservations and named holds,
// leases models through the registry, and runs generations on the engine
// the registry names for a lease.
//
// One mutex guards the counters and maps. It is held only for short,
// non-blocking sections; the registry is called without it except when a
// lease granted after a lost VRAM race is handed back (lock order: runtime
// mutex, then registry mutex). No engine is called under it.
#ifndef VEXA_MODULES_LLM_SRC_LLM_RUNTIME_H_
#define VEXA_MODULES_LLM_SRC_LLM_RUNTIME_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

class LlmRuntime : public ILlmRuntime {
 public:
  // Keeps its own copy of the configuration and owns the registry.
  LlmRuntime(LlmRuntimeConfig config, std::unique_ptr<IModelManager> models);
  // Waits for nothing: the host destroys a runtime only when no other call
  // is running.
  ~LlmRuntime() override;

  LlmRuntime(const LlmRuntime&) = delete;
  LlmRuntime& operator=(const LlmRuntime&) = delete;

  const LlmRuntimeConfig& Config() const override;
  IModelManager& Models() override;
  LlmRuntimeHealth Health() const override;
  bool CanAdmit(const std::string& caller_key, const std::string& second, LlmPriority priority,
                int32_t value) const override;
  LlmStatusOr<ModelLease> Acquire(const ModelRequest& request) override;
  LlmError Release(const ModelLease& lease) override;
  VramPoolSnapshot VramPool() const override;
  bool TryHoldVram(const std::string& name, int64_t mb) override;
  void ReleaseHoldVram(const std::string& name) override;
  // Generation and streaming with the per-request watchdog; defined in
  // llm_runtime_generate.cc.
  LlmStatusOr<LlmResult> Generate(const ModelLease& lease, const LlmRequest& request,
                                  CancelToken& token) override;
  LlmError Stream(const ModelLease& lease, const LlmRequest& request, ILlmStreamSink& sink,
                  CancelToken& token) override;
  LlmError DrainAll(int64_t timeout_ms) override;

 private:
  // What the runtime recorded for a lease it granted and has not yet
  // seen released.
  struct Grant {
    std::string caller_key;
  };

  // The admission test itself (not `enabled`). Called with mu_ held.
  bool AdmitUnlocked(const std::string& caller_key) const;
  // Budget less headroom; 0 without a budget. Does not subtract
  // reserved_mb_. Called with mu_ held.
  int64_t EffectiveAvailableUnlocked() const;
  // The headroom percentage clamped to 0..50.
  int32_t HeadroomPct() const;
  // Takes an in-flight slot and a count for the caller key. Called with
  // mu_ held.
  void TakeSlotUnlocked(const std::string& caller_key);
  // Gives back what TakeSlotUnlocked took. Called with mu_ held.
  void ReturnSlotUnlocked(const std::string& caller_key);
  void ReturnSlot(const std::string& caller_key);
  // The predicted VRAM of a model, 0 when unknown or not positive.
  int64_t PredictedVramMb(const std::string& model_id, const std::string& version) const;

  // Declared first so that it is destroyed last: maps, then registry, then
  // configuration.
  const LlmRuntimeConfig config_;
  std::unique_ptr<IModelManager> models_;

  mutable std::mutex mu_;
  bool draining_ = false;
  int32_t in_flight_ = 0;
  int32_t aux_count_ = 0;
  int64_t reserved_mb_ = 0;
  std::unordered_map<std::string, int32_t> caller_counts_;
  std::unordered_map<std::string, int64_t> lease_reservations_;
  std::unordered_map<std::string, int64_t> vram_holds_;
  std::unordered_map<std::string, Grant> granted_leases_;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLM_RUNTIME_H_
