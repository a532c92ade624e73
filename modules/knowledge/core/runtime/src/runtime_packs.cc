// Knowledge packs: export of one base as a pack folder or archive, import of
// a pack into a base under a conflict policy, and the sync checkpoints that
// let a large import continue over several calls.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A configured byte bound: `fallback` when 0 or less.
uint64_t Bound(int64_t configured, uint64_t fallback) {
  return configured > 0 ? static_cast<uint64_t>(configured) : fallback;
}

enum class BoundedRead { kRead, kUnreadable, kTooLarge };

// Reads a regular file of at most `max_bytes` (below 0: any size). The size
// is checked before reading and again while reading, so a file that grows
// meanwhile is not taken whole either.
BoundedRead ReadFileUpTo(const fs::path& path, int64_t max_bytes, std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return BoundedRead::kUnreadable;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return BoundedRead::kUnreadable;
  if (max_bytes >= 0 && size > static_cast<uintmax_t>(max_bytes)) return BoundedRead::kTooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return BoundedRead::kUnreadable;
  bytes.clear();
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<size_t>(in.gcount()));
    if (max_bytes >= 0 && bytes.size() > static_cast<uint64_t>(max_bytes)) {
      return BoundedRead::kTooLarge;
    }
  }
  return in.bad() ? BoundedRead::kUnreadable : BoundedRead::kRead;
}

// A manifest is an object of documents, each an object of strings: a
// container nested deeper than a document's member ends the parse, and
// what lies inside such a member is dropped, so it cannot fill memory.
constexpr size_t kManifestMaxDepth = 4;
// Most elements of "documents" one manifest may list.
constexpr size_t kManifestMaxDocuments = 100000;

// Reads a manifest event by event into a value that holds only what the
// import reads: members of the top object and of document objects that the
// format does not name are dropped as they are read, and so is anything
// inside a document's member. A container deeper than that, or more than
// kManifestMaxDocuments documents, ends the read. (The library's parser
// callbacks would do the dropping, but rescan a container at each end of
// one of its elements: quadratic in the number of documents.)
class ManifestReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  enum class Outcome { kRead, kNotJson, kTooDeep, kTooLarge };

  Outcome Read(const std::string& text) {
    const bool read = json::sax_parse(text, this, json::input_format_t::json, true, false);
    if (read) return Outcome::kRead;
    return outcome_ == Outcome::kRead ? Outcome::kNotJson : outcome_;
  }
  json& value() { return value_; }

  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(number_integer_t v) { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(v); }
  bool string(string_t& v) { return Scalar(std::move(v)); }
  bool binary(binary_t& v) { return Scalar(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& name) {
    static const std::unordered_set<std::string> kTopKeys = {
        "documents", "exported_at_ms", "knowledge_base_id", "knowledge_base_name",
        "pack_id",   "revision",       "tenant_id",         "version"};
    static const std::unordered_set<std::string> kDocumentKeys = {"content_hash", "file", "id",
                                                                  "mime", "title"};
    const size_t depth = open_.size();
    key_ = std::move(name);
    key_kept_ = depth == 1   ? kTopKeys.count(key_) != 0
                : depth == 3 ? kDocumentKeys.count(key_) != 0
                             : depth < kManifestMaxDepth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Where a value read now goes: null when it is dropped.
  json* Place(json value) {
    if (open_.empty()) {
      value_ = std::move(value);
      return &value_;
    }
    json* parent = open_.back();
    if (parent == nullptr || open_.size() >= kManifestMaxDepth) return nullptr;
    if (parent->is_object()) {
      if (!key_kept_) return nullptr;
      json& member = (*parent)[key_];
      member = std::move(value);
      return &member;
    }
    // An array's earlier elements are closed by now, so nothing points
    // into the storage this may move.
    parent->push_back(std::move(value));
    return &parent->back();
  }
  // Counts a kept element of a member of the top object ("documents").
  bool CountDocument() {
    if (open_.size() != 2 || open_.back() == nullptr) return true;
    if (++documents_ <= kManifestMaxDocuments) return true;
    outcome_ = Outcome::kTooLarge;
    return false;
  }
  bool Scalar(json value) {
    if (!CountDocument()) return false;
    Place(std::move(value));
    return true;
  }
  bool Open(json container) {
    if (open_.size() >= kManifestMaxDepth) {
      outcome_ = Outcome::kTooDeep;
      return false;
    }
    if (!CountDocument()) return false;
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  json value_;
  std::vector<json*> open_;
  std::string key_;
  bool key_kept_ = true;
  size_t documents_ = 0;
  Outcome outcome_ = Outcome::kRead;
};

// Whether anything, a dangling link included, is at `path`.
bool PathTaken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  return ec || fs::exists(status);
}

// `path` without "." parts and without a trailing separator.
fs::path OutputPath(const std::string& path) {
  fs::path normal = fs::path(path).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// A sibling of `path` that no export has used: the temporary name a pack
// is written under before it is renamed into place.
fs::path PartialName(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".partial-" + NewId("tmp"));
}

// Puts the file `from` at `to` only when nothing is there: a hard link is
// refused by the system when `to` exists, so no other writer's file is
// replaced even in a race. `from` is removed either way.
bool PlaceFileWithoutReplacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec && ec != std::errc::file_exists && !PathTaken(to)) {
    // A file system without hard links: a rename after the test.
    ec.clear();
    fs::rename(from, to, ec);
    return !ec;
  }
  std::error_code ignored;
  fs::remove(from, ignored);
  return !ec;
}

