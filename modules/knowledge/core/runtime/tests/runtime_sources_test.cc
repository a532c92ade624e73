// Sources, documents, chunks, objects, jobs, sync status, document deletion
// and re-ingest, over rows that ingest would write (seeded through a second
// store on the same file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "runtime_test_support.h"
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using C = KnowledgeErrorCode;

// A base of `owner` (tenant t1) with a reader and a writer grant.
class SourcesTest : public ::testing::Test {
 protected:
  // Passes the quota in before the runtime exists, as the config is fixed when fx_ is built.
  // scratch_ is declared ahead of fx_, so its path is ready at this point.
  explicit SourcesTest(int32_t daily_ingest_quota = 0)
      : fx_(WithIngestQuota(scratch_.path(), daily_ingest_quota)) {
    // Runs in the constructor body because it uses owner_ and base_, which are declared after fx_
    // and are not yet built in the initialiser list.
    Init();
  }

  // Static because it is called from the initialiser list while the fixture is still under
  // construction.
  static KnowledgeRuntimeConfig WithIngestQuota(const fs::path& dir, int32_t quota) {
    KnowledgeRuntimeConfig config = ConfigFor(dir);
    config.daily_ingest_quota = quota;
    return config;
  }

  // The grants are written straight into the store, so the tests do not depend on a runtime call
  // for sharing. member_ is left without a grant on purpose: same tenant, no access to this
  // private base.
  void Init() {
    base_ = fx_.CreateBase(owner_, "docs", "private", "kb_docs");
    EXPECT_TRUE(fx_.seed().InsertAcl("acl_r", "t1", base_.id, "user", "reader", "read").ok());
    EXPECT_TRUE(fx_.seed().InsertAcl("acl_w", "t1", base_.id, "user", "writer", "write").ok());
  }

  KnowledgeRuntimeImpl& rt() { return fx_.runtime(); }

  // Members are destroyed in reverse order, so the runtime and its store go before the folder that
  // holds their files. Keep scratch_ above fx_.
  ScratchFolder scratch_;
  RuntimeFixture fx_;
  const Principal owner_ = MakePrincipal("t1", "owner");
  const Principal reader_ = MakePrincipal("t1", "reader");
  const Principal writer_ = MakePrincipal("t1", "writer");
  const Principal member_ = MakePrincipal("t1", "member");
  // Has the same user name as owner_ but another tenant, so a check that compared user names alone
  // would wrongly let it in.
  const Principal stranger_ = MakePrincipal("t2", "owner");
  KnowledgeBase base_;
};

// Asks for inactive sources as well, because planned and optional ones are stored as inactive and
// would otherwise be missing from the counts and look-ups.
std::vector<KnowledgeSource> AllSources(KnowledgeRuntimeImpl& rt, const Principal& p,
                                        const std::string& kb) {
  ListSourcesRequest request;
  request.principal = p;
  request.knowledge_base_id = kb;
  request.include_inactive = true;
  return rt.ListSources(request).value;
}

