// Loading GGUF models in the llama.cpp engine: paths, the memory check, the
// load circuit breaker and the model table, against real llama.cpp and
// tiny models written at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "llama_test_support.h"
#include "src/llama_cpp_engine.h"
#include "src/llama_load_guards.h"

namespace vexa::modules::llm {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TestConfig;
using testing::TinyManifest;
using testing::WriteMemInfo;
using testing::WriteRoomyMemInfo;
using testing::WriteTinyModel;

// Drives the engine from outside with files laid out in a temporary folder: meminfo texts, cgroup
// trees, sparse files that only have a size, and small models llama.cpp can really load. The first
// tests call the guard functions directly; the later ones go through Load and read the outcome
// from the returned error, the Loaded table, Health and the captured log. The breaker is one
// object shared by the whole process, so the tests that load models use a fixture that resets it.
// Many error and log texts are compared word for word, so rewording one in the engine breaks tests
// here.
constexpr uint64_t kGiBInKb = 1ull << 20;

// gtest builds a new fixture object for each test, so each test also has a folder of its own.
class LlamaLoadTest : public ::testing::Test {
 protected:
  // Reset on both sides: failures left by an earlier test could refuse the loads of this one, and
  // failures recorded here must not reach whatever runs next in the process.
  void SetUp() override { LoadCircuitBreaker::Shared().ResetForTesting(); }
  void TearDown() override { LoadCircuitBreaker::Shared().ResetForTesting(); }

  // A file of `size` bytes that takes no disk space.
  std::string SparseFile(const std::string& name, uint64_t size) {
    const std::string path = dir_.File(name);
    { std::ofstream create(path, std::ios::binary); }
    // resize_file needs an existing file, hence the empty one created and closed above. The
    // contents read as zeros, so this suits size checks but not a load that should succeed.
    std::filesystem::resize_file(path, size);
    return path;
  }

  TempDir dir_;
};

// Starts from the test defaults and switches the breaker on. The values go in unclamped, so a test
// can pass 0 or a negative number and watch the engine correct it.
LlamaCppConfig CircuitConfig(int32_t threshold, int32_t open_sec) {
  LlamaCppConfig config = TestConfig();
  config.circuit_enabled = true;
  config.circuit_threshold = threshold;
  config.circuit_open_sec = open_sec;
  return config;
}

// Checks the code, the exact text, the retry flag and that details stay empty. These are EXPECT
// checks, so one mismatch does not hide the others, and the message is printed to tell which row
// of a table failed.
void ExpectError(const LlmError& error, LlmErrorCode code, const std::string& message,
                 bool retryable) {
  EXPECT_EQ(error.code, code) << error.message;
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.retryable, retryable) << message;
  EXPECT_TRUE(error.details.empty()) << message;
}

