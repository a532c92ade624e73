// Knowledge pack export and import through the in-process runtime, on real
// data folders, pack folders and archives.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/test_support/files.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::ondrik::test_support::ReadFile;
using ::ondrik::test_support::WriteFile;
using testing::MakePrincipal;
using testing::RuntimeFixture;
using testing::ScratchFolder;

// Exports knowledge packs from real data folders and imports them again, checking files on disk,
// stored rows, sync revisions, audit lines and counters after the calls. Most tests share a
// fixture that owns a scratch folder, a runtime and one base: rows are seeded straight into the
// store, and the behaviour under test then goes through the runtime's own calls. Packs to import
// are written by hand as a manifest plus text files, so a test can leave out, damage or repeat
// parts of them. The stored sync revision links the two directions, because an export sets it and
// an import is judged stale or current against it. The last test drops the fixture and passes
// packs between two runtimes with separate data folders.
std::set<std::string> FileNames(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // The error code overload keeps a missing folder from throwing: the loop then has nothing to
  // walk and the result is an empty set, the same as for an empty folder.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A document element of a hand-written manifest.
json Element(const std::string& file, const std::string& title, const std::string& hash = "") {
  json element = {{"file", file}, {"title", title}, {"mime", "text/plain"}};
  // Without a hash the member is left out instead of written as an empty string, so a test can
  // choose between a pack that states its hashes and one that does not.
  if (!hash.empty()) element["content_hash"] = hash;
  return element;
}

// Writes a pack folder: the manifest plus each (relative path, text).
void WritePack(const fs::path& root, const json& manifest,
               const std::vector<std::pair<std::string, std::string>>& files) {
  WriteFile(root / "manifest.json", manifest.dump(2));
  // Files and manifest are not matched against each other, which lets a test list a document it
  // never writes. Files from an earlier call stay in the folder, so a test that reuses a path
  // removes the folder first when leftovers would matter.
  for (const auto& [path, text] : files) WriteFile(root / path, text);
}

// The base belongs to the owner, and the reader holds a read grant on it. Data put in through the
// seed skips the runtime's checks, which is how tests set up hashes, revisions and grants at will.
class PacksTest : public ::testing::Test {
 protected:
  // The source row is made here because the documents inserted below name it as their source.
  // Failures are reported with EXPECT, since the ASSERT macros return from the function and cannot
  // be used in a constructor.
  PacksTest() : fx_(scratch_.path() / "data") {
    base_ = fx_.CreateBase(owner_, "Handbook");
    EXPECT_TRUE(fx_.seed().InsertAcl("acl_r", "t1", base_.id, "user", "reader", "read").ok());
    EXPECT_TRUE(fx_.seed().InsertSource("src_seed", base_.id, "t1", "seeded").ok());
  }

  KnowledgeRuntimeImpl& rt() { return fx_.runtime(); }

  // Inserts an indexed document row of the base.
  DocumentRow InsertDocument(const std::string& id, const std::string& title,
                             const std::string& body, const std::string& hash,
                             const std::string& mime = "text/plain", int64_t created = 1000) {
    // The row goes straight to the store without ingest, so nothing ties the hash to the body:
    // "h_held" is as good as a real digest. No chunks are made either; a test that needs them
    // inserts them itself.
    DocumentRow doc;
    doc.id = id;
    doc.knowledge_base_id = base_.id;
    doc.source_id = "src_seed";
    doc.tenant_id = "t1";
    doc.title = title;
    doc.mime = mime;
    doc.content_hash = hash;
    doc.status = "indexed";
    doc.created_at_ms = created;
    doc.updated_at_ms = created;
    doc.body = body;
    EXPECT_TRUE(fx_.seed().InsertDocument(doc).ok());
    return doc;
  }

  std::string Ingest(const std::string& kb, const std::string& title, const std::string& text) {
    IngestFileRequest request;
    request.principal = owner_;
    request.knowledge_base_id = kb;
    request.title = title;
    request.mime = "text/markdown";
    request.content_override = text;
    KnowledgeStatusOr<IngestJob> job = rt().IngestFile(request);
    EXPECT_TRUE(job.ok()) << job.error.message;
    return job.value.document_id;
  }

  ExportPackRequest Export(const std::string& dir, const std::string& zip,
                           const Principal* who = nullptr) {
    // An empty dir or zip means that this output is not asked for. Without a principal the owner
    // exports, who may also move the base's sync state, unlike the reader.
    ExportPackRequest request;
    request.principal = who == nullptr ? owner_ : *who;
    request.knowledge_base_id = base_.id;
    request.output_dir = dir;
    request.output_zip = zip;
    return request;
  }

  ImportPackRequest Import(const fs::path& pack, const std::string& policy = "central_wins") {
    // The target is the fixture's base. Tests that want a new base clear the id afterwards, and
    // those with a base of their own overwrite it.
    ImportPackRequest request;
    request.principal = owner_;
    request.knowledge_base_id = base_.id;
    request.pack_dir = pack.string();
    request.conflict_policy = policy;
    return request;
  }

  // Reads through the runtime as the owner; a base that was never synced reports 0.
  int64_t SyncRevision() { return rt().GetSyncStatus(base_.id, owner_).value.revision; }
  void SetSyncRevision(int64_t revision) {
    // Writes the row directly, so the revision can also be set backwards between cases. The ASSERT
    // leaves only this helper when it fails, not the calling test.
    SyncStateRow row;
    row.knowledge_base_id = base_.id;
    row.revision = revision;
    ASSERT_TRUE(fx_.seed().UpsertSyncState(row).ok());
  }
  std::vector<DocumentRow> Documents() { return fx_.seed().ListDocuments("t1", base_.id).value; }
  std::vector<json> AuditEvents(const std::string& event) {
    std::vector<json> events;
    for (const std::string& line : fx_.AuditLines()) {
      // A line that is not valid JSON throws here and fails the test. Matches keep the order of
      // the log, so tests can take the first event or the last one.
      json parsed = json::parse(line);
      if (parsed["event"] == event) events.push_back(parsed);
    }
    return events;
  }

  // The order of these members matters: the scratch folder is built before the runtime that lives
  // in it and destroyed after it, so the runtime is gone before its files are removed.
  ScratchFolder scratch_;
  RuntimeFixture fx_;
  const Principal owner_ = MakePrincipal("t1", "owner");
  const Principal reader_ = MakePrincipal("t1", "reader");
  KnowledgeBase base_;
};

// ---- Export ----

TEST_F(PacksTest, ManifestIsWrittenByteExact) {
  // This document has no body, hash or mime, so the export has to fill in all three. It is
  // inserted first but created later than doc_a, and the manifest below lists doc_a first, so the
  // order of insertion does not decide.
  InsertDocument("doc_b", "Beta", "", "", "", 2000);
  // The two chunks stand in for the missing body: the export joins them with a blank line into
  // "A\n\nB", writes that as the document's file and hashes the same text for the manifest.
  ASSERT_TRUE(fx_.seed().InsertChunk("c0", "doc_b", base_.id, "t1", 0, "A", 1, "").ok());
  ASSERT_TRUE(fx_.seed().InsertChunk("c1", "doc_b", base_.id, "t1", 1, "B", 1, "").ok());
  // The byte FF cannot occur in UTF-8 and would make a strict JSON dump throw. The manifest is
  // expected to hold the replacement character, EF BF BD, in its place.
  InsertDocument("doc_a", "Alpha \xFF", "alpha body", "hash_a", "text/markdown", 1000);
  ExportPackRequest request = Export((scratch_.path() / "pack").string(), "");
  request.pack_id = "pack_fixed";
  KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(request);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.document_count, 2);
  EXPECT_EQ(result.value.revision, 1);
  EXPECT_EQ(result.value.manifest_path, (scratch_.path() / "pack" / "manifest.json").string());
  EXPECT_EQ(result.value.zip_path, "");

  const std::string written = ReadFile(scratch_.path() / "pack" / "manifest.json");
  // The export time comes from the clock, so it is read back from the written manifest and put
  // into the expected text. The rest of the bytes are known beforehand.
  const int64_t at = json::parse(written)["exported_at_ms"].get<int64_t>();
  // Keys stand in alphabetical order because the JSON library keeps objects sorted by default. The
  // indent is two spaces and no newline follows the last brace; a change to either breaks the
  // comparison.
  const std::string expected =
      "{\n"
      "  \"documents\": [\n"
      "    {\n"
      "      \"content_hash\": \"hash_a\",\n"
      "      \"file\": \"documents/doc_a.txt\",\n"
      "      \"id\": \"doc_a\",\n"
      "      \"mime\": \"text/markdown\",\n"
      "      \"title\": \"Alpha \xEF\xBF\xBD\"\n"
      "    },\n"
      "    {\n"
      "      \"content_hash\": \"" +
      Sha256Hex("A\n\nB") +
      "\",\n"
      "      \"file\": \"documents/doc_b.txt\",\n"
      "      \"id\": \"doc_b\",\n"
      "      \"mime\": \"text/plain\",\n"
      "      \"title\": \"Beta\"\n"
      "    }\n"
      "  ],\n"
      "  \"exported_at_ms\": " +
      std::to_string(at) +
      ",\n"
      "  \"knowledge_base_id\": \"" +
      base_.id +
      "\",\n"
      "  \"knowledge_base_name\": \"Handbook\",\n"
      "  \"pack_id\": \"pack_fixed\",\n"
      "  \"revision\": 1,\n"
      "  \"tenant_id\": \"t1\",\n"
      "  \"version\": 1\n"
      "}";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(ReadFile(scratch_.path() / "pack" / "documents" / "doc_a.txt"), "alpha body");
  EXPECT_EQ(ReadFile(scratch_.path() / "pack" / "documents" / "doc_b.txt"), "A\n\nB");

  // An export by the owner is recorded as the base's latest sync, with the revision and pack id
  // that were written to the manifest.
  const SyncStatus sync = rt().GetSyncStatus(base_.id, owner_).value;
  EXPECT_EQ(sync.revision, 1);
  EXPECT_EQ(sync.last_pack_id, "pack_fixed");
  const std::vector<json> audits = AuditEvents("export_pack");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["detail"], (json{{"kb_id", base_.id},
                                       {"revision", 1},
                                       {"docs", 2},
                                       {"pack_id", "pack_fixed"},
                                       {"zip", false}}));
  EXPECT_EQ(fx_.Counter("kr_sync_export"), 1);
  EXPECT_EQ(fx_.Counter("kr_sync_zip"), 0);
}

