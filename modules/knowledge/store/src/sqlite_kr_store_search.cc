// SqliteKrStore: full-text search with its substring fallback, embeddings,
// grants with the permission check, and daily quota counters.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "sqlite_read_pool.h"
#include "sqlite_stmt.h"
#include "sqlite_stmt_cache.h"
#include "store_errors.h"
#include "store_texts.h"
#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

// Evidence comes only from finished documents: a document is written before
// its chunks are searchable in full, and one whose ingest died stays
// "chunking" until the clean-up removes it.
constexpr const char* kIndexedDocuments = "SELECT id FROM document WHERE status='indexed'";

// The longest a search may hold the store (checked every
// kProgressCheckOps virtual-machine steps); past it the search ends with
// internal "search interrupted".
constexpr auto kSearchBudget = std::chrono::seconds(5);
// The interval counts virtual-machine steps, not time. A smaller value notices the deadline sooner
// but calls the handler more often during every search.
constexpr int kProgressCheckOps = 1000;

// Watches one search: installs SQLite's progress handler for its lifetime.
class SearchDeadline {
 public:
  // The clock starts here, so preparing the statement counts too, and all queries run under one
  // object share the five seconds: if the full-text query takes three, the fallback has two left.
  explicit SearchDeadline(sqlite3* db)
      : db_(db), deadline_(std::chrono::steady_clock::now() + kSearchBudget) {
    // SQLite keeps one progress handler per connection, so a second watcher on the same connection
    // would replace this one. The address of this object is handed over, which is why it must stay
    // where it is.
    if (db_ != nullptr)
      sqlite3_progress_handler(db_, kProgressCheckOps, &SearchDeadline::Check, this);
  }
  ~SearchDeadline() {
    // Has to happen before the connection is used by anyone else, or SQLite would call Check with
    // a destroyed object. The searches declare the watcher after the lease, so it is destroyed
    // first.
    if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  // A copy would not be the object registered with SQLite, and its destructor would remove the
  // handler while the original still needs it.
  SearchDeadline(const SearchDeadline&) = delete;
  SearchDeadline& operator=(const SearchDeadline&) = delete;

  // True once the search was stopped.
  bool fired() const { return fired_; }

 private:
  // Static because SQLite takes a plain function pointer; the object comes back through the void
  // pointer. Returning 1 makes the running step fail with SQLITE_INTERRUPT, and 0 lets it go on.
  static int Check(void* self) {
    auto* watch = static_cast<SearchDeadline*>(self);
    if (KrStoreReadsInterrupted() || std::chrono::steady_clock::now() > watch->deadline_) {
      watch->fired_ = true;
      return 1;
    }
    return 0;
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  // Once set it stays set. The row loops end the same way on an interrupt as at the last row, so
  // this flag is what tells a cut-off result from a complete one.
  bool fired_ = false;
};

template <typename T>
KnowledgeStatusOr<T> Interrupted() {
  return sqlite::Failure<T>(
      sqlite::MakeError(KnowledgeErrorCode::kInternal, store_text::kSearchInterrupted));
}

using sqlite::DbFailure;
using sqlite::MakeError;
using sqlite::PlaceholderList;
using sqlite::RunWrite;
using sqlite::Stmt;
using sqlite::Success;

// Binds the ids from parameter `first` on; returns the next free parameter.
int BindIds(Stmt& stmt, int first, const std::vector<std::string>& ids) {
  // With first = 3 and two ids, parameters 3 and 4 are bound and 5 is returned for whatever
  // follows. The statement must hold as many placeholders as there are ids.
  int index = first;
  for (const auto& id : ids) stmt.Text(index++, id);
  return index;
}

// Floats as 4-byte little-endian IEEE-754 values, back to back.
std::string EncodeVector(const std::vector<float>& vector) {
  std::string bytes(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits;
    // Copying the bytes is the defined way to get at a float's bits; reading it through a uint32_t
    // pointer would break the aliasing rules.
    std::memcpy(&bits, &vector[i], 4);
    // Shifting makes the stored order independent of the machine: 1.0f has the bits 0x3F800000 and
    // is written as 00 00 80 3F.
    for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

// `dim` floats from the BLOB when it holds at least 4 x dim bytes; else none.
std::vector<float> DecodeVector(std::string_view bytes, int dim) {
  std::vector<float> vector;
  // Dividing the size avoids an overflow of 4 x dim. For dim = 3, 11 bytes give 2 and are refused,
  // while 12 are enough; further bytes are ignored.
  if (dim <= 0 || bytes.size() / 4 < static_cast<size_t>(dim)) return vector;
  vector.resize(static_cast<size_t>(dim));
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits = 0;
    for (size_t b = 0; b < 4; ++b) {
      // The cast to unsigned char comes first because char may be signed: a byte 0x80 would
      // otherwise widen to 0xFFFFFF80 and overwrite the higher bytes of the value.
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    }
    std::memcpy(&vector[i], &bits, 4);
  }
  return vector;
}

// The permission check's queries over one connection (the store lock held).
class SqlitePermissionQueries final : public PermissionQueries {
 public:
  // Holds a reference to the cache, so the object must not outlive the reader that owns it.
  explicit SqlitePermissionQueries(sqlite::StmtCache& statements) : statements_(statements) {}

  std::optional<BaseAccess> LookupBase(const std::string& knowledge_base_id) override {
    Stmt stmt(statements_, "SELECT tenant_id,visibility FROM knowledge_base WHERE id=?");
    // A failed prepare and an unknown base both give nullopt, so the check cannot tell them apart.
    if (!stmt.ok()) return std::nullopt;
    stmt.Text(1, knowledge_base_id);
    if (stmt.Step() != SQLITE_ROW) return std::nullopt;
    return BaseAccess{stmt.ColumnText(0), stmt.ColumnText(1)};
  }

  std::optional<Grants> PrincipalGrants(const std::string& knowledge_base_id,
                                        const std::string& tenant_id, const std::string& user_id,
                                        const std::string& first_role) override {
    // Fetches the grants of the user, the tenant and one role in a single query, so further roles
    // need RoleGrants. The tenant id is bound twice: as parameter 2 it limits the rows to that
    // tenant, as parameter 4 it is the principal.
    Stmt stmt(statements_,
              "SELECT permission FROM acl_grant WHERE knowledge_base_id=? AND tenant_id=? AND "
              "((principal_type='user' AND principal_id=?) OR "
              "(principal_type='tenant' AND principal_id=?) OR "
              "(principal_type='role' AND principal_id=?))");
    if (!stmt.ok()) return std::nullopt;
    stmt.Text(1, knowledge_base_id)
        .Text(2, tenant_id)
        .Text(3, user_id)
        .Text(4, tenant_id)
        .Text(5, first_role);
    // An empty list means that no grant matched; nullopt is kept for a query that could not be
    // prepared.
    return ReadGrants(stmt);
  }

  std::optional<Grants> RoleGrants(const std::string& knowledge_base_id,
                                   const std::string& tenant_id, const std::string& role) override {
    Stmt stmt(statements_,
              "SELECT permission FROM acl_grant WHERE knowledge_base_id=? AND tenant_id=? AND "
              "principal_type='role' AND principal_id=?");
    if (!stmt.ok()) return std::nullopt;
    stmt.Text(1, knowledge_base_id).Text(2, tenant_id).Text(3, role);
    return ReadGrants(stmt);
  }

 private:
  static Grants ReadGrants(Stmt& stmt) {
    Grants grants;
    while (stmt.Step() == SQLITE_ROW) grants.push_back(stmt.ColumnOptionalText(0));
    return grants;
  }

  sqlite::StmtCache& statements_;
};

}  // namespace

// ---- Full-text search ----

KnowledgeStatusOr<std::vector<FtsHit>> SqliteKrStore::FtsSearch(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
    const std::string& query, int limit) const {
  using Hits = std::vector<FtsHit>;
  // No bases means no hits, not a search over every base.
  if (knowledge_base_ids.empty()) return Success(Hits{});
  const sqlite::ReadLease reader = Reader();
  // Keeps the full-text query and the fallback on the same state of the database, even if a writer
  // commits in between.
  const sqlite::ReadSnapshot snapshot(reader);
  const SearchDeadline deadline(reader.db());
  // The progress handler runs just once per 1000 steps, so a short query could finish without
  // being checked. This catches an interrupt that is already pending.
  if (KrStoreReadsInterrupted()) return Interrupted<Hits>();
  bool prepared = false;
  if (!fts_available_.load()) {
    Hits hits = LikeSearch(reader.db(), tenant_id, knowledge_base_ids, query, limit, &prepared);
    // Tested before anything else, because a stopped query leaves a partial list that looks like a
    // complete one.
    if (deadline.fired()) return Interrupted<Hits>();
    if (!prepared) return DbFailure<Hits>("LikeSearch", reader.db());
    return Success(std::move(hits));
  }

  // bm25 gives lower numbers to better matches, so ascending order puts the best first and LIMIT
  // keeps those. Just the number of bases shapes the SQL text; query, tenant and ids are all
  // bound.
  Stmt stmt(reader.statements(),
            "SELECT chunk_id,document_id,knowledge_base_id,tenant_id,text,bm25(chunk_fts) AS rank "
            "FROM chunk_fts WHERE chunk_fts MATCH ? AND tenant_id=? AND knowledge_base_id IN (" +
                PlaceholderList(knowledge_base_ids.size()) + ") AND document_id IN (" +
                kIndexedDocuments + ") ORDER BY rank LIMIT ?");
  if (!stmt.ok()) return DbFailure<Hits>("FtsSearch", reader.db());
  stmt.Text(1, query).Text(2, tenant_id);
  // The ids start at parameter 3 and the limit takes the one after the last id: with two bases
  // they are 3 and 4, and the limit is 5.
  stmt.Int(BindIds(stmt, 3, knowledge_base_ids), limit);
  Hits hits;
  // A malformed MATCH expression fails at the first step and gives no hits.
  while (stmt.Step() == SQLITE_ROW) {
    FtsHit hit;
    hit.chunk_id = stmt.ColumnText(0);
    hit.document_id = stmt.ColumnText(1);
    hit.knowledge_base_id = stmt.ColumnText(2);
    hit.tenant_id = stmt.ColumnText(3);
    hit.text = stmt.ColumnText(4);
    const double rank = stmt.ColumnDouble(5);
    // A rank that is infinite or NaN would upset later comparisons, so it becomes 0.0, the value
    // fallback hits carry.
    hit.rank = std::isfinite(rank) ? rank : 0.0;
    hits.push_back(std::move(hit));
  }
  if (deadline.fired()) return Interrupted<Hits>();
  if (!hits.empty()) return Success(std::move(hits));
  // Reached when the index gave nothing, whether the words are absent or the MATCH expression was
  // malformed. In this path a fallback that cannot be prepared counts as no hits.
  Hits fallback = LikeSearch(reader.db(), tenant_id, knowledge_base_ids, query, limit, &prepared);
  if (deadline.fired()) return Interrupted<Hits>();
  return Success(std::move(fallback));
}

// Runs on the caller's connection, under the caller's snapshot and deadline, and so does not
// itself report an interrupt. `prepared` separates an empty result from a statement that could not
// be built.
std::vector<FtsHit> SqliteKrStore::LikeSearch(sqlite3* db, const std::string& tenant_id,
                                              const std::vector<std::string>& knowledge_base_ids,
                                              const std::string& query, int limit,
                                              bool* prepared) const {
  std::vector<FtsHit> hits;
  // With no phrase to look for there is nothing to match, and an empty OR list would be invalid
  // SQL. `prepared` is set to true so that FtsSearch returns an empty result and no failure.
  const auto phrases = QuotedPhrases(query);
  if (phrases.empty()) {
    *prepared = true;
    return hits;
  }
  // Each phrase matches only itself: its LIKE wildcards are escaped.
  std::string match;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) match += " OR ";
    match += "text LIKE ? ESCAPE '\\'";
  }
  // The parentheses around the OR list are needed because AND binds tighter: without them the
  // second phrase would match chunks of any tenant, base or document state.
  Stmt stmt(db,
            "SELECT id,document_id,knowledge_base_id,tenant_id,text FROM chunk WHERE tenant_id=? "
            "AND knowledge_base_id IN (" +
                PlaceholderList(knowledge_base_ids.size()) + ") AND document_id IN (" +
                kIndexedDocuments + ") AND (" + match + ") LIMIT ?");
  *prepared = stmt.ok();
  if (!stmt.ok()) return hits;
  stmt.Text(1, tenant_id);
  // The order of binding follows the text of the statement. With two bases and two phrases the
  // tenant is 1, the bases 2 and 3, the phrases 4 and 5, and the limit 6.
  int index = BindIds(stmt, 2, knowledge_base_ids);
  for (const auto& phrase : phrases) stmt.Text(index++, LikeSubstringPattern(phrase));
  stmt.Int(index, limit);
  while (stmt.Step() == SQLITE_ROW) {
    FtsHit hit;
    hit.chunk_id = stmt.ColumnText(0);
    hit.document_id = stmt.ColumnText(1);
    hit.knowledge_base_id = stmt.ColumnText(2);
    hit.tenant_id = stmt.ColumnText(3);
    hit.text = stmt.ColumnText(4);
    // A substring match has no score, and the rows come in no defined order, so LIMIT cuts the
    // list without regard to quality.
    hit.rank = 0.0;
    hits.push_back(std::move(hit));
  }
  return hits;
}

