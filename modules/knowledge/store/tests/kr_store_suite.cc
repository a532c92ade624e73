/*
 * Checks a knowledge store only through its IKrStore interface, so one set of expectations holds
 * for whichever backend the test parameter supplies. SetUp opens a fresh store in its own scratch
 * directory for a test, and AddBase and then AddDocument fill it with rows whose ids, titles and
 * hashes follow from the document id, which is how later assertions can name them. Where stores
 * may rightly differ, such as rank direction, NUL bytes or unquoted queries, flags from backend()
 * choose the expected answer instead of a separate test. The later tests build on the same rows to
 * cover cascades, search, grants, quotas, threads, stores without a connection and units of
 * several writes.
 */
#include "kr_store_suite.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge::testing {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The scratch directory has to exist first because the store is opened on its path. A fatal
// failure here makes GoogleTest skip the test body, so the tests can call store() without checking
// for null, while TearDown still runs.
void KrStoreSuite::SetUp() {
  scratch_ = std::make_unique<ScratchDir>();
  store_ = backend().open_fresh(scratch_->path());
  ASSERT_NE(store_, nullptr);
}

// Releases in the reverse order of SetUp: the store goes while the directory it was opened in
// still exists. Swapping the two lines would take the directory object away from under an open
// store.
void KrStoreSuite::TearDown() {
  store_.reset();
  scratch_.reset();
}

// Seeds one base with created_at_ms fixed at 1000, so tests can tell later that an update left it
// alone. updated_at_ms is the caller's choice because the order of ListBases depends on it. The
// ASSERT ends only this helper, not the calling test, though the failure is still recorded.
void KrStoreSuite::AddBase(const std::string& id, const std::string& tenant,
                           const std::string& visibility, const std::string& status,
                           int64_t updated_at_ms) {
  KnowledgeBase base;
  base.id = id;
  base.tenant_id = tenant;
  base.name = "base " + id;
  base.visibility = visibility;
  base.status = status;
  base.created_at_ms = 1000;
  base.updated_at_ms = updated_at_ms;
  auto inserted = store().InsertBase(base);
  ASSERT_TRUE(inserted.ok()) << inserted.error.message;
}

// Seeds a document together with its source and, for each text, a chunk, a search entry, an object
// and an embedding, parents before children. With doc_id "d1" the second text gets chunk "d1-c1"
// and object "d1-o1", the title is "title d1" and the hash is "hash-d1". An empty texts list
// leaves a document without chunks, which the listing tests use.
void KrStoreSuite::AddDocument(const std::string& doc_id, const std::string& kb_id,
                               const std::string& tenant, const std::vector<std::string>& texts,
                               const std::string& status, int64_t created_at_ms) {
  // Documents of one base share the source "src-" plus the base id. A second call for the same
  // base therefore inserts an existing id, which works only because InsertSource replaces that
  // row; it also puts the source's defaults back, so a test that customises this source must do so
  // after its last AddDocument.
  const std::string source_id = "src-" + kb_id;
  auto source = store().InsertSource(source_id, kb_id, tenant, "default-indexed");
  ASSERT_TRUE(source.ok()) << source.error.message;
  DocumentRow doc;
  doc.id = doc_id;
  doc.knowledge_base_id = kb_id;
  doc.source_id = source_id;
  doc.tenant_id = tenant;
  doc.title = "title " + doc_id;
  doc.content_hash = "hash-" + doc_id;
  doc.status = status;
  doc.created_at_ms = created_at_ms;
  doc.updated_at_ms = created_at_ms;
  auto inserted = store().InsertDocument(doc);
  ASSERT_TRUE(inserted.ok()) << inserted.error.message;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string chunk_id = doc_id + "-c" + std::to_string(i);
    const std::string object_id = doc_id + "-o" + std::to_string(i);
    ASSERT_TRUE(
        store()
            .InsertChunk(chunk_id, doc_id, kb_id, tenant, static_cast<int>(i), texts[i], 10, "{}")
            .ok());
    ASSERT_TRUE(store().InsertFts(texts[i], chunk_id, doc_id, kb_id, tenant).ok());
    KnowledgeObject obj;
    obj.id = object_id;
    obj.knowledge_base_id = kb_id;
    obj.source_id = source_id;
    obj.tenant_id = tenant;
    obj.type = "passage";
    obj.title = doc.title;
    obj.text = texts[i];
    obj.document_id = doc_id;
    obj.chunk_id = chunk_id;
    ASSERT_TRUE(store().InsertObject(obj).ok());
    // Dimension 3 matches the three floats given, so the vector loads back whole. Its first
    // component is the chunk's position, which makes the vectors of one document differ: chunk 0
    // gets {0, 1, -0.5} and chunk 2 gets {2, 1, -0.5}.
    ASSERT_TRUE(store()
                    .InsertEmbedding(chunk_id, object_id, "m", 3,
                                     {static_cast<float>(i), 1.0f, -0.5f}, 2000)
                    .ok());
  }
}

namespace {

// Builds the caller whose rights are being asked. Without roles, only grants to the user or the
// tenant, or the base's visibility, can let this principal in.
Principal Who(const std::string& tenant, const std::string& user,
              std::vector<std::string> roles = {}) {
  Principal principal;
  principal.tenant_id = tenant;
  principal.user_id = user;
  principal.roles = std::move(roles);
  return principal;
}

// Keeps the order of the hits, so a caller that compares with ElementsAre also checks the ranking.
// Callers that don't care about order sort the result or use UnorderedElementsAre.
std::vector<std::string> HitChunkIds(const std::vector<FtsHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

// Texts that must come back byte for byte: quotes, statement separators,
// placeholders, zero bytes, non-ASCII, and empty text.
const std::vector<std::string>& AwkwardTexts() {
  // Built once and returned by reference, so an index into it means the same text throughout the
  // test. The text with zero bytes is given its length, 4 + 1 + 4 + 1 + 6 = 16; built from the
  // bare literal it would end after "zero" and hold no NUL at all.
  static const std::vector<std::string> texts = {
      "plain",
      "it's a 'quoted' \"value\"",
      "x'); DROP TABLE chunk; --",
      "$1 ?1 :name @p",
      std::string("zero\0byte\0inside", 16),
      "中文 العربية émoji 😀",
      "",
  };
  return texts;
}

}  // namespace

// ---- Records ----

TEST_P(KrStoreSuite, RecordsRoundTripAwkwardText) {
  // This base owns the sources, documents, chunks and objects of all the rounds, while each round
  // also inserts a base of its own to test the base's text fields. Filing the sources under one
  // base lets a single ListSources call at the end see all of them.
  AddBase("kb", "t1");
  int n = 0;
  size_t stored = 0;
  for (const auto& text : AwkwardTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The number is taken before the NUL case can skip the round, so a suffix stays equal to the
    // text's position in AwkwardTexts even after a skip. The check of the sources after the loop
    // relies on that.
    const std::string suffix = std::to_string(n++);
    // A backend that can't hold NUL bytes in text must refuse the row outright, not cut the text
    // short. The refusal names the operation, and the GetBase that follows shows that no partial
    // row was left behind.
    if (backend().nul_text_refused && text.find('\0') != std::string::npos) {
      KnowledgeBase base;
      base.id = "kb-" + suffix;
      base.tenant_id = "t1";
      base.name = "n";
      base.description = text;
      const auto refused = store().InsertBase(base);
      EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kInternal);
      EXPECT_EQ(refused.error.message, "InsertBase: text holds a NUL byte");
      EXPECT_EQ(store().GetBase(base.id).error.code, KnowledgeErrorCode::kNotFound);
      continue;
    }
    // Counts only the rounds that store their rows. With 7 texts, a backend that refuses NUL ends
    // at 6 and the others at 7, which is the number of sources expected after the loop.
    ++stored;

    KnowledgeBase base;
    base.id = "kb-" + suffix;
    base.tenant_id = "t1";
    base.name = "n" + text;
    base.description = text;
    base.visibility = "private";
    base.embedding_model_id = text;
    base.status = "active";
    // The two times differ and are larger than 32 bits can hold, so the checks below catch swapped
    // columns as well as a narrowed integer.
    base.created_at_ms = 1700000000123;
    base.updated_at_ms = 1700000000456;
    base.created_by = text;
    ASSERT_TRUE(store().InsertBase(base).ok());
    auto got_base = store().GetBase(base.id);
    ASSERT_TRUE(got_base.ok()) << got_base.error.message;
    EXPECT_EQ(got_base.value.description, text);
    EXPECT_EQ(got_base.value.embedding_model_id, text);
    EXPECT_EQ(got_base.value.created_by, text);
    EXPECT_EQ(got_base.value.name, base.name);
    EXPECT_EQ(got_base.value.created_at_ms, 1700000000123);
    EXPECT_EQ(got_base.value.updated_at_ms, 1700000000456);

    KnowledgeSource source;
    source.id = "src-" + suffix;
    source.knowledge_base_id = "kb";
    source.tenant_id = "t1";
    source.name = "s" + text;
    source.mode = "REMOTE";
    source.connector_json = text;
    source.version = 3;
    ASSERT_TRUE(store().UpsertSource(source).ok());

    DocumentRow doc;
    doc.id = "doc-" + suffix;
    doc.knowledge_base_id = "kb";
    doc.source_id = source.id;
    doc.tenant_id = "t1";
    doc.title = text;
    doc.mime = "text/plain";
    doc.uri = text;
    // 2^40 doesn't fit in 32 bits, so a store that binds or reads the size as an int would fail
    // the comparison below. The sync revision of 2^33 further down does the same for its own
    // column.
    doc.byte_size = int64_t{1} << 40;
    doc.content_hash = "h" + suffix;
    doc.status = "indexed";
    doc.error = text;
    doc.created_at_ms = 5;
    doc.updated_at_ms = 6;
    doc.body = text;
    ASSERT_TRUE(store().InsertDocument(doc).ok());
    auto got_doc = store().GetDocument(doc.id);
    ASSERT_TRUE(got_doc.ok()) << got_doc.error.message;
    EXPECT_EQ(got_doc.value.title, text);
    EXPECT_EQ(got_doc.value.uri, text);
    EXPECT_EQ(got_doc.value.error, text);
    EXPECT_EQ(got_doc.value.body, text);
    EXPECT_EQ(got_doc.value.byte_size, int64_t{1} << 40);
    EXPECT_EQ(got_doc.value.source_id, source.id);

    // The chunk text carries a "c" in front, so it is non-empty even for the empty sample, while
    // metadata_json takes the sample bare. Between them the two columns cover both empty and
    // non-empty text. The ordinal 4 shows that a position is stored as given, not counted from the
    // rows present.
    ASSERT_TRUE(
        store().InsertChunk("chk-" + suffix, doc.id, "kb", "t1", 4, "c" + text, 9, text).ok());
    auto chunks = store().ListChunks(doc.id);
    ASSERT_TRUE(chunks.ok());
    ASSERT_EQ(chunks.value.size(), 1u);
    EXPECT_EQ(chunks.value[0].text, "c" + text);
    EXPECT_EQ(chunks.value[0].metadata_json, text);
    EXPECT_EQ(chunks.value[0].ordinal, 4);

    KnowledgeObject obj;
    obj.id = "obj-" + suffix;
    obj.knowledge_base_id = "kb";
    obj.source_id = source.id;
    obj.tenant_id = "t1";
    obj.type = "passage";
    obj.title = text;
    obj.text = "o" + text;
    obj.document_id = doc.id;
    obj.chunk_id = "chk-" + suffix;
    obj.revision = 7;
    obj.quality_score = 0.25;
    obj.created_at_ms = 77;
    ASSERT_TRUE(store().InsertObject(obj).ok());
    auto got_obj = store().GetObject(obj.id);
    ASSERT_TRUE(got_obj.ok());
    EXPECT_EQ(got_obj.value.title, text);
    EXPECT_EQ(got_obj.value.text, "o" + text);
    EXPECT_EQ(got_obj.value.revision, 7);
    EXPECT_DOUBLE_EQ(got_obj.value.quality_score, 0.25);
    EXPECT_EQ(got_obj.value.created_at_ms, 77);

    IngestJob job;
    job.id = "job-" + suffix;
    job.tenant_id = "t1";
    job.document_id = doc.id;
    job.knowledge_base_id = "kb";
    job.phase = "parsing";
    job.progress = 0.5;
    job.error = text;
    job.created_at_ms = 8;
    job.updated_at_ms = 9;
    // These two fields are set to values other than those expected back, so the checks below prove
    // that the job row doesn't carry them. A caller that needs them has to keep them outside the
    // store.
    job.idempotent_hit = true;
    job.chunk_count = 7;
    ASSERT_TRUE(store().InsertJob(job).ok());
    auto got_job = store().GetJob(job.id);
    ASSERT_TRUE(got_job.ok());
    EXPECT_EQ(got_job.value.error, text);
    EXPECT_EQ(got_job.value.phase, "parsing");
    EXPECT_DOUBLE_EQ(got_job.value.progress, 0.5);
    EXPECT_FALSE(got_job.value.idempotent_hit);  // not stored
    EXPECT_EQ(got_job.value.chunk_count, 0);     // not stored

    SyncStateRow sync;
    sync.knowledge_base_id = "kb-" + suffix;
    sync.revision = int64_t{1} << 33;
    sync.last_pack_id = text;
    sync.updated_at_ms = 10;
    ASSERT_TRUE(store().UpsertSyncState(sync).ok());
    auto got_sync = store().GetSyncState(sync.knowledge_base_id);
    ASSERT_TRUE(got_sync.ok());
    EXPECT_EQ(got_sync.value.last_pack_id, text);
    EXPECT_EQ(got_sync.value.revision, int64_t{1} << 33);
  }