// The source with `id`, or nothing.
std::optional<KnowledgeSource> FindSource(const std::vector<KnowledgeSource>& sources,
                                          const std::string& id) {
  // Returns a copy, so the result stays valid after the temporary list that callers pass in is
  // gone.
  for (const KnowledgeSource& s : sources) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// In REMOTE or HYBRID mode the connector must be a JSON object, and an empty or DOCUMENT type is
// stored as API. Mode names are case-sensitive: "remote" is stored as given and needs no
// connector. An empty mode becomes INDEXED.
TEST_F(SourcesTest, RegisterSourceRuleTable) {
  struct Case {
    const char* label;
    std::string type, mode, connector;
    // The null pointer picks the branch in the loop; rows with an error leave the stored_ columns
    // empty.
    const char* error;  // null: success
    std::string stored_type, stored_mode, stored_status;
  };
  // Kept in a named string because the table holds its c_str() pointers, which must stay valid
  // until the loop ends.
  const std::string endpoint_message =
      "connector_json.endpoint (or base_url) required for API/REMOTE_KR";
  // An endpoint is needed when the type is API or the kind is api, remote_kr or absent; WEB with
  // kind "crawler" is exempt. Status planned or optional lifts the need and stores the source as
  // inactive. endpoint is read before base_url: an empty string there counts as given and is
  // refused even with a good base_url, whereas the number 5 counts as absent, so base_url is used.
  const Case cases[] = {
      {"defaults", "", "", "", nullptr, "DOCUMENT", "INDEXED", "active"},
      {"remote document becomes api", "DOCUMENT", "REMOTE", R"({"endpoint":"http://r"})", nullptr,
       "API", "REMOTE", "active"},
      {"hybrid with base_url", "", "HYBRID", R"({"base_url":"http://r"})", nullptr, "API", "HYBRID",
       "active"},
      {"remote_kr without endpoint", "", "REMOTE", R"({"kind":"remote_kr"})",
       endpoint_message.c_str(), "", "", ""},
      {"planned needs no endpoint", "", "REMOTE", R"({"kind":"remote_kr","status":"planned"})",
       nullptr, "API", "REMOTE", "inactive"},
      {"optional needs no endpoint", "", "REMOTE", R"({"kind":"api","status":"optional"})", nullptr,
       "API", "REMOTE", "inactive"},
      {"other type and kind", "WEB", "HYBRID", R"({"kind":"crawler"})", nullptr, "WEB", "HYBRID",
       "active"},
      {"api type always needs endpoint", "API", "REMOTE", R"({"kind":"crawler"})",
       endpoint_message.c_str(), "", "", ""},
      {"lower-case mode is not remote", "DOCUMENT", "remote", "", nullptr, "DOCUMENT", "remote",
       "active"},
      {"remote without connector", "", "REMOTE", "", "REMOTE/HYBRID source requires connector_json",
       "", "", ""},
      {"connector array", "", "REMOTE", "[1,2]", "connector_json must be object", "", "", ""},
      {"connector not json", "", "REMOTE", "endpoint=http://r", "connector_json must be object", "",
       "", ""},
      {"connector with trailing text", "", "REMOTE", R"({"endpoint":"http://r"} // note)",
       "connector_json must be object", "", "", ""},
      {"empty endpoint is not absent", "", "REMOTE", R"({"endpoint":"","base_url":"http://r"})",
       endpoint_message.c_str(), "", "", ""},
      {"non-string endpoint reads as absent", "", "REMOTE",
       R"({"endpoint":5,"base_url":"http://r"})", nullptr, "API", "REMOTE", "active"},
      {"non-string kind reads as absent", "WEB", "REMOTE", R"({"kind":7})",
       endpoint_message.c_str(), "", "", ""},
      {"non-string status reads as absent", "", "REMOTE", R"({"status":["planned"]})",
       endpoint_message.c_str(), "", "", ""},
  };
  // Counted in the loop so that the final counter check follows the table when rows are added. Of
  // the present seventeen rows, eight succeed.
  int64_t successes = 0;
  for (const Case& c : cases) {
    RegisterSourceRequest request;
    request.principal = writer_;
    request.knowledge_base_id = base_.id;
    request.name = c.label;
    request.type = c.type;
    request.mode = c.mode;
    request.connector_json = c.connector;
    // The base already has a default source, so a refusal is checked against the count just before
    // the call and not against zero.
    const size_t before = AllSources(rt(), owner_, base_.id).size();
    const KnowledgeStatusOr<KnowledgeSource> result = rt().RegisterSource(request);
    if (c.error != nullptr) {
      EXPECT_EQ(result.error.code, C::kInvalidArgument) << c.label;
      EXPECT_EQ(result.error.message, c.error) << c.label;
      EXPECT_EQ(AllSources(rt(), owner_, base_.id).size(), before) << c.label;
      continue;
    }
    ++successes;
    ASSERT_TRUE(result.ok()) << c.label << ": " << result.error.message;
    const KnowledgeSource& made = result.value;
    // The request gives no source_id, so the runtime makes one. rfind with position 0 can match
    // only at the start, which makes this a prefix test.
    EXPECT_EQ(made.id.rfind("src_", 0), 0u) << c.label;
    EXPECT_EQ(made.type, c.stored_type) << c.label;
    EXPECT_EQ(made.mode, c.stored_mode) << c.label;
    EXPECT_EQ(made.status, c.stored_status) << c.label;
    EXPECT_EQ(made.version, 1);
    EXPECT_EQ(made.tenant_id, "t1");
    // Reads the row back through the runtime, so the checks below cover what was stored and not
    // just the reply. It also shows that the owner sees a source the writer registered.
    const std::optional<KnowledgeSource> stored =
        FindSource(AllSources(rt(), owner_, base_.id), made.id);
    ASSERT_TRUE(stored.has_value()) << c.label;
    EXPECT_EQ(stored->type, made.type);
    EXPECT_EQ(stored->status, made.status);
    EXPECT_EQ(stored->connector_json, c.connector) << "stored unchanged";
  }
  EXPECT_EQ(fx_.Counter("kr_sources_registered"), successes);
}

TEST_F(SourcesTest, RegisterSourceRefusals) {
  // Empty fields are refused first as invalid arguments, then access is checked. A base that does
  // not exist gets the same answer as one without write access, so the caller cannot tell the two
  // apart.
  const struct {
    Principal who;
    std::string kb, name;
    C code;
    const char* message;
  } cases[] = {
      {MakePrincipal("", "owner"), "kb_docs", "n", C::kInvalidArgument,
       "tenant_id/knowledge_base_id/name required"},
      {owner_, "", "n", C::kInvalidArgument, "tenant_id/knowledge_base_id/name required"},
      {owner_, "kb_docs", "", C::kInvalidArgument, "tenant_id/knowledge_base_id/name required"},
      {reader_, "kb_docs", "n", C::kPermissionDenied, "no write access"},
      {member_, "kb_docs", "n", C::kPermissionDenied, "no write access"},
      {stranger_, "kb_docs", "n", C::kPermissionDenied, "no write access"},
      {owner_, "kb_missing", "n", C::kPermissionDenied, "no write access"},
  };
  for (const auto& c : cases) {
    RegisterSourceRequest request;
    request.principal = c.who;
    request.knowledge_base_id = c.kb;
    request.name = c.name;
    const auto result = rt().RegisterSource(request);
    EXPECT_EQ(result.error.code, c.code) << c.message;
    EXPECT_EQ(result.error.message, c.message);
  }
  // A refused registration must not move the counter.
  EXPECT_EQ(fx_.Counter("kr_sources_registered"), 0);
}

// Source ids are unique across bases and tenants. Registering a known id again replaces the source
// when the base is the same and is a conflict otherwise.
TEST_F(SourcesTest, SourceIdOfAnotherBaseOrTenantIsAConflict) {
  const KnowledgeBase other = fx_.CreateBase(owner_, "other", "private", "kb_other");
  const KnowledgeBase foreign = fx_.CreateBase(stranger_, "foreign", "private", "kb_foreign");
  RegisterSourceRequest request;
  request.principal = owner_;
  request.knowledge_base_id = base_.id;
  request.name = "original";
  request.source_id = "src_shared";
  request.mode = "REMOTE";
  request.connector_json = R"({"endpoint":"http://good"})";
  ASSERT_TRUE(rt().RegisterSource(request).ok());

  // Each caller owns the base it names, so write access is granted and the refusal can come only
  // from the id check. The first pair crosses bases within a tenant, the second crosses tenants.
  for (const auto& [who, kb] : {std::pair{owner_, other.id}, std::pair{stranger_, foreign.id}}) {
    // Copying the request keeps source_id "src_shared", the one field that must collide.
    RegisterSourceRequest hijack = request;
    hijack.principal = who;
    hijack.knowledge_base_id = kb;
    hijack.name = "hijacked";
    hijack.connector_json = R"({"endpoint":"http://evil"})";
    const auto result = rt().RegisterSource(hijack);
    EXPECT_EQ(result.error.code, C::kConflict) << kb;
    EXPECT_EQ(result.error.message, "source id in use by another knowledge base");
  }
  // The conflict must be found before anything is written: name and connector still hold the first
  // values, and the counter stays at 1.
  const std::optional<KnowledgeSource> kept =
      FindSource(AllSources(rt(), owner_, base_.id), "src_shared");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name, "original");
  EXPECT_EQ(kept->connector_json, R"({"endpoint":"http://good"})");
  EXPECT_EQ(fx_.Counter("kr_sources_registered"), 1);

  request.name = "renamed";
  // An empty mode and connector replace the old ones and are not read as "leave unchanged", so the
  // source goes from REMOTE back to INDEXED.
  request.mode = "";
  request.connector_json = "";
  const auto replaced = rt().RegisterSource(request);
  ASSERT_TRUE(replaced.ok()) << replaced.error.message;
  const std::optional<KnowledgeSource> now =
      FindSource(AllSources(rt(), owner_, base_.id), "src_shared");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->name, "renamed");
  EXPECT_EQ(now->mode, "INDEXED");
  EXPECT_EQ(fx_.Counter("kr_sources_registered"), 2) << "the same base replaces and counts again";
}

TEST_F(SourcesTest, ListSourcesNeedsReadAccess) {
  RegisterSourceRequest planned;
  planned.principal = owner_;
  planned.knowledge_base_id = base_.id;
  planned.name = "later";
  planned.mode = "REMOTE";
  // The planned status lets the source register without an endpoint and makes it inactive, so the
  // listings below differ by exactly this one.
  planned.connector_json = R"({"status":"planned"})";
  ASSERT_TRUE(rt().RegisterSource(planned).ok());

  ListSourcesRequest request;
  request.principal = reader_;
  request.knowledge_base_id = base_.id;
  EXPECT_EQ(rt().ListSources(request).value.size(), 1u) << "the active default source";
  request.include_inactive = true;
  EXPECT_EQ(rt().ListSources(request).value.size(), 2u);
  request.principal = member_;
  EXPECT_EQ(rt().ListSources(request).error.message, "no read access");
  // The owner has access, so this error comes from the empty base id alone.
  request.principal = owner_;
  request.knowledge_base_id = "";
  EXPECT_EQ(rt().ListSources(request).error.message, "tenant_id/knowledge_base_id required");
}

TEST_F(SourcesTest, ListDocumentsCountsChunks) {
  fx_.SeedDocument(base_, "doc_a", {"one", "two", "three"});
  // A document without chunks must still be listed, with a count of 0. Counting through a join
  // that drops unmatched rows would lose it.
  fx_.SeedDocument(base_, "doc_empty", {});
  // The seeded row is kept so that the listed fields can be compared with what was really stored,
  // timestamps included.
  const DocumentRow row = fx_.SeedDocument(base_, "doc_b", {"x"});
  ListDocumentsRequest request;
  request.principal = reader_;
  request.knowledge_base_id = base_.id;
  const auto listed = rt().ListDocuments(request);
  ASSERT_TRUE(listed.ok()) << listed.error.message;
  ASSERT_EQ(listed.value.size(), 3u);
  // Collected into a map because the order of the listing is not part of what is tested.
  std::map<std::string, int32_t> counts;
  for (const DocumentInfo& info : listed.value) counts[info.document_id] = info.chunk_count;
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"doc_a", 3}, {"doc_b", 1}, {"doc_empty", 0}}));
  const DocumentInfo& b =
      *std::find_if(listed.value.begin(), listed.value.end(),
                    [](const DocumentInfo& d) { return d.document_id == "doc_b"; });
  EXPECT_EQ(b.knowledge_base_id, row.knowledge_base_id);
  EXPECT_EQ(b.title, row.title);
  EXPECT_EQ(b.mime, row.mime);
  EXPECT_EQ(b.byte_size, row.byte_size);
  EXPECT_EQ(b.content_hash, row.content_hash);
  EXPECT_EQ(b.status, "indexed");
  EXPECT_EQ(b.created_at_ms, row.created_at_ms);
  EXPECT_EQ(b.updated_at_ms, row.updated_at_ms);

  request.principal = member_;
  EXPECT_EQ(rt().ListDocuments(request).error.message, "no read access");
  request.principal = MakePrincipal("", "owner");
  EXPECT_EQ(rt().ListDocuments(request).error.message, "tenant_id/knowledge_base_id required");
}

