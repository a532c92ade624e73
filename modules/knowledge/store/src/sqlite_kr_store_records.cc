// SqliteKrStore: bases, sources, documents, chunks, objects, jobs and sync
// state. Each operation is one statement under the store lock, run without a
// transaction; text is bound and read with its exact byte length.
#include <sqlite3.h>

#include <thread>

#include "sqlite_columns.h"
#include "sqlite_read_pool.h"
#include "sqlite_stmt.h"
#include "store_errors.h"
#include "store_texts.h"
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

using sqlite::BindColumns;
using sqlite::ReadColumns;

// The statements built from the column lists, once per process.
template <class Columns>
const std::string& SelectFrom() {
  // A function-local static is built on the first call for each column list, even when several
  // threads arrive together, and the reference stays valid until the process ends. Callers append
  // "WHERE ..." with no leading space, so the built text has to end in one.
  static const std::string sql = sqlite::SelectSql<Columns>();
  return sql;
}
template <class Columns>
const std::string& InsertInto() {
  // The upserts append " ON CONFLICT..." to this text with a leading space of their own, so
  // nothing may follow the VALUES list here.
  static const std::string sql = sqlite::InsertSql<Columns>();
  return sql;
}

// A single-id read: the first row's first column, or not_found.
KnowledgeStatusOr<std::string> ReadFirstId(sqlite3* db, Stmt& stmt, const char* tag,
                                           const char* not_found) {
  // Callers bind their parameters before this check is made, so binding to a statement that failed
  // to prepare has to be harmless.
  if (!stmt.ok()) return DbFailure<std::string>(tag, db);
  // Anything but a row is reported as not_found, a failed step included. A database failure is
  // returned just for a statement that could not be prepared.
  if (stmt.Step() != SQLITE_ROW) return NotFound<std::string>(not_found);
  return Success(stmt.ColumnText(0));
}

}  // namespace

// ---- Knowledge bases ----

KnowledgeStatusOr<void> SqliteKrStore::InsertBase(const KnowledgeBase& base) {
  // The mutex is recursive because the body of RunInTransaction calls these methods on the thread
  // that already holds it.
  ondrik::RecursiveMutexLock lock(mu_);
  // Prepared on the write connection itself; the methods that pass *statements_ instead take their
  // statement from the store's statement cache.
  Stmt stmt(db_, InsertInto<KrKnowledgeBaseColumns>());
  BindColumns<KrKnowledgeBaseColumns>(stmt, base);
  // stmt.ok() is not tested before binding: RunWrite gets one tag for the prepare and one for the
  // step and reports whichever failed.
  return RunWrite(db_, stmt, "prepare InsertBase", "InsertBase");
}

KnowledgeStatusOr<std::vector<KnowledgeBase>> SqliteKrStore::ListBases(const std::string& tenant_id,
                                                                       bool include_inactive) {
  // The lease supplies the connection for this read. Errors must come from reader.db(), since
  // SQLite keeps the last error per connection and db_ would report some other statement's.
  const sqlite::ReadLease reader = Reader();
  std::string sql = SelectFrom<KrKnowledgeBaseColumns>() + "WHERE tenant_id=?";
  // The status is spliced in as a fixed literal, so tenant_id stays parameter 1 in both forms of
  // the statement.
  if (!include_inactive) sql += " AND status='active'";
  // The most recently changed base comes first; bases with equal times have no defined order.
  sql += " ORDER BY updated_at_ms DESC";
  Stmt stmt(reader.statements(), sql);
  if (!stmt.ok()) return DbFailure<std::vector<KnowledgeBase>>("ListBases", reader.db());
  stmt.Text(1, tenant_id);
  std::vector<KnowledgeBase> bases;
  while (stmt.Step() == SQLITE_ROW) bases.push_back(ReadColumns<KrKnowledgeBaseColumns>(stmt));
  return Success(std::move(bases));
}

