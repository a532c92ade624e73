// IKrStore: the one persistence interface of the knowledge runtime.
//
// Everything the runtime keeps (bases, sources, documents, chunks, knowledge
// objects, embeddings, ingest jobs, grants, daily quota counters, pack sync
// state and the full-text index) is written and read through it. One store may
// be used from any number of threads: every write holds the store's own lock
// for its whole length, and every read runs in one snapshot (the SQLite store
// reads on a pool of read connections beside the writer). No transaction spans
// two calls, except the unit of RunInTransaction.
//
// Failures are values: database failures are `internal` with the message
// "<tag>: <driver message>", a missing single row is `not_found` with a fixed
// phrase. `HasPermission` and `GetQuota` never fail (false and 0).
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexa/modules/knowledge/core/records.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

class VEXA_KR_API IKrStore {
 public:
  // Closes the connection if one is open.
  virtual ~IKrStore();

  // Closes any open connection, then opens `target` (SQLite: a database file
  // path; PostgreSQL: a connection string). On failure no connection is kept.
  virtual KnowledgeStatusOr<void> Open(const std::string& target) = 0;
  // Creates what is missing, seeds `kr_meta`, migrates, and re-derives the
  // full-text flag. Safe on every start; never drops user data.
  virtual KnowledgeStatusOr<void> EnsureSchema() = 0;
  // Closes the connection if one is open; a second call does nothing.
  virtual void Close() = 0;

