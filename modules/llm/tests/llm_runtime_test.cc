/*
 * Checks how LlmRuntime admits callers, books VRAM, releases leases and drains, without running an
 * engine. Before asking the registry for a lease, Acquire takes an in-flight slot and compares the
 * model's predicted VRAM with the budget; after the grant it reserves the memory. A refusal at any
 * of these steps must leave nothing behind, which the tests read from Health, VramPool and
 * CanAdmit. MakeRuntime puts a real ModelManager behind the runtime, while HookedRegistry lets two
 * tests act in the middle of an Acquire. The stress test at the end applies the same limits with
 * 16 threads.
 */
#include "src/llm_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/model_manager.h"

namespace vexa::modules::llm {
namespace {

// The defaults keep the limits out of the way: 8 slots overall and per caller, and a budget of 0,
// which means that no lease is refused for VRAM.
LlmRuntimeConfig Config(int32_t max_in_flight = 8, int32_t per_caller = 8, int64_t budget_mb = 0,
                        int32_t headroom_pct = 0) {
  LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = max_in_flight;
  config.max_in_flight_per_caller = per_caller;
  config.vram_budget_mb = budget_mb;
  config.vram_headroom_pct = headroom_pct;
  return config;
}

// No version is set here; the tests find such a model under "v1".
ModelManifest Model(const std::string& id, int64_t predicted_vram_mb) {
  ModelManifest manifest;
  manifest.model_id = id;
  manifest.predicted_vram_mb = predicted_vram_mb;
  return manifest;
}

// An empty caller_key is a caller without a name, which counts towards the overall limit but is
// not held to the per-caller one.
ModelRequest Request(const std::string& id, const std::string& caller_key = "") {
  ModelRequest request;
  request.model_id = id;
  request.caller_key = caller_key;
  return request;
}

// A registry in front of a real one, with a hook that runs inside Acquire
// (before the real registry grants), to put other calls between the
// runtime's steps.
class HookedRegistry : public IModelManager {
 public:
  // The inner registry gets no engines. Leases can be granted and released without one, and no
  // test here generates anything.
  HookedRegistry() : inner_(nullptr, nullptr, nullptr) {}

  // Runs on the thread that called Acquire and is not guarded by a lock, so set it while no
  // Acquire is running. It may call back into the runtime, which works only as long as the runtime
  // does not hold a non-recursive lock of its own while it asks the registry.
  std::function<void()> on_acquire;

  LlmError RegisterManifest(const ModelManifest& manifest) override {
    return inner_.RegisterManifest(manifest);
  }
  LlmStatusOr<ModelManifest> GetManifest(const std::string& id,
                                         const std::string& version) const override {
    return inner_.GetManifest(id, version);
  }
  ModelState GetState(const std::string& id, const std::string& version) const override {
    return inner_.GetState(id, version);
  }
  std::vector<ModelManifest> ListManifests() const override { return inner_.ListManifests(); }
  LlmStatusOr<ModelLease> Acquire(const ModelRequest& request) override {
    if (on_acquire) on_acquire();
    return inner_.Acquire(request);
  }
  LlmError Release(const ModelLease& lease) override { return inner_.Release(lease); }
  std::shared_ptr<IInferenceEngine> EngineFor(const ModelLease& lease) const override {
    return inner_.EngineFor(lease);
  }
  LlmError DrainModel(const std::string& id, const std::string& version,
                      int64_t timeout_ms) override {
    return inner_.DrainModel(id, version, timeout_ms);
  }
  void SetAcceptingLeases(bool accepting) override { inner_.SetAcceptingLeases(accepting); }