// Both figures must be found and parsed, or the result is empty; there is no half-filled answer.
// Values are read as kB and returned in bytes, so 3 kB gives 3072.
TEST(PhysicalMemory, ReadsTotalAndAvailableOrNothing) {
  TempDir dir;
  struct Case {
    std::string text;
    bool readable;
    uint64_t total = 0;
    uint64_t available = 0;
  };
  // The order of the lines does not matter, the key must match in full (MemTotalX is not
  // MemTotal), and the number must fit 64 bits: 99999999999999999999 is above
  // 18446744073709551615, so that text counts as unreadable.
  const Case cases[] = {
      {"MemTotal:       24678072 kB\nMemFree: 1 kB\nMemAvailable:   14110256 kB\n", true,
       24678072ull * 1024, 14110256ull * 1024},
      {"MemAvailable: 2 kB\nMemTotal: 3 kB\n", true, 3072, 2048},
      {"MemTotal:       24678072 kB\nMemFree: 1 kB\n", false},  // older kernels
      {"MemTotal: lots kB\nMemAvailable: 2 kB\n", false},
      {"MemTotalX: 3 kB\nMemAvailable: 2 kB\n", false},
      {"MemTotal: 99999999999999999999 kB\nMemAvailable: 2 kB\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<PhysicalMemory> memory = ReadPhysicalMemory(dir.Write("meminfo", c.text));
    // ASSERT ends the test on a mismatch. After it, an empty result is an expected one and the
    // case is done; otherwise memory can be dereferenced.
    ASSERT_EQ(memory.has_value(), c.readable) << c.text;
    if (!memory) continue;
    EXPECT_EQ(memory->total_bytes, c.total) << c.text;
    EXPECT_EQ(memory->available_bytes, c.available) << c.text;
  }
  EXPECT_FALSE(ReadPhysicalMemory(dir.File("absent")).has_value());
}

// A fake cgroup tree: the process's cgroup list and the files of the
// hierarchy below one root folder.
struct FakeCgroup {
  // A v2 line has the form 0::/path, a v1 line id:controllers:/path. These lines decide which of
  // the files below are looked at.
  std::string self_line;  // one line of /proc/self/cgroup (or several)
  // Relative to the fs folder that WriteCgroup makes. The v1 files sit below memory/, the v2 files
  // directly on the cgroup's path.
  std::vector<std::pair<std::string, std::string>> files;  // relative path, text
};

// Lays out name/fs as the root of the hierarchy with name/self_cgroup beside it, and returns the
// two paths in that reverse order: list first, root second. The name becomes a folder, so it must
// be unique within dir and hold no slash.
CgroupPaths WriteCgroup(const TempDir& dir, const std::string& name, const FakeCgroup& fake) {
  const std::filesystem::path root = std::filesystem::path(dir.File(name)) / "fs";
  for (const auto& [relative, text] : fake.files) {
    const std::filesystem::path file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is complete before the
    // reader opens the file.
    std::ofstream(file) << text;
  }
  // Makes the root even when no files are given, which also guarantees the parent folder that
  // self_cgroup is written into.
  std::filesystem::create_directories(root);
  const std::string self = (std::filesystem::path(dir.File(name)) / "self_cgroup").string();
  std::ofstream(self) << fake.self_line;
  return {self, root.string()};
}

// At a level with a limit, the room is limit minus usage plus inactive file cache, but not below
// 0. Total and room are then minimised separately over the levels. First case: 2048 - 1536 + 512 =
// 1024 MiB. Nested case: a leaves 4096 - 1024 = 3072 and b leaves 3072 - 2560 = 512, so the answer
// is 3072 total and 512 available.
TEST(CgroupMemory, TheTightestLimitOverTheProcesssCgroupAndItsAncestors) {
  TempDir dir;
  constexpr uint64_t kMiB = 1ull << 20;
  const std::string mib = std::to_string(kMiB);
  // Turns MiB into the decimal byte count that the cgroup files hold.
  auto bytes = [](uint64_t mebibytes) { return std::to_string(mebibytes << 20); };
  struct Case {
    const char* name;
    FakeCgroup fake;
    bool limited;
    // Both figures stay 0 where limited is false; such a case ends before they are compared.
    uint64_t total_mib = 0;
    uint64_t available_mib = 0;
  };
  // The word max sets no limit at its level, so an ancestor can still supply one. When the v1 path
  // is absent below the root, the limit at the top of the memory hierarchy is used: 512 - 128 =
  // 384 MiB. A limit file under the cpu controller is ignored.
  const std::vector<Case> cases = {
      {"v2 limit on the parent, inactive cache counts as free",
       {"0::/app/worker\n",
        {{"memory.max", "max\n"},
         {"app/memory.max", bytes(2048) + "\n"},
         {"app/memory.current", bytes(1536) + "\n"},
         {"app/memory.stat", "anon 1\ninactive_file " + bytes(512) + "\nactive_file 7\n"},
         {"app/worker/memory.max", "max\n"}}},
       true,
       2048,
       1024},
      {"v2 nested: the smaller total and the smaller room",
       {"0::/a/b\n",
        {{"a/memory.max", bytes(4096)},
         {"a/memory.current", bytes(1024)},
         {"a/b/memory.max", bytes(3072)},
         {"a/b/memory.current", bytes(2560)}}},
       true,
       3072,
       512},
      {"v2 container: its own cgroup is the root",
       {"0::/\n", {{"memory.max", bytes(768)}, {"memory.current", bytes(256)}}},
       true,
       768,
       512},
      {"v2 usage past the limit leaves nothing",
       {"0::/x\n", {{"x/memory.max", bytes(100)}, {"x/memory.current", bytes(150)}}},
       true,
       100,
       0},
      {"v1 memory controller",
       {"5:cpu,cpuacct:/docker/x\n4:memory:/docker/x\n0::/\n",
        {{"memory/docker/x/memory.limit_in_bytes", bytes(1024)},
         {"memory/docker/x/memory.usage_in_bytes", bytes(512)},
         {"memory/docker/x/memory.stat", "cache 9\ntotal_inactive_file " + bytes(256) + "\n"}}},
       true,
       1024,
       768},
      {"v1 container: the host's path is not mounted, the top holds the limit",
       {"4:memory:/docker/abc\n",
        {{"memory/memory.limit_in_bytes", bytes(512)},
         {"memory/memory.usage_in_bytes", bytes(128)}}},
       true,
       512,
       384},
      {"no limit anywhere", {"0::/a\n", {{"memory.max", "max\n"}, {"a/memory.max", "max"}}}, false},
      {"no memory controller", {"3:cpu:/a\n", {{"cpu/a/memory.limit_in_bytes", mib}}}, false},
      {"a path that climbs out is not followed",
       {"0::/../../outside\n", {{"../outside/memory.max", bytes(1)}}},
       false},
      {"garbage", {"nonsense\n", {{"memory.max", "12 monkeys"}}}, false},
  };
  for (const Case& c : cases) {
    // The name labels any failure and, in the next line, also names the folder, which keeps the
    // trees of the cases apart.
    SCOPED_TRACE(c.name);
    const CgroupPaths paths = WriteCgroup(dir, c.name, c.fake);
    const std::optional<PhysicalMemory> memory = ReadCgroupMemory(paths);
    ASSERT_EQ(memory.has_value(), c.limited);
    if (!memory) continue;
    EXPECT_EQ(memory->total_bytes, c.total_mib * kMiB);
    EXPECT_EQ(memory->available_bytes, c.available_mib * kMiB);
  }
  // Empty paths and paths that do not exist both mean that no limit is known; neither is an error.
  EXPECT_FALSE(ReadCgroupMemory({}).has_value());
  EXPECT_FALSE(ReadCgroupMemory({dir.File("absent"), dir.File("absent_root")}).has_value());
}

// The two sources are compared figure by figure. The tight cgroup has 2 GiB with nothing used,
// which is below both the 16 GiB total and the 8 GiB available.
TEST(CgroupMemory, UsableMemoryIsTheSmallerOfMeminfoAndTheCgroup) {
  TempDir dir;
  const std::string meminfo = WriteMemInfo(dir, 16ull << 20, 8ull << 20);  // 16 and 8 GiB
  const CgroupPaths tight = WriteCgroup(
      dir, "tight",
      {"0::/\n", {{"memory.max", std::to_string(2ull << 30)}, {"memory.current", "0"}}});
  // v1 without a limit reports a figure near 2^63.
  const CgroupPaths unlimited_v1 = WriteCgroup(
      dir, "v1", {"4:memory:/\n", {{"memory/memory.limit_in_bytes", "9223372036854771712"}}});
  std::optional<PhysicalMemory> usable = ReadUsableMemory(meminfo, tight);
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(usable->total_bytes, 2ull << 30);
  EXPECT_EQ(usable->available_bytes, 2ull << 30);
  // The huge v1 figure loses to meminfo in both places, so a container without a limit sees the
  // machine's own numbers.
  usable = ReadUsableMemory(meminfo, unlimited_v1);
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(usable->total_bytes, 16ull << 30);
  EXPECT_EQ(usable->available_bytes, 8ull << 30);
  // Without meminfo there is no answer at all, even though the cgroup on its own would give 2 GiB.
  EXPECT_FALSE(ReadUsableMemory(dir.File("no-meminfo"), tight).has_value());
}

// The manifest's artifact path comes first, then the models entry for its id. Whichever is used is
// joined to the root unless it is absolute, and an empty root leaves a relative path as it stands.
TEST(ResolveGgufPath, TakesTheArtifactOrTheConfiguredPathUnderTheRoot) {
  struct Case {
    std::string root;
    std::string artifact;
    std::string configured;  // models["m"], empty for none
    std::string path;
  };
  const Case cases[] = {
      {"/models", "a/x.gguf", "", "/models/a/x.gguf"},
      {"/models", "/abs/x.gguf", "", "/abs/x.gguf"},
      {"", "rel/x.gguf", "", "rel/x.gguf"},
      {"/models", "", "c.gguf", "/models/c.gguf"},
      {"/models", "", "/abs/c.gguf", "/abs/c.gguf"},
      {"/models", "a.gguf", "c.gguf", "/models/a.gguf"},
      {"/models", "", "", ""},
  };
  for (const Case& c : cases) {
    LlamaCppConfig config;
    config.model_root = c.root;
    if (!c.configured.empty()) config.models["m"] = c.configured;
    // An entry for another id must not be picked up. The last case depends on this: with nothing
    // set for m the result is empty, neither the bare root nor other.gguf.
    config.models["other"] = "other.gguf";
    ModelManifest manifest;
    manifest.model_id = "m";
    manifest.artifact_path = c.artifact;
    EXPECT_EQ(ResolveGgufPath(config, manifest), c.path) << c.root << " " << c.artifact;
  }
}

// The need is file size plus reserve plus 160 KiB for each context token, and the headroom, a
// share of total memory, must remain on top. First case: 3814.7 + 512 + 1280 MiB for 8192 tokens
// gives 5606; 30% of 16384 is 4915; the 8192 available cannot cover both.
TEST_F(LlamaLoadTest, MemoryCheckWeighsFileReserveTokensAndHeadroom) {
  const std::string file = SparseFile("big.gguf", 4'000'000'000ull);
  const std::string small = SparseFile("small.gguf", 1ull << 20);
  const std::string usual = WriteMemInfo(dir_, 16 * kGiBInKb, 8 * kGiBInKb);
  struct Case {
    const char* what;
    std::string path;
    int32_t headroom_pct;
    int32_t extra_mb;
    uint32_t tokens;
    uint64_t available_kb;  // 0: the usual fixture
    std::string message;    // empty: passes
  };
  // The headroom share stops at 50%, so 80 gives 8192 MiB. With the reserve at 0 and 8 tokens
  // raised to 512, the need is 3814.7 + 80, shown as 3894. Messages cut to whole MiB but the
  // comparison is finer: one kB below 81 MiB is refused and printed as 80.
  const Case cases[] = {
      {"8 GiB available, 4 GB file, 8k context", file, 30, 512, 8192, 0,
       "LLM_MEMORY_RESERVATION_FAILED avail_mb=8192 need_mb=5606 headroom_mb=4915 file_mb=3814"},
      {"headroom above 50 acts as 50", file, 80, 512, 8192, 0,
       "LLM_MEMORY_RESERVATION_FAILED avail_mb=8192 need_mb=5606 headroom_mb=8192 file_mb=3814"},
      {"negative reserve counts as 0, fewer than 512 tokens as 512", file, 0, -100, 8, 0, ""},
      {"negative reserve, short of memory", file, 0, -100, 8, 3 * kGiBInKb,
       "LLM_MEMORY_RESERVATION_FAILED avail_mb=3072 need_mb=3894 headroom_mb=0 file_mb=3814"},
      // 1 MiB file + 512 tokens x 160 KiB = 81 MiB.
      {"exactly enough", small, 0, 0, 512, 81 * 1024, ""},
      {"one kB short", small, 0, 0, 512, 81 * 1024 - 1,
       "LLM_MEMORY_RESERVATION_FAILED avail_mb=80 need_mb=81 headroom_mb=0 file_mb=1"},
  };
  for (const Case& c : cases) {
    LlamaCppConfig config;
    config.ram_headroom_pct = c.headroom_pct;
    config.extra_reserve_mb = c.extra_mb;
    const std::string meminfo =
        c.available_kb == 0 ? usual : WriteMemInfo(dir_, 16 * kGiBInKb, c.available_kb);
    const LlmError error = CheckRamReservation(config, c.path, c.tokens, meminfo);
    if (c.message.empty()) {
      EXPECT_TRUE(error.ok()) << c.what << ": " << error.message;
    } else {
      ExpectError(error, LlmErrorCode::RESOURCE_EXHAUSTED, c.message, true);
    }
  }
  // Unreadable memory figures: the check passes without sizing the file.
  EXPECT_TRUE(CheckRamReservation({}, dir_.File("absent.gguf"), 512, dir_.File("none")).ok());
  // With readable figures the file does get sized, and a failure there is final, not retryable.
  // Together with the check above this fixes the order: memory figures first, file size second.
  ExpectError(CheckRamReservation({}, dir_.File("absent.gguf"), 512, usual),
              LlmErrorCode::LOAD_FAILED, "gguf size query failed: " + dir_.File("absent.gguf"),
              false);
}

// The numbers of the first table case again, now through Load, which takes the token count from
// the context length and returns the guard's error unchanged. The sparse file is no valid model,
// so this error also shows that the check runs before llama.cpp reads the file.
TEST_F(LlamaLoadTest, LoadRefusesAFileThatLeavesTooLittleHeadroom) {
  const std::string file = SparseFile("big.gguf", 4'000'000'000ull);
  LlamaCppConfig config = TestConfig();
  config.n_ctx = 8192;
  config.ram_headroom_pct = 30;
  config.extra_reserve_mb = 512;
  LlamaCppEngine engine(config, WriteMemInfo(dir_, 16 * kGiBInKb, 8 * kGiBInKb));
  ExpectError(
      engine.Load(TinyManifest(file)), LlmErrorCode::RESOURCE_EXHAUSTED,
      "LLM_MEMORY_RESERVATION_FAILED avail_mb=8192 need_mb=5606 headroom_mb=4915 file_mb=3814",
      true);
  // A refused load must leave no entry behind. The table's key is the model id and version joined
  // by @.
  EXPECT_FALSE(engine.Loaded("tiny@v1").has_value());
}

// The cases stop at successive stages of Load: no path, no file, no size, then llama.cpp itself. A
// folder exists, so it passes the existence test and fails when its size is asked for. The garbage
// and vocabulary-only files have a size and are rejected only by llama.cpp.
TEST_F(LlamaLoadTest, BadInputFailsWithItsOwnError) {
  const std::string missing = dir_.File("missing.gguf");
  const std::string garbage = dir_.Write("garbage.gguf", std::string(4096, 'x'));
  const std::string vocab_only = testing::TinyVocabPath();
  const std::string folder = dir_.File("folder.gguf");
  std::filesystem::create_directories(folder);
  struct Case {
    std::string path;
    LlmErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"", LlmErrorCode::INVALID_ARGUMENT, "gguf path not configured"},
      {missing, LlmErrorCode::LOAD_FAILED, "gguf not found: " + missing},
      {garbage, LlmErrorCode::LOAD_FAILED, "llama_model_load_from_file failed: " + garbage},
      {vocab_only, LlmErrorCode::LOAD_FAILED, "llama_model_load_from_file failed: " + vocab_only},
      {folder, LlmErrorCode::LOAD_FAILED, "gguf size query failed: " + folder},
  };
  // One engine takes all the bad inputs in turn. The test defaults leave the breaker off, so five
  // failures in a row still report their own errors.
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(dir_));
  for (const Case& c : cases) {
    ExpectError(engine.Load(TinyManifest(c.path)), c.code, c.message, false);
    EXPECT_FALSE(engine.Loaded("tiny@v1").has_value()) << c.path;
  }
}

TEST_F(LlamaLoadTest, UnexpectedFileSystemErrorIsAnInternalError) {
  // A name longer than the file system allows is an error, not a missing file.
  const std::string too_long = dir_.File(std::string(300, 'n') + ".gguf");
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(dir_));
  const LlmError error = engine.Load(TinyManifest(too_long));
  EXPECT_EQ(error.code, LlmErrorCode::INTERNAL);
  // Only the prefix is compared, because the rest is the exception's own text and depends on the
  // platform.
  EXPECT_EQ(error.message.rfind("llama exception: ", 0), 0u) << error.message;
  EXPECT_FALSE(error.retryable);
}

