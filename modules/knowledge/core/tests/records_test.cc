// Defaults of every record, request and configuration field, and the copies
// the runtime makes of its configuration.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/core/parser_records.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {
namespace {

// Each default written as text, so one table holds fields of every type.
std::string Text(const std::string& v) { return "\"" + v + "\""; }
// Pass std::string values, not string literals, to Text: a literal converts to bool by a standard
// conversion, which wins over building a std::string, so it would land here and print true.
std::string Text(bool v) { return v ? "true" : "false"; }
// The bare number marks a 32-bit field; the other numeric overloads add a suffix. A field that
// changes from int32_t to int64_t therefore fails its row even when the value stays the same, as 0
// becomes 0L. An unsigned int field would not compile, because no overload is a better match than
// the others.
std::string Text(int32_t v) { return std::to_string(v); }
std::string Text(int64_t v) { return std::to_string(v) + "L"; }
std::string Text(uint64_t v) { return std::to_string(v) + "UL"; }
// Stream output uses six significant digits and drops trailing zeros, so 0.15 prints as 0.15d and
// 0.0 as 0d. std::to_string would give 0.150000 instead. Two defaults that differ only beyond the
// sixth digit would print alike.
std::string Text(double v) {
  std::ostringstream out;
  out << v << "d";
  return out.str();
}
// Keeps float apart from double by its suffix, so a zero prints as 0f here and 0d there.
std::string Text(float v) {
  std::ostringstream out;
  out << v << "f";
  return out.str();
}
// Writes only the element count, which is enough to tell an empty default from a filled one and
// lets T be a type that has no Text overload. It has to stand above the Principal and
// RetrievalTrace overloads, whose bodies call it for their vector members.
template <typename T>
std::string Text(const std::vector<T>& v) {
  return "[" + std::to_string(v.size()) + "]";
}
// Joins the parts without separators, so an empty principal reads as the word principal, two pairs
// of quotes and [0]. Changing the order or the members used here means changing kEmptyPrincipal as
// well.
std::string Text(const Principal& p) {
  return "principal" + Text(p.tenant_id) + Text(p.user_id) + Text(p.roles);
}
// Covers a selection of the trace members, enough to check the trace nested in RetrieveResponse. A
// default trace gives "" for the request id, 0 and 0L for the two numbers, false, [0] for the
// stages and false, which run together as trace""00Lfalse[0]false. The expected text in the
// RetrieveResponse row depends on this exact order.
std::string Text(const RetrievalTrace& t) {
  return "trace" + Text(t.request_id) + Text(t.returned) + Text(t.total_ms) + Text(t.degraded) +
         Text(t.stages) + Text(t.adequacy_ok);
}

// One row of the table. Both values are already text, so a single comparison serves fields of
// every type, and the field name only labels a failure.
struct DefaultCase {
  std::string field;
  std::string actual;
  std::string expected;
};

// Builds a fresh temporary for each row, so no row can affect another, and the temporary lives
// until Text has returned its string. Type() value-initialises: a struct without a constructor of
// its own is zeroed before its member initialisers run, so the rows describe objects created that
// way. The field is pasted as written after the dot, which is why a nested path such as
// document_parse.timeout_ms works and also appears whole in the label.
#define KR_DEFAULT(Type, field, expected) \
  DefaultCase { #Type "." #field, Text(Type().field), expected }

// The text that Text gives for a Principal with empty tenant, user and roles. Requests that embed
// a principal compare against it.
const std::string kEmptyPrincipal = "principal\"\"\"\"[0]";

// A default is checked only if it has a row here, so a new field needs a new row. A changed type
// shows up as well as a changed value, because the suffix is part of the text.
TEST(RecordDefaultsTest, EveryRecordRequestAndConfigurationFieldHasItsDefault) {
  // Several rows state the same limit in two places and should be changed together: the unzip
  // total of 1073741824 bytes is 1024 * 1024 * 1024, the manifest limit of 16777216 is 16 * 1024 *
  // 1024, and both return in KnowledgeRuntimeConfig as signed values, hence L instead of UL. The
  // retrieval defaults 8, 1200 and 6000 also appear in both the request and the configuration. At
  // those values five full hits fill the total, since 5 * 1200 = 6000. The rerank candidates
  // differ: 0 in the request, 16 in the configuration.
  const std::vector<DefaultCase> cases = {
      KR_DEFAULT(Principal, tenant_id, "\"\""),
      KR_DEFAULT(Principal, roles, "[0]"),
      KR_DEFAULT(KnowledgeBase, id, "\"\""),
      KR_DEFAULT(KnowledgeBase, visibility, "\"\""),
      KR_DEFAULT(KnowledgeBase, status, "\"\""),
      KR_DEFAULT(KnowledgeBase, created_at_ms, "0L"),
      KR_DEFAULT(KnowledgeBase, updated_at_ms, "0L"),
      KR_DEFAULT(KnowledgeBase, created_by, "\"\""),
      KR_DEFAULT(KnowledgeSource, id, "\"\""),
      KR_DEFAULT(KnowledgeSource, type, "\"DOCUMENT\""),
      KR_DEFAULT(KnowledgeSource, mode, "\"INDEXED\""),
      KR_DEFAULT(KnowledgeSource, status, "\"active\""),
      KR_DEFAULT(KnowledgeSource, connector_json, "\"\""),
      KR_DEFAULT(KnowledgeSource, version, "1"),
      KR_DEFAULT(DocumentRow, byte_size, "0L"),
      KR_DEFAULT(DocumentRow, status, "\"\""),
      KR_DEFAULT(DocumentRow, created_at_ms, "0L"),
      KR_DEFAULT(DocumentRow, body, "\"\""),
      KR_DEFAULT(ChunkRow, ordinal, "0"),
      KR_DEFAULT(ChunkRow, metadata_json, "\"\""),
      KR_DEFAULT(KnowledgeObject, type, "\"\""),
      KR_DEFAULT(KnowledgeObject, revision, "1"),
      KR_DEFAULT(KnowledgeObject, quality_score, "0d"),
      KR_DEFAULT(KnowledgeObject, created_at_ms, "0L"),
      KR_DEFAULT(EmbRow, object_id, "\"\""),
      KR_DEFAULT(EmbRow, vector, "[0]"),
      KR_DEFAULT(FtsHit, rank, "0d"),
      KR_DEFAULT(IngestJob, phase, "\"\""),
      KR_DEFAULT(IngestJob, progress, "0d"),
      KR_DEFAULT(IngestJob, idempotent_hit, "false"),
      KR_DEFAULT(IngestJob, chunk_count, "0"),
      KR_DEFAULT(IngestJob, created_at_ms, "0L"),
      KR_DEFAULT(SyncStateRow, revision, "0L"),
      KR_DEFAULT(SyncStateRow, last_pack_id, "\"\""),
      KR_DEFAULT(SyncStatus, revision, "0L"),
      KR_DEFAULT(SyncStatus, updated_at_ms, "0L"),
      KR_DEFAULT(DocumentInfo, byte_size, "0L"),
      KR_DEFAULT(DocumentInfo, chunk_count, "0"),
      KR_DEFAULT(OcrRegionInfo, left, "0f"),
      KR_DEFAULT(OcrRegionInfo, confidence, "0f"),
      KR_DEFAULT(OcrRegionInfo, image_index, "0"),
      KR_DEFAULT(ChunkInfo, char_count, "0"),
      KR_DEFAULT(ChunkInfo, ocr_regions, "[0]"),

      KR_DEFAULT(CreateBaseRequest, principal, kEmptyPrincipal),
      KR_DEFAULT(CreateBaseRequest, name, "\"\""),
      KR_DEFAULT(CreateBaseRequest, visibility, "\"private\""),
      KR_DEFAULT(CreateBaseRequest, embedding_model_id, "\"\""),
      KR_DEFAULT(CreateBaseRequest, knowledge_base_id, "\"\""),
      KR_DEFAULT(UpdateBaseRequest, visibility, "\"\""),
      KR_DEFAULT(UpdateBaseRequest, description, "\"\""),
      KR_DEFAULT(DeleteBaseRequest, knowledge_base_id, "\"\""),
      KR_DEFAULT(ListBasesRequest, include_inactive, "false"),
      KR_DEFAULT(RegisterSourceRequest, type, "\"DOCUMENT\""),
      KR_DEFAULT(RegisterSourceRequest, mode, "\"INDEXED\""),
      KR_DEFAULT(RegisterSourceRequest, connector_json, "\"\""),
      KR_DEFAULT(RegisterSourceRequest, source_id, "\"\""),
      KR_DEFAULT(ListSourcesRequest, include_inactive, "false"),
      KR_DEFAULT(ListDocumentsRequest, knowledge_base_id, "\"\""),
      KR_DEFAULT(ListChunksRequest, document_id, "\"\""),
      KR_DEFAULT(GetObjectRequest, object_id, "\"\""),
      KR_DEFAULT(IngestFileRequest, principal, kEmptyPrincipal),
      KR_DEFAULT(IngestFileRequest, path, "\"\""),
      KR_DEFAULT(IngestFileRequest, content_override, "\"\""),
      KR_DEFAULT(IngestFileRequest, content_base64, "\"\""),
      KR_DEFAULT(RetrieveRequest, query, "\"\""),
      KR_DEFAULT(RetrieveRequest, knowledge_base_ids, "[0]"),
      KR_DEFAULT(RetrieveRequest, strategy, "\"R1\""),
      KR_DEFAULT(RetrieveRequest, top_k, "8"),
      KR_DEFAULT(RetrieveRequest, max_chars_per_hit, "1200"),
      KR_DEFAULT(RetrieveRequest, max_total_chars, "6000"),
      KR_DEFAULT(RetrieveRequest, min_score, "0d"),
      KR_DEFAULT(RetrieveRequest, include_context, "true"),
      KR_DEFAULT(RetrieveRequest, include_trace, "true"),
      KR_DEFAULT(RetrieveRequest, rerank_candidates, "0"),
      KR_DEFAULT(Evidence, score, "0d"),
      KR_DEFAULT(Evidence, cite, "\"\""),
      KR_DEFAULT(RetrievalTrace, fts_candidates, "0"),
      KR_DEFAULT(RetrievalTrace, after_rerank, "0"),
      KR_DEFAULT(RetrievalTrace, fts_ms, "0L"),
      KR_DEFAULT(RetrievalTrace, degraded_reasons, "[0]"),
      KR_DEFAULT(RetrievalTrace, subqueries, "[0]"),
      KR_DEFAULT(RetrievalTrace, adequacy_ok, "false"),
      KR_DEFAULT(RetrieveResponse, request_id, "\"\""),
      KR_DEFAULT(RetrieveResponse, degraded, "false"),
      KR_DEFAULT(RetrieveResponse, evidence, "[0]"),
      KR_DEFAULT(RetrieveResponse, context_text, "\"\""),
      KR_DEFAULT(RetrieveResponse, trace_ref, "\"\""),
      KR_DEFAULT(RetrieveResponse, trace, "trace\"\"00Lfalse[0]false"),
      KR_DEFAULT(RetrieveResponse, embedding_model_id, "\"\""),
      KR_DEFAULT(ExportPackRequest, revision, "0L"),
      KR_DEFAULT(ExportPackRequest, pack_id, "\"\""),
      KR_DEFAULT(ExportPackResult, revision, "0L"),
      KR_DEFAULT(ExportPackResult, document_count, "0"),
      KR_DEFAULT(ImportPackRequest, knowledge_base_id, "\"\""),
      KR_DEFAULT(ImportPackRequest, conflict_policy, "\"central_wins\""),
      KR_DEFAULT(ImportPackRequest, resume, "true"),
      KR_DEFAULT(ImportPackRequest, max_new_documents, "0"),
      KR_DEFAULT(ImportPackResult, applied_revision, "0L"),
      KR_DEFAULT(ImportPackResult, stale_rejected, "false"),
      KR_DEFAULT(ImportPackResult, incomplete, "false"),
      KR_DEFAULT(ImportPackResult, resumed_skipped, "0"),
      KR_DEFAULT(ImportPackResult, unread_files, "[0]"),
      KR_DEFAULT(IngestFileRequest, shared_path_roots, "[0]"),
      KR_DEFAULT(PackUnzipLimits, max_total_bytes, "1073741824UL"),
      KR_DEFAULT(PackUnzipLimits, max_entry_bytes, "268435456UL"),
      KR_DEFAULT(PackUnzipLimits, max_manifest_bytes, "16777216UL"),
      KR_DEFAULT(PackUnzipLimits, max_entries, "100000UL"),

      KR_DEFAULT(EmbedRequest, model, "\"\""),
      KR_DEFAULT(EmbedRequest, text, "\"\""),
      KR_DEFAULT(EmbedRequest, tenant_id, "\"\""),
      KR_DEFAULT(EmbedResult, model, "\"\""),
      KR_DEFAULT(EmbedResult, dims, "0"),
      KR_DEFAULT(EmbedResult, vector, "[0]"),
      KR_DEFAULT(RerankRequest, documents, "[0]"),
      KR_DEFAULT(RerankRequest, top_n, "0"),
      KR_DEFAULT(RerankHit, index, "0"),
      KR_DEFAULT(RerankHit, score, "0d"),
      KR_DEFAULT(RerankResult, model, "\"\""),
      KR_DEFAULT(RerankResult, hits, "[0]"),
      KR_DEFAULT(KrOcrRegion, text, "\"\""),
      KR_DEFAULT(KrOcrRegion, bottom, "0f"),
      KR_DEFAULT(KrOcrRegion, image_index, "0"),
      KR_DEFAULT(ParsedDocument, parser, "\"\""),
      KR_DEFAULT(ParsedDocument, regions, "[0]"),
      KR_DEFAULT(DocumentParseOptions, enabled, "true"),
      KR_DEFAULT(DocumentParseOptions, executable, "\"\""),
      KR_DEFAULT(DocumentParseOptions, model_dir, "\"\""),
      KR_DEFAULT(DocumentParseOptions, timeout_ms, "120000"),
      KR_DEFAULT(DocumentParseOptions, max_images, "32"),
      KR_DEFAULT(DocumentParseOptions, pdf_ocr_mode, "\"sparse\""),
      KR_DEFAULT(DocumentParseOptions, min_chars, "80"),

      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_flag, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_int_1, "1"),
      KR_DEFAULT(KnowledgeRuntimeConfig, runtime_mode, "\"embedded\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, data_dir, "\"data/kb\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_strategy, "\"R1\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, chunk_max_chars, "800"),
      KR_DEFAULT(KnowledgeRuntimeConfig, chunk_overlap_chars, "120"),
      KR_DEFAULT(KnowledgeRuntimeConfig, chunk_strategy, "\"semantic\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, chunk_min_chars, "200"),
      KR_DEFAULT(KnowledgeRuntimeConfig, chunk_section_prefix, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, preprocess_structure_markdown, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, max_document_bytes, "52428800L"),
      KR_DEFAULT(KnowledgeRuntimeConfig, pack_import_max_bytes, "1073741824L"),
      KR_DEFAULT(KnowledgeRuntimeConfig, pack_manifest_max_bytes, "16777216L"),
      KR_DEFAULT(KnowledgeRuntimeConfig, pack_import_max_parallel, "2"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_top_k, "8"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_max_chars_per_hit, "1200"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_max_total_chars, "6000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, embedding_model, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, daily_retrieve_quota, "0"),
      KR_DEFAULT(KnowledgeRuntimeConfig, daily_ingest_quota, "0"),
      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_mode, "\"degrade\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, inbox_dir, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, audit_enabled, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, audit_retrieve_every, "1"),
      KR_DEFAULT(KnowledgeRuntimeConfig, sidecar_url, "\"http://127.0.0.1:8095\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, sidecar_timeout_ms, "30000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, sidecar_host, "\"127.0.0.1\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, sidecar_port, "8095"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_include_context, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_include_trace, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, write_trace_files, "false"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_min_score, "0d"),
      KR_DEFAULT(KnowledgeRuntimeConfig, title_boost, "0.15d"),
      KR_DEFAULT(KnowledgeRuntimeConfig, rerank_mode, "\"off\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, rerank_model, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_text_1, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_text_2, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, reserved_int_2, "60000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, default_rerank_candidates, "16"),
      KR_DEFAULT(KnowledgeRuntimeConfig, audit_upload_url, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, audit_upload_timeout_ms, "5000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, agentic_max_subqueries, "4"),
      KR_DEFAULT(KnowledgeRuntimeConfig, adequacy_min_hits, "1"),
      KR_DEFAULT(KnowledgeRuntimeConfig, adequacy_min_top_score, "0d"),
      KR_DEFAULT(KnowledgeRuntimeConfig, adequacy_min_context_chars, "32"),
      KR_DEFAULT(KnowledgeRuntimeConfig, expand_on_low_adequacy, "true"),
      KR_DEFAULT(KnowledgeRuntimeConfig, vector_scan_cap, "50000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, vector_scale_warn_rows, "10000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, vector_mode, "\"auto\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, ann_min_rows, "512"),
      KR_DEFAULT(KnowledgeRuntimeConfig, hnsw_m, "16"),
      KR_DEFAULT(KnowledgeRuntimeConfig, hnsw_ef_construction, "200"),
      KR_DEFAULT(KnowledgeRuntimeConfig, hnsw_ef_search, "64"),
      KR_DEFAULT(KnowledgeRuntimeConfig, kr_store_backend, "\"sqlite\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_dsn, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_host, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_port, "5432"),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_user, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_password, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, postgres_db, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, cloud_proxy_enabled, "false"),
      KR_DEFAULT(KnowledgeRuntimeConfig, cloud_proxy_url, "\"\""),
      KR_DEFAULT(KnowledgeRuntimeConfig, cloud_proxy_timeout_ms, "8000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, cloud_proxy_knowledge_base_ids, "[0]"),
      KR_DEFAULT(KnowledgeRuntimeConfig, document_parse.timeout_ms, "120000"),
      KR_DEFAULT(KnowledgeRuntimeConfig, document_parse.pdf_ocr_mode, "\"sparse\""),
  };
  for (const DefaultCase& c : cases) {
    // EXPECT_EQ does not stop the loop, so one run lists every wrong default, each labelled as
    // Type.field.
    EXPECT_EQ(c.actual, c.expected) << c.field;
  }
}

// Gives every field that the library only carries a value other than its
// default, and one field that it reads.
KnowledgeRuntimeConfig ConfigWithCarriedFieldsSet() {
  // Starts from the defaults, so anything not set below keeps its default and is not covered by
  // the copy checks.
  KnowledgeRuntimeConfig config;
  // Each value must differ from the default in the table above, for example 7 against 1 and 9100
  // against 8095. A copy that dropped a field would fall back to its default, and an equal value
  // would hide that.
  config.reserved_flag = false;
  config.reserved_int_1 = 7;
  config.reserved_mode = "strict";
  // The two texts differ from each other too, so a copy that swapped them would be noticed.
  config.reserved_text_1 = "first";
  config.reserved_text_2 = "second";
  config.reserved_int_2 = 12345;
  config.sidecar_host = "0.0.0.0";
  config.sidecar_port = 9100;
  config.cloud_proxy_knowledge_base_ids = {"kb_a", "kb_b"};
  // Set inside the nested struct, so the checks also show that copies and moves reach the members
  // of document_parse.
  config.document_parse.pdf_ocr_mode = "always";
  return config;
}

// Repeats the values of ConfigWithCarriedFieldsSet, so the two functions must change together. It
// uses EXPECT checks throughout, so one call reports every lost field rather than just the first.
void ExpectCarriedFieldsSet(const KnowledgeRuntimeConfig& config, const char* how) {
  // Stays active until the function returns and adds the operation's name to each failure, which
  // would otherwise point at the same lines for all five calls.
  SCOPED_TRACE(how);
  EXPECT_FALSE(config.reserved_flag);
  EXPECT_EQ(config.reserved_int_1, 7);
  EXPECT_EQ(config.reserved_mode, "strict");
  EXPECT_EQ(config.reserved_text_1, "first");
  EXPECT_EQ(config.reserved_text_2, "second");
  EXPECT_EQ(config.reserved_int_2, 12345);
  EXPECT_EQ(config.sidecar_host, "0.0.0.0");
  EXPECT_EQ(config.sidecar_port, 9100);
  // The parentheses around the vector are needed: the preprocessor does not treat braces as
  // grouping, so the comma between the two ids would split the macro argument.
  EXPECT_EQ(config.cloud_proxy_knowledge_base_ids, (std::vector<std::string>{"kb_a", "kb_b"}));
  EXPECT_EQ(config.document_parse.pdf_ocr_mode, "always");
}

// Runs the four ways a configuration can be passed on, each starting from an object that still
// holds the full set of values.
TEST(KnowledgeRuntimeConfigTest, CopyAndMoveKeepTheFieldsTheLibraryNeverReads) {
  // Being const, it can serve as the source for both copies and be compared again at the end.
  const KnowledgeRuntimeConfig original = ConfigWithCarriedFieldsSet();

  KnowledgeRuntimeConfig copied(original);
  ExpectCarriedFieldsSet(copied, "copy construction");

  // Moves from the copy, not from the original, and the source is not read afterwards because its
  // strings and vector are left in an unspecified state.
  KnowledgeRuntimeConfig moved(std::move(copied));
  ExpectCarriedFieldsSet(moved, "move construction");

  // Declared first and assigned on the next line on purpose. Written as one statement, the = would
  // call the copy constructor, and the assignment operator would go untested.
  KnowledgeRuntimeConfig assigned;
  assigned = original;
  ExpectCarriedFieldsSet(assigned, "copy assignment");

  KnowledgeRuntimeConfig move_assigned;
  // Declaration and assignment are separate here for the same reason, so this runs move
  // assignment. The source, assigned, was already checked and is not used again.
  move_assigned = std::move(assigned);
  ExpectCarriedFieldsSet(move_assigned, "move assignment");

  // Shows that the copies hold their own strings and vector: two of them have been moved from by
  // now, and the original still has all its values.
  ExpectCarriedFieldsSet(original, "original after copies");
}

// A concrete class is needed because the test must create a real client object to count its
// owners. The test compares pointers and counts but does not call Embed, so the empty result is
// not looked at.
class NullEmbeddingClient : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override { return {}; }
};

// Tracks ownership through use_count, which is exact here because a single thread holds all the
// owners. Any additional shared_ptr to the client in this test would shift the expected numbers.
TEST(KnowledgeRuntimeDependenciesTest, CopiesShareTheClientsAndMovesHandThemOver) {
  KnowledgeRuntimeDependencies deps;
  // Both clients start out null, so code that receives these dependencies must expect a missing
  // client.
  EXPECT_EQ(deps.embedding_client, nullptr);
  EXPECT_EQ(deps.rerank_client, nullptr);

  auto client = std::make_shared<NullEmbeddingClient>();
  // Converting to a pointer to the interface shares the same control block, so this owner is
  // included in client.use_count().
  deps.embedding_client = client;
  KnowledgeRuntimeDependencies copy = deps;
  EXPECT_EQ(copy.embedding_client.get(), client.get());
  // The three owners are client, deps and copy. A copy of the dependencies adds an owner and does
  // not duplicate the client object.
  EXPECT_EQ(client.use_count(), 3);

  KnowledgeRuntimeDependencies moved = std::move(deps);
  EXPECT_EQ(moved.embedding_client.get(), client.get());
  // Still three: moved has taken over the share that deps held. A move that fell back to copying
  // would give 4.
  EXPECT_EQ(client.use_count(), 3);
  { KnowledgeRuntimeDependencies released = std::move(moved); }
  // The inner block moved the share into released and destroyed it at the closing brace, leaving
  // client and copy. Had moved kept its share, the count would still be 3.
  EXPECT_EQ(client.use_count(), 2);
}

}  // namespace
}  // namespace vexa::modules::knowledge