// Damaged text or metadata must not fail the listing: all five chunks come back, and whatever
// cannot be read is left empty or zero.
TEST_F(SourcesTest, ListChunksRepairsTextAndReadsMetadataTolerantly) {
  // Byte E9 alone is not valid UTF-8. As Latin-1 it is an accented e, which takes the two bytes C3
  // A9 in UTF-8, so the text grows from 4 bytes to 5.
  const std::vector<std::string> texts = {"caf\xE9", "plain", "third", "fourth", "fifth"};
  const std::vector<std::string> metadata = {
      R"({"section_path":"Intro > Caf\u00e9","semantic_type":"paragraph","strategy":"semantic",
          "ocr_regions":[{"text":"line","left":1.5,"top":2,"right":30.25,"bottom":40,
                          "confidence":0.875,"image_index":3},
                         5, "text", null,
                         {"text":"no confidence","left":1}]})",
      "not json {",
      "[1,2,3]",
      R"({"section_path":7,"semantic_type":["x"],"ocr_regions":{"text":"not an array"}})",
      R"({"ocr_regions":[{"text":9,"left":"wide","image_index":2.9,"confidence":1e300}]})",
  };
  fx_.SeedDocument(base_, "doc_c", texts, metadata);
  ListChunksRequest request;
  request.principal = reader_;
  request.document_id = "doc_c";
  const auto listed = rt().ListChunks(request);
  ASSERT_TRUE(listed.ok()) << listed.error.message;
  ASSERT_EQ(listed.value.size(), 5u);

  const ChunkInfo& first = listed.value[0];
  EXPECT_EQ(first.chunk_id, "doc_c_chk0");
  EXPECT_EQ(first.document_id, "doc_c");
  EXPECT_EQ(first.ordinal, 0);
  EXPECT_EQ(first.text, "caf\xC3\xA9") << "the stray byte becomes its Latin-1 character";
  EXPECT_EQ(first.char_count, 5) << "bytes of the repaired text";
  EXPECT_EQ(first.section_path, "Intro > Caf\xC3\xA9");
  EXPECT_EQ(first.semantic_type, "paragraph");
  // The array has five elements: two objects, a number, a string and a null. The two objects
  // remain, in their order.
  ASSERT_EQ(first.ocr_regions.size(), 2u) << "non-object elements are passed over";
  EXPECT_EQ(first.ocr_regions[0].text, "line");
  EXPECT_FLOAT_EQ(first.ocr_regions[0].left, 1.5f);
  EXPECT_FLOAT_EQ(first.ocr_regions[0].top, 2.0f);
  EXPECT_FLOAT_EQ(first.ocr_regions[0].right, 30.25f);
  EXPECT_FLOAT_EQ(first.ocr_regions[0].bottom, 40.0f);
  EXPECT_FLOAT_EQ(first.ocr_regions[0].confidence, 0.875f);
  EXPECT_EQ(first.ocr_regions[0].image_index, 3);
  EXPECT_EQ(first.ocr_regions[1].text, "no confidence");
  // The second region has no confidence or image_index, and missing numbers read as 0.
  EXPECT_FLOAT_EQ(first.ocr_regions[1].confidence, 0.0f);
  EXPECT_EQ(first.ocr_regions[1].image_index, 0);

  // These chunks carry text that does not parse, an array instead of an object, and an object
  // whose fields have the wrong types. Each one reads as having no metadata.
  for (size_t i = 1; i <= 3; ++i) {
    const ChunkInfo& chunk = listed.value[i];
    EXPECT_EQ(chunk.ordinal, static_cast<int32_t>(i));
    EXPECT_EQ(chunk.section_path, "") << i;
    EXPECT_EQ(chunk.semantic_type, "") << i;
    EXPECT_TRUE(chunk.ocr_regions.empty()) << i;
  }
  ASSERT_EQ(listed.value[4].ocr_regions.size(), 1u);
  const OcrRegionInfo& odd = listed.value[4].ocr_regions[0];
  EXPECT_EQ(odd.text, "") << "wrong JSON types read as absent";
  EXPECT_FLOAT_EQ(odd.left, 0.0f);
  // The fraction of 2.9 is cut off, not rounded.
  EXPECT_EQ(odd.image_index, 2);
  // The metadata says 1e300, far beyond the range of a 32-bit float, and the value must still come
  // back finite and not as infinity.
  EXPECT_TRUE(std::isfinite(odd.confidence));
}