// The larger of configuration and manifest wins, so a manifest can raise the configured context
// but not lower it: 4096 and 65536 give 65536, 16384 and 8192 give 16384. With neither set it is
// 512. Both batch sizes follow the context up to 2048, so 1000 stays 1000 and 8192 gives 2048.
TEST_F(LlamaLoadTest, ContextLengthAndBatchFollowConfigurationAndManifest) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  struct Case {
    int32_t n_ctx;
    int32_t manifest_ctx;
    uint32_t loaded_ctx;
    uint32_t batch;
  };
  const Case cases[] = {
      {0, 0, 512, 512},           {0, 8192, 8192, 2048},  {4096, 65536, 65536, 2048},
      {16384, 8192, 16384, 2048}, {1000, -5, 1000, 1000},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the log check at the end sees this load alone.
    LogCapture log;
    LlamaCppConfig config = TestConfig();
    config.n_ctx = c.n_ctx;
    // The roomy figures must cover the largest case: 65536 tokens at 160 KiB each need 10 GiB.
    LlamaCppEngine engine(config, WriteRoomyMemInfo(dir_));
    ASSERT_TRUE(engine.Load(TinyManifest(model, c.manifest_ctx)).ok());
    const auto loaded = engine.Loaded("tiny@v1");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->n_ctx, c.loaded_ctx) << c.n_ctx << "/" << c.manifest_ctx;
    EXPECT_EQ(loaded->n_batch, c.batch) << c.n_ctx << "/" << c.manifest_ctx;
    EXPECT_EQ(loaded->n_ubatch, c.batch) << c.n_ctx << "/" << c.manifest_ctx;
    EXPECT_EQ(log.Starting("LlamaCppEngine: loaded"),
              std::vector<std::string>{"LlamaCppEngine: loaded tiny@v1 path=" + model +
                                       " n_ctx=" + std::to_string(c.loaded_ctx)});
  }
}

