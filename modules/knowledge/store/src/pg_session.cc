#include "pg_session.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <pqxx/pqxx>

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

Connection::Connection(const std::string& conninfo)
    : state_(std::make_unique<State>(conninfo)) {}

Connection::~Connection() = default;

bool Connection::IsOpen() const { return state_->connection.is_open(); }

struct Transaction::State {
  // The outermost transaction (owned) or a savepoint (owned) whose parent
  // stays alive around it.
  std::unique_ptr<pqxx::dbtransaction> tx;
};

Transaction::Transaction(Connection& connection, Kind kind) : state_(std::make_unique<State>()) {
  if (kind == Kind::kReadOnly) {
    state_->tx = std::make_unique<pqxx::read_transaction>(connection.state_->connection);
  } else {
    state_->tx = std::make_unique<pqxx::work>(connection.state_->connection);
  }
}

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}

Transaction::~Transaction() = default;

Result Transaction::Exec(const std::string& sql, const std::vector<std::string>& params) {
  if (params.empty()) return ToResult(state_->tx->exec(sql));
  return ToResult(state_->tx->exec_params(sql, pqxx::prepare::make_dynamic_params(params)));
}

void Transaction::Commit() { state_->tx->commit(); }

bool Transaction::InSavepoint(const std::function<void(Transaction&)>& body) {
  auto state = std::make_unique<State>();
  state->tx = std::make_unique<pqxx::subtransaction>(*state_->tx);
  Transaction savepoint(std::move(state));
  try {
    body(savepoint);
    savepoint.Commit();
    return true;
  } catch (const pqxx::sql_error& error) {
    spdlog::debug("knowledge store (postgres): savepoint rolled back: {}", error.what());
    return false;
  }
}

}  // namespace vexa::modules::knowledge::pg