// The checks run in a fixed order: empty ids, then whether the document exists, then its tenant,
// then read access. That is why stranger_ is told "tenant mismatch" and member_ "no read access".
// The last row shows that a write grant also allows reading.
TEST_F(SourcesTest, ListChunksChecksTenantThenAccess) {
  fx_.SeedDocument(base_, "doc_d", {"x"});
  const struct {
    Principal who;
    std::string doc;
    C code;
    const char* message;
  } cases[] = {
      {MakePrincipal("", "owner"), "doc_d", C::kInvalidArgument, "tenant_id/document_id required"},
      {owner_, "", C::kInvalidArgument, "tenant_id/document_id required"},
      {owner_, "doc_missing", C::kNotFound, "document not found"},
      {stranger_, "doc_d", C::kPermissionDenied, "tenant mismatch"},
      {member_, "doc_d", C::kPermissionDenied, "no read access"},
      {writer_, "doc_d", C::kOk, ""},
  };
  for (const auto& c : cases) {
    ListChunksRequest request;
    request.principal = c.who;
    request.document_id = c.doc;
    const auto result = rt().ListChunks(request);
    EXPECT_EQ(result.error.code, c.code) << c.message;
    EXPECT_EQ(result.error.message, c.message);
  }
}

TEST_F(SourcesTest, GetObjectJobAndSyncStatusRules) {
  fx_.SeedDocument(base_, "doc_o", {"object text"});
  GetObjectRequest object;
  object.principal = reader_;
  object.object_id = "doc_o_obj0";
  const auto got = rt().GetObject(object);
  ASSERT_TRUE(got.ok()) << got.error.message;
  EXPECT_EQ(got.value.text, "object text");
  object.principal = member_;
  EXPECT_EQ(rt().GetObject(object).error.message, "no read access");
  // Still asked as member_, who has no read access, so a missing object is reported before access
  // comes into play.
  object.object_id = "obj_missing";
  EXPECT_EQ(rt().GetObject(object).error.code, C::kNotFound);
  EXPECT_EQ(rt().GetObject(object).error.message, "object not found");

  IngestJob job;
  job.id = "job_1";
  job.tenant_id = "t1";
  job.document_id = "doc_o";
  job.knowledge_base_id = base_.id;
  job.phase = "succeeded";
  job.progress = 1.0;
  job.created_at_ms = 5;
  job.updated_at_ms = 6;
  // Set to values other than the defaults, as is chunk_count, so that reading back false and 0
  // shows the store drops both.
  job.idempotent_hit = true;
  job.chunk_count = 9;
  ASSERT_TRUE(fx_.seed().InsertJob(job).ok());
  // member_ has no grant on the base, so the tenant alone decides who may read a job.
  const auto read = rt().GetJob("job_1", member_);
  ASSERT_TRUE(read.ok()) << "any principal of the job's tenant";
  EXPECT_EQ(read.value.phase, "succeeded");
  EXPECT_DOUBLE_EQ(read.value.progress, 1.0);
  EXPECT_EQ(read.value.document_id, "doc_o");
  EXPECT_FALSE(read.value.idempotent_hit) << "not kept by the store";
  EXPECT_EQ(read.value.chunk_count, 0);
  EXPECT_EQ(rt().GetJob("job_1", stranger_).error.message, "tenant mismatch");
  EXPECT_EQ(rt().GetJob("job_missing", owner_).error.message, "job not found");

  // A base without a sync row reads as revision 0 with an empty pack id, not as an error.
  auto status = rt().GetSyncStatus(base_.id, reader_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value.revision, 0);
  EXPECT_EQ(status.value.last_pack_id, "");
  SyncStateRow row;
  row.knowledge_base_id = base_.id;
  row.revision = 7;
  row.last_pack_id = "pack_7";
  row.updated_at_ms = 77;
  // Written through the second store after the first read, so the next call must go to the
  // database and not repeat its earlier answer.
  ASSERT_TRUE(fx_.seed().UpsertSyncState(row).ok());
  status = rt().GetSyncStatus(base_.id, reader_);
  EXPECT_EQ(status.value.knowledge_base_id, base_.id);
  EXPECT_EQ(status.value.revision, 7);
  EXPECT_EQ(status.value.last_pack_id, "pack_7");
  EXPECT_EQ(status.value.updated_at_ms, 77);
  EXPECT_EQ(rt().GetSyncStatus("", owner_).error.message, "knowledge_base_id required");
  EXPECT_EQ(rt().GetSyncStatus(base_.id, member_).error.message, "no read access");
  // An empty tenant fails here as missing access, unlike in the list calls, which name the missing
  // tenant_id.
  EXPECT_EQ(rt().GetSyncStatus(base_.id, MakePrincipal("", "owner")).error.message,
            "no read access");
}

