// Which local files a path-only ingest reads: never the runtime's own files
// in its data folder (except the inbox), never system files, and over the
// network only files under the server's roots, symbolic links followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/ingest_test_fixture.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using ingest_testing::IngestFixture;
using C = KnowledgeErrorCode;

// Runs a table of path cases through IngestFile, each with its own runtime fixture and outside
// folder, and then checks separately that a document can be ingested again. A case creates its
// files and links, names the path to ask for and says whether reading it should succeed. The test
// turns the case's root names into real folders and compares the result. Refusals must match this
// prefix followed by the requested path and a closing bracket, so the wording is part of what is
// tested.
const std::string kRefusedPrefix =
    "cannot open file: path is not a readable local file (Console uploads must include "
    "content_base64 or content_override; got path-only: ";

// Makes missing parent folders first. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the file is complete before any ingest looks at it.
void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A folder outside the data folder, removed at the end.
class Outside {
 public:
  // The random number keeps folders of separate cases and parallel runs apart.
  Outside()
      : path_(fs::temp_directory_path() /
              ("kr_ingest_outside_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~Outside() {
    // The error code overload keeps the destructor from throwing. remove_all deletes a symbolic
    // link itself and not its target, so a case's link into the data folder leaves the file there
    // alone.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The defaults describe an unconfined request that must be refused, so a case that gives only a
// name and a maker expects a refusal.
struct PathCase {
  const char* name;
  // Returns the path to ingest; may create files and links.
  std::function<std::string(const fs::path& data_dir, const fs::path& outside)> make;
  bool confine = false;                 // as the HTTP routes ask
  std::vector<std::string> roots = {};  // "OUTSIDE" stands for the outside folder
  // The expected outcome: true means the ingest succeeds, false that it ends in the not-found
  // answer.
  bool read = false;
  std::vector<std::string> shared_roots = {};  // the same stand-ins
};

// The makers are shared between cases so that the same file can be tried under different settings.
// The outside file, for example, is read in process, refused when confined without roots, refused
// under a plain root because it is not in the tenant's folder, and read under a shared root.
std::vector<PathCase> PathCases() {
  const auto secret = [](const fs::path& data_dir, const fs::path&) {
    WriteFile(data_dir / "secret.txt", "tenant one private words");
    return (data_dir / "secret.txt").string();
  };
  const auto outside_file = [](const fs::path&, const fs::path& outside) {
    WriteFile(outside / "public.txt", "public words of the host");
    return (outside / "public.txt").string();
  };
  const auto inbox_file = [](const fs::path& data_dir, const fs::path&) {
    WriteFile(data_dir / "inbox" / "dropped.txt", "dropped words");
    return (data_dir / "inbox" / "dropped.txt").string();
  };
  const auto inbox_link_out = [](const fs::path& data_dir, const fs::path& outside) {
    WriteFile(outside / "public.txt", "public words of the host");
    // Only the outside file's folder is created here; the inbox must already exist in the data
    // folder, or making the link throws.
    fs::create_symlink(outside / "public.txt", data_dir / "inbox" / "link.txt");
    return (data_dir / "inbox" / "link.txt").string();
  };
  // The requesting tenant (t1) and another one in their folders of a root.
  const auto own_inbox_file = [](const fs::path& data_dir, const fs::path&) {
    WriteFile(data_dir / "inbox" / "t1" / "dropped.txt", "dropped words");
    return (data_dir / "inbox" / "t1" / "dropped.txt").string();
  };
  const auto other_inbox_file = [](const fs::path& data_dir, const fs::path&) {
    WriteFile(data_dir / "inbox" / "t2" / "dropped.txt", "another tenant's words");
    return (data_dir / "inbox" / "t2" / "dropped.txt").string();
  };
  const auto own_outside_file = [](const fs::path&, const fs::path& outside) {
    WriteFile(outside / "t1" / "public.txt", "words of tenant one");
    return (outside / "t1" / "public.txt").string();
  };
  // Both ends of the link lie under the given root, so checking the root alone would let it pass.
  // It is refused because the target is in t2's folder while the request comes from t1.
  const auto own_link_to_other = [](const fs::path&, const fs::path& outside) {
    WriteFile(outside / "t2" / "private.txt", "words of tenant two");
    // WriteFile made only the t2 folder, and the link needs its own folder to exist.
    fs::create_directories(outside / "t1");
    fs::create_symlink(outside / "t2" / "private.txt", outside / "t1" / "link.txt");
    return (outside / "t1" / "link.txt").string();
  };
  return {
      {"the store file",
       [](const fs::path& d, const fs::path&) { return (d / "edge.sqlite").string(); }},
      {"a file of the data folder", secret},
      {"a link from outside into the data folder",
       [secret](const fs::path& d, const fs::path& o) {
         // The call to secret writes the file and also gives the link its target.
         fs::create_symlink(secret(d, o), o / "innocent.txt");
         return (o / "innocent.txt").string();
       }},
      {"a dotted path into the data folder",
       [secret](const fs::path& d, const fs::path& o) {
         // Called only to create the file; the path it returns is replaced by the dotted one
         // below.
         secret(d, o);
         // Read as text, this path starts inside the permitted inbox; once ".." is resolved it is
         // secret.txt in the data folder itself. A check on the unresolved prefix would let it
         // through.
         return (d / "inbox" / ".." / "secret.txt").string();
       }},
      {"a staged upload of the data folder",
       [](const fs::path& d, const fs::path&) {
         // The runtime's own staging folder stays closed to a path in a request, even when the
         // request is not confined.
         WriteFile(d / "ingest_staging" / "job_x_other.txt", "another tenant's upload");
         return (d / "ingest_staging" / "job_x_other.txt").string();
       }},
      {"the server's environment",
       [](const fs::path&, const fs::path&) { return std::string("/proc/self/environ"); }},
      {"a device", [](const fs::path&, const fs::path&) { return std::string("/dev/zero"); }},
      {"a folder", [](const fs::path&, const fs::path& o) { return o.string(); }},
      {"in process: a file outside the data folder", outside_file, false, {}, true},
      {"in process: the inbox", inbox_file, false, {}, true},
      {"in process: an inbox link to outside", inbox_link_out, false, {}, true},
      {"confined: a file outside the roots", outside_file, true, {}},
      {"confined: the tenant's inbox folder by default", own_inbox_file, true, {}, true},
      {"confined: the inbox outside any tenant's folder", inbox_file, true, {}},
      {"confined: another tenant's inbox folder", other_inbox_file, true, {}},
      {"confined: an inbox link out of the roots", inbox_link_out, true, {}},
      {"confined: the tenant's folder of a given root", own_outside_file, true, {"OUTSIDE"}, true},
      {"confined: a given root outside any tenant's folder", outside_file, true, {"OUTSIDE"}},
      {"confined: a link into another tenant's folder", own_link_to_other, true, {"OUTSIDE"}},
      {"confined: a shared root", outside_file, true, {}, true, {"OUTSIDE"}},
      {"confined: the data folder as a root stays closed", secret, true, {"DATA"}},
      {"confined: the data folder as a shared root stays closed",
       secret,
       true,
       {},
       false,
       {"DATA"}},
  };
}

TEST(IngestPathsTest, OnlyAllowedFilesAreRead) {
  for (const PathCase& c : PathCases()) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts with an empty store, which the row count at the end of
    // the loop relies on.
    IngestFixture fx;
    Outside outside;
    IngestFileRequest request = fx.Request();
    // The maker needs both folders in place, so it runs after the fixture and the outside folder
    // are built and before the ingest.
    request.path = c.make(fx.data_dir(), outside.path());
    request.confine_path_to_roots = c.confine;
    const auto folder = [&](const std::string& root) {
      // Any name other than "OUTSIDE" becomes the data folder, which is how "DATA" in the table
      // works.
      return root == "OUTSIDE" ? outside.path().string() : fx.data_dir().string();
    };
    // The two lists differ in reach: under a plain root only the requesting tenant's subfolder is
    // open, such as t1 below the outside folder, while a shared root opens files that lie directly
    // in it.
    for (const std::string& root : c.roots) request.path_roots.push_back(folder(root));
    for (const std::string& root : c.shared_roots)
      request.shared_path_roots.push_back(folder(root));
    const KnowledgeStatusOr<IngestJob> result = fx.runtime().IngestFile(request);
    if (c.read) {
      EXPECT_TRUE(result.ok()) << result.error.message;
      continue;
    }
    // Stops the whole test if a forbidden file was read, since the error fields checked next only
    // mean something for a failed result.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.code, C::kNotFound);
    // The same answer as for a missing file: nothing about the folder leaks.
    EXPECT_EQ(result.error.message, kRefusedPrefix + request.path + ")");
    // A refused path must not leave a document row behind either.
    EXPECT_EQ(fx.CountRows("document"), 0);
  }
}

// Reingest receives only the document id and the principal, no text and no path, so the words must
// come from what the first ingest kept. This has to work although the staging folder is closed to
// paths in requests.
TEST(IngestPathsTest, ReingestReadsItsOwnStagedCopy) {
  IngestFixture fx;
  const KnowledgeStatusOr<IngestJob> first = fx.IngestText("staged words for a re-ingest");
  ASSERT_TRUE(first.ok()) << first.error.message;
  const KnowledgeStatusOr<IngestJob> again =
      fx.runtime().Reingest(first.value.document_id, fx.owner());
  ASSERT_TRUE(again.ok()) << again.error.message;
  // Ingesting again yields a document with a new id instead of reusing the first one, so callers
  // have to take the id from the new job.
  EXPECT_NE(again.value.document_id, first.value.document_id);
}

}  // namespace
}  // namespace vexa::modules::knowledge