  // UpsertSource has no single look-up in this test, so the sources are checked here in one
  // listing. Asking without inactive ones also shows that a source whose status was left at its
  // default counts as active.
  auto sources = store().ListSources("t1", "kb", false);
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources.value.size(), stored);
  for (const auto& source : sources.value) {
    // Strips the four characters of "src-" to get back the text's index: "src-5" gives 5. Listing
    // order therefore doesn't matter, and a refused text leaves a gap in the numbers without
    // shifting the later ones.
    const size_t index = std::stoul(source.id.substr(4));
    EXPECT_EQ(source.connector_json, AwkwardTexts()[index]);
    EXPECT_EQ(source.version, 3);
  }
}

// Sends values for columns an update must leave alone as well as for those it may change. For a
// base the tenant, the creation time and the creator stay as inserted, and for a job the creation
// time does, so a caller can pass a half-filled record without moving a base to another tenant.
TEST_P(KrStoreSuite, UpdatesReplaceOnlyTheirFields) {
  AddBase("kb", "t1");
  KnowledgeBase update;
  update.id = "kb";
  update.tenant_id = "t-other";  // never written by UpdateBase
  update.name = "renamed";
  update.description = "d";
  update.visibility = "tenant";
  update.embedding_model_id = "emb";
  update.status = "inactive";
  update.updated_at_ms = 5000;
  update.created_by = "nobody";
  ASSERT_TRUE(store().UpdateBase(update).ok());
  auto base = store().GetBase("kb");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base.value.tenant_id, "t1");
  EXPECT_EQ(base.value.name, "renamed");
  EXPECT_EQ(base.value.visibility, "tenant");
  EXPECT_EQ(base.value.status, "inactive");
  EXPECT_EQ(base.value.updated_at_ms, 5000);
  EXPECT_EQ(base.value.created_at_ms, 1000);
  EXPECT_EQ(base.value.created_by, "");

  // UpdateBase reports a missing row, unlike UpdateJob and UpdateDocumentStatus below, which
  // succeed without changing anything. Callers of those two can't take success as proof that the
  // row exists.
  update.id = "kb-missing";
  auto missing = store().UpdateBase(update);
  EXPECT_EQ(missing.error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(missing.error.message, "knowledge base not found");

  // Updates of jobs and document status that match no row change nothing.
  IngestJob job;
  job.id = "job-missing";
  EXPECT_TRUE(store().UpdateJob(job).ok());
  EXPECT_TRUE(store().UpdateDocumentStatus("doc-missing", "failed", "x").ok());

  AddDocument("doc", "kb", "t1", {"alpha"}, "chunking");
  job.id = "job";
  job.tenant_id = "t1";
  job.knowledge_base_id = "kb";
  job.phase = "uploaded";
  job.created_at_ms = 1;
  job.updated_at_ms = 1;
  ASSERT_TRUE(store().InsertJob(job).ok());
  // The job was inserted without a document and gets one only now, so document_id is among the
  // columns UpdateJob writes. A job can thus be recorded before its document is known.
  job.document_id = "doc";
  job.phase = "succeeded";
  job.progress = 1.0;
  job.error = "none";
  job.updated_at_ms = 99;
  job.created_at_ms = 12345;  // never written by UpdateJob
  ASSERT_TRUE(store().UpdateJob(job).ok());
  auto got_job = store().GetJob("job");
  ASSERT_TRUE(got_job.ok());
  EXPECT_EQ(got_job.value.document_id, "doc");
  EXPECT_EQ(got_job.value.phase, "succeeded");
  EXPECT_EQ(got_job.value.updated_at_ms, 99);
  EXPECT_EQ(got_job.value.created_at_ms, 1);

  // UpdateDocumentStatus takes no time from its caller, so the store stamps the row itself. The
  // stamp must fall between a clock reading taken before the call and one taken after the read,
  // which holds only if the store's clock keeps step with NowMs.
  const int64_t before = NowMs();
  ASSERT_TRUE(store().UpdateDocumentStatus("doc", "failed", "parse error").ok());
  auto doc = store().GetDocument("doc");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value.status, "failed");
  EXPECT_EQ(doc.value.error, "parse error");
  EXPECT_GE(doc.value.updated_at_ms, before);
  EXPECT_LE(doc.value.updated_at_ms, NowMs());
}

// A look-up that finds nothing answers kNotFound with a fixed phrase and isn't retryable, since
// asking again can't help. The phrases are compared whole, so changing the wording in one backend
// breaks this test.
TEST_P(KrStoreSuite, MissingRowsAreNotFoundWithTheirPhrase) {
  struct Case {
    const char* what;
    KnowledgeError error;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"GetBase", store().GetBase("x").error, "knowledge base not found"},
      {"GetDocument", store().GetDocument("x").error, "document not found"},
      {"GetObject", store().GetObject("x").error, "object not found"},
      {"GetJob", store().GetJob("x").error, "job not found"},
      {"FindDocumentByHash", store().FindDocumentByHash("t", "kb", "h").error, "no hash match"},
      {"FindDocumentIdByTitle", store().FindDocumentIdByTitle("t", "kb", "t").error,
       "no title match"},
      {"FindObjectIdByChunk", store().FindObjectIdByChunk("x").error, "object for chunk not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.code, KnowledgeErrorCode::kNotFound);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_FALSE(c.error.retryable);
  }
  // Sync state is the exception: a base without a row is a valid starting point, so the call
  // succeeds with the id that was asked for, revision 0 and an empty pack id. Callers can't tell
  // "no row" from "revision 0" by the status.
  auto sync = store().GetSyncState("never-synced");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync.value.knowledge_base_id, "never-synced");
  EXPECT_EQ(sync.value.revision, 0);
  EXPECT_EQ(sync.value.last_pack_id, "");
  EXPECT_EQ(sync.value.updated_at_ms, 0);
}

// InsertBase must insert and not replace. The error alone wouldn't prove that, so the name is read
// back and must still be the first one, "base kb", rather than "again".
TEST_P(KrStoreSuite, DuplicateIdIsAnInternalError) {
  AddBase("kb", "t1");
  KnowledgeBase again;
  again.id = "kb";
  again.tenant_id = "t1";
  again.name = "again";
  auto result = store().InsertBase(again);
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_FALSE(result.error.retryable);
  EXPECT_EQ(store().GetBase("kb").value.name, "base kb");
}

// Without inactive bases the status must equal "active" exactly, so both "inactive" and "Active"
// drop out and the times 300 and 100 give new, old. With them the order is 400, 300, 200, 100. The
// row of t2 has the latest time of all and must appear in neither list.
TEST_P(KrStoreSuite, ListBasesFiltersTenantAndStatusNewestFirst) {
  AddBase("old", "t1", "private", "active", 100);
  AddBase("new", "t1", "private", "active", 300);
  AddBase("off", "t1", "private", "inactive", 200);
  AddBase("Active-case", "t1", "private", "Active", 400);
  AddBase("other", "t2", "private", "active", 500);
  auto active = store().ListBases("t1", false);
  ASSERT_TRUE(active.ok());
  std::vector<std::string> ids;
  for (const auto& b : active.value) ids.push_back(b.id);
  EXPECT_THAT(ids, ElementsAre("new", "old"));

  auto all = store().ListBases("t1", true);
  ASSERT_TRUE(all.ok());
  ids.clear();
  for (const auto& b : all.value) ids.push_back(b.id);
  EXPECT_THAT(ids, ElementsAre("Active-case", "new", "off", "old"));
}

// ---- Sources ----

