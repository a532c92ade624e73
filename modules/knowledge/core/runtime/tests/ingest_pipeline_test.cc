/*
 * Drives document ingestion end to end through a fixture's runtime and checks what a run leaves
 * behind: the returned job, its phase history, counters, audit events, the staged source file and
 * the rows in the SQLite file. Tests that look at stored rows open `edge.sqlite` through a store
 * of their own while the runtime is still alive. Embedding is played by a hash stub or by small
 * clients that fail, throw, answer short or block on a chosen batch. The blocking client works
 * through two promises: a test waits for `entered`, makes its checks, then must set `release`
 * before it collects the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/ingest_test_fixture.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ingest_testing::IngestFixture;
using ingest_testing::JobState;
using C = KnowledgeErrorCode;

// Ends in the middle of a parenthesis on purpose: the failure table appends the request's path and
// the closing ")" to get the full message.
const std::string kPathOnlyPrefix =
    "cannot open file: path is not a readable local file (Console uploads must include "
    "content_base64 or content_override; got path-only: ";

std::vector<double> Progress(const std::vector<JobState>& states) {
  std::vector<double> values;
  for (const JobState& state : states) values.push_back(state.progress);
  return values;
}

std::vector<std::string> Phases(const std::vector<JobState>& states) {
  std::vector<std::string> values;
  for (const JobState& state : states) values.push_back(state.phase);
  return values;
}

// The sizes are compared first because the loop indexes both vectors. That ASSERT returns from
// this helper alone, so the calling test carries on after a mismatch. Values are compared within
// 1e-9 because fractions such as 0.74 may come out of floating-point sums.
void ExpectProgress(const std::vector<JobState>& states, const std::vector<double>& expected) {
  const std::vector<double> actual = Progress(states);
  ASSERT_EQ(actual.size(), expected.size()) << testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << i;
}

// Binary mode keeps "\n" and bytes above 0x7F as given on any platform. The stream is closed when
// the function returns, so the bytes are on file before the caller starts an ingest.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// "abcdefghij" repeated: 40 windows of 100 characters under the fixed window.
std::string FortyWindowText() {
  // 400 repeats of 10 characters make 4000 characters, which at 100 per window and no overlap is
  // exactly 40 windows with no short one at the end.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "abcdefghij";
  return text;
}

// Has the signature of the fixture's configuration hook, so a test can pass it directly or call it
// from a lambda that sets more. The overlap must stay 0: with shared characters the windows would
// advance by less than 100 and the chunk counts of 40, 24 and 16 expected below would no longer
// hold.
void UseFixedWindows(KnowledgeRuntimeConfig& config) {
  config.chunk_strategy = "fixed";
  config.chunk_max_chars = 100;
  config.chunk_overlap_chars = 0;
}

// ---- Refusals and failures -------------------------------------------------

struct FailureCase {
  // Shown through SCOPED_TRACE, so a failed expectation tells which row of the table it belongs
  // to.
  const char* name;
  // Spoils a request that the fixture has already filled in. The second argument is the inbox
  // folder, for cases that need a path or a real file there.
  std::function<void(IngestFileRequest&, const fs::path&)> build;
  C code;
  std::string message;  // empty: checked by `message_prefix`
  // Used for messages that carry the path, which differs from run to run because it lies in the
  // fixture's data directory.
  std::string message_prefix;
  // False for refusals that come before a job row is written (missing ids, no write access); from
  // then on a failure has to be recorded in the job's history.
  bool job_exists;
  // Failing keeps the progress reached so far, so this number tells the step that failed: 0 while
  // the input is still being taken in, 0.15 in parsing, 0.4 in chunking.
  double job_progress;  // of the failed job row
};

TEST(IngestPipelineTest, FailureTable) {
  const std::vector<FailureCase> cases = {
      {"no tenant", [](IngestFileRequest& r, const fs::path&) { r.principal.tenant_id.clear(); },
       C::kInvalidArgument, "tenant_id/knowledge_base_id required", "", false, 0},
      {"no base", [](IngestFileRequest& r, const fs::path&) { r.knowledge_base_id.clear(); },
       C::kInvalidArgument, "tenant_id/knowledge_base_id required", "", false, 0},
      {"other tenant",
       [](IngestFileRequest& r, const fs::path&) {
         // Content is supplied as well, so the request has something to ingest and the foreign
         // tenant is what gets it refused.
         r.principal.tenant_id = "t2";
         r.content_override = "x";
       },
       C::kPermissionDenied, "no write access", "", false, 0},
      {"blank base64", [](IngestFileRequest& r, const fs::path&) { r.content_base64 = " \r\n\t"; },
       C::kInvalidArgument, "content_base64 decode failed", "", true, 0},
      {"corrupt base64",
       [](IngestFileRequest& r, const fs::path&) { r.content_base64 = "aGVsbG8@d29ybGQ="; },
       C::kInvalidArgument, "content_base64 decode failed", "", true, 0},
      {"padding inside base64",
       [](IngestFileRequest& r, const fs::path&) { r.content_base64 = "aGk=aGk="; },
       C::kInvalidArgument, "content_base64 decode failed", "", true, 0},
      {"nothing to read", [](IngestFileRequest&, const fs::path&) {}, C::kInvalidArgument,
       "path or content_override/content_base64 required", "", true, 0},
      {"missing path",
       [](IngestFileRequest& r, const fs::path& dir) { r.path = (dir / "absent.txt").string(); },
       C::kNotFound, "", kPathOnlyPrefix, true, 0},
      {"folder path",
       [](IngestFileRequest& r, const fs::path& dir) { r.path = (dir / "inbox").string(); },
       C::kNotFound, "", kPathOnlyPrefix, true, 0},
      {"oversized inline",
       [](IngestFileRequest& r, const fs::path&) { r.content_override = std::string(65, 'x'); },
       C::kResourceExhausted, "document too large", "", true, 0},
      {"oversized file",
       [](IngestFileRequest& r, const fs::path& dir) {
         // 65 bytes is one more than the limit of 64 set for these cases, the same size as the
         // inline case, so both ways of delivering content are held to the same boundary.
         WriteFile(dir / "big.txt", std::string(65, 'y'));
         r.path = (dir / "big.txt").string();
       },
       C::kResourceExhausted, "document too large", "", true, 0},
      {"legacy word",
       [](IngestFileRequest& r, const fs::path&) {
         // The extension alone decides here: the content is a plain "x" and nothing in it looks
         // like a Word file. The path need not exist because the content is given inline.
         r.path = "old.doc";
         r.content_override = "x";
       },
       C::kUnimplemented,
       "legacy .doc (OLE) not supported; save as .docx or convert to txt/md/html", "", true, 0.15},
      {"legacy excel",
       [](IngestFileRequest& r, const fs::path&) {
         // With no path the extension is taken from the title, and upper case counts the same as
         // lower case.
         r.title = "sheet.XLS";
         r.content_override = "x";
       },
       C::kUnimplemented, "legacy Excel (.xls/.xlsb) not supported; save as .xlsx or export CSV",
       "", true, 0.15},
      {"pdf without text",
       [](IngestFileRequest& r, const fs::path&) { r.content_override = "%PDF-1.4 x"; },
       C::kInvalidArgument,
       "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
       "convert to txt/md / content_override",
       "", true, 0.15},
      {"empty after preprocessing",
       [](IngestFileRequest& r, const fs::path&) {
         // The length is passed explicitly: space, tab, CR, LF, the control byte 0x01, the three
         // bytes of a zero-width space (U+200B) and a last space make 9. The input is not empty as
         // received, so it passes the early checks and fails only once cleaning has left nothing,
         // at progress 0.4.
         r.content_override = std::string(" \t\r\n\x01\xE2\x80\x8B ", 9);
       },
       C::kInvalidArgument, "empty content", "", true, 0.4},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps job history and counters apart, which is why the checks
    // below can expect a count of exactly 1 instead of a running total.
    IngestFixture fx(nullptr,
                     [](KnowledgeRuntimeConfig& config) { config.max_document_bytes = 64; });
    IngestFileRequest request = fx.Request();
    // Callers' files are read from the inbox.
    c.build(request, fx.data_dir() / "inbox");
    const KnowledgeStatusOr<IngestJob> result = fx.runtime().IngestFile(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.code, c.code);
    // Repeating the same request would meet the same refusal, so no case in the table may be
    // marked as worth retrying.
    EXPECT_FALSE(result.error.retryable);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error.message, c.message);
    } else {
      EXPECT_EQ(result.error.message, c.message_prefix + request.path + ")");
    }
    const std::vector<JobState> history = fx.JobHistory();
    // The refusal must leave no trace in the job table; there is no history to look at, so the
    // rest of the checks is skipped.
    if (!c.job_exists) {
      EXPECT_TRUE(history.empty());
      continue;
    }
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().phase, "uploaded");
    EXPECT_EQ(history.back().phase, "failed");
    // The caller and the job row get the same text, so a client that polls the job sees the same
    // reason as the one that made the call.
    EXPECT_EQ(history.back().error, result.error.message);
    EXPECT_NEAR(history.back().progress, c.job_progress, 1e-9);
    // No refused upload leaves its bytes behind.
    if (c.code == C::kResourceExhausted) {
      // The directory itself has to be missing, not merely empty, so the size check must run
      // before anything is staged.
      EXPECT_FALSE(fs::exists(fx.data_dir() / "ingest_staging"));
      EXPECT_EQ(fx.Counter("kr_ingest_rejected"), 1);
    }
    if (c.code == C::kUnimplemented) {
      EXPECT_EQ(fx.Counter("kr_ingest_rejected"), 1);
      const std::vector<json> audit = fx.AuditEvents("ingest_unsupported_format");
      ASSERT_EQ(audit.size(), 1u);
      // The `mime` is the one sent by the caller, here empty, and not a type worked out from the
      // extension.
      EXPECT_EQ(audit[0].at("detail"),
                (json{{"kb_id", fx.base_id()}, {"error", c.message}, {"mime", ""}}));
    }
  }
}

TEST(IngestPipelineTest, EmptyContentLeavesAFailedDocument) {
  IngestFixture fx;
  // Whitespace alone counts as content when the request is taken in, so the run gets far enough to
  // create a document row before it finds nothing to index.
  auto result = fx.IngestText("\n\n   \n");
  ASSERT_EQ(result.error.message, "empty content");
  const std::string document_id = fx.JobHistory().back().document_id;
  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  const DocumentRow document = store.GetDocument(document_id).value;
  EXPECT_EQ(document.status, "failed");
  // The document row and the job carry different texts for the same failure: "empty after chunk"
  // here, "empty content" in the job and in the returned error.
  EXPECT_EQ(document.error, "empty after chunk");
  EXPECT_EQ(fx.CountRows("document"), 1);
  EXPECT_EQ(fx.CountRows("chunk"), 0);
  EXPECT_EQ(fx.Counter("kr_ingest_ok"), 0);
}

TEST(IngestPipelineTest, UnreadableFile) {
  IngestFixture fx;
  const fs::path file = fx.data_dir() / "inbox" / "locked.txt";
  WriteFile(file, "secret");
  fs::permissions(file, fs::perms::none);
  // Root ignores file modes, so the file would open and the expected failure could not occur.
  // Trying the open is a direct test of that and needs no look at the user id.
  if (std::ifstream(file).is_open()) GTEST_SKIP() << "this user (root) reads files of mode 000";
  IngestFileRequest request = fx.Request();
  request.path = file.string();
  auto result = fx.runtime().IngestFile(request);
  EXPECT_EQ(result.error.code, C::kNotFound);
  // The file exists, so the message is the short one with the path; the longer hint about
  // path-only uploads belongs to paths that are missing or are folders.
  EXPECT_EQ(result.error.message, "cannot open file: " + file.string());
}

// ---- Content, staging and idempotency --------------------------------------

const char* kMarkdown =
    "# Guide\n\nThe guide explains the harbour ferry timetable.\n\n"
    "## Boarding\n\n- arrive early\n- bring a ticket\n\n"
    "## Fares\n\n| kind | price |\n|---|---|\n| adult | 4 |\n";

// The same bytes arrive as a file, as inline text and as Base64. The first run does the work, and
// the other two must be recognised by content although their titles and paths differ.
TEST(IngestPipelineTest, OneMarkdownTextByPathInlineAndBase64) {
  IngestFixture fx(std::make_shared<HashStubEmbeddingClient>(8));
  // Counted before the first ingest because the fixture may already have sources; the check
  // further down compares the difference.
  const int64_t sources = fx.CountRows("knowledge_source");
  const fs::path file = fx.data_dir() / "inbox" / "guide.md";
  WriteFile(file, kMarkdown);

  IngestFileRequest by_path = fx.Request();
  by_path.path = file.string();
  auto first = fx.runtime().IngestFile(by_path);
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_FALSE(first.value.idempotent_hit);
  EXPECT_EQ(first.value.phase, "succeeded");
  EXPECT_GT(first.value.chunk_count, 0);

  IngestFileRequest inline_request = fx.Request();
  inline_request.title = "guide.md";
  inline_request.content_override = kMarkdown;
  auto second = fx.runtime().IngestFile(inline_request);

  IngestFileRequest base64_request = fx.Request();
  // Nothing exists at this path. It only lends a name to the upload, since the bytes come from the
  // Base64 field.
  base64_request.path = "upload/guide.md";
  // "# Guide\n..." in Base64 with a line break and spaces inside.
  base64_request.content_base64 = "";
  {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string bytes = kMarkdown;
    std::string encoded;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      // Three bytes are packed into 24 bits and cut into four groups of 6. For the first three, "#
      // G" = 0x23 0x20 0x47, the groups are 8, 50, 1 and 7, which gives "IyBH". The cast to
      // unsigned char matters: a negative char would set bits outside its own place.
      const uint32_t n = static_cast<uint32_t>(
          (static_cast<unsigned char>(bytes[i]) << 16) |
          (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
          (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0));
      encoded += kAlphabet[(n >> 18) & 63];
      encoded += kAlphabet[(n >> 12) & 63];
      // A byte missing at the end of the text was packed as 0 and is shown by "=": one missing
      // byte gives one "=", two give two.
      encoded += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
      encoded += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
      // `i` moves in steps of 3, so this holds at 27, 57, 87 and so on, after each tenth group or
      // 40 characters. The decoder has to skip the whitespace here, while a field of nothing but
      // whitespace is refused in the failure table.
      if (i % 30 == 27) encoded += "\r\n \t";
    }
    base64_request.content_base64 = encoded;
  }
  auto third = fx.runtime().IngestFile(base64_request);
  for (const auto* hit : {&second, &third}) {
    ASSERT_TRUE(hit->ok()) << hit->error.message;
    EXPECT_TRUE(hit->value.idempotent_hit);
    EXPECT_EQ(hit->value.document_id, first.value.document_id);
    // A hit reports the chunks it worked on, not the ones the document has, so 0 is right for a
    // document that is already complete.
    EXPECT_EQ(hit->value.chunk_count, 0);
    EXPECT_DOUBLE_EQ(hit->value.progress, 1.0);
  }
  // The match is found after parsing, because it needs the extracted text, and before chunking, so
  // neither "chunking" nor "embedding" may appear.
  EXPECT_EQ(Phases(fx.JobHistory(second.value.id)),
            (std::vector<std::string>{"uploaded", "parsing", "succeeded"}));
  EXPECT_EQ(fx.CountRows("document"), 1);
  // Hits reuse the document and add no source, so three requests leave one new source row.
  EXPECT_EQ(fx.CountRows("knowledge_source"), sources + 1);
  EXPECT_EQ(fx.Counter("kr_ingest_ok"), 1);
  EXPECT_EQ(fx.Counter("kr_ingest_idempotent"), 2);

  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  // The query goes to the full-text index, not to the vectors, and shows that the chunks were
  // entered there in the course of the ingest.
  auto hits = store.FtsSearch("t1", {fx.base_id()}, EscapeFtsQuery("ferry timetable"), 10);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  ASSERT_FALSE(hits.value.empty());
  EXPECT_EQ(hits.value[0].document_id, first.value.document_id);

  ListChunksRequest chunks_request;
  chunks_request.principal = fx.owner();
  chunks_request.document_id = first.value.document_id;
  auto chunks = fx.runtime().ListChunks(chunks_request);
  ASSERT_TRUE(chunks.ok());
  // The short Boarding section merges into the first piece; the last
  // section is flushed at the end as a piece of its own.
  ASSERT_EQ(chunks.value.size(), 2u);
  EXPECT_EQ(chunks.value[0].section_path, "Guide");
  EXPECT_EQ(chunks.value[0].semantic_type, "heading");
  EXPECT_NE(chunks.value[0].text.find("- bring a ticket"), std::string::npos);
  // The bytes E2 80 BA are the "›" sign (U+203A) that joins the headings of a section path.
  EXPECT_EQ(chunks.value[1].section_path, "Guide \xE2\x80\xBA Fares");
  EXPECT_EQ(chunks.value[1].semantic_type, "heading");
  // `rfind` with start position 0 can match only at the very beginning, so this is a starts-with
  // check: the section line must come before the chunk's own text.
  EXPECT_EQ(chunks.value[1].text.rfind("[Section: Guide \xE2\x80\xBA Fares]\n## Fares", 0), 0u);
  EXPECT_NE(chunks.value[1].text.find("| adult | 4 |"), std::string::npos);
  // One pair of model name and dimension for each of the two chunks. The 8 is the size given to
  // the stub at the top of the test.
  EXPECT_EQ(fx.Embeddings(first.value.document_id),
            (std::vector<std::pair<std::string, int>>{{"hash-stub", 8}, {"hash-stub", 8}}));
}

// Uses the same Markdown as the test above but with little room per chunk. There the fares table
// stays in one piece with its heading and is typed "heading"; here it has to become a chunk of its
// own typed "table", still under the path of its section.
TEST(IngestPipelineTest, SmallBudgetGivesSectionPathsAndTypes) {
  IngestFixture fx(nullptr, [](KnowledgeRuntimeConfig& config) {
    config.chunk_max_chars = 40;
    config.chunk_overlap_chars = 0;
    // A minimum of 1 keeps short pieces from being merged into their neighbours, and with the
    // prefix off the section line takes nothing from the 40 characters.
    config.chunk_min_chars = 1;
    config.chunk_section_prefix = false;
  });
  auto job = fx.IngestText(kMarkdown, "guide.md");
  ASSERT_TRUE(job.ok()) << job.error.message;
  ListChunksRequest chunks_request;
  chunks_request.principal = fx.owner();
  chunks_request.document_id = job.value.document_id;
  auto chunks = fx.runtime().ListChunks(chunks_request);
  ASSERT_TRUE(chunks.ok());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const ChunkInfo& chunk : chunks.value)
    seen.emplace_back(chunk.section_path, chunk.semantic_type);
  const std::string sep = " \xE2\x80\xBA ";
  EXPECT_EQ(seen.front(), std::make_pair(std::string("Guide"), std::string("heading")));
  // Searched for, not expected at a fixed position, so the test does not depend on how many pieces
  // come before the table.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::make_pair("Guide" + sep + "Fares", std::string("table"))),
            seen.end())
      << testing::PrintToString(seen);
}

// The idempotent hit is bound to one knowledge base. If the lookup went by content alone, the
// second base would be answered with a document that belongs to the first.
TEST(IngestPipelineTest, SameTextInAnotherBaseIsIngestedAnew) {
  IngestFixture fx;
  const std::string other = fx.CreateBase("other");
  auto first = fx.IngestText("shared words");
  IngestFileRequest request = fx.Request();
  request.knowledge_base_id = other;
  request.content_override = "shared words";
  auto second = fx.runtime().IngestFile(request);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(second.value.idempotent_hit);
  EXPECT_NE(second.value.document_id, first.value.document_id);
  EXPECT_EQ(fx.CountRows("document"), 2);
}

// The two inputs differ in a byte order mark, a double space, CRLF against LF and trailing blanks.
// Cleaning brings both to "Same words\nhere", so the comparison must be made on the cleaned text
// and not on the uploaded bytes.
TEST(IngestPipelineTest, NormalisedTextDecidesTheIdempotentHit) {
  IngestFixture fx;
  auto first = fx.IngestText("Same  words\r\nhere");
  auto second = fx.IngestText("\xEF\xBB\xBFSame words\nhere  \n\n");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(second.value.idempotent_hit);
  EXPECT_EQ(fx.AuditEvents("ingest_idempotent").at(0).at("detail"),
            (json{{"kb_id", fx.base_id()},
                  {"document_id", first.value.document_id},
                  {"job_id", second.value.id}}));
}

// Three runs count here: "one", "two" and "three". The repeat and the failed run in between would
// have used up the quota by "two" if they were counted as well.
TEST(IngestPipelineTest, DailyQuotaOfThree) {
  IngestFixture fx(nullptr, [](KnowledgeRuntimeConfig& config) { config.daily_ingest_quota = 3; });
  ASSERT_TRUE(fx.IngestText("one").ok());
  ASSERT_TRUE(fx.IngestText("one").value.idempotent_hit);  // not counted
  EXPECT_FALSE(fx.IngestText("").ok());                    // failed runs are not counted
  ASSERT_TRUE(fx.IngestText("two").ok());
  ASSERT_TRUE(fx.IngestText("three").ok());
  // Taken just before the refused call: the quota is checked ahead of the job row, so the number
  // of rows must not change.
  const int64_t jobs = fx.CountRows("ingest_job");
  auto refused = fx.IngestText("four");
  EXPECT_EQ(refused.error.code, C::kQuotaExceeded);
  EXPECT_EQ(refused.error.message, "daily ingest quota");
  EXPECT_EQ(fx.CountRows("ingest_job"), jobs);
  EXPECT_EQ(fx.Counter("kr_quota_exceeded"), 1);
  EXPECT_EQ(fx.AuditEvents("ingest_quota_exceeded").at(0).at("detail"),
            (json{{"kb_id", fx.base_id()}}));
}

// The staged name is the last part of the path after either kind of slash, with characters such as
// : ? < > | * and the double quote turned into "_" and non-ASCII bytes kept. The title steps in
// when the path is empty; a path that ends in a slash gives "upload.bin" even though a title is
// set.
TEST(IngestPipelineTest, StagingNames) {
  IngestFixture fx;
  struct Case {
    std::string path;
    std::string title;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"C:\\docs\\a:b?.txt", "", "a_b_.txt"},        {"", "", "upload.bin"},
      {"", "dir/T<i>t|l*e\".md", "T_i_t_l_e_.md"},   {"folder/", "ignored.txt", "upload.bin"},
      {"/x/caf\xC3\xA9.txt", "", "caf\xC3\xA9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.title);
    IngestFileRequest request = fx.Request();
    request.path = c.path;
    request.title = c.title;
    // The path is part of the body because two cases share the name "upload.bin". Equal bodies
    // would make the second an idempotent hit, which would return the earlier document with its
    // earlier uri.
    request.content_override = "staged body " + c.name + c.path;
    auto job = fx.runtime().IngestFile(request);
    ASSERT_TRUE(job.ok()) << job.error.message;
    // The job id in front keeps uploads of the same name apart. The path is made absolute because
    // the document's uri is compared with it as text below.
    const fs::path staged =
        fs::absolute(fx.data_dir() / "ingest_staging" / (job.value.id + "_" + c.name));
    ASSERT_TRUE(fs::is_regular_file(staged));
    std::ifstream in(staged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), request.content_override);
    SqliteKrStore store;
    ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
    EXPECT_EQ(store.GetDocument(job.value.document_id).value.uri, staged.string());
  }
}

// The other two sources would fail if they were used: the path does not exist and the Base64 text
// is invalid. Success therefore shows that neither is touched once inline content is present.
TEST(IngestPipelineTest, InlineContentWinsOverBase64AndPath) {
  IngestFixture fx;
  IngestFileRequest request = fx.Request();
  request.path = (fx.data_dir() / "inbox" / "does-not-exist.md").string();
  request.content_override = "# Inline\n\nwins";
  request.content_base64 = "!!! not base64 !!!";
  request.mime = "Text/X-Markdown";
  auto job = fx.runtime().IngestFile(request);
  ASSERT_TRUE(job.ok()) << job.error.message;
  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  const DocumentRow doc = store.GetDocument(job.value.document_id).value;
  EXPECT_EQ(doc.body, "# Inline\n\nwins");
  EXPECT_EQ(doc.mime, "Text/X-Markdown");  // the caller's, unchanged
  // No title and no source name were given, and the file name in the path is not used as a title.
  EXPECT_EQ(doc.title, "upload");
  // "# Inline" is 8 bytes, the blank line adds 2 and "wins" 4, which makes 14.
  EXPECT_EQ(doc.byte_size, 14);
  EXPECT_EQ(doc.content_hash.size(), 64u);
  EXPECT_EQ(doc.status, "indexed");
}

// The document title falls back from title to source name to "upload", while the source name falls
// back from source name to title to "upload". The type comes from the extension of the path, or of
// the title when there is no path, and is "text/plain" when neither gives one.
TEST(IngestPipelineTest, NamesAndTypesFallBack) {
  IngestFixture fx;
  struct Case {
    std::string path, title, source_name, mime;
    std::string doc_title, doc_mime;
  };
  const std::vector<Case> cases = {
      {"n.md", "", "", "", "upload", "text/markdown"},
      {"", "T.csv", "", "", "T.csv", "text/csv"},
      {"", "", "Src", "", "Src", "text/plain"},
      {"p.htm", "Title", "Src", "", "Title", "text/html"},
  };
  // Opened once before the ingests, so this second connection also has to see rows that the
  // runtime commits later.
  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  const int64_t sources = fx.CountRows("knowledge_source");
  int n = 0;
  for (const Case& c : cases) {
    IngestFileRequest request = fx.Request();
    request.path = c.path;
    request.title = c.title;
    request.source_name = c.source_name;
    // The number makes each body different; a repeated body would be answered with the first
    // case's document and its title.
    request.content_override = "body " + std::to_string(n++);
    auto job = fx.runtime().IngestFile(request);
    ASSERT_TRUE(job.ok()) << job.error.message;
    const DocumentRow doc = store.GetDocument(job.value.document_id).value;
    EXPECT_EQ(doc.title, c.doc_title) << c.path << c.title;
    EXPECT_EQ(doc.mime, c.doc_mime) << c.path << c.title;
    auto listed = store.ListSources("t1", fx.base_id(), true);
    bool found = false;
    for (const KnowledgeSource& source : listed.value) {
      if (source.id == doc.source_id) {
        found = true;
        EXPECT_EQ(source.name,
                  c.source_name.empty() ? (c.title.empty() ? "upload" : c.title) : c.source_name);
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(fx.CountRows("knowledge_source"), sources + 4);  // every ingest makes a source
}

TEST(IngestPipelineTest, BadBytesAreStoredWithoutThrowing) {
  IngestFixture fx(std::make_shared<HashStubEmbeddingClient>(4));
  // Latin-1 text, an encoded surrogate in a heading (and so in the section
  // path) and a stray continuation byte.
  const std::string text = "# T\xED\xA0\x80itle\n\ncaf\xE9 au lait \x80 end.";
  auto job = fx.IngestText(text, "latin.md");
  ASSERT_TRUE(job.ok()) << job.error.message;
  // The metadata is compared as stored text and parsed here. nlohmann::json rejects invalid UTF-8
  // when it parses, so the section path must have been repaired before it was written.
  const std::vector<std::string> metadata = fx.ChunkMetadata(job.value.document_id);
  ASSERT_EQ(metadata.size(), 1u);
  const json parsed = json::parse(metadata[0]);
  EXPECT_EQ(parsed.at("semantic_type"), "heading");
  // The encoded surrogate ED A0 80 is no valid UTF-8, and each of its three bytes becomes one
  // replacement character (EF BF BD), hence three of them.
  EXPECT_EQ(parsed.at("section_path"), "T\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDitle");
  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  // The lone Latin-1 byte E9 is stored as the two-byte UTF-8 form C3 A9, so the word stays
  // readable instead of getting a replacement character.
  EXPECT_NE(store.GetDocument(job.value.document_id).value.body.find("caf\xC3\xA9"),
            std::string::npos);
}

// The text was handed over inline, so the staged copy is what a second run can read. The new
// document takes the old one's place: the id changes and the row count stays at 1. The old
// document must not count as an idempotent hit, or nothing would be built anew.
TEST(IngestPipelineTest, ReingestReadsTheStagedFile) {
  IngestFixture fx;
  auto job = fx.IngestText("text to read again", "again.txt");
  ASSERT_TRUE(job.ok());
  auto again = fx.runtime().Reingest(job.value.document_id, fx.owner());
  ASSERT_TRUE(again.ok()) << again.error.message;
  EXPECT_NE(again.value.document_id, job.value.document_id);
  EXPECT_FALSE(again.value.idempotent_hit);
  EXPECT_EQ(fx.CountRows("document"), 1);
}

// ---- Phases, progress and embeddings ---------------------------------------

TEST(IngestPipelineTest, WithoutClientTheJobGoesFromChunkingToSucceeded) {
  IngestFixture fx;
  auto job = fx.IngestText("plain words");
  ASSERT_TRUE(job.ok());
  const std::vector<JobState> history = fx.JobHistory(job.value.id);
  EXPECT_EQ(Phases(history),
            (std::vector<std::string>{"uploaded", "parsing", "chunking", "succeeded"}));
  // With no vectors to make, the steps between 0.4 and 1.0 are left out, not passed through with
  // an empty batch.
  ExpectProgress(history, {0, 0.15, 0.4, 1.0});
  EXPECT_EQ(fx.CountRows("embedding"), 0);
  EXPECT_EQ(history.back().document_id, job.value.document_id);
}

// Embeds through the hash stub; fails the batches whose number (from 1) is
// listed, throws on the batches listed in `throw_on`.
class ScriptedBatchClient : public IKrEmbeddingClient {
 public:
  ScriptedBatchClient(std::vector<int> fail_on, std::vector<int> throw_on = {})
      : fail_on_(std::move(fail_on)), throw_on_(std::move(throw_on)) {}

  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override {
    return stub_.Embed(request);
  }
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override {
    // Counted before the scripted checks, so a batch that fails or throws uses up a number too,
    // and `calls` gives the batches attempted, not the ones that succeeded.
    const int call = ++calls;
    // Notes the model of the first request in the batch, also for batches that go on to fail. The
    // vector has no lock of its own, so tests read it after the ingest has returned.
    models.push_back(requests.empty() ? "" : requests[0].model);
    if (std::find(throw_on_.begin(), throw_on_.end(), call) != throw_on_.end()) {
      throw std::runtime_error("client exploded");
    }
    if (std::find(fail_on_.begin(), fail_on_.end(), call) != fail_on_.end()) {
      // Marked as retryable, yet the call counts in the tests below show that a run does not
      // repeat the batch: it goes on to the next one.
      return KnowledgeStatusOr<std::vector<EmbedResult>>::Fail(
          KnowledgeError::Make(C::kUnavailable, "model service down", true));
    }
    return stub_.EmbedBatch(requests);
  }

  std::atomic<int> calls{0};
  std::vector<std::string> models;

 private:
  HashStubEmbeddingClient stub_{4};
  std::vector<int> fail_on_;
  std::vector<int> throw_on_;
};

// The 40 chunks go out as batches of 16, 16 and 8. Embedding starts at 0.6 and spans 0.35, so
// after 16 chunks progress is 0.6 + 0.35 * 16/40 = 0.74, after 32 it is 0.88 and after 40 it is
// 0.95. The last step to 1.0 is the finished job.
TEST(IngestPipelineTest, FortyChunksEmbedInThreeBatches) {
  auto client = std::make_shared<ScriptedBatchClient>(std::vector<int>{});
  IngestFixture fx(client, UseFixedWindows);
  auto job = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(job.ok()) << job.error.message;
  EXPECT_EQ(job.value.chunk_count, 40);
  EXPECT_EQ(client->calls, 3);
  EXPECT_EQ(client->models, (std::vector<std::string>(3, "hash-stub")));
  ExpectProgress(fx.JobHistory(job.value.id), {0, 0.15, 0.4, 0.6, 0.74, 0.88, 0.95, 1.0});
  EXPECT_EQ(fx.Embeddings(job.value.document_id).size(), 40u);
  EXPECT_EQ(fx.Counter("kr_chunks"), 40);
  EXPECT_EQ(fx.AuditEvents("ingest_ok").at(0).at("detail"),
            (json{{"kb_id", fx.base_id()},
                  {"document_id", job.value.document_id},
                  {"job_id", job.value.id},
                  {"chunk_count", 40}}));
}

// A failed batch costs its own vectors and nothing else: 40 - 16 = 24 are stored and the job still
// succeeds. No progress is written for the failed batch, so 0.88 is missing from the list, but the
// third batch still reaches 0.95 because progress follows the position in the document and not the
// number of vectors.
TEST(IngestPipelineTest, AFailedBatchIsAuditedAndSkipped) {
  auto client = std::make_shared<ScriptedBatchClient>(std::vector<int>{2});
  IngestFixture fx(client, [](KnowledgeRuntimeConfig& config) {
    UseFixedWindows(config);
    config.embedding_model = "my-model";
  });
  auto job = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(job.ok()) << job.error.message;
  EXPECT_EQ(job.value.phase, "succeeded");
  EXPECT_EQ(client->models, (std::vector<std::string>(3, "my-model")));
  ExpectProgress(fx.JobHistory(job.value.id), {0, 0.15, 0.4, 0.6, 0.74, 0.95, 1.0});
  EXPECT_EQ(fx.Embeddings(job.value.document_id).size(), 24u);
  const std::vector<json> failures = fx.AuditEvents("embed_batch_fail");
  ASSERT_EQ(failures.size(), 1u);
  // `off` is the index of the batch's first chunk and `n` its size, so this entry stands for
  // chunks 16 to 31.
  EXPECT_EQ(failures[0].at("detail"), (json{{"document_id", job.value.document_id},
                                            {"off", 16},
                                            {"n", 16},
                                            {"err", "model service down"}}));
  EXPECT_EQ(failures[0].at("tenant_id"), "t1");
}

// Every batch of the first upload fails (the model service is down): the
// document is indexed without vectors. The same content again embeds the
// missing chunks instead of answering only the idempotent hit, and says how
// many in chunk_count; once complete, a further upload embeds nothing.
TEST(IngestPipelineTest, AnIdenticalUploadFillsTheMissingVectors) {
  // The numbers run across uploads: 1 to 3 are the batches of the first upload and fail, 4 to 6
  // belong to the second and succeed.
  auto client = std::make_shared<ScriptedBatchClient>(std::vector<int>{1, 2, 3});
  IngestFixture fx(client, UseFixedWindows);
  auto first = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_EQ(first.value.phase, "succeeded");
  EXPECT_TRUE(fx.Embeddings(first.value.document_id).empty());

  auto second = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(second.ok()) << second.error.message;
  // Still reported as a hit, since the document is reused; the work done shows in `chunk_count`
  // and in the "embedding" phase.
  EXPECT_TRUE(second.value.idempotent_hit);
  EXPECT_EQ(second.value.document_id, first.value.document_id);
  EXPECT_EQ(second.value.phase, "succeeded");
  EXPECT_EQ(second.value.chunk_count, 40);
  EXPECT_EQ(fx.Embeddings(first.value.document_id).size(), 40u);
  EXPECT_EQ(client->calls, 6);
  const std::vector<JobState> history = fx.JobHistory(second.value.id);
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const JobState& state) { return state.phase == "embedding"; }));
  EXPECT_EQ(fx.AuditEvents("ingest_vectors_filled").at(0).at("detail"),
            (json{{"kb_id", fx.base_id()},
                  {"document_id", first.value.document_id},
                  {"job_id", second.value.id},
                  {"chunk_count", 40}}));

  auto third = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value.idempotent_hit);
  EXPECT_EQ(third.value.chunk_count, 0);
  // The count stays at 6, which shows that a complete document does not reach the client at all.
  EXPECT_EQ(client->calls, 6);
  EXPECT_EQ(fx.CountRows("document"), 1);
}

// Only the chunks without a vector are embedded again.
TEST(IngestPipelineTest, AFillEmbedsOnlyTheChunksThatLackAVector) {
  // Batch 2 fails, so chunks 16 to 31 are left without vectors and fit into a single batch at the
  // second upload.
  auto client = std::make_shared<ScriptedBatchClient>(std::vector<int>{2});
  IngestFixture fx(client, UseFixedWindows);
  auto first = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(fx.Embeddings(first.value.document_id).size(), 24u);
  auto second = fx.IngestText(FortyWindowText());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value.chunk_count, 16);
  EXPECT_EQ(client->calls, 4);  // three for the first upload, one batch of 16 now
  EXPECT_EQ(fx.Embeddings(first.value.document_id).size(), 40u);
}

// Answers every batch with one result too few.
class ShortBatchClient : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override { return {}; }
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override {
    // Needs at least one request: with an empty batch the unsigned size would wrap around. The
    // answer has status Ok, so the caller can notice the problem only by comparing the counts.
    return KnowledgeStatusOr<std::vector<EmbedResult>>::Ok(
        std::vector<EmbedResult>(requests.size() - 1));
  }
};

// With a count that does not match, results cannot be paired with chunks, so the batch is dropped
// as a whole and audited like a failed one. The document stays searchable by text and is
// "indexed".
TEST(IngestPipelineTest, AWrongResultCountIsASizeMismatch) {
  IngestFixture fx(std::make_shared<ShortBatchClient>());
  auto job = fx.IngestText("a few words");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(fx.AuditEvents("embed_batch_fail").at(0).at("detail").at("err"), "size_mismatch");
  EXPECT_EQ(fx.CountRows("embedding"), 0);
  SqliteKrStore store;
  ASSERT_TRUE(store.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  EXPECT_EQ(store.GetDocument(job.value.document_id).value.status, "indexed");
}

// Fixed windows do not look at structure, so even a text with a heading gets an empty section path
// and the type "body". The metadata is compared as exact text: nlohmann::json sorts keys by name
// and writes no spaces by default.
TEST(IngestPipelineTest, FixedWindowMetadataText) {
  IngestFixture fx(nullptr,
                   [](KnowledgeRuntimeConfig& config) { config.chunk_strategy = "fixed"; });
  auto job = fx.IngestText("# Heading\n\nbody");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(fx.ChunkMetadata(job.value.document_id),
            (std::vector<std::string>{
                R"({"section_path":"","semantic_type":"body","strategy":"fixed"})"}));

  // The strategy is recorded as the configuration spells it, capital letter included.
  IngestFixture spelled(nullptr,
                        [](KnowledgeRuntimeConfig& config) { config.chunk_strategy = "Sliding"; });
  auto other = spelled.IngestText("text");
  EXPECT_EQ(json::parse(spelled.ChunkMetadata(other.value.document_id).at(0)).at("strategy"),
            "Sliding");

  // An empty setting is recorded under the name of the default, "semantic", and not as an empty
  // string.
  IngestFixture unset(nullptr,
                      [](KnowledgeRuntimeConfig& config) { config.chunk_strategy.clear(); });
  auto third = unset.IngestText("text");
  EXPECT_EQ(json::parse(unset.ChunkMetadata(third.value.document_id).at(0)).at("strategy"),
            "semantic");
}

// ---- The runtime mutex -----------------------------------------------------

// Holds its first batch until told, reporting that it got there.
class GateClient : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override {
    return stub_.Embed(request);
  }
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override {
    // The counter also protects the promises: `set_value` and `get_future` may each be used once,
    // and a second use throws std::future_error. Later batches go straight to the stub.
    if (calls++ == 0) {
      entered.set_value();
      release.get_future().wait();
    }
    return stub_.EmbedBatch(requests);
  }

  std::atomic<int> calls{0};
  // Set from the ingest thread when the first batch arrives. A test that has waited for it knows
  // the run is inside the embedding step.
  std::promise<void> entered;
  // Must be set by the test. Until then the ingest thread stays blocked, and so does the
  // destructor of the std::async future that runs it.
  std::promise<void> release;

 private:
  HashStubEmbeddingClient stub_{4};
};

// Two runtimes on one SQLite file. The first runs an ingest that stays in
// one phase for longer than the clean-up's staleness; the second ingests
// again and again meanwhile, running its clean-up each time. The long run's
// job keeps being stamped, so the other runtime never takes it: it ends
// "succeeded", indexed, with its staged source file still there.
TEST(IngestPipelineTest, ALongIngestSurvivesTheCleanUpsOfAnotherRuntime) {
  auto client = std::make_shared<GateClient>();
  IngestFixture fx(client);
  KnowledgeRuntimeConfig config;
  config.data_dir = fx.data_dir().string();
  KnowledgeRuntimeDependencies deps;
  // This runtime has a client of its own without a gate; sharing the other one would mix its
  // batches into the count that decides who is held.
  deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(4);
  KnowledgeRuntimeImpl other(config, std::move(deps));
  ASSERT_TRUE(other.EnsureSchema().ok());

  auto long_run =
      std::async(std::launch::async, [&] { return fx.IngestText("the long ingest", "long.txt"); });
  // The clock starts only after the long run has reached the gate, so the whole waiting time falls
  // into its one phase.
  client->entered.get_future().wait();
  // Five seconds beyond the limit, so a job stamped only on entering the phase would look stale to
  // the other runtime before the loop ends.
  const auto held_until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kIngestStaleAfterMs + 5000);
  int others = 0;
  while (std::chrono::steady_clock::now() < held_until) {
    IngestFileRequest request = fx.Request();
    // A new text in each round makes a real ingest with a document of its own, which the final
    // count of `others + 1` relies on.
    request.content_override = "another runtime's text " + std::to_string(others);
    request.path = "other" + std::to_string(others) + ".txt";
    const auto job = other.IngestFile(request);
    // EXPECT and not ASSERT: leaving the test here would skip the release below, and the future's
    // destructor would then wait without end.
    EXPECT_TRUE(job.ok()) << job.error.message;
    ++others;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  client->release.set_value();
  const auto done = long_run.get();
  ASSERT_TRUE(done.ok()) << done.error.message;
  EXPECT_EQ(done.value.phase, "succeeded");
  SqliteKrStore reader;
  ASSERT_TRUE(reader.Open((fx.data_dir() / "edge.sqlite").string()).ok());
  const auto document = reader.GetDocument(done.value.document_id);
  ASSERT_TRUE(document.ok()) << document.error.message;
  EXPECT_EQ(document.value.status, "indexed");
  EXPECT_TRUE(std::filesystem::exists(document.value.uri)) << document.value.uri;
  // The history is searched as well as the final state, because a job taken over for a moment
  // could still end as "succeeded".
  for (const JobState& state : fx.JobHistory(done.value.id)) {
    EXPECT_NE(state.error, "ingest interrupted");
  }
  EXPECT_EQ(fx.CountRows("document"), others + 1);
}

// The first run is held inside its embedding call while it has the runtime. The second has to wait
// before it writes its job row, so the row count shows the order without a look at the lock.
TEST(IngestPipelineTest, TwoThreadsIngestOneAfterTheOther) {
  auto client = std::make_shared<GateClient>();
  IngestFixture fx(client);
  auto first = std::async(std::launch::async, [&] { return fx.IngestText("first text"); });
  client->entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return fx.IngestText("second text"); });
  // While the first run holds the runtime, the second makes no job row.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Does not end the test on failure, so the gate is opened in any case and both threads can
  // finish.
  EXPECT_EQ(fx.CountRows("ingest_job"), 1);
  client->release.set_value();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  EXPECT_EQ(fx.CountRows("ingest_job"), 2);
  EXPECT_EQ(fx.CountRows("document"), 2);
}

TEST(IngestPipelineTest, AThrowingBodyReleasesTheMutex) {
  // No batch is set to fail and batch 1 is set to throw. The text of the second ingest is batch 2
  // and passes.
  auto client = std::make_shared<ScriptedBatchClient>(std::vector<int>{}, std::vector<int>{1});
  IngestFixture fx(client);
  auto thrown = fx.IngestText("first text");
  EXPECT_EQ(thrown.error.code, C::kInternal);
  // The exception does not reach the caller: it comes back as an internal error that carries the
  // exception's own text.
  EXPECT_EQ(thrown.error.message, "client exploded");
  // Run on another thread because a recursive mutex would let the first thread in again even if it
  // had never been released.
  auto next = std::async(std::launch::async, [&] { return fx.IngestText("second text"); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get().ok());
}

}  // namespace
}  // namespace vexa::modules::knowledge
