// The one settings record of the knowledge runtime and the service objects
// the host hands in with it. The host fills both; the library reads no
// configuration file or environment variable for them.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_CONFIG_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa/modules/knowledge/core/parser_records.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Fields in declared order. Fields marked "carried" are never read by the
// library; it only keeps and copies them for the host.
struct VEXA_KR_API KnowledgeRuntimeConfig {
  bool reserved_flag = true;   // carried
  int32_t reserved_int_1 = 1;  // carried
  // "sidecar" or "fabric" (any case): the HTTP client runtime; anything
  // else: the in-process runtime.
  std::string runtime_mode = "embedded";
  std::string data_dir = "data/kb";
  std::string default_strategy = "R1";
  int32_t chunk_max_chars = 800;
  int32_t chunk_overlap_chars = 120;
  std::string chunk_strategy = "semantic";
  int32_t chunk_min_chars = 200;
  bool chunk_section_prefix = true;
  bool preprocess_structure_markdown = true;
  int64_t max_document_bytes = 52428800;  // 50 MiB
  // Bounds of one pack import: the bytes an archive may unpack to (counted
  // as they are written), the size of "manifest.json", and how many imports
  // the runtime runs at once (below 1: one); an import beyond that answers
  // unavailable "pack import busy", retryable.
  int64_t pack_import_max_bytes = int64_t{1} << 30;     // 1 GiB
  int64_t pack_manifest_max_bytes = int64_t{16} << 20;  // 16 MiB
  int32_t pack_import_max_parallel = 2;
  // An ingest job that is neither finished nor failed and has not moved for
  // this long is taken as interrupted (its process died): the runtime
  // removes its document, chunks and staged file and fails the job with
  // "ingest interrupted". A running ingest stamps its job every 5 s in every
  // phase, so the runtime takes a job after 15 s without a stamp; this value
  // is the upper bound of that wait. 0 or less: never.
  int64_t ingest_interrupted_after_ms = 30 * 60 * 1000;
  int32_t default_top_k = kDefaultRetrieveTopK;
  int32_t default_max_chars_per_hit = kDefaultMaxCharsPerHit;
  int32_t default_max_total_chars = kDefaultMaxTotalChars;
  // Empty: embedding requests ask for "hash-stub".
  std::string embedding_model;
  int32_t daily_retrieve_quota = 0;       // 0: unlimited
  int32_t daily_ingest_quota = 0;         // 0: unlimited
  std::string reserved_mode = "degrade";  // carried
  // Empty: schema set-up uses <data_dir>/inbox.
  std::string inbox_dir;
  bool audit_enabled = true;
  int32_t audit_retrieve_every = 1;
  // Empty: this default.
  std::string sidecar_url = "http://127.0.0.1:8095";
  int32_t sidecar_timeout_ms = 30000;
  std::string sidecar_host = "127.0.0.1";  // carried
  int32_t sidecar_port = 8095;             // carried
  bool default_include_context = true;
  bool default_include_trace = true;
  bool write_trace_files = false;
  double default_min_score = 0.0;
  double title_boost = 0.15;
  // Exactly "off" disables reranking.
  std::string rerank_mode = "off";
  std::string rerank_model;
  std::string reserved_text_1;     // carried
  std::string reserved_text_2;     // carried
  int32_t reserved_int_2 = 60000;  // carried
  int32_t default_rerank_candidates = 16;
  // Empty: no audit upload.
  std::string audit_upload_url;
  int32_t audit_upload_timeout_ms = 5000;
  int32_t agentic_max_subqueries = 4;
  int32_t adequacy_min_hits = 1;
  double adequacy_min_top_score = 0.0;
  int32_t adequacy_min_context_chars = 32;
  bool expand_on_low_adequacy = true;
  int32_t vector_scan_cap = 50000;
  int32_t vector_scale_warn_rows = 10000;
  std::string vector_mode = "auto";  // "auto", "hnsw" or "brute"
  int32_t ann_min_rows = 512;
  int32_t hnsw_m = 16;
  int32_t hnsw_ef_construction = 200;
  int32_t hnsw_ef_search = 64;
  // "postgres" or "postgresql" (any case): PostgreSQL; anything else SQLite.
  std::string kr_store_backend = "sqlite";
  // Wins over the parts below.
  std::string postgres_dsn;
  std::string postgres_host;
  int32_t postgres_port = 5432;
  std::string postgres_user;
  std::string postgres_password;  // empty: none
  std::string postgres_db;
  bool cloud_proxy_enabled = false;
  std::string cloud_proxy_url;
  int32_t cloud_proxy_timeout_ms = 8000;
  std::vector<std::string> cloud_proxy_knowledge_base_ids;
  // Whether a remote source may point at this machine's loopback addresses;
  // off, since any writer of a base sets a source's endpoint. Tests that run
  // their remote servers on 127.0.0.1 turn it on.
  bool remote_sources_allow_loopback = false;
  DocumentParseOptions document_parse;

  VEXA_KR_RECORD_MEMBERS(KnowledgeRuntimeConfig);
};

// Either pointer may be empty; the runtime holds both for its whole life and
// the host may keep further references.
struct VEXA_KR_API KnowledgeRuntimeDependencies {
  std::shared_ptr<IKrEmbeddingClient> embedding_client;
  std::shared_ptr<IKrRerankClient> rerank_client;

  VEXA_KR_RECORD_MEMBERS(KnowledgeRuntimeDependencies);
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_CONFIG_H_
