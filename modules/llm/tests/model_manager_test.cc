/*
 * Drives a ModelManager through its cycle: a manifest is registered, a request becomes a lease,
 * live leases make the state RUNNING, and the last release brings it back to READY. The manager
 * keeps manifests, states, lease counts and lease records between calls, so the order of calls
 * within a test decides each expected state. A new manager already holds fake-chat, which lets the
 * lease tests skip registration. Outside the routing test the managers have no engines, because
 * registering, leasing and draining work without one.
 */
#include "src/model_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/stub_engine.h"
#include "tests/temp_dir.h"
#include "vexa/modules/llm/artifact_digest.h"

namespace vexa::modules::llm {
namespace {

using testing::StubEngine;
using testing::TempDir;

ModelManifest Manifest(const std::string& id, const std::string& version) {
  ModelManifest manifest;
  manifest.model_id = id;
  manifest.version = version;
  return manifest;
}

// An empty version is passed on as it is, so requests that leave it out also exercise the
// manager's choice of a version.
ModelRequest Request(const std::string& id, const std::string& version = "",
                     const std::string& caller_key = "") {
  ModelRequest request;
  request.model_id = id;
  request.version = version;
  request.caller_key = caller_key;
  return request;
}

class ModelManagerTest : public ::testing::Test {
 protected:
  // The arguments are the fake, OpenAI-compatible and llama engines, in that order. GoogleTest
  // builds a new fixture for each test, so no lease or state carries over.
  ModelManager registry_{nullptr, nullptr, nullptr};
};

TEST_F(ModelManagerTest, FreshRegistryListsOnlyFakeChatReady) {
  const auto manifests = registry_.ListManifests();
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].model_id, "fake-chat");
  EXPECT_EQ(manifests[0].version, "v1");
  EXPECT_EQ(manifests[0].engine_kind, 0);
  EXPECT_EQ(manifests[0].engine_class, 3);
  EXPECT_EQ(manifests[0].capabilities,
            (std::vector<LlmCapability>{LlmCapability::CHAT, LlmCapability::TOOLS}));
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
  // An empty version is looked up as v1, so this reaches the same entry as the line above.
  EXPECT_EQ(registry_.GetState("fake-chat", ""), ModelState::READY);
  EXPECT_EQ(registry_.GetState("nothing", ""), ModelState::UNKNOWN);
}

