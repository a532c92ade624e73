/*
 * Pins the plain values that pass between the runtime, its engines and their callers: default
 * fields, the success-or-error wrapper, cancellation, state names, model keys and the steady
 * clock. Each test builds its own values and shares no state with the others, so they run in any
 * order. Defaults and enum numbers are compared as literals, so a changed default or a renumbered
 * enumerator fails here.
 */
#include "vexa/modules/llm/llm_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

namespace vexa::modules::llm {
namespace {

TEST(ModelManifestTest, DefaultManifestIsAnEmptyChatModelWithAn8kContext) {
  const ModelManifest manifest;
  EXPECT_EQ(manifest.model_id, "");
  EXPECT_EQ(manifest.version, "v1");
  EXPECT_EQ(manifest.engine_kind, 0);
  EXPECT_EQ(manifest.engine_class, 3);
  EXPECT_EQ(manifest.capabilities, std::vector<LlmCapability>{LlmCapability::CHAT});
  EXPECT_EQ(manifest.predicted_vram_mb, 0);
  EXPECT_EQ(manifest.host_value, 0);
  EXPECT_EQ(manifest.context_length, 8192);
  EXPECT_EQ(manifest.host_int, 1);
  EXPECT_FALSE(manifest.host_flag_a);
  EXPECT_TRUE(manifest.host_flag_b);
}

TEST(LlmStatusOrTest, FailedLeaseHoldsDefaultLeaseAndTheError) {
  // Fail takes only an error, so the value beside it is default-built: empty ids, but engine_class
  // 3 and lease_flag true rather than zeros.
  const auto failed =
      LlmStatusOr<ModelLease>::Fail(LlmError::Make(LlmErrorCode::VRAM_EXHAUSTED, "no room", true));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.code, LlmErrorCode::VRAM_EXHAUSTED);
  EXPECT_EQ(failed.error.message, "no room");
  EXPECT_TRUE(failed.error.retryable);
  EXPECT_TRUE(failed.error.details.empty());
  EXPECT_EQ(failed.value.lease_id, "");
  EXPECT_EQ(failed.value.model_id, "");
  EXPECT_EQ(failed.value.version, "");
  EXPECT_EQ(failed.value.instance_id, "");
  EXPECT_EQ(failed.value.caller_key, "");
  EXPECT_EQ(failed.value.engine_class, 3);
  EXPECT_EQ(failed.value.host_value, 0);
  EXPECT_TRUE(failed.value.lease_flag);
}

TEST(LlmStatusOrTest, DefaultIsSuccess) {
  const LlmStatusOr<LlmResult> result;
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.error.message, "");
  EXPECT_FALSE(result.error.retryable);
}

TEST(LlmStatusOrTest, ValueGivesTheValueOfASuccess) {
  LlmStatusOr<ModelManifest> manifest;
  // The non-const overload must return a reference, or the id written here would be lost in a
  // copy.
  manifest.Value().model_id = "m1";
  EXPECT_EQ(manifest.value.model_id, "m1");
  EXPECT_EQ(std::as_const(manifest).Value().model_id, "m1");
  // The rvalue overload comes last because moving from manifest may leave it empty.
  EXPECT_EQ(std::move(manifest).Value().model_id, "m1");
}

TEST(LlmStatusOrDeathTest, ValueOfAFailureStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is part of debug builds only";
#else
  const auto failed = LlmStatusOr<ModelLease>::Fail(
      LlmError::Make(LlmErrorCode::NOT_REGISTERED, "model not registered", false));
  // EXPECT_DEATH runs the read in a child process, so the abort does not end the test run. The
  // pattern ties the output to this error's own message.
  EXPECT_DEATH(static_cast<void>(failed.Value().lease_id.size()),
               "value of a failed LlmStatusOr read: model not registered");
#endif
}

TEST(CancelTokenTest, CancelledExactlyWhenAReferencedFlagIsSet) {
  CancelToken empty;
  EXPECT_FALSE(empty.IsCancelled());

  // Each slot is set alone in turn, so a check that skipped one of the three would fail for that
  // index.
  for (size_t which = 0; which < 3; ++which) {
    std::atomic<bool> a{false}, b{false}, c{false};
    std::atomic<bool>* flags[] = {&a, &b, &c};
    CancelToken token;
    token.flags = {&a, &b, &c};
    EXPECT_FALSE(token.IsCancelled());
    flags[which]->store(true);
    EXPECT_TRUE(token.IsCancelled()) << "flag " << which;
    // Reading has no side effects: the answer stays the same.
    EXPECT_TRUE(token.IsCancelled()) << "flag " << which;
  }

  std::atomic<bool> only_second{true};
  CancelToken sparse;
  // Slot 0 stays null, so an empty slot has to be passed over and must not end the scan.
  sparse.flags[1] = &only_second;
  EXPECT_TRUE(sparse.IsCancelled());
}

TEST(ModelStateNameTest, NamesAndOutOfRange) {
  const struct {
    int value;
    const char* name;
  } cases[] = {
      {0, "UNKNOWN"},  {1, "REGISTERED"}, {5, "LOADING"},    {6, "READY"},
      {7, "RUNNING"},  {8, "DRAINING"},   {11, "FAILED"},    {12, "QUARANTINED"},
      {13, "UNKNOWN"}, {-1, "UNKNOWN"},   {1000, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelStateName(static_cast<ModelState>(c.value)), c.name) << c.value;
  }
}

TEST(MakeModelKeyTest, EmptyVersionStandsForV1) {
  EXPECT_EQ(MakeModelKey("m", ""), "m@v1");
  EXPECT_EQ(MakeModelKey("m", "v1"), "m@v1");
  EXPECT_EQ(MakeModelKey("m", "v2"), "m@v2");
}

TEST(LlmErrorTest, MakeLeavesDetailsEmpty) {
  const LlmError error = LlmError::Make(LlmErrorCode::TIMEOUT, "model inference timeout", true);
  EXPECT_EQ(static_cast<int>(error.code), 9);
  EXPECT_FALSE(error.ok());
  EXPECT_TRUE(error.details.empty());
  EXPECT_TRUE(LlmError{}.ok());
}

TEST(SteadyNowMsTest, DoesNotGoBackwards) {
  // Two calls can fall in the same millisecond, so equal readings are allowed.
  const int64_t first = SteadyNowMs();
  const int64_t second = SteadyNowMs();
  EXPECT_GE(second, first);
}

}  // namespace
}  // namespace vexa::modules::llm
