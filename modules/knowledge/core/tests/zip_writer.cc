/*
 * Builds test archives through minizip. BuildZip makes the folder, opens the archive, has
 * WriteEntries add the entries one at a time, and closes it. Each entry is opened, written and
 * closed in turn, and a failed step ends the writing.
 */
#include "vexa/modules/knowledge/testing/zip_writer.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstring>
#include <system_error>

namespace vexa::modules::knowledge::testing {

namespace fs = std::filesystem;

namespace {

// The body of BuildZip; its ASSERTs return from here, and BuildZip closes
// what was opened.
void WriteEntries(zipFile zip, const std::vector<std::pair<std::string, std::string>>& entries,
                  int level) {
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  level == 0 ? 0 : Z_DEFLATED, level),
              ZIP_OK)
        << name;
    // An empty entry is still opened and closed, so it appears in the archive with no bytes.
    if (!bytes.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK)
          << name;
    }
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK) << name;
  }
}

}  // namespace

void BuildZip(const fs::path& zip_path,
              const std::vector<std::pair<std::string, std::string>>& entries, int level) {
  std::error_code ignored;
  // A folder that cannot be made shows up as a failed open below.
  if (zip_path.has_parent_path()) fs::create_directories(zip_path.parent_path(), ignored);
  zipFile zip = zipOpen(zip_path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr) << zip_path;
  WriteEntries(zip, entries, level);
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK) << zip_path;
}

}  // namespace vexa::modules::knowledge::testing