TEST_F(SourcesTest, DeleteDocumentRules) {
  fx_.SeedDocument(base_, "doc_keep", {"k"});
  fx_.SeedDocument(base_, "doc_gone", {"g1", "g2"});
  // Existence is checked before anything about the caller, so even an empty principal gets "not
  // found".
  for (const Principal& p : {owner_, stranger_, MakePrincipal("", "")}) {
    const auto missing = rt().DeleteDocument("doc_missing", p);
    EXPECT_EQ(missing.error.code, C::kNotFound);
    EXPECT_EQ(missing.error.message, "document not found");
  }
  EXPECT_EQ(rt().DeleteDocument("doc_gone", reader_).error.message, "no write access");
  // Another tenant is told "no write access" here, where ListChunks answers "tenant mismatch".
  EXPECT_EQ(rt().DeleteDocument("doc_gone", stranger_).error.message, "no write access");
  EXPECT_TRUE(fx_.seed().GetDocument("doc_gone").ok());
  // Refusals leave no audit line, so the single line counted further down belongs to the delete
  // that succeeded.
  EXPECT_TRUE(fx_.AuditLines().empty());

  ASSERT_TRUE(rt().DeleteDocument("doc_gone", writer_).ok());
  // Deleting takes the document's chunks and objects with it, while the other document in the same
  // base stays.
  EXPECT_EQ(fx_.seed().GetDocument("doc_gone").error.code, C::kNotFound);
  EXPECT_TRUE(fx_.seed().ListChunks("doc_gone").value.empty());
  EXPECT_EQ(fx_.seed().GetObject("doc_gone_obj0").error.code, C::kNotFound);
  EXPECT_TRUE(fx_.seed().GetDocument("doc_keep").ok());
  ASSERT_EQ(fx_.AuditLines().size(), 1u);
  // Compares the whole detail object, so an extra field would fail the test as well.
  EXPECT_EQ(json::parse(fx_.AuditLines()[0]).at("detail"), (json{{"document_id", "doc_gone"}}));
}