TEST_P(KrStoreSuite, UpsertSourceReplacesItsOwnRowAndStoresVersionAtLeastOne) {
  AddBase("kb", "t1");
  KnowledgeSource source;
  source.id = "src";
  source.knowledge_base_id = "kb";
  source.tenant_id = "t1";
  source.name = "first";
  // A version below 1 is stored as 1: the 0 here and the -4 further down both read back as 1. The
  // type and mode are left unset, which pins the defaults "DOCUMENT" and "INDEXED" that the
  // listing shows.
  source.version = 0;
  ASSERT_TRUE(store().UpsertSource(source).ok());
  auto listed = store().ListSources("t1", "kb", true);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].version, 1);
  EXPECT_EQ(listed.value[0].type, "DOCUMENT");
  EXPECT_EQ(listed.value[0].mode, "INDEXED");

  source.name = "second";
  source.type = "WEB";
  source.mode = "HYBRID";
  source.status = "inactive";
  source.connector_json = R"({"url":"http://127.0.0.1:1"})";
  source.version = -4;
  // The id, base and tenant match the stored row, so this replaces it instead of adding a second
  // one. The list must ask for inactive sources too, because the new status would otherwise hide
  // the row.
  ASSERT_TRUE(store().UpsertSource(source).ok());
  listed = store().ListSources("t1", "kb", true);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "second");
  EXPECT_EQ(listed.value[0].type, "WEB");
  EXPECT_EQ(listed.value[0].mode, "HYBRID");
  EXPECT_EQ(listed.value[0].status, "inactive");
  EXPECT_EQ(listed.value[0].connector_json, source.connector_json);
  EXPECT_EQ(listed.value[0].version, 1);

  // InsertSource of an existing id puts the defaults back.
  ASSERT_TRUE(store().InsertSource("src", "kb", "t1", "third").ok());
  // Asking without inactive sources is part of the check: the row was inactive before
  // InsertSource, so its presence here shows that the status went back to active along with the
  // mode and the connector.
  listed = store().ListSources("t1", "kb", false);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "third");
  EXPECT_EQ(listed.value[0].mode, "INDEXED");
  EXPECT_EQ(listed.value[0].connector_json, "");
}

// A source id is unique across bases and tenants, so an upsert must compare the owner before it
// replaces a row. Both the base and the tenant have to match; the third case shares the base and
// differs only in the tenant, and it too must end in kConflict.
TEST_P(KrStoreSuite, UpsertSourceNeverRewritesAnotherBasesSource) {
  AddBase("kb-a", "t1");
  AddBase("kb-b", "t1");
  AddBase("kb-c", "t2");
  KnowledgeSource victim;
  victim.id = "src";
  victim.knowledge_base_id = "kb-a";
  victim.tenant_id = "t1";
  victim.name = "victim";
  victim.mode = "REMOTE";
  victim.connector_json = R"({"url":"http://127.0.0.1:9"})";
  ASSERT_TRUE(store().UpsertSource(victim).ok());

  struct Case {
    const char* what;
    const char* kb;
    const char* tenant;
  };
  for (const Case& c : {Case{"cross-base", "kb-b", "t1"}, Case{"cross-tenant", "kb-c", "t2"},
                        Case{"same base, other tenant", "kb-a", "t2"}}) {
    SCOPED_TRACE(c.what);
    KnowledgeSource attack = victim;
    attack.knowledge_base_id = c.kb;
    attack.tenant_id = c.tenant;
    attack.name = "attacker";
    attack.connector_json = R"({"url":"http://attacker.invalid"})";
    auto result = store().UpsertSource(attack);
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kConflict);
    EXPECT_EQ(result.error.message, "source id in use by another knowledge base");
  }
  // The conflict must also leave the stored row alone, above all connector_json, which holds where
  // the source connects to. The two bases named in the refused calls must not have gained a source
  // either.
  auto listed = store().ListSources("t1", "kb-a", true);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "victim");
  EXPECT_EQ(listed.value[0].connector_json, victim.connector_json);
  EXPECT_TRUE(store().ListSources("t1", "kb-b", true).value.empty());
  EXPECT_TRUE(store().ListSources("t2", "kb-c", true).value.empty());
}

