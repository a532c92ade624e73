// Helpers shared by the PostgreSQL store's source files: the operation
// frame (lock, connection check, transaction, error conversion), parameter
// text, row conversions and the column lists of the stored records.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_PG_STORE_UTIL_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_PG_STORE_UTIL_H_

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pg_session.h"
#include "store_texts.h"
#include "vexa/modules/knowledge/store/kr_store_columns.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace vexa::modules::knowledge::pg {

inline KnowledgeError MakeError(KnowledgeErrorCode code, std::string message) {
  return KnowledgeError::Make(code, std::move(message), /*retryable=*/false);
}

template <typename T>
KnowledgeStatusOr<T> Failure(KnowledgeError error) {
  return KnowledgeStatusOr<T>::Fail(std::move(error));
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

// Parameter text of a value. libpq sends text parameters NUL-terminated, so
// text holding a NUL byte would be cut short silently: it is refused.
inline std::string Param(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw ConversionError("text holds a NUL byte");
  return text;
}
inline std::string Param(int32_t value) { return std::to_string(value); }
inline std::string Param(int64_t value) { return std::to_string(value); }
inline std::string Param(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, written.ptr);
}

// Reads a field of a row. Text: NULL reads as empty. Numbers: NULL reads as
// 0 where the column may be NULL, and is a conversion failure where it is
// declared NOT NULL.
inline void Read(const Value& value, bool /*not_null*/, std::string& out) {
  out = value.has_value() ? *value : std::string();
}

template <typename Number>
void ReadNumber(const Value& value, bool not_null, Number& out) {
  if (!value.has_value()) {
    if (not_null) throw ConversionError("NULL in a NOT NULL number column");
    out = Number{};
    return;
  }
  const char* begin = value->data();
  const char* end = begin + value->size();
  const auto parsed = std::from_chars(begin, end, out);
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    throw ConversionError("cannot read '" + *value + "' as a number");
  }
}
inline void Read(const Value& value, bool not_null, int32_t& out) {
  ReadNumber(value, not_null, out);
}
inline void Read(const Value& value, bool not_null, int64_t& out) {
  ReadNumber(value, not_null, out);
}
inline void Read(const Value& value, bool not_null, double& out) {
  ReadNumber(value, not_null, out);
}

inline bool DeclaredNotNull(const KrColumnSpec& spec) {
  return std::strstr(spec.constraint, "NOT NULL") != nullptr ||
         std::strstr(spec.constraint, "PRIMARY KEY") != nullptr;
}

// "$first,$first+1,..." (count placeholders), empty for count 0.
inline std::string BuildPgPlaceholderList(size_t count, size_t first) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '$';
    out += std::to_string(first + i);
  }
  return out;
}

// The column list of a record in table order: "id,tenant_id,...".
template <class Columns>
const std::string& ColumnNames() {
  static const std::string names = [] {
    std::string out;
    typename Columns::Record row;
    Columns::ForEach(row, [&](const KrColumnSpec& spec, auto&) {
      if (!out.empty()) out += ',';
      out += spec.name;
    });
    return out;
  }();
  return names;
}

template <class Columns>
size_t ColumnCount() {
  static const size_t count = [] {
    size_t n = 0;
    typename Columns::Record row;
    Columns::ForEach(row, [&](const KrColumnSpec&, auto&) { ++n; });
    return n;
  }();
  return count;
}

// "INSERT INTO <table>(<columns>) VALUES($1,...,$n)".
template <class Columns>
const std::string& InsertSql() {
  static const std::string sql = std::string("INSERT INTO ") + Columns::kTable + "(" +
                                 ColumnNames<Columns>() + ") VALUES(" +
                                 BuildPgPlaceholderList(ColumnCount<Columns>(), 1) + ")";
  return sql;
}

// "SELECT <columns> FROM <table>".
template <class Columns>
const std::string& SelectSql() {
  static const std::string sql =
      std::string("SELECT ") + ColumnNames<Columns>() + " FROM " + Columns::kTable;
  return sql;
}

// The record's fields as parameters, in column order.
template <class Columns>
std::vector<std::string> RecordParams(const typename Columns::Record& record) {
  std::vector<std::string> params;
  Columns::ForEach(
      record, [&](const KrColumnSpec&, const auto& member) { params.push_back(Param(member)); });
  return params;
}

// A row of the record's columns (from its first field on) into the record.
template <class Columns>
typename Columns::Record ReadRecord(const Row& row) {
  typename Columns::Record record;
  size_t index = 0;
  Columns::ForEach(record, [&](const KrColumnSpec& spec, auto& member) {
    if (index >= row.size()) throw ConversionError("row has too few columns");
    Read(row[index++], DeclaredNotNull(spec), member);
  });
  return record;
}

}  // namespace vexa::modules::knowledge::pg

namespace vexa::modules::knowledge {

template <typename T, typename Body>
KnowledgeStatusOr<T> PgKrStore::Run(const char* tag, bool read_only, Body&& body) const {
  ondrik::RecursiveMutexLock lock(mu_);
  if (connection_ == nullptr) {
    return pg::Failure<T>(
        pg::MakeError(KnowledgeErrorCode::kInternal, std::string(tag) + ": " + store_text::kNoDb));
  }
  try {
    if (unit_ != nullptr) {
      // Inside a unit: a read never commits, so its savepoint is rolled back
      // too (and with it any setting the read made for itself).
      pg::Transaction savepoint(*unit_);
      return body(savepoint);
    }
    pg::Transaction tx(*connection_, read_only ? pg::Transaction::Kind::kReadOnly
                                               : pg::Transaction::Kind::kReadWrite);
    return body(tx);
  } catch (const std::exception& error) {
    return pg::Failure<T>(PgErrorToKnowledgeError(tag, error));
  }
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_PG_STORE_UTIL_H_