 private:
  ModelManager inner_;
};

// The runtime takes ownership of the registry, so the models are registered before it is moved in.
// Later access goes through Models().
std::unique_ptr<LlmRuntime> MakeRuntime(const LlmRuntimeConfig& config,
                                        const std::vector<ModelManifest>& models = {}) {
  auto registry = std::make_unique<ModelManager>(nullptr, nullptr, nullptr);
  for (const ModelManifest& model : models) {
    EXPECT_TRUE(registry->RegisterManifest(model).ok());
  }
  return std::make_unique<LlmRuntime>(config, std::move(registry));
}

TEST(LlmRuntimeTest, DisabledRuntimeRefusesEverything) {
  LlmRuntimeConfig config = Config();
  config.enabled = false;
  auto runtime = MakeRuntime(config);
  const auto refused = runtime->Acquire(Request("fake-chat"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::UNAVAILABLE);
  EXPECT_EQ(refused.error.message, "llm_runtime disabled");
  EXPECT_FALSE(refused.error.retryable);
  // CanAdmit has to agree with Acquire, so a caller that asks first is not told yes by a disabled
  // runtime.
  EXPECT_FALSE(runtime->CanAdmit("", "", LlmPriority::NORMAL, 0));
  const LlmRuntimeHealth health = runtime->Health();
  EXPECT_FALSE(health.ok);
  EXPECT_FALSE(health.draining);
  EXPECT_EQ(health.reason, "llm_runtime disabled");
}

TEST(LlmRuntimeTest, ConfigIsKeptAndModelsIsTheRegistry) {
  LlmRuntimeConfig config = Config(3, 2);
  config.backend = "openai_compat";
  auto runtime = MakeRuntime(config, {Model("extra", 0)});
  EXPECT_EQ(runtime->Config().max_in_flight, 3);
  EXPECT_EQ(runtime->Config().backend, "openai_compat");
  // One model was added but two are listed: a new ModelManager already knows "fake-chat", which is
  // why the other tests can lease it without registering it.
  EXPECT_EQ(runtime->Models().ListManifests().size(), 2u);
  const LlmRuntimeHealth health = runtime->Health();
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.in_flight, 0);
  EXPECT_EQ(health.aux_count, 0);
  EXPECT_EQ(health.reason, "");
}

TEST(LlmRuntimeTest, AdmissionLimitTable) {
  const struct {
    int32_t max_in_flight;
    int32_t per_caller;
    const char* caller_key;
    bool admitted;
  } cases[] = {
      {0, 5, "", false}, {0, 5, "a", false},  {-1, 5, "", false}, {5, 0, "a", false},
      {5, 0, "", true},  {5, -2, "a", false}, {1, 1, "a", true},  {1, 0, "", true},
  };
  for (const auto& c : cases) {
    auto runtime = MakeRuntime(Config(c.max_in_flight, c.per_caller));
    const std::string label = std::to_string(c.max_in_flight) + "/" + std::to_string(c.per_caller) +
                              "/'" + c.caller_key + "'";
    // Asking must not take a slot. In the row {1, 1, "a"} the single slot has to be still free for
    // the Acquire that follows.
    EXPECT_EQ(runtime->CanAdmit(c.caller_key, "", LlmPriority::NORMAL, 0), c.admitted) << label;
    const auto leased = runtime->Acquire(Request("fake-chat", c.caller_key));
    EXPECT_EQ(leased.ok(), c.admitted) << label;
    if (!c.admitted) {
      EXPECT_EQ(leased.error.code, LlmErrorCode::RESOURCE_EXHAUSTED) << label;
      EXPECT_EQ(leased.error.message, "runtime admission limit") << label;
      EXPECT_TRUE(leased.error.retryable) << label;
    }
    EXPECT_EQ(runtime->Health().in_flight, c.admitted ? 1 : 0) << label;
  }
}

TEST(LlmRuntimeTest, PerCallerAndOverallLimitsFreeOnRelease) {
  auto runtime = MakeRuntime(Config(2, 1));
  const auto a = runtime->Acquire(Request("fake-chat", "a"));
  ASSERT_TRUE(a.ok());
  // Caller "a" already has its one lease, so it is refused although one of the two overall slots
  // is free. The HIGH priority passed below does not lift that limit either.
  EXPECT_FALSE(runtime->Acquire(Request("fake-chat", "a")).ok());
  EXPECT_FALSE(runtime->CanAdmit("a", "", LlmPriority::HIGH, 0));
  const auto b = runtime->Acquire(Request("fake-chat", "b"));
  ASSERT_TRUE(b.ok());
  // Two in flight: the overall limit now refuses a third key and no key.
  EXPECT_EQ(runtime->Acquire(Request("fake-chat", "c")).error.code,
            LlmErrorCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(runtime->CanAdmit("", "", LlmPriority::NORMAL, 0));
  // This release frees a slot under both limits: the overall count drops from 2 to 1 and that of
  // "a" from 1 to 0. That lets "a" in again and brings the total back to 2.
  ASSERT_TRUE(runtime->Release(a.value).ok());
  EXPECT_TRUE(runtime->CanAdmit("a", "", LlmPriority::NORMAL, 0));
  EXPECT_TRUE(runtime->Acquire(Request("fake-chat", "a")).ok());
  EXPECT_EQ(runtime->Health().in_flight, 2);
}

TEST(LlmRuntimeTest, RegistryRefusalIsAnsweredUnchanged) {
  // A per-caller limit of 1 makes a leak visible: if either refused call kept its slot, the last
  // Acquire by "a" would fail.
  auto runtime = MakeRuntime(Config(4, 1, 1000));
  const auto missing = runtime->Acquire(Request("missing", "a"));
  EXPECT_EQ(missing.error.code, LlmErrorCode::NOT_REGISTERED);
  EXPECT_EQ(missing.error.message, "model not registered");
  EXPECT_FALSE(missing.error.retryable);
  const auto no_id = runtime->Acquire(Request("", "a"));
  EXPECT_EQ(no_id.error.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_id.error.message, "model_id required");
  // Nothing was kept: the caller's single slot is still free.
  EXPECT_EQ(runtime->Health().in_flight, 0);
  EXPECT_TRUE(runtime->CanAdmit("a", "", LlmPriority::NORMAL, 0));
  EXPECT_TRUE(runtime->Acquire(Request("fake-chat", "a")).ok());
}

TEST(LlmRuntimeTest, VramRefusalTextAndNothingKept) {
  // The budget of 1000 less 10 percent headroom leaves 900, so a need of 950 is refused although
  // it is below the full budget.
  auto runtime = MakeRuntime(Config(4, 1, 1000, 10), {Model("big", 950)});
  const auto refused = runtime->Acquire(Request("big", "a"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::VRAM_EXHAUSTED);
  EXPECT_EQ(refused.error.message,
            "predicted VRAM exhausted: need 950MB, reserved=0MB, "
            "effective=900MB");
  EXPECT_TRUE(refused.error.retryable);
  EXPECT_EQ(runtime->Health().in_flight, 0);
  EXPECT_TRUE(runtime->CanAdmit("a", "", LlmPriority::NORMAL, 0));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  // READY and not RUNNING: no lease on the model remains after the refusal.
  EXPECT_EQ(runtime->Models().GetState("big", "v1"), ModelState::READY);
}

TEST(LlmRuntimeTest, VramRefusalCountsHolds) {
  auto runtime = MakeRuntime(Config(4, 4, 1000), {Model("m", 300)});
  // Holds and leases draw on the same pool. With 800 held, a need of 300 would make 1100 against
  // 1000; once the hold is released the same request fits.
  ASSERT_TRUE(runtime->TryHoldVram("ui", 800));
  const auto refused = runtime->Acquire(Request("m"));
  EXPECT_EQ(refused.error.message,
            "predicted VRAM exhausted: need 300MB, reserved=800MB, "
            "effective=1000MB");
  runtime->ReleaseHoldVram("ui");
  EXPECT_TRUE(runtime->Acquire(Request("m")).ok());
}

TEST(LlmRuntimeTest, HeadroomIsClamped) {
  const struct {
    int32_t headroom;
    int32_t clamped;
    int64_t effective;
  } cases[] = {
      {-5, 0, 1000}, {0, 0, 1000}, {10, 10, 900}, {50, 50, 500}, {80, 50, 500},
  };
  for (const auto& c : cases) {
    auto runtime = MakeRuntime(Config(4, 4, 1000, c.headroom));
    const VramPoolSnapshot pool = runtime->VramPool();
    EXPECT_EQ(pool.budget_mb, 1000) << c.headroom;
    EXPECT_EQ(pool.headroom_pct, c.clamped) << c.headroom;
    EXPECT_EQ(pool.effective_budget_mb, c.effective) << c.headroom;
    // Nothing is reserved yet, so the available amount equals the effective budget, not the
    // configured one.
    EXPECT_EQ(pool.available_mb, c.effective) << c.headroom;
  }
}

TEST(LlmRuntimeTest, LeaseReservesAndReleaseGivesBack) {
  auto runtime = MakeRuntime(Config(4, 4, 1000), {Model("m", 300)});
  const auto leased = runtime->Acquire(Request("m"));
  ASSERT_TRUE(leased.ok());
  EXPECT_EQ(runtime->VramPool().reserved_mb, 300);
  EXPECT_EQ(runtime->VramPool().available_mb, 700);
  ASSERT_TRUE(runtime->Release(leased.value).ok());
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  EXPECT_EQ(runtime->VramPool().available_mb, 1000);
  // Releasing the same lease again succeeds but must not subtract twice; otherwise the reserved
  // amount or the in-flight count would fall below zero.
  ASSERT_TRUE(runtime->Release(leased.value).ok());
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  EXPECT_EQ(runtime->Health().in_flight, 0);
}

TEST(LlmRuntimeTest, ThreeLeasesFillTheBudgetAndAFourthIsRefused) {
  auto runtime = MakeRuntime(Config(8, 8, 1000), {Model("m", 300)});
  std::vector<ModelLease> leases;
  for (int i = 0; i < 3; ++i) {
    auto leased = runtime->Acquire(Request("m"));
    ASSERT_TRUE(leased.ok());
    leases.push_back(leased.value);
  }
  // Slots are plentiful with a limit of 8, so memory alone decides: 900 reserved plus 300 would be
  // 1200 against 1000. The refused call must also hand back its slot, leaving 3 in flight.
  const auto fourth = runtime->Acquire(Request("m"));
  EXPECT_EQ(fourth.error.message,
            "predicted VRAM exhausted: need 300MB, reserved=900MB, "
            "effective=1000MB");
  EXPECT_EQ(runtime->Health().in_flight, 3);
  for (const ModelLease& lease : leases) runtime->Release(lease);
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
}

TEST(LlmRuntimeTest, NamedHolds) {
  auto runtime = MakeRuntime(Config(4, 4, 500));
  ASSERT_TRUE(runtime->TryHoldVram("a", 200));
  // A second hold under the same name replaces the first and does not add to it: 200 then 300
  // leaves 300 reserved, not 500.
  ASSERT_TRUE(runtime->TryHoldVram("a", 300));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 300);
  // The fit test counts the old hold as given back: 500 fits exactly.
  ASSERT_TRUE(runtime->TryHoldVram("a", 500));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 500);
  EXPECT_FALSE(runtime->TryHoldVram("b", 1));
  EXPECT_TRUE(runtime->TryHoldVram("b", 0));
  // Asking for 0 succeeds without touching the pool, even for a name that holds something. It is
  // no way to give a hold back; "a" keeps its 500 and only ReleaseHoldVram frees it.
  EXPECT_TRUE(runtime->TryHoldVram("a", 0));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 500);
  EXPECT_FALSE(runtime->TryHoldVram("", 10));
  EXPECT_TRUE(runtime->TryHoldVram("", 0));
  // A hold that does not fit changes nothing.
  ASSERT_TRUE(runtime->TryHoldVram("a", 100));
  // 100 held plus 401 would be 501, one more than the budget of 500.
  EXPECT_FALSE(runtime->TryHoldVram("b", 401));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 100);
  // Releasing a name that holds nothing is a no-op, so cleanup code need not know whether its hold
  // was granted.
  runtime->ReleaseHoldVram("b");
  runtime->ReleaseHoldVram("");
  EXPECT_EQ(runtime->VramPool().reserved_mb, 100);
  runtime->ReleaseHoldVram("a");
  runtime->ReleaseHoldVram("a");
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  EXPECT_EQ(runtime->VramPool().available_mb, 500);
}

