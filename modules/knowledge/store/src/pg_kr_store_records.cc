// The PostgreSQL store's record operations (bases, sources, documents,
// chunks, objects, jobs) and its two cascading deletes. Each operation is
// one constant statement (two or more for the cascades) with numbered
// parameters, in a transaction of its own.
#include <chrono>

#include "pg_store_util.h"
#include "store_texts.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace vexa::modules::knowledge {

using pg::Failure;
using pg::MakeError;
using pg::NotFound;
using pg::Param;
using pg::Success;

namespace {

// Shared by InsertObject and GetObject, so writing and reading agree on column order. The position
// is the contract: quality_score is the eleventh name, so it is $11 in the insert and row[10] in
// ReadObject. A new column needs a change here, in ReadObject, and in InsertObject's placeholders
// and parameters.
constexpr const char kObjectColumns[] =
    "id,knowledge_base_id,source_id,tenant_id,type,title,text,document_id,chunk_id,revision,"
    "quality_score,created_at_ms";

// Reads by position, so the row must come from a SELECT of exactly kObjectColumns. The values are
// optional strings, with nullopt standing for SQL NULL.
KnowledgeObject ReadObject(const pg::Row& row) {
  KnowledgeObject obj;
  pg::Read(row[0], true, obj.id);
  pg::Read(row[1], true, obj.knowledge_base_id);
  pg::Read(row[2], true, obj.source_id);
  pg::Read(row[3], true, obj.tenant_id);
  pg::Read(row[4], true, obj.type);
  pg::Read(row[5], false, obj.title);
  pg::Read(row[6], true, obj.text);
  pg::Read(row[7], false, obj.document_id);
  pg::Read(row[8], false, obj.chunk_id);
  pg::Read(row[9], true, obj.revision);
  pg::Read(row[10], false, obj.quality_score);
  pg::Read(row[11], true, obj.created_at_ms);
  return obj;
}

// The first column of the first row, or not_found with `message`.
KnowledgeStatusOr<std::string> FirstId(const pg::Result& result, const char* message) {
  // This check has to come before rows[0] is touched: a lookup without a match is a normal outcome
  // with an empty row list, not an SQL error.
  if (result.rows.empty()) return NotFound<std::string>(message);
  std::string id;
  pg::Read(result.rows[0][0], true, id);
  return Success(std::move(id));
}

// Wall-clock milliseconds since the epoch, which can step backwards when the system clock is
// adjusted. UpdateDocumentStatus stamps rows with it; UpdateBase, UpdateJob and TouchJob take
// their time from the caller.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Bases ----

KnowledgeStatusOr<void> PgKrStore::InsertBase(const KnowledgeBase& base) {
  return Run<void>("InsertBase", false, [&](pg::Transaction& tx) {
    tx.Exec(pg::InsertSql<KrKnowledgeBaseColumns>(),
            pg::RecordParams<KrKnowledgeBaseColumns>(base));
    // A transaction dropped without Commit is rolled back, so each writing method must reach this
    // call before it reports success. A failing statement throws out of the lambda first and
    // leaves nothing behind.
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<KnowledgeBase> PgKrStore::GetBase(const std::string& id) {
  return Run<KnowledgeBase>("GetBase", false, [&](pg::Transaction& tx) {
    // SelectSql and ReadRecord are driven by the same column list, which keeps the positions in
    // the row matched to the fields. A lookup changes nothing, so it needs no Commit.
    const auto result =
        tx.Exec(pg::SelectSql<KrKnowledgeBaseColumns>() + " WHERE id=$1", {Param(id)});
    if (result.rows.empty()) return NotFound<KnowledgeBase>(store_text::kBaseNotFound);
    return Success(pg::ReadRecord<KrKnowledgeBaseColumns>(result.rows[0]));
  });
}

// Overwrites the six columns named in SET with the values in `base`, so the caller must pass a
// complete record, not just the changed fields. Other columns keep what is stored, even if `base`
// differs there.
KnowledgeStatusOr<void> PgKrStore::UpdateBase(const KnowledgeBase& base) {
  return Run<void>("UpdateBase", false, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(
        "UPDATE knowledge_base SET name=$1, description=$2, visibility=$3, "
        "embedding_model_id=$4, status=$5, updated_at_ms=$6 WHERE id=$7",
        {Param(base.name), Param(base.description), Param(base.visibility),
         Param(base.embedding_model_id), Param(base.status), Param(base.updated_at_ms),
         Param(base.id)});
    // PostgreSQL counts matched rows, including those whose new values equal the old ones. Zero
    // therefore means that the id does not exist, not that nothing changed.
    if (result.affected == 0) return NotFound<void>(store_text::kBaseNotFound);
    tx.Commit();
    return Success();
  });
}

// Removes a base and the rows that hang on it in one transaction, so a failure halfway leaves the
// whole base in place. Embeddings are found through their chunks and so must be deleted while the
// chunks still exist.
KnowledgeStatusOr<void> PgKrStore::DeleteKnowledgeBaseCascade(
    const std::string& knowledge_base_id) {
  // Refused before a transaction is opened, so an empty id gives invalid_argument and not the
  // not_found of an unknown base.
  if (knowledge_base_id.empty()) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kKbIdRequired));
  }
  return Run<void>("DeleteKnowledgeBaseCascade", false, [&](pg::Transaction& tx) {
    // Children before parents: sources and documents have no ON DELETE
    // action on their base.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM embedding WHERE chunk_id IN (SELECT id FROM chunk WHERE knowledge_base_id=$1)",
        "DELETE FROM knowledge_object WHERE knowledge_base_id=$1",
        "DELETE FROM chunk WHERE knowledge_base_id=$1",
        "DELETE FROM document WHERE knowledge_base_id=$1",
        "DELETE FROM ingest_job WHERE knowledge_base_id=$1",
        "DELETE FROM acl_grant WHERE knowledge_base_id=$1",
        "DELETE FROM knowledge_source WHERE knowledge_base_id=$1",
        "DELETE FROM sync_state WHERE knowledge_base_id=$1",
        "DELETE FROM knowledge_base WHERE id=$1",
    };
    // One parameter list serves all the statements, as each uses just $1. They are sent one by one
    // because PostgreSQL accepts a single statement per call when parameters are bound.
    const std::vector<std::string> params{Param(knowledge_base_id)};
    pg::Result last;
    // `last` is overwritten on each pass and ends up with the count of the knowledge_base delete.
    // For a base with 2 documents and 10 chunks it ends at 1, not 13. That delete must stay last
    // in the list, or the check below would test another table.
    for (const char* sql : kDeletes) last = tx.Exec(sql, params);
    // No base row: the transaction is dropped, so nothing was removed.
    if (last.affected == 0) return NotFound<void>(store_text::kBaseNotFound);
    tx.Commit();
    return Success();
  });
}

