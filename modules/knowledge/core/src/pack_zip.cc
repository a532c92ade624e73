// Pack archives through minizip 1.1 (32-bit calls only).
#include "vexa/modules/knowledge/core/pack_zip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;

VEXA_KR_DEFINE_RECORD_MEMBERS(PackUnzipLimits);

namespace {

using VoidResult = KnowledgeStatusOr<void>;

// Stored names fill a field of this size; a name of this length or longer
// cannot be read whole and is skipped.
constexpr uLong kZipNameField = 512;
// Entries are inflated through a buffer of this size.
constexpr size_t kUnzipPiece = size_t{64} << 10;

VoidResult Fail(KnowledgeErrorCode code, const char* message) {
  return VoidResult::Fail(KnowledgeError::Make(code, message, false));
}

VoidResult Named(KnowledgeErrorCode code, const char* message, const std::string& name) {
  return VoidResult::Fail(KnowledgeError::Make(code, message + name, false));
}

bool ReadWholeFile(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Adds the file at `path` as the entry `name`: deflate at the default level,
// every time-stamp field zero, no extra fields, comment or password.
bool AddFile(zipFile zip, const fs::path& path, const std::string& name) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  if (bytes.size() >= std::numeric_limits<uint32_t>::max()) return false;  // no ZIP64
  zip_fileinfo info;
  std::memset(&info, 0, sizeof(info));
  if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION) != ZIP_OK) {
    return false;
  }
  bool ok = true;
  if (!bytes.empty()) {
    ok = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
  }
  const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
  return ok && closed;
}

// A name that must not be written under the target: a folder entry, one
// that may climb out through "..", or an absolute or drive path.
bool SkipEntryName(const std::string& name) {
  if (name.empty()) return true;
  const char last = name.back();
  if (last == '/' || last == '\\') return true;
  if (name.size() >= 2 && name.find("..") != std::string::npos) return true;
  if (name.front() == '/' || name.front() == '\\') return true;
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (name.size() >= 2 && name[1] == ':' &&
      ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    return true;
  }
  return false;
}

}  // namespace

bool LooksLikeZipPackPath(const std::string& path) {
  std::string lowered = path;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto ends_with = [&lowered](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return lowered.size() >= n && lowered.compare(lowered.size() - n, n, suffix) == 0;
  };
  return ends_with(".zip") || ends_with(".krpack");
}

VoidResult ZipKnowledgePackDir(const std::string& pack_folder, const std::string& zip_path) {
  const fs::path root(pack_folder);
  std::error_code ec;
  if (!fs::exists(root / "manifest.json", ec)) {
    return Fail(KnowledgeErrorCode::kNotFound, "manifest.json missing for zip");
  }
  const fs::path parent = fs::path(zip_path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);

  zipFile zip = zipOpen(zip_path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return Fail(KnowledgeErrorCode::kInternal, "zipOpen failed");
  if (!AddFile(zip, root / "manifest.json", "manifest.json")) {
    zipClose(zip, nullptr);
    return Fail(KnowledgeErrorCode::kInternal, "zip manifest failed");
  }

  const fs::path documents = root / "documents";
  if (fs::exists(documents, ec)) {
    // A listing error other than the folder's absence fails like a file
    // that cannot be added: the archive would silently lack documents.
    bool listed = true;
    fs::directory_iterator it(documents, ec);
    if (ec) listed = false;
    for (; listed && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        listed = false;
        break;
      }
      std::error_code status_ec;
      if (!fs::is_regular_file(it->path(), status_ec)) continue;  // follows links
      if (!AddFile(zip, it->path(), "documents/" + it->path().filename().string())) {
        listed = false;
        break;
      }
    }
    if (listed && ec) listed = false;
    if (!listed) {
      zipClose(zip, nullptr);
      return Fail(KnowledgeErrorCode::kInternal, "zip document failed");
    }
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    zipClose(zip, nullptr);
    return Fail(KnowledgeErrorCode::kInternal, "zip document failed");
  }

  if (zipClose(zip, nullptr) != ZIP_OK)
    return Fail(KnowledgeErrorCode::kInternal, "zipClose failed");
  return {};
}

VoidResult UnzipKnowledgePack(const std::string& zip_path, const std::string& target_folder) {
  return UnzipKnowledgePack(zip_path, target_folder, PackUnzipLimits());
}