KnowledgeStatusOr<void> SqliteKrStore::InsertFts(const std::string& text,
                                                 const std::string& chunk_id,
                                                 const std::string& document_id,
                                                 const std::string& knowledge_base_id,
                                                 const std::string& tenant_id) {
  ondrik::RecursiveMutexLock lock(mu_);
  if (!fts_available_.load()) return Success();
  // InsertChunk writes the full-text row of every chunk it stores while the
  // index is usable, so a chunk row means the full-text row exists. Looking in
  // chunk_fts itself would scan the whole table (its id columns are not
  // indexed) for every chunk of an ingest.
  {
    // The block ends this look-up before the insert is prepared. If the look-up itself cannot be
    // prepared, the method goes on to the insert.
    Stmt known(*statements_, "SELECT 1 FROM chunk WHERE id=? LIMIT 1");
    known.Text(1, chunk_id);
    if (known.ok() && known.Step() == SQLITE_ROW) return Success();
  }
  Stmt stmt(*statements_,
            "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
            "VALUES(?,?,?,?,?)");
  stmt.Text(1, text)
      .Text(2, chunk_id)
      .Text(3, document_id)
      .Text(4, knowledge_base_id)
      .Text(5, tenant_id);
  return RunWrite(db_, stmt, "InsertFts", "InsertFts step");
}

