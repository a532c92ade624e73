/*
 * Admits model leases against an overall slot count, a per-caller count and a VRAM budget, and
 * gives back what a lease took when it is released. Acquire takes the slot first, compares the
 * predicted VRAM with the budget, asks the registry for the lease and then reserves the VRAM under
 * a second hold of the mutex; a refusal along the way undoes the earlier steps. Release finds the
 * records of a lease by its id. Named holds draw on the same reserved total as leases. DrainAll
 * turns new leases away and waits for the slots in use to reach zero.
 */
#include "src/llm_runtime.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vexa::modules::llm {

namespace {

constexpr int32_t kMaxHeadroomPct = 50;
constexpr auto kDrainPollPeriod = std::chrono::milliseconds(10);

// The last argument marks the error as not retryable; the admission and VRAM errors below pass
// true, because a release elsewhere can make room.
LlmError Disabled() {
  return LlmError::Make(LlmErrorCode::UNAVAILABLE, "llm_runtime disabled", false);
}

LlmError Draining() {
  return LlmError::Make(LlmErrorCode::UNAVAILABLE, "llm_runtime draining", false);
}

LlmError AdmissionLimit() {
  return LlmError::Make(LlmErrorCode::RESOURCE_EXHAUSTED, "runtime admission limit", true);
}

LlmError VramExhausted(int64_t predicted, int64_t reserved, int64_t effective) {
  return LlmError::Make(LlmErrorCode::VRAM_EXHAUSTED,
                        "predicted VRAM exhausted: need " + std::to_string(predicted) +
                            "MB, reserved=" + std::to_string(reserved) +
                            "MB, effective=" + std::to_string(effective) + "MB",
                        true);
}

LlmError VramExhaustedAfterRace() {
  return LlmError::Make(LlmErrorCode::VRAM_EXHAUSTED, "predicted VRAM exhausted after race", true);
}

// Keeps the reserved total from going negative, which would otherwise show up as extra free
// budget.
int64_t SubtractFloorZero(int64_t value, int64_t amount) {
  return std::max<int64_t>(value - amount, 0);
}

}  // namespace

LlmRuntime::LlmRuntime(LlmRuntimeConfig config, std::unique_ptr<IModelManager> models)
    : config_(std::move(config)), models_(std::move(models)) {}

LlmRuntime::~LlmRuntime() = default;

const LlmRuntimeConfig& LlmRuntime::Config() const { return config_; }

IModelManager& LlmRuntime::Models() { return *models_; }

// A configured 70 counts as 50 and -5 counts as 0, so at least half of the budget stays usable.
int32_t LlmRuntime::HeadroomPct() const {
  return std::clamp(config_.vram_headroom_pct, 0, kMaxHeadroomPct);
}

int64_t LlmRuntime::EffectiveAvailableUnlocked() const {
  if (config_.vram_budget_mb < 1) return 0;
  // Multiplies before dividing so that integer division loses less than 1 MB: 10000 MB with 10
  // percent headroom gives 10000 * 90 / 100 = 9000.
  return config_.vram_budget_mb * (100 - HeadroomPct()) / 100;
}

// An empty caller key is bound by the overall limit only. A limit of zero or less admits nobody it
// applies to, since both tests compare a count that starts at 0.
bool LlmRuntime::AdmitUnlocked(const std::string& caller_key) const {
  if (draining_) return false;
  if (in_flight_ >= config_.max_in_flight) return false;
  if (caller_key.empty()) return true;
  auto it = caller_counts_.find(caller_key);
  const int32_t count = it == caller_counts_.end() ? 0 : it->second;
  return count < config_.max_in_flight_per_caller;
}

void LlmRuntime::TakeSlotUnlocked(const std::string& caller_key) {
  ++in_flight_;
  if (!caller_key.empty()) ++caller_counts_[caller_key];
}

// Erases a caller's entry when its last slot goes, so the map holds only callers with slots in use
// and does not grow with every key ever seen.
void LlmRuntime::ReturnSlotUnlocked(const std::string& caller_key) {
  if (in_flight_ > 0) --in_flight_;
  if (caller_key.empty()) return;
  auto it = caller_counts_.find(caller_key);
  if (it == caller_counts_.end()) return;
  if (it->second <= 1) {
    caller_counts_.erase(it);
  } else {
    --it->second;
  }
}

