// SqliteKrStore: bases, sources, documents, chunks, objects, jobs and sync
// state. Each operation is one statement under the store lock, run without a
// transaction; text is bound and read with its exact byte length.
#include <sqlite3.h>

#include "sqlite_stmt.h"
#include "store_errors.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

using sqlite::DbFailure;
using sqlite::NotFound;
using sqlite::RunWrite;
using sqlite::Stmt;
using sqlite::Success;

constexpr const char* kBaseColumns =
    "SELECT id,tenant_id,name,description,visibility,embedding_model_id,status,"
    "created_at_ms,updated_at_ms,created_by FROM knowledge_base ";

constexpr const char* kDocumentColumns =
    "SELECT id,knowledge_base_id,source_id,tenant_id,title,mime,uri,byte_size,content_hash,"
    "status,error,created_at_ms,updated_at_ms,IFNULL(body,'') FROM document ";

KnowledgeBase ReadBase(const Stmt& row) {
  KnowledgeBase base;
  base.id = row.ColumnText(0);
  base.tenant_id = row.ColumnText(1);
  base.name = row.ColumnText(2);
  base.description = row.ColumnText(3);
  base.visibility = row.ColumnText(4);
  base.embedding_model_id = row.ColumnText(5);
  base.status = row.ColumnText(6);
  base.created_at_ms = row.ColumnInt64(7);
  base.updated_at_ms = row.ColumnInt64(8);
  base.created_by = row.ColumnText(9);
  return base;
}

DocumentRow ReadDocument(const Stmt& row) {
  DocumentRow doc;
  doc.id = row.ColumnText(0);
  doc.knowledge_base_id = row.ColumnText(1);
  doc.source_id = row.ColumnText(2);
  doc.tenant_id = row.ColumnText(3);
  doc.title = row.ColumnText(4);
  doc.mime = row.ColumnText(5);
  doc.uri = row.ColumnText(6);
  doc.byte_size = row.ColumnInt64(7);
  doc.content_hash = row.ColumnText(8);
  doc.status = row.ColumnText(9);
  doc.error = row.ColumnText(10);
  doc.created_at_ms = row.ColumnInt64(11);
  doc.updated_at_ms = row.ColumnInt64(12);
  doc.body = row.ColumnText(13);
  return doc;
}

// A single-id read: the first row's first column, or not_found.
KnowledgeStatusOr<std::string> ReadFirstId(sqlite3* db, Stmt& stmt, const char* tag,
                                           const char* not_found) {
  if (!stmt.ok()) return DbFailure<std::string>(tag, db);
  if (stmt.Step() != SQLITE_ROW) return NotFound<std::string>(not_found);
  return Success(stmt.ColumnText(0));
}

}  // namespace

// ---- Knowledge bases ----

KnowledgeStatusOr<void> SqliteKrStore::InsertBase(const KnowledgeBase& base) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "INSERT INTO knowledge_base(id,tenant_id,name,description,visibility,"
            "embedding_model_id,status,created_at_ms,updated_at_ms,created_by) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)");
  stmt.Text(1, base.id)
      .Text(2, base.tenant_id)
      .Text(3, base.name)
      .Text(4, base.description)
      .Text(5, base.visibility)
      .Text(6, base.embedding_model_id)
      .Text(7, base.status)
      .Int64(8, base.created_at_ms)
      .Int64(9, base.updated_at_ms)
      .Text(10, base.created_by);
  return RunWrite(db_, stmt, "prepare InsertBase", "InsertBase");
}

KnowledgeStatusOr<std::vector<KnowledgeBase>> SqliteKrStore::ListBases(
    const std::string& tenant_id, bool include_inactive) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sql = std::string(kBaseColumns) + "WHERE tenant_id=?";
  if (!include_inactive) sql += " AND status='active'";
  sql += " ORDER BY updated_at_ms DESC";
  Stmt stmt(db_, sql);
  if (!stmt.ok()) return DbFailure<std::vector<KnowledgeBase>>("ListBases", db_);
  stmt.Text(1, tenant_id);
  std::vector<KnowledgeBase> bases;
  while (stmt.Step() == SQLITE_ROW) bases.push_back(ReadBase(stmt));
  return Success(std::move(bases));
}

