// The pack archive functions on real folders and archives; hostile archives
// are built here with minizip and patched byte by byte.
#include "vexa/modules/knowledge/core/pack_zip.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/resource.h>

#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ondrik/test_support/files.h"
#include "ondrik/test_support/temp_dir.h"
#include "vexa/modules/knowledge/testing/zip_writer.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using ::ondrik::test_support::ReadFile;
using ::ondrik::test_support::WriteFile;
using ::vexa::modules::knowledge::testing::BuildZip;

using Scratch = ::ondrik::test_support::TempDir;

// Every file under `root` as a relative path with "/".
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> files;
  // Folders themselves are not reported, so an empty one goes unnoticed. This iterator throws when
  // root is missing, so callers pass a folder that exists.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).generic_string());
  }
  return files;
}

// One archive entry as read back: the unpacked bytes plus the header fields that the round-trip
// test wants plain. Sizes of the extra field and comment are kept, not their contents.
struct ReadEntry {
  std::string name;
  std::string bytes;
  uLong method = 0;
  uLong dos_date = 0;
  uLong extra = 0;
  uLong comment = 0;
  uLong external_attributes = 0;
};

// Reads the archive with minizip directly, so what the zip function wrote is not judged by its own
// counterpart. Entries come in directory order, which lets a test check which is first. An archive
// that cannot be opened gives an empty list.
std::vector<ReadEntry> ReadZip(const fs::path& zip_path) {
  std::vector<ReadEntry> entries;
  unzFile unz = unzOpen(zip_path.c_str());
  if (unz == nullptr) return entries;
  if (unzGoToFirstFile(unz) == UNZ_OK) {
    do {
      unz_file_info info;
      char name[512];
      if (unzGetCurrentFileInfo(unz, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
        break;
      ReadEntry entry;
      // The length comes from the header, so names read here have to fit the 512-byte buffer.
      entry.name.assign(name, info.size_filename);
      entry.method = info.compression_method;
      entry.dos_date = info.dosDate;
      entry.extra = info.size_file_extra;
      entry.comment = info.size_file_comment;
      entry.external_attributes = info.external_fa;
      entry.bytes.resize(info.uncompressed_size);
      unzOpenCurrentFile(unz);
      // An empty entry has no buffer to read into, so it is only opened and closed.
      if (info.uncompressed_size > 0) {
        unzReadCurrentFile(unz, entry.bytes.data(), static_cast<unsigned>(info.uncompressed_size));
      }
      unzCloseCurrentFile(unz);
      entries.push_back(std::move(entry));
    } while (unzGoToNextFile(unz) == UNZ_OK);
  }
  unzClose(unz);
  return entries;
}

// Overwrites 4 bytes little-endian at `offset`.
void PatchU32(std::string& bytes, size_t offset, uint32_t value) {
  // Lowest byte first, as zip headers store numbers: 300u << 20 is 0x12C00000 and is written as 00
  // 00 C0 12. The string must already reach offset + 4.
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Offset of the first central-directory header.
size_t CentralHeader(const std::string& bytes) {
  // A plain byte search, which relies on the entry data not holding the same four bytes. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  const size_t at = bytes.find(std::string("PK\x01\x02", 4));
  EXPECT_NE(at, std::string::npos);
  return at;
}

TEST(PackZipTest, LooksLikeZipPackPath) {
  // Only the end of the text decides, dot included and case ignored: ".zip" alone passes, while a
  // trailing slash or anything after the ending fails. None of these paths has to exist.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pack.zip", true},     {"a/b/PACK.ZIP", true}, {"x.KrPack", true},    {".zip", true},
      {"packzip", false},     {"pack.zip/", false},   {"pack.zip/x", false}, {"", false},
      {"zip", false},         {".zi", false},         {"folder", false},     {"pack.krpac", false},
      {"pack.tar.gz", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(LooksLikeZipPackPath(path), expected) << path;
  }
}

TEST(PackZipTest, RoundTripKeepsManifestFirstAndOnlyDirectDocumentFiles) {
  Scratch scratch;
  const fs::path pack = scratch.path() / "pack";
  WriteFile(pack / "manifest.json", "{\"version\":1}");
  WriteFile(pack / "documents" / "a.txt", "alpha");
  WriteFile(pack / "documents" / "empty.txt", "");
  // Only files directly in documents belong in the pack, so this one and other.txt must be missing
  // from the archive.
  WriteFile(pack / "documents" / "deeper" / "c.txt", "not zipped");
  WriteFile(pack / "other.txt", "not zipped");
  fs::create_symlink(pack / "documents" / "a.txt", pack / "documents" / "link.txt");
  // Neither out nor out/sub exists, so the zip function has to create the parent folders.
  const fs::path zip = scratch.path() / "out" / "sub" / "pack.zip";

  ASSERT_TRUE(ZipKnowledgePackDir(pack.string(), zip.string()).ok());
  const std::vector<ReadEntry> entries = ReadZip(zip);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "manifest.json");
  std::set<std::string> names;
  for (const ReadEntry& entry : entries) {
    names.insert(entry.name);
    EXPECT_EQ(entry.method, static_cast<uLong>(Z_DEFLATED)) << entry.name;
    EXPECT_EQ(entry.extra, 0u);
    EXPECT_EQ(entry.comment, 0u);
    EXPECT_EQ(entry.external_attributes, 0u);
  }
  // Compared as a set because a folder is listed in no particular order; only the manifest's first
  // place is fixed. The link counts as a document and is stored with the content of its target.
  EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "documents/a.txt", "documents/empty.txt",
                                          "documents/link.txt"}));

  const fs::path target = scratch.path() / "unpacked";
  ASSERT_TRUE(UnzipKnowledgePack(zip.string(), target.string()).ok());
  EXPECT_EQ(FilesUnder(target),
            (std::set<std::string>{"manifest.json", "documents/a.txt", "documents/empty.txt",
                                   "documents/link.txt"}));
  EXPECT_EQ(ReadFile(target / "manifest.json"), "{\"version\":1}");
  EXPECT_EQ(ReadFile(target / "documents" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(target / "documents" / "link.txt"), "alpha");
  EXPECT_TRUE(fs::is_regular_file(target / "documents" / "empty.txt"));
  EXPECT_EQ(fs::file_size(target / "documents" / "empty.txt"), 0u);
}