// Both calls must report success while the log holds a single loaded line: whichever thread comes
// second succeeds without a load of its own.
TEST_F(LlamaLoadTest, TwoThreadsLoadingOneManifestLoadItOnce) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  LogCapture log;
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(dir_));
  // Each thread writes its own slot and the slots are read after both joins, so they need no lock.
  LlmError results[2];
  std::thread first([&] { results[0] = engine.Load(TinyManifest(model)); });
  std::thread second([&] { results[1] = engine.Load(TinyManifest(model)); });
  first.join();
  second.join();
  EXPECT_TRUE(results[0].ok()) << results[0].message;
  EXPECT_TRUE(results[1].ok()) << results[1].message;
  EXPECT_EQ(
      log.Starting("LlamaCppEngine: loaded"),
      std::vector<std::string>{"LlamaCppEngine: loaded tiny@v1 path=" + model + " n_ctx=512"});
}

TEST_F(LlamaLoadTest, RelativePathsLoadUnderTheModelRoot) {
  WriteTinyModel(dir_, "tiny.gguf");
  LlamaCppConfig config = TestConfig();
  config.model_root = dir_.File("");
  config.models["by-id"] = "tiny.gguf";
  LlamaCppEngine engine(config, WriteRoomyMemInfo(dir_));
  ASSERT_TRUE(engine.Load(TinyManifest("tiny.gguf")).ok());
  EXPECT_EQ(engine.Loaded("tiny@v1")->path, dir_.File("tiny.gguf"));

  // With no artifact path, Load falls back to the models entry for by-id, and an empty version is
  // stored as v1. The table keeps the full path, not the relative one it was given.
  ModelManifest by_id = TinyManifest("");
  by_id.model_id = "by-id";
  by_id.version = "";
  ASSERT_TRUE(engine.Load(by_id).ok());
  EXPECT_EQ(engine.Loaded("by-id@v1")->path, dir_.File("tiny.gguf"));
}