KnowledgeStatusOr<KnowledgeBase> SqliteKrStore::GetBase(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_, std::string(kBaseColumns) + "WHERE id=?");
  if (!stmt.ok()) return DbFailure<KnowledgeBase>("GetBase", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<KnowledgeBase>("knowledge base not found");
  return Success(ReadBase(stmt));
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateBase(const KnowledgeBase& base) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "UPDATE knowledge_base SET name=?, description=?, visibility=?, "
            "embedding_model_id=?, status=?, updated_at_ms=? WHERE id=?");
  stmt.Text(1, base.name)
      .Text(2, base.description)
      .Text(3, base.visibility)
      .Text(4, base.embedding_model_id)
      .Text(5, base.status)
      .Int64(6, base.updated_at_ms)
      .Text(7, base.id);
  auto written = RunWrite(db_, stmt, "UpdateBase", "UpdateBase step");
  if (!written.ok()) return written;
  if (sqlite3_changes(db_) == 0) return NotFound<void>("knowledge base not found");
  return Success();
}

// ---- Sources ----

KnowledgeStatusOr<void> SqliteKrStore::InsertSource(const std::string& id,
                                                    const std::string& knowledge_base_id,
                                                    const std::string& tenant_id,
                                                    const std::string& name) {
  KnowledgeSource source;
  source.id = id;
  source.knowledge_base_id = knowledge_base_id;
  source.tenant_id = tenant_id;
  source.name = name;
  return UpsertSource(source);
}

KnowledgeStatusOr<void> SqliteKrStore::UpsertSource(const KnowledgeSource& source) {
  std::lock_guard<std::mutex> lock(mu_);
  // The update applies only to a row of the same base and tenant: a source id
  // of another base must not let its caller rewrite that base's source.
  Stmt stmt(db_,
            "INSERT INTO knowledge_source(id,knowledge_base_id,tenant_id,name,type,mode,status,"
            "connector_json,version) VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
            "name=excluded.name,type=excluded.type,mode=excluded.mode,status=excluded.status,"
            "connector_json=excluded.connector_json,version=excluded.version "
            "WHERE knowledge_source.knowledge_base_id=excluded.knowledge_base_id "
            "AND knowledge_source.tenant_id=excluded.tenant_id");
  stmt.Text(1, source.id)
      .Text(2, source.knowledge_base_id)
      .Text(3, source.tenant_id)
      .Text(4, source.name)
      .Text(5, source.type)
      .Text(6, source.mode)
      .Text(7, source.status)
      .Text(8, source.connector_json)
      .Int(9, source.version > 0 ? source.version : 1);
  auto written = RunWrite(db_, stmt, "UpsertSource", "UpsertSource step");
  if (!written.ok()) return written;
  if (sqlite3_changes(db_) == 0) {
    return sqlite::Failure<void>(sqlite::MakeError(KnowledgeErrorCode::kConflict,
                                                   "source id in use by another knowledge base"));
  }
  return Success();
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> SqliteKrStore::ListSources(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    bool include_inactive) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id,knowledge_base_id,tenant_id,name,type,mode,status,"
            "IFNULL(connector_json,''),version FROM knowledge_source "
            "WHERE tenant_id=? AND knowledge_base_id=?");
  if (!stmt.ok()) return DbFailure<std::vector<KnowledgeSource>>("ListSources", db_);
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id);
  std::vector<KnowledgeSource> sources;
  while (stmt.Step() == SQLITE_ROW) {
    KnowledgeSource source;
    source.id = stmt.ColumnText(0);
    source.knowledge_base_id = stmt.ColumnText(1);
    source.tenant_id = stmt.ColumnText(2);
    source.name = stmt.ColumnText(3);
    source.type = stmt.ColumnText(4);
    source.mode = stmt.ColumnText(5);
    source.status = stmt.ColumnText(6);
    source.connector_json = stmt.ColumnText(7);
    source.version = stmt.ColumnInt(8);
    if (!include_inactive && source.status != "active") continue;
    sources.push_back(std::move(source));
  }
  return Success(std::move(sources));
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> SqliteKrStore::ListRemoteSources(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const {
  return ListRemoteSourcesOf(*this, tenant_id, knowledge_base_ids);
}

// ---- Documents ----

KnowledgeStatusOr<std::string> SqliteKrStore::FindDocumentByHash(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    const std::string& content_hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id FROM document WHERE tenant_id=? AND knowledge_base_id=? "
            "AND content_hash=? AND status='indexed' LIMIT 1");
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id).Text(3, content_hash);
  return ReadFirstId(db_, stmt, "FindDocumentByHash", "no hash match");
}

