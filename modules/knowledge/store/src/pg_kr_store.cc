// The PostgreSQL store's frame (connection, schema, full-text flag, error
// conversion) and its search, embedding, access, quota, sync-state and
// base-listing operations. The record operations and cascades are in
// pg_kr_store_records.cc.
#include "vexa/modules/knowledge/store/pg_kr_store.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <charconv>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "pg_store_util.h"
#include "store_texts.h"
#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {

using pg::Failure;
using pg::MakeError;
using pg::Param;
using pg::Success;

namespace {

// EnsureSchema answers with this when the extension is still absent after its own attempt to
// create it.
constexpr const char kPgvectorMissing[] =
    "pgvector extension missing \xE2\x80\x94 run backend/sql/077_knowledge_runtime_pgvector.sql "
    "as a superuser";

// The tables and indexes, each created only when missing; the chunk's
// search column and the embedding table come in steps of their own.
constexpr const char kSchemaSql[] = R"SQL(
CREATE TABLE IF NOT EXISTS kr_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO kr_meta(key, value) VALUES ('schema_version', '1') ON CONFLICT (key) DO NOTHING;
INSERT INTO kr_meta(key, value) VALUES ('abi_version', '1') ON CONFLICT (key) DO NOTHING;
CREATE TABLE IF NOT EXISTS knowledge_base (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  visibility TEXT NOT NULL DEFAULT 'private',
  embedding_model_id TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_at_ms BIGINT NOT NULL,
  updated_at_ms BIGINT NOT NULL,
  created_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_kb_tenant ON knowledge_base(tenant_id);
CREATE TABLE IF NOT EXISTS knowledge_source (
  id TEXT PRIMARY KEY,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_base(id),
  tenant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'DOCUMENT',
  mode TEXT NOT NULL DEFAULT 'INDEXED',
  status TEXT NOT NULL DEFAULT 'active',
  connector_json TEXT,
  version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS document (
  id TEXT PRIMARY KEY,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_base(id),
  source_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  title TEXT,
  mime TEXT,
  uri TEXT,
  byte_size BIGINT,
  content_hash TEXT,
  status TEXT NOT NULL,
  error TEXT,
  created_at_ms BIGINT NOT NULL,
  updated_at_ms BIGINT NOT NULL,
  body TEXT
);
CREATE INDEX IF NOT EXISTS idx_doc_tenant_kb ON document(tenant_id, knowledge_base_id);
CREATE INDEX IF NOT EXISTS idx_doc_hash ON document(tenant_id, content_hash);
CREATE TABLE IF NOT EXISTS chunk (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES document(id) ON DELETE CASCADE,
  knowledge_base_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  token_est INTEGER,
  metadata_json TEXT
);
CREATE TABLE IF NOT EXISTS knowledge_object (
  id TEXT PRIMARY KEY,
  knowledge_base_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'passage',
  title TEXT,
  text TEXT NOT NULL,
  document_id TEXT REFERENCES document(id) ON DELETE CASCADE,
  chunk_id TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  quality_score DOUBLE PRECISION,
  metadata_json TEXT,
  created_at_ms BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ko_kb ON knowledge_object(tenant_id, knowledge_base_id);
CREATE TABLE IF NOT EXISTS ingest_job (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  document_id TEXT,
  knowledge_base_id TEXT NOT NULL,
  phase TEXT NOT NULL,
  progress DOUBLE PRECISION DEFAULT 0,
  error TEXT,
  created_at_ms BIGINT NOT NULL,
  updated_at_ms BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS acl_grant (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_base(id) ON DELETE CASCADE,
  principal_type TEXT NOT NULL,
  principal_id TEXT NOT NULL,
  permission TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_acl_kb ON acl_grant(knowledge_base_id, tenant_id);
CREATE TABLE IF NOT EXISTS quota_usage (
  tenant_id TEXT NOT NULL,
  day_yyyymmdd TEXT NOT NULL,
  retrieves INTEGER NOT NULL DEFAULT 0,
  ingests INTEGER NOT NULL DEFAULT 0,
  embed_tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tenant_id, day_yyyymmdd)
);
CREATE TABLE IF NOT EXISTS sync_state (
  knowledge_base_id TEXT PRIMARY KEY REFERENCES knowledge_base(id) ON DELETE CASCADE,
  revision BIGINT NOT NULL DEFAULT 0,
  last_pack_id TEXT,
  updated_at_ms BIGINT NOT NULL DEFAULT 0
);
)SQL";

// Runs after kSchemaSql, since it references chunk, and after the extension check, since the
// vector type comes from pgvector. The column declares no dimension, so models of different sizes
// can share the table and dim records each row's length. The primary key on chunk_id allows one
// embedding per chunk, which InsertEmbedding's upsert relies on.
constexpr const char kEmbeddingTableSql[] = R"SQL(
CREATE TABLE IF NOT EXISTS embedding (
  chunk_id TEXT PRIMARY KEY REFERENCES chunk(id) ON DELETE CASCADE,
  knowledge_object_id TEXT,
  model_id TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector vector NOT NULL,
  created_at_ms BIGINT NOT NULL
)
)SQL";

// The "C" locale, so that a host's setlocale cannot change how numbers read.
locale_t CLocale() {
  // Built once, on first use, and kept for the life of the process, so parsing a vector does not
  // create a locale per number.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// "[a,b,c]" with each float in the "%g" form (6 significant digits).
std::string VectorText(const std::vector<float>& vector) {
  std::string out = "[";
  // Six significant digits of a float take at most 12 characters, as in -1.23457e-38, so 32 bytes
  // leave room and the error code of to_chars needs no check.
  char buffer[32];
  for (size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    // to_chars ignores the locale. A decimal comma from a host's locale would otherwise read as a
    // separator and change the number of elements. For example, 0.5 is written as 0.5 and 1234567
    // as 1.23457e+06.
    const auto written =
        std::to_chars(buffer, buffer + sizeof(buffer), vector[i], std::chars_format::general, 6);
    out.append(buffer, written.ptr);
  }
  out += ']';
  return out;
}

// Reads "[a,b,...]" into `out`; true when it gave at least `dim` numbers (the
// first `dim` are kept).
bool ParsePgVectorText(const std::string& text, int dim, std::vector<float>& out) {
  // Cleared up front and again on each failure, so a false answer leaves no half-read vector
  // behind.
  out.clear();
  if (dim <= 0 || text.empty()) return false;
  std::string_view body(text);
  // Either bracket may be missing; what remains is a plain comma-separated list.
  if (body.front() == '[') body.remove_prefix(1);
  if (!body.empty() && body.back() == ']') body.remove_suffix(1);
  std::string piece;
  size_t start = 0;
  for (;;) {
    const size_t comma = body.find(',', start);
    // strtof_l needs a terminated string, which a view into the middle of the text is not. Reusing
    // one string for the pieces saves an allocation per number.
    piece.assign(body.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    char* end = nullptr;
    // strtof_l sets errno on a range error but does not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    const float value = strtof_l(piece.c_str(), &end, CLocale());
    // An end pointer that has not moved means no number was found, as with the empty piece in
    // "1,,2". That or a value out of float range rejects the whole vector, since skipping one
    // element would shift the rest.
    if (end == piece.c_str() || errno == ERANGE) {
      out.clear();
      return false;
    }
    out.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // For "[1,2,3]" a dim of 2 keeps 1 and 2, a dim of 3 keeps them all, and a dim of 4 fails with
  // an empty result.
  const auto need = static_cast<size_t>(dim);
  if (out.size() < need) {
    out.clear();
    return false;
  }
  out.resize(need);
  return !out.empty();
}

// Evidence comes only from finished documents: one whose ingest died stays
// unfinished until the runtime's clean-up removes it.
constexpr const char kIndexedDocuments[] = "SELECT id FROM document WHERE status='indexed'";

// The longest one search may hold the store, the same as the SQLite store's.
constexpr auto kSearchBudget = std::chrono::seconds(5);

// A search cut short is an error rather than an empty list, so the caller cannot mistake it for a
// search that found nothing.
template <typename T>
KnowledgeStatusOr<T> Interrupted() {
  return Failure<T>(MakeError(KnowledgeErrorCode::kInternal, store_text::kSearchInterrupted));
}

// Bounds one search. Each statement runs with the rest of the budget as
// its statement_timeout (set for the transaction only), so the server ends
// it; a raised read interrupt cancels the statement in flight, so a stopping
// server does not wait for the budget. Exec answers nullopt when the search
// has to end.
class SearchBound {
 public:
  // The listener may fire as soon as it is registered, and it uses canceller_. Members are
  // initialised in the order they are declared, not in the order of this list, so listener_ has to
  // stay the last one declared. The clock starts here, so the budget covers the statements of one
  // search together.
  explicit SearchBound(pg::Transaction& tx)
      : tx_(tx),
        canceller_(tx),
        deadline_(std::chrono::steady_clock::now() + kSearchBudget),
        listener_(AddKrStoreReadInterruptListener([this] { (void)canceller_.Cancel(); })) {}
  // The listener captured this object's address, so it is removed here, before canceller_ and the
  // other members go away.
  ~SearchBound() { RemoveKrStoreReadInterruptListener(listener_); }
  // A copy would carry the same listener id and remove it a second time, while the listener went
  // on pointing at the first object.
  SearchBound(const SearchBound&) = delete;
  SearchBound& operator=(const SearchBound&) = delete;

  // May be called more than once per search; each call gets what earlier ones left. If the first
  // statement took 3 seconds, the second runs with about 2000 ms.
  std::optional<pg::Result> Exec(const std::string& sql, const std::vector<std::string>& params) {
    // Checked after the listener is in place: a raise from here on cancels.
    if (KrStoreReadsInterrupted()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0. It must not reach the server, because
    // PostgreSQL reads a statement_timeout of 0 as no limit at all.
    if (left.count() <= 0) return std::nullopt;
    try {
      // set_config takes the value as a bound parameter, which a plain SET cannot; its last
      // argument, true, limits the setting to this transaction.
      tx_.Exec("SELECT set_config('statement_timeout', $1, true)", {std::to_string(left.count())});
      return tx_.Exec(sql, params);
    } catch (const pg::StatementCancelled&) {
      // Only a cancelled statement becomes nullopt. Other failures go on as exceptions, so a
      // broken query is not reported as an interrupted one.
      return std::nullopt;
    }
  }

 private:
  // Borrowed: the transaction has to outlive this object.
  pg::Transaction& tx_;
  const pg::Canceller canceller_;
  const std::chrono::steady_clock::time_point deadline_;
  const uint64_t listener_;
};

// Appends one parameter per id, in order and with repeats kept, so the count matches a placeholder
// list built from ids.size(). The callers put the tenant in first, which is why their id lists
// start at $2.
void AddIds(std::vector<std::string>& params, const std::vector<std::string>& ids) {
  for (const auto& id : ids) params.push_back(Param(id));
}

// Reads by the same column list that ListBases selects with, so the two cannot drift apart in
// order.
KnowledgeBase ReadBase(const pg::Row& row) { return pg::ReadRecord<KrKnowledgeBaseColumns>(row); }

// Runs `select` + "(ids)" over the distinct `ids` in slices and keeps the
// first value found per key, as a single "LIMIT 1" look-up per key would.
void ReadPgPairs(pg::Transaction& tx, const std::string& select,
                 const std::vector<std::string>& ids,
                 std::unordered_map<std::string, std::string>& out) {
  ForEachDistinctIdSlice(ids, [&](const std::vector<std::string>& slice) {
    // The slices are at most 64 ids long, which bounds the statement's parameters however many ids
    // the caller passes. Placeholders start at $1 because the ids are the only parameters.
    const auto result =
        tx.Exec(select + "(" + pg::BuildPgPlaceholderList(slice.size(), 1) + ")", slice);
    for (const pg::Row& row : result.rows) {
      std::string key;
      std::string value;
      pg::Read(row[0], true, key);
      pg::Read(row[1], false, value);
      // emplace leaves an existing key alone, which is what makes the first row win when a key
      // comes back more than once.
      out.emplace(std::move(key), std::move(value));
    }
    return true;
  });
}

// Both searches in FtsSearch select these first five columns in this order. Only the ranked one
// has a sixth, so the flag must be false for the other or row[5] would not exist.
FtsHit ReadHit(const pg::Row& row, bool ranked) {
  FtsHit hit;
  pg::Read(row[0], true, hit.chunk_id);
  pg::Read(row[1], true, hit.document_id);
  pg::Read(row[2], true, hit.knowledge_base_id);
  pg::Read(row[3], true, hit.tenant_id);
  pg::Read(row[4], true, hit.text);
  if (ranked) {
    double rank = 0.0;
    pg::Read(row[5], false, rank);
    // Smaller is better on both stores: retrieval negates the rank into a
    // score, which is then zero or positive.
    hit.rank = -rank;
  }
  return hit;
}

// The permission check's queries on one read-only transaction; a failed
// query answers nullopt, which the check reads as no access.
class PgPermissionQueries final : public PermissionQueries {
 public:
  explicit PgPermissionQueries(pg::Transaction& tx) : tx_(tx) {}

  // A missing base and a failed query both give nullopt and so both end in a refusal; Note keeps
  // the difference for the case of an outage.
  std::optional<BaseAccess> LookupBase(const std::string& knowledge_base_id) override {
    try {
      const auto result = tx_.Exec("SELECT tenant_id,visibility FROM knowledge_base WHERE id=$1",
                                   {Param(knowledge_base_id)});
      if (result.rows.empty()) return std::nullopt;
      BaseAccess access;
      pg::Read(result.rows[0][0], true, access.tenant_id);
      pg::Read(result.rows[0][1], true, access.visibility);
      return access;
    } catch (const std::exception& error) {
      Note(error);
      return std::nullopt;
    }
  }

  std::optional<Grants> PrincipalGrants(const std::string& knowledge_base_id,
                                        const std::string& tenant_id, const std::string& user_id,
                                        const std::string& first_role) override {
    // The tenant is bound twice: $2 limits the rows to the tenant's own grants, and $4 matches
    // grants made to the tenant as a whole. The role branch covers the first role only;
    // CheckPermission asks for the others through RoleGrants.
    return Query(
        "SELECT permission FROM acl_grant WHERE knowledge_base_id=$1 AND tenant_id=$2 AND "
        "((principal_type='user' AND principal_id=$3) OR (principal_type='tenant' AND "
        "principal_id=$4) OR (principal_type='role' AND principal_id=$5))",
        {knowledge_base_id, tenant_id, user_id, tenant_id, first_role});
  }

  std::optional<Grants> RoleGrants(const std::string& knowledge_base_id,
                                   const std::string& tenant_id, const std::string& role) override {
    return Query(
        "SELECT permission FROM acl_grant WHERE knowledge_base_id=$1 AND tenant_id=$2 AND "
        "principal_type='role' AND principal_id=$3",
        {knowledge_base_id, tenant_id, role});
  }

 private:
  std::optional<Grants> Query(const char* sql, const std::vector<std::string>& values) {
    try {
      std::vector<std::string> params;
      for (const auto& value : values) params.push_back(Param(value));
      const auto result = tx_.Exec(sql, params);
      Grants grants;
      // The cell is kept as it was read, NULL included; AnySatisfies steps over a grant without a
      // value.
      for (const auto& row : result.rows) grants.push_back(row[0]);
      return grants;
    } catch (const std::exception& error) {
      Note(error);
      return std::nullopt;
    }
  }

 public:
  // The first query failure that was an outage, if any.
  const std::optional<KnowledgeError>& outage() const { return outage_; }

 private:
  // Keeps the first connection failure and ignores other errors, which therefore stay plain
  // refusals.
  void Note(const std::exception& error) {
    if (!outage_ && pg::IsConnectionFailure(error)) {
      outage_ = PgErrorToKnowledgeError("HasPermission", error);
    }
  }

  pg::Transaction& tx_;
  // Read through outage() after CheckPermission has returned, because that function's bool has no
  // room for an error.
  std::optional<KnowledgeError> outage_;
};

}  // namespace

// The tag names the operation, giving messages of the form "FtsSearch: text". Code that needs to
// tell an outage from another failure should test for kUnavailable, as CheckAccess does, and not
// the text.
KnowledgeError PgErrorToKnowledgeError(const char* tag, const std::exception& error) {
  std::string text = error.what();
  // The driver's texts end in a line break; the message is one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // An unreachable or lost server is an outage, not a fault of the call: the
  // caller may retry once it is back.
  if (pg::IsConnectionFailure(error)) {
    return KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, std::string(tag) + ": " + text,
                                /*retryable=*/true);
  }
  return MakeError(KnowledgeErrorCode::kInternal, std::string(tag) + ": " + text);
}

PgKrStore::PgKrStore() = default;

// Goes through Close so that the open unit and the connection are dropped in the right order and
// under the lock.
PgKrStore::~PgKrStore() { Close(); }

// The caller must hold mu_. The unit goes first because its transaction was begun on the
// connection and must not outlive it.
void PgKrStore::CloseLocked() {
  unit_.reset();
  connection_.reset();
}

// Replaces whatever was open before. The old connection is dropped ahead of the checks, so a
// failed Open leaves the store closed rather than on its former server.
KnowledgeStatusOr<void> PgKrStore::Open(const std::string& connection_string) {
  ondrik::RecursiveMutexLock lock(mu_);
  CloseLocked();
  // libpq's parse errors quote the string (a password included), so a string
  // it cannot parse is refused with a message of our own.
  if (!pg::ConnInfoParses(connection_string)) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kInternal, "postgres open: invalid connection string"));
  }
  try {
    // Held in a local until it has proved open, so connection_ is not set to one that failed this
    // check.
    auto connection = std::make_unique<pg::Connection>(connection_string);
    if (!connection->IsOpen()) {
      return Failure<void>(
          MakeError(KnowledgeErrorCode::kInternal, "postgres connection not open"));
    }
    connection_ = std::move(connection);
    return Success();
  } catch (const std::exception& error) {
    return Failure<void>(PgErrorToKnowledgeError("postgres open", error));
  }
}

// Creates what is missing in one transaction, so a failure part way does not leave half a schema.
// The order matters: the extension, then the tables, then the search column on chunk, then the
// embedding table that needs both. It can be run again on a complete schema, since each step
// tolerates what already exists.
KnowledgeStatusOr<void> PgKrStore::EnsureSchema() {
  ondrik::RecursiveMutexLock lock(mu_);
  if (connection_ == nullptr || !connection_->IsOpen()) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kFailedPrecondition, store_text::kDbNotOpen));
  }
  // The schema needs a transaction of its own; the full-text flag stays.
  if (unit_ != nullptr) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kFailedPrecondition, "EnsureSchema: inside a transaction"));
  }
  const char* tag = "EnsureSchema";
  try {
    pg::Transaction tx(*connection_, pg::Transaction::Kind::kReadWrite);
    // A role that may not create the extension goes on to the check below.
    tx.InSavepoint([](pg::Transaction& sp) { sp.Exec("CREATE EXTENSION IF NOT EXISTS vector"); });
    // The attempt above may have failed without ending the transaction, so the catalogue is asked
    // whether the extension is there, whoever installed it.
    if (tx.Exec("SELECT 1 FROM pg_extension WHERE extname = 'vector' LIMIT 1").rows.empty()) {
      fts_available_ = false;
      return Failure<void>(MakeError(KnowledgeErrorCode::kFailedPrecondition, kPgvectorMissing));
    }
    tx.Exec(kSchemaSql);
    // The savepoint confines a failure here: the search column and its index are undone together,
    // the outer transaction goes on, and the store works without full-text search. FtsSearch then
    // answers quoted phrases only, by substring.
    const bool fts = tx.InSavepoint([](pg::Transaction& sp) {
      // The configuration is named outright because a generated column needs an immutable
      // expression, and the form of to_tsvector that uses the server's default is not. FtsSearch
      // must use the same 'simple' configuration, or its words would not match the stored ones.
      sp.Exec(
          "ALTER TABLE chunk ADD COLUMN IF NOT EXISTS fts_vector tsvector GENERATED ALWAYS AS "
          "(to_tsvector('simple', coalesce(text, ''))) STORED");
      sp.Exec("CREATE INDEX IF NOT EXISTS idx_chunk_fts ON chunk USING GIN (fts_vector)");
    });
    // The tag goes into the error message, so a failure in this one step can be told from the
    // rest.
    tag = "embedding table (pgvector)";
    tx.Exec(kEmbeddingTableSql);
    tag = "EnsureSchema";
    tx.Exec("CREATE INDEX IF NOT EXISTS idx_chunk_doc ON chunk(document_id)");
    tx.Commit();
    // Set only after the commit, because searches read the flag without the lock and would
    // otherwise name a column that is not there yet.
    fts_available_ = fts;
    return Success();
  } catch (const std::exception& error) {
    fts_available_ = false;
    return Failure<void>(PgErrorToKnowledgeError(tag, error));
  }
}