void LlmRuntime::ReturnSlot(const std::string& caller_key) {
  std::lock_guard<std::mutex> lock(mu_);
  ReturnSlotUnlocked(caller_key);
}

// Returning 0 for a failed lookup means "reserve nothing", and flooring a negative figure keeps a
// manifest from lowering the reserved total.
int64_t LlmRuntime::PredictedVramMb(const std::string& model_id, const std::string& version) const {
  LlmStatusOr<ModelManifest> manifest = models_->GetManifest(model_id, version);
  if (!manifest.ok()) return 0;
  return std::max<int64_t>(manifest.value.predicted_vram_mb, 0);
}

LlmRuntimeHealth LlmRuntime::Health() const {
  std::lock_guard<std::mutex> lock(mu_);
  LlmRuntimeHealth health;
  health.ok = config_.enabled && !draining_;
  health.draining = draining_;
  health.in_flight = in_flight_;
  health.aux_count = aux_count_;
  // When the runtime is both disabled and draining, the disabled reason is the one reported.
  if (!config_.enabled) {
    health.reason = "llm_runtime disabled";
  } else if (draining_) {
    health.reason = "draining";
  }
  return health;
}

bool LlmRuntime::CanAdmit(const std::string& caller_key, const std::string& /*second*/,
                          LlmPriority /*priority*/, int32_t /*value*/) const {
  // The configuration is const after construction, so it is read without the mutex. The answer is
  // only a snapshot: a later Acquire runs its own test.
  if (!config_.enabled) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return AdmitUnlocked(caller_key);
}

// The in-flight slot and the caller's count are taken in the same hold as
// the admission test and given back by any later refusal, so concurrent
// callers can never exceed either limit; Health and CanAdmit count an
// Acquire in progress.
LlmStatusOr<ModelLease> LlmRuntime::Acquire(const ModelRequest& request) {
  using Result = LlmStatusOr<ModelLease>;
  if (!config_.enabled) return Result::Fail(Disabled());
  const std::string& caller_key = request.caller_key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested apart from AdmitUnlocked, which also refuses while draining, so that the caller gets
    // the draining error and not the retryable admission limit.
    if (draining_) return Result::Fail(Draining());
    if (!AdmitUnlocked(caller_key)) return Result::Fail(AdmissionLimit());
    TakeSlotUnlocked(caller_key);
  }

  const bool has_budget = config_.vram_budget_mb > 0;
  if (has_budget) {
    // A model the registry does not know skips the pre-check; the
    // registry's Acquire reports it.
    const int64_t predicted = PredictedVramMb(request.model_id, request.version);
    if (predicted > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      const int64_t effective = EffectiveAvailableUnlocked();
      // With 9000 MB effective, 6000 reserved and 4000 predicted, 9000 < 10000 refuses the request
      // before the registry is asked for a lease.
      if (effective < predicted + reserved_mb_) {
        const int64_t reserved = reserved_mb_;
        ReturnSlotUnlocked(caller_key);
        return Result::Fail(VramExhausted(predicted, reserved, effective));
      }
    }
  }

  Result leased = models_->Acquire(request);
  if (!leased.ok()) {
    ReturnSlot(caller_key);
    return leased;
  }
  const ModelLease& lease = leased.value;
  // Priced by the model and version named in the lease, not in the request, so the reservation
  // follows what the registry granted.
  const int64_t predicted = has_budget ? PredictedVramMb(lease.model_id, lease.version) : 0;

  std::lock_guard<std::mutex> lock(mu_);
  if (predicted > 0) {
    // Tested again under the hold that reserves it: another Acquire may
    // have reserved since the pre-check.
    if (EffectiveAvailableUnlocked() < reserved_mb_ + predicted) {
      // The registry has already granted this lease and the caller will not receive it, so it has
      // to be handed back here.
      models_->Release(lease);
      ReturnSlotUnlocked(caller_key);
      return Result::Fail(VramExhaustedAfterRace());
    }
    reserved_mb_ += predicted;
    lease_reservations_[lease.lease_id] = predicted;
  }
  // Recorded even when no VRAM was reserved, because Release returns the slot only for a lease it
  // finds in this map.
  granted_leases_[lease.lease_id] = Grant{caller_key};
  return leased;
}

