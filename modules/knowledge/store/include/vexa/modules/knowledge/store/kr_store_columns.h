// The one column list of each stored record: the record's fields in the
// order of their table's columns, with each column's name and constraint.
// Every store builds its table definitions, its inserts and its reads from
// these lists, so a field is spelled out once.
//
// Each list is a struct naming the record type and its table; its
// ForEach(row, column) calls column(spec, member) for each column in table
// order, where spec is a KrColumnSpec and member the row's field (const when
// `row` is). A record field that has no column (such as IngestJob's
// idempotent_hit) is not listed.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_COLUMNS_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_COLUMNS_H_

#include "vexa/modules/knowledge/core/records.h"

namespace vexa::modules::knowledge {

struct KrColumnSpec {
  const char* name;
  // What follows the column's type in its definition ("" for nothing).
  const char* constraint = "";
  // The column came after the table's first definition: a store adds it to
  // an existing table instead of declaring it in the table.
  bool added_later = false;
};

struct KrKnowledgeBaseColumns {
  using Record = KnowledgeBase;
  static constexpr const char* kTable = "knowledge_base";

  template <class Row, class Column>
  static void ForEach(Row& row, Column&& column) {
    column(KrColumnSpec{"id", "PRIMARY KEY"}, row.id);
    column(KrColumnSpec{"tenant_id", "NOT NULL"}, row.tenant_id);
    column(KrColumnSpec{"name", "NOT NULL"}, row.name);
    column(KrColumnSpec{"description"}, row.description);
    column(KrColumnSpec{"visibility", "NOT NULL DEFAULT 'private'"}, row.visibility);
    column(KrColumnSpec{"embedding_model_id"}, row.embedding_model_id);
    column(KrColumnSpec{"status", "NOT NULL DEFAULT 'active'"}, row.status);
    column(KrColumnSpec{"created_at_ms", "NOT NULL"}, row.created_at_ms);
    column(KrColumnSpec{"updated_at_ms", "NOT NULL"}, row.updated_at_ms);
    column(KrColumnSpec{"created_by"}, row.created_by);
  }
};

struct KrKnowledgeSourceColumns {
  using Record = KnowledgeSource;
  static constexpr const char* kTable = "knowledge_source";

  template <class Row, class Column>
  static void ForEach(Row& row, Column&& column) {
    column(KrColumnSpec{"id", "PRIMARY KEY"}, row.id);
    column(KrColumnSpec{"knowledge_base_id", "NOT NULL REFERENCES knowledge_base(id)"},
           row.knowledge_base_id);
    column(KrColumnSpec{"tenant_id", "NOT NULL"}, row.tenant_id);
    column(KrColumnSpec{"name", "NOT NULL"}, row.name);
    column(KrColumnSpec{"type", "NOT NULL DEFAULT 'DOCUMENT'"}, row.type);
    column(KrColumnSpec{"mode", "NOT NULL DEFAULT 'INDEXED'"}, row.mode);
    column(KrColumnSpec{"status", "NOT NULL DEFAULT 'active'"}, row.status);
    column(KrColumnSpec{"connector_json"}, row.connector_json);
    column(KrColumnSpec{"version", "NOT NULL DEFAULT 1"}, row.version);
  }
};

// body was added to the table later.
struct KrDocumentColumns {
  using Record = DocumentRow;
  static constexpr const char* kTable = "document";

  template <class Row, class Column>
  static void ForEach(Row& row, Column&& column) {
    column(KrColumnSpec{"id", "PRIMARY KEY"}, row.id);
    column(KrColumnSpec{"knowledge_base_id", "NOT NULL"}, row.knowledge_base_id);
    column(KrColumnSpec{"source_id", "NOT NULL"}, row.source_id);
    column(KrColumnSpec{"tenant_id", "NOT NULL"}, row.tenant_id);
    column(KrColumnSpec{"title"}, row.title);
    column(KrColumnSpec{"mime"}, row.mime);
    column(KrColumnSpec{"uri"}, row.uri);
    column(KrColumnSpec{"byte_size"}, row.byte_size);
    column(KrColumnSpec{"content_hash"}, row.content_hash);
    column(KrColumnSpec{"status", "NOT NULL"}, row.status);
    column(KrColumnSpec{"error"}, row.error);
    column(KrColumnSpec{"created_at_ms", "NOT NULL"}, row.created_at_ms);
    column(KrColumnSpec{"updated_at_ms", "NOT NULL"}, row.updated_at_ms);
    column(KrColumnSpec{"body", "", true}, row.body);
  }
};

// idempotent_hit and chunk_count are not stored.
struct KrIngestJobColumns {
  using Record = IngestJob;
  static constexpr const char* kTable = "ingest_job";

  template <class Row, class Column>
  static void ForEach(Row& row, Column&& column) {
    column(KrColumnSpec{"id", "PRIMARY KEY"}, row.id);
    column(KrColumnSpec{"tenant_id", "NOT NULL"}, row.tenant_id);
    column(KrColumnSpec{"document_id"}, row.document_id);
    column(KrColumnSpec{"knowledge_base_id", "NOT NULL"}, row.knowledge_base_id);
    column(KrColumnSpec{"phase", "NOT NULL"}, row.phase);
    column(KrColumnSpec{"progress", "DEFAULT 0"}, row.progress);
    column(KrColumnSpec{"error"}, row.error);
    column(KrColumnSpec{"created_at_ms", "NOT NULL"}, row.created_at_ms);
    column(KrColumnSpec{"updated_at_ms", "NOT NULL"}, row.updated_at_ms);
  }
};

struct KrSyncStateColumns {
  using Record = SyncStateRow;
  static constexpr const char* kTable = "sync_state";

  template <class Row, class Column>
  static void ForEach(Row& row, Column&& column) {
    column(KrColumnSpec{"knowledge_base_id", "PRIMARY KEY"}, row.knowledge_base_id);
    column(KrColumnSpec{"revision", "NOT NULL DEFAULT 0"}, row.revision);
    column(KrColumnSpec{"last_pack_id"}, row.last_pack_id);
    column(KrColumnSpec{"updated_at_ms", "NOT NULL DEFAULT 0"}, row.updated_at_ms);
  }
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_COLUMNS_H_