TEST_F(PacksTest, EmptyBaseZipOnlyStagesAndReadsBack) {
  // A folder that was in the staging area before the export. It must still be there afterwards:
  // the export clears away its own staging folder, not the whole area.
  fs::create_directories(fx_.data_dir() / "pack_staging" / "keep");
  const fs::path zip = scratch_.path() / "out" / "empty.krpack";
  ExportPackRequest request = Export("", zip.string());
  // Used as a folder name this id would lead from the staging area up to the data folder. The
  // export must keep it as plain data, and the manifest read back below still holds it unchanged.
  request.pack_id = "..";
  KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(request);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.document_count, 0);
  // Without an output folder there is no manifest file to point to, so the manifest path is the
  // archive's own path.
  EXPECT_EQ(result.value.manifest_path, zip.string());
  EXPECT_EQ(result.value.zip_path, zip.string());
  EXPECT_EQ(FileNames(fx_.data_dir() / "pack_staging"), (std::set<std::string>{"keep"}));
  EXPECT_EQ(fx_.Counter("kr_sync_zip"), 1);

  // The archive is read with minizip directly first, to check entry details that the module's own
  // unzip function would not show.
  unzFile unz = unzOpen(zip.string().c_str());
  ASSERT_NE(unz, nullptr);
  ASSERT_EQ(unzGoToFirstFile(unz), UNZ_OK);
  unz_file_info info;
  char name[512];
  ASSERT_EQ(unzGetCurrentFileInfo(unz, &info, name, sizeof(name), nullptr, 0, nullptr, 0), UNZ_OK);
  // The name is cut to the length given in the entry, so the check does not depend on the buffer
  // being terminated.
  EXPECT_EQ(std::string(name, info.size_filename), "manifest.json");
  // Method 8 is deflate in the zip format. Together with the empty extra field and the zero time
  // of day, this fixes the form of the entry's header.
  EXPECT_EQ(info.compression_method, 8u);
  EXPECT_EQ(info.size_file_extra, 0u);
  EXPECT_EQ(info.tmu_date.tm_hour, 0u);
  EXPECT_EQ(info.tmu_date.tm_min, 0u);
  EXPECT_EQ(info.tmu_date.tm_sec, 0u);
  // The manifest is the one entry: an empty base adds neither documents nor an entry for their
  // folder.
  EXPECT_EQ(unzGoToNextFile(unz), UNZ_END_OF_LIST_OF_FILE);
  unzClose(unz);

  const fs::path unpacked = scratch_.path() / "unpacked";
  ASSERT_TRUE(UnzipKnowledgePack(zip.string(), unpacked.string()).ok());
  const json manifest = json::parse(ReadFile(unpacked / "manifest.json"));
  EXPECT_EQ(manifest["pack_id"], "..");
  // The array check is needed beside the emptiness check, because a JSON null also counts as
  // empty.
  EXPECT_TRUE(manifest["documents"].is_array() && manifest["documents"].empty());
  EXPECT_NE(ReadFile(unpacked / "manifest.json").find("\"documents\": []"), std::string::npos);
}