KnowledgeStatusOr<void> SqliteKrStore::InsertDocument(const DocumentRow& doc) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,title,mime,uri,"
            "byte_size,content_hash,status,error,created_at_ms,updated_at_ms,body) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  stmt.Text(1, doc.id)
      .Text(2, doc.knowledge_base_id)
      .Text(3, doc.source_id)
      .Text(4, doc.tenant_id)
      .Text(5, doc.title)
      .Text(6, doc.mime)
      .Text(7, doc.uri)
      .Int64(8, doc.byte_size)
      .Text(9, doc.content_hash)
      .Text(10, doc.status)
      .Text(11, doc.error)
      .Int64(12, doc.created_at_ms)
      .Int64(13, doc.updated_at_ms)
      .Text(14, doc.body);
  return RunWrite(db_, stmt, "InsertDocument", "InsertDocument step");
}

KnowledgeStatusOr<DocumentRow> SqliteKrStore::GetDocument(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_, std::string(kDocumentColumns) + "WHERE id=?");
  if (!stmt.ok()) return DbFailure<DocumentRow>("GetDocument", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<DocumentRow>("document not found");
  return Success(ReadDocument(stmt));
}

KnowledgeStatusOr<std::vector<DocumentRow>> SqliteKrStore::ListDocuments(
    const std::string& tenant_id, const std::string& knowledge_base_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_, std::string(kDocumentColumns) +
                     "WHERE tenant_id=? AND knowledge_base_id=? AND status='indexed' "
                     "ORDER BY created_at_ms");
  if (!stmt.ok()) return DbFailure<std::vector<DocumentRow>>("ListDocuments", db_);
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id);
  std::vector<DocumentRow> docs;
  while (stmt.Step() == SQLITE_ROW) docs.push_back(ReadDocument(stmt));
  return Success(std::move(docs));
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateDocumentStatus(const std::string& id,
                                                            const std::string& status,
                                                            const std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_, "UPDATE document SET status=?, error=?, updated_at_ms=? WHERE id=?");
  stmt.Text(1, status).Text(2, error).Int64(3, NowMs()).Text(4, id);
  return RunWrite(db_, stmt, "UpdateDocumentStatus", "UpdateDocumentStatus");
}

KnowledgeStatusOr<std::string> SqliteKrStore::FindDocumentIdByTitle(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    const std::string& title) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id FROM document WHERE tenant_id=? AND knowledge_base_id=? AND title=? "
            "AND status='indexed' LIMIT 1");
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id).Text(3, title);
  return ReadFirstId(db_, stmt, "FindDocumentIdByTitle", "no title match");
}

// ---- Chunks ----

