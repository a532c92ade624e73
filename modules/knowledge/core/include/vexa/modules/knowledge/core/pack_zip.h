// The zip form of a knowledge pack: one archive holding the pack folder's
// "manifest.json" and the files of its "documents" subfolder, written and
// read through minizip (deflate, no ZIP64). The functions keep no state.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_

#include <cstdint>
#include <string>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Largest declared uncompressed size of one entry that unpacking reads into
// memory (256 MiB, well above the largest document ingest accepts).
inline constexpr uint64_t kMaxPackZipEntryBytes = uint64_t{256} << 20;
// Largest sum of the declared sizes of the entries one unpacking writes.
inline constexpr uint64_t kMaxPackZipTotalBytes = uint64_t{4} << 30;

// True exactly when `path`, with A-Z lowered, ends in ".zip" or ".krpack".
VEXA_KR_API bool LooksLikeZipPackPath(const std::string& path);

// Writes the archive of the pack folder at `zip_path`, replacing any file
// there: "manifest.json" first, then each regular file (links followed)
// directly in "documents" as "documents/<name>", in listing order.
VEXA_KR_API KnowledgeStatusOr<void> ZipKnowledgePackDir(const std::string& pack_folder,
                                                        const std::string& zip_path);

// Unpacks the archive into `target_folder`. Entries with empty, folder,
// absolute, drive or ".." names, or names of 512 bytes or more, are skipped,
// so nothing is written outside the target. Succeeds when the target then
// holds "manifest.json". What a failure leaves behind stays.
VEXA_KR_API KnowledgeStatusOr<void> UnzipKnowledgePack(const std::string& zip_path,
                                                       const std::string& target_folder);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PACK_ZIP_H_