TEST_F(PacksTest, RevisionRules) {
  // Zero or a negative request means one more than the stored revision; a positive request is
  // taken as it is, even when it is lower. The cases run on one base and build on each other: 0
  // gives 1, -3 gives 2, then 9 and 7 are stored as asked, and the last 0 gives 8, since it
  // follows the stored 7 and not the highest value so far.
  struct Case {
    int64_t requested;
    int64_t expected;
  };
  // Automatic from never synced, automatic again, explicit, explicit lower.
  const Case cases[] = {{0, 1}, {-3, 2}, {9, 9}, {7, 7}, {0, 8}};
  int run = 0;
  for (const Case& c : cases) {
    // Each export gets a folder of its own: none replaces another.
    const fs::path dir = scratch_.path() / ("pack" + std::to_string(run++));
    ExportPackRequest request = Export(dir.string(), "");
    request.revision = c.requested;
    KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(request);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value.revision, c.expected);
    EXPECT_EQ(SyncRevision(), c.expected);
    // With no id in the request the export makes one. Searching backwards from position 0 tests
    // for the prefix alone.
    EXPECT_EQ(result.value.pack_id.rfind("pack_", 0), 0u);
  }
}

TEST_F(PacksTest, FolderAndZipAreWrittenTogether) {
  // The parent folder "out" does not exist yet, so the export has to create it for both outputs.
  const fs::path dir = scratch_.path() / "out" / "pack";
  InsertDocument("doc_a", "Alpha", "alpha", "h_a");
  const fs::path zip = scratch_.path() / "out" / "pack.zip";
  KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(Export(dir.string(), zip.string()));
  ASSERT_TRUE(result.ok()) << result.error.message;
  // When both outputs are asked for, the manifest path names the file in the folder, not the
  // archive.
  EXPECT_EQ(result.value.manifest_path, (dir / "manifest.json").string());
  EXPECT_EQ(FileNames(dir / "documents"), (std::set<std::string>{"doc_a.txt"}));
  const fs::path unpacked = scratch_.path() / "unpacked";
  ASSERT_TRUE(UnzipKnowledgePack(zip.string(), unpacked.string()).ok());
  EXPECT_EQ(FileNames(unpacked / "documents"), (std::set<std::string>{"doc_a.txt"}));
  // The temporary names the pack was written under are gone.
  EXPECT_EQ(FileNames(scratch_.path() / "out"), (std::set<std::string>{"pack", "pack.zip"}));
}

// Whatever is at an output, another export's pack or any file, is left as
// it is: the export is refused and writes nothing, the sync state stays.
TEST_F(PacksTest, ExportNeverReplacesWhatIsAtItsOutputs) {
  InsertDocument("doc_a", "Alpha", "alpha", "h_a");
  const fs::path out = scratch_.path() / "out";
  WriteFile(out / "old" / "manifest.json", "earlier pack");
  WriteFile(out / "old" / "documents" / "x.txt", "earlier text");
  WriteFile(out / "file", "a file");
  WriteFile(out / "old.zip", "an archive");
  // The link's target does not exist, so a check that follows links would find the path free. The
  // name is taken all the same, and the export has to look at the link itself.
  fs::create_symlink(out / "nowhere", out / "dangling");
  struct Case {
    const char* label;
    std::string dir;
    std::string zip;
    const char* message;
  };
  const Case cases[] = {
      {"folder over a pack", (out / "old").string(), "", "output_dir exists"},
      {"folder over a file", (out / "file").string(), "", "output_dir exists"},
      {"folder over a dangling link", (out / "dangling").string(), "", "output_dir exists"},
      {"folder named with a trailing slash", (out / "old").string() + "/", "", "output_dir exists"},
      {"zip over a zip", "", (out / "old.zip").string(), "output_zip exists"},
      {"zip over a folder", "", (out / "old").string(), "output_zip exists"},
      {"zip over a dangling link", "", (out / "dangling").string(), "output_zip exists"},
      {"new folder, zip over a zip", (out / "new").string(), (out / "old.zip").string(),
       "output_zip exists"},
  };
  // In the last case the folder is free and the archive is not. The listing must not contain "new"
  // afterwards, so a conflict on one output also holds back the other, and no temporary name may
  // be left beside them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(Export(c.dir, c.zip));
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kConflict);
    EXPECT_EQ(result.error.message, c.message);
    EXPECT_EQ(ReadFile(out / "old" / "manifest.json"), "earlier pack");
    EXPECT_EQ(ReadFile(out / "old" / "documents" / "x.txt"), "earlier text");
    EXPECT_EQ(ReadFile(out / "file"), "a file");
    EXPECT_EQ(ReadFile(out / "old.zip"), "an archive");
    EXPECT_EQ(FileNames(out), (std::set<std::string>{"old", "file", "old.zip", "dangling"}));
  }
  // A refused export does not use up a revision: the next automatic one would still be 1.
  EXPECT_EQ(SyncRevision(), 0);
  EXPECT_EQ(fx_.Counter("kr_sync_export"), 0);
  EXPECT_TRUE(FileNames(fx_.data_dir() / "pack_staging").empty());
}