// The flag is cleared as well, since it described the schema of the connection now gone. Calling
// this on a closed store changes nothing.
void PgKrStore::Close() {
  ondrik::RecursiveMutexLock lock(mu_);
  CloseLocked();
  fts_available_ = false;
}

// Makes the writes of the body one unit: Ok commits them, an error result or an exception drops
// them. With no connection the body runs without a unit, and a nested call leaves the commit to
// the outermost one.
KnowledgeStatusOr<void> PgKrStore::RunInTransaction(
    const std::function<KnowledgeStatusOr<void>()>& body) {
  // Held until the unit ends. The mutex is recursive, so the body can call methods that lock it
  // again, such as Close or a nested RunInTransaction.
  ondrik::RecursiveMutexLock lock(mu_);
  // A unit inside a unit joins the outer one.
  if (connection_ == nullptr || unit_ != nullptr) return body();
  try {
    unit_ = std::make_unique<pg::Transaction>(*connection_, pg::Transaction::Kind::kReadWrite);
  } catch (const std::exception& error) {
    return Failure<void>(PgErrorToKnowledgeError("RunInTransaction begin", error));
  }
  KnowledgeStatusOr<void> result;
  try {
    result = body();
  } catch (...) {
    // Dropping the transaction without Commit discards its writes. It has to happen before the
    // rethrow, or the store would keep a dead unit that later calls would join.
    unit_.reset();
    throw;
  }
  if (!result.ok()) {
    // An error returned by the body counts like an exception: nothing is committed, and the caller
    // gets the body's own error.
    unit_.reset();
    return result;
  }
  // Close or Open inside the body dropped the unit with its writes.
  if (unit_ == nullptr) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kInternal, "RunInTransaction commit: connection closed"));
  }
  // A failure can still surface at the commit, for instance a lost connection, so the body's Ok is
  // not reported until this has passed.
  try {
    unit_->Commit();
  } catch (const std::exception& error) {
    unit_.reset();
    return Failure<void>(PgErrorToKnowledgeError("RunInTransaction commit", error));
  }
  unit_.reset();
  return result;
}