// Unloading an id that was never loaded, or one already unloaded, returns ok, so a caller need not
// ask Loaded first.
TEST_F(LlamaLoadTest, UnloadFreesTheModelAndAlwaysSucceeds) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  LlamaCppEngine engine(TestConfig(), WriteRoomyMemInfo(dir_));
  EXPECT_TRUE(engine.Unload("never", "loaded").ok());
  ASSERT_TRUE(engine.Load(TinyManifest(model)).ok());
  EXPECT_TRUE(engine.Unload("tiny", "").ok());  // "" is v1
  EXPECT_FALSE(engine.Loaded("tiny@v1").has_value());
  EXPECT_TRUE(engine.Unload("tiny", "v1").ok());
}

// A machine with room to spare, inside a container whose cgroup leaves 64 MiB:
// the model is refused, as it would not fit; the same machine without the
// limit loads it.
TEST_F(LlamaLoadTest, ACgroupLimitNarrowsTheMemoryCheck) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  const std::string roomy = WriteRoomyMemInfo(dir_);
  // The default context of 512 tokens alone needs 80 MiB, so a limit of 64 MiB refuses the model
  // whatever the size of its file.
  const CgroupPaths limited = WriteCgroup(
      dir_, "limited",
      {"0::/worker\n",
       {{"worker/memory.max", std::to_string(64ull << 20)}, {"worker/memory.current", "0"}}});
  LlamaCppEngine refused(TestConfig(), roomy, limited);
  const LlmError error = refused.Load(TinyManifest(model));
  EXPECT_EQ(error.code, LlmErrorCode::RESOURCE_EXHAUSTED);
  // The space after 64 keeps a figure such as 640 from matching. The number comes from the cgroup,
  // which shows that it replaced the roomy meminfo value.
  EXPECT_NE(error.message.find("avail_mb=64 "), std::string::npos) << error.message;
  // Empty paths turn the cgroup lookup off, so this load does not depend on limits set where the
  // tests run.
  LlamaCppEngine unlimited(TestConfig(), roomy, CgroupPaths{});
  EXPECT_TRUE(unlimited.Load(TinyManifest(model)).ok());
}