TEST_F(PacksTest, ExportFailures) {
  const std::string dir = (scratch_.path() / "pack").string();
  struct Case {
    const char* label;
    ExportPackRequest request;
    KnowledgeErrorCode code;
    const char* message;
  };
  ExportPackRequest no_kb = Export(dir, "");
  no_kb.knowledge_base_id.clear();
  // Same tenant as the owner but without a grant, so the refusal comes from the missing read right
  // and not from the tenant.
  const Principal stranger = MakePrincipal("t1", "stranger");
  // A grant for another tenant's user on this base.
  ASSERT_TRUE(fx_.seed().InsertAcl("acl_x", "t2", base_.id, "user", "visitor", "read").ok());
  const Principal visitor = MakePrincipal("t2", "visitor");
  const Case cases[] = {
      {"no base id", no_kb, KnowledgeErrorCode::kInvalidArgument,
       "kb_id and output_dir|output_zip required"},
      {"no outputs", Export("", ""), KnowledgeErrorCode::kInvalidArgument,
       "kb_id and output_dir|output_zip required"},
      {"no grant", Export(dir, "", &stranger), KnowledgeErrorCode::kPermissionDenied,
       "no read access"},
  };
  for (const Case& c : cases) {
    KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(c.request);
    EXPECT_EQ(result.error.code, c.code) << c.label;
    EXPECT_EQ(result.error.message, c.message) << c.label;
  }
  // The store's access check already refuses another tenant's grant, so the
  // export's own tenant comparison stays a second line behind it.
  KnowledgeStatusOr<ExportPackResult> foreign = rt().ExportPack(Export(dir, "", &visitor));
  EXPECT_EQ(foreign.error.code, KnowledgeErrorCode::kPermissionDenied);
  EXPECT_EQ(foreign.error.message, "no read access");
  // An output folder below a file: the documents cannot be written.
  InsertDocument("doc_a", "Alpha", "alpha", "h_a");
  // A plain file stands where the export needs a parent folder, so the folders for the documents
  // cannot be created. The document inserted above gives the export something to write there.
  WriteFile(scratch_.path() / "file_not_folder", "x");
  KnowledgeStatusOr<ExportPackResult> blocked =
      rt().ExportPack(Export((scratch_.path() / "file_not_folder" / "pack").string(), ""));
  EXPECT_EQ(blocked.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(blocked.error.message, "write document failed");
  // Neither the refused requests nor the failed write touched the sync state.
  EXPECT_EQ(SyncRevision(), 0);
}

TEST_F(PacksTest, ReaderExportWritesThePackButLeavesSyncState) {
  SetSyncRevision(3);
  InsertDocument("doc_a", "Alpha", "alpha", "h_a");
  ExportPackRequest request = Export((scratch_.path() / "pack").string(), "", &reader_);
  // Stored as the base's revision, such a number would make ordinary later packs look stale. A
  // reader may put it into the pack's manifest but must not move the base, which stays at 3.
  request.revision = 1000000000000;
  KnowledgeStatusOr<ExportPackResult> result = rt().ExportPack(request);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.document_count, 1);
  EXPECT_TRUE(fs::exists(scratch_.path() / "pack" / "documents" / "doc_a.txt"));
  EXPECT_EQ(SyncRevision(), 3);
}

// ---- Import ----

TEST_F(PacksTest, PolicyAndStaleTable) {
  // The last member is both the revision the import reports and the one stored afterwards, so for
  // stale and failing cases it equals the local one.
  struct Case {
    const char* policy;
    std::optional<int64_t> pack_revision;  // nothing: no "revision" member
    int64_t local;
    bool fails;
    bool stale;
    int64_t applied;
  };
  // Stale means strictly lower than the local revision, so 4 against 4 is applied. Under
  // central_wins a stale pack is a success that applies nothing; under reject_stale it is an
  // error. An empty policy acts like central_wins. Names are matched exactly: "Central_Wins" gets
  // no stale check, and revision 2 replaces 4. A pack without a revision is stale under the two
  // known policies, while under "other" it is applied as local plus one, 4 to 5.
  const Case cases[] = {
      {"central_wins", 2, 4, false, true, 4},
      {"reject_stale", 2, 4, true, false, 4},
      {"Central_Wins", 2, 4, false, false, 2},
      {"central_wins", 4, 4, false, false, 4},
      {"", 3, 4, false, true, 4},
      {"central_wins", std::nullopt, 4, false, true, 4},
      {"reject_stale", std::nullopt, 4, true, false, 4},
      {"other", std::nullopt, 4, false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " rev " +
                 (c.pack_revision ? std::to_string(*c.pack_revision) : "absent"));
    // Set again for each case, because an applied pack moves the revision, as the third case does
    // from 4 to 2.
    SetSyncRevision(c.local);
    const fs::path pack = scratch_.path() / "policy_pack";
    fs::remove_all(pack);
    json manifest = {{"pack_id", "p"},
                     {"documents", json::array({Element("documents/a.txt", "A")})}};
    if (c.pack_revision) manifest["revision"] = *c.pack_revision;
    WritePack(pack, manifest, {{"documents/a.txt", "policy text"}});
    // The counter runs on through the whole table, so each case is measured by its difference. A
    // stale pack adds one whether it ends as an error or as a success.
    const int64_t stale_before = fx_.Counter("kr_sync_stale");
    KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(Import(pack, c.policy));
    if (c.fails) {
      EXPECT_EQ(result.error.code, KnowledgeErrorCode::kFailedPrecondition);
      EXPECT_EQ(result.error.message, "stale pack revision");
    } else {
      ASSERT_TRUE(result.ok()) << result.error.message;
      EXPECT_EQ(result.value.stale_rejected, c.stale);
      EXPECT_EQ(result.value.applied_revision, c.applied);
    }
    EXPECT_EQ(fx_.Counter("kr_sync_stale") - stale_before, c.fails || c.stale ? 1 : 0);
    EXPECT_EQ(SyncRevision(), c.applied);
  }
  EXPECT_FALSE(AuditEvents("import_pack_stale").empty());
  // The first event belongs to the first case, pack revision 2 against local 4.
  EXPECT_EQ(AuditEvents("import_pack_stale")[0]["detail"],
            (json{{"kb_id", base_.id}, {"pack_rev", 2}, {"local_rev", 4}}));
}

