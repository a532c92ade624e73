// The bounds and honest answers of pack import through the in-process
// runtime: another tenant's pack, zip bombs and huge manifests under the
// configured caps (disk watched while unpacking, memory weighed in a child
// process), imports beyond the parallel limit, bad checksums and documents
// that cannot be read.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/platform/process.h"
#include "ondrik/test_support/files.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/testing/zip_writer.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::ondrik::test_support::ReadFile;
using ::ondrik::test_support::WriteFile;
using testing::ConfigFor;
using testing::MakePrincipal;
using testing::RuntimeFixture;
using testing::ScratchFolder;
using ::vexa::modules::knowledge::testing::BuildZip;

json Element(const std::string& file, const std::string& title) {
  return {{"file", file}, {"title", title}, {"mime", "text/plain"}};
}

uint64_t BytesUnder(const fs::path& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code size_ec;
    const uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) total += size;
  }
  return total;
}

// Samples the bytes under a folder every millisecond until stopped; the
// largest sum seen.
class DiskWatch {
 public:
  explicit DiskWatch(fs::path folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), BytesUnder(folder_));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~DiskWatch() { Stop(); }
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;
  uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

ImportPackRequest ImportAs(const Principal& who, const fs::path& pack,
                           const std::string& kb_id = "") {
  ImportPackRequest request;
  request.principal = who;
  request.knowledge_base_id = kb_id;
  request.pack_dir = pack.string();
  return request;
}

// A pack exported by one tenant is refused to another, as a folder and as
// an archive, before any base is made for it; its own tenant takes it.
TEST(PackBoundsTest, AnotherTenantsPackIsRefused) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path() / "data");
  const Principal alice = MakePrincipal("t1", "alice");
  const Principal bob = MakePrincipal("t2", "bob");
  const KnowledgeBase base = fx.CreateBase(alice, "Secrets");
  IngestFileRequest ingest;
  ingest.principal = alice;
  ingest.knowledge_base_id = base.id;
  ingest.title = "Plan";
  ingest.content_override = "the secret plan of tenant one";
  ASSERT_TRUE(fx.runtime().IngestFile(ingest).ok());
  ExportPackRequest request;
  request.principal = alice;
  request.knowledge_base_id = base.id;
  request.output_dir = (scratch.path() / "pack").string();
  request.output_zip = (scratch.path() / "pack.krpack").string();
  ASSERT_TRUE(fx.runtime().ExportPack(request).ok());

  for (const std::string& pack : {request.output_dir, request.output_zip}) {
    SCOPED_TRACE(pack);
    KnowledgeStatusOr<ImportPackResult> refused = fx.runtime().ImportPack(ImportAs(bob, pack));
    EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kPermissionDenied);
    EXPECT_EQ(refused.error.message, "tenant mismatch");
    ListBasesRequest list;
    list.principal = bob;
    EXPECT_TRUE(fx.runtime().ListBases(list).value.empty());
    KnowledgeStatusOr<ImportPackResult> own = fx.runtime().ImportPack(ImportAs(alice, pack));
    ASSERT_TRUE(own.ok()) << own.error.message;
    EXPECT_EQ(own.value.imported, 1);
  }
  EXPECT_TRUE(fs::is_empty(fx.data_dir() / "pack_unzip"));
}

// A bad checksum is the sender's fault and names its entry; nothing of the
// pack is applied and no unzip folder stays.
TEST(PackBoundsTest, ACorruptEntryIsRefusedByName) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path() / "data");
  const Principal alice = MakePrincipal("t1", "alice");
  const std::string body = "stored text of the first document";
  const json manifest = {{"revision", 2},
                         {"documents", json::array({Element("documents/a.txt", "A")})}};
  const fs::path zip = scratch.path() / "bad.zip";
  BuildZip(zip, {{"manifest.json", manifest.dump()}, {"documents/a.txt", body}}, 0);
  std::string bytes = ReadFile(zip);
  const size_t at = bytes.find(body);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = static_cast<char>(bytes[at + 4] ^ 0x01);
  WriteFile(zip, bytes);
  const KnowledgeBase base = fx.CreateBase(alice, "Target");
  KnowledgeStatusOr<ImportPackResult> result =
      fx.runtime().ImportPack(ImportAs(alice, zip, base.id));
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(result.error.message, "zip entry checksum mismatch: documents/a.txt");
  EXPECT_TRUE(fx.seed().ListDocuments("t1", base.id).value.empty());
  EXPECT_TRUE(fs::is_empty(fx.data_dir() / "pack_unzip"));
}

