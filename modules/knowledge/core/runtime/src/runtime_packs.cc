// Knowledge packs: export of one base as a pack folder or archive, import of
// a pack into a base under a conflict policy, and the sync checkpoints that
// let a large import continue over several calls.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "ondrik/platform/ignore_result.h"
#include "src/runtime_util.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_util::InvalidArgument;
using runtime_util::PermissionDenied;
using runtime_util::StringMember;

namespace {

constexpr const char* kCentralWins = "central_wins";
constexpr const char* kRejectStale = "reject_stale";

// `name` usable as one path component: "/", "\\" and ":" become "_".
std::string FlattenName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name;
}

// Pretty JSON as the runtime writes it: sorted keys, invalid UTF-8 replaced.
std::string DumpPretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}
std::string DumpCompact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes `bytes` over the file; false when it cannot be opened. Errors of a
// write to an opened file are not reported.
bool WriteWholeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return true;
}

bool ReadWholeFile(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The integer member `key`; `absent` when missing or not an integer.
int64_t Int64Member(const json& object, const char* key, int64_t absent) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return absent;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return value > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
  }
  return it->get<int64_t>();
}

// The text a document is exported as: its stored body, else its chunks in
// ordinal order joined by blank lines (empty when they cannot be listed).
std::string ExportText(const IKrStore& store, const DocumentRow& document) {
  if (!document.body.empty()) return document.body;
  KnowledgeStatusOr<std::vector<ChunkRow>> chunks = store.ListChunks(document.id);
  std::string text;
  if (!chunks.ok()) return text;
  for (size_t i = 0; i < chunks.value.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += chunks.value[i].text;
  }
  return text;
}

// The file an element names under `root`, or nothing when it must not be
// read: empty, absolute, with a ".." component, or (links followed) lying
// outside the root.
std::optional<fs::path> PackFileUnderRoot(const fs::path& root, const std::string& file) {
  if (file.empty()) return std::nullopt;
  const fs::path relative(file);
  if (relative.is_absolute() || relative.has_root_path()) return std::nullopt;
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_file = fs::weakly_canonical(root / relative, ec);
  if (ec) return std::nullopt;
  auto root_it = canonical_root.begin();
  auto file_it = canonical_file.begin();
  for (; root_it != canonical_root.end(); ++root_it, ++file_it) {
    // An empty last component stands for a trailing separator.
    if (root_it->empty() && std::next(root_it) == canonical_root.end()) break;
    if (file_it == canonical_file.end() || *root_it != *file_it) return std::nullopt;
  }
  return root / relative;
}

// Removes a folder with its contents when the owner leaves scope.
class FolderRemover {
 public:
  FolderRemover() = default;
  ~FolderRemover() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  void Set(fs::path path) { path_ = std::move(path); }

 private:
  fs::path path_;
};

// The settled content hashes of one import and where they are kept.
class Checkpoint {
 public:
  Checkpoint(const fs::path& folder, std::string kb_id, std::string pack_id, int64_t revision)
      : folder_(folder),
        path_(folder / (FlattenName(pack_id.empty() ? "anon" : pack_id) + "_" +
                        std::to_string(revision) + ".json")),
        kb_id_(std::move(kb_id)),
        pack_id_(std::move(pack_id)),
        revision_(revision) {}

  const fs::path& path() const { return path_; }
  bool Has(const std::string& hash) const { return done_.count(hash) != 0; }
  void Add(const std::string& hash) { done_.insert(hash); }

  // Seeds the done set from a matching file; the number of hashes taken,
  // or nothing when none were (absent, unreadable, foreign or malformed).
  std::optional<int32_t> Resume() {
    std::error_code ec;
    if (!fs::exists(path_, ec) || ec) return std::nullopt;
    std::string text;
    if (!ReadWholeFile(path_, text)) return std::nullopt;
    const json saved = runtime_util::ParseJsonQuietly(text);
    if (!saved.is_object()) return std::nullopt;
    if (StringMember(saved, "kb_id") != kb_id_ || StringMember(saved, "pack_id") != pack_id_ ||
        Int64Member(saved, "revision", -1) != revision_) {
      return std::nullopt;
    }
    auto hashes = saved.find("done_hashes");
    if (hashes == saved.end() || !hashes->is_array()) return std::nullopt;
    for (const json& hash : *hashes) {
      // Reading stops at a hash that is not a string; those before stay.
      if (!hash.is_string()) return std::nullopt;
      done_.insert(hash.get<std::string>());
    }
    return static_cast<int32_t>(done_.size());
  }