KnowledgeStatusOr<void> SqliteKrStore::InsertChunk(const std::string& id,
                                                   const std::string& document_id,
                                                   const std::string& knowledge_base_id,
                                                   const std::string& tenant_id, int ordinal,
                                                   const std::string& text, int token_est,
                                                   const std::string& metadata_json) {
  std::lock_guard<std::mutex> lock(mu_);
  {
    Stmt stmt(db_,
              "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text,"
              "token_est,metadata_json) VALUES(?,?,?,?,?,?,?,?)");
    stmt.Text(1, id)
        .Text(2, document_id)
        .Text(3, knowledge_base_id)
        .Text(4, tenant_id)
        .Int(5, ordinal)
        .Text(6, text)
        .Int(7, token_est)
        .Text(8, metadata_json);
    auto written = RunWrite(db_, stmt, "InsertChunk", "InsertChunk step");
    if (!written.ok()) return written;
  }
  if (!fts_available_.load()) return Success();
  Stmt fts(db_,
           "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
           "VALUES(?,?,?,?,?)");
  fts.Text(1, text).Text(2, id).Text(3, document_id).Text(4, knowledge_base_id).Text(5, tenant_id);
  return RunWrite(db_, fts, "InsertChunk.fts", "InsertChunk.fts step");
}

KnowledgeStatusOr<std::vector<ChunkRow>> SqliteKrStore::ListChunks(
    const std::string& document_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id,document_id,ordinal,text,COALESCE(metadata_json,'') FROM chunk "
            "WHERE document_id=? ORDER BY ordinal ASC");
  if (!stmt.ok()) return DbFailure<std::vector<ChunkRow>>("ListChunks", db_);
  stmt.Text(1, document_id);
  std::vector<ChunkRow> chunks;
  while (stmt.Step() == SQLITE_ROW) {
    ChunkRow chunk;
    chunk.id = stmt.ColumnText(0);
    chunk.document_id = stmt.ColumnText(1);
    chunk.ordinal = stmt.ColumnInt(2);
    chunk.text = stmt.ColumnText(3);
    chunk.metadata_json = stmt.ColumnText(4);
    chunks.push_back(std::move(chunk));
  }
  return Success(std::move(chunks));
}

// ---- Knowledge objects ----

KnowledgeStatusOr<void> SqliteKrStore::InsertObject(const KnowledgeObject& obj) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "INSERT INTO knowledge_object(id,knowledge_base_id,source_id,tenant_id,type,title,"
            "text,document_id,chunk_id,revision,quality_score,created_at_ms) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  stmt.Text(1, obj.id)
      .Text(2, obj.knowledge_base_id)
      .Text(3, obj.source_id)
      .Text(4, obj.tenant_id)
      .Text(5, obj.type)
      .Text(6, obj.title)
      .Text(7, obj.text)
      .Text(8, obj.document_id)
      .Text(9, obj.chunk_id)
      .Int(10, obj.revision)
      .Double(11, obj.quality_score)
      .Int64(12, obj.created_at_ms);
  return RunWrite(db_, stmt, "InsertObject", "InsertObject step");
}

KnowledgeStatusOr<KnowledgeObject> SqliteKrStore::GetObject(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id,knowledge_base_id,source_id,tenant_id,type,title,text,document_id,"
            "chunk_id,revision,quality_score,created_at_ms FROM knowledge_object WHERE id=?");
  if (!stmt.ok()) return DbFailure<KnowledgeObject>("GetObject", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<KnowledgeObject>("object not found");
  KnowledgeObject obj;
  obj.id = stmt.ColumnText(0);
  obj.knowledge_base_id = stmt.ColumnText(1);
  obj.source_id = stmt.ColumnText(2);
  obj.tenant_id = stmt.ColumnText(3);
  obj.type = stmt.ColumnText(4);
  obj.title = stmt.ColumnText(5);
  obj.text = stmt.ColumnText(6);
  obj.document_id = stmt.ColumnText(7);
  obj.chunk_id = stmt.ColumnText(8);
  obj.revision = stmt.ColumnInt(9);
  obj.quality_score = stmt.ColumnDouble(10);
  obj.created_at_ms = stmt.ColumnInt64(11);
  return Success(std::move(obj));
}

KnowledgeStatusOr<std::string> SqliteKrStore::FindObjectIdByChunk(
    const std::string& chunk_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_, "SELECT id FROM knowledge_object WHERE chunk_id=? LIMIT 1");
  stmt.Text(1, chunk_id);
  return ReadFirstId(db_, stmt, "FindObjectIdByChunk", "object for chunk not found");
}

