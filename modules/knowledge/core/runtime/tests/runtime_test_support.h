// Fixtures for the in-process runtime's tests: a scratch data folder, a
// runtime on it, a second store on the same file for seeding rows that later
// pipelines write; the loopback HTTP peers come from loopback_peer.h.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_TEST_SUPPORT_H_

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_peer.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

#include "ondrik/test_support/temp_dir.h"

namespace vexa::modules::knowledge {

// Reaches the runtime's private members from tests.
struct KnowledgeRuntimeTestAccess {
  static void Audit(KnowledgeRuntimeImpl& rt, const char* event, const Principal& principal,
                    nlohmann::json detail) {
    rt.Audit(event, principal, std::move(detail));
  }
  static KnowledgeStatusOr<void> CheckIngestQuota(KnowledgeRuntimeImpl& rt,
                                                  const Principal& principal,
                                                  const std::string& kb_id) {
    return rt.CheckIngestQuota(principal, kb_id);
  }
  static void UseDailyQuota(KnowledgeRuntimeImpl& rt, const std::string& tenant,
                            const char* field) {
    rt.UseDailyQuota(tenant, field);
  }
  static const KnowledgeRuntimeConfig& Config(const KnowledgeRuntimeImpl& rt) { return rt.config_; }
};

namespace testing {

// A folder under the system's temporary folder, removed with its contents.
using ScratchFolder = ::ondrik::test_support::TempDir;

Principal MakePrincipal(const std::string& tenant, const std::string& user,
                        std::vector<std::string> roles = {});

// A configuration on `data_dir` with auditing on and no upload.
KnowledgeRuntimeConfig ConfigFor(const std::filesystem::path& data_dir);

// An in-process runtime whose schema is ensured, plus a second store on the
// same database file for seeding and inspecting rows.
class RuntimeFixture {
 public:
  explicit RuntimeFixture(KnowledgeRuntimeConfig config);
  explicit RuntimeFixture(const std::filesystem::path& data_dir)
      : RuntimeFixture(ConfigFor(data_dir)) {}

  KnowledgeRuntimeImpl& runtime() { return *runtime_; }
  SqliteKrStore& seed() { return seed_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  int64_t Counter(const char* name) { return runtime_->Metrics().at(name).get<int64_t>(); }
  // The lines of audit.jsonl (empty when the file does not exist).
  std::vector<std::string> AuditLines() const;

  // Creates a base through the runtime; fails the test on error.
  KnowledgeBase CreateBase(const Principal& owner, const std::string& name,
                           const std::string& visibility = "private", const std::string& id = "");
  // Seeds an indexed document with `chunk_texts` as chunks (metadata in
  // `metadata`, one per chunk or none), each with its object.
  DocumentRow SeedDocument(const KnowledgeBase& base, const std::string& doc_id,
                           const std::vector<std::string>& chunk_texts,
                           const std::vector<std::string>& metadata = {},
                           const std::string& uri = "");

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<KnowledgeRuntimeImpl> runtime_;
  SqliteKrStore seed_;
};

}  // namespace testing
}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_TEST_SUPPORT_H_
