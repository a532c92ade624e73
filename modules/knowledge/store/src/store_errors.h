// Error builders of the SQLite store: every database failure is `internal`,
// not retryable, with the message "<tag>: <SQLite message>".
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_STORE_ERRORS_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_STORE_ERRORS_H_

#include <sqlite3.h>

#include <string>
#include <utility>

#include "sqlite_stmt.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge::sqlite {

inline KnowledgeError MakeError(KnowledgeErrorCode code, std::string message) {
  return KnowledgeError::Make(code, std::move(message), /*retryable=*/false);
}

// "<tag>: <the connection's last message>" ("no db" without a connection).
inline KnowledgeError DbError(const char* tag, sqlite3* db) {
  return MakeError(KnowledgeErrorCode::kInternal, std::string(tag) + ": " + ErrorMessage(db));
}

template <typename T>
KnowledgeStatusOr<T> Failure(KnowledgeError error) {
  return KnowledgeStatusOr<T>::Fail(std::move(error));
}

template <typename T>
KnowledgeStatusOr<T> DbFailure(const char* tag, sqlite3* db) {
  return Failure<T>(DbError(tag, db));
}

template <typename T>
KnowledgeStatusOr<T> NotFound(const char* message) {
  return Failure<T>(MakeError(KnowledgeErrorCode::kNotFound, message));
}

inline KnowledgeStatusOr<void> Success() { return KnowledgeStatusOr<void>(); }

template <typename T>
KnowledgeStatusOr<T> Success(T value) {
  return KnowledgeStatusOr<T>::Ok(std::move(value));
}

// Runs a prepared write: the prepare tag when it could not be prepared, the
// step tag when the step does not complete.
inline KnowledgeStatusOr<void> RunWrite(sqlite3* db, Stmt& stmt, const char* prepare_tag,
                                        const char* step_tag) {
  if (!stmt.ok()) return DbFailure<void>(prepare_tag, db);
  if (stmt.Step() != SQLITE_DONE) return DbFailure<void>(step_tag, db);
  return Success();
}

}  // namespace vexa::modules::knowledge::sqlite

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_STORE_ERRORS_H_