// Documents that cannot be read, or are over the upload limit, leave the
// import incomplete by name: the revision waits until every one is in.
TEST(PackBoundsTest, UnreadDocumentsKeepTheRevisionUntilAllAreIn) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "data");
  config.max_document_bytes = 64;
  RuntimeFixture fx(config);
  const Principal alice = MakePrincipal("t1", "alice");
  const KnowledgeBase base = fx.CreateBase(alice, "Target");
  const fs::path pack = scratch.path() / "pack";
  WriteFile(pack / "manifest.json",
            json{{"pack_id", "p"},
                 {"revision", 5},
                 {"documents",
                  json::array({Element("documents/a.txt", "A"), Element("documents/b.txt", "B"),
                               Element("documents/c.txt", "C")})}}
                .dump());
  WriteFile(pack / "documents" / "a.txt", "the first document");
  WriteFile(pack / "documents" / "c.txt", std::string(65, 'c'));

  KnowledgeStatusOr<ImportPackResult> first =
      fx.runtime().ImportPack(ImportAs(alice, pack, base.id));
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_TRUE(first.value.incomplete);
  EXPECT_EQ(first.value.unread_files,
            (std::vector<std::string>{"documents/b.txt", "documents/c.txt"}));
  EXPECT_EQ(first.value.imported, 1);
  EXPECT_EQ(first.value.applied_revision, 0);
  EXPECT_EQ(fx.runtime().GetSyncStatus(base.id, alice).value.revision, 0);
  EXPECT_TRUE(fs::exists(fx.data_dir() / "sync_checkpoints" / "p_5.json"));

  WriteFile(pack / "documents" / "b.txt", "the second document");
  WriteFile(pack / "documents" / "c.txt", "the third document");
  KnowledgeStatusOr<ImportPackResult> second =
      fx.runtime().ImportPack(ImportAs(alice, pack, base.id));
  ASSERT_TRUE(second.ok()) << second.error.message;
  EXPECT_FALSE(second.value.incomplete);
  EXPECT_TRUE(second.value.unread_files.empty());
  EXPECT_EQ(second.value.imported, 2);
  EXPECT_EQ(second.value.resumed_skipped, 1);
  EXPECT_EQ(second.value.applied_revision, 5);
  EXPECT_EQ(fx.runtime().GetSyncStatus(base.id, alice).value.revision, 5);
  EXPECT_FALSE(fs::exists(fx.data_dir() / "sync_checkpoints" / "p_5.json"));
}

// A zip of many small compressed entries that unpack to far more than the
// import's bound: the unzip folder never holds more than the bound, the
// import ends with a clear error and leaves nothing behind.
TEST(PackBoundsTest, ManyEntryBombStaysUnderTheImportBound) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "data");
  config.pack_import_max_bytes = 4u << 20;
  RuntimeFixture fx(config);
  std::vector<std::pair<std::string, std::string>> entries = {{"manifest.json", "{}"}};
  const std::string zeros(512u << 10, '\0');
  for (int i = 0; i < 40; ++i) entries.emplace_back("documents/d" + std::to_string(i), zeros);
  const fs::path zip = scratch.path() / "bomb.zip";
  BuildZip(zip, entries);
  ASSERT_LT(fs::file_size(zip), uint64_t{256} << 10);  // 20 MiB declared

  DiskWatch watch(fx.data_dir() / "pack_unzip");
  KnowledgeStatusOr<ImportPackResult> result =
      fx.runtime().ImportPack(ImportAs(MakePrincipal("t1", "alice"), zip));
  const uint64_t peak = watch.Stop();
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kResourceExhausted);
  EXPECT_EQ(result.error.message, "zip too large");
  EXPECT_LE(peak, config.pack_import_max_bytes);
  EXPECT_GT(peak, 0u);
  std::fprintf(stderr, "[pack-bounds] many-entry bomb: peak %llu bytes under a %lld byte bound\n",
               static_cast<unsigned long long>(peak),
               static_cast<long long>(config.pack_import_max_bytes));
  EXPECT_TRUE(fs::is_empty(fx.data_dir() / "pack_unzip"));
}

