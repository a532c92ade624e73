// SqliteKrStore: the look-ups a retrieval makes for all of its full-text hits
// at once.
#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sqlite_read_pool.h"
#include "sqlite_stmt.h"
#include "sqlite_stmt_cache.h"
#include "store_errors.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

using sqlite::DbFailure;
using sqlite::PlaceholderList;
using sqlite::Stmt;
using sqlite::StmtCache;
using sqlite::Success;

// Runs `select_prefix` + "(?,...)" over the distinct ids in slices and puts
// column 0 -> column 1 of each row into `out`, the first row of a key
// winning. False when a statement cannot be prepared.
bool ReadPairs(StmtCache& statements, const char* select_prefix,
               const std::vector<std::string>& ids,
               std::unordered_map<std::string, std::string>& out) {
  return ForEachDistinctIdSlice(ids, [&](const std::vector<std::string>& slice) {
    Stmt stmt(statements, std::string(select_prefix) + "(" + PlaceholderList(slice.size()) + ")");
    if (!stmt.ok()) return false;
    for (std::size_t i = 0; i < slice.size(); ++i) stmt.Text(static_cast<int>(i + 1), slice[i]);
    while (stmt.Step() == SQLITE_ROW) out.emplace(stmt.ColumnText(0), stmt.ColumnText(1));
    return true;
  });
}

}  // namespace

KnowledgeStatusOr<IKrStore::HitDetails> SqliteKrStore::GetHitDetails(
    const std::vector<std::string>& chunk_ids, const std::vector<std::string>& document_ids) const {
  const sqlite::ReadLease reader = Reader();
  const sqlite::ReadSnapshot snapshot(reader);
  HitDetails details;
  // Per key, rows come in the order of the chunk index, as the single
  // look-up's "LIMIT 1" meets them, so the first object found is the same.
  if (!ReadPairs(reader.statements(), "SELECT chunk_id,id FROM knowledge_object WHERE chunk_id IN ",
                 chunk_ids, details.object_by_chunk)) {
    return DbFailure<HitDetails>("GetHitDetails", reader.db());
  }
  if (!ReadPairs(reader.statements(), "SELECT id,title FROM document WHERE id IN ", document_ids,
                 details.title_by_document)) {
    return DbFailure<HitDetails>("GetHitDetails", reader.db());
  }
  return Success(std::move(details));
}

}  // namespace vexa::modules::knowledge
