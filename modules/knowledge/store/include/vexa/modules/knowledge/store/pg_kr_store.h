// PgKrStore: IKrStore over one PostgreSQL database with the vector type of
// the pgvector extension. Full-text search uses a generated tsvector column
// of the chunk table ('simple' configuration, ranked by ts_rank) and falls
// back to ILIKE substring search.
//
// One connection, used under one mutex for one operation at a time; every
// operation runs in a transaction of its own, or, inside RunInTransaction,
// in a savepoint of the unit's transaction. No pool and no reconnection:
// after a lost connection every operation fails until Open is called again.
//
// Searches (FtsSearch, LoadEmbeddings) are bounded: past 5 s in all, or when
// the process-wide read interrupt is raised (the statement in flight is
// cancelled), they end with internal "search interrupted".
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_PG_KR_STORE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_PG_KR_STORE_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ondrik/platform/thread_annotations.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

namespace pg {
class Connection;
class Transaction;
}  // namespace pg

class VEXA_KR_API PgKrStore final : public IKrStore {
 public:
  PgKrStore();
  ~PgKrStore() override;
  PgKrStore(const PgKrStore&) = delete;
  PgKrStore& operator=(const PgKrStore&) = delete;

  KnowledgeStatusOr<void> Open(const std::string& connection_string) override;
  KnowledgeStatusOr<void> EnsureSchema() override;
  void Close() override;