// Runs the import child on `pack` with its own data folder; its report.
json ImportInChild(const fs::path& scratch, const std::string& name, const fs::path& pack) {
  const fs::path out = scratch / (name + ".json");
  ondrik::platform::SpawnOptions options;
  options.argv = {KR_PACK_IMPORT_CHILD, (scratch / ("data_" + name)).string(), pack.string(),
                  out.string()};
  const auto started = std::chrono::steady_clock::now();
  ondrik::platform::SpawnResult child = ondrik::platform::Spawn(options);
  EXPECT_TRUE(child.ok()) << child.error;
  if (!child.ok()) return json::object();
  const std::optional<ondrik::platform::ExitStatus> status = child.process.Wait(60000);
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(status ? status->ShellCode() : -1, 0);
  if (!status) child.process.Terminate(1000);
  json report = json::parse(ReadFile(out), nullptr, false);
  if (!report.is_object()) return json::object();
  report["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

// Manifests far over their cap are refused before they are read, those
// under it that would blow up once parsed are cut off while parsing: the
// import's memory peak stays near that of a tiny pack.
TEST(PackBoundsTest, HugeManifestsAreRefusedWithinMemory) {
  ScratchFolder scratch;
  const fs::path base = scratch.path();
  WriteFile(base / "tiny" / "manifest.json", R"({"documents":[]})");

  // 64 MiB of one manifest: squeezed into a zip, and a sparse file.
  const std::string padded =
      std::string(R"({"documents":[)") + std::string(64u << 20, ' ') + std::string("]}");
  BuildZip(base / "huge.zip", {{"manifest.json", padded}});
  fs::create_directories(base / "sparse");
  { std::ofstream(base / "sparse" / "manifest.json") << R"({"documents":[)"; }
  fs::resize_file(base / "sparse" / "manifest.json", uint64_t{64} << 20);
  // Under the 16 MiB cap: five million empty documents, and a deep nest.
  std::string many = R"({"documents":[{})";
  many.reserve(15u << 20);
  while (many.size() < (15u << 20)) many += ",{}";
  many += "]}";
  WriteFile(base / "many" / "manifest.json", many);
  WriteFile(base / "deep" / "manifest.json", std::string(R"({"documents":)") +
                                                 std::string(7u << 20, '[') +
                                                 std::string(7u << 20, ']') + "}");

  const json tiny = ImportInChild(base, "tiny", base / "tiny");
  ASSERT_EQ(tiny["code"], 0) << tiny.dump();
  const int64_t baseline = tiny["max_rss_kb"].get<int64_t>();
  const struct {
    const char* name;
    fs::path pack;
    const char* message;
    int64_t max_extra_kb;
  } cases[] = {
      {"zip", base / "huge.zip", "manifest.json too large", 8 << 10},
      {"sparse", base / "sparse", "manifest.json too large", 8 << 10},
      {"many", base / "many", "manifest.json too large", 64 << 10},
      {"deep", base / "deep", "bad manifest bytes=14680078", 64 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = ImportInChild(base, c.name, c.pack);
    EXPECT_EQ(report["message"], c.message) << report.dump();
    const int64_t extra = report.value("max_rss_kb", int64_t{0}) - baseline;
    EXPECT_LT(extra, c.max_extra_kb);
    // Reading stays linear in the manifest's size (a sanitizer build too).
    EXPECT_LT(report.value("seconds", 0.0), 20.0);
    std::fprintf(stderr, "[pack-bounds] %s manifest: peak %lld KiB, %lld KiB over a tiny pack\n",
                 c.name, static_cast<long long>(report.value("max_rss_kb", int64_t{0})),
                 static_cast<long long>(extra));
  }
}

// An embedding client that holds its first call until released.
class HeldEmbeddingClient final : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {};
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Beyond the parallel limit an import is turned away at once, retryable,
// and is taken once a running one is done.
TEST(PackBoundsTest, ImportsBeyondTheParallelLimitAreBusy) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "data");
  config.pack_import_max_parallel = 1;
  auto held = std::make_shared<HeldEmbeddingClient>();
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = held;
  KnowledgeRuntimeImpl runtime(config, deps);
  ASSERT_TRUE(runtime.EnsureSchema().ok());
  const Principal alice = MakePrincipal("t1", "alice");
  const fs::path pack = scratch.path() / "pack";
  WriteFile(
      pack / "manifest.json",
      json{{"revision", 1}, {"documents", json::array({Element("documents/a.txt", "A")})}}.dump());
  WriteFile(pack / "documents" / "a.txt", "a document that waits for its embedding");

  KnowledgeStatusOr<ImportPackResult> first;
  std::thread running([&] { first = runtime.ImportPack(ImportAs(alice, pack)); });
  ASSERT_TRUE(held->WaitEntered());
  KnowledgeStatusOr<ImportPackResult> busy = runtime.ImportPack(ImportAs(alice, pack));
  EXPECT_EQ(busy.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_EQ(busy.error.message, "pack import busy");
  EXPECT_TRUE(busy.error.retryable);
  held->Release();
  running.join();
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_EQ(first.value.imported, 1);
  KnowledgeStatusOr<ImportPackResult> after =
      runtime.ImportPack(ImportAs(alice, pack, first.value.knowledge_base_id));
  ASSERT_TRUE(after.ok()) << after.error.message;
  EXPECT_EQ(after.value.skipped, 1);
}

}  // namespace
}  // namespace vexa::modules::knowledge