TEST_F(PacksTest, LimitedCallsResumeFromTheCheckpoint) {
  // Both packs run with a limit of two new documents. With three, one is left for the second call.
  // With two, the limit is reached exactly at the end, and the first call still reports itself
  // incomplete; the second then imports nothing and just finishes the revision.
  for (int new_docs : {3, 2}) {
    SCOPED_TRACE(new_docs);
    const std::string kb = fx_.CreateBase(owner_, "limit " + std::to_string(new_docs)).id;
    const fs::path pack = scratch_.path() / ("pack" + std::to_string(new_docs));
    json documents = json::array();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < new_docs; ++i) {
      const std::string file = "documents/d" + std::to_string(i) + ".txt";
      documents.push_back(Element(file, "Doc " + std::to_string(i)));
      files.emplace_back(file, "text number " + std::to_string(i));
    }
    // The slash in the pack id cannot stand in a file name. The checkpoint's name has an
    // underscore instead, "pk_3_6.json" for pack "pk/3" at revision 6, while the id stored inside
    // the file keeps the slash.
    WritePack(
        pack,
        {{"pack_id", "pk/" + std::to_string(new_docs)}, {"revision", 6}, {"documents", documents}},
        files);
    ImportPackRequest request = Import(pack);
    request.knowledge_base_id = kb;
    request.max_new_documents = 2;
    KnowledgeStatusOr<ImportPackResult> first = rt().ImportPack(request);
    ASSERT_TRUE(first.ok()) << first.error.message;
    EXPECT_TRUE(first.value.incomplete);
    EXPECT_EQ(first.value.imported, 2);
    // The revision waits until the pack is complete. Moving it now could make the rest of the pack
    // look already applied.
    EXPECT_EQ(first.value.applied_revision, 0);
    const fs::path checkpoint =
        fx_.data_dir() / "sync_checkpoints" / ("pk_" + std::to_string(new_docs) + "_6.json");
    ASSERT_TRUE(fs::exists(checkpoint));
    const std::string saved = ReadFile(checkpoint);
    // The checkpoint is compact JSON on one line with sorted keys, so it begins with the list of
    // finished hashes. The spaces and line breaks of an indented dump would fail here.
    EXPECT_EQ(saved.find(' '), std::string::npos);
    EXPECT_EQ(saved.find('\n'), std::string::npos);
    const json parsed = json::parse(saved);
    EXPECT_EQ(parsed["kb_id"], kb);
    EXPECT_EQ(parsed["pack_id"], "pk/" + std::to_string(new_docs));
    EXPECT_EQ(parsed["revision"], 6);
    EXPECT_EQ(parsed["done_hashes"].size(), 2u);
    EXPECT_EQ(saved.rfind("{\"done_hashes\":[", 0), 0u);
    EXPECT_EQ(rt().GetSyncStatus(kb, owner_).value.revision, 0);

    // The same request again, with nothing added to it: the import finds the checkpoint by pack id
    // and revision.
    KnowledgeStatusOr<ImportPackResult> second = rt().ImportPack(request);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.value.incomplete);
    EXPECT_EQ(second.value.resumed_skipped, 2);
    // Documents settled by the checkpoint count in both numbers, so the two skipped here are the
    // two resumed ones and not further documents.
    EXPECT_EQ(second.value.skipped, 2);
    EXPECT_EQ(second.value.imported, new_docs - 2);
    EXPECT_EQ(second.value.applied_revision, 6);
    EXPECT_FALSE(fs::exists(checkpoint));
    EXPECT_EQ(rt().GetSyncStatus(kb, owner_).value.revision, 6);
    EXPECT_EQ(fx_.seed().ListDocuments("t1", kb).value.size(), static_cast<size_t>(new_docs));
  }
  // Four calls were made on two bases, but the import counter shows two: a partial call is audited
  // under its own event and does not count as an import.
  EXPECT_EQ(fx_.Counter("kr_sync_resume"), 2);
  EXPECT_EQ(fx_.Counter("kr_sync_import"), 2);
  const std::vector<json> partial = AuditEvents("import_pack_partial");
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0]["detail"]["imported"], 2);
  EXPECT_NE(partial[0]["detail"]["checkpoint"].get<std::string>().find("pk_3_6.json"),
            std::string::npos);
  const std::vector<json> done = AuditEvents("import_pack");
  ASSERT_EQ(done.size(), 2u);
  // The first finished import is the one with three documents: two came from the checkpoint and
  // one was new.
  EXPECT_EQ(done[0]["detail"]["resumed"], 2);
  EXPECT_EQ(done[0]["detail"]["imported"], 1);
}

TEST_F(PacksTest, ResumeFalseOverwritesTheCheckpoint) {
  const fs::path pack = scratch_.path() / "pack";
  WritePack(pack,
            {{"revision", 2},
             {"documents",
              json::array({Element("documents/a.txt", "A"), Element("documents/b.txt", "B")})}},
            {{"documents/a.txt", "first text"}, {"documents/b.txt", "second text"}});
  // The manifest below has no pack id, so the checkpoint's name starts with "anon", followed by
  // revision 2.
  const fs::path checkpoint = fx_.data_dir() / "sync_checkpoints" / "anon_2.json";
  // Planted as if an earlier call had stopped midway. It names this base and revision, so what
  // keeps it from being used is the resume flag.
  WriteFile(
      checkpoint,
      json{{"done_hashes", {"h_not_real"}}, {"kb_id", base_.id}, {"pack_id", ""}, {"revision", 2}}
          .dump());
  ImportPackRequest request = Import(pack);
  request.resume = false;
  // A limit of one keeps the two-document pack unfinished, so a checkpoint remains on disk to be
  // read.
  request.max_new_documents = 1;
  KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.resumed_skipped, 0);
  const json saved = json::parse(ReadFile(checkpoint));
  // One hash, from the document just imported: the old list was replaced, not extended.
  ASSERT_EQ(saved["done_hashes"].size(), 1u);
  EXPECT_NE(saved["done_hashes"][0], "h_not_real");
  EXPECT_EQ(fx_.Counter("kr_sync_resume"), 0);
}