// Runs an undo step at scope exit unless told the work is kept.
class UndoUnlessKept {
 public:
  UndoUnlessKept() = default;
  ~UndoUnlessKept() {
    if (undo_) undo_();
  }
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
  void Set(std::function<void()> undo) { undo_ = std::move(undo); }
  void Keep() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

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

// Whether an element's "file" may name a file of the pack: not empty, not
// absolute, without a ".." component.
bool PackFileNameWellFormed(const std::string& file) {
  if (file.empty()) return false;
  const fs::path relative(file);
  if (relative.is_absolute() || relative.has_root_path()) return false;
  for (const fs::path& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// The file an element names under `root`, or nothing when it must not be
// read: a name that is not well formed, or (links followed) lying outside
// the root.
std::optional<fs::path> PackFileUnderRoot(const fs::path& root, const std::string& file) {
  if (!PackFileNameWellFormed(file)) return std::nullopt;
  const fs::path relative(file);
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
  const bool zipped = !request.output_zip.empty();
  const fs::path output_dir = staged ? fs::path() : OutputPath(request.output_dir);
  const fs::path output_zip = zipped ? OutputPath(request.output_zip) : fs::path();
  // An export never replaces what is at its outputs (another export, or
  // any file at all): the caller picks a new name.
  if (!staged && PathTaken(output_dir)) {
    return Result::Fail(runtime_util::Error(KnowledgeErrorCode::kConflict, "output_dir exists"));
  }
  if (zipped && PathTaken(output_zip)) {
    return Result::Fail(runtime_util::Error(KnowledgeErrorCode::kConflict, "output_zip exists"));
  }

  // The pack is written under a temporary name and renamed into place
  // whole, so no reader sees half a pack; a failed export removes it.
  std::error_code ec;
  fs::path folder;
  UndoUnlessKept undo_claim;
  if (staged) {
    // Each export stages apart: two exports of one pack id must not zip
    // each other's documents.
    std::string name = FlattenName(pack_id);
    if (name == "." || name == "..") name = "_";
    folder = fs::path(config_.data_dir) / "pack_staging" / (name + "." + NewId("st"));
  } else {
    // The output folder is claimed first: creating it fails when another
    // writer got there since the test above.
    fs::create_directories(output_dir.parent_path(), ec);
    const bool claimed = fs::create_directory(output_dir, ec);
    if (!claimed && !ec) {
      return Result::Fail(runtime_util::Error(KnowledgeErrorCode::kConflict, "output_dir exists"));
    }
    if (!claimed) {
      // No folder can be made there: the documents could not be written.
      return Result::Fail(
          runtime_util::Error(KnowledgeErrorCode::kInternal, "write document failed"));
    }
    undo_claim.Set([output_dir] {
      std::error_code ignored;
      fs::remove(output_dir, ignored);  // only while still empty
    });
    folder = PartialName(output_dir);
  }
  FolderRemover partial_folder;
  partial_folder.Set(folder);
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
  if (!WriteWholeFile(folder / "manifest.json", DumpPretty(manifest))) {
    return Result::Fail(
        runtime_util::Error(KnowledgeErrorCode::kInternal, "write manifest failed"));
  }
  if (zipped) {
    const fs::path partial_zip = PartialName(output_zip);
    KnowledgeStatusOr<void> zip = ZipKnowledgePackDir(folder.string(), partial_zip.string());
    if (!zip.ok()) {
      fs::remove(partial_zip, ec);
      return Result::Fail(std::move(zip.error));
    }
    if (!PlaceFileWithoutReplacing(partial_zip, output_zip)) {
      return Result::Fail(runtime_util::Error(KnowledgeErrorCode::kConflict, "output_zip exists"));
    }
    Count(KrCounter::kSyncZip);
  }
  fs::path manifest_path;
  if (!staged) {
    // Over the claimed, still empty folder (a system that will not rename
    // onto a folder gets it removed first).
    fs::rename(folder, output_dir, ec);
    if (ec && fs::remove(output_dir, ec)) fs::rename(folder, output_dir, ec);
    if (ec) {
      return Result::Fail(runtime_util::Error(KnowledgeErrorCode::kInternal, "write pack failed"));
    }
    undo_claim.Keep();
    manifest_path = output_dir / "manifest.json";
  }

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
             {"zip", zipped}});
  return Result::Ok(std::move(result));
}

// The state of one import, handed from step to step.
struct KnowledgeRuntimeImpl::PackImportRun {
  explicit PackImportRun(const ImportPackRequest& asked) : request(asked) {}