TEST_F(LlamaLoadTest, MissingMemInfoLoadsUnchecked) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  // Far too little memory by the fixture; with no readable figures the load
  // goes ahead.
  LlamaCppEngine refused(TestConfig(), WriteMemInfo(dir_, 1024, 1024));
  // 1024 kB is 1 MiB, against 80 MiB for the context alone.
  EXPECT_EQ(refused.Load(TinyManifest(model)).code, LlmErrorCode::RESOURCE_EXHAUSTED);
  LlamaCppEngine unchecked(TestConfig(), dir_.File("no-meminfo"));
  EXPECT_TRUE(unchecked.Load(TinyManifest(model)).ok());
}

// Nothing is loaded here, so a plain TEST without the fixture's folder is enough. The usage
// figures are constants as well, checked on an idle engine.
TEST(LlamaEngineInfo, ReportsTheFixedIdentity) {
  LlamaCppEngine engine(TestConfig());
  const EngineInfo info = engine.Info();
  EXPECT_EQ(info.name, "LlamaCppEngine");
  EXPECT_EQ(info.engine_kind, 1);
  EXPECT_EQ(info.engine_class, 0);
  EXPECT_EQ(info.version, "1.0");
  const EngineResourceUsage usage = engine.ResourceUsage();
  EXPECT_EQ(usage.value_a, 0);
  EXPECT_EQ(usage.value_b, 0);
  EXPECT_EQ(usage.ratio, -1.0);
}