TEST_F(PacksTest, ElementRulesTable) {
  // Outside the root: a file the pack must never read.
  WriteFile(scratch_.path() / "secret.txt", "secret outside");
  const fs::path pack = scratch_.path() / "pack";
  fs::create_directories(pack / "documents");
  // The path in the manifest stays inside the pack, but the link behind it leads out. The import
  // has to judge where the file really is, not just how its name is spelled.
  fs::create_symlink(scratch_.path() / "secret.txt", pack / "documents" / "link.txt");
  fs::create_directories(pack / "documents" / "folder.txt");
  InsertDocument("doc_held", "Held", "held text", "h_held");
  // Each element meets another rule. The link, the missing file and the folder cannot be read; the
  // empty file is read but not taken. The held hash is already in the base, and of the two
  // elements with "h_dup" the first is imported and the second skipped, although their texts
  // differ.
  const json documents = json::array({
      Element("documents/empty.txt", "Empty"),
      Element("documents/link.txt", "Link out"),
      Element("documents/missing.txt", "Missing"),
      Element("documents/folder.txt", "A folder"),
      Element("documents/held.txt", "Held again", "h_held"),
      Element("documents/dup.txt", "", "h_dup"),
      Element("documents/dup2.txt", "Dup", "h_dup"),
  });
  WritePack(pack, {{"revision", 1}, {"documents", documents}},
            {{"documents/empty.txt", ""},
             {"documents/held.txt", "whatever"},
             {"documents/dup.txt", "duplicate text"},
             {"documents/dup2.txt", "duplicate text two"}});
  // The second run repeats the first unchanged, to show that an incomplete pack can be tried again
  // without importing anything twice.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(Import(pack, "keep_both"));
    ASSERT_TRUE(result.ok()) << result.error.message;
    // The files that could not be read make the import incomplete, by name;
    // the empty one was read and refused by ingest, which the pack passes over.
    EXPECT_TRUE(result.value.incomplete);
    EXPECT_EQ(result.value.unread_files,
              (std::vector<std::string>{"documents/link.txt", "documents/missing.txt",
                                        "documents/folder.txt"}));
    EXPECT_EQ(result.value.applied_revision, 0);
    // The manifest's "h_dup" is trusted as given. The checkpoint of the
    // partial first run settles the held and the duplicate hash for the
    // second.
    EXPECT_EQ(result.value.imported, run == 0 ? 1 : 0);
    // The first run skips the held element and the second "h_dup". The next run also skips the one
    // imported before, which makes three elements with two different hashes, and two is the
    // resumed count.
    EXPECT_EQ(result.value.skipped, run == 0 ? 2 : 3);
    EXPECT_EQ(result.value.resumed_skipped, run == 0 ? 0 : 2);
    EXPECT_EQ(result.value.replaced, 0);
  }
  EXPECT_EQ(SyncRevision(), 0);
  // The seeded document and the one imported duplicate; the repeated run added no row.
  EXPECT_EQ(Documents().size(), 2u);
  std::set<std::string> titles;
  for (const DocumentRow& doc : Documents()) {
    titles.insert(doc.title);
    EXPECT_EQ(doc.body.find("secret"), std::string::npos);
  }
  // The element without a title takes its id, else "doc".
  EXPECT_EQ(titles, (std::set<std::string>{"Held", "doc"}));
}

// An element the import cannot take as a document refuses the whole pack,
// by its name, before anything is applied.
TEST_F(PacksTest, MalformedElementsRefuseThePack) {
  WriteFile(scratch_.path() / "secret.txt", "secret outside");
  struct Case {
    json element;
    std::string name;
  };
  // The expected name is the file path when the path itself is at fault. Otherwise it is the
  // position in the list, counted from zero: the bad element comes second, so "documents[1]". The
  // last case has a usable file but a title that is no string, and is named by position too.
  const Case cases[] = {
      {Element("../secret.txt", "Climb"), "../secret.txt"},
      {Element("documents/../../secret.txt", "Climb inside"), "documents/../../secret.txt"},
      {Element((scratch_.path() / "secret.txt").string(), "Absolute"),
       (scratch_.path() / "secret.txt").string()},
      {json("not an object"), "documents[1]"},
      {json{{"title", "No file"}}, "documents[1]"},
      {json{{"file", ""}}, "documents[1]"},
      {json{{"file", 7}}, "documents[1]"},
      {json{{"file", "documents/b.txt"}, {"title", json::array()}}, "documents[1]"},
  };
  const fs::path pack = scratch_.path() / "pack";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element.dump());
    fs::remove_all(pack);
    // A good document comes before the bad element. It must not be in the base afterwards, so the
    // whole list has to be checked before the first document is taken.
    WritePack(pack,
              {{"revision", 1},
               {"documents", json::array({Element("documents/a.txt", "Good"), c.element})}},
              {{"documents/a.txt", "a good document"}, {"documents/b.txt", "another"}});
    KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(Import(pack));
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(result.error.message, "malformed manifest entry: " + c.name);
    EXPECT_TRUE(Documents().empty());
  }
  EXPECT_EQ(SyncRevision(), 0);
}

