// The zip form of a knowledge pack: one archive holding the pack folder's
// "manifest.json" and the files of its "documents" subfolder, written and
// read through minizip (deflate, no ZIP64). The functions keep no state.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_

#include <cstdint>
#include <string>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Largest size of one entry that unpacking writes (256 MiB, well above the
// largest document ingest accepts).
inline constexpr uint64_t kMaxPackZipEntryBytes = uint64_t{256} << 20;
// Largest sum of the sizes of the entries one unpacking writes.
inline constexpr uint64_t kMaxPackZipTotalBytes = uint64_t{1} << 30;
// Largest "manifest.json" unpacking writes.
inline constexpr uint64_t kMaxPackManifestBytes = uint64_t{16} << 20;
// Most entries one unpacking writes (each one a file).
inline constexpr uint64_t kMaxPackZipEntries = 100000;

// What one unpacking may write. Sizes are counted as the bytes come out of
// the archive, whatever its headers declare.
struct VEXA_KR_API PackUnzipLimits {
  uint64_t max_total_bytes = kMaxPackZipTotalBytes;
  uint64_t max_entry_bytes = kMaxPackZipEntryBytes;
  uint64_t max_manifest_bytes = kMaxPackManifestBytes;
  uint64_t max_entries = kMaxPackZipEntries;

  VEXA_KR_RECORD_MEMBERS(PackUnzipLimits);
};

// True exactly when `path`, with A-Z lowered, ends in ".zip" or ".krpack".
VEXA_KR_API bool LooksLikeZipPackPath(const std::string& path);

// Writes the archive of the pack folder at `zip_path`, replacing any file
// there: "manifest.json" first, then each regular file (links followed)
// directly in "documents" as "documents/<name>", in listing order.
VEXA_KR_API KnowledgeStatusOr<void> ZipKnowledgePackDir(const std::string& pack_folder,
                                                        const std::string& zip_path);

// Unpacks the archive into `target_folder`, each entry streamed to its file
// in pieces. Entries with empty, folder, absolute, drive or ".." names, or
// names of 512 bytes or more, are skipped, so nothing is written outside the
// target. Beyond `limits`: resource_exhausted "zip entry too large",
// "manifest.json too large", "zip too large" or "zip has too many entries".
// An entry whose data does not match its checksum or cannot be inflated is
// the sender's fault: invalid_argument "zip entry checksum mismatch: " or
// "zip entry malformed: " and its name. Succeeds when the target then holds
// "manifest.json". What a failure leaves behind stays.
VEXA_KR_API KnowledgeStatusOr<void> UnzipKnowledgePack(const std::string& zip_path,
                                                       const std::string& target_folder,
                                                       const PackUnzipLimits& limits);
// The same with the default limits.
VEXA_KR_API KnowledgeStatusOr<void> UnzipKnowledgePack(const std::string& zip_path,
                                                       const std::string& target_folder);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_
