// The choice of store and the PostgreSQL connection string.
#include "vexa/modules/knowledge/runtime/store_backend.h"

#include <string_view>

#include "src/runtime_util.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

using VoidResult = KnowledgeStatusOr<void>;

// Stands in for the PostgreSQL store until that store is built: it never
// opens, so every operation answers as a closed store does.
class PendingPgKrStore final : public IKrStore {
 public:
  VoidResult Open(const std::string&) override {
    return VoidResult::Fail(
        runtime_util::Error(KnowledgeErrorCode::kUnimplemented, "postgres store not available"));
  }
  VoidResult EnsureSchema() override {
    return VoidResult::Fail(
        runtime_util::Error(KnowledgeErrorCode::kFailedPrecondition, "db not open"));
  }
  void Close() override {}

  VoidResult InsertBase(const KnowledgeBase&) override { return NoDb<void>("InsertBase"); }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const std::string&, bool) override {
    return NoDb<std::vector<KnowledgeBase>>("ListBases");
  }
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string&) override {
    return NoDb<KnowledgeBase>("GetBase");
  }
  VoidResult UpdateBase(const KnowledgeBase&) override { return NoDb<void>("UpdateBase"); }
  VoidResult DeleteKnowledgeBaseCascade(const std::string&) override {
    return NoDb<void>("DeleteKnowledgeBaseCascade");
  }
  VoidResult InsertAcl(const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&, const std::string&) override {
    return NoDb<void>("InsertAcl");
  }
  bool HasPermission(const Principal&, const std::string&, const std::string&) const override {
    return false;
  }
  VoidResult InsertSource(const std::string&, const std::string&, const std::string&,
                          const std::string&) override {
    return NoDb<void>("InsertSource");
  }
  VoidResult UpsertSource(const KnowledgeSource&) override { return NoDb<void>("UpsertSource"); }
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(const std::string&,
                                                              const std::string&,
                                                              bool) const override {
    return NoDb<std::vector<KnowledgeSource>>("ListSources");
  }
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListRemoteSources(
      const std::string&, const std::vector<std::string>&) const override {
    return {};
  }
  KnowledgeStatusOr<std::string> FindDocumentByHash(const std::string&, const std::string&,
                                                    const std::string&) const override {
    return NoDb<std::string>("FindDocumentByHash");
  }
  VoidResult InsertDocument(const DocumentRow&) override { return NoDb<void>("InsertDocument"); }
  KnowledgeStatusOr<DocumentRow> GetDocument(const std::string&) const override {
    return NoDb<DocumentRow>("GetDocument");
  }
  VoidResult UpdateDocumentStatus(const std::string&, const std::string&,
                                  const std::string&) override {
    return NoDb<void>("UpdateDocumentStatus");
  }
  VoidResult InsertChunk(const std::string&, const std::string&, const std::string&,
                         const std::string&, int, const std::string&, int,
                         const std::string&) override {
    return NoDb<void>("InsertChunk");
  }
  VoidResult InsertObject(const KnowledgeObject&) override { return NoDb<void>("InsertObject"); }
  VoidResult InsertFts(const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&) override {
    return NoDb<void>("InsertFts");
  }
  VoidResult InsertEmbedding(const std::string&, const std::string&, const std::string&, int,
                             const std::vector<float>&, int64_t) override {
    return NoDb<void>("InsertEmbedding");
  }
  VoidResult InsertJob(const IngestJob&) override { return NoDb<void>("InsertJob"); }
  VoidResult UpdateJob(const IngestJob&) override { return NoDb<void>("UpdateJob"); }
  KnowledgeStatusOr<IngestJob> GetJob(const std::string&) const override {
    return NoDb<IngestJob>("GetJob");
  }
  KnowledgeStatusOr<std::vector<FtsHit>> FtsSearch(const std::string&,
                                                   const std::vector<std::string>&,
                                                   const std::string&, int) const override {
    return NoDb<std::vector<FtsHit>>("FtsSearch");
  }
  KnowledgeStatusOr<std::vector<EmbRow>> LoadEmbeddings(const std::string&,
                                                        const std::vector<std::string>&,
                                                        int) const override {
    return NoDb<std::vector<EmbRow>>("LoadEmbeddings");
  }
  KnowledgeStatusOr<int64_t> CountEmbeddings(const std::string&,
                                             const std::vector<std::string>&) const override {
    return NoDb<int64_t>("CountEmbeddings");
  }
  KnowledgeStatusOr<KnowledgeObject> GetObject(const std::string&) const override {
    return NoDb<KnowledgeObject>("GetObject");
  }
  KnowledgeStatusOr<std::string> FindObjectIdByChunk(const std::string&) const override {
    return NoDb<std::string>("FindObjectIdByChunk");
  }
  VoidResult DeleteDocumentCascade(const std::string&) override {
    return NoDb<void>("DeleteDocumentCascade");
  }
  KnowledgeStatusOr<std::vector<DocumentRow>> ListDocuments(const std::string&,
                                                            const std::string&) const override {
    return NoDb<std::vector<DocumentRow>>("ListDocuments");
  }
  KnowledgeStatusOr<std::vector<ChunkRow>> ListChunks(const std::string&) const override {
    return NoDb<std::vector<ChunkRow>>("ListChunks");
  }
  KnowledgeStatusOr<std::string> FindDocumentIdByTitle(const std::string&, const std::string&,
                                                       const std::string&) const override {
    return NoDb<std::string>("FindDocumentIdByTitle");
  }
  KnowledgeStatusOr<SyncStateRow> GetSyncState(const std::string&) const override {
    return NoDb<SyncStateRow>("GetSyncState");
  }
  VoidResult UpsertSyncState(const SyncStateRow&) override { return NoDb<void>("UpsertSyncState"); }
  VoidResult IncrQuota(const std::string&, const std::string&, const char*) override {
    return NoDb<void>("IncrQuota");
  }
  int GetQuota(const std::string&, const std::string&, const char*) const override { return 0; }
  bool FtsAvailable() const override { return false; }
  VoidResult DeleteAclGrants(const std::string&, const std::string&, const std::string&) override {
    return NoDb<void>("DeleteAclGrants");
  }
  // No version: readers never cache what this store answers.
  KnowledgeStatusOr<std::string> ContentVersion() const override {
    return NoDb<std::string>("ContentVersion");
  }

 private:
  template <typename T>
  static KnowledgeStatusOr<T> NoDb(const char* tag) {
    return KnowledgeStatusOr<T>::Fail(
        runtime_util::Error(KnowledgeErrorCode::kInternal, std::string(tag) + ": no db"));
  }
};

