// The store suite: behaviour every IKrStore implementation must show, written
// against the interface only. A backend instantiates it with
//
//   INSTANTIATE_TEST_SUITE_P(MyStore, KrStoreSuite, ::testing::Values(MyBackend()),
//                            KrStoreBackendName);
//
// and compiles kr_store_suite.cc into its test program. Where the stores
// differ on purpose, the backend says so through the flags below and the
// suite checks the backend's own answer.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_TESTS_KR_STORE_SUITE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_TESTS_KR_STORE_SUITE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "vexa/modules/knowledge/store/kr_store.h"

#include "ondrik/test_support/temp_dir.h"

namespace vexa::modules::knowledge::testing {

struct KrStoreBackend {
  std::string name;
  // A store on a fresh, empty database, opened and with its schema ensured.
  // `scratch` is an empty folder that lives as long as the store.
  std::function<std::unique_ptr<IKrStore>(const std::filesystem::path& scratch)> open_fresh;
  // A store that was built and never opened.
  std::function<std::unique_ptr<IKrStore>()> make_unopened;

  // Deleting a base that does not exist: success (SQLite) or not_found.
  bool missing_base_cascade_succeeds = true;
  // DeleteDocumentCascade("") is refused with "document_id required" (SQLite)
  // or matches nothing and succeeds.
  bool empty_document_id_refused = true;
  // Full-text rank order: ascending bm25 (SQLite) or descending ts_rank.
  bool rank_ascending = true;
  // The substring fallback ignores letter case beyond ASCII (ILIKE) or not.
  bool substring_ignores_unicode_case = false;
  // Text holding a NUL byte is stored whole (SQLite) or refused with
  // internal "<tag>: text holds a NUL byte" before any statement.
  bool nul_text_refused = false;
  // Short words such as "AI" are found by the ranked search itself and carry
  // a rank (ts_rank), or only by the substring fallback with rank 0 (FTS5
  // trigrams need three characters).
  bool short_words_ranked = false;
  // A query without a quoted phrase finds nothing (SQLite) or is searched
  // whole as plain words ("text*)(" finds "text").
  bool unquoted_query_searched_whole = false;
};

inline void PrintTo(const KrStoreBackend& backend, std::ostream* os) { *os << backend.name; }

inline std::string KrStoreBackendName(const ::testing::TestParamInfo<KrStoreBackend>& info) {
  return info.param.name;
}

// A folder under the system's temporary folder, removed with its contents.
using ScratchDir = ::ondrik::test_support::TempDir;

class KrStoreSuite : public ::testing::TestWithParam<KrStoreBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  IKrStore& store() { return *store_; }
  const KrStoreBackend& backend() const { return GetParam(); }

  // Writes a base of `tenant` with the given visibility and status.
  void AddBase(const std::string& id, const std::string& tenant,
               const std::string& visibility = "private", const std::string& status = "active",
               int64_t updated_at_ms = 1000);
  // Writes a document of the base, its source if needed, and `texts` as its
  // chunks, each with an object and an embedding, the way ingest does.
  void AddDocument(const std::string& doc_id, const std::string& kb_id, const std::string& tenant,
                   const std::vector<std::string>& texts, const std::string& status = "indexed",
                   int64_t created_at_ms = 1000);

  std::unique_ptr<ScratchDir> scratch_;
  std::unique_ptr<IKrStore> store_;
};

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_TESTS_KR_STORE_SUITE_H_
