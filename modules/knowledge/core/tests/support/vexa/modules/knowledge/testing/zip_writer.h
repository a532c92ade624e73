// Writes zip archives with minizip for the pack tests: real archives, entry
// by entry, under the names given (hostile names included).
#ifndef VEXA_MODULES_KNOWLEDGE_TESTING_ZIP_WRITER_H_
#define VEXA_MODULES_KNOWLEDGE_TESTING_ZIP_WRITER_H_

#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vexa::modules::knowledge::testing {

// Writes the archive `zip_path` (its folders made first) holding `entries`
// (name, bytes) in order; `level` 0 stores them, any other level deflates.
// A failure of minizip fails the running test and leaves the archive
// unfinished.
void BuildZip(const std::filesystem::path& zip_path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              int level = Z_DEFAULT_COMPRESSION);

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_TESTING_ZIP_WRITER_H_