// ---- Ingest jobs ----

KnowledgeStatusOr<void> SqliteKrStore::InsertJob(const IngestJob& job) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "INSERT INTO ingest_job(id,tenant_id,document_id,knowledge_base_id,phase,progress,"
            "error,created_at_ms,updated_at_ms) VALUES(?,?,?,?,?,?,?,?,?)");
  stmt.Text(1, job.id)
      .Text(2, job.tenant_id)
      .Text(3, job.document_id)
      .Text(4, job.knowledge_base_id)
      .Text(5, job.phase)
      .Double(6, job.progress)
      .Text(7, job.error)
      .Int64(8, job.created_at_ms)
      .Int64(9, job.updated_at_ms);
  return RunWrite(db_, stmt, "InsertJob", "InsertJob step");
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateJob(const IngestJob& job) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "UPDATE ingest_job SET document_id=?, phase=?, progress=?, error=?, "
            "updated_at_ms=? WHERE id=?");
  stmt.Text(1, job.document_id)
      .Text(2, job.phase)
      .Double(3, job.progress)
      .Text(4, job.error)
      .Int64(5, job.updated_at_ms)
      .Text(6, job.id);
  return RunWrite(db_, stmt, "UpdateJob", "UpdateJob step");
}

KnowledgeStatusOr<IngestJob> SqliteKrStore::GetJob(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT id,tenant_id,document_id,knowledge_base_id,phase,progress,error,"
            "created_at_ms,updated_at_ms FROM ingest_job WHERE id=?");
  if (!stmt.ok()) return DbFailure<IngestJob>("GetJob", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<IngestJob>("job not found");
  IngestJob job;
  job.id = stmt.ColumnText(0);
  job.tenant_id = stmt.ColumnText(1);
  job.document_id = stmt.ColumnText(2);
  job.knowledge_base_id = stmt.ColumnText(3);
  job.phase = stmt.ColumnText(4);
  job.progress = stmt.ColumnDouble(5);
  job.error = stmt.ColumnText(6);
  job.created_at_ms = stmt.ColumnInt64(7);
  job.updated_at_ms = stmt.ColumnInt64(8);
  return Success(std::move(job));
}

// ---- Sync state ----

KnowledgeStatusOr<SyncStateRow> SqliteKrStore::GetSyncState(
    const std::string& knowledge_base_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "SELECT knowledge_base_id,revision,IFNULL(last_pack_id,''),updated_at_ms "
            "FROM sync_state WHERE knowledge_base_id=?");
  if (!stmt.ok()) return DbFailure<SyncStateRow>("GetSyncState", db_);
  stmt.Text(1, knowledge_base_id);
  SyncStateRow row;
  row.knowledge_base_id = knowledge_base_id;
  if (stmt.Step() == SQLITE_ROW) {
    row.knowledge_base_id = stmt.ColumnText(0);
    row.revision = stmt.ColumnInt64(1);
    row.last_pack_id = stmt.ColumnText(2);
    row.updated_at_ms = stmt.ColumnInt64(3);
  }
  return Success(std::move(row));
}

KnowledgeStatusOr<void> SqliteKrStore::UpsertSyncState(const SyncStateRow& row) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt stmt(db_,
            "INSERT INTO sync_state(knowledge_base_id,revision,last_pack_id,updated_at_ms) "
            "VALUES(?,?,?,?) ON CONFLICT(knowledge_base_id) DO UPDATE SET "
            "revision=excluded.revision,last_pack_id=excluded.last_pack_id,"
            "updated_at_ms=excluded.updated_at_ms");
  stmt.Text(1, row.knowledge_base_id)
      .Int64(2, row.revision)
      .Text(3, row.last_pack_id)
      .Int64(4, row.updated_at_ms);
  return RunWrite(db_, stmt, "UpsertSyncState", "UpsertSyncState step");
}

}  // namespace vexa::modules::knowledge
