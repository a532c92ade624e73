// A runtime on a scratch data folder with a real SQLite store, one base and
// its owner, plus a second SQLite connection that records every job-row
// change (through a trigger) and reads rows for the tests.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_TEST_FIXTURE_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_TEST_FIXTURE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/runtime/runtime_impl.h"

struct sqlite3;

namespace vexa::modules::knowledge::ingest_testing {

// One recorded state of a job row.
struct JobState {
  std::string id;
  std::string phase;
  double progress = 0.0;
  std::string error;
  std::string document_id;
};

class IngestFixture {
 public:
  // `adjust` changes the configuration before the runtime is built.
  explicit IngestFixture(std::shared_ptr<IKrEmbeddingClient> client = nullptr,
                         const std::function<void(KnowledgeRuntimeConfig&)>& adjust = {});
  ~IngestFixture();
  IngestFixture(const IngestFixture&) = delete;
  IngestFixture& operator=(const IngestFixture&) = delete;

  KnowledgeRuntimeImpl& runtime() { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Principal& owner() const { return owner_; }
  const std::string& base_id() const { return base_id_; }
  // Creates a further base of the owner.
  std::string CreateBase(const std::string& name);

  // A request of the owner on the fixture's base.
  IngestFileRequest Request() const;
  // IngestFile of an inline text on the fixture's base.
  KnowledgeStatusOr<IngestJob> IngestText(const std::string& text,
                                          const std::string& path = "note.txt");

  // Every state the job rows went through, in order (insert included).
  std::vector<JobState> JobHistory() const;
  // The states of one job.
  std::vector<JobState> JobHistory(const std::string& job_id) const;
  int64_t CountRows(const std::string& table) const;
  // metadata_json of the document's chunks in ordinal order.
  std::vector<std::string> ChunkMetadata(const std::string& document_id) const;
  // (model_id, dim) of every embedding row, in chunk ordinal order.
  std::vector<std::pair<std::string, int>> Embeddings(const std::string& document_id) const;
  int64_t Counter(const char* name) { return runtime_->Metrics().at(name).get<int64_t>(); }
  // Parsed lines of audit.jsonl.
  std::vector<nlohmann::json> AuditEvents() const;
  std::vector<nlohmann::json> AuditEvents(const std::string& event) const;

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<KnowledgeRuntimeImpl> runtime_;
  sqlite3* db_ = nullptr;
  Principal owner_;
  std::string base_id_;
};

}  // namespace vexa::modules::knowledge::ingest_testing

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_INGEST_TEST_FIXTURE_H_