TEST(PackZipTest, ZipWithoutDocumentsFolderHoldsOnlyTheManifest) {
  Scratch scratch;
  WriteFile(scratch.path() / "pack" / "manifest.json", "{}");
  const fs::path zip = scratch.path() / "pack.zip";
  WriteFile(zip, "old archive bytes that get replaced");
  // A pack without a documents folder is not an error, and the file already at the zip path does
  // not get in the way.
  ASSERT_TRUE(ZipKnowledgePackDir((scratch.path() / "pack").string(), zip.string()).ok());
  const std::vector<ReadEntry> entries = ReadZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "manifest.json");
}

TEST(PackZipTest, ZipFailures) {
  Scratch scratch;
  auto missing =
      ZipKnowledgePackDir((scratch.path() / "none").string(), (scratch.path() / "x.zip").string());
  EXPECT_EQ(missing.error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(missing.error.message, "manifest.json missing for zip");
  // The manifest is looked for before any output is created, so a failed call leaves no archive
  // behind.
  EXPECT_FALSE(fs::exists(scratch.path() / "x.zip"));

  WriteFile(scratch.path() / "pack" / "manifest.json", "{}");
  // The zip path is an existing folder: the archive cannot be created.
  fs::create_directories(scratch.path() / "taken.zip");
  auto open = ZipKnowledgePackDir((scratch.path() / "pack").string(),
                                  (scratch.path() / "taken.zip").string());
  EXPECT_EQ(open.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(open.error.message, "zipOpen failed");

  // Root can read a file whatever its permission bits say, so this failure cannot be provoked
  // there.
  if (::geteuid() != 0) {
    // An unreadable document file cannot be added.
    WriteFile(scratch.path() / "pack" / "documents" / "locked.txt", "x");
    fs::permissions(scratch.path() / "pack" / "documents" / "locked.txt", fs::perms::none);
    auto doc = ZipKnowledgePackDir((scratch.path() / "pack").string(),
                                   (scratch.path() / "y.zip").string());
    EXPECT_EQ(doc.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_EQ(doc.error.message, "zip document failed");
  }
}

TEST(PackZipTest, UnzipSkipsHostileNamesAndNormalisesSeparators) {
  Scratch scratch;
  const fs::path zip = scratch.path() / "hostile.zip";
  // A refused name is skipped while the rest still unpacks and the call succeeds. Names with two
  // dots in a row are skipped even when harmless, like x..y, as are absolute ones, drive names,
  // the empty name and the 600-character one. A backslash inside a name becomes a folder
  // separator, so a\b.txt lands as a/b.txt.
  BuildZip(zip, {
                    {"manifest.json", "{}"},
                    {"../x", "escape"},
                    {"a/../b", "escape"},
                    {"x..y", "dots"},
                    {"/abs", "absolute"},
                    {"\\abs", "absolute"},
                    {"C:x", "drive"},
                    {"a\\b.txt", "backslash"},
                    {"d/", ""},
                    {"d/f", "in folder"},
                    {std::string(600, 'n'), "long name"},
                    {"", "no name"},
                });
  // The target lies two levels down, so an entry that climbed out with ../x would land in inner,
  // still within the scratch folder, where the last check would find it.
  const fs::path target = scratch.path() / "inner" / "target";
  ASSERT_TRUE(UnzipKnowledgePack(zip.string(), target.string()).ok());
  EXPECT_EQ(FilesUnder(target), (std::set<std::string>{"manifest.json", "a/b.txt", "d/f"}));
  EXPECT_EQ(ReadFile(target / "a" / "b.txt"), "backslash");
  EXPECT_EQ(ReadFile(target / "d" / "f"), "in folder");
  // Nothing landed beside or above the target.
  EXPECT_EQ(FilesUnder(scratch.path()),
            (std::set<std::string>{"hostile.zip", "inner/target/manifest.json",
                                   "inner/target/a/b.txt", "inner/target/d/f"}));
}

TEST(PackZipTest, UnzipFailures) {
  Scratch scratch;
  const fs::path target = scratch.path() / "t";

  auto open = UnzipKnowledgePack((scratch.path() / "none.zip").string(), target.string());
  EXPECT_EQ(open.error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(open.error.message, "unzip open failed");
  // The archive is opened before the target folder is made, so a missing one leaves no trace.
  EXPECT_FALSE(fs::exists(target));

  WriteFile(scratch.path() / "text.zip", "this is not a zip archive");
  auto not_zip = UnzipKnowledgePack((scratch.path() / "text.zip").string(), target.string());
  EXPECT_EQ(not_zip.error.message, "unzip open failed");

  // An archive without entries. minizip cannot open a lone end record at
  // offset 0, so a few leading bytes come first (as before a self-extractor).
  const fs::path empty = scratch.path() / "empty.zip";
  // An end record is 22 bytes: the signature and 18 more, here all zero, which declares no entries
  // and no comment.
  WriteFile(empty, std::string("lead") + std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto no_entries = UnzipKnowledgePack(empty.string(), target.string());
  EXPECT_EQ(no_entries.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(no_entries.error.message, "empty zip");

  const fs::path nested = scratch.path() / "nested.zip";
  // The manifest counts only at the top level of the archive, so one inside a pack folder does not
  // satisfy the check.
  BuildZip(nested, {{"pack/", ""}, {"pack/manifest.json", "{}"}, {"pack/documents/a.txt", "a"}});
  const fs::path nested_target = scratch.path() / "nested";
  auto deeper = UnzipKnowledgePack(nested.string(), nested_target.string());
  EXPECT_EQ(deeper.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(deeper.error.message, "zip missing manifest.json");
  // Everything was unpacked before the verdict; clearing it is the caller's.
  EXPECT_EQ(FilesUnder(nested_target),
            (std::set<std::string>{"pack/manifest.json", "pack/documents/a.txt"}));
}

TEST(PackZipTest, CorruptOrUnderstatedEntryFailsTheChecksum) {
  Scratch scratch;
  const std::string body = "stored bytes of one document";
  const fs::path zip = scratch.path() / "stored.zip";
  // The final 0 stores the entries uncompressed, so the body can be found and changed directly in
  // the archive bytes.
  BuildZip(zip, {{"manifest.json", "{}"}, {"documents/a.txt", body}}, 0);
  const std::string original = ReadFile(zip);

  std::string flipped = original;
  const size_t at = flipped.find(body);
  ASSERT_NE(at, std::string::npos);
  // Turns the r of "stored" into R. The length stays the same, so only the checksum can reveal the
  // change.
  flipped[at + 3] = static_cast<char>(flipped[at + 3] ^ 0x20);
  WriteFile(zip, flipped);
  auto corrupt = UnzipKnowledgePack(zip.string(), (scratch.path() / "t1").string());
  // The sender's bad file, named, not a fault of the server.
  EXPECT_EQ(corrupt.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(corrupt.error.message, "zip entry checksum mismatch: documents/a.txt");
  // The file that failed must not stay in the target, where it would look like a good document.
  EXPECT_FALSE(fs::exists(scratch.path() / "t1" / "documents" / "a.txt"));

  // The document's local and central headers (the second of each) claim
  // fewer bytes than stored.
  std::string understated = original;
  // The search starts at 4 to step over the manifest's local header at offset 0.
  const size_t local = understated.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(local, std::string::npos);
  // The unpacked size sits at offset 22 in a local header and at 24 in a central one. Both are
  // patched alike because minizip compares them when it opens an entry. With 5 of 28 bytes
  // declared, the checksum of what is read cannot match the stored one of the whole body.
  PatchU32(understated, local + 22, 5);
  const size_t second =
      understated.find(std::string("PK\x01\x02", 4), CentralHeader(understated) + 4);
  ASSERT_NE(second, std::string::npos);
  PatchU32(understated, second + 24, 5);
  WriteFile(zip, understated);
  auto short_size = UnzipKnowledgePack(zip.string(), (scratch.path() / "t2").string());
  EXPECT_EQ(short_size.error.message, "zip entry checksum mismatch: documents/a.txt");
  EXPECT_FALSE(fs::exists(scratch.path() / "t2" / "documents" / "a.txt"));
}

long MaxRssKb() {
  // ru_maxrss is the peak of the process, in kilobytes on Linux, and does not fall again. The
  // difference between two calls therefore shows only growth beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PackZipTest, OversizedDeclaredEntryIsRefusedBeforeReading) {
  const struct {
    const char* name;
    const char* message;
  } cases[] = {{"manifest.json", "manifest.json too large"},
               {"documents/a.txt", "zip entry too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path zip = scratch.path() / "bomb.zip";
    BuildZip(zip, {{c.name, "{}"}});
    std::string bytes = ReadFile(zip);
    // Only the size in the central header is raised, to 300 MiB; the data is still two bytes. The
    // refusal has to come from the declared size.
    PatchU32(bytes, CentralHeader(bytes) + 24, 300u << 20);
    WriteFile(zip, bytes);

    const long before = MaxRssKb();
    auto refused = UnzipKnowledgePack(zip.string(), (scratch.path() / "t").string());
    EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kResourceExhausted);
    EXPECT_EQ(refused.error.message, c.message);
    // Nothing near the declared 300 MiB was allocated.
    EXPECT_LT(MaxRssKb() - before, 64L * 1024);
    // The target folder may exist by now, but no file may be in it.
    EXPECT_TRUE(FilesUnder(scratch.path() / "t").empty());
  }
  // An entry may be larger than 52428800 bytes, the default document limit of the runtime config,
  // so a document of the largest allowed size still fits in a pack.
  EXPECT_GT(kMaxPackZipEntryBytes, uint64_t{52428800});
}

// An archive of "manifest.json" and "documents/d000000.txt" holding `body`,
// plus `copies` central entries "documents/dNNNNNN.txt" that all point at
// the data of that one entry: a few kilobytes of archive that declare
// (copies + 1) x body bytes.
void BuildOverlappingZip(const fs::path& zip, const std::string& body, uint32_t copies) {
  // The second entry serves as the template. Its central header is repeated under new names, while
  // the local data stays as it is.
  BuildZip(zip, {{"manifest.json", "{}"}, {"documents/d000000.txt", body}});
  std::string bytes = ReadFile(zip);
  const size_t central = CentralHeader(bytes);
  const size_t second = bytes.find(std::string("PK\x01\x02", 4), central + 4);
  ASSERT_NE(second, std::string::npos);
  const size_t end = bytes.find(std::string("PK\x05\x06", 4), second);
  ASSERT_NE(end, std::string::npos);
  // The document is the last entry, so the bytes from its central header to the end record are
  // exactly one header with its name.
  const std::string header = bytes.substr(second, end - second);
  std::string directory = bytes.substr(central, end - central);
  for (uint32_t i = 1; i <= copies; ++i) {
    std::string copy = header;
    char digits[8];
    // The remainder keeps the number to six digits, which fit the buffer with their terminator.
    // Copy 7 becomes documents/d000007.txt, as long as the name it replaces, so the length in the
    // header stays right.
    std::snprintf(digits, sizeof digits, "%06u", i % 1000000u);
    // The name follows the 46 fixed bytes: "documents/d" then six digits.
    std::memcpy(&copy[46 + 11], digits, 6);
    directory += copy;
  }
  std::string eocd = bytes.substr(end);
  // The 2 stands for the manifest and the first document. The count fields have 16 bits, so copies
  // must stay below 65534; the 60000 used below give 60002, stored as 62 EA.
  const uint32_t entries = copies + 2;
  // Bytes 8 and 9 count the entries on this disk, 10 and 11 those of the whole archive; a
  // single-file archive has the same number in both.
  eocd[8] = static_cast<char>(entries & 0xFF);
  eocd[9] = static_cast<char>((entries >> 8) & 0xFF);
  eocd[10] = eocd[8];
  eocd[11] = eocd[9];
  const auto size = static_cast<uint32_t>(directory.size());
  // Bytes 12 to 15 hold the directory's size. The offset that follows needs no change, because the
  // directory still begins at central.
  for (size_t i = 0; i < 4; ++i) eocd[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  WriteFile(zip, bytes.substr(0, central) + directory + eocd);
}

uint64_t BytesUnder(const fs::path& root) {
  uint64_t total = 0;
  std::error_code ec;
  // With an error code the iterator does not throw for a missing root but is simply at its end, so
  // the total is 0.
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Zip bombs against small limits: what is written stays under the bound
// whatever the archive declares, and each ends with its own clear error.
TEST(PackZipTest, BombsStopAtTheirBounds) {
  // Small limits let each bound be reached with little data: 8 MiB in total, 2 MiB per entry and
  // 1000 entries.
  PackUnzipLimits limits;
  limits.max_total_bytes = 8u << 20;
  limits.max_entry_bytes = 2u << 20;
  limits.max_entries = 1000;
  const std::string mebibyte(1u << 20, '\0');
  // Each case breaks one limit and keeps the others, so the message shows which check fired. The
  // first has 302 entries, below 1000, of 1 MiB each; the second holds two bytes in all; the third
  // is 3 MiB, under the total but over the entry cap.
  const struct {
    const char* label;
    std::string body;
    uint32_t copies;
    const char* message;
  } cases[] = {
      // 300 entries over one 1 MiB stream: 300 MiB declared.
      {"overlapping entries", mebibyte, 300, "zip too large"},
      // 60000 empty entries: a file each.
      {"many entries", "", 60000, "zip has too many entries"},
      {"one entry over its cap", std::string(3u << 20, 'x'), 0, "zip entry too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch scratch;
    const fs::path zip = scratch.path() / "bomb.zip";
    BuildOverlappingZip(zip, c.body, c.copies);
    // The archive itself is small, so its size on disk gives no warning of what it declares.
    EXPECT_LT(fs::file_size(zip), uint64_t{4} << 20);
    const fs::path target = scratch.path() / "t";
    auto refused = UnzipKnowledgePack(zip.string(), target.string(), limits);
    EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kResourceExhausted);
    EXPECT_EQ(refused.error.message, c.message);
    // Files written before the refusal may remain, but they too must stay within the limits.
    EXPECT_LE(BytesUnder(target), limits.max_total_bytes);
    EXPECT_LE(FilesUnder(target).size(), limits.max_entries);
  }
  // Within the limits the same kind of archive unpacks in full.
  Scratch scratch;
  const fs::path zip = scratch.path() / "fits.zip";
  BuildOverlappingZip(zip, mebibyte, 5);
  ASSERT_TRUE(UnzipKnowledgePack(zip.string(), (scratch.path() / "t").string(), limits).ok());
  // Five copies and the first document make six, and the manifest is the seventh file. The total
  // is six times 1 MiB plus the two bytes of the manifest, so entries that share data are each
  // written out in full.
  EXPECT_EQ(FilesUnder(scratch.path() / "t").size(), 7u);
  EXPECT_EQ(BytesUnder(scratch.path() / "t"), 6u * mebibyte.size() + 2u);
}

}  // namespace
}  // namespace vexa::modules::knowledge
