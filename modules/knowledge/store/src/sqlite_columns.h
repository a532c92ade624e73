// The SQLite forms of the stored records' column lists (kr_store_columns.h):
// table definitions, column lists, inserts, binds and reads. The SQL type of
// a column follows its field: text for strings, INTEGER for integers, REAL
// for doubles.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_SRC_SQLITE_COLUMNS_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_SRC_SQLITE_COLUMNS_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "sqlite_stmt.h"
#include "vexa/modules/knowledge/store/kr_store_columns.h"

namespace vexa::modules::knowledge::sqlite {

template <class Field>
constexpr const char* SqlType() {
  if constexpr (std::is_same_v<Field, std::string>) {
    return "TEXT";
  } else if constexpr (std::is_floating_point_v<Field>) {
    return "REAL";
  } else {
    static_assert(std::is_integral_v<Field>, "a column is text, an integer or a double");
    return "INTEGER";
  }
}

// "name TYPE constraint" of one column.
template <class Field>
std::string ColumnDefinition(const KrColumnSpec& spec) {
  std::string definition = std::string(spec.name) + " " + SqlType<Field>();
  if (spec.constraint[0] != '\0') definition += std::string(" ") + spec.constraint;
  return definition;
}

// "CREATE TABLE IF NOT EXISTS <table> (<definitions>)" without the columns
// added later; no final semicolon.
template <class Columns>
std::string CreateTableSql() {
  typename Columns::Record row;
  std::string definitions;
  Columns::ForEach(row, [&definitions](const KrColumnSpec& spec, const auto& field) {
    if (spec.added_later) return;
    if (!definitions.empty()) definitions += ",";
    definitions += ColumnDefinition<std::decay_t<decltype(field)>>(spec);
  });
  return std::string("CREATE TABLE IF NOT EXISTS ") + Columns::kTable + " (" + definitions + ")";
}

// "ALTER TABLE <table> ADD COLUMN <definition>" for each column added later,
// separated by ";". Each fails harmlessly on a table that has the column.
template <class Columns>
std::string AddLaterColumnsSql() {
  typename Columns::Record row;
  std::string sql;
  Columns::ForEach(row, [&sql](const KrColumnSpec& spec, const auto& field) {
    if (!spec.added_later) return;
    if (!sql.empty()) sql += ";";
    sql += std::string("ALTER TABLE ") + Columns::kTable + " ADD COLUMN " +
           ColumnDefinition<std::decay_t<decltype(field)>>(spec);
  });
  return sql;
}

// "a,b,c": every column in table order.
template <class Columns>
std::string ColumnNames() {
  typename Columns::Record row;
  std::string names;
  Columns::ForEach(row, [&names](const KrColumnSpec& spec, const auto&) {
    if (!names.empty()) names += ",";
    names += spec.name;
  });
  return names;
}

// "SELECT a,b,c FROM <table> ", to be followed by the statement's clauses;
// ReadColumns reads its rows.
template <class Columns>
std::string SelectSql() {
  return "SELECT " + ColumnNames<Columns>() + " FROM " + Columns::kTable + " ";
}

// "INSERT INTO <table>(a,b,c) VALUES(?,?,?)"; BindColumns binds it.
template <class Columns>
std::string InsertSql() {
  typename Columns::Record row;
  std::string marks;
  Columns::ForEach(
      row, [&marks](const KrColumnSpec&, const auto&) { marks += marks.empty() ? "?" : ",?"; });
  return std::string("INSERT INTO ") + Columns::kTable + "(" + ColumnNames<Columns>() +
         ") VALUES(" + marks + ")";
}

// Binds every column of `row` in table order from parameter `first` on;
// returns the next free parameter.
template <class Columns>
int BindColumns(Stmt& stmt, const typename Columns::Record& row, int first = 1) {
  int index = first;
  Columns::ForEach(row, [&stmt, &index](const KrColumnSpec&, const auto& field) {
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, std::string>) {
      stmt.Text(index, field);
    } else if constexpr (std::is_floating_point_v<Field>) {
      stmt.Double(index, field);
    } else if constexpr (sizeof(Field) > sizeof(int)) {
      stmt.Int64(index, field);
    } else {
      stmt.Int(index, field);
    }
    ++index;
  });
  return index;
}

// Reads every column in table order from result column `first` on. NULL
// reads as empty text, 0 or 0.0.
template <class Columns>
typename Columns::Record ReadColumns(const Stmt& stmt, int first = 0) {
  typename Columns::Record row;
  int index = first;
  Columns::ForEach(row, [&stmt, &index](const KrColumnSpec&, auto& field) {
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, std::string>) {
      field = stmt.ColumnText(index);
    } else if constexpr (std::is_floating_point_v<Field>) {
      field = stmt.ColumnDouble(index);
    } else if constexpr (sizeof(Field) > sizeof(int)) {
      field = stmt.ColumnInt64(index);
    } else {
      field = stmt.ColumnInt(index);
    }
    ++index;
  });
  return row;
}

}  // namespace vexa::modules::knowledge::sqlite

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_SRC_SQLITE_COLUMNS_H_