// Only a lease this runtime granted and has not seen released changes the
// counters, with the caller key recorded at grant time. A repeated or
// unknown lease still gets the registry's answer.
LlmError LlmRuntime::Release(const ModelLease& lease) {
  // The registry goes first, so the VRAM is not offered to another Acquire while the registry
  // still counts the lease as held.
  LlmError answer = models_->Release(lease);
  std::lock_guard<std::mutex> lock(mu_);
  auto grant = granted_leases_.find(lease.lease_id);
  if (grant == granted_leases_.end()) return answer;
  auto reservation = lease_reservations_.find(lease.lease_id);
  if (reservation != lease_reservations_.end()) {
    reserved_mb_ = SubtractFloorZero(reserved_mb_, reservation->second);
    lease_reservations_.erase(reservation);
  }
  ReturnSlotUnlocked(grant->second.caller_key);
  granted_leases_.erase(grant);
  return answer;
}

VramPoolSnapshot LlmRuntime::VramPool() const {
  std::lock_guard<std::mutex> lock(mu_);
  VramPoolSnapshot pool;
  const bool has_budget = config_.vram_budget_mb > 0;
  pool.budget_mb = config_.vram_budget_mb;
  pool.headroom_pct = HeadroomPct();
  pool.effective_budget_mb = EffectiveAvailableUnlocked();
  pool.reserved_mb = reserved_mb_;
  // -1 tells "no budget set" apart from 0, which means the budget is used up.
  pool.available_mb = has_budget ? SubtractFloorZero(pool.effective_budget_mb, reserved_mb_) : -1;
  return pool;
}

// Sets the hold of a name to `mb`, replacing its earlier size instead of adding to it. With 9000
// MB effective, 6000 reserved and 2000 of that held under this name, asking for 4000 needs 6000 +
// 4000 - 2000 = 8000 and fits. A refusal leaves the old hold in place. Without a budget the hold
// always fits but is still counted.
bool LlmRuntime::TryHoldVram(const std::string& name, int64_t mb) {
  // A size below 1 succeeds without recording anything or touching an existing hold.
  if (mb < 1) return true;
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vram_holds_.find(name);
  const int64_t old_mb = it == vram_holds_.end() ? 0 : it->second;
  const bool fits =
      config_.vram_budget_mb <= 0 || EffectiveAvailableUnlocked() >= reserved_mb_ + mb - old_mb;
  if (!fits) return false;
  reserved_mb_ = SubtractFloorZero(reserved_mb_, old_mb) + mb;
  vram_holds_[name] = mb;
  return true;
}

void LlmRuntime::ReleaseHoldVram(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vram_holds_.find(name);
  if (it == vram_holds_.end()) return;
  reserved_mb_ = SubtractFloorZero(reserved_mb_, it->second);
  vram_holds_.erase(it);
}

LlmError LlmRuntime::DrainAll(int64_t timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the wait so that Acquire stops taking slots; one that already has its slot is
    // included in the count below.
    draining_ = true;
  }
  models_->SetAcceptingLeases(false);
  for (const ModelManifest& manifest : models_->ListManifests()) {
    models_->DrainModel(manifest.model_id, manifest.version, timeout_ms);
  }

  // The clock starts after the registry's drains, each of which was given the same timeout_ms.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    int32_t in_flight = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight = in_flight_;
    }
    // Slots belong to leases, not to running generations, so the drain ends only when the holders
    // have called Release.
    if (in_flight == 0) return {};
    const auto waited = std::chrono::steady_clock::now() - start;
    // A timeout of zero or less waits without a limit.
    if (timeout_ms > 0 && waited >= std::chrono::milliseconds(timeout_ms)) {
      return LlmError::Make(LlmErrorCode::TIMEOUT,
                            "drain deadline exceeded, in_flight=" + std::to_string(in_flight),
                            true);
    }
    // Sleeps with the mutex free, because Release needs it to bring the count down.
    std::this_thread::sleep_for(kDrainPollPeriod);
  }
}

}  // namespace vexa::modules::llm