// ---- Sources ----

KnowledgeStatusOr<void> PgKrStore::InsertSource(const std::string& id,
                                                const std::string& knowledge_base_id,
                                                const std::string& tenant_id,
                                                const std::string& name) {
  // Fills four fields and leaves the others at the defaults of KnowledgeSource. Because it goes
  // through UpsertSource, an existing id in the same base and tenant is not an error: its name is
  // replaced, and its type, mode, status, connector and version are reset to those defaults.
  KnowledgeSource source;
  source.id = id;
  source.knowledge_base_id = knowledge_base_id;
  source.tenant_id = tenant_id;
  source.name = name;
  return UpsertSource(source);
}

KnowledgeStatusOr<void> PgKrStore::UpsertSource(const KnowledgeSource& source) {
  return Run<void>("UpsertSource", false, [&](pg::Transaction& tx) {
    // Works on a copy because the caller's source is const; the corrected version is stored but
    // not handed back.
    KnowledgeSource row = source;
    // Stored versions start at 1: 0 and -3 both become 1, while 4 stays 4.
    if (row.version <= 0) row.version = 1;
    // A row of another base or tenant is left alone and reported.
    const auto result =
        tx.Exec(pg::InsertSql<KrKnowledgeSourceColumns>() +
                    " ON CONFLICT(id) DO UPDATE SET name=EXCLUDED.name,type=EXCLUDED.type,"
                    "mode=EXCLUDED.mode,status=EXCLUDED.status,"
                    "connector_json=EXCLUDED.connector_json,version=EXCLUDED.version "
                    "WHERE knowledge_source.knowledge_base_id=EXCLUDED.knowledge_base_id AND "
                    "knowledge_source.tenant_id=EXCLUDED.tenant_id",
                pg::RecordParams<KrKnowledgeSourceColumns>(row));
    // An insert and a permitted update both affect one row. Zero arises when the id exists but the
    // WHERE of the conflict clause rejects it, as its base or tenant differs.
    if (result.affected == 0) {
      return Failure<void>(MakeError(KnowledgeErrorCode::kConflict, store_text::kSourceInUse));
    }
    tx.Commit();
    return Success();
  });
}