  const ImportPackRequest& request;
  // Removes the unzip folder on every exit, also when unpacking failed.
  FolderRemover unzip_folder;
  fs::path root;
  json manifest;
  int64_t pack_revision = 0;
  std::string pack_id;
  std::string policy;
  bool central_wins = false;
  std::string target;
  int64_t local_revision = 0;
  std::optional<Checkpoint> checkpoint;
  ImportPackResult result;
};

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::OpenPackRoot(PackImportRun& run) {
  run.root = fs::path(run.request.pack_dir);
  if (!LooksLikeZipPackPath(run.request.pack_dir)) return {};
  run.root = fs::path(config_.data_dir) / "pack_unzip" / NewId("uz");
  run.unzip_folder.Set(run.root);
  PackUnzipLimits limits;
  limits.max_total_bytes = Bound(config_.pack_import_max_bytes, kMaxPackZipTotalBytes);
  limits.max_manifest_bytes = Bound(config_.pack_manifest_max_bytes, kMaxPackManifestBytes);
  // A document larger than ingest takes is not worth writing out.
  limits.max_entry_bytes = std::min(
      kMaxPackZipEntryBytes, std::max(limits.max_manifest_bytes,
                                      Bound(config_.max_document_bytes, kMaxPackZipEntryBytes)));
  KnowledgeStatusOr<void> unzipped =
      UnzipKnowledgePack(run.request.pack_dir, run.root.string(), limits);
  if (!unzipped.ok()) return unzipped;
  Count(KrCounter::kSyncUnzip);
  return {};
}

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::ReadPackManifest(PackImportRun& run) {
  using Result = KnowledgeStatusOr<void>;
  std::string text;
  const int64_t cap =
      static_cast<int64_t>(Bound(config_.pack_manifest_max_bytes, kMaxPackManifestBytes));
  switch (ReadFileUpTo(run.root / "manifest.json", cap, text)) {
    case BoundedRead::kUnreadable:
      return Result::Fail(
          runtime_util::Error(KnowledgeErrorCode::kNotFound, "manifest.json missing"));
    case BoundedRead::kTooLarge:
      return Result::Fail(
          runtime_util::Error(KnowledgeErrorCode::kResourceExhausted, "manifest.json too large"));
    case BoundedRead::kRead:
      break;
  }
  ManifestReader reader;
  const ManifestReader::Outcome outcome = reader.Read(text);
  if (outcome == ManifestReader::Outcome::kTooLarge) {
    return Result::Fail(
        runtime_util::Error(KnowledgeErrorCode::kResourceExhausted, "manifest.json too large"));
  }
  if (outcome == ManifestReader::Outcome::kRead) run.manifest = std::move(reader.value());
  if (!run.manifest.is_object()) {
    return Result::Fail(InvalidArgument("bad manifest bytes=" + std::to_string(text.size())));
  }
  run.pack_revision = Int64Member(run.manifest, "revision", 0);
  run.pack_id = StringMember(run.manifest, "pack_id").value_or("");
  run.policy = run.request.conflict_policy.empty() ? kCentralWins : run.request.conflict_policy;
  run.central_wins = run.policy == kCentralWins;
  return {};
}

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::CheckPackTenant(const PackImportRun& run) {
  // A pack names the tenant that exported it; another tenant's pack is
  // refused whatever path it was reached by.
  const std::string tenant = StringMember(run.manifest, "tenant_id").value_or("");
  if (tenant.empty() || tenant == run.request.principal.tenant_id) return {};
  return KnowledgeStatusOr<void>::Fail(PermissionDenied("tenant mismatch"));
}

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::CheckPackEntries(const json& documents) {
  // Every element is checked before anything is applied, so a malformed
  // pack changes nothing.
  for (size_t i = 0; i < documents.size(); ++i) {
    const json& element = documents[i];
    std::string name = "documents[" + std::to_string(i) + "]";
    bool malformed = !element.is_object();
    if (!malformed) {
      for (const char* key : {"title", "file", "content_hash", "id", "mime"}) {
        auto it = element.find(key);
        if (it != element.end() && !it->is_string()) malformed = true;
      }
    }
    if (!malformed) {
      const std::string file = StringMember(element, "file").value_or("");
      if (!file.empty()) name = file;
      malformed = !PackFileNameWellFormed(file);
    }
    if (malformed) {
      return KnowledgeStatusOr<void>::Fail(InvalidArgument("malformed manifest entry: " + name));
    }
  }
  return {};
}

KnowledgeStatusOr<void> KnowledgeRuntimeImpl::ResolveImportTarget(PackImportRun& run) {
  using Result = KnowledgeStatusOr<void>;
  const Principal& principal = run.request.principal;
  run.target = run.request.knowledge_base_id;
  if (!run.target.empty()) {
    KnowledgeStatusOr<void> access =
        RequireAccess(*store_, principal, run.target, AccessLevel::kWrite);
    if (!access.ok()) return Result::Fail(std::move(access.error));
  } else {
    CreateBaseRequest create;
    create.principal = principal;
    create.name = StringMember(run.manifest, "knowledge_base_name").value_or("imported");
    create.visibility = "private";
    KnowledgeStatusOr<KnowledgeBase> created = CreateBase(create);
    if (!created.ok()) return Result::Fail(std::move(created.error));
    run.target = created.value.id;
  }
  run.result.knowledge_base_id = run.target;
  KnowledgeStatusOr<SyncStateRow> local = store_->GetSyncState(run.target);
  run.local_revision = local.ok() ? local.value.revision : 0;
  return {};
}

std::optional<KnowledgeStatusOr<ImportPackResult>> KnowledgeRuntimeImpl::EndIfStale(
    PackImportRun& run) {
  using Result = KnowledgeStatusOr<ImportPackResult>;
  if (!run.central_wins && run.policy != kRejectStale) return std::nullopt;
  if (run.pack_revision >= run.local_revision) return std::nullopt;
  Count(KrCounter::kSyncStale);
  if (!run.central_wins) {
    return Result::Fail(
        runtime_util::Error(KnowledgeErrorCode::kFailedPrecondition, "stale pack revision"));
  }
  Audit("import_pack_stale", run.request.principal,
        json{{"kb_id", run.target},
             {"pack_rev", run.pack_revision},
             {"local_rev", run.local_revision}});
  run.result.applied_revision = run.local_revision;
  run.result.stale_rejected = true;
  return Result::Ok(std::move(run.result));
}

void KnowledgeRuntimeImpl::ResumeCheckpoint(PackImportRun& run) {
  run.checkpoint.emplace(fs::path(config_.data_dir) / "sync_checkpoints", run.target, run.pack_id,
                         run.pack_revision);
  if (!run.request.resume) return;
  if (std::optional<int32_t> taken = run.checkpoint->Resume()) {
    run.result.resumed_skipped = *taken;
    Count(KrCounter::kSyncResume);
  }
}

bool KnowledgeRuntimeImpl::ApplyPackDocument(PackImportRun& run, const json& element) {
  const Principal& principal = run.request.principal;
  Checkpoint& checkpoint = *run.checkpoint;
  ImportPackResult& result = run.result;
  const std::string title = StringMember(element, "title").value_or("");
  const std::string name = StringMember(element, "file").value_or("");
  const std::optional<fs::path> file = PackFileUnderRoot(run.root, name);
  std::string text;
  // Under the same limit as an upload, tested before reading.
  if (!file || ReadFileUpTo(*file, config_.max_document_bytes, text) != BoundedRead::kRead) {
    result.unread_files.push_back(name);
    return false;
  }
  std::string hash = StringMember(element, "content_hash").value_or("");
  if (hash.empty()) hash = Sha256Hex(text);

  if (checkpoint.Has(hash)) {
    ++result.skipped;
    return false;
  }
  KnowledgeStatusOr<std::string> held =
      store_->FindDocumentByHash(principal.tenant_id, run.target, hash);
  if (held.ok() && !held.value.empty()) {
    checkpoint.Add(hash);
    ++result.skipped;
    checkpoint.Write();
    return false;
  }
  // The same-titled document is replaced only once its successor is in.
  std::string replaced_id;
  if (run.central_wins && !title.empty()) {
    KnowledgeStatusOr<std::string> same_title =
        store_->FindDocumentIdByTitle(principal.tenant_id, run.target, title);
    if (same_title.ok()) replaced_id = same_title.value;
  }

  IngestFileRequest ingest;
  ingest.principal = principal;
  ingest.knowledge_base_id = run.target;
  if (!title.empty()) {
    ingest.title = title;
  } else {
    ingest.title = StringMember(element, "id").value_or("doc");
  }
  ingest.mime = StringMember(element, "mime").value_or("text/plain");
  ingest.content_override = std::move(text);
  KnowledgeStatusOr<IngestJob> job = IngestFile(ingest);
  if (!job.ok()) return false;
  if (!replaced_id.empty() && job.value.document_id != replaced_id) {
    ondrik::IgnoreResult(store_->DeleteDocumentCascade(replaced_id),
                         "the imported document is in place either way");
    ++result.replaced;
  }
  ++result.imported;
  checkpoint.Add(hash);
  checkpoint.Write();
  return true;
}

KnowledgeStatusOr<ImportPackResult> KnowledgeRuntimeImpl::EndPartially(PackImportRun& run) {
  run.result.incomplete = true;
  run.result.applied_revision = run.local_revision;
  Audit("import_pack_partial", run.request.principal,
        json{{"kb_id", run.target},
             {"pack_id", run.pack_id},
             {"imported", run.result.imported},
             {"checkpoint", run.checkpoint->path().string()}});
  return KnowledgeStatusOr<ImportPackResult>::Ok(std::move(run.result));
}

KnowledgeStatusOr<ImportPackResult> KnowledgeRuntimeImpl::CompleteImport(PackImportRun& run) {
  const int64_t applied = run.pack_revision > 0 ? run.pack_revision : run.local_revision + 1;
  SyncStateRow row;
  row.knowledge_base_id = run.target;
  row.revision = applied;
  row.last_pack_id = run.pack_id;
  row.updated_at_ms = NowMs();
  ondrik::IgnoreResult(store_->UpsertSyncState(row), "the documents are imported either way");
  run.result.applied_revision = applied;
  run.checkpoint->Remove();
  Count(KrCounter::kSyncImport);
  Audit("import_pack", run.request.principal,
        json{{"kb_id", run.target},
             {"revision", applied},
             {"imported", run.result.imported},
             {"skipped", run.result.skipped},
             {"replaced", run.result.replaced},
             {"resumed", run.result.resumed_skipped}});
  return KnowledgeStatusOr<ImportPackResult>::Ok(std::move(run.result));
}

KnowledgeStatusOr<ImportPackResult> KnowledgeRuntimeImpl::ImportPack(
    const ImportPackRequest& request) {
  using Result = KnowledgeStatusOr<ImportPackResult>;
  if (request.pack_dir.empty()) return Result::Fail(InvalidArgument("pack_dir required"));
  // Each import may fill the disk up to its own bound, so only a few run
  // at once; the others are asked to come back.
  const int32_t parallel = std::max(1, config_.pack_import_max_parallel);
  if (pack_imports_.fetch_add(1) >= parallel) {
    pack_imports_.fetch_sub(1);
    return Result::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "pack import busy", true));
  }
  struct Leave {
    std::atomic<int32_t>& running;
    ~Leave() { running.fetch_sub(1); }
  } leave{pack_imports_};
  PackImportRun run(request);
  if (KnowledgeStatusOr<void> opened = OpenPackRoot(run); !opened.ok()) {
    return Result::Fail(std::move(opened.error));
  }
  if (KnowledgeStatusOr<void> read = ReadPackManifest(run); !read.ok()) {
    return Result::Fail(std::move(read.error));
  }
  if (KnowledgeStatusOr<void> tenant = CheckPackTenant(run); !tenant.ok()) {
    return Result::Fail(std::move(tenant.error));
  }
  if (KnowledgeStatusOr<void> target = ResolveImportTarget(run); !target.ok()) {
    return Result::Fail(std::move(target.error));
  }
  if (std::optional<Result> stale = EndIfStale(run)) return std::move(*stale);

  auto documents = run.manifest.find("documents");
  if (documents == run.manifest.end() || !documents->is_array()) {
    return Result::Fail(InvalidArgument("manifest.documents required"));
  }
  if (KnowledgeStatusOr<void> entries = CheckPackEntries(*documents); !entries.ok()) {
    return Result::Fail(std::move(entries.error));
  }
  ResumeCheckpoint(run);

  int32_t new_documents = 0;
  for (const json& element : *documents) {
    if (!ApplyPackDocument(run, element)) continue;
    ++new_documents;
    if (request.max_new_documents > 0 && new_documents >= request.max_new_documents) {
      return EndPartially(run);
    }
  }
  // A document that could not be read leaves the pack partly applied: the
  // revision stays, the checkpoint keeps what was settled.
  if (!run.result.unread_files.empty()) return EndPartially(run);
  return CompleteImport(run);
}

}  // namespace vexa::modules::knowledge