// Characters that would change the meaning of a connection URI if they
// stood unescaped in its user, password or database part.
bool IsReservedInDsn(unsigned char c) {
  switch (c) {
    case ':':
    case '@':
    case '/':
    case '?':
    case '#':
    case '%':
    case ' ':
      return true;
    default:
      return false;
  }
}

std::string PercentEncodeDsnPart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsReservedInDsn(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

}  // namespace

std::string NormalizeStoreBackend(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "postgresql") return "postgres";
  return name;
}

bool IsPostgresStoreBackend(const std::string& name) {
  return NormalizeStoreBackend(name) == "postgres";
}

std::string ResolvePostgresDsn(const KnowledgeRuntimeConfig& config) {
  if (!config.postgres_dsn.empty()) return config.postgres_dsn;
  if (config.postgres_host.empty() || config.postgres_user.empty() || config.postgres_db.empty()) {
    return "";
  }
  std::string dsn = "postgresql://" + PercentEncodeDsnPart(config.postgres_user);
  if (!config.postgres_password.empty()) {
    dsn += ":" + PercentEncodeDsnPart(config.postgres_password);
  }
  dsn += "@" + config.postgres_host + ":" + std::to_string(config.postgres_port) + "/" +
         PercentEncodeDsnPart(config.postgres_db);
  return dsn;
}

std::unique_ptr<IKrStore> MakeKrStore(const KnowledgeRuntimeConfig& config) {
  if (IsPostgresStoreBackend(config.kr_store_backend)) {
    return std::make_unique<PendingPgKrStore>();
  }
  return NewSqliteKrStore();
}

}  // namespace vexa::modules::knowledge