// ---- Embeddings ----

KnowledgeStatusOr<void> SqliteKrStore::InsertEmbedding(const std::string& chunk_id,
                                                       const std::string& object_id,
                                                       const std::string& model_id, int dim,
                                                       const std::vector<float>& vector,
                                                       int64_t created_at_ms) {
  ondrik::RecursiveMutexLock lock(mu_);
  // Declared before the statement, so the bytes outlive it however the BLOB is bound.
  const std::string blob = EncodeVector(vector);
  // A row that collides on a unique key is deleted and written anew, so embedding a chunk again
  // takes every column from this call. dim is stored as given, without comparing it to the
  // vector's length; DecodeVector does that comparison when the row is read.
  Stmt stmt(*statements_,
            "INSERT OR REPLACE INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,"
            "created_at_ms) VALUES(?,?,?,?,?,?)");
  stmt.Text(1, chunk_id)
      .Text(2, object_id)
      .Text(3, model_id)
      .Int(4, dim)
      .Blob(5, blob.data(), blob.size())
      .Int64(6, created_at_ms);
  return RunWrite(db_, stmt, "InsertEmbedding", "InsertEmbedding step");
}

KnowledgeStatusOr<std::vector<EmbRow>> SqliteKrStore::LoadEmbeddings(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
    int limit) const {
  using Rows = std::vector<EmbRow>;
  if (knowledge_base_ids.empty()) return Success(Rows{});
  const sqlite::ReadLease reader = Reader();
  // A single statement sees one state of the database by itself, so no snapshot is taken here.
  const SearchDeadline deadline(reader.db());
  if (KrStoreReadsInterrupted()) return Interrupted<Rows>();
  // The joins on chunk and document drop embeddings whose chunk is gone or whose document is not
  // indexed. The LEFT JOIN keeps those without a knowledge object, which then have no title.
  // Without an ORDER BY, which rows survive the limit is not defined.
  Stmt stmt(reader.statements(),
            "SELECT e.chunk_id,e.knowledge_object_id,c.knowledge_base_id,c.document_id,"
            "c.tenant_id,c.text,ko.title,e.dim,e.vector FROM embedding e "
            "JOIN chunk c ON c.id=e.chunk_id "
            "JOIN document d ON d.id=c.document_id AND d.status='indexed' "
            "LEFT JOIN knowledge_object ko ON ko.id=e.knowledge_object_id "
            "WHERE c.tenant_id=? AND c.knowledge_base_id IN (" +
                PlaceholderList(knowledge_base_ids.size()) + ") LIMIT ?");
  if (!stmt.ok()) return DbFailure<Rows>("LoadEmbeddings", reader.db());
  stmt.Text(1, tenant_id);
  stmt.Int(BindIds(stmt, 2, knowledge_base_ids), limit);
  Rows rows;
  while (stmt.Step() == SQLITE_ROW) {
    EmbRow row;
    row.chunk_id = stmt.ColumnText(0);
    row.object_id = stmt.ColumnText(1);
    row.knowledge_base_id = stmt.ColumnText(2);
    row.document_id = stmt.ColumnText(3);
    row.tenant_id = stmt.ColumnText(4);
    row.text = stmt.ColumnText(5);
    row.title = stmt.ColumnText(6);
    // A BLOB too short for its dim gives an empty vector, but the row is still returned, so users
    // of the list have to expect vectors of length zero.
    row.vector = DecodeVector(stmt.ColumnBytes(8), stmt.ColumnInt(7));
    rows.push_back(std::move(row));
  }
  if (deadline.fired()) return Interrupted<Rows>();
  return Success(std::move(rows));
}

