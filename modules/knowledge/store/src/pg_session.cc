#include "pg_session.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <pqxx/pqxx>

#include <string>

namespace vexa::modules::knowledge::pg {

namespace {

// Server notices (for example "relation ... already exists, skipping" of
// IF NOT EXISTS) are no failures: they go to the debug log.
class NoticeToLog final : public pqxx::errorhandler {
 public:
  explicit NoticeToLog(pqxx::connection_base& connection) : pqxx::errorhandler(connection) {}
  bool operator()(const char message[]) noexcept override {
    try {
      std::string text(message);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      spdlog::debug("knowledge store (postgres): {}", text);
    } catch (...) {
    }
    return true;
  }
};

// The server's code of a statement it cancelled (query_canceled).
constexpr const char kQueryCanceled[] = "57014";

// libpqxx keeps its libpq connection to itself; a large object's class may
// hand out a transaction's connection, for the cancel object only.
class RawConnectionOf final : public pqxx::largeobject {
 public:
  static PGconn* Get(const pqxx::dbtransaction& tx) { return raw_connection(tx); }
};

Result ToResult(const pqxx::result& result) {
  Result out;
  out.affected = static_cast<int64_t>(result.affected_rows());
  out.rows.reserve(result.size());
  for (const auto& row : result) {
    Row values;
    values.reserve(row.size());
    for (const auto& field : row) {
      if (field.is_null()) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(field.c_str(), field.size()));
      }
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

}  // namespace

bool IsConnectionFailure(const std::exception& error) {
  if (dynamic_cast<const pqxx::broken_connection*>(&error) != nullptr) {
    // A refused login or a connection string the server or libpq rejects is
    // not an outage: trying again gives the same answer.
    const std::string text = error.what();
    for (const char* refusal : {"authentication failed", "does not exist", "invalid integer value",
                                "invalid connection option", "invalid value", "invalid sslmode",
                                "no password supplied", "pg_hba.conf", "SSL"}) {
      if (text.find(refusal) != std::string::npos) return false;
    }
    return true;
  }
  if (dynamic_cast<const pqxx::in_doubt_error*>(&error) != nullptr) return true;
  const auto* sql = dynamic_cast<const pqxx::sql_error*>(&error);
  if (sql == nullptr) return false;
  const std::string state = sql->sqlstate();
  // Class 08 (connection exception); 57P01 to 57P03 (admin shutdown, crash
  // shutdown, cannot connect now).
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

bool ConnInfoParses(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (message != nullptr) PQfreemem(message);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

struct Connection::State {
  explicit State(const std::string& conninfo) : connection(conninfo), notices(connection) {}
  pqxx::connection connection;
  // Declared after the connection, so it is unregistered before the
  // connection goes.
  NoticeToLog notices;
};

Connection::Connection(const std::string& conninfo) : state_(std::make_unique<State>(conninfo)) {}

Connection::~Connection() = default;

bool Connection::IsOpen() const { return state_->connection.is_open(); }

struct Transaction::State {
  // The outermost transaction; empty in a savepoint, which runs its
  // statements on the outermost transaction of its parent.
  std::unique_ptr<pqxx::dbtransaction> own;
  pqxx::dbtransaction* root = nullptr;
  // A savepoint's name ("kr_sp_<depth>", unique among the open ones) and
  // whether Commit released it; empty for the outermost transaction.
  std::string savepoint;
  int depth = 0;
  bool released = false;
};

Transaction::Transaction(Connection& connection, Kind kind) : state_(std::make_unique<State>()) {
  if (kind == Kind::kReadOnly) {
    state_->own = std::make_unique<pqxx::read_transaction>(connection.state_->connection);
  } else {
    state_->own = std::make_unique<pqxx::work>(connection.state_->connection);
  }
  state_->root = state_->own.get();
}

// Savepoints are plain statements on the outermost transaction. libpqxx
// 6.4's own subtransaction opens its savepoint only at its first statement
// without parameters (a failed statement with parameters spoils the whole
// transaction), and its statements without parameters roll the outermost
// transaction object back when they fail, leaving it unusable. Statements
// sent as statements with parameters (ExecSingle) leave both to us.
Transaction::Transaction(Transaction& parent) : state_(std::make_unique<State>()) {
  state_->root = parent.state_->root;
  state_->depth = parent.state_->depth + 1;
  state_->savepoint = "kr_sp_" + std::to_string(state_->depth);
  ExecSingle("SAVEPOINT " + state_->savepoint, {});
}

Transaction::~Transaction() {
  if (state_->savepoint.empty() || state_->released) return;
  try {
    state_->root->exec("ROLLBACK TO SAVEPOINT " + state_->savepoint + "; RELEASE SAVEPOINT " +
                       state_->savepoint);
  } catch (const std::exception& error) {
    // The connection is gone or the transaction is beyond saving; the
    // outermost transaction's end reports it.
    spdlog::debug("knowledge store (postgres): savepoint not rolled back: {}", error.what());
  }
}

Result Transaction::Exec(const std::string& sql, const std::vector<std::string>& params) {
  // Only the outermost transaction runs texts of several statements.
  if (params.empty() && state_->savepoint.empty()) return ToResult(state_->root->exec(sql));
  return ExecSingle(sql, params);
}

Result Transaction::ExecSingle(const std::string& sql, const std::vector<std::string>& params) {
  try {
    return ToResult(state_->root->exec_params(sql, pqxx::prepare::make_dynamic_params(params)));
  } catch (const pqxx::sql_error& error) {
    if (error.sqlstate() == kQueryCanceled) throw StatementCancelled(error.what());
    throw;
  }
}

void Transaction::Commit() {
  if (state_->savepoint.empty()) {
    state_->own->commit();
    return;
  }
  ExecSingle("RELEASE SAVEPOINT " + state_->savepoint, {});
  state_->released = true;
}

bool Transaction::InSavepoint(const std::function<void(Transaction&)>& body) {
  Transaction savepoint(*this);
  try {
    body(savepoint);
    savepoint.Commit();
    return true;
  } catch (const pqxx::sql_error& error) {
    spdlog::debug("knowledge store (postgres): savepoint rolled back: {}", error.what());
    return false;
  }
}

Canceller::Canceller(Transaction& tx)
    : cancel_(PQgetCancel(RawConnectionOf::Get(*tx.state_->root))) {}

Canceller::~Canceller() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

bool Canceller::Cancel() const noexcept {
  if (cancel_ == nullptr) return false;
  char message[256];
  return PQcancel(cancel_, message, static_cast<int>(sizeof(message))) == 1;
}

}  // namespace vexa::modules::knowledge::pg