  KnowledgeStatusOr<void> InsertBase(const KnowledgeBase& base) override;
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const std::string& tenant_id,
                                                          bool include_inactive) override;
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& id) override;
  KnowledgeStatusOr<void> UpdateBase(const KnowledgeBase& base) override;
  KnowledgeStatusOr<void> DeleteKnowledgeBaseCascade(const std::string& knowledge_base_id) override;

  KnowledgeStatusOr<void> InsertAcl(const std::string& id, const std::string& tenant_id,
                                    const std::string& knowledge_base_id,
                                    const std::string& principal_type,
                                    const std::string& principal_id,
                                    const std::string& permission) override;
  bool HasPermission(const Principal& principal, const std::string& knowledge_base_id,
                     const std::string& need) const override;
  KnowledgeStatusOr<bool> CheckAccess(const Principal& principal,
                                      const std::string& knowledge_base_id,
                                      const std::string& need) const override;

  KnowledgeStatusOr<void> InsertSource(const std::string& id, const std::string& knowledge_base_id,
                                       const std::string& tenant_id,
                                       const std::string& name) override;
  KnowledgeStatusOr<void> UpsertSource(const KnowledgeSource& source) override;
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(const std::string& tenant_id,
                                                              const std::string& knowledge_base_id,
                                                              bool include_inactive) const override;
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListRemoteSources(
      const std::string& tenant_id,
      const std::vector<std::string>& knowledge_base_ids) const override;

  KnowledgeStatusOr<std::string> FindDocumentByHash(const std::string& tenant_id,
                                                    const std::string& knowledge_base_id,
                                                    const std::string& content_hash) const override;
  KnowledgeStatusOr<void> InsertDocument(const DocumentRow& doc) override;
  KnowledgeStatusOr<DocumentRow> GetDocument(const std::string& id) const override;
  KnowledgeStatusOr<void> UpdateDocumentStatus(const std::string& id, const std::string& status,
                                               const std::string& error) override;
  KnowledgeStatusOr<void> InsertChunk(const std::string& id, const std::string& document_id,
                                      const std::string& knowledge_base_id,
                                      const std::string& tenant_id, int ordinal,
                                      const std::string& text, int token_est,
                                      const std::string& metadata_json) override;
  KnowledgeStatusOr<void> InsertObject(const KnowledgeObject& obj) override;
  KnowledgeStatusOr<void> InsertFts(const std::string& text, const std::string& chunk_id,
                                    const std::string& document_id,
                                    const std::string& knowledge_base_id,
                                    const std::string& tenant_id) override;
  KnowledgeStatusOr<void> InsertEmbedding(const std::string& chunk_id, const std::string& object_id,
                                          const std::string& model_id, int dim,
                                          const std::vector<float>& vector,
                                          int64_t created_at_ms) override;
  KnowledgeStatusOr<void> InsertJob(const IngestJob& job) override;
  KnowledgeStatusOr<void> UpdateJob(const IngestJob& job) override;
  KnowledgeStatusOr<IngestJob> GetJob(const std::string& id) const override;

  KnowledgeStatusOr<std::vector<FtsHit>> FtsSearch(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
      const std::string& query, int limit) const override;
  KnowledgeStatusOr<std::vector<EmbRow>> LoadEmbeddings(
      const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
      int limit) const override;
  KnowledgeStatusOr<int64_t> CountEmbeddings(
      const std::string& tenant_id,
      const std::vector<std::string>& knowledge_base_ids) const override;
  KnowledgeStatusOr<KnowledgeObject> GetObject(const std::string& id) const override;
  KnowledgeStatusOr<std::string> FindObjectIdByChunk(const std::string& chunk_id) const override;
  KnowledgeStatusOr<HitDetails> GetHitDetails(
      const std::vector<std::string>& chunk_ids,
      const std::vector<std::string>& document_ids) const override;
  KnowledgeStatusOr<void> DeleteDocumentCascade(const std::string& document_id) override;
  KnowledgeStatusOr<std::vector<DocumentRow>> ListDocuments(
      const std::string& tenant_id, const std::string& knowledge_base_id) const override;
  KnowledgeStatusOr<std::vector<ChunkRow>> ListChunks(
      const std::string& document_id) const override;
  KnowledgeStatusOr<std::string> FindDocumentIdByTitle(const std::string& tenant_id,
                                                       const std::string& knowledge_base_id,
                                                       const std::string& title) const override;
  KnowledgeStatusOr<SyncStateRow> GetSyncState(const std::string& knowledge_base_id) const override;
  KnowledgeStatusOr<void> UpsertSyncState(const SyncStateRow& row) override;
  KnowledgeStatusOr<void> IncrQuota(const std::string& tenant_id, const std::string& day_yyyymmdd,
                                    const char* field) override;
  int GetQuota(const std::string& tenant_id, const std::string& day_yyyymmdd,
               const char* field) const override;
  bool FtsAvailable() const override;

  KnowledgeStatusOr<void> DeleteAclGrants(const std::string& knowledge_base_id,
                                          const std::string& principal_type,
                                          const std::string& permission) override;

  // Fails ("ContentVersion: not tracked"): PostgreSQL offers no cheap token
  // that moves with other clients' commits and not with quota counting, so
  // readers never cache what this store answers.
  KnowledgeStatusOr<std::string> ContentVersion() const override;

  // One PostgreSQL transaction for the body's operations on this store's
  // connection, each in a savepoint of its own (a failing operation takes
  // back only its own statements, as a failing statement does in SQLite).
  // A unit inside a unit joins it; a failing body or COMMIT rolls back.
  // Other threads wait for the lock until the unit ends.
  KnowledgeStatusOr<void> RunInTransaction(
      const std::function<KnowledgeStatusOr<void>()>& body) override;
  KnowledgeStatusOr<std::vector<IngestJob>> ListUnfinishedJobs(int64_t updated_before_ms) override;
  // Every document's uri, whatever its status.
  KnowledgeStatusOr<void> TouchJob(const std::string& id, int64_t now_ms) override;
  KnowledgeStatusOr<std::vector<std::string>> ListEmbeddedChunkIds(
      const std::string& document_id) const override;
  KnowledgeStatusOr<std::vector<std::string>> ListDocumentUris(
      const std::string& tenant_id, const std::string& knowledge_base_id) override;

 private:
  // Runs `body` on a transaction of `kind` (a savepoint of the open unit,
  // if there is one) with the lock held; a missing connection gives
  // "<tag>: no db", an exception "<tag>: <its text>".
  template <typename T, typename Body>
  KnowledgeStatusOr<T> Run(const char* tag, bool read_only, Body&& body) const;
  // Drops the open unit (rolling it back) and the connection.
  void CloseLocked() REQUIRES(mu_);

  // Recursive: RunInTransaction holds it while its body calls the store's
  // own operations on the same thread.
  mutable ondrik::RecursiveMutex mu_;
  // Empty until a successful Open; emptied by Close and a failed Open.
  std::unique_ptr<pg::Connection> connection_ GUARDED_BY(mu_);
  // The transaction of the running RunInTransaction, else empty.
  std::unique_ptr<pg::Transaction> unit_ GUARDED_BY(mu_);
  // Read without the lock by FtsAvailable, hence atomic.
  std::atomic<bool> fts_available_{false};
};

// The error of a caught driver exception, "<tag>: <its text>": unavailable
// and retryable when the server could not be reached or the connection was
// lost, internal otherwise.
KnowledgeError PgErrorToKnowledgeError(const char* tag, const std::exception& error);

// A new PostgreSQL store: built, not opened.
VEXA_KR_API std::unique_ptr<IKrStore> NewPgKrStore();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_PG_KR_STORE_H_
