// A second process for the store tests: opens the SQLite store on the given
// file and writes chunks of one document the way ingest does, while the test
// process uses the same file. Exits 0 when every write succeeded.
//
//   kr_store_child_writer <database> <tenant> <knowledge base> <document> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

using vexa::modules::knowledge::DocumentRow;
using vexa::modules::knowledge::SqliteKrStore;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <database> <tenant> <kb> <document> <count>\n", argv[0]);
    return 2;
  }
  const std::string tenant = argv[2];
  const std::string kb = argv[3];
  const std::string doc_id = argv[4];
  const int count = std::atoi(argv[5]);

  SqliteKrStore store;
  auto opened = store.Open(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error.message.c_str());
    return 1;
  }
  auto schema = store.EnsureSchema();
  if (!schema.ok()) {
    std::fprintf(stderr, "schema: %s\n", schema.error.message.c_str());
    return 1;
  }
  DocumentRow doc;
  doc.id = doc_id;
  doc.knowledge_base_id = kb;
  doc.source_id = "src-" + kb;
  doc.tenant_id = tenant;
  doc.status = "chunking";
  auto inserted = store.InsertDocument(doc);
  if (!inserted.ok()) {
    std::fprintf(stderr, "document: %s\n", inserted.error.message.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const std::string id = doc_id + "-" + std::to_string(i);
    const std::string text = "shared ledger entry written by " + id;
    auto chunk = store.InsertChunk(id, doc_id, kb, tenant, i, text, 1, "");
    auto fts = chunk.ok() ? store.InsertFts(text, id, doc_id, kb, tenant) : chunk;
    if (!fts.ok()) {
      std::fprintf(stderr, "chunk %d: %s\n", i, fts.error.message.c_str());
      return 1;
    }
  }
  auto status = store.UpdateDocumentStatus(doc_id, "indexed", "");
  if (!status.ok()) {
    std::fprintf(stderr, "status: %s\n", status.error.message.c_str());
    return 1;
  }
  return 0;
}
