// The shared store suite's backend for the PostgreSQL store, on whichever
// server `fresh_dsn` prepares: it returns the connection string of an empty
// database for each test (empty, after recording a failure, when there is
// no server).
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_STORE_BACKEND_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_STORE_BACKEND_H_

#include <functional>
#include <string>
#include <utility>

#include "kr_store_suite.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace vexa::modules::knowledge::testing {

inline KrStoreBackend PgStoreBackend(std::string name, std::function<std::string()> fresh_dsn) {
  KrStoreBackend backend;
  backend.name = std::move(name);
  backend.open_fresh = [fresh_dsn](const std::filesystem::path&) -> std::unique_ptr<IKrStore> {
    const std::string dsn = fresh_dsn();
    if (dsn.empty()) return nullptr;
    auto store = NewPgKrStore();
    auto opened = store->Open(dsn);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error.message;
      return nullptr;
    }
    auto schema = store->EnsureSchema();
    if (!schema.ok()) {
      ADD_FAILURE() << schema.error.message;
      return nullptr;
    }
    return store;
  };
  backend.make_unopened = [] { return NewPgKrStore(); };
  // Where this store answers differently from the SQLite store.
  backend.missing_base_cascade_succeeds = false;
  backend.empty_document_id_refused = false;
  backend.substring_ignores_unicode_case = true;
  backend.nul_text_refused = true;
  backend.short_words_ranked = true;
  backend.unquoted_query_searched_whole = true;
  return backend;
}

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_STORE_BACKEND_H_