TEST_F(LlamaLoadTest, ThirdFailureOpensTheCircuit) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  const std::string missing = dir_.File("missing.gguf");
  LogCapture log;
  LlamaCppEngine engine(CircuitConfig(3, 30), WriteRoomyMemInfo(dir_));
  ModelManifest loaded = TinyManifest(model);
  loaded.model_id = "resident";
  ASSERT_TRUE(engine.Load(loaded).ok());

  for (int i = 0; i < 3; ++i) {
    // Asked before each load, so the last pass sees two recorded failures and the circuit still
    // closed.
    EXPECT_TRUE(engine.Health().ok()) << i;
    EXPECT_EQ(engine.Load(TinyManifest(missing)).code, LlmErrorCode::LOAD_FAILED) << i;
  }
  // The text holds exact seconds, so the checks below must run right after the third failure,
  // before the time left drops to a lower figure.
  const std::string open = "LLM load circuit OPEN; retry in 30s";
  ExpectError(engine.Health(), LlmErrorCode::LOAD_CIRCUIT_OPEN, open, true);
  ExpectError(engine.Load(TinyManifest(missing)), LlmErrorCode::LOAD_CIRCUIT_OPEN, open, true);
  // A good model is refused as well, and the missing file above is no longer reported as missing:
  // an open circuit answers before the path is examined.
  ExpectError(engine.Load(TinyManifest(model)), LlmErrorCode::LOAD_CIRCUIT_OPEN, open, true);
  // A model already in the table is not loaded again, so not refused.
  EXPECT_TRUE(engine.Load(loaded).ok());

  // Keeps the breaker's lines with level and order. There were five failed calls but only three
  // warnings, so loads refused by the open circuit are not counted as failures.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.text.find("load failure") != std::string::npos ||
        line.text.find("load circuit") != std::string::npos) {
      lines.emplace_back(line.level, line.text);
    }
  }
  const std::string reason = "(gguf not found: " + missing + ")";
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> expected = {
      {spdlog::level::warn, "LlamaCppEngine: load failure #1/3 " + reason},
      {spdlog::level::warn, "LlamaCppEngine: load failure #2/3 " + reason},
      {spdlog::level::warn, "LlamaCppEngine: load failure #3/3 " + reason},
      {spdlog::level::err, "LlamaCppEngine: load circuit OPEN for 30s after 3 failures"},
  };
  EXPECT_EQ(lines, expected);
}