  virtual KnowledgeStatusOr<void> InsertBase(const KnowledgeBase& base) = 0;
  // Bases of the tenant, newest `updated_at_ms` first; only "active" ones
  // unless include_inactive.
  virtual KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const std::string& tenant_id,
                                                                  bool include_inactive) = 0;
  virtual KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& id) = 0;
  // Updates name, description, visibility, embedding_model_id, status and
  // updated_at_ms; not_found when no row has the id.
  virtual KnowledgeStatusOr<void> UpdateBase(const KnowledgeBase& base) = 0;
  // Removes the base and everything that belongs to it in one transaction.
  virtual KnowledgeStatusOr<void> DeleteKnowledgeBaseCascade(
      const std::string& knowledge_base_id) = 0;

  virtual KnowledgeStatusOr<void> InsertAcl(const std::string& id, const std::string& tenant_id,
                                            const std::string& knowledge_base_id,
                                            const std::string& principal_type,
                                            const std::string& principal_id,
                                            const std::string& permission) = 0;
  // Whether `principal` holds `need` ("read", "write", "admin") on the base.
  // Every error reads as false.
  virtual bool HasPermission(const Principal& principal, const std::string& knowledge_base_id,
                             const std::string& need) const = 0;

  // UpsertSource of a default source (DOCUMENT, INDEXED, active, version 1).
  virtual KnowledgeStatusOr<void> InsertSource(const std::string& id,
                                               const std::string& knowledge_base_id,
                                               const std::string& tenant_id,
                                               const std::string& name) = 0;
  // Inserts the source, or replaces name, type, mode, status, connector_json
  // and version of the row with its id when that row belongs to the same base
  // and tenant. A row of another base or tenant is never changed: conflict.
  virtual KnowledgeStatusOr<void> UpsertSource(const KnowledgeSource& source) = 0;
  virtual KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const std::string& tenant_id, const std::string& knowledge_base_id,
      bool include_inactive) const = 0;
  // Active sources of mode "REMOTE" or "HYBRID" of each base in order; a base
  // whose sources cannot be listed contributes none. Always a success.
  virtual KnowledgeStatusOr<std::vector<KnowledgeSource>> ListRemoteSources(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const = 0;

  virtual KnowledgeStatusOr<std::string> FindDocumentByHash(
      const std::string& tenant_id, const std::string& knowledge_base_id,
      const std::string& content_hash) const = 0;
  virtual KnowledgeStatusOr<void> InsertDocument(const DocumentRow& doc) = 0;
  virtual KnowledgeStatusOr<DocumentRow> GetDocument(const std::string& id) const = 0;
  // Sets status and error and stamps updated_at_ms with the current time.
  virtual KnowledgeStatusOr<void> UpdateDocumentStatus(const std::string& id,
                                                       const std::string& status,
                                                       const std::string& error) = 0;
  // Inserts the chunk row and makes the chunk findable by full-text search.
  virtual KnowledgeStatusOr<void> InsertChunk(const std::string& id, const std::string& document_id,
                                              const std::string& knowledge_base_id,
                                              const std::string& tenant_id, int ordinal,
                                              const std::string& text, int token_est,
                                              const std::string& metadata_json) = 0;
  virtual KnowledgeStatusOr<void> InsertObject(const KnowledgeObject& obj) = 0;
  // Makes sure the chunk has its full-text entry; writes none twice.
  virtual KnowledgeStatusOr<void> InsertFts(const std::string& text, const std::string& chunk_id,
                                            const std::string& document_id,
                                            const std::string& knowledge_base_id,
                                            const std::string& tenant_id) = 0;
  // Stores the chunk's vector, replacing an earlier one of the same chunk.
  virtual KnowledgeStatusOr<void> InsertEmbedding(const std::string& chunk_id,
                                                  const std::string& object_id,
                                                  const std::string& model_id, int dim,
                                                  const std::vector<float>& vector,
                                                  int64_t created_at_ms) = 0;
  virtual KnowledgeStatusOr<void> InsertJob(const IngestJob& job) = 0;
  virtual KnowledgeStatusOr<void> UpdateJob(const IngestJob& job) = 0;
  virtual KnowledgeStatusOr<IngestJob> GetJob(const std::string& id) const = 0;

  // Full-text hits of the tenant in the listed bases, best first, at most
  // `limit`. `query` is an escaped query (double-quoted terms joined by
  // " OR "). Substring hits carry rank 0.
  virtual KnowledgeStatusOr<std::vector<FtsHit>> FtsSearch(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
      const std::string& query, int limit) const = 0;
  virtual KnowledgeStatusOr<std::vector<EmbRow>> LoadEmbeddings(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
      int limit) const = 0;
  virtual KnowledgeStatusOr<int64_t> CountEmbeddings(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const = 0;
  virtual KnowledgeStatusOr<KnowledgeObject> GetObject(const std::string& id) const = 0;
  virtual KnowledgeStatusOr<std::string> FindObjectIdByChunk(const std::string& chunk_id) const = 0;

  // Removes the document, its chunks, objects, embeddings and full-text
  // entries in one transaction; a missing document is no error.
  virtual KnowledgeStatusOr<void> DeleteDocumentCascade(const std::string& document_id) = 0;
  // "indexed" documents of the tenant and base, oldest first, body included.
  virtual KnowledgeStatusOr<std::vector<DocumentRow>> ListDocuments(
      const std::string& tenant_id, const std::string& knowledge_base_id) const = 0;
  virtual KnowledgeStatusOr<std::vector<ChunkRow>> ListChunks(
      const std::string& document_id) const = 0;
  virtual KnowledgeStatusOr<std::string> FindDocumentIdByTitle(const std::string& tenant_id,
                                                               const std::string& knowledge_base_id,
                                                               const std::string& title) const = 0;
  // The base's sync state; a base without a row gives revision 0.
  virtual KnowledgeStatusOr<SyncStateRow> GetSyncState(
      const std::string& knowledge_base_id) const = 0;
  virtual KnowledgeStatusOr<void> UpsertSyncState(const SyncStateRow& row) = 0;
  // Adds 1 to the tenant's counter `field` ("retrieves", "ingests",
  // "embed_tokens") of the day, creating the day's row when missing.
  virtual KnowledgeStatusOr<void> IncrQuota(const std::string& tenant_id,
                                            const std::string& day_yyyymmdd, const char* field) = 0;
  // The named counter; 0 for no row, an unknown or null field, or any error.
  virtual int GetQuota(const std::string& tenant_id, const std::string& day_yyyymmdd,
                       const char* field) const = 0;
  // Whether the full-text index is usable; reads the flag without the lock.
  virtual bool FtsAvailable() const = 0;

  // Additions beyond the core operations follow; the core slots above keep
  // their order so that a store written against it matches this class.
  // What a retrieval adds to its full-text hits, for all of them at once: the
  // id of a knowledge object of each chunk (as FindObjectIdByChunk gives it)
  // and the title of each document (as GetDocument gives it). Chunks without
  // an object and missing documents are absent from the maps; repeated ids
  // are looked up once. The default asks those two operations id by id; a
  // store may answer with one query per list.
  struct HitDetails {
    std::unordered_map<std::string, std::string> object_by_chunk;
    std::unordered_map<std::string, std::string> title_by_document;
  };
  virtual KnowledgeStatusOr<HitDetails> GetHitDetails(
      const std::vector<std::string>& chunk_ids,
      const std::vector<std::string>& document_ids) const;

  // Withdraws the base's grants of one principal type and permission (for
  // example the tenant-wide "read" grants when a base stops being visible to
  // its tenant). Other grants stay.
  virtual KnowledgeStatusOr<void> DeleteAclGrants(const std::string& knowledge_base_id,
                                                  const std::string& principal_type,
                                                  const std::string& permission) = 0;

  // A token for caching what was read: it changes after every write through
  // this store, after every commit of another connection or process to the
  // same database, and on every Open and EnsureSchema; equal tokens from the
  // same store mean that nothing read in between has changed. Quota counting
  // (IncrQuota) does not move it: every retrieval counts one, and no cache
  // holds the counters. Fails when the store is closed or cannot tell; a
  // caller must then read afresh.
  virtual KnowledgeStatusOr<std::string> ContentVersion() const = 0;

  // Runs `body`, which calls operations of this store, as one unit: a store
  // with transactions commits all of its writes or none (a failing body or
  // commit rolls back, and its error is returned). Other threads never see
  // the unit's writes before its commit: their writes wait until it ends,
  // their reads wait or see the last commit. This default simply runs `body`.
  virtual KnowledgeStatusOr<void> RunInTransaction(
      const std::function<KnowledgeStatusOr<void>()>& body);
  // Jobs whose phase is neither "succeeded" nor "failed" and whose
  // updated_at_ms is below `updated_before_ms`: ingests that stopped moving
  // (for example when their process died). This default finds none.
  virtual KnowledgeStatusOr<std::vector<IngestJob>> ListUnfinishedJobs(int64_t updated_before_ms);
  // The uri of every document of a base, whatever its status, for removing
  // the staged copies of a base being deleted. This default lists the
  // indexed documents' uris.
  virtual KnowledgeStatusOr<std::vector<std::string>> ListDocumentUris(
      const std::string& tenant_id, const std::string& knowledge_base_id);
  // HasPermission that tells an outage from a refusal: an unreachable store
  // answers its unavailable error (retryable) instead of false, so a caller
  // never reports "no access" while the store is down. Other failures read
  // as false. This default answers HasPermission.
  virtual KnowledgeStatusOr<bool> CheckAccess(const Principal& principal,
                                              const std::string& knowledge_base_id,
                                              const std::string& need) const;
  // Ids of the document's chunks that hold an embedding (of any model: the
  // stored model name is the one the service answered with), for finding
  // the chunks an earlier ingest left without vectors. This default cannot
  // tell: unimplemented.
  virtual KnowledgeStatusOr<std::vector<std::string>> ListEmbeddedChunkIds(
      const std::string& document_id) const;
  // Stamps updated_at_ms of a job that is neither "succeeded" nor "failed",
  // leaving its other fields alone: the refresh that tells a running ingest
  // from a dead one. This default does nothing.
  virtual KnowledgeStatusOr<void> TouchJob(const std::string& id, int64_t now_ms);
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_H_
