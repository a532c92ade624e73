// Links only the deliverable: proves the registry factory and the digest
// functions are exported and work through it.
#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "vexa/modules/llm/artifact_digest.h"
#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {
namespace {

// Takes one file of known digest through hashing, verification and the registry, then leases a
// model the test never registered. Registering succeeds even though the manifest carries the
// digest of empty input; the mismatch shows only in the state, QUARANTINED. Neither the manifest
// nor the request sets a version, so both rely on the default "v1". The lease on the built-in
// "fake-chat" is handed back at the end.
TEST(SharedLibraryTest, RegistryAndDigestsThroughTheExports) {
  testing::TempDir dir;
  const std::string path = dir.Write("model.gguf", testing::Mod251Bytes());
  EXPECT_EQ(Sha256FileHex(path), testing::kMod251Sha256);
  EXPECT_TRUE(VerifyArtifactSha256(
      path, NormalizeSha256Hex(std::string("sha256:") + testing::kMod251Sha256)));

  std::unique_ptr<IModelManager> registry = CreateModelManager(nullptr, nullptr, nullptr);
  ASSERT_NE(registry, nullptr);
  ModelManifest manifest;
  manifest.model_id = "local";
  manifest.artifact_path = path;
  manifest.sha256 = testing::kEmptySha256;
  ASSERT_TRUE(registry->RegisterManifest(manifest).ok());
  EXPECT_EQ(ModelStateName(registry->GetState("local", "v1")), "QUARANTINED");

  ModelRequest request;
  request.model_id = "fake-chat";
  const auto leased = registry->Acquire(request);
  ASSERT_TRUE(leased.ok()) << leased.error.message;
  EXPECT_EQ(MakeModelKey(leased.value.model_id, leased.value.version), "fake-chat@v1");
  EXPECT_TRUE(registry->Release(leased.value).ok());
}

}  // namespace
}  // namespace vexa::modules::llm