TEST_P(KrStoreSuite, ListSourcesAndRemoteSourcesFilter) {
  AddBase("kb1", "t1");
  AddBase("kb2", "t1");
  struct Row {
    const char* id;
    const char* kb;
    const char* mode;
    const char* status;
  };
  // The rows differ in one respect at a time, so a filter that ignores letter case in the mode or
  // the status shows up by name. The hybrid source sits in the second base to test a request over
  // several bases.
  for (const Row& r :
       {Row{"indexed", "kb1", "INDEXED", "active"}, Row{"remote", "kb1", "REMOTE", "active"},
        Row{"remote-lower", "kb1", "remote", "active"},
        Row{"remote-off", "kb1", "REMOTE", "inactive"},
        Row{"remote-Active", "kb1", "REMOTE", "Active"},
        Row{"hybrid", "kb2", "HYBRID", "active"}}) {
    KnowledgeSource s;
    s.id = r.id;
    s.knowledge_base_id = r.kb;
    s.tenant_id = "t1";
    s.name = r.id;
    s.mode = r.mode;
    s.status = r.status;
    ASSERT_TRUE(store().UpsertSource(s).ok()) << r.id;
  }
  // ListSources filters by status alone and not by mode, so the lower-case "remote" stays in.
  // "inactive" and "Active" both fail the exact comparison, which leaves three of the five rows in
  // kb1.
  auto active = store().ListSources("t1", "kb1", false);
  ASSERT_TRUE(active.ok());
  std::vector<std::string> ids;
  for (const auto& s : active.value) ids.push_back(s.id);
  EXPECT_THAT(ids, UnorderedElementsAre("indexed", "remote", "remote-lower"));
  EXPECT_EQ(store().ListSources("t1", "kb1", true).value.size(), 5u);
  EXPECT_TRUE(store().ListSources("t2", "kb1", true).value.empty());

  // Here the mode must be exactly REMOTE or HYBRID and the status exactly active, so
  // "remote-lower" drops out although ListSources returned it. An id without a base is skipped
  // without an error. ElementsAre also pins the order, with the kb2 row ahead of the kb1 row.
  auto remote = store().ListRemoteSources("t1", {"kb2", "kb-missing", "kb1"});
  ASSERT_TRUE(remote.ok());
  ids.clear();
  for (const auto& s : remote.value) ids.push_back(s.id);
  EXPECT_THAT(ids, ElementsAre("hybrid", "remote"));
  auto none = store().ListRemoteSources("t1", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

// ---- Documents and chunks ----

TEST_P(KrStoreSuite, OnlyIndexedDocumentsAreListedAndFound) {
  AddBase("kb", "t1");
  // The later document is inserted first, so the expected order early, late can only come from the
  // creation times 100 and 300, oldest first. The two unfinished ones have the earliest times and
  // would lead the list if the status were not checked.
  AddDocument("late", "kb", "t1", {}, "indexed", 300);
  AddDocument("early", "kb", "t1", {}, "indexed", 100);
  AddDocument("busy", "kb", "t1", {}, "chunking", 50);
  AddDocument("broken", "kb", "t1", {}, "failed", 60);
  auto docs = store().ListDocuments("t1", "kb");
  ASSERT_TRUE(docs.ok());
  std::vector<std::string> ids;
  for (const auto& d : docs.value) ids.push_back(d.id);
  EXPECT_THAT(ids, ElementsAre("early", "late"));

  EXPECT_EQ(store().FindDocumentByHash("t1", "kb", "hash-early").value, "early");
  EXPECT_EQ(store().FindDocumentIdByTitle("t1", "kb", "title late").value, "late");
  // A hash match on an unfinished or failed document would make a new upload look like a duplicate
  // of something that can't be searched. Both look-ups must therefore answer as if the row weren't
  // there.
  for (const char* hidden : {"busy", "broken"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(store().FindDocumentByHash("t1", "kb", std::string("hash-") + hidden).error.code,
              KnowledgeErrorCode::kNotFound);
    EXPECT_EQ(store().FindDocumentIdByTitle("t1", "kb", std::string("title ") + hidden).error.code,
              KnowledgeErrorCode::kNotFound);
  }
  // Titles compare exactly; another tenant sees nothing.
  EXPECT_FALSE(store().FindDocumentIdByTitle("t1", "kb", "TITLE LATE").ok());
  EXPECT_FALSE(store().FindDocumentByHash("t2", "kb", "hash-early").ok());
  EXPECT_TRUE(store().ListDocuments("t2", "kb").value.empty());
}

TEST_P(KrStoreSuite, ChunksComeBackInOrdinalOrder) {
  AddBase("kb", "t1");
  AddDocument("doc", "kb", "t1", {});
  // Inserted out of order, so a store that returns rows as they were written gives 3, 0, 2, 1 and
  // fails. No objects are written for these chunks, which is why the look-up by chunk at the end
  // finds none.
  for (int ordinal : {3, 0, 2, 1}) {
    ASSERT_TRUE(store()
                    .InsertChunk("c" + std::to_string(ordinal), "doc", "kb", "t1", ordinal,
                                 "text " + std::to_string(ordinal), 1, "")
                    .ok());
  }
  auto chunks = store().ListChunks("doc");
  ASSERT_TRUE(chunks.ok());
  std::vector<int> ordinals;
  for (const auto& c : chunks.value) ordinals.push_back(c.ordinal);
  EXPECT_THAT(ordinals, ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(chunks.value[2].text, "text 2");
  EXPECT_EQ(chunks.value[2].metadata_json, "");
  EXPECT_EQ(store().FindObjectIdByChunk("c0").error.code, KnowledgeErrorCode::kNotFound);
}

// ---- Cascades ----

TEST_P(KrStoreSuite, DocumentCascadeRemovesTheDocumentOnly) {
  AddBase("kb", "t1");
  // Both documents share the words "zebra crossing", so one search can show that the entries of
  // the removed document have left the index while those of its neighbour are still there.
  AddDocument("gone", "kb", "t1", {"zebra crossing one", "zebra crossing two"});
  AddDocument("kept", "kb", "t1", {"zebra crossing kept"});
  ASSERT_TRUE(store().DeleteDocumentCascade("gone").ok());

  EXPECT_EQ(store().GetDocument("gone").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_TRUE(store().ListChunks("gone").value.empty());
  EXPECT_EQ(store().GetObject("gone-o0").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(store().FindObjectIdByChunk("gone-c1").error.code, KnowledgeErrorCode::kNotFound);
  auto hits = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("zebra crossing"), 32);
  ASSERT_TRUE(hits.ok());
  EXPECT_THAT(HitChunkIds(hits.value), ElementsAre("kept-c0"));
  // Three embeddings were stored, two for the removed document and one for the other. Embedding
  // rows that outlived their chunks would otherwise stay unnoticed, as the look-ups above don't
  // touch them.
  EXPECT_EQ(store().CountEmbeddings("t1", {"kb"}).value, 1);

  EXPECT_TRUE(store().GetDocument("kept").ok());
  // Deleting an unknown document succeeds, so a caller can repeat a delete after an uncertain
  // outcome. The empty id below is a separate case: some backends refuse it as a missing argument
  // and others treat it as one more id that matches nothing.
  EXPECT_TRUE(store().DeleteDocumentCascade("never-existed").ok());

  auto empty = store().DeleteDocumentCascade("");
  if (backend().empty_document_id_refused) {
    EXPECT_EQ(empty.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(empty.error.message, "document_id required");
  } else {
    EXPECT_TRUE(empty.ok());
  }
}

TEST_P(KrStoreSuite, BaseCascadeRemovesEverythingOfTheBase) {
  AddBase("kb", "t1");
  AddBase("kb-other", "t1");
  AddDocument("d1", "kb", "t1", {"quantum harmonic oscillator", "quantum field"});
  AddDocument("d2", "kb", "t1", {"quantum leap"});
  AddDocument("o1", "kb-other", "t1", {"quantum other base"});
  // The same user gets the same right on both bases, so the check after the cascade can tell
  // whether grants were removed by base or merely by user.
  ASSERT_TRUE(store().InsertAcl("acl1", "t1", "kb", "user", "u1", "admin").ok());
  ASSERT_TRUE(store().InsertAcl("acl2", "t1", "kb-other", "user", "u1", "admin").ok());
  IngestJob job;
  job.id = "job1";
  job.tenant_id = "t1";
  job.knowledge_base_id = "kb";
  job.phase = "succeeded";
  ASSERT_TRUE(store().InsertJob(job).ok());
  SyncStateRow sync;
  sync.knowledge_base_id = "kb";
  sync.revision = 4;
  ASSERT_TRUE(store().UpsertSyncState(sync).ok());

  // Removes rows that reach the base in different ways: some name the base themselves, such as
  // jobs and sync state, and others hang on its documents. The checks below go through these kinds
  // one by one, since a forgotten table gives no error here.
  ASSERT_TRUE(store().DeleteKnowledgeBaseCascade("kb").ok());

  EXPECT_EQ(store().GetBase("kb").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(store().GetDocument("d1").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_TRUE(store().ListChunks("d2").value.empty());
  EXPECT_EQ(store().GetObject("d1-o0").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(store().GetJob("job1").error.code, KnowledgeErrorCode::kNotFound);
  // GetSyncState succeeds for a base without a row, so the removal shows only in the revision
  // falling from 4 back to 0. Checking the status alone would pass even if the row had been kept.
  EXPECT_EQ(store().GetSyncState("kb").value.revision, 0);
  EXPECT_TRUE(store().ListSources("t1", "kb", true).value.empty());
  EXPECT_EQ(store().CountEmbeddings("t1", {"kb"}).value, 0);
  // Both bases are searched at once, so the one hit proves two things: the removed base's three
  // matching chunks are gone from the index, and the other base's chunk can still be found.
  auto hits = store().FtsSearch("t1", {"kb", "kb-other"}, EscapeFtsQuery("quantum"), 32);
  ASSERT_TRUE(hits.ok());
  EXPECT_THAT(HitChunkIds(hits.value), ElementsAre("o1-c0"));

  // The other base is intact.
  const Principal user = Who("t1", "u1");
  EXPECT_TRUE(store().HasPermission(user, "kb-other", "admin"));
  EXPECT_EQ(store().ListSources("t1", "kb-other", true).value.size(), 1u);
  EXPECT_EQ(store().ListChunks("o1").value.size(), 1u);
  EXPECT_EQ(store().CountEmbeddings("t1", {"kb-other"}).value, 1);

  // Backends may treat an unknown base as already deleted or as not found, and the flag says
  // which. An empty id leaves no such choice and is an invalid argument for all of them.
  auto missing = store().DeleteKnowledgeBaseCascade("kb-never");
  if (backend().missing_base_cascade_succeeds) {
    EXPECT_TRUE(missing.ok()) << missing.error.message;
  } else {
    EXPECT_EQ(missing.error.code, KnowledgeErrorCode::kNotFound);
  }
  auto empty = store().DeleteKnowledgeBaseCascade("");
  EXPECT_EQ(empty.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(empty.error.message, "kb_id required");
}

// ---- Full-text search ----

TEST_P(KrStoreSuite, FullTextHitsComeBestFirstEachChunkOnce) {
  AddBase("kb", "t1");
  // The first text names "database" three times in nine words and the second once among many, so a
  // ranking by frequency and length puts chunk 0 first. The third must not match at all, and the
  // fourth tests text written without spaces.
  AddDocument("doc", "kb", "t1",
              {"database tuning guide for database administrators and database users",
               "a short note that mentions a database once among many other unrelated words "
               "about gardening cooking travelling and music",
               "nothing relevant here", "数据库配置说明：如何配置数据库连接"});
  auto hits = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("database"), 32);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  EXPECT_THAT(HitChunkIds(hits.value), ElementsAre("doc-c0", "doc-c1"));
  // Without full-text support there is no rank to compare, though the order of the hits above must
  // still hold. With it, the better hit may have the lower or the higher number depending on the
  // backend, so code outside the store can't compare ranks without knowing the direction.
  if (store().FtsAvailable()) {
    ASSERT_EQ(hits.value.size(), 2u);
    if (backend().rank_ascending) {
      EXPECT_LT(hits.value[0].rank, hits.value[1].rank);
    } else {
      EXPECT_GT(hits.value[0].rank, hits.value[1].rank);
    }
    EXPECT_NE(hits.value[0].rank, 0.0);
  }
  EXPECT_EQ(hits.value[0].document_id, "doc");
  EXPECT_EQ(hits.value[0].knowledge_base_id, "kb");
  EXPECT_EQ(hits.value[0].tenant_id, "t1");

  // The words run together, so a tokenizer that splits only at spaces would find nothing. The five
  // characters occur as one run near the end of chunk 3, and that is the hit expected.
  auto cjk = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("配置数据库"), 32);
  ASSERT_TRUE(cjk.ok());
  EXPECT_THAT(HitChunkIds(cjk.value), ElementsAre("doc-c3"));

  // The limit must apply after ranking: with room for one, the best hit stays. A store that cut
  // the rows first could return chunk 1.
  auto limited = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("database"), 1);
  ASSERT_TRUE(limited.ok());
  EXPECT_THAT(HitChunkIds(limited.value), ElementsAre("doc-c0"));
}

// "AI" has two characters, too short for an index of three-character pieces, so such a store has
// to compare substrings instead. A store that indexes whole words can still rank it, which the
// flag short_words_ranked announces.
TEST_P(KrStoreSuite, ShortTermsFallBackToSubstringWithRankZero) {
  AddBase("kb", "t1");
  AddDocument("doc", "kb", "t1", {"the AI model", "no match", "ai lower"});
  auto hits = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("AI"), 32);
  ASSERT_TRUE(hits.ok());
  // ASCII letters match in either case; every substring hit has rank 0.
  EXPECT_THAT(HitChunkIds(hits.value), UnorderedElementsAre("doc-c0", "doc-c2"));
  const bool ranked = backend().short_words_ranked && store().FtsAvailable();
  for (const auto& hit : hits.value) {
    if (ranked) {
      EXPECT_NE(hit.rank, 0.0);
    } else {
      EXPECT_EQ(hit.rank, 0.0);
    }
  }

  // An empty phrase: nothing. No quoted phrase or one left open: nothing,
  // unless the store searches such a query whole as words.
  for (const char* query : {"AI", "\"\"", "\"AI"}) {
    SCOPED_TRACE(query);
    auto found = store().FtsSearch("t1", {"kb"}, query, 32);
    ASSERT_TRUE(found.ok());
    // Only a store that falls back to reading the whole query as words may find something, and
    // only when its full-text search is there. The quoted empty phrase is left out of that rule
    // because it holds no word, so it must give nothing on both kinds.
    if (backend().unquoted_query_searched_whole && store().FtsAvailable() &&
        std::string(query) != "\"\"") {
      EXPECT_THAT(HitChunkIds(found.value), UnorderedElementsAre("doc-c0", "doc-c2"));
    } else {
      EXPECT_TRUE(found.value.empty());
    }
  }
}

// In a LIKE pattern the percent sign, the underscore and often the backslash have a meaning of
// their own, so the store must escape them before it compares substrings. "snakeXcase" is there as
// the witness: an unescaped "e_c" would match it as well as "snake_case".
TEST_P(KrStoreSuite, SubstringWildcardsMatchOnlyThemselves) {
  AddBase("kb", "t1");
  AddDocument(
      "doc", "kb", "t1",
      {"discount 50%% off", "plain words", "snake_case name", "snakeXcase name", "back\\slash"});
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  };
  // Each quoted part is a phrase to be found literally, and parts joined by OR are alternatives.
  // The last case traces as the percent sign in chunk 0 plus the underscore in chunk 2. A percent
  // sign that kept its wildcard meaning would return all five chunks.
  const std::vector<Case> cases = {
      {"\"%%\"", {"doc-c0"}},
      {"\"_\"", {"doc-c2"}},
      {"\"e_c\"", {"doc-c2"}},
      {"\"\\\"", {"doc-c4"}},
      {"\"%\" OR \"_\"", {"doc-c0", "doc-c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = store().FtsSearch("t1", {"kb"}, c.query, 32);
    ASSERT_TRUE(hits.ok());
    auto ids = HitChunkIds(hits.value);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.hits);
  }
}

TEST_P(KrStoreSuite, SearchAndEmbeddingsKeepToTenantAndBases) {
  AddBase("kb1", "t1");
  AddBase("kb2", "t1");
  AddBase("it's", "t1");
  AddBase("kb3", "t2");
  AddDocument("d1", "kb1", "t1", {"shared keyword alpha"});
  AddDocument("d2", "kb2", "t1", {"shared keyword beta"});
  AddDocument("dq", "it's", "t1", {"shared keyword quote"});
  AddDocument("d3", "kb3", "t2", {"shared keyword gamma"});
  // A chunk filed under kb1 but of another tenant must not leak into t1.
  ASSERT_TRUE(
      store().InsertChunk("stray", "d3", "kb1", "t2", 0, "shared keyword stray", 1, "").ok());
  // The stray chunk gets an embedding but no InsertFts call, yet the t2 case below expects it
  // among the search hits. Writing the chunk row must therefore be enough to make it searchable.
  // Its document d3 is indexed, so only the tenant keeps it away from t1.
  ASSERT_TRUE(store().InsertEmbedding("stray", "", "m", 1, {1.0f}, 1).ok());

  struct Case {
    const char* tenant;
    std::vector<std::string> bases;
    std::vector<std::string> chunks;
  };
  // The expected ids are sorted, as the results are sorted before comparing. "it" must not match
  // the base "it's", and the id with quotes and OR is one odd name that matches no base, not a
  // piece of SQL. For t1, kb3 gives nothing although it exists, as it belongs to t2.
  const std::vector<Case> cases = {
      {"t1", {"kb1"}, {"d1-c0"}},
      {"t1", {"kb1", "kb2"}, {"d1-c0", "d2-c0"}},
      {"t1", {"it's"}, {"dq-c0"}},
      {"t1", {"it"}, {}},
      {"t1", {"kb1' OR '1'='1"}, {}},
      {"t1", {"kb3"}, {}},
      {"t2", {"kb1", "kb3"}, {"d3-c0", "stray"}},
      {"t3", {"kb1", "kb2", "kb3"}, {}},
  };
  // The first phrase can go through the ranked search; "ed" is no word of its own here and matches
  // only inside "shared", so it takes the substring path. Both paths build their own conditions,
  // so the tenant and base limits are checked on each.
  for (const char* query : {"\"shared keyword\"", "\"ed\""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(query) + " " + c.tenant + " " + ::testing::PrintToString(c.bases));
      auto hits = store().FtsSearch(c.tenant, c.bases, query, 32);
      ASSERT_TRUE(hits.ok());
      auto ids = HitChunkIds(hits.value);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.chunks);

      auto rows = store().LoadEmbeddings(c.tenant, c.bases, 100);
      ASSERT_TRUE(rows.ok());
      std::vector<std::string> emb_ids;
      for (const auto& r : rows.value) emb_ids.push_back(r.chunk_id);
      std::sort(emb_ids.begin(), emb_ids.end());
      EXPECT_EQ(emb_ids, c.chunks);
      // Each of these chunks has exactly one embedding, so the count must equal the number of
      // expected chunks. This keeps CountEmbeddings under the same limits as LoadEmbeddings, which
      // a caller may rely on when it compares the two.
      EXPECT_EQ(store().CountEmbeddings(c.tenant, c.bases).value,
                static_cast<int64_t>(c.chunks.size()));
    }
  }
  // No base ids: nothing, without a query.
  EXPECT_TRUE(store().FtsSearch("t1", {}, "\"shared\"", 32).value.empty());
  EXPECT_TRUE(store().LoadEmbeddings("t1", {}, 32).value.empty());
  EXPECT_EQ(store().CountEmbeddings("t1", {}).value, 0);
}

// Query text that breaks the match syntax must give a successful, empty result, not a database
// error. The last query holds the proper phrases "a" and "b", but neither letter occurs in "some
// text", so it finds nothing even if the phrases are picked out.
TEST_P(KrStoreSuite, MalformedMatchExpressionGivesNoHits) {
  AddBase("kb", "t1");
  AddDocument("doc", "kb", "t1", {"some text"});
  for (const char* query : {"AND OR NOT", "\"unterminated", "text*)(", "NEAR(\"a\" \"b\", x)"}) {
    SCOPED_TRACE(query);
    auto hits = store().FtsSearch("t1", {"kb"}, query, 32);
    ASSERT_TRUE(hits.ok());
    // Searched whole as words, "text*)(" is the word "text".
    if (backend().unquoted_query_searched_whole && store().FtsAvailable() &&
        std::string(query) == "text*)(") {
      EXPECT_THAT(HitChunkIds(hits.value), ElementsAre("doc-c0"));
    } else {
      EXPECT_TRUE(hits.value.empty());
    }
  }
}

// ---- Embeddings ----

TEST_P(KrStoreSuite, EmbeddingsRoundTripReplaceAndCheckTheirLength) {
  AddBase("kb", "t1");
  // AddDocument already stores a three-float embedding for each of the five chunks. The inserts
  // below therefore exercise replacement by chunk id, and the row count has to stay at five.
  AddDocument("doc", "kb", "t1", {"one", "two", "three", "four", "five"});
  struct Case {
    const char* chunk;
    int dim;
    std::vector<float> stored;
    std::vector<float> loaded;
  };
  // The dimension decides what loads, not the number of floats passed in. Dimension 4 with two
  // floats can't be filled and loads empty, dimension 2 with four floats keeps the first two, and
  // 0 or -1 load empty. The rows themselves are still returned, so a reader must be ready for an
  // empty vector.
  const std::vector<Case> cases = {
      {"doc-c0", 3, {0.5f, -1.25f, 3.0e-7f}, {0.5f, -1.25f, 3.0e-7f}},
      {"doc-c1", 4, {1.0f, 2.0f}, {}},                        // shorter than dim floats
      {"doc-c2", 2, {1.0f, 2.0f, 3.0f, 4.0f}, {1.0f, 2.0f}},  // extra floats ignored
      {"doc-c3", 0, {1.0f}, {}},
      {"doc-c4", -1, {1.0f}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().InsertEmbedding(c.chunk, "", "model-x", c.dim, c.stored, 42).ok());
  }
  auto rows = store().LoadEmbeddings("t1", {"kb"}, 100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.size(), cases.size());  // each replaced, none added
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto row = std::find_if(rows.value.begin(), rows.value.end(),
                            [&](const EmbRow& r) { return r.chunk_id == c.chunk; });
    ASSERT_NE(row, rows.value.end());
    EXPECT_EQ(row->vector, c.loaded);
    // The embedding was stored without an object, so there is nothing to take a title from. The
    // row must still appear, which means that a missing object can't drop it from the result.
    EXPECT_EQ(row->object_id, "");
    EXPECT_EQ(row->title, "");
    EXPECT_EQ(row->document_id, "doc");
  }
  // Replaces the row once more, now with an object id and another dimension. The title turns from
  // empty to that of the object, showing that it is looked up through object_id, and the old three
  // floats leave no trace behind the single new one.
  ASSERT_TRUE(store().InsertEmbedding("doc-c0", "doc-o0", "m", 1, {9.0f}, 43).ok());
  rows = store().LoadEmbeddings("t1", {"kb"}, 100);
  auto row = std::find_if(rows.value.begin(), rows.value.end(),
                          [](const EmbRow& r) { return r.chunk_id == "doc-c0"; });
  ASSERT_NE(row, rows.value.end());
  EXPECT_EQ(row->vector, std::vector<float>{9.0f});
  EXPECT_EQ(row->object_id, "doc-o0");
  EXPECT_EQ(row->title, "title doc");
  EXPECT_EQ(row->text, "one");
  EXPECT_EQ(store().LoadEmbeddings("t1", {"kb"}, 2).value.size(), 2u);
}

// ---- Permissions ----

TEST_P(KrStoreSuite, PermissionMatrix) {
  AddBase("kb-private", "t1");
  AddBase("kb-tenant", "t1", "tenant");
  AddBase("kb-foreign", "t2");
  AddBase("kb-q'uote", "t1");
  // The grant words rank read below write below admin. "owner" and the upper-case "ADMIN" are
  // stored without complaint but are no known words, so they must grant nothing when asked. The
  // rows for kb-foreign filed under t1 and t2 separate the tenant of a grant from the tenant of
  // the base.
  ASSERT_TRUE(store().InsertAcl("g1", "t1", "kb-private", "user", "owner", "admin").ok());
  ASSERT_TRUE(store().InsertAcl("g2", "t1", "kb-private", "role", "editors", "write").ok());
  ASSERT_TRUE(store().InsertAcl("g3", "t1", "kb-private", "role", "viewers", "read").ok());
  ASSERT_TRUE(store().InsertAcl("g4", "t1", "kb-private", "user", "odd", "owner").ok());
  ASSERT_TRUE(store().InsertAcl("g5", "t1", "kb-private", "user", "upper", "ADMIN").ok());
  ASSERT_TRUE(store().InsertAcl("g6", "t1", "kb-tenant", "user", "writer", "write").ok());
  ASSERT_TRUE(store().InsertAcl("g7", "t1", "kb-foreign", "user", "owner", "admin").ok());
  ASSERT_TRUE(store().InsertAcl("g8", "t2", "kb-foreign", "tenant", "t2", "write").ok());
  ASSERT_TRUE(store().InsertAcl("g9", "t1", "kb-q'uote", "user", "owner", "read").ok());
  // A grant row filed under another tenant does not count for t1.
  ASSERT_TRUE(store().InsertAcl("g10", "t2", "kb-private", "user", "sneak", "admin").ok());

  struct Case {
    const char* what;
    Principal principal;
    const char* kb;
    const char* need;
    bool expected;
  };
  // A right needs a base of the caller's own tenant and then either a strong enough grant or, for
  // reading, tenant visibility. Several roles count together: viewers alone can't write, but
  // viewers with editors can, and the matching role may come last. The base id with a quote must
  // match whole, so "kb-q" finds nothing.
  const std::vector<Case> cases = {
      {"owner admin", Who("t1", "owner"), "kb-private", "admin", true},
      {"owner write", Who("t1", "owner"), "kb-private", "write", true},
      {"owner read", Who("t1", "owner"), "kb-private", "read", true},
      {"stranger read private", Who("t1", "nobody"), "kb-private", "read", false},
      {"first role write", Who("t1", "x", {"editors"}), "kb-private", "write", true},
      {"first role not admin", Who("t1", "x", {"editors"}), "kb-private", "admin", false},
      {"second role write", Who("t1", "x", {"viewers", "editors"}), "kb-private", "write", true},
      {"third role read", Who("t1", "x", {"a", "b", "viewers"}), "kb-private", "read", true},
      {"read role not write", Who("t1", "x", {"viewers"}), "kb-private", "write", false},
      {"unknown grant word", Who("t1", "odd"), "kb-private", "read", false},
      {"grant word case", Who("t1", "upper"), "kb-private", "read", false},
      {"grant of other tenant", Who("t1", "sneak"), "kb-private", "read", false},
      {"tenant visibility read", Who("t1", "anyone"), "kb-tenant", "read", true},
      {"tenant visibility not write", Who("t1", "anyone"), "kb-tenant", "write", false},
      {"tenant visibility grant write", Who("t1", "writer"), "kb-tenant", "write", true},
      {"other tenant with grant", Who("t1", "owner"), "kb-foreign", "read", false},
      {"tenant grant", Who("t2", "whoever"), "kb-foreign", "write", true},
      {"tenant grant not admin", Who("t2", "whoever"), "kb-foreign", "admin", false},
      {"empty tenant", Who("", "owner"), "kb-private", "read", false},
      {"missing base", Who("t1", "owner"), "kb-missing", "read", false},
      {"quoted base id", Who("t1", "owner"), "kb-q'uote", "read", true},
      {"quoted base id prefix", Who("t1", "owner"), "kb-q", "read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store().HasPermission(c.principal, c.kb, c.need), c.expected);
  }
  // HasPermission returns a plain bool and so can't report a failure. Without a connection it must
  // answer no, even for a user who holds the grant in the opened store.
  auto unopened = backend().make_unopened();
  EXPECT_FALSE(unopened->HasPermission(Who("t1", "owner"), "kb-private", "read"));
}

// The runtime asks one level; the store's rank makes that answer the same as
// the pairs it used to ask ("read, then admin", "admin, then write"). Every
// grant word against every level, on a private base and on one its tenant
// may read, with the denial text of each level.
TEST_P(KrStoreSuite, RequireAccessAsksOneLevelAndTheRankDecides) {
  AddBase("kb-private", "t1", "private");
  AddBase("kb-tenant", "t1", "tenant");
  const char* const grants[] = {"read", "write", "admin"};
  for (const char* kb : {"kb-private", "kb-tenant"}) {
    for (const char* grant : grants) {
      // One user per grant word and base, named after the word, so "holds-write" has exactly the
      // write grant. "holds-nothing" gets no row and shows what the base's visibility gives by
      // itself.
      ASSERT_TRUE(store()
                      .InsertAcl(std::string(kb) + "-" + grant, "t1", kb, "user",
                                 std::string("holds-") + grant, grant)
                      .ok());
    }
  }
  struct Level {
    AccessLevel level;
    const char* word;
    const char* denial;
    // The levels the runtime asked before, any of which granted access.
    std::vector<const char*> asked_before;
  };
  const std::vector<Level> levels = {
      {AccessLevel::kRead, "read", "no read access", {"read", "admin"}},
      {AccessLevel::kWrite, "write", "no write access", {"admin", "write"}},
      {AccessLevel::kAdmin, "admin", "admin required", {"admin"}},
  };
  for (const char* kb : {"kb-private", "kb-tenant"}) {
    for (const char* user : {"holds-read", "holds-write", "holds-admin", "holds-nothing"}) {
      const Principal principal = Who("t1", user);
      for (const Level& level : levels) {
        SCOPED_TRACE(std::string(kb) + " " + user + " needs " + level.word);
        // True if one of the earlier questions would have let the user in. For "holds-write"
        // needing read, "read" already says yes because write outranks it; for "holds-read"
        // needing write, both "admin" and "write" say no.
        bool before = false;
        for (const char* word : level.asked_before) {
          before = before || store().HasPermission(principal, kb, word);
        }
        const KnowledgeStatusOr<void> access = RequireAccess(store(), principal, kb, level.level);
        EXPECT_EQ(access.ok(), before);
        // Ties RequireAccess to HasPermission with the same word, so the enum and the words can't
        // drift apart. A refusal must also be permanent and carry the text of the level that was
        // asked, which the branch below checks.
        EXPECT_EQ(access.ok(), store().HasPermission(principal, kb, level.word));
        if (!access.ok()) {
          EXPECT_EQ(access.error.code, KnowledgeErrorCode::kPermissionDenied);
          EXPECT_EQ(access.error.message, level.denial);
          EXPECT_FALSE(access.error.retryable);
        }
      }
    }
  }
  // The rank itself: a grant satisfies its level and every weaker one.
  EXPECT_TRUE(
      RequireAccess(store(), Who("t1", "holds-admin"), "kb-private", AccessLevel::kWrite).ok());
  EXPECT_FALSE(
      RequireAccess(store(), Who("t1", "holds-write"), "kb-private", AccessLevel::kAdmin).ok());
  EXPECT_TRUE(
      RequireAccess(store(), Who("t1", "holds-nothing"), "kb-tenant", AccessLevel::kRead).ok());
  // A user of the same name in another tenant shares nothing with the grant's holder. A check that
  // looked at the user id alone would pass the cases above and fail here.
  EXPECT_FALSE(
      RequireAccess(store(), Who("t2", "holds-admin"), "kb-private", AccessLevel::kRead).ok());
}

TEST_P(KrStoreSuite, DeleteAclGrantsRemovesOnlyWhatItNames) {
  AddBase("kb", "t1");
  AddBase("kb2", "t1");
  // Two rows say the same thing under different ids, so the delete has to work by base, principal
  // kind and permission and remove both. Each of the other three rows differs in one of those
  // parts and must survive the first delete.
  ASSERT_TRUE(store().InsertAcl("a1", "t1", "kb", "tenant", "t1", "read").ok());
  ASSERT_TRUE(store().InsertAcl("a2", "t1", "kb", "tenant", "t1", "read").ok());
  ASSERT_TRUE(store().InsertAcl("a3", "t1", "kb", "tenant", "t1", "write").ok());
  ASSERT_TRUE(store().InsertAcl("a4", "t1", "kb", "user", "u1", "read").ok());
  ASSERT_TRUE(store().InsertAcl("a5", "t1", "kb2", "tenant", "t1", "read").ok());

  ASSERT_TRUE(store().DeleteAclGrants("kb", "tenant", "read").ok());
  // The tenant still writes through a3, u1 still reads, kb2 keeps its grant.
  EXPECT_TRUE(store().HasPermission(Who("t1", "u9"), "kb", "write"));
  EXPECT_TRUE(store().HasPermission(Who("t1", "u1"), "kb", "read"));
  EXPECT_TRUE(store().HasPermission(Who("t1", "u9"), "kb2", "read"));
  // With the write grant gone too, reading ends as well: after the first delete the tenant could
  // still read only because write includes read. The user's own grant is of another kind and
  // stays.
  ASSERT_TRUE(store().DeleteAclGrants("kb", "tenant", "write").ok());
  EXPECT_FALSE(store().HasPermission(Who("t1", "u9"), "kb", "read"));
  EXPECT_TRUE(store().HasPermission(Who("t1", "u1"), "kb", "read"));
  // Nothing to remove is no error; the grant ids are free again only for
  // the removed rows.
  EXPECT_TRUE(store().DeleteAclGrants("kb", "role", "admin").ok());
  // A freed id can be used again, while a4 was not removed and still collides. Together the two
  // calls show which rows the deletes really took.
  EXPECT_TRUE(store().InsertAcl("a1", "t1", "kb", "tenant", "t1", "read").ok());
  EXPECT_FALSE(store().InsertAcl("a4", "t1", "kb", "user", "u1", "read").ok());
  EXPECT_EQ(store().DeleteAclGrants("", "tenant", "read").error.code,
            KnowledgeErrorCode::kInvalidArgument);
}

// ---- Quotas ----

// The look-ups of a retrieval's hits, all at once, against the single
// look-ups and the interface's default (which asks them id by id): repeats,
// missing ids, a chunk with two objects, a chunk without one, and more ids
// than one statement takes.
TEST_P(KrStoreSuite, HitDetailsAgreeWithTheSingleLookUps) {
  AddBase("kb1", "t1", "tenant", "active", 1000);
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("text number " + std::to_string(i));
  AddDocument("d1", "kb1", "t1", texts, "indexed", 1000);
  // The failed status is deliberate: the look-ups of hit details don't filter by status, so this
  // document's title and object are expected in the result although searches would skip it.
  AddDocument("d2", "kb1", "t1", {"other"}, "failed", 1001);
  // A second object for a chunk that already has one. Either id would be a possible answer, but
  // the batch and the single look-up must choose the same one, or a hit would link to a different
  // object depending on the path taken.
  KnowledgeObject second;
  second.id = "d1-o0-second";
  second.knowledge_base_id = "kb1";
  second.source_id = "src-kb1";
  second.tenant_id = "t1";
  second.type = "passage";
  second.text = "again";
  second.document_id = "d1";
  second.chunk_id = "d1-c0";
  ASSERT_TRUE(store().InsertObject(second).ok());
  ASSERT_TRUE(store().InsertChunk("lonely", "d1", "kb1", "t1", 999, "no object", 1, "{}").ok());

  // Five hand-picked ids plus 150 in descending order give 155, with "d1-c0" asked three times.
  // The answer therefore can't depend on the order or on the ids being distinct, and splitting
  // them into batches must not lose or double an entry.
  std::vector<std::string> chunk_ids = {"d1-c0", "lonely", "missing", "d1-c0", "d2-c0"};
  for (int i = 149; i >= 0; --i) chunk_ids.push_back("d1-c" + std::to_string(i));
  const std::vector<std::string> document_ids = {"d1", "d2", "gone", "d1", ""};

  KnowledgeStatusOr<IKrStore::HitDetails> details = store().GetHitDetails(chunk_ids, document_ids);
  ASSERT_TRUE(details.ok()) << details.error.message;
  // The qualified name bypasses the virtual call and runs the interface's own version on the same
  // store. Comparing the two maps keeps a backend's faster override equal to the plain one,
  // including what it leaves out.
  KnowledgeStatusOr<IKrStore::HitDetails> by_default =
      store().IKrStore::GetHitDetails(chunk_ids, document_ids);
  ASSERT_TRUE(by_default.ok());
  EXPECT_EQ(details.value.object_by_chunk, by_default.value.object_by_chunk);
  EXPECT_EQ(details.value.title_by_document, by_default.value.title_by_document);

  for (const std::string& chunk_id : chunk_ids) {
    SCOPED_TRACE(chunk_id);
    KnowledgeStatusOr<std::string> single = store().FindObjectIdByChunk(chunk_id);
    const auto found = details.value.object_by_chunk.find(chunk_id);
    // A chunk without an object is left out of the map instead of getting an empty id, so presence
    // in the map must agree with success of the single look-up. Being fatal, the check also
    // protects the dereference of the iterator below.
    ASSERT_EQ(found != details.value.object_by_chunk.end(), single.ok());
    if (single.ok()) {
      EXPECT_EQ(found->second, single.value);
    }
  }
  EXPECT_EQ(details.value.object_by_chunk.size(), 151u);  // d1's chunks and d2's
  EXPECT_EQ(details.value.object_by_chunk.count("lonely"), 0u);
  // Five document ids were asked, but the repeat collapses and both the unknown and the empty id
  // are dropped, which leaves d1 and d2. The empty id gets no entry even though other operations
  // refuse it as an argument.
  EXPECT_EQ(details.value.title_by_document.size(), 2u);
  EXPECT_EQ(details.value.title_by_document.at("d1"), "title d1");
  EXPECT_EQ(details.value.title_by_document.at("d2"), "title d2");

  KnowledgeStatusOr<IKrStore::HitDetails> none = store().GetHitDetails({}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.object_by_chunk.empty());
  EXPECT_TRUE(none.value.title_by_document.empty());
}

// A counter is identified by tenant, day and field together; changing one of the three must lead
// to another counter. The first increment has to create the row and the second has to add to it,
// giving 2, and a counter that was not touched reads 0.
TEST_P(KrStoreSuite, QuotaCountersCountPerTenantAndDay) {
  ASSERT_TRUE(store().IncrQuota("t1", "20260101", "ingests").ok());
  ASSERT_TRUE(store().IncrQuota("t1", "20260101", "ingests").ok());
  ASSERT_TRUE(store().IncrQuota("t1", "20260102", "retrieves").ok());
  ASSERT_TRUE(store().IncrQuota("t2", "20260101", "embed_tokens").ok());
  EXPECT_EQ(store().GetQuota("t1", "20260101", "ingests"), 2);
  EXPECT_EQ(store().GetQuota("t1", "20260101", "retrieves"), 0);
  EXPECT_EQ(store().GetQuota("t1", "20260101", "embed_tokens"), 0);
  EXPECT_EQ(store().GetQuota("t1", "20260102", "retrieves"), 1);
  EXPECT_EQ(store().GetQuota("t2", "20260101", "embed_tokens"), 1);
  EXPECT_EQ(store().GetQuota("t2", "20260101", "ingests"), 0);
  EXPECT_EQ(store().GetQuota("t3", "20260101", "ingests"), 0);

  // Only the exact known field names may pass, so letter case, trailing blanks, SQL fragments and
  // even a real column such as "tenant_id" are refused. The cast is needed because a bare nullptr
  // in the list has a type of its own and the list's element type could not be deduced.
  for (const char* field : {static_cast<const char*>(nullptr), "Ingests", "ingests=0;--",
                            "ingests ", "", "tenant_id", "retrieves+1"}) {
    SCOPED_TRACE(field == nullptr ? "null" : field);
    auto result = store().IncrQuota("t1", "20260101", field);
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(result.error.message, "bad quota field");
    // GetQuota has no error to return, so a bad name, null included, reads as 0. A caller that
    // misspells a field sees an unused quota.
    EXPECT_EQ(store().GetQuota("t1", "20260101", field), 0);
  }
  EXPECT_EQ(store().GetQuota("t1", "20260101", "ingests"), 2);
}

// ---- Concurrency ----

TEST_P(KrStoreSuite, EightThreadsOnOneStoreLoseNothing) {
  AddBase("kb", "t1");
  constexpr int kThreads = 8;
  constexpr int kDocsPerThread = 6;
  constexpr int kChunksPerDoc = 4;
  // Failures are counted rather than asserted inside the threads, since a fatal assertion there
  // would end only the thread's function. The counter is atomic because all the writers share it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads start;
    // it keeps their document ids apart. The rest is captured by reference and stays alive because
    // the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int d = 0; d < kDocsPerThread; ++d) {
        const std::string doc_id = "t" + std::to_string(t) + "d" + std::to_string(d);
        DocumentRow doc;
        doc.id = doc_id;
        doc.knowledge_base_id = "kb";
        doc.source_id = "src";
        doc.tenant_id = "t1";
        doc.status = "chunking";
        if (!store().InsertDocument(doc).ok()) ++failures;
        for (int c = 0; c < kChunksPerDoc; ++c) {
          const std::string chunk_id = doc_id + "c" + std::to_string(c);
          const std::string text = "concurrent writer text " + chunk_id;
          if (!store().InsertChunk(chunk_id, doc_id, "kb", "t1", c, text, 1, "").ok()) ++failures;
          if (!store().InsertFts(text, chunk_id, doc_id, "kb", "t1").ok()) ++failures;
          if (!store().InsertEmbedding(chunk_id, "", "m", 1, {1.0f}, 1).ok()) ++failures;
        }
        // The document turns to indexed only after its chunks, search entries and embeddings are
        // in, the order an ingest has to keep. Until then searches in the other threads skip it
        // and don't see it half filled.
        if (!store().UpdateDocumentStatus(doc_id, "indexed", "").ok()) ++failures;
        if (!store().IncrQuota("t1", "20260101", "ingests").ok()) ++failures;
        if (!store().FtsSearch("t1", {"kb"}, "\"concurrent writer\"", 8).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads with six documents make 48, and four chunks each make 192. The quota must also
  // be 48: all the threads raise the same counter, so an increment that reads and then writes in
  // two unguarded steps would come out lower.
  EXPECT_EQ(store().ListDocuments("t1", "kb").value.size(), size_t{kThreads * kDocsPerThread});
  EXPECT_EQ(store().CountEmbeddings("t1", {"kb"}).value, kThreads * kDocsPerThread * kChunksPerDoc);
  EXPECT_EQ(store().GetQuota("t1", "20260101", "ingests"), kThreads * kDocsPerThread);
  auto hits = store().FtsSearch("t1", {"kb"}, "\"concurrent writer\"", 100000);
  ASSERT_TRUE(hits.ok());
  const auto ids = HitChunkIds(hits.value);
  // The set shows that no chunk is returned twice. A total of 192 alone could hide one lost chunk
  // and one doubled.
  const std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(hits.value.size(), size_t{kThreads * kDocsPerThread * kChunksPerDoc});
  EXPECT_EQ(unique.size(), hits.value.size());
}

// ---- Without a connection ----

TEST_P(KrStoreSuite, UnopenedStoreFailsEveryOperationThatNeedsTheDatabase) {
  auto closed = backend().make_unopened();
  // A store that was never opened must fail with a clear precondition error instead of reaching
  // for a connection it doesn't have. FtsAvailable, GetQuota and HasPermission have no error to
  // return, so they answer false or 0, the same as for "nothing there".
  const auto schema = closed->EnsureSchema();
  EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kFailedPrecondition);
  EXPECT_EQ(schema.error.message, "db not open");
  EXPECT_FALSE(closed->FtsAvailable());
  EXPECT_FALSE(closed->GetBase("kb").ok());
  EXPECT_FALSE(closed->ListBases("t1", true).ok());
  EXPECT_FALSE(closed->InsertAcl("a", "t", "kb", "user", "u", "read").ok());
  EXPECT_FALSE(closed->IncrQuota("t1", "20260101", "ingests").ok());
  EXPECT_EQ(closed->GetQuota("t1", "20260101", "ingests"), 0);
  EXPECT_FALSE(closed->HasPermission(Who("t1", "u"), "kb", "read"));
  // Empty id lists never reach the database.
  EXPECT_TRUE(closed->FtsSearch("t1", {}, "\"x\"", 4).ok());
  EXPECT_TRUE(closed->LoadEmbeddings("t1", {}, 4).ok());
  EXPECT_TRUE(closed->CountEmbeddings("t1", {}).ok());
  // This list isn't empty, yet the call must succeed without a connection, unlike GetBase or
  // ListBases above. Its callers can't take success as a sign that the database was reached.
  EXPECT_TRUE(closed->ListRemoteSources("t1", {"kb"}).ok());
  // Close must be harmless on a store that was never opened and when it is repeated, so clean-up
  // code can call it without tracking the state.
  closed->Close();
  closed->Close();
}

// ---- Units of several operations (RunInTransaction) ----

namespace {

// Builds the record without inserting it, so a unit's body can make the insert itself and pass a
// failure on as its own result. GoogleTest's fatal assertions need a function returning void and
// can't be used directly in such a body.
KnowledgeBase UnitBase(const std::string& id) {
  KnowledgeBase base;
  base.id = id;
  base.tenant_id = "t1";
  base.name = "base " + id;
  base.visibility = "private";
  base.status = "active";
  base.created_at_ms = 1;
  base.updated_at_ms = 1;
  return base;
}

}  // namespace

// A unit keeps all of its writes or none; its body reads its own writes; a
// unit inside a unit joins it; an operation of the body that fails takes
// back only its own statements and the unit goes on.
TEST_P(KrStoreSuite, AUnitKeepsAllOfItsWritesOrNone) {
  AddBase("kb-before", "t1");
  struct Case {
    const char* what;
    bool body_fails;
    bool nested;
  };
  // Covers both outcomes with and without an inner unit. The last case matters most: the inner
  // unit has already reported success when the outer body fails, and its writes must vanish all
  // the same, so an inner unit can't commit by itself.
  const std::vector<Case> cases = {
      {"commits", false, false},
      {"body fails", true, false},
      {"nested unit commits with the outer one", false, true},
      {"outer body fails after a nested unit", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kb = "kb-unit-" + std::to_string(n++);
    bool saw_own_writes = false;
    auto result = store().RunInTransaction([&]() -> KnowledgeStatusOr<void> {
      // Holds the first part of the writes so that it can run either straight in the body or as a
      // unit of its own, with the same expectations for both. The duplicate insert in the middle
      // must not stop the source insert that follows it.
      auto write = [&]() -> KnowledgeStatusOr<void> {
        auto base = store().InsertBase(UnitBase(kb));
        if (!base.ok()) return base;
        // A write the server refuses (a duplicate id) fails alone.
        EXPECT_FALSE(store().InsertBase(UnitBase("kb-before")).ok());
        return store().InsertSource("src-" + kb, kb, "t1", "default-indexed");
      };
      auto written = c.nested ? store().RunInTransaction(write) : write();
      if (!written.ok()) return written;
      DocumentRow doc;
      doc.id = "doc-" + kb;
      doc.knowledge_base_id = kb;
      doc.source_id = "src-" + kb;
      doc.tenant_id = "t1";
      doc.status = "indexed";
      auto inserted = store().InsertDocument(doc);
      if (!inserted.ok()) return inserted;
      // Reads back through three different calls before the commit. A store that sent reads to
      // another connection while a unit is open would find none of these rows. The result is kept
      // in a flag and checked after the unit.
      saw_own_writes = store().GetDocument(doc.id).ok() && store().GetBase(kb).ok() &&
                       store().ListDocuments("t1", kb).value.size() == 1;
      if (c.body_fails) {
        // A failed result is the signal to roll back. The checks below expect this very code and
        // message from RunInTransaction, so the body's reason isn't replaced by a general error.
        return KnowledgeStatusOr<void>::Fail(
            KnowledgeError::Make(KnowledgeErrorCode::kFailedPrecondition, "body gave up", false));
      }
      return {};
    });
    EXPECT_TRUE(saw_own_writes);
    if (c.body_fails) {
      EXPECT_EQ(result.error.code, KnowledgeErrorCode::kFailedPrecondition);
      EXPECT_EQ(result.error.message, "body gave up");
    } else {
      EXPECT_TRUE(result.ok()) << result.error.message;
    }
    // Looks at the base, the document and the source separately, as a rollback to the wrong point
    // could undo the later writes and keep the earlier ones. In the failing cases none may remain,
    // and in the others all must be there.
    EXPECT_EQ(store().GetBase(kb).ok(), !c.body_fails);
    EXPECT_EQ(store().GetDocument("doc-" + kb).ok(), !c.body_fails);
    EXPECT_EQ(store().ListSources("t1", kb, true).value.size(), c.body_fails ? 0u : 1u);
    EXPECT_EQ(store().GetBase("kb-before").value.name, "base kb-before");
  }
  // The store works as before after the units.
  AddBase("kb-after", "t1");
  EXPECT_TRUE(store().GetBase("kb-after").ok());
}

// Another thread never reads a unit's rows before its COMMIT: it either
// waits for the unit (one connection under the store lock) or reads the last
// commit (a store with read connections). The body's own calls neither wait
// for themselves nor miss their own rows, and after the unit every thread
// sees all of it.
TEST_P(KrStoreSuite, OtherThreadsNeverSeeAUnitBeforeItsCommit) {
  AddBase("kb", "t1");
  // Declared outside the unit on purpose. The future of std::async waits for its task when
  // destroyed, so inside the body it would wait for a reader that may itself be waiting for the
  // unit to end, and neither could go on.
  std::future<size_t> reader;
  auto result = store().RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    AddDocument("doc", "kb", "t1", {"unit text one", "unit text two"});
    reader = std::async(std::launch::async, [&] { return store().ListChunks("doc").value.size(); });
    // Gives the reader 200 ms. If it finishes in that time the rows are still uncommitted and it
    // must have seen none; if it doesn't, it may be waiting for the unit, which is allowed, and
    // its answer is collected after the commit.
    if (reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
      EXPECT_EQ(reader.get(), 0u) << "a reader saw rows before their commit";
    }
    EXPECT_EQ(store().ListChunks("doc").value.size(), 2u);
    return {};
  });
  ASSERT_TRUE(result.ok()) << result.error.message;
  // get() empties the future, so valid() tells whether the reader was already dealt with inside
  // the unit. A late reader may have read before or after the commit and seen 0 or 2 chunks, but 1
  // would mean that it saw half a unit.
  if (reader.valid()) {
    const size_t seen = reader.get();
    EXPECT_TRUE(seen == 0u || seen == 2u) << seen;
  }
  auto after =
      std::async(std::launch::async, [&] { return store().ListChunks("doc").value.size(); });
  EXPECT_EQ(after.get(), 2u);
}

TEST_P(KrStoreSuite, UnfinishedJobsAndEveryDocumentUriAreListed) {
  AddBase("kb", "t1");
  AddBase("kb2", "t1");
  struct Job {
    const char* id;
    const char* phase;
    int64_t updated_at_ms;
  };
  // The times lie around the limit of 500 used below: 499 is old enough and 500 is not, so the
  // comparison is strictly "earlier than". The phases "succeeded" and "failed" end a job whatever
  // its age.
  for (const Job& j : {Job{"uploaded-old", "uploaded", 100}, Job{"chunking-old", "chunking", 499},
                       Job{"embedding-new", "embedding", 500}, Job{"done-old", "succeeded", 100},
                       Job{"failed-old", "failed", 100}, Job{"odd-phase-old", "Succeeded", 100}}) {
    IngestJob job;
    job.id = j.id;
    job.tenant_id = "t1";
    job.knowledge_base_id = "kb";
    job.document_id = std::string("doc-") + j.id;
    job.phase = j.phase;
    job.created_at_ms = 1;
    job.updated_at_ms = j.updated_at_ms;
    ASSERT_TRUE(store().InsertJob(job).ok());
  }
  // Three jobs are left: two in unfinished phases and the one marked "Succeeded", as only the
  // exact lower-case word counts as finished. An unknown phase is thus treated as unfinished
  // rather than quietly ignored.
  auto jobs = store().ListUnfinishedJobs(500);
  ASSERT_TRUE(jobs.ok()) << jobs.error.message;
  std::vector<std::string> ids;
  for (const IngestJob& job : jobs.value) {
    // The document id is checked along with the job because it is what leads from a stalled job to
    // its document; a listing that filled in only the job's own id would be of little use.
    ids.push_back(job.id);
    EXPECT_EQ(job.document_id, "doc-" + job.id);
  }
  EXPECT_THAT(ids, UnorderedElementsAre("uploaded-old", "chunking-old", "odd-phase-old"));

  ASSERT_TRUE(store().InsertSource("src", "kb", "t1", "s").ok());
  ASSERT_TRUE(store().InsertSource("src2", "kb2", "t1", "s").ok());
  struct Doc {
    const char* id;
    const char* kb;
    const char* status;
    const char* uri;
  };
  for (const Doc& d :
       {Doc{"indexed", "kb", "indexed", "/staged/a.txt"},
        Doc{"chunking", "kb", "chunking", "/staged/b.txt"},
        Doc{"failed", "kb", "failed", "/staged/c.txt"}, Doc{"no-uri", "kb", "indexed", ""},
        Doc{"other-base", "kb2", "chunking", "/staged/d.txt"}}) {
    DocumentRow doc;
    doc.id = d.id;
    doc.knowledge_base_id = d.kb;
    doc.source_id = std::string(d.kb) == "kb" ? "src" : "src2";
    doc.tenant_id = "t1";
    doc.status = d.status;
    doc.uri = d.uri;
    ASSERT_TRUE(store().InsertDocument(doc).ok());
  }
  // URIs are returned whatever the document's status, in contrast to ListDocuments, which shows
  // only indexed ones. The document without a URI contributes an empty string, so a caller that
  // treats the entries as paths must skip empty ones. The other base's URI stays out.
  auto uris = store().ListDocumentUris("t1", "kb");
  ASSERT_TRUE(uris.ok()) << uris.error.message;
  EXPECT_THAT(uris.value,
              UnorderedElementsAre("/staged/a.txt", "/staged/b.txt", "/staged/c.txt", ""));
  EXPECT_TRUE(store().ListDocumentUris("t2", "kb").value.empty());
}

// Searches read only documents that are "indexed" (a document whose ingest
// died stays unfinished), and a raised read interrupt ends a search instead
// of letting it hold the store.
TEST_P(KrStoreSuite, SearchesSkipUnfinishedDocumentsAndStopWhenInterrupted) {
  AddBase("kb", "t1");
  // The same words are stored under three statuses, so only the status can separate them. Both
  // "searchable text" and the "ab" inside "searchable" occur in all five chunks, yet just the two
  // of the indexed document may come back.
  AddDocument("done", "kb", "t1", {"searchable text one", "searchable text two"});
  AddDocument("ghost", "kb", "t1", {"searchable text one", "searchable text two"}, "chunking");
  AddDocument("broken", "kb", "t1", {"searchable text three"}, "failed");
  // The ranked search, and the substring fallback ("ab" is no word and, at
  // two characters, no trigram).
  for (const std::string& query : {EscapeFtsQuery("searchable text"), std::string("\"ab\"")}) {
    SCOPED_TRACE(query);
    auto hits = store().FtsSearch("t1", {"kb"}, query, 50);
    ASSERT_TRUE(hits.ok()) << hits.error.message;
    EXPECT_EQ(hits.value.size(), 2u);
    for (const auto& hit : hits.value) EXPECT_EQ(hit.document_id, "done");
  }
  // Vector reads need the same status check as text searches. The unfinished documents hold three
  // of the five embeddings, so both the rows and the count must come to 2.
  auto rows = store().LoadEmbeddings("t1", {"kb"}, 100);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value.size(), 2u);
  for (const auto& row : rows.value) EXPECT_EQ(row.document_id, "done");
  EXPECT_EQ(store().CountEmbeddings("t1", {"kb"}).value, 2);

  // The switch takes no store, so it isn't tied to the one under test. It is lowered again before
  // the results are checked: a fatal assertion leaves the test at once and would otherwise keep
  // reads interrupted for whatever runs next.
  SetKrStoreReadsInterrupted(true);
  auto stopped = store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("searchable text"), 50);
  auto stopped_rows = store().LoadEmbeddings("t1", {"kb"}, 100);
  SetKrStoreReadsInterrupted(false);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(stopped.error.message, "search interrupted");
  ASSERT_FALSE(stopped_rows.ok());
  EXPECT_EQ(stopped_rows.error.message, "search interrupted");
  // The same search succeeds once the switch is lowered, so an interrupt ends the running reads
  // without leaving the store or its connection unusable.
  EXPECT_EQ(store().FtsSearch("t1", {"kb"}, EscapeFtsQuery("searchable text"), 50).value.size(),
            2u);
}

// A cascade inside a unit is part of it: kept with the unit's commit, gone
// with its rollback.
TEST_P(KrStoreSuite, CascadesInsideAUnitFollowTheUnit) {
  AddBase("kb", "t1");
  AddBase("kb2", "t1");
  AddDocument("kept", "kb", "t1", {"searchable text one"});
  AddDocument("gone", "kb", "t1", {"searchable text two"});
  AddDocument("in-kb2", "kb2", "t1", {"searchable text three"});

  auto failed = store().RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    // Returning the failed status at once makes the unit roll back with the cascade's own error.
    // The checks after it expect "give up", so they also prove that both cascades ran through
    // before the body failed.
    if (auto deleted = store().DeleteDocumentCascade("kept"); !deleted.ok()) return deleted;
    if (auto deleted = store().DeleteKnowledgeBaseCascade("kb2"); !deleted.ok()) return deleted;
    return KnowledgeStatusOr<void>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInternal, "give up"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.message, "give up");
  // A document, a base and a document inside that base are all back, so neither cascade committed
  // on its own. A cascade that opened and committed its own transaction would have made its
  // deletes final here.
  EXPECT_TRUE(store().GetDocument("kept").ok());
  EXPECT_TRUE(store().GetBase("kb2").ok());
  EXPECT_TRUE(store().GetDocument("in-kb2").ok());

  auto done = store().RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    if (auto deleted = store().DeleteDocumentCascade("gone"); !deleted.ok()) return deleted;
    return store().DeleteKnowledgeBaseCascade("kb2");
  });
  ASSERT_TRUE(done.ok()) << done.error.message;
  EXPECT_FALSE(store().GetDocument("gone").ok());
  EXPECT_FALSE(store().GetBase("kb2").ok());
  EXPECT_FALSE(store().GetDocument("in-kb2").ok());
  // The search confirms that the index followed both units: the rolled-back delete left "kept"
  // searchable, and the committed ones removed the other two documents. Three texts shared the
  // phrase, so an index entry left behind would raise the count above one.
  auto hits = store().FtsSearch("t1", {"kb", "kb2"}, EscapeFtsQuery("searchable text"), 50);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  ASSERT_EQ(hits.value.size(), 1u);
  EXPECT_EQ(hits.value[0].document_id, "kept");
}

}  // namespace vexa::modules::knowledge::testing
