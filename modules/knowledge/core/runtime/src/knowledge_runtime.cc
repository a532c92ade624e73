// Creation, schema set-up and counters of the in-process runtime.
#include <filesystem>
#include <system_error>
#include <utility>

#include "src/runtime_util.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"
#include "vexa/modules/knowledge/runtime/store_backend.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kAbiVersion = 1;

// Creates `path` with its parents. Failures are ignored on purpose: an
// unusable folder shows up as the store's open or schema error.
void CreateFoldersQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

}  // namespace

KnowledgeRuntimeImpl::KnowledgeRuntimeImpl(const KnowledgeRuntimeConfig& config,
                                           KnowledgeRuntimeDependencies deps)
    : config_(config),
      deps_(std::move(deps)),
      store_(MakeKrStore(config_)),
      audit_enabled_(config_.audit_enabled) {}

KnowledgeRuntimeImpl::~KnowledgeRuntimeImpl() { store_.reset(); }

int32_t KnowledgeRuntimeImpl::AbiVersion() { return kAbiVersion; }

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::EnsureSchema() {
  if (IsPostgresStoreBackend(config_.kr_store_backend)) {
    const std::string dsn = ResolvePostgresDsn(config_);
    if (dsn.empty()) {
      return KnowledgeStatusOr<void>::Fail(runtime_util::InvalidArgument(
          "knowledge_runtime.postgres_dsn (or postgres_host/user/db) required"));
    }
    KnowledgeStatusOr<void> opened = store_->Open(dsn);
    if (!opened.ok()) return opened;
    KnowledgeStatusOr<void> schema = store_->EnsureSchema();
    if (!schema.ok()) return schema;
    // Ingests that died on this database, as on a SQLite file below.
    ondrik::MutexLock lock(mu_);
    CleanUpInterruptedIngestsLocked();
    return schema;
  }

  // Paths are UTF-8 narrow strings; an empty data_dir makes every path
  // relative to the working folder.
  std::string db_path;
  try {
    const fs::path data_dir(config_.data_dir);
    CreateFoldersQuietly(data_dir);
    if (config_.inbox_dir.empty()) config_.inbox_dir = (data_dir / "inbox").string();
    CreateFoldersQuietly(fs::path(config_.inbox_dir));
    CreateFoldersQuietly(data_dir / "blobs");
    db_path = (data_dir / "edge.sqlite").string();
  } catch (const std::exception& e) {
    return KnowledgeStatusOr<void>::Fail(
        runtime_util::Error(KnowledgeErrorCode::kInternal, std::string("data_dir: ") + e.what()));
  }
  KnowledgeStatusOr<void> opened = store_->Open(db_path);
  if (!opened.ok()) return opened;
  KnowledgeStatusOr<void> schema = store_->EnsureSchema();
  if (!schema.ok()) return schema;
  // Ingests of an earlier run that died on this data folder.
  ondrik::MutexLock lock(mu_);
  CleanUpInterruptedIngestsLocked();
  return schema;
}

void KnowledgeRuntimeImpl::Count(KrCounter counter, int64_t by) { counters_.Add(counter, by); }

int64_t KnowledgeRuntimeImpl::CounterValue(KrCounter counter) const {
  return counters_.Value(counter);
}

KrPipelineContext KnowledgeRuntimeImpl::PipelineContext() {
  return KrPipelineContext{
      config_,
      *store_,
      deps_.embedding_client.get(),
      deps_.rerank_client.get(),
      counters_,
      [this](const char* event, const Principal& principal, nlohmann::json detail) {
        Audit(event, principal, std::move(detail));
      },
      [] { return LocalDayKey(); },
      [this](const RetrievalTrace& trace) { WriteTraceFile(config_.data_dir, trace); },
  };
}

std::unique_ptr<IKnowledgeRuntime> CreateKnowledgeRuntime(const KnowledgeRuntimeConfig& config,
                                                          KnowledgeRuntimeDependencies deps) {
  return std::make_unique<KnowledgeRuntimeImpl>(config, std::move(deps));
}

}  // namespace vexa::modules::knowledge
