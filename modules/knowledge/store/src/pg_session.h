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

// A transaction of its own on the connection; rolled back by the destructor
// unless committed. Statements run with `params` bound as $1, $2, ... in
// order (text, the server infers each type); without parameters a text of
// several statements may run at once.
class Transaction {
 public:
  enum class Kind { kReadWrite, kReadOnly };
  Transaction(Connection& connection, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result Exec(const std::string& sql, const std::vector<std::string>& params = {});
  void Commit();
  // Runs `body` inside a savepoint. A failure of the database inside it
  // rolls the savepoint back and gives false; the transaction goes on.
  bool InSavepoint(const std::function<void(Transaction&)>& body);

 private:
  struct State;
  explicit Transaction(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vexa::modules::knowledge::pg

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_PG_SESSION_H_
