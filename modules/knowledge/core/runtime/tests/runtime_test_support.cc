/*
 * Builds what the runtime tests share: principals, configurations and a fixture that joins an
 * in-process runtime to a second store on the same data folder. Bases are created through the
 * runtime itself, while sources, documents, chunks and objects are inserted straight through the
 * store, so a test gets indexed rows without running ingestion. A base has to exist first, because
 * seeding copies its id and tenant into every row.
 */
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge::testing {

namespace fs = std::filesystem;

Principal MakePrincipal(const std::string& tenant, const std::string& user,
                        std::vector<std::string> roles) {
  Principal principal;
  principal.tenant_id = tenant;
  principal.user_id = user;
  principal.roles = std::move(roles);
  return principal;
}

KnowledgeRuntimeConfig ConfigFor(const fs::path& data_dir) {
  KnowledgeRuntimeConfig config;
  config.data_dir = data_dir.string();
  config.audit_enabled = true;
  config.audit_upload_url.clear();
  return config;
}

// Checks use EXPECT here and in the helpers below because the ASSERT macros return without a
// value, which neither a constructor nor a value-returning function can do. A failed step is
// therefore recorded and the code carries on.
RuntimeFixture::RuntimeFixture(KnowledgeRuntimeConfig config)
    : data_dir_(config.data_dir),
      runtime_(std::make_unique<KnowledgeRuntimeImpl>(config, KnowledgeRuntimeDependencies())) {
  const KnowledgeStatusOr<void> schema = runtime_->EnsureSchema();
  EXPECT_TRUE(schema.ok()) << schema.error.message;
  const std::string db = (data_dir_ / "edge.sqlite").string();
  EXPECT_TRUE(seed_.Open(db).ok());
  EXPECT_TRUE(seed_.EnsureSchema().ok());
}

std::vector<std::string> RuntimeFixture::AuditLines() const {
  std::vector<std::string> lines;
  // A missing file leaves the stream failed, so the loop never runs. A final newline adds no empty
  // line at the end.
  std::ifstream in(data_dir_ / "audit.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

KnowledgeBase RuntimeFixture::CreateBase(const Principal& owner, const std::string& name,
                                         const std::string& visibility, const std::string& id) {
  CreateBaseRequest request;
  request.principal = owner;
  request.name = name;
  request.visibility = visibility;
  request.knowledge_base_id = id;
  KnowledgeStatusOr<KnowledgeBase> created = runtime_->CreateBase(request);
  EXPECT_TRUE(created.ok()) << created.error.message;
  return created.value;
}

DocumentRow RuntimeFixture::SeedDocument(const KnowledgeBase& base, const std::string& doc_id,
                                         const std::vector<std::string>& chunk_texts,
                                         const std::vector<std::string>& metadata,
                                         const std::string& uri) {
  // Ids derive from doc_id: "d1" with two chunks gives src_d1, d1_chk0, d1_chk1, d1_obj0 and
  // d1_obj1. Use a fresh doc_id for each document, or the ids repeat.
  const std::string source_id = "src_" + doc_id;
  EXPECT_TRUE(seed_.InsertSource(source_id, base.id, base.tenant_id, "seeded").ok());
  DocumentRow doc;
  doc.id = doc_id;
  doc.knowledge_base_id = base.id;
  doc.source_id = source_id;
  doc.tenant_id = base.tenant_id;
  doc.title = "Title of " + doc_id;
  doc.mime = "text/plain";
  doc.uri = uri;
  doc.byte_size = 42;
  // Hashes the id rather than the body, which is the same for all seeded documents, so different
  // ids get different hashes.
  doc.content_hash = Sha256Hex(doc_id);
  doc.status = "indexed";
  doc.created_at_ms = 1000;
  doc.updated_at_ms = 2000;
  doc.body = "body";
  EXPECT_TRUE(seed_.InsertDocument(doc).ok());
  for (size_t i = 0; i < chunk_texts.size(); ++i) {
    const std::string chunk_id = doc_id + "_chk" + std::to_string(i);
    // Chunks beyond the end of the metadata list get an empty string; surplus metadata entries are
    // ignored.
    const std::string meta = i < metadata.size() ? metadata[i] : "";
    EXPECT_TRUE(seed_
                    .InsertChunk(chunk_id, doc_id, base.id, base.tenant_id, static_cast<int>(i),
                                 chunk_texts[i], 1, meta)
                    .ok());
    KnowledgeObject object;
    object.id = doc_id + "_obj" + std::to_string(i);
    object.knowledge_base_id = base.id;
    object.source_id = source_id;
    object.tenant_id = base.tenant_id;
    object.type = "passage";
    object.title = doc.title;
    object.text = chunk_texts[i];
    object.document_id = doc_id;
    object.chunk_id = chunk_id;
    object.created_at_ms = 1000;
    EXPECT_TRUE(seed_.InsertObject(object).ok());
  }
  return doc;
}

}  // namespace vexa::modules::knowledge::testing