// An atomic read without the lock, so it does not wait for a running transaction.
bool PgKrStore::FtsAvailable() const { return fts_available_.load(); }

KnowledgeStatusOr<std::vector<KnowledgeSource>> PgKrStore::ListRemoteSources(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const {
  // Shares the rule in kr_store_rules.cc: active sources in REMOTE or HYBRID mode, with one
  // ListSources call per base.
  return ListRemoteSourcesOf(*this, tenant_id, knowledge_base_ids);
}

KnowledgeStatusOr<std::string> PgKrStore::ContentVersion() const {
  // This store keeps no content version and says so with an error, so a caller cannot take a
  // constant for proof that nothing changed.
  return Failure<std::string>(
      MakeError(KnowledgeErrorCode::kInternal, "ContentVersion: not tracked"));
}

// ---- Full-text search ----

KnowledgeStatusOr<std::vector<FtsHit>> PgKrStore::FtsSearch(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
    const std::string& query, int limit) const {
  // An empty list would produce "IN ()", which PostgreSQL rejects as a syntax error.
  if (knowledge_base_ids.empty()) return Success(std::vector<FtsHit>{});
  // Read once, so the whole search keeps to one choice even if Close or EnsureSchema changes the
  // flag meanwhile.
  const bool fts = fts_available_.load();
  return Run<std::vector<FtsHit>>("FtsSearch", true, [&](pg::Transaction& tx) {
    SearchBound bound(tx);
    const std::vector<std::string> phrases = QuotedPhrases(query);
    const size_t n = knowledge_base_ids.size();
    std::vector<FtsHit> hits;
    if (fts) {
      // With quoted phrases, only they are searched for and any one of them is enough; the words
      // outside the quotes are ignored. Without quotes the whole query is the single alternative.
      const std::vector<std::string> alternatives =
          phrases.empty() ? std::vector<std::string>{query} : phrases;
      const size_t p = alternatives.size();
      // $1 tenant, $2.. the ids, then each alternative, last the limit.
      std::string tsquery;
      // Within one alternative plainto_tsquery requires all the words, and || accepts either side.
      // With two bases and two phrases, $1 is the tenant, $2 and $3 the bases, $4 and $5 the
      // phrases, and $6 the limit.
      for (size_t i = 0; i < p; ++i) {
        if (i > 0) tsquery += " || ";
        tsquery += "plainto_tsquery('simple', $" + std::to_string(n + 2 + i) + ")";
      }
      // The query is built once in the subselect, so the match and the rank use the same q. ORDER
      // BY 6 means the sixth selected column, the server's rank, where larger is better; ReadHit
      // flips the sign afterwards.
      const std::string sql =
          "SELECT id,document_id,knowledge_base_id,tenant_id,text,ts_rank(fts_vector, q) "
          "FROM chunk, (SELECT " +
          tsquery +
          " AS q) AS search WHERE tenant_id=$1 AND "
          "knowledge_base_id IN (" +
          pg::BuildPgPlaceholderList(n, 2) + ") AND document_id IN (" + kIndexedDocuments +
          ") AND fts_vector @@ q ORDER BY 6 DESC LIMIT $" + std::to_string(n + p + 2);
      // Must be filled in the order in which the placeholders were numbered; a new parameter in
      // the middle shifts n + 2 and n + p + 2 as well.
      std::vector<std::string> params{Param(tenant_id)};
      AddIds(params, knowledge_base_ids);
      for (const auto& alternative : alternatives) params.push_back(Param(alternative));
      params.push_back(Param(static_cast<int32_t>(limit)));
      const std::optional<pg::Result> ranked = bound.Exec(sql, params);
      if (!ranked) return Interrupted<std::vector<FtsHit>>();
      for (const auto& row : ranked->rows) hits.push_back(ReadHit(row, true));
      // An unquoted query ends here even with no hits. Quoted phrases without a hit go on to the
      // substring search, which can find what word matching misses, such as part of a word.
      if (!hits.empty() || phrases.empty()) return Success(std::move(hits));
    }
    // Reached without phrases only when full-text search is unavailable. An unquoted query then
    // gives no hits, as there is nothing to match literally.
    if (phrases.empty()) return Success(std::move(hits));
    const size_t p = phrases.size();
    // The numbering follows the same plan as the ranked query, with the phrases in place of the
    // alternatives. There is no rank column here and no ORDER BY, so which rows the limit keeps is
    // up to the server.
    std::string sql =
        "SELECT id,document_id,knowledge_base_id,tenant_id,text FROM chunk WHERE tenant_id=$1 "
        "AND knowledge_base_id IN (" +
        pg::BuildPgPlaceholderList(n, 2) + ") AND document_id IN (" + kIndexedDocuments + ") AND (";
    for (size_t i = 0; i < p; ++i) {
      if (i > 0) sql += " OR ";
      // The ESCAPE clause names the backslash that LikeSubstringPattern puts before wildcards; the
      // two have to change together. ILIKE ignores case.
      sql += "text ILIKE $" + std::to_string(n + 2 + i) + " ESCAPE '\\'";
    }
    sql += ") LIMIT $" + std::to_string(n + p + 2);
    std::vector<std::string> params{Param(tenant_id)};
    AddIds(params, knowledge_base_ids);
    for (const auto& phrase : phrases) params.push_back(Param(LikeSubstringPattern(phrase)));
    params.push_back(Param(static_cast<int32_t>(limit)));
    // Uses the same bound as the ranked query, so this statement has only the time that one left
    // over.
    const std::optional<pg::Result> found = bound.Exec(sql, params);
    if (!found) return Interrupted<std::vector<FtsHit>>();
    for (const auto& row : found->rows) hits.push_back(ReadHit(row, false));
    return Success(std::move(hits));
  });
}

KnowledgeStatusOr<void> PgKrStore::InsertFts(const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&) {
  // The chunk's search column is computed by the server from its text.
  return Success();
}

// ---- Embeddings ----

KnowledgeStatusOr<void> PgKrStore::InsertEmbedding(const std::string& chunk_id,
                                                   const std::string& object_id,
                                                   const std::string& model_id, int dim,
                                                   const std::vector<float>& vector,
                                                   int64_t created_at_ms) {
  return Run<void>("InsertEmbedding", false, [&](pg::Transaction& tx) {
    // Embedding a chunk again replaces its row, since chunk_id is the primary key. The vector
    // travels as text and is cast by the server. dim must not exceed the vector's length, because
    // LoadEmbeddings needs at least dim numbers to read the vector back.
    tx.Exec(
        "INSERT INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,created_at_ms) "
        "VALUES($1,$2,$3,$4,$5::vector,$6) ON CONFLICT(chunk_id) DO UPDATE SET "
        "knowledge_object_id=EXCLUDED.knowledge_object_id,model_id=EXCLUDED.model_id,"
        "dim=EXCLUDED.dim,vector=EXCLUDED.vector,created_at_ms=EXCLUDED.created_at_ms",
        {Param(chunk_id), Param(object_id), Param(model_id), Param(static_cast<int32_t>(dim)),
         VectorText(vector), Param(created_at_ms)});
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<std::vector<EmbRow>> PgKrStore::LoadEmbeddings(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids,
    int limit) const {
  // As in FtsSearch, no bases means no rows and no statement with an empty list.
  if (knowledge_base_ids.empty()) return Success(std::vector<EmbRow>{});
  return Run<std::vector<EmbRow>>("LoadEmbeddings", true, [&](pg::Transaction& tx) {
    SearchBound bound(tx);
    const size_t n = knowledge_base_ids.size();
    // The inner joins leave out chunks of documents that are not indexed, while the LEFT JOIN
    // keeps an embedding whose object is missing. The cast to text gives the bracketed form that
    // ParsePgVectorText reads. Without an ORDER BY, the choice of rows under the limit is the
    // server's.
    const std::string sql =
        "SELECT e.chunk_id,e.knowledge_object_id,c.knowledge_base_id,c.document_id,c.tenant_id,"
        "c.text,ko.title,e.dim,e.vector::text FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
        "JOIN document d ON d.id=c.document_id AND d.status='indexed' "
        "LEFT JOIN knowledge_object ko ON ko.id=e.knowledge_object_id WHERE c.tenant_id=$1 AND "
        "c.knowledge_base_id IN (" +
        pg::BuildPgPlaceholderList(n, 2) + ") LIMIT $" + std::to_string(n + 2);
    std::vector<std::string> params{Param(tenant_id)};
    AddIds(params, knowledge_base_ids);
    params.push_back(Param(static_cast<int32_t>(limit)));
    const std::optional<pg::Result> result = bound.Exec(sql, params);
    if (!result) return Interrupted<std::vector<EmbRow>>();
    std::vector<EmbRow> rows;
    rows.reserve(result->rows.size());
    // Lives outside the loop so that its buffer can be reused; vectors of one model have texts of
    // similar length.
    std::string vector_text;
    for (const auto& row : result->rows) {
      EmbRow emb;
      pg::Read(row[0], true, emb.chunk_id);
      // Passed as false because the column may be NULL. The same goes for the title below, which
      // is also NULL when the LEFT JOIN finds no object.
      pg::Read(row[1], false, emb.object_id);
      pg::Read(row[2], true, emb.knowledge_base_id);
      pg::Read(row[3], true, emb.document_id);
      pg::Read(row[4], true, emb.tenant_id);
      pg::Read(row[5], true, emb.text);
      pg::Read(row[6], false, emb.title);
      int32_t dim = 0;
      pg::Read(row[7], true, dim);
      pg::Read(row[8], true, vector_text);
      // A text with fewer than dim numbers leaves emb.vector empty, and the row is returned all
      // the same, so a reader must check the vector's size before using it.
      ParsePgVectorText(vector_text, dim, emb.vector);
      rows.push_back(std::move(emb));
    }
    return Success(std::move(rows));
  });
}

KnowledgeStatusOr<int64_t> PgKrStore::CountEmbeddings(
    const std::string& tenant_id, const std::vector<std::string>& knowledge_base_ids) const {
  if (knowledge_base_ids.empty()) return Success<int64_t>(0);
  return Run<int64_t>("CountEmbeddings", true, [&](pg::Transaction& tx) {
    // Counts the rows LoadEmbeddings would give without its limit: the joins and filters agree,
    // and the object join left out here matches on a primary key, so it could neither add nor
    // remove rows.
    const std::string sql =
        "SELECT COUNT(*) FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
        "JOIN document d ON d.id=c.document_id AND d.status='indexed' WHERE c.tenant_id=$1 "
        "AND c.knowledge_base_id IN (" +
        pg::BuildPgPlaceholderList(knowledge_base_ids.size(), 2) + ")";
    std::vector<std::string> params{Param(tenant_id)};
    AddIds(params, knowledge_base_ids);
    const auto result = tx.Exec(sql, params);
    int64_t count = 0;
    if (!result.rows.empty()) pg::Read(result.rows[0][0], false, count);
    return Success(count);
  });
}

KnowledgeStatusOr<IKrStore::HitDetails> PgKrStore::GetHitDetails(
    const std::vector<std::string>& chunk_ids, const std::vector<std::string>& document_ids) const {
  // Replaces the base class's look-up per id with one query per 64 distinct ids. Ids without a row
  // are simply absent from the maps, but a failed query fails the whole call instead of leaving a
  // gap.
  return Run<HitDetails>("GetHitDetails", true, [&](pg::Transaction& tx) {
    HitDetails details;
    // chunk_id is not unique in knowledge_object, so a chunk with several objects gets whichever
    // row the server returns first.
    ReadPgPairs(tx, "SELECT chunk_id,id FROM knowledge_object WHERE chunk_id IN ", chunk_ids,
                details.object_by_chunk);
    ReadPgPairs(tx, "SELECT id,title FROM document WHERE id IN ", document_ids,
                details.title_by_document);
    return Success(std::move(details));
  });
}

// ---- Access ----

bool PgKrStore::HasPermission(const Principal& principal, const std::string& knowledge_base_id,
                              const std::string& need) const {
  // Decided before Run, so a principal without a tenant costs no transaction. CheckPermission
  // tests the same thing for its other callers.
  if (principal.tenant_id.empty()) return false;
  const auto answer = Run<bool>("HasPermission", true, [&](pg::Transaction& tx) {
    PgPermissionQueries queries(tx);
    return Success(CheckPermission(principal, knowledge_base_id, need, queries));
  });
  // An outage reads as false here; callers that must tell it from a refusal use CheckAccess.
  return answer.ok() && answer.value;
}

KnowledgeStatusOr<bool> PgKrStore::CheckAccess(const Principal& principal,
                                               const std::string& knowledge_base_id,
                                               const std::string& need) const {
  if (principal.tenant_id.empty()) return Success(false);
  KnowledgeStatusOr<bool> answer = Run<bool>("HasPermission", true, [&](pg::Transaction& tx) {
    PgPermissionQueries queries(tx);
    const bool granted = CheckPermission(principal, knowledge_base_id, need, queries);
    // Asked before the verdict is used, because CheckPermission turns a failed query into false
    // and an outage would otherwise pass for a refusal.
    if (queries.outage()) return Failure<bool>(*queries.outage());
    return Success(granted);
  });
  // Other failures read as no access, as HasPermission reads them.
  if (!answer.ok() && answer.error.code != KnowledgeErrorCode::kUnavailable) return Success(false);
  return answer;
}

KnowledgeStatusOr<void> PgKrStore::InsertAcl(const std::string& id, const std::string& tenant_id,
                                             const std::string& knowledge_base_id,
                                             const std::string& principal_type,
                                             const std::string& principal_id,
                                             const std::string& permission) {
  return Run<void>("InsertAcl", false, [&](pg::Transaction& tx) {
    // Grants are only added: a repeated id fails on the primary key, and the base must already
    // exist. A permission other than "read", "write" or "admin" is stored but ranks as 0 in
    // PermissionLevel, so it grants nothing.
    tx.Exec(
        "INSERT INTO acl_grant(id,tenant_id,knowledge_base_id,principal_type,principal_id,"
        "permission) VALUES($1,$2,$3,$4,$5,$6)",
        {Param(id), Param(tenant_id), Param(knowledge_base_id), Param(principal_type),
         Param(principal_id), Param(permission)});
    tx.Commit();
    return Success();
  });
}

KnowledgeStatusOr<void> PgKrStore::DeleteAclGrants(const std::string& knowledge_base_id,
                                                   const std::string& principal_type,
                                                   const std::string& permission) {
  if (knowledge_base_id.empty()) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kKbIdRequired));
  }
  return Run<void>("DeleteAclGrants", false, [&](pg::Transaction& tx) {
    // Removes the grants of all principals of this type that carry exactly this permission;
    // deleting "read" leaves "write" in place. Finding nothing to delete is still a success.
    tx.Exec(
        "DELETE FROM acl_grant WHERE knowledge_base_id=$1 AND principal_type=$2 AND "
        "permission=$3",
        {Param(knowledge_base_id), Param(principal_type), Param(permission)});
    tx.Commit();
    return Success();
  });
}

// ---- Daily quota counters ----

KnowledgeStatusOr<void> PgKrStore::IncrQuota(const std::string& tenant_id,
                                             const std::string& day_yyyymmdd, const char* field) {
  if (!IsQuotaField(field)) {
    return Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kBadQuotaField));
  }
  // `field` is one of three fixed names (checked above): the only name
  // spliced into a statement.
  const std::string column(field);
  return Run<void>("IncrQuota", false, [&](pg::Transaction& tx) {
    const std::vector<std::string> params{Param(tenant_id), Param(day_yyyymmdd)};
    // Makes sure the day's row exists, so the UPDATE below has something to change. On the first
    // retrieve of a day the row starts as 0,0,0 and ends with retrieves at 1; later calls skip the
    // insert and only add.
    tx.Exec(
        "INSERT INTO quota_usage(tenant_id,day_yyyymmdd,retrieves,ingests,embed_tokens) "
        "VALUES($1,$2,0,0,0) ON CONFLICT(tenant_id,day_yyyymmdd) DO NOTHING",
        params);
    // The server does the adding, under the row's lock, so concurrent calls do not overwrite each
    // other's count as a read followed by a write could.
    tx.Exec("UPDATE quota_usage SET " + column + "=" + column +
                "+1 WHERE tenant_id=$1 AND day_yyyymmdd=$2",
            params);
    tx.Commit();
    return Success();
  });
}