TEST_F(SourcesTest, ReingestRefusesMissingIdsAndReaders) {
  const auto missing = rt().Reingest("doc_missing", owner_);
  EXPECT_EQ(missing.error.code, C::kNotFound);
  EXPECT_EQ(missing.error.message, "document not found");
  // The stored path names no file. The reader must still get "no write access", which shows that
  // access is checked before the file is looked at.
  fx_.SeedDocument(base_, "doc_r", {"x"}, {}, (scratch_.path() / "nowhere.txt").string());
  EXPECT_EQ(rt().Reingest("doc_r", reader_).error.message, "no write access");
  EXPECT_TRUE(fx_.seed().GetDocument("doc_r").ok());
}

// Re-ingest deletes the old document before it runs the pipeline, so the path has to be tested
// first. If it were tested later, a bad path would lose the stored text with nothing to replace
// it.
TEST_F(SourcesTest, ReingestOfAnUnreadablePathKeepsTheDocument) {
  const fs::path gone = scratch_.path() / "gone.txt";
  const fs::path folder = scratch_.path() / "a folder";
  // A folder does exist, so a check for existence alone would accept it. It must be refused like
  // the missing file.
  fs::create_directory(folder);
  for (const fs::path& uri : {gone, folder}) {
    // The id comes from the path so that the two rounds use different documents in the same store.
    const std::string id = "doc_" + std::to_string(std::hash<std::string>()(uri.string()));
    fx_.SeedDocument(base_, id, {"kept text"}, {}, uri.string());
    // The second attempt can give the same answer only if the first left the document in place;
    // after a delete it would say "document not found".
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto result = rt().Reingest(id, writer_);
      EXPECT_EQ(result.error.code, C::kNotFound) << uri << " attempt " << attempt;
      EXPECT_EQ(result.error.message,
                "cannot open file: path is not a readable local file (Console uploads must "
                "include content_base64 or content_override; got path-only: " +
                    uri.string() + ")");
      EXPECT_TRUE(fx_.seed().GetDocument(id).ok()) << "the document stays";
      EXPECT_EQ(fx_.seed().ListChunks(id).value.size(), 1u);
    }
  }
}

