/*
 * Maps a capability id to a package folder and loads the manifest found there. A usable path under
 * "installed" wins; otherwise the id is looked up below "root" through its "current" entry, which
 * may be a pointer file or the package folder itself. LoadManifest builds on ResolveRoot and
 * reports an empty root as a package that is not installed. Malformed parts of the table count as
 * absent, not as errors.
 */
#include "src/cap_resolver.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "src/cap_manifest.h"

namespace urt {

namespace fs = std::filesystem;

namespace {

// An id names one folder below the root, never a path of its own.
bool IsPlainFolderName(const std::string& id) {
  if (id == "." || id == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; without it the string would end before that
  // byte.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// First line of the "current" pointer file without trailing line breaks,
// blanks and tabs; empty when there is no such file or it is a folder.
std::string ReadPointerLine(const fs::path& pointer) {
  if (!fs::exists(pointer)) return {};
  std::error_code ec;
  if (fs::is_directory(pointer, ec)) return {};
  std::ifstream in(pointer, std::ios::binary);
  if (!in.is_open()) return {};
  std::string line;
  std::getline(in, line);
  const size_t end = line.find_last_not_of("\r\n \t");
  // A line holding only blanks has no last kept character and is erased whole; "1.2.0 \r" becomes
  // "1.2.0".
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line;
}

}  // namespace

CapResolver::CapResolver(Json caps) : caps_(std::move(caps)) {}

std::string CapResolver::InstalledRoot(const std::string& capability_id) const {
  if (!caps_.is_object()) return {};
  auto installed = caps_.find("installed");
  if (installed == caps_.end() || !installed->is_object()) return {};
  auto entry = installed->find(capability_id);
  if (entry == installed->end() || !entry->is_object()) return {};
  auto path = entry->find("path");
  if (path == entry->end() || !path->is_string()) return {};
  const std::string& text = path->get_ref<const std::string&>();
  // A configured path that no longer exists normalises to empty, which sends ResolveRoot on to the
  // lookup below "root".
  return text.empty() ? std::string() : NormalizeExistingPath(text);
}

std::string CapResolver::ResolveRoot(const std::string& capability_id) const {
  if (capability_id.empty()) return {};
  std::string root = InstalledRoot(capability_id);
  if (!root.empty()) return root;

  // The object test is repeated below because find is valid only on an object here; caps_.end() is
  // just a placeholder.
  auto base = caps_.is_object() ? caps_.find("root") : caps_.end();
  if (!caps_.is_object() || base == caps_.end() || !base->is_string()) return {};
  const std::string& base_text = base->get_ref<const std::string&>();
  if (base_text.empty() || !IsPlainFolderName(capability_id)) return {};

  const fs::path package_dir = fs::path(base_text) / capability_id;
  const fs::path pointer = package_dir / "current";
  const std::string line = ReadPointerLine(pointer);
  // With root "/caps", id "pdf" and a pointer line "1.2.0", the package root is /caps/pdf/1.2.0.
  if (!line.empty()) {
    root = NormalizeExistingPath((package_dir / line).string());
    if (!root.empty()) return root;
  }
  // When "current" is a folder or a link to one, no line was read and the folder itself, links
  // resolved, is the root.
  return NormalizeExistingPath(pointer.string());
}

std::optional<CapManifest> CapResolver::LoadManifest(const std::string& capability_id,
                                                     std::string* error) const {
  const std::string root = ResolveRoot(capability_id);
  if (root.empty()) {
    if (error != nullptr) *error = "CAP package not installed for capability_id=" + capability_id;
    return std::nullopt;
  }
  std::optional<CapManifest> manifest = LoadCapManifest(root, error);
  // Fills the gap left by ParseCapManifest, which accepts a document without a capability_id.
  if (manifest && manifest->capability_id.empty()) manifest->capability_id = capability_id;
  return manifest;
}

}  // namespace urt
