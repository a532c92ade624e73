// SqliteKrStore: IKrStore over one SQLite database file (WAL, foreign keys,
// busy time-out 15000 ms), with an FTS5 trigram full-text table `chunk_fts`
// and a substring fallback when that table cannot be used.
//
// One write connection, used under one mutex for one operation at a time;
// the read-only operations of the retrieval path (full-text search, hit
// look-ups, embeddings, permission checks, quota and base reads) run on a
// small pool of read connections instead, each in one snapshot (WAL). Other
// processes on the same file meet this store through WAL, SQLite's advisory
// file locks and the busy time-out.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_KR_STORE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_KR_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ondrik/platform/thread_annotations.h"
#include "vexa/modules/knowledge/store/kr_store.h"

struct sqlite3;

namespace vexa::modules::knowledge {

namespace sqlite {
class ReadLease;
class ReadPool;
class StmtCache;
}  // namespace sqlite

class VEXA_KR_API SqliteKrStore final : public IKrStore {
 public:
  SqliteKrStore();
  ~SqliteKrStore() override;
  SqliteKrStore(const SqliteKrStore&) = delete;
  SqliteKrStore& operator=(const SqliteKrStore&) = delete;

  KnowledgeStatusOr<void> Open(const std::string& path) override;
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

  // "<open serial>.<PRAGMA data_version>.<own row changes>": the serial is
  // unique in the process for each Open and EnsureSchema, data_version moves
  // with every commit of another connection, and the own changes are
  // sqlite3_total_changes64 less those of quota counting.
  KnowledgeStatusOr<std::string> ContentVersion() const override;
  KnowledgeStatusOr<void> RunInTransaction(
      const std::function<KnowledgeStatusOr<void>()>& body) override;
  KnowledgeStatusOr<std::vector<IngestJob>> ListUnfinishedJobs(int64_t updated_before_ms) override;
  KnowledgeStatusOr<void> TouchJob(const std::string& id, int64_t now_ms) override;
  KnowledgeStatusOr<std::vector<std::string>> ListEmbeddedChunkIds(
      const std::string& document_id) const override;
  KnowledgeStatusOr<std::vector<std::string>> ListDocumentUris(
      const std::string& tenant_id, const std::string& knowledge_base_id) override;

 private:
  // All private helpers run with mu_ held.
  void CloseLocked() REQUIRES(mu_);
  KnowledgeStatusOr<void> Exec(const char* sql) REQUIRES(mu_);
  void EnsureFullText() REQUIRES(mu_);
  bool RebuildFullText() REQUIRES(mu_);
  // A pooled read connection for one operation, or the write connection
  // with mu_ held when there is no pool (in-memory database, closed store,
  // a read connection that cannot be opened).
  sqlite::ReadLease Reader() const;
  std::vector<FtsHit> LikeSearch(sqlite3* db, const std::string& tenant_id,
                                 const std::vector<std::string>& knowledge_base_ids,
                                 const std::string& query, int limit, bool* prepared) const;
  // Appends the rowids of chunk_fts rows whose `column` equals one of
  // `values`. False when a lookup cannot be run.
  bool CollectFtsRowids(const char* column, const std::vector<std::string>& values,
                        std::vector<int64_t>* rowids) const REQUIRES(mu_);
  bool DeleteFtsRowids(const std::vector<int64_t>& rowids) REQUIRES(mu_);
  KnowledgeStatusOr<void> FailCascade(const char* tag, std::string message) REQUIRES(mu_);
  // True while this thread runs a RunInTransaction body (mu_ held).
  bool InUnit() const;
  KnowledgeStatusOr<void> IncrQuotaLocked(const std::string& tenant_id,
                                          const std::string& day_yyyymmdd, const char* field)
      REQUIRES(mu_);

  // Recursive: a transaction (RunInTransaction) holds it while its body
  // calls the store's own operations.
  mutable ondrik::RecursiveMutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // The write connection's reused statements.
  std::unique_ptr<sqlite::StmtCache> statements_ GUARDED_BY(mu_);
  // The read connections of the open file; replaced by Open and Close, held
  // by each lease so that a Close meanwhile frees them only after the read.
  mutable ondrik::Mutex readers_mu_;
  std::shared_ptr<sqlite::ReadPool> readers_ GUARDED_BY(readers_mu_);
  // Read without the lock by FtsAvailable, hence atomic.
  std::atomic<bool> fts_available_{false};
  // ContentVersion's parts kept by the store: a process-wide serial taken at
  // each Open and EnsureSchema (0 while closed), and the row changes made by
  // IncrQuota on this connection.
  uint64_t open_serial_ GUARDED_BY(mu_) = 0;
  int64_t quota_changes_ GUARDED_BY(mu_) = 0;
  // The thread running RunInTransaction's body (set and cleared under mu_),
  // none outside one. Its reads go to the write connection, which alone sees
  // the unit's uncommitted rows; other threads keep reading the last commit.
  std::atomic<std::thread::id> transaction_thread_{};
};

// A new SQLite store: built, not opened.
VEXA_KR_API std::unique_ptr<IKrStore> NewSqliteKrStore();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_KR_STORE_H_
