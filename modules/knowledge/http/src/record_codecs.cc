#include "vexa/modules/knowledge/http/record_codecs.h"

#include <string>
#include <type_traits>
#include <vector>

#include "vexa/modules/knowledge/core/number_casts.h"

namespace vexa::modules::knowledge {

namespace {

using nlohmann::json;

// Readers start here: anything but an object fails as value() would (306).
void RequireObject(const json& value) {
  if (!value.is_object()) {
    throw json::type_error::create(306, "cannot use value() with " + std::string(value.type_name()),
                                   &value);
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

// An integer key when present: a float is cut toward zero and stops at the
// type's limits, as the route readers read numbers; other values convert as
// the library's value() does (null or a string fails).
template <typename Int>
Int ReadInt(const json& value, const char* key, Int fallback) {
  auto it = value.find(key);
  if (it == value.end()) return fallback;
  if (it->is_number_float()) return TruncateToInt<Int>(it->get<double>());
  return it->get<Int>();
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
  region.left = ClampToFloat(value.value("left", 0.0));
  region.top = ClampToFloat(value.value("top", 0.0));
  region.right = ClampToFloat(value.value("right", 0.0));
  region.bottom = ClampToFloat(value.value("bottom", 0.0));
  region.confidence = ClampToFloat(value.value("confidence", 0.0));
  region.image_index = ReadInt(value, "image_index", int32_t{0});
  return region;
}

// The JSON keys of each record, listed once for its writer and its reader:
// ForEach(record, key) calls key(name, member) for every key.
struct KnowledgeBaseKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.id);
    key("tenant_id", record.tenant_id);
    key("name", record.name);
    key("description", record.description);
    key("visibility", record.visibility);
    key("embedding_model_id", record.embedding_model_id);
    key("status", record.status);
    key("created_at_ms", record.created_at_ms);
    key("updated_at_ms", record.updated_at_ms);
    key("created_by", record.created_by);
  }
};

struct KnowledgeSourceKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.id);
    key("knowledge_base_id", record.knowledge_base_id);
    key("tenant_id", record.tenant_id);
    key("name", record.name);
    key("type", record.type);
    key("mode", record.mode);
    key("status", record.status);
    key("connector_json", record.connector_json);
    key("version", record.version);
  }
};

struct DocumentInfoKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.document_id);
    key("knowledge_base_id", record.knowledge_base_id);
    key("title", record.title);
    key("mime", record.mime);
    key("uri", record.uri);
    key("byte_size", record.byte_size);
    key("content_hash", record.content_hash);
    key("status", record.status);
    key("error", record.error);
    key("created_at_ms", record.created_at_ms);
    key("updated_at_ms", record.updated_at_ms);
    key("chunk_count", record.chunk_count);
  }
};

struct IngestJobKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.id);
    key("tenant_id", record.tenant_id);
    key("document_id", record.document_id);
    key("knowledge_base_id", record.knowledge_base_id);
    key("phase", record.phase);
    key("progress", record.progress);
    key("error", record.error);
    key("created_at_ms", record.created_at_ms);
    key("updated_at_ms", record.updated_at_ms);
    key("idempotent_hit", record.idempotent_hit);
    key("chunk_count", record.chunk_count);
  }
};

struct KnowledgeObjectKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.id);
    key("knowledge_base_id", record.knowledge_base_id);
    key("source_id", record.source_id);
    key("tenant_id", record.tenant_id);
    key("type", record.type);
    key("title", record.title);
    key("text", record.text);
    key("document_id", record.document_id);
    key("chunk_id", record.chunk_id);
    key("revision", record.revision);
    key("quality_score", record.quality_score);
    key("created_at_ms", record.created_at_ms);
  }
};

struct EvidenceKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("object_id", record.object_id);
    key("document_id", record.document_id);
    key("chunk_id", record.chunk_id);
    key("knowledge_base_id", record.knowledge_base_id);
    key("title", record.title);
    key("text", record.text);
    key("score", record.score);
    key("cite", record.cite);
  }
};

struct RetrievalTraceKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("request_id", record.request_id);
    key("strategy_applied", record.strategy_applied);
    key("fts_candidates", record.fts_candidates);
    key("vec_candidates", record.vec_candidates);
    key("merged_candidates", record.merged_candidates);
    key("after_min_score", record.after_min_score);
    key("after_rerank", record.after_rerank);
    key("returned", record.returned);
    key("fts_ms", record.fts_ms);
    key("embed_ms", record.embed_ms);
    key("merge_ms", record.merge_ms);
    key("rerank_ms", record.rerank_ms);
    key("total_ms", record.total_ms);
    key("degraded", record.degraded);
    key("degraded_reasons", record.degraded_reasons);
    key("stages", record.stages);
    key("subqueries", record.subqueries);
    key("adequacy_ok", record.adequacy_ok);
  }
};

struct SyncStatusKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("knowledge_base_id", record.knowledge_base_id);
    key("revision", record.revision);
    key("last_pack_id", record.last_pack_id);
    key("updated_at_ms", record.updated_at_ms);
  }
};

struct ExportPackResultKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("pack_id", record.pack_id);
    key("revision", record.revision);
    key("document_count", record.document_count);
    key("manifest_path", record.manifest_path);
    key("zip_path", record.zip_path);
  }
};

