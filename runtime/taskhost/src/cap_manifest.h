// Reading and checking a package's "cap.manifest.json".
#ifndef TRELLAN_SRC_CAP_MANIFEST_H_
#define TRELLAN_SRC_CAP_MANIFEST_H_

#include <optional>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// The file's whole content as bytes; empty with *error set when it cannot
// be opened (a folder cannot).
std::string ReadTextFile(const std::string& path, std::string* error);

// The canonical absolute form of an existing path (links resolved); empty
// when nothing exists there or the file system cannot tell.
std::string NormalizeExistingPath(const std::string& path);

// Checks a parsed manifest document. Absent with *error set when the
// document is not an object or its runtime kind is missing or unknown.
std::optional<CapManifest> ParseCapManifest(const Json& document, std::string* error);

// Reads and checks <package_root>/cap.manifest.json. Raises a file-system
// error when the file cannot be tested for another reason than absence.
std::optional<CapManifest> LoadCapManifest(const std::string& package_root, std::string* error);

}  // namespace urt

#endif  // TRELLAN_SRC_CAP_MANIFEST_H_