TEST(LlmRuntimeTest, NoBudgetRefusesNothingAndStillCountsHolds) {
  auto runtime = MakeRuntime(Config(4, 4, 0, 20), {Model("huge", 1000000)});
  VramPoolSnapshot pool = runtime->VramPool();
  EXPECT_EQ(pool.budget_mb, 0);
  EXPECT_EQ(pool.effective_budget_mb, 0);
  // The value -1 marks an unlimited pool. Code that uses available_mb as an amount must test for
  // it first, since 0 would mean full.
  EXPECT_EQ(pool.available_mb, -1);
  EXPECT_EQ(pool.headroom_pct, 20);
  const auto leased = runtime->Acquire(Request("huge"));
  ASSERT_TRUE(leased.ok());
  // Without a budget a lease books no memory, not even for a model of 1000000 MB, while a named
  // hold is still added up for display in the snapshot.
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  ASSERT_TRUE(runtime->TryHoldVram("cache", 5000));
  pool = runtime->VramPool();
  EXPECT_EQ(pool.reserved_mb, 5000);
  EXPECT_EQ(pool.available_mb, -1);
}

TEST(LlmRuntimeTest, LostRaceGivesTheLeaseBack) {
  auto registry = std::make_unique<HookedRegistry>();
  // The runtime takes over the unique_ptr, so this raw pointer is the test's way to reach the
  // hook. Moving the owner does not move the object, and the pointer stays valid while the runtime
  // lives.
  HookedRegistry* hooked = registry.get();
  ASSERT_TRUE(hooked->RegisterManifest(Model("m", 300)).ok());
  LlmRuntime runtime(Config(4, 1, 1000), std::move(registry));
  // Between the pre-check and the reservation another party takes 800 MB.
  hooked->on_acquire = [&runtime] { EXPECT_TRUE(runtime.TryHoldVram("intruder", 800)); };
  const auto refused = runtime.Acquire(Request("m", "a"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::VRAM_EXHAUSTED);
  EXPECT_EQ(refused.error.message, "predicted VRAM exhausted after race");
  EXPECT_TRUE(refused.error.retryable);
  EXPECT_EQ(runtime.Health().in_flight, 0);
  EXPECT_EQ(runtime.VramPool().reserved_mb, 800);
  // The registry had granted the lease by then, so the runtime must release it there as well.
  // Otherwise the model would not be back at READY.
  EXPECT_EQ(hooked->GetState("m", "v1"), ModelState::READY);
  // Without clearing the hook, the next Acquire would take the 800 again and lose the same race.
  hooked->on_acquire = nullptr;
  runtime.ReleaseHoldVram("intruder");
  EXPECT_TRUE(runtime.Acquire(Request("m", "a")).ok());
}

TEST(LlmRuntimeTest, AcquireInProgressCountsForHealthAndAdmission) {
  auto registry = std::make_unique<HookedRegistry>();
  HookedRegistry* hooked = registry.get();
  LlmRuntime runtime(Config(1, 1), std::move(registry));
  bool checked = false;
  hooked->on_acquire = [&] {
    checked = true;
    // The slot is counted before the registry has granted anything. If it were counted afterwards,
    // two callers could both pass a limit of 1 while their grants were under way.
    EXPECT_EQ(runtime.Health().in_flight, 1);
    EXPECT_FALSE(runtime.CanAdmit("a", "", LlmPriority::NORMAL, 0));
    EXPECT_FALSE(runtime.CanAdmit("", "", LlmPriority::NORMAL, 0));
  };
  ASSERT_TRUE(runtime.Acquire(Request("fake-chat", "a")).ok());
  // Proves that the hook ran. Without it the checks inside could be skipped and the test would
  // still pass.
  EXPECT_TRUE(checked);
}

TEST(LlmRuntimeTest, RepeatedOrForeignReleaseChangesNothing) {
  auto runtime = MakeRuntime(Config(4, 1, 1000), {Model("m", 100)});
  const auto a = runtime->Acquire(Request("m", "a"));
  const auto b = runtime->Acquire(Request("m", "b"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(runtime->Release(a.value).ok());
  ASSERT_TRUE(runtime->Release(a.value).ok());
  EXPECT_EQ(runtime->Health().in_flight, 1);
  EXPECT_EQ(runtime->VramPool().reserved_mb, 100);
  // "b" still holds its one lease, so releasing the lease of "a" twice must not have freed a slot
  // that belongs to "b".
  EXPECT_FALSE(runtime->CanAdmit("b", "", LlmPriority::NORMAL, 0));

  ModelLease forged = b.value;
  // An unknown id is answered with ok and changes nothing, although the other fields are those of
  // a live lease. The lease is looked up by its id, and "b" keeps the model RUNNING.
  forged.lease_id = "lease_42";
  ASSERT_TRUE(runtime->Release(forged).ok());
  EXPECT_EQ(runtime->Health().in_flight, 1);
  EXPECT_EQ(runtime->Models().GetState("m", "v1"), ModelState::RUNNING);

  // The key recorded at grant time is used, whatever the lease now says.
  ModelLease relabelled = b.value;
  // If the runtime trusted the key in this copy, it would take the slot from "a" and leave "b"
  // counted for good, so CanAdmit("b") below would stay false.
  relabelled.caller_key = "a";
  ASSERT_TRUE(runtime->Release(relabelled).ok());
  EXPECT_EQ(runtime->Health().in_flight, 0);
  EXPECT_TRUE(runtime->CanAdmit("b", "", LlmPriority::NORMAL, 0));
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
}

TEST(LlmRuntimeTest, DrainWithNothingInFlightSucceedsAtOnce) {
  auto runtime = MakeRuntime(Config());
  const auto start = std::chrono::steady_clock::now();
  // A limit of 0 means wait without end, not give up at once; with nothing in flight there is
  // nothing to wait for.
  EXPECT_TRUE(runtime->DrainAll(0).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  const LlmRuntimeHealth health = runtime->Health();
  EXPECT_FALSE(health.ok);
  EXPECT_TRUE(health.draining);
  EXPECT_EQ(health.reason, "draining");
  const auto refused = runtime->Acquire(Request("fake-chat"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::UNAVAILABLE);
  EXPECT_EQ(refused.error.message, "llm_runtime draining");
  EXPECT_FALSE(refused.error.retryable);
  EXPECT_FALSE(runtime->CanAdmit("", "", LlmPriority::NORMAL, 0));
  // The registry was closed as well.
  EXPECT_EQ(runtime->Models().Acquire(Request("fake-chat")).error.message,
            "model manager draining");
}

TEST(LlmRuntimeTest, DrainTimesOutWithALiveLease) {
  auto runtime = MakeRuntime(Config());
  const auto live = runtime->Acquire(Request("fake-chat"));
  ASSERT_TRUE(live.ok());
  const auto start = std::chrono::steady_clock::now();
  const LlmError drained = runtime->DrainAll(50);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(drained.code, LlmErrorCode::TIMEOUT);
  EXPECT_EQ(drained.message, "drain deadline exceeded, in_flight=1");
  EXPECT_TRUE(drained.retryable);
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  // The model stays in DRAINING for as long as a lease from before the drain is alive, and the
  // drain's time-out does not change that.
  EXPECT_EQ(runtime->Models().GetState("fake-chat", "v1"), ModelState::DRAINING);

  // A lease from before the drain is still released as usual.
  ASSERT_TRUE(runtime->Release(live.value).ok());
  EXPECT_EQ(runtime->Health().in_flight, 0);
  EXPECT_EQ(runtime->Models().GetState("fake-chat", "v1"), ModelState::READY);
  // A drain that timed out can be repeated. The last lease is gone, so this one succeeds.
  EXPECT_TRUE(runtime->DrainAll(50).ok());
}

TEST(LlmRuntimeTest, DrainWithoutLimitWaitsForTheLastRelease) {
  auto runtime = MakeRuntime(Config());
  const auto live = runtime->Acquire(Request("fake-chat"));
  ASSERT_TRUE(live.ok());
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Set before the release, because DrainAll may return the moment the lease is gone. Set
    // afterwards, the check in the main thread could read false although the drain had waited
    // correctly.
    released = true;
    runtime->Release(live.value);
  });
  const LlmError drained = runtime->DrainAll(0);
  EXPECT_TRUE(drained.ok()) << drained.message;
  EXPECT_TRUE(released.load());
  releaser.join();
}

// 16 threads lease and release under tight limits. The test keeps its own
// count of what is held; the runtime must never let it exceed the limits.
TEST(LlmRuntimeStressTest, ConcurrentCallersStayWithinLimits) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  constexpr int kKeys = 4;
  constexpr int64_t kModelMb = 300;
  constexpr int64_t kBudgetMb = 1000;
  // Three limits act at once: 4 slots, one lease per key, and memory for three leases, since 3
  // times 300 is 900 and a fourth would need 1200. Memory is thus the tighter overall limit, and
  // both refusal codes can occur.
  auto runtime = MakeRuntime(Config(4, 1, kBudgetMb, 0), {Model("m", kModelMb)});

  std::atomic<int> held{0};
  std::atomic<int> held_per_key[kKeys] = {};
  std::atomic<int> max_held{0};
  std::atomic<int> max_per_key{0};
  std::atomic<int64_t> max_held_mb{0};
  std::atomic<int> granted{0};
  std::vector<std::vector<std::string>> ids(kThreads);

  // Raises a shared maximum without a lock. When another thread changes it first,
  // compare_exchange_weak reloads seen, and the loop ends once the stored value is at least as
  // large.
  auto raise = [](auto& maximum, auto value) {
    auto seen = maximum.load();
    while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share each key, so they compete for that key's single slot.
      const int key = t % kKeys;
      const ModelRequest request = Request("m", "caller_" + std::to_string(key));
      for (int round = 0; round < kRounds; ++round) {
        const auto leased = runtime->Acquire(request);
        if (!leased.ok()) {
          const LlmErrorCode code = leased.error.code;
          // Refusals are expected under this load, but these two codes are the only acceptable
          // ones.
          EXPECT_TRUE(code == LlmErrorCode::RESOURCE_EXHAUSTED ||
                      code == LlmErrorCode::VRAM_EXHAUSTED)
              << leased.error.message;
          continue;
        }
        // The test counts after the grant and uncounts before the release, so its figures never
        // exceed what the runtime has really given out. Uncounting after Release would let another
        // thread be granted the slot first, and the test would report a limit as broken when it
        // was not.
        const int now_held = ++held;
        raise(max_held, now_held);
        raise(max_per_key, ++held_per_key[key]);
        raise(max_held_mb, static_cast<int64_t>(now_held) * kModelMb);
        // Each thread appends to its own list, so no lock is needed, and the lists are read after
        // the joins.
        ids[static_cast<size_t>(t)].push_back(leased.value.lease_id);
        ++granted;
        --held_per_key[key];
        --held;
        runtime->Release(leased.value);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Guards against an empty success: if no lease were ever granted, all the maximum checks below
  // would pass.
  EXPECT_GT(granted.load(), 0);
  EXPECT_LE(max_held.load(), 4);
  EXPECT_LE(max_per_key.load(), 1);
  EXPECT_LE(max_held_mb.load(), kBudgetMb);

  std::set<std::string> unique;
  size_t total = 0;
  for (const auto& list : ids) {
    total += list.size();
    unique.insert(list.begin(), list.end());
  }
  // Any lease id handed out twice would collapse in the set and make it smaller than the total.
  EXPECT_EQ(unique.size(), total);

  EXPECT_EQ(runtime->Health().in_flight, 0);
  EXPECT_EQ(runtime->VramPool().reserved_mb, 0);
  EXPECT_EQ(runtime->Models().GetState("m", "v1"), ModelState::READY);
  for (int key = 0; key < kKeys; ++key) {
    const std::string caller = "caller_" + std::to_string(key);
    EXPECT_TRUE(runtime->CanAdmit(caller, "", LlmPriority::NORMAL, 0)) << caller;
  }
  std::vector<ModelLease> again;
  // Stops at three of the four keys because a fourth lease would not fit the budget. Any slot or
  // memory lost during the run would make one of these three fail.
  for (int key = 0; key < 3; ++key) {
    auto leased = runtime->Acquire(Request("m", "caller_" + std::to_string(key)));
    ASSERT_TRUE(leased.ok()) << leased.error.message;
    again.push_back(leased.value);
  }
  for (const ModelLease& lease : again) runtime->Release(lease);
}

}  // namespace
}  // namespace vexa::modules::llm