TEST_F(ModelManagerTest, EmptyModelIdIsRefused) {
  const LlmError registered = registry_.RegisterManifest(Manifest("", "v1"));
  EXPECT_EQ(registered.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(registered.message, "model_id required");
  EXPECT_FALSE(registered.retryable);
  // Still only fake-chat: a refused manifest leaves no entry behind.
  EXPECT_EQ(registry_.ListManifests().size(), 1u);

  const auto leased = registry_.Acquire(Request(""));
  EXPECT_EQ(leased.error.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(leased.error.message, "model_id required");
}

TEST_F(ModelManagerTest, UnknownModelIsNotRegistered) {
  const auto leased = registry_.Acquire(Request("missing"));
  EXPECT_EQ(leased.error.code, LlmErrorCode::NOT_REGISTERED);
  EXPECT_EQ(leased.error.message, "model not registered");
  EXPECT_FALSE(leased.error.retryable);
  // Lookup and drain report a missing model with the same code as Acquire, while GetState answers
  // UNKNOWN because it has no error to return.
  EXPECT_EQ(registry_.GetManifest("missing", "v1").error.code, LlmErrorCode::NOT_REGISTERED);
  EXPECT_EQ(registry_.DrainModel("missing", "v1", 0).code, LlmErrorCode::NOT_REGISTERED);
}

TEST_F(ModelManagerTest, LeaseCarriesManifestAndRequestFields) {
  ModelManifest manifest = Manifest("m", "v7");
  // Class 1 here and lease_flag false below both differ from the lease defaults of 3 and true, so
  // the checks fail if either field is not carried over. The class comes from the manifest, the
  // flag and the caller key from the request.
  manifest.engine_class = 1;
  ASSERT_TRUE(registry_.RegisterManifest(manifest).ok());
  ModelRequest request = Request("m", "v7", "alice");
  request.lease_flag = false;
  const auto leased = registry_.Acquire(request);
  ASSERT_TRUE(leased.ok()) << leased.error.message;
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix has
  // six characters, and the next check therefore asks for something after it.
  EXPECT_EQ(leased.value.lease_id.rfind("lease_", 0), 0u);
  EXPECT_GT(leased.value.lease_id.size(), 6u);
  EXPECT_EQ(leased.value.model_id, "m");
  EXPECT_EQ(leased.value.version, "v7");
  EXPECT_EQ(leased.value.instance_id, "inst_0");
  EXPECT_EQ(leased.value.engine_class, 1);
  EXPECT_EQ(leased.value.host_value, 0);
  EXPECT_FALSE(leased.value.lease_flag);
  EXPECT_EQ(leased.value.caller_key, "alice");
}

TEST_F(ModelManagerTest, QwenAliasesLeaseTheCanonicalModel) {
  ASSERT_TRUE(registry_.RegisterManifest(Manifest("qwen2.5-3b-instruct", "v1")).ok());
  for (const char* alias : {"qwen", "qwen2.5", "qwen2.5-3b"}) {
    const auto leased = registry_.Acquire(Request(alias));
    ASSERT_TRUE(leased.ok()) << alias << ": " << leased.error.message;
    // The lease names the canonical model and not the alias, so a later release or engine lookup
    // by the lease's id finds the registered entry.
    EXPECT_EQ(leased.value.model_id, "qwen2.5-3b-instruct") << alias;
    EXPECT_EQ(leased.value.version, "v1") << alias;
  }
  // Aliases are exact and case-sensitive.
  EXPECT_EQ(registry_.Acquire(Request("Qwen")).error.code, LlmErrorCode::NOT_REGISTERED);
}

TEST_F(ModelManagerTest, ModelRegisteredUnderAnAliasCannotBeFound) {
  // Registration stores the id as given, while lookups first turn "qwen" into
  // "qwen2.5-3b-instruct". The entry is therefore listed, giving two manifests, but each lookup
  // searches for the other id and misses.
  ASSERT_TRUE(registry_.RegisterManifest(Manifest("qwen", "v1")).ok());
  EXPECT_EQ(registry_.ListManifests().size(), 2u);
  EXPECT_EQ(registry_.GetManifest("qwen", "v1").error.code, LlmErrorCode::NOT_REGISTERED);
  EXPECT_EQ(registry_.GetState("qwen", "v1"), ModelState::UNKNOWN);
  EXPECT_EQ(registry_.Acquire(Request("qwen")).error.code, LlmErrorCode::NOT_REGISTERED);
}

TEST_F(ModelManagerTest, EmptyVersionFallsBackToAnyVersion) {
  // With only v2 registered, an empty version cannot match v1 and falls back to what is there.
  ASSERT_TRUE(registry_.RegisterManifest(Manifest("m", "v2")).ok());
  const auto found = registry_.GetManifest("m", "");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.version, "v2");
  EXPECT_EQ(registry_.GetManifest("m", "v3").error.code, LlmErrorCode::NOT_REGISTERED);
  // The fallback belongs to the empty version alone: asking for v1 by name fails, although an
  // empty version has just found v2.
  EXPECT_EQ(registry_.GetManifest("m", "v1").error.code, LlmErrorCode::NOT_REGISTERED);
  const auto leased = registry_.Acquire(Request("m"));
  ASSERT_TRUE(leased.ok());
  EXPECT_EQ(leased.value.version, "v2");
}

TEST_F(ModelManagerTest, EmptyRegisteredVersionIsFoundAsV1) {
  // The entry is keyed as v1, but the manifest keeps its empty version string, and the lease below
  // copies that string.
  ASSERT_TRUE(registry_.RegisterManifest(Manifest("m", "")).ok());
  EXPECT_TRUE(registry_.GetManifest("m", "v1").ok());
  EXPECT_TRUE(registry_.GetManifest("m", "").ok());
  const auto leased = registry_.Acquire(Request("m", "v1"));
  ASSERT_TRUE(leased.ok());
  EXPECT_EQ(leased.value.version, "");
  // The lease's empty version still finds the entry on release.
  ASSERT_TRUE(registry_.Release(leased.value).ok());
  EXPECT_EQ(registry_.GetState("m", ""), ModelState::READY);
}

TEST_F(ModelManagerTest, TwoLeasesRunningUntilTheLastRelease) {
  const auto first = registry_.Acquire(Request("fake-chat"));
  const auto second = registry_.Acquire(Request("fake-chat"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first.value.lease_id, second.value.lease_id);
  // The count is now 2. The state depends on whether it is above zero, so the first release, which
  // leaves 1, does not change it.
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::RUNNING);
  ASSERT_TRUE(registry_.Release(first.value).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::RUNNING);
  // Releasing the same lease again changes nothing.
  ASSERT_TRUE(registry_.Release(first.value).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::RUNNING);
  ASSERT_TRUE(registry_.Release(second.value).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
}

TEST_F(ModelManagerTest, UnknownLeaseReleaseIsSuccess) {
  ModelLease stranger;
  // The model exists and the id has the usual form, so only the missing lease record makes this
  // release a no-op.
  stranger.lease_id = "lease_1";
  stranger.model_id = "fake-chat";
  EXPECT_TRUE(registry_.Release(stranger).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
}

TEST_F(ModelManagerTest, ReRegisteringRunningModelResetsCount) {
  const auto old_lease = registry_.Acquire(Request("fake-chat"));
  ASSERT_TRUE(old_lease.ok());
  ASSERT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::RUNNING);
  ModelManifest replacement = Manifest("fake-chat", "v1");
  replacement.context_length = 1024;
  // Registering the same id and version replaces the entry and starts its count at 0, even though
  // a lease on the old entry is still out.
  ASSERT_TRUE(registry_.RegisterManifest(replacement).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
  EXPECT_EQ(registry_.GetManifest("fake-chat", "v1").value.context_length, 1024);
  // The old lease is still known; releasing it leaves the count at 0.
  ASSERT_TRUE(registry_.Release(old_lease.value).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
  // This acquire shows that the count did not go below zero. Had the old release taken it to -1,
  // the new lease would bring it only to 0 and the state would read READY instead of RUNNING.
  const auto fresh = registry_.Acquire(Request("fake-chat"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::RUNNING);
  ASSERT_TRUE(registry_.Release(fresh.value).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
}

TEST_F(ModelManagerTest, DigestChecksDecideTheState) {
  TempDir dir;
  const std::string path = dir.Write("model.gguf", testing::Mod251Bytes());
  // A digest is checked only when both a path and a digest are given. The no-digest row therefore
  // passes although its file does not exist, and the no-path row passes although it names a
  // digest. A file that cannot be read counts as a mismatch, and a "sha256:" prefix is accepted.
  const struct {
    const char* id;
    std::string path;
    std::string sha256;
    ModelState state;
  } cases[] = {
      {"good", path, testing::kMod251Sha256, ModelState::READY},
      {"good-prefixed", path, std::string("sha256:") + testing::kMod251Sha256, ModelState::READY},
      {"wrong", path, testing::kEmptySha256, ModelState::QUARANTINED},
      {"unreadable", dir.File("absent.gguf"), testing::kMod251Sha256, ModelState::QUARANTINED},
      {"no-digest", dir.File("absent.gguf"), "", ModelState::READY},
      {"no-path", "", testing::kEmptySha256, ModelState::READY},
  };
  for (const auto& c : cases) {
    ModelManifest manifest = Manifest(c.id, "v1");
    manifest.artifact_path = c.path;
    manifest.sha256 = c.sha256;
    // Registration succeeds even for a bad file. The failed check shows in the state, not in the
    // returned error.
    ASSERT_TRUE(registry_.RegisterManifest(manifest).ok()) << c.id;
    EXPECT_EQ(registry_.GetState(c.id, "v1"), c.state) << c.id;
  }

  const auto refused = registry_.Acquire(Request("wrong"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::MODEL_QUARANTINED);
  EXPECT_EQ(refused.error.message, "model quarantined");
  // Trying again cannot help, because the state stays until the model is registered again with a
  // matching digest.
  EXPECT_FALSE(refused.error.retryable);
  EXPECT_EQ(registry_.Acquire(Request("unreadable")).error.code, LlmErrorCode::MODEL_QUARANTINED);
}

TEST_F(ModelManagerTest, DrainModelWithoutLeasesStaysReady) {
  // With no live lease there is nothing to drain, so the model ends in READY and can be leased
  // again at once. DrainModel does not switch a model off for good.
  ASSERT_TRUE(registry_.DrainModel("fake-chat", "v1", 100).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
  EXPECT_TRUE(registry_.Acquire(Request("fake-chat")).ok());
}

TEST_F(ModelManagerTest, DrainModelWithLiveLeaseRefusesUntilReleased) {
  const auto live = registry_.Acquire(Request("fake-chat"));
  ASSERT_TRUE(live.ok());
  // The call succeeds although the lease is still live. DRAINING then outlasts the call and blocks
  // new leases until the last release.
  ASSERT_TRUE(registry_.DrainModel("fake-chat", "", 0).ok());
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::DRAINING);
  const auto refused = registry_.Acquire(Request("fake-chat"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::UNAVAILABLE);
  // This message concerns one model. A manager closed as a whole answers "model manager draining"
  // with the same code.
  EXPECT_EQ(refused.error.message, "model draining");
  EXPECT_FALSE(refused.error.retryable);
  ASSERT_TRUE(registry_.Release(live.value).ok());
  // The release that empties the count also ends the drain, with no further call needed.
  EXPECT_EQ(registry_.GetState("fake-chat", "v1"), ModelState::READY);
  EXPECT_TRUE(registry_.Acquire(Request("fake-chat")).ok());
}

TEST_F(ModelManagerTest, DrainModelKeepsQuarantineUntilGoodRegistration) {
  TempDir dir;
  const std::string path = dir.Write("model.gguf", "weights");
  ModelManifest manifest = Manifest("m", "v1");
  manifest.artifact_path = path;
  // This digest does not match the bytes written above, so registration quarantines the model.
  manifest.sha256 = testing::kEmptySha256;
  ASSERT_TRUE(registry_.RegisterManifest(manifest).ok());
  ASSERT_EQ(registry_.GetState("m", "v1"), ModelState::QUARANTINED);

  // Draining an idle model normally ends in READY. Here that would lift the quarantine without a
  // new digest check.
  ASSERT_TRUE(registry_.DrainModel("m", "v1", 0).ok());
  EXPECT_EQ(registry_.GetState("m", "v1"), ModelState::QUARANTINED);
  EXPECT_EQ(registry_.Acquire(Request("m")).error.code, LlmErrorCode::MODEL_QUARANTINED);

  // The digest is computed from the file itself, so this registration passes the check and clears
  // the quarantine.
  manifest.sha256 = Sha256FileHex(path);
  ASSERT_TRUE(registry_.RegisterManifest(manifest).ok());
  EXPECT_EQ(registry_.GetState("m", "v1"), ModelState::READY);
  EXPECT_TRUE(registry_.Acquire(Request("m")).ok());
}

TEST_F(ModelManagerTest, ClosedRegistryRefusesUntilReopened) {
  // The switch covers the whole manager and leaves the models' own states alone, so fake-chat can
  // be leased again as soon as it is reopened.
  registry_.SetAcceptingLeases(false);
  const auto refused = registry_.Acquire(Request("fake-chat"));
  EXPECT_EQ(refused.error.code, LlmErrorCode::UNAVAILABLE);
  EXPECT_EQ(refused.error.message, "model manager draining");
  EXPECT_FALSE(refused.error.retryable);
  registry_.SetAcceptingLeases(true);
  EXPECT_TRUE(registry_.Acquire(Request("fake-chat")).ok());
}

TEST_F(ModelManagerTest, LeaseIdsNeverRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    // No lease is released, so all 5000 records are live at once. A repeated id would make insert
    // report false.
    const auto leased = registry_.Acquire(Request("fake-chat"));
    ASSERT_TRUE(leased.ok());
    ASSERT_TRUE(ids.insert(leased.value.lease_id).second) << leased.value.lease_id;
  }
}

// A registry whose clock stands still or runs backwards.
class ScriptedClockRegistry : public ModelManager {
 public:
  explicit ScriptedClockRegistry(std::vector<int64_t> readings)
      : ModelManager(nullptr, nullptr, nullptr), readings_(std::move(readings)) {}

 protected:
  int64_t ClockNs() const override {
    // The index is held at the last entry, so that reading repeats once the script runs out. The
    // list must not be empty, because size() - 1 would then wrap round.
    const int64_t reading = readings_[std::min(next_, readings_.size() - 1)];
    ++next_;
    return reading;
  }

 private:
  std::vector<int64_t> readings_;
  // Mutable because ClockNs is const and still has to move on to the next reading.
  mutable size_t next_ = 0;
};

TEST(ModelManagerLeaseIdTest, ClockThatDoesNotAdvanceStillGivesFreshIds) {
  // An id uses the clock reading or the last id plus one, whichever is greater. The repeated 1000
  // gives 1001 and 1002, the step back to 900 gives 1003, the jump to 5000 is taken as it is, and
  // its repeat gives 5001.
  ScriptedClockRegistry registry({1000, 1000, 1000, 900, 5000, 5000});
  std::vector<ModelLease> leases;
  for (int i = 0; i < 6; ++i) {
    auto leased = registry.Acquire(Request("fake-chat"));
    ASSERT_TRUE(leased.ok());
    leases.push_back(leased.value);
  }
  const std::vector<std::string> expected = {"lease_1000", "lease_1001", "lease_1002",
                                             "lease_1003", "lease_5000", "lease_5001"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(leases[i].lease_id, expected[i]);
  }
  // Every record survived: releasing all six brings the model back to READY
  // only at the last one.
  for (size_t i = 0; i + 1 < leases.size(); ++i) {
    ASSERT_TRUE(registry.Release(leases[i]).ok());
    EXPECT_EQ(registry.GetState("fake-chat", "v1"), ModelState::RUNNING) << i;
  }
  ASSERT_TRUE(registry.Release(leases.back()).ok());
  EXPECT_EQ(registry.GetState("fake-chat", "v1"), ModelState::READY);
}

TEST(ModelManagerRoutingTest, EngineForFollowsKindThenClass) {
  auto fake = std::make_shared<StubEngine>("fake");
  auto openai = std::make_shared<StubEngine>("openai");
  auto llama = std::make_shared<StubEngine>("llama");

  // Kind 4 selects the OpenAI-compatible engine and kind 1 the llama engine, whatever the class.
  // For the other kinds here, 0 and 7, the class decides: class 0 goes to llama, and classes 1, 2
  // and 3 go to the fake engine.
  const struct {
    int32_t kind;
    int32_t engine_class;
    const char* with_all;
    const char* with_fake_only;
  } cases[] = {
      {4, 1, "openai", "fake"}, {4, 0, "openai", "fake"}, {1, 3, "llama", "fake"},
      {1, 1, "llama", "fake"},  {0, 0, "llama", "fake"},  {0, 3, "fake", "fake"},
      {0, 1, "fake", "fake"},   {7, 0, "llama", "fake"},  {7, 2, "fake", "fake"},
  };
  ModelManager all(fake, openai, llama);
  ModelManager fake_only(fake, nullptr, nullptr);
  ModelManager none(nullptr, nullptr, nullptr);
  for (const auto& c : cases) {
    // The id is made from the row, for example "m4_1" for kind 4 and class 1, so no row replaces
    // another row's manifest.
    const std::string id = "m" + std::to_string(c.kind) + "_" + std::to_string(c.engine_class);
    ModelManifest manifest = Manifest(id, "v1");
    manifest.engine_kind = c.kind;
    manifest.engine_class = c.engine_class;
    for (ModelManager* registry : {&all, &fake_only, &none}) {
      ASSERT_TRUE(registry->RegisterManifest(manifest).ok());
    }
    // This lease is built by hand and has no lease id. EngineFor needs only a registered model id
    // and version, not a live lease.
    ModelLease lease;
    lease.model_id = id;
    lease.version = "v1";
    const auto chosen = all.EngineFor(lease);
    ASSERT_NE(chosen, nullptr) << id;
    EXPECT_EQ(chosen->Info().name, c.with_all) << id;
    // When the chosen engine is absent the fake one takes its place. With no fake engine either,
    // the answer is null, which a caller has to check.
    const auto fallback = fake_only.EngineFor(lease);
    ASSERT_NE(fallback, nullptr) << id;
    EXPECT_EQ(fallback->Info().name, c.with_fake_only) << id;
    EXPECT_EQ(none.EngineFor(lease), nullptr) << id;
  }

  // Here null has another cause: all three engines are present, but no manifest says which one to
  // use.
  ModelLease unregistered;
  unregistered.model_id = "nowhere";
  EXPECT_EQ(all.EngineFor(unregistered), nullptr);
}

}  // namespace
}  // namespace vexa::modules::llm