  // Writes the done set over the file; every error is ignored.
  void Write() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    json hashes = json::array();
    for (const std::string& hash : done_) hashes.push_back(hash);
    const json saved = {{"done_hashes", std::move(hashes)},
                        {"kb_id", kb_id_},
                        {"pack_id", pack_id_},
                        {"revision", revision_}};
    ondrik::IgnoreResult(WriteWholeFile(path_, DumpCompact(saved)),
                         "without a checkpoint a resumed import only repeats work");
  }

  void Remove() const {
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path folder_;
  fs::path path_;
  std::string kb_id_;
  std::string pack_id_;
  int64_t revision_;
  std::unordered_set<std::string> done_;
};

}  // namespace

KnowledgeStatusOr<ExportPackResult> KnowledgeRuntimeImpl::ExportPack(
    const ExportPackRequest& request) {
  using Result = KnowledgeStatusOr<ExportPackResult>;
  const std::string& kb_id = request.knowledge_base_id;
  if (kb_id.empty() || (request.output_dir.empty() && request.output_zip.empty())) {
    return Result::Fail(InvalidArgument("kb_id and output_dir|output_zip required"));
  }
  const Principal& principal = request.principal;
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, kb_id, AccessLevel::kRead);
  if (!access.ok()) return Result::Fail(std::move(access.error));
  KnowledgeStatusOr<KnowledgeBase> base = store_->GetBase(kb_id);
  if (!base.ok()) return Result::Fail(std::move(base.error));
  if (base.value.tenant_id != principal.tenant_id) {
    return Result::Fail(PermissionDenied("tenant mismatch"));
  }
  KnowledgeStatusOr<std::vector<DocumentRow>> documents =
      store_->ListDocuments(principal.tenant_id, kb_id);
  if (!documents.ok()) return Result::Fail(std::move(documents.error));

  int64_t revision = request.revision;
  if (revision <= 0) {
    KnowledgeStatusOr<SyncStateRow> stored = store_->GetSyncState(kb_id);
    revision = (stored.ok() ? stored.value.revision : 0) + 1;
  }
  const std::string pack_id = request.pack_id.empty() ? NewId("pack") : request.pack_id;

  const bool staged = request.output_dir.empty();
  fs::path folder;
  if (staged) {
    std::string name = FlattenName(pack_id);
    if (name == "." || name == "..") name = "_";
    folder = fs::path(config_.data_dir) / "pack_staging" / name;
  } else {
    folder = fs::path(request.output_dir);
  }
  std::error_code ec;
  fs::create_directories(folder / "documents", ec);

  json manifest = {{"version", 1},
                   {"pack_id", pack_id},
                   {"revision", revision},
                   {"tenant_id", principal.tenant_id},
                   {"knowledge_base_id", kb_id},
                   {"knowledge_base_name", base.value.name},
                   {"exported_at_ms", NowMs()},
                   {"documents", json::array()}};
  int32_t count = 0;
  for (const DocumentRow& document : documents.value) {
    const std::string text = ExportText(*store_, document);
    const std::string file = document.id + ".txt";
    if (!WriteWholeFile(folder / "documents" / file, text)) {
      return Result::Fail(
          runtime_util::Error(KnowledgeErrorCode::kInternal, "write document failed"));
    }
    manifest["documents"].push_back(
        {{"content_hash", document.content_hash.empty() ? Sha256Hex(text) : document.content_hash},
         {"file", "documents/" + file},
         {"id", document.id},
         {"mime", document.mime.empty() ? "text/plain" : document.mime},
         {"title", document.title}});
    ++count;
  }
  const fs::path manifest_path = folder / "manifest.json";
  if (!WriteWholeFile(manifest_path, DumpPretty(manifest))) {
    return Result::Fail(
        runtime_util::Error(KnowledgeErrorCode::kInternal, "write manifest failed"));
  }
  if (!request.output_zip.empty()) {
    KnowledgeStatusOr<void> zipped = ZipKnowledgePackDir(folder.string(), request.output_zip);
    if (!zipped.ok()) return Result::Fail(std::move(zipped.error));
    Count(KrCounter::kSyncZip);
  }
  if (staged) fs::remove_all(folder, ec);

  // Reading a base must not move its sync state: a reader's export could
  // otherwise set any revision and make every later import of it stale.
  if (RequireAccess(*store_, principal, kb_id, AccessLevel::kWrite).ok()) {
    SyncStateRow row;
    row.knowledge_base_id = kb_id;
    row.revision = revision;
    row.last_pack_id = pack_id;
    row.updated_at_ms = NowMs();
    ondrik::IgnoreResult(store_->UpsertSyncState(row),
                         "a failed sync-state write does not fail the export");
  }
  Count(KrCounter::kSyncExport);

  ExportPackResult result;
  result.pack_id = pack_id;
  result.revision = revision;
  result.document_count = count;
  result.manifest_path = staged ? request.output_zip : manifest_path.string();
  result.zip_path = request.output_zip;
  Audit("export_pack", principal,
        json{{"kb_id", kb_id},
             {"revision", revision},
             {"docs", count},
             {"pack_id", pack_id},
             {"zip", !request.output_zip.empty()}});
  return Result::Ok(std::move(result));
}