// Returns the sources of one base within one tenant. The query has no ORDER BY, so callers can't
// rely on the order of the list.
KnowledgeStatusOr<std::vector<KnowledgeSource>> PgKrStore::ListSources(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    bool include_inactive) const {
  return Run<std::vector<KnowledgeSource>>("ListSources", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(
        pg::SelectSql<KrKnowledgeSourceColumns>() + " WHERE tenant_id=$1 AND knowledge_base_id=$2",
        {Param(tenant_id), Param(knowledge_base_id)});
    std::vector<KnowledgeSource> sources;
    for (const auto& row : result.rows) {
      auto source = pg::ReadRecord<KrKnowledgeSourceColumns>(row);
      // The status filter runs here and not in the SQL, so inactive rows are still fetched.
      // Without include_inactive, a status other than exactly "active" is left out.
      if (!include_inactive && source.status != "active") continue;
      sources.push_back(std::move(source));
    }
    return Success(std::move(sources));
  });
}

// ---- Documents ----

KnowledgeStatusOr<std::string> PgKrStore::FindDocumentByHash(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    const std::string& content_hash) const {
  // Only indexed documents count, so one with the same content but another status does not match.
  // If several match, LIMIT 1 without ORDER BY leaves open which id comes back.
  return Run<std::string>("FindDocumentByHash", true, [&](pg::Transaction& tx) {
    return FirstId(tx.Exec("SELECT id FROM document WHERE tenant_id=$1 AND knowledge_base_id=$2 "
                           "AND content_hash=$3 AND status='indexed' LIMIT 1",
                           {Param(tenant_id), Param(knowledge_base_id), Param(content_hash)}),
                   store_text::kNoHashMatch);
  });
}

// Follows the same rules as FindDocumentByHash, with the title compared exactly, including case
// under the usual collations. Titles may repeat, so the id is that of some matching document, not
// necessarily the newest.
KnowledgeStatusOr<std::string> PgKrStore::FindDocumentIdByTitle(
    const std::string& tenant_id, const std::string& knowledge_base_id,
    const std::string& title) const {
  return Run<std::string>("FindDocumentIdByTitle", true, [&](pg::Transaction& tx) {
    return FirstId(tx.Exec("SELECT id FROM document WHERE tenant_id=$1 AND knowledge_base_id=$2 "
                           "AND title=$3 AND status='indexed' LIMIT 1",
                           {Param(tenant_id), Param(knowledge_base_id), Param(title)}),
                   store_text::kNoTitleMatch);
  });
}