KnowledgeStatusOr<int64_t> SqliteKrStore::CountEmbeddings(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const {
  if (knowledge_base_ids.empty()) return Success<int64_t>(0);
  const sqlite::ReadLease reader = Reader();
  // Uses the same joins and filters as LoadEmbeddings, so the number can be compared with what
  // that method would load without its limit. A change to the filter in one belongs in the other.
  Stmt stmt(reader.statements(),
            "SELECT COUNT(*) FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
            "JOIN document d ON d.id=c.document_id AND d.status='indexed' "
            "WHERE c.tenant_id=? AND c.knowledge_base_id IN (" +
                PlaceholderList(knowledge_base_ids.size()) + ")");
  if (!stmt.ok()) return DbFailure<int64_t>("CountEmbeddings", reader.db());
  stmt.Text(1, tenant_id);
  BindIds(stmt, 2, knowledge_base_ids);
  // COUNT(*) yields a row even when nothing matches, so the 0 here stands for a step that failed.
  const int64_t count = stmt.Step() == SQLITE_ROW ? stmt.ColumnInt64(0) : 0;
  return Success<int64_t>(count);
}

// ---- Grants and the permission check ----

KnowledgeStatusOr<void> SqliteKrStore::InsertAcl(const std::string& id,
                                                 const std::string& tenant_id,
                                                 const std::string& knowledge_base_id,
                                                 const std::string& principal_type,
                                                 const std::string& principal_id,
                                                 const std::string& permission) {
  ondrik::RecursiveMutexLock lock(mu_);
  // The permission check matches the principal types 'user', 'tenant' and 'role'. A grant with
  // another type is stored but is not found by its queries.
  Stmt stmt(db_,
            "INSERT INTO acl_grant(id,tenant_id,knowledge_base_id,principal_type,principal_id,"
            "permission) VALUES(?,?,?,?,?,?)");
  stmt.Text(1, id)
      .Text(2, tenant_id)
      .Text(3, knowledge_base_id)
      .Text(4, principal_type)
      .Text(5, principal_id)
      .Text(6, permission);
  return RunWrite(db_, stmt, "InsertAcl", "InsertAcl step");
}

bool SqliteKrStore::HasPermission(const Principal& principal, const std::string& knowledge_base_id,
                                  const std::string& need) const {
  const sqlite::ReadLease reader = Reader();
  // The check reads the base and then the grants in separate queries. The snapshot makes them
  // agree, so a change committed in between cannot mix old and new rows.
  const sqlite::ReadSnapshot snapshot(reader);
  // Without an open database the answer is no, and the statement cache is not touched.
  if (reader.db() == nullptr) return false;
  SqlitePermissionQueries queries(reader.statements());
  return CheckPermission(principal, knowledge_base_id, need, queries);
}

KnowledgeStatusOr<void> SqliteKrStore::DeleteAclGrants(const std::string& knowledge_base_id,
                                                       const std::string& principal_type,
                                                       const std::string& permission) {
  if (knowledge_base_id.empty()) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kKbIdRequired));
  }
  ondrik::RecursiveMutexLock lock(mu_);
  // Removes the permission for every principal of the given type in the base, as no principal id
  // is compared. If nothing matches, the call still succeeds.
  Stmt stmt(db_,
            "DELETE FROM acl_grant WHERE knowledge_base_id=? AND principal_type=? "
            "AND permission=?");
  stmt.Text(1, knowledge_base_id).Text(2, principal_type).Text(3, permission);
  return RunWrite(db_, stmt, "DeleteAclGrants", "DeleteAclGrants step");
}