TEST_F(PacksTest, CentralWinsReplacesOneSameTitledDocumentOnlyAfterIngest) {
  // Two documents share a title, to show that one incoming document replaces one of them and not
  // both. The third shares its title with a pack entry whose text is empty.
  InsertDocument("doc_old1", "Guide", "old one", "h_old1");
  InsertDocument("doc_old2", "Guide", "old two", "h_old2");
  InsertDocument("doc_keep", "Empty guide", "keeps", "h_keep");
  const fs::path pack = scratch_.path() / "pack";
  WritePack(pack,
            {{"revision", 1},
             {"documents", json::array({Element("documents/g.txt", "Guide"),
                                        Element("documents/e.txt", "Empty guide")})}},
            {{"documents/g.txt", "the new guide"}, {"documents/e.txt", ""}});
  KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(Import(pack));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.imported, 1);
  EXPECT_EQ(result.value.replaced, 1);
  // Two old guides, less the one replaced, plus the new one make two.
  int guides = 0;
  bool kept = false;
  for (const DocumentRow& doc : Documents()) {
    guides += doc.title == "Guide" ? 1 : 0;
    kept = kept || doc.id == "doc_keep";
  }
  EXPECT_EQ(guides, 2);
  // The empty text could not be ingested, so the same-titled one stays.
  EXPECT_TRUE(kept);
  EXPECT_EQ(AuditEvents("import_pack").back()["detail"]["replaced"], 1);

  // Under reject_stale nothing is replaced.
  WritePack(pack,
            {{"revision", 2}, {"documents", json::array({Element("documents/g.txt", "Guide")})}},
            {{"documents/g.txt", "a newer guide"}});
  // Revision 2 is above the 1 applied before, so the strict policy accepts the pack. The new guide
  // is then added beside those with the same title.
  KnowledgeStatusOr<ImportPackResult> kept_beside = rt().ImportPack(Import(pack, "reject_stale"));
  ASSERT_TRUE(kept_beside.ok());
  EXPECT_EQ(kept_beside.value.replaced, 0);
  EXPECT_EQ(kept_beside.value.imported, 1);
}

TEST_F(PacksTest, NewBaseIsNamedFromTheManifest) {
  for (const bool named : {true, false}) {
    const fs::path pack = scratch_.path() / (named ? "named" : "unnamed");
    json manifest = {{"revision", 3},
                     {"documents", json::array({Element("documents/a.txt", "A")})}};
    if (named) manifest["knowledge_base_name"] = "From afar";
    WritePack(pack, manifest, {{"documents/a.txt", named ? "named text" : "unnamed text"}});
    ImportPackRequest request = Import(pack);
    // Without a base id the import makes a base for the importing principal, and it must not fall
    // back to the fixture's one.
    request.knowledge_base_id.clear();
    KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(request);
    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_NE(result.value.knowledge_base_id, base_.id);
    KnowledgeStatusOr<KnowledgeBase> made = rt().GetBase(result.value.knowledge_base_id, owner_);
    ASSERT_TRUE(made.ok());
    // A manifest without a base name leads to the fixed name "imported". In both rounds the new
    // base is private, and it starts at the pack's revision 3.
    EXPECT_EQ(made.value.name, named ? "From afar" : "imported");
    EXPECT_EQ(made.value.visibility, "private");
    EXPECT_EQ(result.value.imported, 1);
    EXPECT_EQ(rt().GetSyncStatus(made.value.id, owner_).value.revision, 3);
  }
}

TEST_F(PacksTest, ImportFailures) {
  const fs::path folder = scratch_.path() / "bad";
  struct Case {
    const char* label;
    std::string manifest;  // empty: no manifest file
    KnowledgeErrorCode code;
    std::string message;
  };
  // The byte count is the manifest's length: "not json at" has 11 characters and the array 12. An
  // array is valid JSON, but the top level must be an object, so it is refused with the same
  // message as broken text.
  const Case cases[] = {
      {"no manifest", "", KnowledgeErrorCode::kNotFound, "manifest.json missing"},
      {"not json", "not json at", KnowledgeErrorCode::kInvalidArgument, "bad manifest bytes=11"},
      {"json array", "[1, 2, 3, 4]", KnowledgeErrorCode::kInvalidArgument, "bad manifest bytes=12"},
      {"no documents", R"({"revision":1})", KnowledgeErrorCode::kInvalidArgument,
       "manifest.documents required"},
      {"documents object", R"({"documents":{}})", KnowledgeErrorCode::kInvalidArgument,
       "manifest.documents required"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!c.manifest.empty()) WriteFile(folder / "manifest.json", c.manifest);
    KnowledgeStatusOr<ImportPackResult> result = rt().ImportPack(Import(folder));
    EXPECT_EQ(result.error.code, c.code) << c.label;
    EXPECT_EQ(result.error.message, c.message) << c.label;
  }
  ImportPackRequest empty = Import(folder);
  empty.pack_dir.clear();
  EXPECT_EQ(rt().ImportPack(empty).error.message, "pack_dir required");
  ImportPackRequest reader = Import(folder);
  reader.principal = reader_;
  // A valid manifest replaces the last broken one, so the missing write right is the one thing
  // left to refuse.
  WriteFile(folder / "manifest.json", R"({"documents":[]})");
  EXPECT_EQ(rt().ImportPack(reader).error.message, "no write access");
  EXPECT_EQ(SyncRevision(), 0);
}

