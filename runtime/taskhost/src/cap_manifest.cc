/*
 * Turns a package folder into a checked CapManifest. LoadCapManifest finds the file, reads it with
 * ReadTextFile, parses the text and passes the document to ParseCapManifest, which copies out the
 * known members and rejects an unsupported runtime kind. Failures travel as an absent result plus
 * a text in the caller's error pointer, which may be null.
 */
#include "src/cap_manifest.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace urt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestFileName = "cap.manifest.json";

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string StringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Json ObjectMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return (it != object.end() && it->is_object()) ? *it : Json::object();
}

}  // namespace

std::string ReadTextFile(const std::string& path, std::string* error) {
  std::error_code ec;
  // On Linux a folder can be opened as a stream and then reads as empty, so it is refused before
  // the open.
  if (fs::is_directory(path, ec)) {
    SetError(error, "cannot open " + path);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    SetError(error, "cannot open " + path);
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string NormalizeExistingPath(const std::string& path) {
  std::error_code ec;
  const fs::path p(path);
  if (!fs::exists(p, ec) || ec) return {};
  fs::path canonical = fs::canonical(p, ec);
  // The path exists but may still fail to resolve, for example through an unreadable parent. The
  // fallbacks then tidy the path by text alone and leave links in place.
  if (!ec) return canonical.string();
  fs::path absolute = fs::absolute(p, ec);
  if (!ec) return absolute.lexically_normal().string();
  return p.lexically_normal().string();
}

std::optional<CapManifest> ParseCapManifest(const Json& document, std::string* error) {
  if (!document.is_object()) {
    SetError(error, "cap.manifest.json root must be object");
    return std::nullopt;
  }
  CapManifest manifest;
  manifest.document = document;
  manifest.id = StringMember(document, "id");
  manifest.version = StringMember(document, "version");
  manifest.capability_id = StringMember(document, "capability_id");
  manifest.runtime = ObjectMember(document, "runtime");
  manifest.platform = ObjectMember(document, "platform");
  // A missing or mistyped runtime has become an empty object by now, so its kind reads as an empty
  // text and ends in the kUnknown branch.
  manifest.kind = ParseRuntimeKind(StringMember(manifest.runtime, "kind"));
  if (manifest.kind == RuntimeKind::kUnknown) {
    SetError(error, "runtime.kind missing or unsupported");
    return std::nullopt;
  }
  return manifest;
}

std::optional<CapManifest> LoadCapManifest(const std::string& package_root, std::string* error) {
  const std::string file = (fs::path(package_root) / kManifestFileName).string();
  if (!fs::exists(file)) {
    SetError(error, "cap.manifest.json not found under " + package_root);
    return std::nullopt;
  }
  std::string read_error;
  const std::string text = ReadTextFile(file, &read_error);
  // The error text, not the empty content, marks a failed open; an empty file gets its own message
  // below.
  if (!read_error.empty()) {
    SetError(error, "cannot open " + file);
    return std::nullopt;
  }
  if (text.empty()) {
    SetError(error, "cap.manifest.json is empty");
    return std::nullopt;
  }
  // Json::parse throws on malformed text; the catch turns that into the same absent result as the
  // other failures.
  try {
    return ParseCapManifest(Json::parse(text), error);
  } catch (const std::exception& e) {
    SetError(error, std::string("invalid cap.manifest.json: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace urt