int PgKrStore::GetQuota(const std::string& tenant_id, const std::string& day_yyyymmdd,
                        const char* field) const {
  // The check also guards the splice below, so it must stay ahead of it.
  if (!IsQuotaField(field)) return 0;
  const std::string column(field);
  const auto answer = Run<int32_t>("GetQuota", true, [&](pg::Transaction& tx) {
    const auto result =
        tx.Exec("SELECT " + column + " FROM quota_usage WHERE tenant_id=$1 AND day_yyyymmdd=$2",
                {Param(tenant_id), Param(day_yyyymmdd)});
    int32_t count = 0;
    if (!result.rows.empty()) pg::Read(result.rows[0][0], false, count);
    return Success(count);
  });
  // Zero stands for an unknown field, a day without a row and a failed query alike, so a zero does
  // not prove that nothing was used.
  return answer.ok() ? answer.value : 0;
}

// ---- Sync state ----

KnowledgeStatusOr<SyncStateRow> PgKrStore::GetSyncState(
    const std::string& knowledge_base_id) const {
  return Run<SyncStateRow>("GetSyncState", true, [&](pg::Transaction& tx) {
    const auto result = tx.Exec(pg::SelectSql<KrSyncStateColumns>() + " WHERE knowledge_base_id=$1",
                                {Param(knowledge_base_id)});
    // A base that has not been synced has no row. It gets a default record with its id filled in,
    // so callers need no not-found case.
    if (result.rows.empty()) {
      SyncStateRow row;
      row.knowledge_base_id = knowledge_base_id;
      return Success(row);
    }
    return Success(pg::ReadRecord<KrSyncStateColumns>(result.rows[0]));
  });
}

