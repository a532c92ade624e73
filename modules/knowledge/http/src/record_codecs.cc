#include "vexa/modules/knowledge/http/record_codecs.h"

#include <string>
#include <vector>

namespace vexa::modules::knowledge {

namespace {

using nlohmann::json;

// Readers start here: anything but an object fails as value() would (306).
void RequireObject(const json& value) {
  if (!value.is_object()) {
    throw json::type_error::create(
        306, "cannot use value() with " + std::string(value.type_name()), &value);
  }
}

// The members of a list key: an array's elements, an object's member values
// in key order, nothing for null, any other value as the one element.
std::vector<const json*> ListElements(const json& list) {
  std::vector<const json*> elements;
  if (list.is_null()) return elements;
  if (list.is_array() || list.is_object()) {
    for (const json& element : list) elements.push_back(&element);
    return elements;
  }
  elements.push_back(&list);
  return elements;
}

// Reads a string list key when present; each element must be a string.
void ReadStringList(const json& value, const char* key, std::vector<std::string>* out) {
  auto it = value.find(key);
  if (it == value.end()) return;
  for (const json* element : ListElements(*it)) out->push_back(element->get<std::string>());
}

json RegionToJson(const OcrRegionInfo& region) {
  return json{{"text", region.text},
              {"left", static_cast<double>(region.left)},
              {"top", static_cast<double>(region.top)},
              {"right", static_cast<double>(region.right)},
              {"bottom", static_cast<double>(region.bottom)},
              {"confidence", static_cast<double>(region.confidence)},
              {"image_index", region.image_index}};
}

OcrRegionInfo RegionFromJson(const json& value) {
  RequireObject(value);
  OcrRegionInfo region;
  region.text = value.value("text", std::string());
  region.left = static_cast<float>(value.value("left", 0.0));
  region.top = static_cast<float>(value.value("top", 0.0));
  region.right = static_cast<float>(value.value("right", 0.0));
  region.bottom = static_cast<float>(value.value("bottom", 0.0));
  region.confidence = static_cast<float>(value.value("confidence", 0.0));
  region.image_index = value.value("image_index", int32_t{0});
  return region;
}

}  // namespace

json KnowledgeBaseToJson(const KnowledgeBase& base) {
  return json{{"id", base.id},
              {"tenant_id", base.tenant_id},
              {"name", base.name},
              {"description", base.description},
              {"visibility", base.visibility},
              {"embedding_model_id", base.embedding_model_id},
              {"status", base.status},
              {"created_at_ms", base.created_at_ms},
              {"updated_at_ms", base.updated_at_ms},
              {"created_by", base.created_by}};
}

KnowledgeBase KnowledgeBaseFromJson(const json& value) {
  RequireObject(value);
  KnowledgeBase base;
  base.id = value.value("id", std::string());
  base.tenant_id = value.value("tenant_id", std::string());
  base.name = value.value("name", std::string());
  base.description = value.value("description", std::string());
  base.visibility = value.value("visibility", std::string("private"));
  base.embedding_model_id = value.value("embedding_model_id", std::string());
  base.status = value.value("status", std::string());
  base.created_at_ms = value.value("created_at_ms", int64_t{0});
  base.updated_at_ms = value.value("updated_at_ms", int64_t{0});
  base.created_by = value.value("created_by", std::string());
  return base;
}

json KnowledgeSourceToJson(const KnowledgeSource& source) {
  return json{{"id", source.id},
              {"knowledge_base_id", source.knowledge_base_id},
              {"tenant_id", source.tenant_id},
              {"name", source.name},
              {"type", source.type},
              {"mode", source.mode},
              {"status", source.status},
              {"connector_json", source.connector_json},
              {"version", source.version}};
}

KnowledgeSource KnowledgeSourceFromJson(const json& value) {
  RequireObject(value);
  KnowledgeSource source;
  source.id = value.value("id", std::string());
  source.knowledge_base_id = value.value("knowledge_base_id", std::string());
  source.tenant_id = value.value("tenant_id", std::string());
  source.name = value.value("name", std::string());
  source.type = value.value("type", std::string("DOCUMENT"));
  source.mode = value.value("mode", std::string("INDEXED"));
  source.status = value.value("status", std::string("active"));
  source.connector_json = value.value("connector_json", std::string());
  source.version = value.value("version", int32_t{1});
  return source;
}

json DocumentInfoToJson(const DocumentInfo& document) {
  return json{{"id", document.document_id},
              {"knowledge_base_id", document.knowledge_base_id},
              {"title", document.title},
              {"mime", document.mime},
              {"uri", document.uri},
              {"byte_size", document.byte_size},
              {"content_hash", document.content_hash},
              {"status", document.status},
              {"error", document.error},
              {"created_at_ms", document.created_at_ms},
              {"updated_at_ms", document.updated_at_ms},
              {"chunk_count", document.chunk_count}};
}

DocumentInfo DocumentInfoFromJson(const json& value) {
  RequireObject(value);
  DocumentInfo document;
  document.document_id = value.value("id", std::string());
  document.knowledge_base_id = value.value("knowledge_base_id", std::string());
  document.title = value.value("title", std::string());
  document.mime = value.value("mime", std::string());
  document.uri = value.value("uri", std::string());
  document.byte_size = value.value("byte_size", int64_t{0});
  document.content_hash = value.value("content_hash", std::string());
  document.status = value.value("status", std::string());
  document.error = value.value("error", std::string());
  document.created_at_ms = value.value("created_at_ms", int64_t{0});
  document.updated_at_ms = value.value("updated_at_ms", int64_t{0});
  document.chunk_count = value.value("chunk_count", int32_t{0});
  return document;
}

json ChunkInfoToJson(const ChunkInfo& chunk) {
  json out{{"id", chunk.chunk_id},
           {"document_id", chunk.document_id},
           {"ordinal", chunk.ordinal},
           {"text", chunk.text},
           {"char_count", chunk.char_count},
           {"section_path", chunk.section_path},
           {"semantic_type", chunk.semantic_type}};
  if (!chunk.ocr_regions.empty()) {
    json regions = json::array();
    for (const OcrRegionInfo& region : chunk.ocr_regions) regions.push_back(RegionToJson(region));
    out["ocr_regions"] = std::move(regions);
  }
  return out;
}

ChunkInfo ChunkInfoFromJson(const json& value) {
  RequireObject(value);
  ChunkInfo chunk;
  chunk.chunk_id = value.value("id", std::string());
  chunk.document_id = value.value("document_id", std::string());
  chunk.ordinal = value.value("ordinal", int32_t{0});
  chunk.text = value.value("text", std::string());
  chunk.char_count = value.value("char_count", static_cast<int32_t>(chunk.text.size()));
  chunk.section_path = value.value("section_path", std::string());
  chunk.semantic_type = value.value("semantic_type", std::string());
  auto regions = value.find("ocr_regions");
  if (regions != value.end() && regions->is_array()) {
    for (const json& region : *regions) chunk.ocr_regions.push_back(RegionFromJson(region));
  }
  return chunk;
}

json IngestJobToJson(const IngestJob& job) {
  return json{{"id", job.id},
              {"tenant_id", job.tenant_id},
              {"document_id", job.document_id},
              {"knowledge_base_id", job.knowledge_base_id},
              {"phase", job.phase},
              {"progress", job.progress},
              {"error", job.error},
              {"created_at_ms", job.created_at_ms},
              {"updated_at_ms", job.updated_at_ms},
              {"idempotent_hit", job.idempotent_hit},
              {"chunk_count", job.chunk_count}};
}

IngestJob IngestJobFromJson(const json& value) {
  RequireObject(value);
  IngestJob job;
  job.id = value.value("id", std::string());
  job.tenant_id = value.value("tenant_id", std::string());
  job.document_id = value.value("document_id", std::string());
  job.knowledge_base_id = value.value("knowledge_base_id", std::string());
  job.phase = value.value("phase", std::string());
  job.progress = value.value("progress", 0.0);
  job.error = value.value("error", std::string());
  job.created_at_ms = value.value("created_at_ms", int64_t{0});
  job.updated_at_ms = value.value("updated_at_ms", int64_t{0});
  job.idempotent_hit = value.value("idempotent_hit", false);
  job.chunk_count = value.value("chunk_count", int32_t{0});
  return job;
}

json KnowledgeObjectToJson(const KnowledgeObject& object) {
  return json{{"id", object.id},
              {"knowledge_base_id", object.knowledge_base_id},
              {"source_id", object.source_id},
              {"tenant_id", object.tenant_id},
              {"type", object.type},
              {"title", object.title},
              {"text", object.text},
              {"document_id", object.document_id},
              {"chunk_id", object.chunk_id},
              {"revision", object.revision},
              {"quality_score", object.quality_score},
              {"created_at_ms", object.created_at_ms}};
}

KnowledgeObject KnowledgeObjectFromJson(const json& value) {
  RequireObject(value);
  KnowledgeObject object;
  object.id = value.value("id", std::string());
  object.knowledge_base_id = value.value("knowledge_base_id", std::string());
  object.source_id = value.value("source_id", std::string());
  object.tenant_id = value.value("tenant_id", std::string());
  object.type = value.value("type", std::string());
  object.title = value.value("title", std::string());
  object.text = value.value("text", std::string());
  object.document_id = value.value("document_id", std::string());
  object.chunk_id = value.value("chunk_id", std::string());
  object.revision = value.value("revision", int32_t{1});
  object.quality_score = value.value("quality_score", 0.0);
  object.created_at_ms = value.value("created_at_ms", int64_t{0});
  return object;
}

json EvidenceToJson(const Evidence& evidence) {
  return json{{"object_id", evidence.object_id},
              {"document_id", evidence.document_id},
              {"chunk_id", evidence.chunk_id},
              {"knowledge_base_id", evidence.knowledge_base_id},
              {"title", evidence.title},
              {"text", evidence.text},
              {"score", evidence.score},
              {"cite", evidence.cite}};
}

Evidence EvidenceFromJson(const json& value) {
  RequireObject(value);
  Evidence evidence;
  evidence.object_id = value.value("object_id", std::string());
  evidence.document_id = value.value("document_id", std::string());
  evidence.chunk_id = value.value("chunk_id", std::string());
  evidence.knowledge_base_id = value.value("knowledge_base_id", std::string());
  evidence.title = value.value("title", std::string());
  evidence.text = value.value("text", std::string());
  evidence.score = value.value("score", 0.0);
  evidence.cite = value.value("cite", std::string());
  return evidence;
}

json RetrievalTraceToJson(const RetrievalTrace& trace) {
  return json{{"request_id", trace.request_id},
              {"strategy_applied", trace.strategy_applied},
              {"fts_candidates", trace.fts_candidates},
              {"vec_candidates", trace.vec_candidates},
              {"merged_candidates", trace.merged_candidates},
              {"after_min_score", trace.after_min_score},
              {"after_rerank", trace.after_rerank},
              {"returned", trace.returned},
              {"fts_ms", trace.fts_ms},
              {"embed_ms", trace.embed_ms},
              {"merge_ms", trace.merge_ms},
              {"rerank_ms", trace.rerank_ms},
              {"total_ms", trace.total_ms},
              {"degraded", trace.degraded},
              {"degraded_reasons", trace.degraded_reasons},
              {"stages", trace.stages},
              {"subqueries", trace.subqueries},
              {"adequacy_ok", trace.adequacy_ok}};
}

RetrievalTrace RetrievalTraceFromJson(const json& value) {
  RequireObject(value);
  RetrievalTrace trace;
  trace.request_id = value.value("request_id", std::string());
  trace.strategy_applied = value.value("strategy_applied", std::string());
  trace.fts_candidates = value.value("fts_candidates", int32_t{0});
  trace.vec_candidates = value.value("vec_candidates", int32_t{0});
  trace.merged_candidates = value.value("merged_candidates", int32_t{0});
  trace.after_min_score = value.value("after_min_score", int32_t{0});
  trace.after_rerank = value.value("after_rerank", int32_t{0});
  trace.returned = value.value("returned", int32_t{0});
  trace.fts_ms = value.value("fts_ms", int64_t{0});
  trace.embed_ms = value.value("embed_ms", int64_t{0});
  trace.merge_ms = value.value("merge_ms", int64_t{0});
  trace.rerank_ms = value.value("rerank_ms", int64_t{0});
  trace.total_ms = value.value("total_ms", int64_t{0});
  trace.degraded = value.value("degraded", false);
  ReadStringList(value, "degraded_reasons", &trace.degraded_reasons);
  ReadStringList(value, "stages", &trace.stages);
  ReadStringList(value, "subqueries", &trace.subqueries);
  trace.adequacy_ok = value.value("adequacy_ok", false);
  return trace;
}

json RetrieveResponseToJson(const RetrieveResponse& response) {
  json evidence = json::array();
  for (const Evidence& item : response.evidence) evidence.push_back(EvidenceToJson(item));
  return json{{"request_id", response.request_id},
              {"strategy_applied", response.strategy_applied},
              {"degraded", response.degraded},
              {"degraded_reasons", response.degraded_reasons},
              {"evidence", std::move(evidence)},
              {"context_text", response.context_text},
              {"trace_ref", response.trace_ref},
              {"trace", RetrievalTraceToJson(response.trace)},
              {"embedding_model_id", response.embedding_model_id}};
}

RetrieveResponse RetrieveResponseFromJson(const json& value) {
  RequireObject(value);
  RetrieveResponse response;
  response.request_id = value.value("request_id", std::string());
  response.strategy_applied = value.value("strategy_applied", std::string());
  response.degraded = value.value("degraded", false);
  ReadStringList(value, "degraded_reasons", &response.degraded_reasons);
  auto evidence = value.find("evidence");
  if (evidence != value.end()) {
    for (const json* item : ListElements(*evidence)) {
      response.evidence.push_back(EvidenceFromJson(*item));
    }
  }
  response.context_text = value.value("context_text", std::string());
  response.trace_ref = value.value("trace_ref", std::string());
  auto trace = value.find("trace");
  if (trace != value.end()) response.trace = RetrievalTraceFromJson(*trace);
  response.embedding_model_id = value.value("embedding_model_id", std::string());
  return response;
}

json SyncStatusToJson(const SyncStatus& status) {
  return json{{"knowledge_base_id", status.knowledge_base_id},
              {"revision", status.revision},
              {"last_pack_id", status.last_pack_id},
              {"updated_at_ms", status.updated_at_ms}};
}

SyncStatus SyncStatusFromJson(const json& value) {
  RequireObject(value);
  SyncStatus status;
  status.knowledge_base_id = value.value("knowledge_base_id", std::string());
  status.revision = value.value("revision", int64_t{0});
  status.last_pack_id = value.value("last_pack_id", std::string());
  status.updated_at_ms = value.value("updated_at_ms", int64_t{0});
  return status;
}

json ExportPackResultToJson(const ExportPackResult& result) {
  return json{{"pack_id", result.pack_id},
              {"revision", result.revision},
              {"document_count", result.document_count},
              {"manifest_path", result.manifest_path},
              {"zip_path", result.zip_path}};
}

ExportPackResult ExportPackResultFromJson(const json& value) {
  RequireObject(value);
  ExportPackResult result;
  result.pack_id = value.value("pack_id", std::string());
  result.revision = value.value("revision", int64_t{0});
  result.document_count = value.value("document_count", int32_t{0});
  result.manifest_path = value.value("manifest_path", std::string());
  result.zip_path = value.value("zip_path", std::string());
  return result;
}

json ImportPackResultToJson(const ImportPackResult& result) {
  return json{{"knowledge_base_id", result.knowledge_base_id},
              {"applied_revision", result.applied_revision},
              {"imported", result.imported},
              {"skipped", result.skipped},
              {"replaced", result.replaced},
              {"stale_rejected", result.stale_rejected},
              {"incomplete", result.incomplete},
              {"resumed_skipped", result.resumed_skipped}};
}

ImportPackResult ImportPackResultFromJson(const json& value) {
  RequireObject(value);
  ImportPackResult result;
  result.knowledge_base_id = value.value("knowledge_base_id", std::string());
  result.applied_revision = value.value("applied_revision", int64_t{0});
  result.imported = value.value("imported", int32_t{0});
  result.skipped = value.value("skipped", int32_t{0});
  result.replaced = value.value("replaced", int32_t{0});
  result.stale_rejected = value.value("stale_rejected", false);
  result.incomplete = value.value("incomplete", false);
  result.resumed_skipped = value.value("resumed_skipped", int32_t{0});
  return result;
}

}  // namespace vexa::modules::knowledge