KnowledgeStatusOr<void> PgKrStore::InsertDocument(const DocumentRow& doc) {
  return Run<void>("InsertDocument", false, [&](pg::Transaction& tx) {
    // The status in `doc` decides who sees the row: GetDocument finds it at once by id, but
    // ListDocuments and the lookups by hash and title skip it until the status is 'indexed'.
    tx.Exec(pg::InsertSql<KrDocumentColumns>(), pg::RecordParams<KrDocumentColumns>(doc));
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<DocumentRow> PgKrStore::GetDocument(const std::string& id) const {
  return Run<DocumentRow>("GetDocument", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(pg::SelectSql<KrDocumentColumns>() + " WHERE id=$1", {Param(id)});
    if (result.rows.empty()) return NotFound<DocumentRow>(store_text::kDocumentNotFound);
    return Success(pg::ReadRecord<KrDocumentColumns>(result.rows[0]));
  });
}

// Moves a document between states, which also makes it appear in or vanish from the queries that
// ask for 'indexed'. The error text is replaced on each call, so an earlier one does not outlive a
// later status. An unknown id changes no row and still gives success.
KnowledgeStatusOr<void> PgKrStore::UpdateDocumentStatus(const std::string& id,
                                                        const std::string& status,
                                                        const std::string& error) {
  return Run<void>("UpdateDocumentStatus", false, [&](pg::Transaction& tx) {
    tx.Exec("UPDATE document SET status=$1, error=$2, updated_at_ms=$3 WHERE id=$4",
            {Param(status), Param(error), Param(NowMs()), Param(id)});
    tx.Commit();
    return Success();
  });
}

// Lists indexed documents, oldest first. Documents with equal created_at_ms have no fixed order
// among themselves.
KnowledgeStatusOr<std::vector<DocumentRow>> PgKrStore::ListDocuments(
    const std::string& tenant_id, const std::string& knowledge_base_id) const {
  return Run<std::vector<DocumentRow>>("ListDocuments", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(pg::SelectSql<KrDocumentColumns>() +
                                    " WHERE tenant_id=$1 AND knowledge_base_id=$2 AND "
                                    "status='indexed' ORDER BY created_at_ms",
                                {Param(tenant_id), Param(knowledge_base_id)});
    std::vector<DocumentRow> docs;
    docs.reserve(result.rows.size());
    for (const auto& row : result.rows) docs.push_back(pg::ReadRecord<KrDocumentColumns>(row));
    return Success(std::move(docs));
  });
}

// Unlike ListDocuments, this has no status condition, so URIs of documents that are not indexed
// are included. Each row adds one entry, so the list can hold duplicates.
KnowledgeStatusOr<std::vector<std::string>> PgKrStore::ListDocumentUris(
    const std::string& tenant_id, const std::string& knowledge_base_id) {
  using Uris = std::vector<std::string>;
  return Run<Uris>("ListDocumentUris", true, [&](pg::Transaction& tx) {
    const auto result =
        tx.Exec("SELECT uri FROM document WHERE tenant_id=$1 AND knowledge_base_id=$2",
                {Param(tenant_id), Param(knowledge_base_id)});
    Uris uris;
    for (const auto& row : result.rows) {
      std::string uri;
      pg::Read(row[0], false, uri);
      uris.push_back(std::move(uri));
    }
    return Success(std::move(uris));
  });
}

// The inner join keeps just chunks that have an embedding row. Comparing the result with
// ListChunks shows which chunks of the document still lack one.
KnowledgeStatusOr<std::vector<std::string>> PgKrStore::ListEmbeddedChunkIds(
    const std::string& document_id) const {
  using Ids = std::vector<std::string>;
  return Run<Ids>("ListEmbeddedChunkIds", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(
        "SELECT e.chunk_id FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
        "WHERE c.document_id=$1",
        {Param(document_id)});
    Ids ids;
    for (const auto& row : result.rows) {
      std::string id;
      pg::Read(row[0], true, id);
      ids.push_back(std::move(id));
    }
    return Success(std::move(ids));
  });
}