KnowledgeStatusOr<KnowledgeBase> SqliteKrStore::GetBase(const std::string& id) {
  const sqlite::ReadLease reader = Reader();
  // Looks up by id alone. Tenant and status are not compared, so an inactive base, or one of
  // another tenant, is returned too.
  Stmt stmt(reader.statements(), SelectFrom<KrKnowledgeBaseColumns>() + "WHERE id=?");
  if (!stmt.ok()) return DbFailure<KnowledgeBase>("GetBase", reader.db());
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<KnowledgeBase>(store_text::kBaseNotFound);
  return Success(ReadColumns<KrKnowledgeBaseColumns>(stmt));
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateBase(const KnowledgeBase& base) {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(db_,
            "UPDATE knowledge_base SET name=?, description=?, visibility=?, "
            "embedding_model_id=?, status=?, updated_at_ms=? WHERE id=?");
  // Parameters 1 to 6 follow the SET list and 7 is the id in the WHERE clause. The tenant is not
  // in the SET list, so an update cannot move a base to another tenant.
  stmt.Text(1, base.name)
      .Text(2, base.description)
      .Text(3, base.visibility)
      .Text(4, base.embedding_model_id)
      .Text(5, base.status)
      .Int64(6, base.updated_at_ms)
      .Text(7, base.id);
  auto written = RunWrite(db_, stmt, "UpdateBase", "UpdateBase step");
  if (!written.ok()) return written;
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown id. A matched row counts even if its values stay the same. The lock must still be held
  // here, or another write on this connection could replace the count.
  if (sqlite3_changes(db_) == 0) return NotFound<void>(store_text::kBaseNotFound);
  return Success();
}

// ---- Sources ----

KnowledgeStatusOr<void> SqliteKrStore::InsertSource(const std::string& id,
                                                    const std::string& knowledge_base_id,
                                                    const std::string& tenant_id,
                                                    const std::string& name) {
  // The fields not set here keep the defaults of KnowledgeSource. Because the write is an upsert,
  // repeating an id within the same base and tenant does not fail: it renames the source and
  // resets type, mode, status, connector and version to those defaults.
  KnowledgeSource source;
  source.id = id;
  source.knowledge_base_id = knowledge_base_id;
  source.tenant_id = tenant_id;
  source.name = name;
  return UpsertSource(source);
}

KnowledgeStatusOr<void> SqliteKrStore::UpsertSource(const KnowledgeSource& source) {
  ondrik::RecursiveMutexLock lock(mu_);
  // The update applies only to a row of the same base and tenant: a source id
  // of another base must not let its caller rewrite that base's source.
  static const std::string sql =
      InsertInto<KrKnowledgeSourceColumns>() +
      " ON CONFLICT(id) DO UPDATE SET "
      "name=excluded.name,type=excluded.type,mode=excluded.mode,status=excluded.status,"
      "connector_json=excluded.connector_json,version=excluded.version "
      "WHERE knowledge_source.knowledge_base_id=excluded.knowledge_base_id "
      "AND knowledge_source.tenant_id=excluded.tenant_id";
  Stmt stmt(*statements_, sql);
  // Works on a copy so that the version can be raised to at least 1 without touching the caller's
  // object: 0 and -3 are stored as 1, while 7 stays 7.
  KnowledgeSource stored = source;
  if (stored.version <= 0) stored.version = 1;
  BindColumns<KrKnowledgeSourceColumns>(stmt, stored);
  auto written = RunWrite(db_, stmt, "UpsertSource", "UpsertSource step");
  if (!written.ok()) return written;
  // When the WHERE of the upsert is false, SQLite skips the row and still reports success, so zero
  // changes is the sign of a refusal. If source s1 belongs to base A and is sent with base B, the
  // insert conflicts, the update is skipped and the caller gets kConflict. A new row or a
  // permitted update gives 1.
  if (sqlite3_changes(db_) == 0) {
    return sqlite::Failure<void>(
        sqlite::MakeError(KnowledgeErrorCode::kConflict, store_text::kSourceInUse));
  }
  return Success();
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> SqliteKrStore::ListSources(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    bool include_inactive) const {
  // Reading through the write connection lets a caller inside RunInTransaction see rows that its
  // own unit has written but not yet committed.
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(db_,
            SelectFrom<KrKnowledgeSourceColumns>() + "WHERE tenant_id=? AND knowledge_base_id=?");
  if (!stmt.ok()) return DbFailure<std::vector<KnowledgeSource>>("ListSources", db_);
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id);
  std::vector<KnowledgeSource> sources;
  while (stmt.Step() == SQLITE_ROW) {
    KnowledgeSource source = ReadColumns<KrKnowledgeSourceColumns>(stmt);
    // Filtered here rather than in the SQL, so one statement text serves both cases. Every status
    // other than exactly "active" is dropped, an empty one included.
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
  ondrik::RecursiveMutexLock lock(mu_);
  // A document with the same hash counts as a match just when its ingest has finished, so a failed
  // or half-done one does not block a new attempt. If several match, which id is returned is not
  // defined, as there is no ORDER BY.
  Stmt stmt(*statements_,
            "SELECT id FROM document WHERE tenant_id=? AND knowledge_base_id=? "
            "AND content_hash=? AND status='indexed' LIMIT 1");
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id).Text(3, content_hash);
  return ReadFirstId(db_, stmt, "FindDocumentByHash", store_text::kNoHashMatch);
}

KnowledgeStatusOr<void> SqliteKrStore::InsertDocument(const DocumentRow& doc) {
  ondrik::RecursiveMutexLock lock(mu_);
  // A plain INSERT without a conflict clause: a row that violates a constraint is refused, and the
  // existing one is not replaced.
  Stmt stmt(*statements_, InsertInto<KrDocumentColumns>());
  BindColumns<KrDocumentColumns>(stmt, doc);
  return RunWrite(db_, stmt, "InsertDocument", "InsertDocument step");
}

KnowledgeStatusOr<DocumentRow> SqliteKrStore::GetDocument(const std::string& id) const {
  const sqlite::ReadLease reader = Reader();
  // Returns the document in whatever state it is, unlike ListDocuments, which shows indexed ones.
  // Code that follows an unfinished ingest can therefore read it here.
  Stmt stmt(reader.statements(), SelectFrom<KrDocumentColumns>() + "WHERE id=?");
  if (!stmt.ok()) return DbFailure<DocumentRow>("GetDocument", reader.db());
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<DocumentRow>(store_text::kDocumentNotFound);
  return Success(ReadColumns<KrDocumentColumns>(stmt));
}

KnowledgeStatusOr<std::vector<DocumentRow>> SqliteKrStore::ListDocuments(
    const std::string& tenant_id, const std::string& knowledge_base_id) const {
  ondrik::RecursiveMutexLock lock(mu_);
  // Oldest first. Documents still being ingested, or failed, are left out.
  Stmt stmt(db_, SelectFrom<KrDocumentColumns>() +
                     "WHERE tenant_id=? AND knowledge_base_id=? AND status='indexed' "
                     "ORDER BY created_at_ms");
  if (!stmt.ok()) return DbFailure<std::vector<DocumentRow>>("ListDocuments", db_);
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id);
  std::vector<DocumentRow> docs;
  while (stmt.Step() == SQLITE_ROW) docs.push_back(ReadColumns<KrDocumentColumns>(stmt));
  return Success(std::move(docs));
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateDocumentStatus(const std::string& id,
                                                            const std::string& status,
                                                            const std::string& error) {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(*statements_, "UPDATE document SET status=?, error=?, updated_at_ms=? WHERE id=?");
  // Setting the status to 'indexed' is what makes a document visible to the hash and title
  // look-ups, ListDocuments and the searches, so it belongs after its chunks are written. The
  // error text is overwritten each time, so passing an empty one clears an earlier message. An
  // unknown id changes nothing and still succeeds, as the change count is not checked.
  stmt.Text(1, status).Text(2, error).Int64(3, NowMs()).Text(4, id);
  return RunWrite(db_, stmt, "UpdateDocumentStatus", "UpdateDocumentStatus");
}

KnowledgeStatusOr<std::string> SqliteKrStore::FindDocumentIdByTitle(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    const std::string& title) const {
  ondrik::RecursiveMutexLock lock(mu_);
  // Titles need not be unique within a base: with several matches one id is returned, without a
  // defined choice.
  Stmt stmt(db_,
            "SELECT id FROM document WHERE tenant_id=? AND knowledge_base_id=? AND title=? "
            "AND status='indexed' LIMIT 1");
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id).Text(3, title);
  return ReadFirstId(db_, stmt, "FindDocumentIdByTitle", store_text::kNoTitleMatch);
}