// ---- Daily quota counters ----

KnowledgeStatusOr<void> SqliteKrStore::IncrQuota(const std::string& tenant_id,
                                                 const std::string& day_yyyymmdd,
                                                 const char* field) {
  // This check has to come before IncrQuotaLocked, which puts the name into the SQL text as it
  // stands.
  if (!IsQuotaField(field)) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kBadQuotaField));
  }
  ondrik::RecursiveMutexLock lock(mu_);
  // Quota rows are left out of ContentVersion (see there).
  const int64_t changes_before = db_ != nullptr ? sqlite3_total_changes64(db_) : 0;
  // A counter's commit need not wait for the disk: in WAL mode a commit at
  // synchronous=NORMAL stays atomic and consistent, and the next commit at
  // FULL syncs its frames too; a power loss may drop the last counts, which
  // only makes a quota more lenient. Every retrieval counts one, and its own
  // sync was most of a small retrieval's time. Inside a unit the unit's
  // commit decides, so the setting is left alone there.
  const bool own_commit = db_ != nullptr && sqlite3_get_autocommit(db_) != 0;
  // SQLite refuses to change this setting inside a transaction, which is a further reason to do it
  // just when autocommit is on.
  if (own_commit) sqlite::ExecText(db_, "PRAGMA synchronous=NORMAL;", nullptr);
  KnowledgeStatusOr<void> counted = IncrQuotaLocked(tenant_id, day_yyyymmdd, field);
  // Put back whether or not the count succeeded, because later writes on this connection rely on
  // FULL. The result is already held in `counted`, so this statement cannot disturb its error.
  if (own_commit) sqlite::ExecText(db_, "PRAGMA synchronous=FULL;", nullptr);
  // The lock has been held since changes_before was read, so the difference covers this counter's
  // rows and no other thread's writes.
  if (db_ != nullptr) quota_changes_ += sqlite3_total_changes64(db_) - changes_before;
  return counted;
}