TEST_F(SourcesTest, ReingestOfAReadableFileRunsTheCascadeThenThePipeline) {
  // Callers' files are read from the inbox; the rest of the data folder is
  // the runtime's own.
  const fs::path file = scratch_.path() / "inbox" / "doc.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // Reingest reads it.
  std::ofstream(file) << "fresh content";
  fx_.SeedDocument(base_, "doc_file", {"old"}, {}, file.string());
  const auto result = rt().Reingest("doc_file", writer_);
  // The old rows are gone in both outcomes below, as the cascade comes before the pipeline and is
  // not undone when the pipeline refuses.
  EXPECT_EQ(fx_.seed().GetDocument("doc_file").error.code, C::kNotFound);
  EXPECT_TRUE(fx_.seed().ListChunks("doc_file").value.empty());
  // The pipeline's answer comes back unchanged: a new document, or the
  // refusal of a build without the pipeline.
  if (result.ok()) {
    // The new document gets its own id but keeps the old path and base, so callers must take the
    // id from the result.
    EXPECT_NE(result.value.document_id, "doc_file");
    const auto fresh = fx_.seed().GetDocument(result.value.document_id);
    ASSERT_TRUE(fresh.ok()) << fresh.error.message;
    EXPECT_EQ(fresh.value.uri, file.string());
    EXPECT_EQ(fresh.value.knowledge_base_id, base_.id);
  } else {
    EXPECT_EQ(result.error.code, C::kUnimplemented) << result.error.message;
  }
}