// The count survives the open time: with a threshold of 2, one more failure makes it 3 and opens
// the circuit again at once. A success sets it to 0, after which a failure logs #1/2 and Health
// stays ok.
TEST_F(LlamaLoadTest, AfterTheOpenTimeOneFailureReopensAndOneSuccessCloses) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  const std::string missing = dir_.File("missing.gguf");
  LogCapture log;
  LlamaCppEngine engine(CircuitConfig(2, 1), WriteRoomyMemInfo(dir_));
  engine.Load(TinyManifest(missing));
  engine.Load(TinyManifest(missing));
  ExpectError(engine.Health(), LlmErrorCode::LOAD_CIRCUIT_OPEN,
              "LLM load circuit OPEN; retry in 1s", true);

  // The breaker follows real time, so the wait must exceed the one second of open time; the extra
  // 100 ms are the margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(engine.Health().ok());
  EXPECT_EQ(engine.Load(TinyManifest(missing)).code, LlmErrorCode::LOAD_FAILED);
  EXPECT_EQ(engine.Health().code, LlmErrorCode::LOAD_CIRCUIT_OPEN);
  EXPECT_EQ(log.Starting("LlamaCppEngine: load circuit OPEN").back(),
            "LlamaCppEngine: load circuit OPEN for 1s after 3 failures");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(engine.Load(TinyManifest(model)).ok());
  EXPECT_TRUE(engine.Health().ok());
  // The count starts again from nothing.
  ModelManifest other = TinyManifest(missing);
  other.model_id = "other";
  EXPECT_EQ(engine.Load(other).code, LlmErrorCode::LOAD_FAILED);
  EXPECT_TRUE(engine.Health().ok());
  EXPECT_EQ(log.Starting("LlamaCppEngine: load failure").back(),
            "LlamaCppEngine: load failure #1/2 (gguf not found: " + missing + ")");
}

// A threshold of 0 and an open time of -4 both become 1, so the first failure opens the circuit
// for one second. The log and the error show the corrected values.
TEST_F(LlamaLoadTest, ThresholdAndOpenTimeOfZeroActAsOne) {
  LogCapture log;
  LlamaCppEngine engine(CircuitConfig(0, -4), WriteRoomyMemInfo(dir_));
  EXPECT_EQ(engine.Load(TinyManifest(dir_.File("missing.gguf"))).code, LlmErrorCode::LOAD_FAILED);
  ExpectError(engine.Health(), LlmErrorCode::LOAD_CIRCUIT_OPEN,
              "LLM load circuit OPEN; retry in 1s", true);
  EXPECT_EQ(log.Starting("LlamaCppEngine: load circuit OPEN"),
            std::vector<std::string>{"LlamaCppEngine: load circuit OPEN for 1s after 1 failures"});
}

// Both engines see the same shared breaker, which the first one opens with a threshold of 1. The
// second has it switched off, so its loads are neither refused nor counted.
TEST_F(LlamaLoadTest, EngineWithoutTheCircuitIgnoresIt) {
  const std::string model = WriteTinyModel(dir_, "tiny.gguf");
  const std::string missing = dir_.File("missing.gguf");
  LlamaCppEngine counted(CircuitConfig(1, 30), WriteRoomyMemInfo(dir_));
  counted.Load(TinyManifest(missing));
  ASSERT_EQ(counted.Health().code, LlmErrorCode::LOAD_CIRCUIT_OPEN);

  // Starts after the first engine's failure, whose log line would otherwise make the empty check
  // below fail.
  LogCapture log;
  LlamaCppEngine uncounted(TestConfig(), WriteRoomyMemInfo(dir_));
  EXPECT_TRUE(uncounted.Health().ok());
  EXPECT_EQ(uncounted.Load(TinyManifest(missing)).code, LlmErrorCode::LOAD_FAILED);
  EXPECT_TRUE(uncounted.Load(TinyManifest(model)).ok());
  EXPECT_TRUE(uncounted.Health().ok());
  EXPECT_TRUE(log.Starting("LlamaCppEngine: load failure").empty());
  // Its success did not close the shared circuit either.
  EXPECT_EQ(counted.Health().code, LlmErrorCode::LOAD_CIRCUIT_OPEN);
}

}  // namespace
}  // namespace vexa::modules::llm