// ---- Chunks ----

KnowledgeStatusOr<void> SqliteKrStore::InsertChunk(const std::string& id,
                                                   const std::string& document_id,
                                                   const std::string& knowledge_base_id,
                                                   const std::string& tenant_id, int ordinal,
                                                   const std::string& text, int token_est,
                                                   const std::string& metadata_json) {
  // Writes the chunk row and then its full-text row. These are two statements that commit
  // separately unless the caller wraps the call in RunInTransaction, where both stay or go
  // together.
  ondrik::RecursiveMutexLock lock(mu_);
  {
    // The enclosing block ends this statement before the full-text one is made.
    Stmt stmt(*statements_,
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
    // Stopping here keeps the index free of an entry for a chunk that was not stored.
    if (!written.ok()) return written;
  }
  // Without a usable index the chunk row is enough, because FtsSearch then matches chunk.text
  // directly through LikeSearch.
  if (!fts_available_.load()) return Success();
  Stmt fts(*statements_,
           "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
           "VALUES(?,?,?,?,?)");
  // The text comes first here and the chunk id second, unlike the chunk insert above.
  fts.Text(1, text).Text(2, id).Text(3, document_id).Text(4, knowledge_base_id).Text(5, tenant_id);
  return RunWrite(db_, fts, "InsertChunk.fts", "InsertChunk.fts step");
}

KnowledgeStatusOr<std::vector<ChunkRow>> SqliteKrStore::ListChunks(
    const std::string& document_id) const {
  ondrik::RecursiveMutexLock lock(mu_);
  // Ordering by ordinal gives the chunks back in their numbered order within the document.
  // COALESCE turns missing metadata into an empty string, so a caller cannot tell NULL from empty.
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
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(*statements_,
            "INSERT INTO knowledge_object(id,knowledge_base_id,source_id,tenant_id,type,title,"
            "text,document_id,chunk_id,revision,quality_score,created_at_ms) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  // Parameters are numbered from 1 and result columns from 0, so parameter n here is column n-1 in
  // GetObject: chunk_id is bound as 9 and read as 8. The column lists are written by hand in both
  // places and must change together.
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
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(db_,
            "SELECT id,knowledge_base_id,source_id,tenant_id,type,title,text,document_id,"
            "chunk_id,revision,quality_score,created_at_ms FROM knowledge_object WHERE id=?");
  if (!stmt.ok()) return DbFailure<KnowledgeObject>("GetObject", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<KnowledgeObject>(store_text::kObjectNotFound);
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
  const sqlite::ReadLease reader = Reader();
  // GetHitDetails answers the same question for many chunks at once and expects to find the same
  // object first. Adding an ORDER BY here alone could make the two disagree for a chunk with
  // several objects.
  Stmt stmt(reader.statements(), "SELECT id FROM knowledge_object WHERE chunk_id=? LIMIT 1");
  stmt.Text(1, chunk_id);
  return ReadFirstId(reader.db(), stmt, "FindObjectIdByChunk", store_text::kObjectForChunkNotFound);
}

// ---- Ingest jobs ----

KnowledgeStatusOr<void> SqliteKrStore::InsertJob(const IngestJob& job) {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(*statements_, InsertInto<KrIngestJobColumns>());
  BindColumns<KrIngestJobColumns>(stmt, job);
  return RunWrite(db_, stmt, "InsertJob", "InsertJob step");
}

KnowledgeStatusOr<void> SqliteKrStore::UpdateJob(const IngestJob& job) {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(*statements_,
            "UPDATE ingest_job SET document_id=?, phase=?, progress=?, error=?, "
            "updated_at_ms=? WHERE id=?");
  // There is no condition on the phase, so this can also rewrite a job that has already succeeded
  // or failed. An unknown id changes nothing and is not reported as an error.
  stmt.Text(1, job.document_id)
      .Text(2, job.phase)
      .Double(3, job.progress)
      .Text(4, job.error)
      .Int64(5, job.updated_at_ms)
      .Text(6, job.id);
  return RunWrite(db_, stmt, "UpdateJob", "UpdateJob step");
}

KnowledgeStatusOr<void> SqliteKrStore::TouchJob(const std::string& id, int64_t now_ms) {
  ondrik::RecursiveMutexLock lock(mu_);
  // Moves the time forward just while the job is unfinished, so a late call cannot alter the time
  // of a finished one. A finished or unknown job leaves zero rows changed, and the call still
  // succeeds. A regular touch keeps a running job out of ListUnfinishedJobs.
  Stmt stmt(*statements_,
            "UPDATE ingest_job SET updated_at_ms=? WHERE id=? AND phase<>'succeeded' AND "
            "phase<>'failed'");
  stmt.Int64(1, now_ms).Text(2, id);
  return RunWrite(db_, stmt, "TouchJob", "TouchJob step");
}

KnowledgeStatusOr<IngestJob> SqliteKrStore::GetJob(const std::string& id) const {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(db_, SelectFrom<KrIngestJobColumns>() + "WHERE id=?");
  if (!stmt.ok()) return DbFailure<IngestJob>("GetJob", db_);
  stmt.Text(1, id);
  if (stmt.Step() != SQLITE_ROW) return NotFound<IngestJob>(store_text::kJobNotFound);
  return Success(ReadColumns<KrIngestJobColumns>(stmt));
}

KnowledgeStatusOr<std::vector<IngestJob>> SqliteKrStore::ListUnfinishedJobs(
    int64_t updated_before_ms) {
  using Jobs = std::vector<IngestJob>;
  ondrik::RecursiveMutexLock lock(mu_);
  // Finds jobs of all tenants that have gone quiet. The comparison is strict: with a limit of
  // 5000, a job updated at 4999 is listed and one updated at 5000 is not. The two final phases
  // must stay the same as in TouchJob.
  Stmt stmt(db_, SelectFrom<KrIngestJobColumns>() +
                     "WHERE phase NOT IN ('succeeded','failed') AND updated_at_ms<?");
  if (!stmt.ok()) return DbFailure<Jobs>("ListUnfinishedJobs", db_);
  stmt.Int64(1, updated_before_ms);
  Jobs jobs;
  while (stmt.Step() == SQLITE_ROW) jobs.push_back(ReadColumns<KrIngestJobColumns>(stmt));
  return Success(std::move(jobs));
}

KnowledgeStatusOr<std::vector<std::string>> SqliteKrStore::ListDocumentUris(
    const std::string& tenant_id, const std::string& knowledge_base_id) {
  using Uris = std::vector<std::string>;
  ondrik::RecursiveMutexLock lock(mu_);
  // No filter on status, so the URIs of unfinished and failed documents are listed too, and a URI
  // shared by two documents appears twice.
  Stmt stmt(db_, "SELECT uri FROM document WHERE tenant_id=? AND knowledge_base_id=?");
  if (!stmt.ok()) return DbFailure<Uris>("ListDocumentUris", db_);
  stmt.Text(1, tenant_id).Text(2, knowledge_base_id);
  Uris uris;
  while (stmt.Step() == SQLITE_ROW) uris.push_back(stmt.ColumnText(0));
  return Success(std::move(uris));
}

KnowledgeStatusOr<std::vector<std::string>> SqliteKrStore::ListEmbeddedChunkIds(
    const std::string& document_id) const {
  using Ids = std::vector<std::string>;
  ondrik::RecursiveMutexLock lock(mu_);
  // The document is reached through the chunk row, so an embedding whose chunk no longer exists is
  // not listed.
  Stmt stmt(db_,
            "SELECT e.chunk_id FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
            "WHERE c.document_id=?");
  if (!stmt.ok()) return DbFailure<Ids>("ListEmbeddedChunkIds", db_);
  stmt.Text(1, document_id);
  Ids ids;
  while (stmt.Step() == SQLITE_ROW) ids.push_back(stmt.ColumnText(0));
  return Success(std::move(ids));
}

// ---- Transactions ----

KnowledgeStatusOr<void> SqliteKrStore::RunInTransaction(
    const std::function<KnowledgeStatusOr<void>()>& body) {
  // The lock is held for the whole unit, so other threads' writes cannot slip into this
  // transaction. It also means that a thread that gets past this line and finds
  // transaction_thread_ set is the one that set it. A nested unit does no rollback of its own: its
  // failure undoes the work just when the outer body returns that failure or an exception leaves
  // it.
  ondrik::RecursiveMutexLock lock(mu_);
  // A unit inside a unit joins the outer one.
  if (db_ == nullptr || transaction_thread_.load() != std::thread::id()) return body();
  // IMMEDIATE takes SQLite's write lock at once, so a busy database fails here, before the body
  // has run, instead of at its first write.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return DbFailure<void>("RunInTransaction begin", db_);
  }
  // Set after BEGIN has succeeded, so a failed start does not leave the store looking as if a unit
  // were open.
  transaction_thread_.store(std::this_thread::get_id());
  KnowledgeStatusOr<void> result;
  try {
    result = body();
  } catch (...) {
    // The mark must be cleared on every way out. If it stayed set, the next unit would take the
    // joining path above and run without a BEGIN or COMMIT of its own.
    transaction_thread_.store(std::thread::id());
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  transaction_thread_.store(std::thread::id());
  if (!result.ok()) {
    // The outcome of the rollback is ignored so that the caller gets the error of the body, which
    // is the cause.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The failure is built before the ROLLBACK because that call replaces the connection's last
    // error. A COMMIT refused as busy leaves the transaction open, so it has to be rolled back
    // explicitly.
    KnowledgeStatusOr<void> failed = DbFailure<void>("RunInTransaction commit", db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
  }
  return result;
}

// ---- Sync state ----

KnowledgeStatusOr<SyncStateRow> SqliteKrStore::GetSyncState(
    const std::string& knowledge_base_id) const {
  ondrik::RecursiveMutexLock lock(mu_);
  Stmt stmt(db_, SelectFrom<KrSyncStateColumns>() + "WHERE knowledge_base_id=?");
  if (!stmt.ok()) return DbFailure<SyncStateRow>("GetSyncState", db_);
  stmt.Text(1, knowledge_base_id);
  // A base that has not been synced is no error: the caller gets a row with its id and the default
  // values in the other fields.
  SyncStateRow row;
  row.knowledge_base_id = knowledge_base_id;
  if (stmt.Step() == SQLITE_ROW) row = ReadColumns<KrSyncStateColumns>(stmt);
  return Success(std::move(row));
}

KnowledgeStatusOr<void> SqliteKrStore::UpsertSyncState(const SyncStateRow& row) {
  ondrik::RecursiveMutexLock lock(mu_);
  // The newest call wins without any comparison, so a lower revision replaces a higher one.
  static const std::string sql = InsertInto<KrSyncStateColumns>() +
                                 " ON CONFLICT(knowledge_base_id) DO UPDATE SET "
                                 "revision=excluded.revision,last_pack_id=excluded.last_pack_id,"
                                 "updated_at_ms=excluded.updated_at_ms";
  Stmt stmt(db_, sql);
  BindColumns<KrSyncStateColumns>(stmt, row);
  return RunWrite(db_, stmt, "UpsertSyncState", "UpsertSyncState step");
}

}  // namespace vexa::modules::knowledge