struct ImportPackResultKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("knowledge_base_id", record.knowledge_base_id);
    key("applied_revision", record.applied_revision);
    key("imported", record.imported);
    key("skipped", record.skipped);
    key("replaced", record.replaced);
    key("stale_rejected", record.stale_rejected);
    key("incomplete", record.incomplete);
    key("resumed_skipped", record.resumed_skipped);
    key("unread_files", record.unread_files);
  }
};

// "ocr_regions" is handled apart: written only when there are regions.
struct ChunkInfoKeys {
  template <class Record, class Key>
  static void ForEach(Record& record, Key&& key) {
    key("id", record.chunk_id);
    key("document_id", record.document_id);
    key("ordinal", record.ordinal);
    key("text", record.text);
    key("char_count", record.char_count);
    key("section_path", record.section_path);
    key("semantic_type", record.semantic_type);
  }
};

// Every listed key of `record`.
template <class Keys, class Record>
json WriteKeys(const Record& record) {
  json out = json::object();
  Keys::ForEach(record, [&out](const char* name, const auto& member) { out[name] = member; });
  return out;
}

// Reads every listed key that is present into `record`, which holds the
// protocol defaults; a string list takes the elements ListElements gives.
template <class Keys, class Record>
void ReadKeys(const json& value, Record& record) {
  RequireObject(value);
  Keys::ForEach(record, [&value](const char* name, auto& member) {
    using Member = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
      ReadStringList(value, name, &member);
    } else if constexpr (std::is_integral_v<Member> && !std::is_same_v<Member, bool>) {
      member = ReadInt(value, name, member);
    } else {
      member = value.value(name, member);
    }
  });
}

}  // namespace

json KnowledgeBaseToJson(const KnowledgeBase& base) { return WriteKeys<KnowledgeBaseKeys>(base); }

KnowledgeBase KnowledgeBaseFromJson(const json& value) {
  KnowledgeBase base;
  base.visibility = "private";  // the protocol's default
  ReadKeys<KnowledgeBaseKeys>(value, base);
  return base;
}

json KnowledgeSourceToJson(const KnowledgeSource& source) {
  return WriteKeys<KnowledgeSourceKeys>(source);
}

KnowledgeSource KnowledgeSourceFromJson(const json& value) {
  KnowledgeSource source;
  ReadKeys<KnowledgeSourceKeys>(value, source);
  return source;
}

json DocumentInfoToJson(const DocumentInfo& document) {
  return WriteKeys<DocumentInfoKeys>(document);
}

DocumentInfo DocumentInfoFromJson(const json& value) {
  DocumentInfo document;
  ReadKeys<DocumentInfoKeys>(value, document);
  return document;
}

json ChunkInfoToJson(const ChunkInfo& chunk) {
  json out = WriteKeys<ChunkInfoKeys>(chunk);
  if (!chunk.ocr_regions.empty()) {
    json regions = json::array();
    for (const OcrRegionInfo& region : chunk.ocr_regions) regions.push_back(RegionToJson(region));
    out["ocr_regions"] = std::move(regions);
  }
  return out;
}

ChunkInfo ChunkInfoFromJson(const json& value) {
  ChunkInfo chunk;
  ReadKeys<ChunkInfoKeys>(value, chunk);
  if (!value.contains("char_count")) chunk.char_count = static_cast<int32_t>(chunk.text.size());
  auto regions = value.find("ocr_regions");
  if (regions != value.end() && regions->is_array()) {
    for (const json& region : *regions) {
      if (region.is_object()) chunk.ocr_regions.push_back(RegionFromJson(region));
    }
  }
  return chunk;
}

json IngestJobToJson(const IngestJob& job) { return WriteKeys<IngestJobKeys>(job); }

IngestJob IngestJobFromJson(const json& value) {
  IngestJob job;
  ReadKeys<IngestJobKeys>(value, job);
  return job;
}

json KnowledgeObjectToJson(const KnowledgeObject& object) {
  return WriteKeys<KnowledgeObjectKeys>(object);
}

KnowledgeObject KnowledgeObjectFromJson(const json& value) {
  KnowledgeObject object;
  ReadKeys<KnowledgeObjectKeys>(value, object);
  return object;
}

json EvidenceToJson(const Evidence& evidence) { return WriteKeys<EvidenceKeys>(evidence); }

Evidence EvidenceFromJson(const json& value) {
  Evidence evidence;
  ReadKeys<EvidenceKeys>(value, evidence);
  return evidence;
}

json RetrievalTraceToJson(const RetrievalTrace& trace) {
  return WriteKeys<RetrievalTraceKeys>(trace);
}

RetrievalTrace RetrievalTraceFromJson(const json& value) {
  RetrievalTrace trace;
  ReadKeys<RetrievalTraceKeys>(value, trace);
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

json SyncStatusToJson(const SyncStatus& status) { return WriteKeys<SyncStatusKeys>(status); }

SyncStatus SyncStatusFromJson(const json& value) {
  SyncStatus status;
  ReadKeys<SyncStatusKeys>(value, status);
  return status;
}

json ExportPackResultToJson(const ExportPackResult& result) {
  return WriteKeys<ExportPackResultKeys>(result);
}

ExportPackResult ExportPackResultFromJson(const json& value) {
  ExportPackResult result;
  ReadKeys<ExportPackResultKeys>(value, result);
  return result;
}

json ImportPackResultToJson(const ImportPackResult& result) {
  return WriteKeys<ImportPackResultKeys>(result);
}

ImportPackResult ImportPackResultFromJson(const json& value) {
  ImportPackResult result;
  ReadKeys<ImportPackResultKeys>(value, result);
  return result;
}

}  // namespace vexa::modules::knowledge