KnowledgeStatusOr<void> SqliteKrStore::IncrQuotaLocked(const std::string& tenant_id,
                                                       const std::string& day_yyyymmdd,
                                                       const char* field) {
  // One statement, so one commit: the day's row is created with the counter
  // at 1, or the counter of the existing row goes up by 1. `field` is one of
  // the three fixed names (checked above), so splicing it cannot change the
  // statement.
  const std::string name(field);
  // For "ingests" the text becomes VALUES(?,?,0,1,0) with "ingests=ingests+1" on conflict: the
  // first call of a day stores 0, 1, 0 and the second makes it 0, 2, 0. With three possible names
  // there are three statement texts, so they suit the cache.
  Stmt count(*statements_,
             "INSERT INTO quota_usage(tenant_id,day_yyyymmdd,retrieves,ingests,embed_tokens) "
             "VALUES(?,?," +
                 std::string(name == "retrieves" ? "1" : "0") + "," +
                 std::string(name == "ingests" ? "1" : "0") + "," +
                 std::string(name == "embed_tokens" ? "1" : "0") +
                 ") ON CONFLICT(tenant_id,day_yyyymmdd) DO UPDATE SET " + name + "=" + name + "+1");
  count.Text(1, tenant_id).Text(2, day_yyyymmdd);
  return RunWrite(db_, count, "IncrQuota ensure", "IncrQuota step");
}

int SqliteKrStore::GetQuota(const std::string& tenant_id, const std::string& day_yyyymmdd,
                            const char* field) const {
  // An unknown field, a statement that cannot be prepared and a day without a row all read as 0,
  // so callers cannot tell them from an unused quota. The check also guards the splicing of the
  // name below.
  if (!IsQuotaField(field)) return 0;
  const sqlite::ReadLease reader = Reader();
  const std::string name(field);
  Stmt stmt(reader.statements(),
            "SELECT " + name + " FROM quota_usage WHERE tenant_id=? AND day_yyyymmdd=?");
  if (!stmt.ok()) return 0;
  stmt.Text(1, tenant_id).Text(2, day_yyyymmdd);
  return stmt.Step() == SQLITE_ROW ? stmt.ColumnInt(0) : 0;
}

}  // namespace vexa::modules::knowledge
