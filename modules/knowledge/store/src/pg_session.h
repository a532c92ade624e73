// The PostgreSQL store's only door to libpqxx: a connection, transactions
// (read-write, read-only, savepoints) and statements with numbered text
// parameters, whose rows come back as plain text values. Keeping every
// driver call here keeps the store's code free of driver types and lets the
// driver version change in one file.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_PG_SESSION_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_PG_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// libpq's cancel object (PGcancel).
struct pg_cancel;

namespace vexa::modules::knowledge::pg {

// One field as the server sent it in text form; nullopt for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Result {
  std::vector<Row> rows;
  // Rows written by an INSERT, UPDATE or DELETE.
  int64_t affected = 0;
};

// Raised by the store's own row conversions (a NULL or a malformed number
// in a column that must hold one); caught with the driver's exceptions.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by Exec when the server cancelled the statement (its
// statement_timeout ran out, or a cancel request arrived).
class StatementCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a caught exception means the server could not be reached or the
// connection was lost (connection refused or broken, the server shutting
// down or not yet accepting, a commit whose outcome is unknown): a failure
// worth retrying once the server is back, unlike an error of a statement.
bool IsConnectionFailure(const std::exception& error);

// Whether libpq can parse `conninfo` (URI or key=value form). Parsing only:
// libpq's own message quotes the string, so it is never passed on.
bool ConnInfoParses(const std::string& conninfo);

class Connection {
 public:
  // Connects; throws the driver's exception on failure. Server notices go
  // to the debug log.
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const;

 private:
  friend class Transaction;
  struct State;
  std::unique_ptr<State> state_;
};

// A transaction of its own on the connection, or a savepoint inside another
// transaction; rolled back by the destructor unless committed (a savepoint:
// rolled back to, so the enclosing transaction goes on without its
// statements). Statements run with `params` bound as $1, $2, ... in order
// (text, the server infers each type); without parameters a text of several
// statements may run at once. While a savepoint is open its parent runs no
// statement of its own.
class Transaction {
 public:
  enum class Kind { kReadWrite, kReadOnly };
  Transaction(Connection& connection, Kind kind);
  // A savepoint of `parent`; Commit releases it.
  explicit Transaction(Transaction& parent);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result Exec(const std::string& sql, const std::vector<std::string>& params = {});
  void Commit();
  // Runs `body` inside a savepoint. A failure of the database inside it
  // rolls the savepoint back and gives false; the transaction goes on.
  bool InSavepoint(const std::function<void(Transaction&)>& body);

 private:
  // One statement, always sent with (possibly no) parameters.
  Result ExecSingle(const std::string& sql, const std::vector<std::string>& params);

  struct State;
  friend class Canceller;
  std::unique_ptr<State> state_;
};

// Asks the server to cancel whatever statement runs on a transaction's
// connection. Made on the thread that uses the connection; Cancel may then
// be called from any thread while the object lives.
class Canceller {
 public:
  explicit Canceller(Transaction& tx);
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // False when the request could not be sent.
  bool Cancel() const noexcept;

 private:
  pg_cancel* cancel_ = nullptr;
};

}  // namespace vexa::modules::knowledge::pg

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_PG_SESSION_H_
