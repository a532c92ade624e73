// Creation, schema set-up and counters of the in-process runtime.
#include <filesystem>
#include <system_error>
#include <utility>

#include "src/runtime/runtime_util.h"
#include "vexa/modules/knowledge/core/runtime_impl.h"
#include "vexa/modules/knowledge/core/store_backend.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kAbiVersion = 1;

// Indexed by the numeric value of KrCounter, so the order must follow that enum. A surplus name
// fails to compile, but a name too few leaves a null pointer at the end without an error.
constexpr const char* kCounterNames[kKrCounterCount] = {
    "kr_bases_created",     "kr_sources_registered", "kr_ingest_ok",
    "kr_ingest_idempotent", "kr_ingest_rejected",    "kr_chunks",
    "kr_retrieve",          "kr_retrieve_degraded",  "kr_rerank_ok",
    "kr_rerank_fail",       "kr_agentic_retrieve",   "kr_graph_expand",
    "kr_remote_ok",         "kr_remote_fail",        "kr_cloud_proxy_ok",
    "kr_cloud_proxy_fail",  "kr_vector_scale_warn",  "kr_vector_scan_capped",
    "kr_vector_ann_hits",   "kr_vector_ann_rebuild", "kr_quota_exceeded",
    "kr_audit_events",      "kr_audit_upload_ok",    "kr_audit_upload_fail",
    "kr_sync_export",       "kr_sync_import",        "kr_sync_stale",
    "kr_sync_zip",          "kr_sync_unzip",         "kr_sync_resume",
};

// Creates `path` with its parents. Failures are ignored on purpose: an
// unusable folder shows up as the store's open or schema error.
void CreateFoldersQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

}  // namespace

// An out-of-range value gives an empty string, not null, so the result can go straight into a
// string or a JSON key.
const char* KrCounterName(KrCounter counter) {
  const int index = static_cast<int>(counter);
  if (index < 0 || index >= kKrCounterCount) return "";
  return kCounterNames[index];
}

IKnowledgeRuntime::~IKnowledgeRuntime() = default;

// The store is built from the member config_, not from the parameter. Members are initialised in
// the order of their declaration, so config_ must stay declared before store_ and the two audit
// settings.
KnowledgeRuntimeImpl::KnowledgeRuntimeImpl(const KnowledgeRuntimeConfig& config,
                                           KnowledgeRuntimeDependencies deps)
    : config_(config),
      deps_(std::move(deps)),
      store_(MakeKrStore(config_)),
      audit_enabled_(config_.audit_enabled),
      audit_retrieve_every_(config_.audit_retrieve_every) {}

// Destroys the store first, while the configuration, the dependencies and the counters still
// exist.
KnowledgeRuntimeImpl::~KnowledgeRuntimeImpl() { store_.reset(); }

int32_t KnowledgeRuntimeImpl::AbiVersion() { return kAbiVersion; }

// Opens the store and then asks it for its schema, and returns the first failure unchanged.
// PostgreSQL needs only a connection string and returns early; the file-based store first gets its
// folders, so those are not created for PostgreSQL.
KnowledgeStatusOr<void> KnowledgeRuntimeImpl::EnsureSchema() {
  if (IsPostgresStoreBackend(config_.kr_store_backend)) {
    const std::string dsn = ResolvePostgresDsn(config_);
    // Checked before Open, so missing settings come back as an invalid argument rather than as a
    // connection error.
    if (dsn.empty()) {
      return KnowledgeStatusOr<void>::Fail(runtime_util::InvalidArgument(
          "knowledge_runtime.postgres_dsn (or postgres_host/user/db) required"));
    }
    KnowledgeStatusOr<void> opened = store_->Open(dsn);
    if (!opened.ok()) return opened;
    return store_->EnsureSchema();
  }

  // Paths are UTF-8 narrow strings; an empty data_dir makes every path
  // relative to the working folder.
  std::string db_path;
  // Building paths can throw, for example on a failed conversion or allocation. The catch turns
  // this into a status, so callers see a kInternal error that starts with "data_dir: ".
  try {
    const fs::path data_dir(config_.data_dir);
    CreateFoldersQuietly(data_dir);
    // The default is written back to config_, so later readers of the configuration see the real
    // inbox. It must match the default in IngestPathRulesFor, or files dropped in this folder
    // would be judged against another one.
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
  return store_->EnsureSchema();
}

// The value indexes the array without the range check of KrCounterName, so it must be a real
// counter and not kKrCounterCount. The atomic addition lets threads count without a lock.
void KnowledgeRuntimeImpl::Count(KrCounter counter, int64_t by) {
  counters_[static_cast<int>(counter)].fetch_add(by, std::memory_order_seq_cst);
}

int64_t KnowledgeRuntimeImpl::CounterValue(KrCounter counter) const {
  return counters_[static_cast<int>(counter)].load(std::memory_order_seq_cst);
}

std::unique_ptr<IKnowledgeRuntime> CreateKnowledgeRuntime(const KnowledgeRuntimeConfig& config,
                                                          KnowledgeRuntimeDependencies deps) {
  return std::make_unique<KnowledgeRuntimeImpl>(config, std::move(deps));
}

}  // namespace vexa::modules::knowledge