KnowledgeStatusOr<ImportPackResult> KnowledgeRuntimeImpl::ImportPack(
    const ImportPackRequest& request) {
  using Result = KnowledgeStatusOr<ImportPackResult>;
  if (request.pack_dir.empty()) return Result::Fail(InvalidArgument("pack_dir required"));
  const Principal& principal = request.principal;

  // Every exit removes the unzip folder, also when unpacking failed part way.
  FolderRemover unzip_folder;
  fs::path root(request.pack_dir);
  if (LooksLikeZipPackPath(request.pack_dir)) {
    root = fs::path(config_.data_dir) / "pack_unzip" / NewId("uz");
    unzip_folder.Set(root);
    KnowledgeStatusOr<void> unzipped = UnzipKnowledgePack(request.pack_dir, root.string());
    if (!unzipped.ok()) return Result::Fail(std::move(unzipped.error));
    Count(KrCounter::kSyncUnzip);
  }

  std::string manifest_text;
  if (!ReadWholeFile(root / "manifest.json", manifest_text)) {
    return Result::Fail(
        runtime_util::Error(KnowledgeErrorCode::kNotFound, "manifest.json missing"));
  }
  const json manifest = runtime_util::ParseJsonQuietly(manifest_text);
  if (!manifest.is_object()) {
    return Result::Fail(
        InvalidArgument("bad manifest bytes=" + std::to_string(manifest_text.size())));
  }
  const int64_t pack_revision = Int64Member(manifest, "revision", 0);
  const std::string pack_id = StringMember(manifest, "pack_id").value_or("");
  const std::string policy =
      request.conflict_policy.empty() ? kCentralWins : request.conflict_policy;
  const bool central_wins = policy == kCentralWins;

  ImportPackResult result;
  std::string target = request.knowledge_base_id;
  if (!target.empty()) {
    KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, target, AccessLevel::kWrite);
    if (!access.ok()) return Result::Fail(std::move(access.error));
  } else {
    CreateBaseRequest create;
    create.principal = principal;
    create.name = StringMember(manifest, "knowledge_base_name").value_or("imported");
    create.visibility = "private";
    KnowledgeStatusOr<KnowledgeBase> created = CreateBase(create);
    if (!created.ok()) return Result::Fail(std::move(created.error));
    target = created.value.id;
  }
  result.knowledge_base_id = target;

  KnowledgeStatusOr<SyncStateRow> local = store_->GetSyncState(target);
  const int64_t local_revision = local.ok() ? local.value.revision : 0;
  if ((central_wins || policy == kRejectStale) && pack_revision < local_revision) {
    Count(KrCounter::kSyncStale);
    if (!central_wins) {
      return Result::Fail(
          runtime_util::Error(KnowledgeErrorCode::kFailedPrecondition, "stale pack revision"));
    }
    Audit("import_pack_stale", principal,
          json{{"kb_id", target}, {"pack_rev", pack_revision}, {"local_rev", local_revision}});
    result.applied_revision = local_revision;
    result.stale_rejected = true;
    return Result::Ok(std::move(result));
  }

  auto documents = manifest.find("documents");
  if (documents == manifest.end() || !documents->is_array()) {
    return Result::Fail(InvalidArgument("manifest.documents required"));
  }

  Checkpoint checkpoint(fs::path(config_.data_dir) / "sync_checkpoints", target, pack_id,
                        pack_revision);
  if (request.resume) {
    if (std::optional<int32_t> taken = checkpoint.Resume()) {
      result.resumed_skipped = *taken;
      Count(KrCounter::kSyncResume);
    }
  }

  int32_t new_documents = 0;
  for (const json& element : *documents) {
    if (!element.is_object()) continue;
    const std::string title = StringMember(element, "title").value_or("");
    const std::optional<fs::path> file =
        PackFileUnderRoot(root, StringMember(element, "file").value_or(""));
    if (!file) continue;
    std::string text;
    if (!ReadWholeFile(*file, text)) continue;
    std::string hash = StringMember(element, "content_hash").value_or("");
    if (hash.empty()) hash = Sha256Hex(text);

    if (checkpoint.Has(hash)) {
      ++result.skipped;
      continue;
    }
    KnowledgeStatusOr<std::string> held =
        store_->FindDocumentByHash(principal.tenant_id, target, hash);
    if (held.ok() && !held.value.empty()) {
      checkpoint.Add(hash);
      ++result.skipped;
      checkpoint.Write();
      continue;
    }
    // The same-titled document is replaced only once its successor is in.
    std::string replaced_id;
    if (central_wins && !title.empty()) {
      KnowledgeStatusOr<std::string> same_title =
          store_->FindDocumentIdByTitle(principal.tenant_id, target, title);
      if (same_title.ok()) replaced_id = same_title.value;
    }

    IngestFileRequest ingest;
    ingest.principal = principal;
    ingest.knowledge_base_id = target;
    if (!title.empty()) {
      ingest.title = title;
    } else {
      ingest.title = StringMember(element, "id").value_or("doc");
    }
    ingest.mime = StringMember(element, "mime").value_or("text/plain");
    ingest.content_override = std::move(text);
    KnowledgeStatusOr<IngestJob> job = IngestFile(ingest);
    if (!job.ok()) continue;
    if (!replaced_id.empty() && job.value.document_id != replaced_id) {
      ondrik::IgnoreResult(store_->DeleteDocumentCascade(replaced_id),
                           "the imported document is in place either way");
      ++result.replaced;
    }
    ++result.imported;
    checkpoint.Add(hash);
    checkpoint.Write();
    ++new_documents;
    if (request.max_new_documents > 0 && new_documents >= request.max_new_documents) {
      result.incomplete = true;
      result.applied_revision = local_revision;
      Audit("import_pack_partial", principal,
            json{{"kb_id", target},
                 {"pack_id", pack_id},
                 {"imported", result.imported},
                 {"checkpoint", checkpoint.path().string()}});
      return Result::Ok(std::move(result));
    }
  }

  const int64_t applied = pack_revision > 0 ? pack_revision : local_revision + 1;
  SyncStateRow row;
  row.knowledge_base_id = target;
  row.revision = applied;
  row.last_pack_id = pack_id;
  row.updated_at_ms = NowMs();
  ondrik::IgnoreResult(store_->UpsertSyncState(row), "the documents are imported either way");
  result.applied_revision = applied;
  checkpoint.Remove();
  Count(KrCounter::kSyncImport);
  Audit("import_pack", principal,
        json{{"kb_id", target},
             {"revision", applied},
             {"imported", result.imported},
             {"skipped", result.skipped},
             {"replaced", result.replaced},
             {"resumed", result.resumed_skipped}});
  return Result::Ok(std::move(result));
}

}  // namespace vexa::modules::knowledge