VoidResult UnzipKnowledgePack(const std::string& zip_path, const std::string& target_folder,
                              const PackUnzipLimits& limits) {
  unzFile unz = unzOpen(zip_path.c_str());
  if (unz == nullptr) return Fail(KnowledgeErrorCode::kNotFound, "unzip open failed");
  const fs::path target(target_folder);
  std::error_code ec;
  fs::create_directories(target, ec);

  if (unzGoToFirstFile(unz) != UNZ_OK) {
    unzClose(unz);
    return Fail(KnowledgeErrorCode::kInvalidArgument, "empty zip");
  }
  uint64_t written = 0;
  uint64_t entries = 0;
  std::vector<char> piece(kUnzipPiece);
  for (;;) {
    unz_file_info info;
    char name_field[kZipNameField];
    if (unzGetCurrentFileInfo(unz, &info, name_field, kZipNameField, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      unzClose(unz);
      return Fail(KnowledgeErrorCode::kInternal, "unzGetCurrentFileInfo failed");
    }
    // minizip leaves a name that fills the field unterminated: the stored
    // length decides, and a name too long to hold whole is skipped.
    std::string name;
    bool skip = info.size_filename >= kZipNameField;
    if (!skip) {
      name.assign(name_field, static_cast<size_t>(info.size_filename));
      skip = SkipEntryName(name);
    }
    if (!skip) {
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      const bool manifest = name == "manifest.json";
      const uint64_t entry_cap = manifest ? limits.max_manifest_bytes : limits.max_entry_bytes;
      const char* too_large = manifest ? "manifest.json too large" : "zip entry too large";
      // The declared size refuses an honest large archive before anything
      // is written; the count below holds whatever the headers claim.
      const uint64_t declared = info.uncompressed_size;
      if (declared > entry_cap) {
        unzClose(unz);
        return Fail(KnowledgeErrorCode::kResourceExhausted, too_large);
      }
      if (++entries > limits.max_entries) {
        unzClose(unz);
        return Fail(KnowledgeErrorCode::kResourceExhausted, "zip has too many entries");
      }
      if (declared > limits.max_total_bytes - std::min(written, limits.max_total_bytes)) {
        unzClose(unz);
        return Fail(KnowledgeErrorCode::kResourceExhausted, "zip too large");
      }
      if (unzOpenCurrentFile(unz) != UNZ_OK) {
        unzClose(unz);
        return Named(KnowledgeErrorCode::kInvalidArgument, "zip entry malformed: ", name);
      }
      const fs::path out_path = target / fs::path(name);
      fs::create_directories(out_path.parent_path(), ec);
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      if (!out) {
        unzCloseCurrentFile(unz);
        unzClose(unz);
        return Fail(KnowledgeErrorCode::kInternal, "write unzip entry failed");
      }
      // A refused entry leaves no file of its own behind.
      auto refuse = [&](VoidResult failure) {
        out.close();
        std::error_code ignored;
        fs::remove(out_path, ignored);
        unzClose(unz);
        return failure;
      };
      uint64_t entry_bytes = 0;
      for (;;) {
        const int got = unzReadCurrentFile(unz, piece.data(), static_cast<unsigned>(piece.size()));
        if (got == 0) break;
        if (got < 0) {
          unzCloseCurrentFile(unz);
          return refuse(Named(KnowledgeErrorCode::kInvalidArgument, "zip entry malformed: ", name));
        }
        const auto size = static_cast<uint64_t>(got);
        entry_bytes += size;
        written += size;
        if (entry_bytes > entry_cap || written > limits.max_total_bytes) {
          unzCloseCurrentFile(unz);
          return refuse(Fail(KnowledgeErrorCode::kResourceExhausted,
                             entry_bytes > entry_cap ? too_large : "zip too large"));
        }
        out.write(piece.data(), got);
      }
      // Only an entry read to its declared end has its checksum tested, so
      // a shorter one is refused here.
      const int closed = unzCloseCurrentFile(unz);
      if (closed == UNZ_CRCERROR) {
        return refuse(
            Named(KnowledgeErrorCode::kInvalidArgument, "zip entry checksum mismatch: ", name));
      }
      if (closed != UNZ_OK || entry_bytes != declared) {
        return refuse(Named(KnowledgeErrorCode::kInvalidArgument, "zip entry malformed: ", name));
      }
    }
    if (unzGoToNextFile(unz) != UNZ_OK) break;
  }
  unzClose(unz);
  if (!fs::exists(target / "manifest.json", ec)) {
    return Fail(KnowledgeErrorCode::kInvalidArgument, "zip missing manifest.json");
  }
  return {};
}

}  // namespace vexa::modules::knowledge