// Removes the document with its objects and chunks in one transaction. Row counts are not
// examined, so deleting an unknown or already deleted document succeeds. A job that names the
// document keeps its document_id.
KnowledgeStatusOr<void> PgKrStore::DeleteDocumentCascade(const std::string& document_id) {
  return Run<void>("DeleteDocumentCascade", false, [&](pg::Transaction& tx) {
    // The chunks' embeddings go with them (ON DELETE CASCADE); jobs stay.
    const std::vector<std::string> params{Param(document_id)};
    tx.Exec("DELETE FROM knowledge_object WHERE document_id=$1", params);
    tx.Exec("DELETE FROM chunk WHERE document_id=$1", params);
    tx.Exec("DELETE FROM document WHERE id=$1", params);
    tx.Commit();
    return Success();
  });
}

// ---- Chunks and objects ----

KnowledgeStatusOr<void> PgKrStore::InsertChunk(const std::string& id,
                                               const std::string& document_id,
                                               const std::string& knowledge_base_id,
                                               const std::string& tenant_id, int ordinal,
                                               const std::string& text, int token_est,
                                               const std::string& metadata_json) {
  return Run<void>("InsertChunk", false, [&](pg::Transaction& tx) {
    // The parameters follow the column list by position. `ordinal` sets the chunk's place in the
    // document, since ListChunks sorts by it.
    tx.Exec(
        "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text,token_est,"
        "metadata_json) VALUES($1,$2,$3,$4,$5,$6,$7,$8)",
        {Param(id), Param(document_id), Param(knowledge_base_id), Param(tenant_id),
         Param(static_cast<int32_t>(ordinal)), Param(text), Param(static_cast<int32_t>(token_est)),
         Param(metadata_json)});
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<std::vector<ChunkRow>> PgKrStore::ListChunks(
    const std::string& document_id) const {
  return Run<std::vector<ChunkRow>>("ListChunks", true, [&](pg::Transaction& tx) {
    // COALESCE turns missing metadata into an empty string, so callers can't tell NULL from stored
    // empty text. The row indexes below follow this select list.
    const auto result = tx.Exec(
        "SELECT id,document_id,ordinal,text,COALESCE(metadata_json,'') FROM chunk WHERE "
        "document_id=$1 ORDER BY ordinal ASC",
        {Param(document_id)});
    std::vector<ChunkRow> chunks;
    chunks.reserve(result.rows.size());
    for (const auto& row : result.rows) {
      ChunkRow chunk;
      pg::Read(row[0], true, chunk.id);
      pg::Read(row[1], true, chunk.document_id);
      pg::Read(row[2], true, chunk.ordinal);
      pg::Read(row[3], true, chunk.text);
      pg::Read(row[4], false, chunk.metadata_json);
      chunks.push_back(std::move(chunk));
    }
    return Success(std::move(chunks));
  });
}

KnowledgeStatusOr<void> PgKrStore::InsertObject(const KnowledgeObject& obj) {
  return Run<void>("InsertObject", false, [&](pg::Transaction& tx) {
    // Twelve columns, twelve placeholders and twelve parameters must stay in step with
    // kObjectColumns. Swapping two text parameters would raise no SQL error and store the values
    // in the wrong columns.
    tx.Exec(std::string("INSERT INTO knowledge_object(") + kObjectColumns +
                ") VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
            {Param(obj.id), Param(obj.knowledge_base_id), Param(obj.source_id),
             Param(obj.tenant_id), Param(obj.type), Param(obj.title), Param(obj.text),
             Param(obj.document_id), Param(obj.chunk_id), Param(obj.revision),
             Param(obj.quality_score), Param(obj.created_at_ms)});
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<KnowledgeObject> PgKrStore::GetObject(const std::string& id) const {
  return Run<KnowledgeObject>("GetObject", true, [&](pg::Transaction& tx) {
    const auto result =
        tx.Exec(std::string("SELECT ") + kObjectColumns + " FROM knowledge_object WHERE id=$1",
                {Param(id)});
    if (result.rows.empty()) return NotFound<KnowledgeObject>(store_text::kObjectNotFound);
    return Success(ReadObject(result.rows[0]));
  });
}

// Finds the object made from a chunk. If several objects name the chunk, which id is returned is
// not fixed.
KnowledgeStatusOr<std::string> PgKrStore::FindObjectIdByChunk(const std::string& chunk_id) const {
  return Run<std::string>("FindObjectIdByChunk", true, [&](pg::Transaction& tx) {
    return FirstId(
        tx.Exec("SELECT id FROM knowledge_object WHERE chunk_id=$1 LIMIT 1", {Param(chunk_id)}),
        store_text::kObjectForChunkNotFound);
  });
}

// ---- Jobs ----

KnowledgeStatusOr<void> PgKrStore::InsertJob(const IngestJob& job) {
  return Run<void>("InsertJob", false, [&](pg::Transaction& tx) {
    tx.Exec(pg::InsertSql<KrIngestJobColumns>(), pg::RecordParams<KrIngestJobColumns>(job));
    tx.Commit();
    return Success();
  });
}

// Writes the job's progress fields and leaves columns outside SET as they were. It does not look
// at the stored phase, so it can also overwrite a finished job; an unknown id is no error.
KnowledgeStatusOr<void> PgKrStore::UpdateJob(const IngestJob& job) {
  return Run<void>("UpdateJob", false, [&](pg::Transaction& tx) {
    tx.Exec(
        "UPDATE ingest_job SET document_id=$1, phase=$2, progress=$3, error=$4, "
        "updated_at_ms=$5 WHERE id=$6",
        {Param(job.document_id), Param(job.phase), Param(job.progress), Param(job.error),
         Param(job.updated_at_ms), Param(job.id)});
    tx.Commit();
    return Success();
  });
}

// Renews a job's timestamp without touching its phase or progress, which keeps a running job out
// of ListUnfinishedJobs. The phase conditions leave finished jobs with their final time; that case
// and an unknown id both succeed without a change.
KnowledgeStatusOr<void> PgKrStore::TouchJob(const std::string& id, int64_t now_ms) {
  return Run<void>("TouchJob", false, [&](pg::Transaction& tx) {
    tx.Exec(
        "UPDATE ingest_job SET updated_at_ms=$1 WHERE id=$2 AND phase<>'succeeded' AND "
        "phase<>'failed'",
        {Param(now_ms), Param(id)});
    tx.Commit();
    return Success();
  });
}

// Finds jobs that have not finished and have been silent since before the cutoff. The comparison
// is strict: a job last touched at 5000 is left out for a cutoff of 5000 and listed for 5001.
KnowledgeStatusOr<std::vector<IngestJob>> PgKrStore::ListUnfinishedJobs(int64_t updated_before_ms) {
  using Jobs = std::vector<IngestJob>;
  return Run<Jobs>("ListUnfinishedJobs", true, [&](pg::Transaction& tx) {
    const auto result =
        tx.Exec(pg::SelectSql<KrIngestJobColumns>() +
                    " WHERE phase NOT IN ('succeeded','failed') AND updated_at_ms<$1",
                {Param(updated_before_ms)});
    Jobs jobs;
    for (const auto& row : result.rows) jobs.push_back(pg::ReadRecord<KrIngestJobColumns>(row));
    return Success(std::move(jobs));
  });
}

// Looks a job up by id whatever its phase, so finished jobs stay readable here after they drop out
// of ListUnfinishedJobs.
KnowledgeStatusOr<IngestJob> PgKrStore::GetJob(const std::string& id) const {
  return Run<IngestJob>("GetJob", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(pg::SelectSql<KrIngestJobColumns>() + " WHERE id=$1", {Param(id)});
    if (result.rows.empty()) return NotFound<IngestJob>(store_text::kJobNotFound);
    return Success(pg::ReadRecord<KrIngestJobColumns>(result.rows[0]));
  });
}

}  // namespace vexa::modules::knowledge