TEST_F(PacksTest, ZipImportsLeaveNoUnzipFolder) {
  const fs::path pack = scratch_.path() / "pack";
  WritePack(pack, {{"revision", 1}, {"documents", json::array({Element("documents/a.txt", "A")})}},
            {{"documents/a.txt", "zipped text"}});
  const fs::path zip = scratch_.path() / "pack.zip";
  ASSERT_TRUE(ZipKnowledgePackDir(pack.string(), zip.string()).ok());
  KnowledgeStatusOr<ImportPackResult> ok = rt().ImportPack(Import(zip));
  ASSERT_TRUE(ok.ok()) << ok.error.message;
  EXPECT_EQ(ok.value.imported, 1);
  EXPECT_EQ(fx_.Counter("kr_sync_unzip"), 1);

  // A zip bomb: the manifest's declared size patched to 300 MiB, refused
  // before unpacking; its part is removed too.
  std::string bytes = ReadFile(zip);
  // These four bytes start a record of the zip's central directory. The length is passed to the
  // string, and the first match is the record patched below; the refusal names the manifest as its
  // entry.
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  const uint32_t huge = 300u << 20;
  // The uncompressed size sits 24 bytes into the record, lowest byte first. 300 MiB is 0x12C00000,
  // so the bytes written are 00 00 C0 12. The compressed data stays as small as it was.
  for (size_t i = 0; i < 4; ++i)
    bytes[central + 24 + i] = static_cast<char>((huge >> (8 * i)) & 0xFF);
  const fs::path bomb = scratch_.path() / "bomb.zip";
  WriteFile(bomb, bytes);
  KnowledgeStatusOr<ImportPackResult> refused = rt().ImportPack(Import(bomb));
  EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kResourceExhausted);
  EXPECT_EQ(refused.error.message, "manifest.json too large");

  // A zip whose manifest is not JSON fails after unpacking.
  const fs::path broken = scratch_.path() / "broken";
  WriteFile(broken / "manifest.json", "nope");
  // The upper-case ending must also be taken as an archive. The error about four bytes, the length
  // of "nope", shows that it was unpacked and its manifest read.
  const fs::path broken_zip = scratch_.path() / "broken.ZIP";
  ASSERT_TRUE(ZipKnowledgePackDir(broken.string(), broken_zip.string()).ok());
  EXPECT_EQ(rt().ImportPack(Import(broken_zip)).error.message, "bad manifest bytes=4");
  // One check covers the three ways out: an import that worked, one refused for its size and one
  // that failed after unpacking.
  EXPECT_TRUE(FileNames(fx_.data_dir() / "pack_unzip").empty());
}

// ---- Round trip ----

TEST(PackRoundTripTest, TwoRuntimesWithTheirOwnDataFolders) {
  ScratchFolder scratch;
  RuntimeFixture a(scratch.path() / "a");
  RuntimeFixture b(scratch.path() / "b");
  const Principal owner = MakePrincipal("t1", "owner");
  const KnowledgeBase base_a = a.CreateBase(owner, "Shared notes");
  for (int i = 0; i < 3; ++i) {
    IngestFileRequest request;
    request.principal = owner;
    request.knowledge_base_id = base_a.id;
    request.title = "Note " + std::to_string(i);
    request.mime = "text/markdown";
    request.content_override = "# Note " + std::to_string(i) + "\n\nBody of note " +
                               std::to_string(i) + " with some words.\n";
    ASSERT_TRUE(a.runtime().IngestFile(request).ok());
  }
  // No revision is asked for, so this first export gets 1. The later export copies this request
  // and changes only its outputs.
  ExportPackRequest export_zip;
  export_zip.principal = owner;
  export_zip.knowledge_base_id = base_a.id;
  export_zip.output_zip = (scratch.path() / "notes.krpack").string();
  KnowledgeStatusOr<ExportPackResult> rev1 = a.runtime().ExportPack(export_zip);
  ASSERT_TRUE(rev1.ok()) << rev1.error.message;
  EXPECT_EQ(rev1.value.revision, 1);
  EXPECT_EQ(rev1.value.document_count, 3);

  ImportPackRequest import;
  import.principal = owner;
  import.pack_dir = export_zip.output_zip;
  // The request names no base, so the second runtime makes one; its id is set on the request for
  // the calls that follow.
  KnowledgeStatusOr<ImportPackResult> first = b.runtime().ImportPack(import);
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_EQ(first.value.imported, 3);
  const std::string base_b = first.value.knowledge_base_id;
  // Document ids and row order may differ between the two stores, so documents are matched by
  // title and compared by body and hash. This needs distinct titles, since an equal one would
  // overwrite the earlier entry; here they are "Note 0" to "Note 2".
  auto by_title = [](const std::vector<DocumentRow>& docs) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const DocumentRow& doc : docs) out[doc.title] = {doc.body, doc.content_hash};
    return out;
  };
  EXPECT_EQ(by_title(a.seed().ListDocuments("t1", base_a.id).value),
            by_title(b.seed().ListDocuments("t1", base_b).value));
  SyncStatus sync = b.runtime().GetSyncStatus(base_b, owner).value;
  EXPECT_EQ(sync.revision, 1);
  EXPECT_EQ(sync.last_pack_id, rev1.value.pack_id);

  import.knowledge_base_id = base_b;
  // The pack's revision 1 equals the stored 1, so it is not stale. Its documents are looked at
  // again and skipped because the base already holds them.
  KnowledgeStatusOr<ImportPackResult> again = b.runtime().ImportPack(import);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.skipped, 3);
  EXPECT_EQ(again.value.imported, 0);

  ExportPackRequest export_dir = export_zip;
  export_dir.output_zip.clear();
  export_dir.output_dir = (scratch.path() / "notes_rev2").string();
  KnowledgeStatusOr<ExportPackResult> rev2 = a.runtime().ExportPack(export_dir);
  ASSERT_TRUE(rev2.ok());
  EXPECT_EQ(rev2.value.revision, 2);
  ImportPackRequest folder_import = import;
  folder_import.pack_dir = export_dir.output_dir;
  KnowledgeStatusOr<ImportPackResult> applied = b.runtime().ImportPack(folder_import);
  ASSERT_TRUE(applied.ok());
  // Nothing changed in the first base between the exports, so there is no document to import. The
  // revision still moves to 2, because a complete pack counts as applied even when it brings
  // nothing new.
  EXPECT_EQ(applied.value.skipped, 3);
  EXPECT_EQ(b.runtime().GetSyncStatus(base_b, owner).value.revision, 2);

  // The request still points to the first archive, revision 1, while the base is now at 2. The
  // default policy reports this as a success with the stale flag and keeps 2; the strict one below
  // turns the same pack into an error.
  KnowledgeStatusOr<ImportPackResult> stale = b.runtime().ImportPack(import);
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale.value.stale_rejected);
  EXPECT_EQ(stale.value.applied_revision, 2);
  import.conflict_policy = "reject_stale";
  EXPECT_EQ(b.runtime().ImportPack(import).error.message, "stale pack revision");
}

}  // namespace
}  // namespace vexa::modules::knowledge