KnowledgeStatusOr<void> PgKrStore::UpsertSyncState(const SyncStateRow& row) {
  return Run<void>("UpsertSyncState", false, [&](pg::Transaction& tx) {
    // The column list drives both the INSERT and the parameter order. The conflict clause names
    // its columns by hand, so a column added to the list has to be added there too. The new values
    // replace the old ones without comparing revisions.
    tx.Exec(pg::InsertSql<KrSyncStateColumns>() +
                " ON CONFLICT(knowledge_base_id) DO UPDATE SET revision=EXCLUDED.revision,"
                "last_pack_id=EXCLUDED.last_pack_id,updated_at_ms=EXCLUDED.updated_at_ms",
            pg::RecordParams<KrSyncStateColumns>(row));
    tx.Commit();
    return Success();
  });
}

// ---- Listing bases ----

KnowledgeStatusOr<std::vector<KnowledgeBase>> PgKrStore::ListBases(const std::string& tenant_id,
                                                                   bool include_inactive) {
  return Run<std::vector<KnowledgeBase>>("ListBases", false, [&](pg::Transaction& tx) {
    std::string sql = pg::SelectSql<KrKnowledgeBaseColumns>() + " WHERE tenant_id=$1";
    // Only the exact status 'active' passes; a base in any other status shows up only with
    // include_inactive.
    if (!include_inactive) sql += " AND status='active'";
    sql += " ORDER BY updated_at_ms DESC";
    std::vector<KnowledgeBase> bases;
    for (const auto& row : tx.Exec(sql, {Param(tenant_id)}).rows) bases.push_back(ReadBase(row));
    return Success(std::move(bases));
  });
}

// The store comes back closed: call Open first, then EnsureSchema, which also decides whether
// full-text search is used.
std::unique_ptr<IKrStore> NewPgKrStore() { return std::make_unique<PgKrStore>(); }

}  // namespace vexa::modules::knowledge