// The quota goes through the base constructor because the runtime is already built by the time
// this class's own body runs.
class QuotaSourcesTest : public SourcesTest {
 protected:
  QuotaSourcesTest() : SourcesTest(/*daily_ingest_quota=*/1) {}
};

TEST_F(QuotaSourcesTest, ReingestWithTheQuotaUsedUpKeepsTheDocument) {
  const fs::path file = scratch_.path() / "doc.txt";
  std::ofstream(file) << "content";
  fx_.SeedDocument(base_, "doc_q", {"kept"}, {}, file.string());
  // Records one ingest for today, which uses up the quota of 1. Tenant, day key and counter name
  // must match those the runtime counts under, or the quota would look unused.
  ASSERT_TRUE(fx_.seed().IncrQuota("t1", LocalDayKey(), "ingests").ok());
  // The quota is checked before the cascade, so both attempts are refused and the document
  // outlives both. Each refusal adds one to the counter and one audit line, hence the 2 in both
  // checks below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = rt().Reingest("doc_q", writer_);
    EXPECT_EQ(result.error.code, C::kQuotaExceeded);
    EXPECT_EQ(result.error.message, "daily ingest quota");
    EXPECT_TRUE(fx_.seed().GetDocument("doc_q").ok());
  }
  EXPECT_EQ(fx_.Counter("kr_quota_exceeded"), 2);
  const std::vector<std::string> lines = fx_.AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).at("event"), "ingest_quota_exceeded");
  EXPECT_EQ(json::parse(lines[0]).at("detail"), (json{{"kb_id", base_.id}}));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
