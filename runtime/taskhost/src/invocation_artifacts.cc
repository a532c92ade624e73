/*
 * Gathers the files a run left behind and decides whether its exit code or HTTP status means
 * success. CollectArtifacts walks the binding's artifact specs: a glob spec goes through
 * CollectGlobArtifacts for the workspace and then the package root, while a "from" spec takes the
 * file of a slot. Both routes build entries with MakeArtifact and store them through AddArtifact,
 * which feeds a full list and a per-role index together. The success rules share ListedCode, so an
 * explicit list in the binding replaces the default rule entirely.
 */
#include "src/invocation_artifacts.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "src/invocation_host.h"

namespace urt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOctetStream = "application/octet-stream";

// Whether success.<key> lists `code`; `decided` is false when the binding
// has no such list (the default rule applies then).
bool ListedCode(const Json& binding, const char* key, int32_t code, bool* decided) {
  *decided = false;
  if (!binding.is_object()) return false;
  auto success = binding.find("success");
  if (success == binding.end() || !success->is_object()) return false;
  auto codes = success->find(key);
  if (codes == success->end() || !codes->is_array()) return false;
  *decided = true;
  // From here the list alone decides, so an empty array accepts no code. Elements that are not
  // integers, such as "0" or 0.0, are skipped.
  for (const Json& element : *codes) {
    if (element.is_number_integer() && element.get<int32_t>() == code) return true;
  }
  return false;
}

bool HasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?") != std::string::npos;
}

}  // namespace

// "\out\a.txt" becomes "out/a.txt"; a text of slashes alone becomes empty.
std::string NormalizeGlob(const std::string& text) {
  std::string out = text;
  std::replace(out.begin(), out.end(), '\\', '/');
  const std::size_t first = out.find_first_not_of('/');
  return first == std::string::npos ? std::string() : out.substr(first);
}

// Greedy matching that backtracks only to the latest "*", so no recursion is needed. For "*ab"
// against "aab" the star first takes nothing, "a" matches, "b" fails on the second "a"; the star
// then takes one byte and "ab" matches the rest.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    // A "*" in the pattern is kept out of the literal comparison, so it acts as a wildcard even
    // where the text also has a "*".
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Records the star and where its run begins, and first tries an empty run.
      star = p++;
      star_text = t;
    } else if (star != std::string::npos) {
      // A mismatch after a star lengthens that star's run by one byte and retries the pattern just
      // behind it.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so what remains of the pattern may only have been stars, which match
  // nothing.
  return p == pattern.size();
}

bool MatchArtifactGlob(const std::string& pattern_text, const std::string& text_in) {
  const std::string pattern = NormalizeGlob(pattern_text);
  const std::string text = NormalizeGlob(text_in);
  const std::size_t deep = pattern.find("/**");
  if (pattern.size() > 2 && deep != std::string::npos) {
    const std::string prefix = pattern.substr(0, deep);
    if (!prefix.empty() && text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::size_t after = deep + 3;
    if (after >= pattern.size()) return true;
    const std::string rest = pattern.substr(std::min(pattern.size(), after + 1));
    if (rest.empty()) return true;
    // The size test keeps substr in range: a text equal to the prefix has no separator to skip,
    // and substr would throw.
    const std::string tail =
        text.size() > prefix.size() ? text.substr(prefix.size() + 1) : std::string();
    return WildcardMatch(rest, tail);
  }
  return WildcardMatch(pattern, text);
}

Json MakeArtifact(const fs::path& path, const std::string& role, const std::string& content_type) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A failed size query does not drop the artifact; it stays listed with -1.
  const int64_t size_bytes = ec ? -1 : static_cast<int64_t>(size);
  return {{"role", role},
          {"local_path", path.string()},
          {"filename", path.filename().string()},
          {"content_type", content_type},
          {"size_bytes", size_bytes}};
}

std::string ArtifactContentType(const Json& spec, const Json& io_map, const std::string& from) {
  std::string type = kOctetStream;
  if (auto publish = spec.find("publish"); publish != spec.end()) {
    if (publish->is_object()) {
      type = publish->value("content_type", type);
    } else if (publish->is_boolean() && publish->get<bool>()) {
      // The type comes from the pattern, not from a matched file: "*.json" gives application/json,
      // while "report.*" keeps the default.
      const std::string extension =
          fs::path(spec.value("glob", std::string())).extension().string();
      if (extension == ".json") type = "application/json";
      if (extension == ".txt") type = "text/plain";
    }
  }
  // The default value doubles as the mark for "nothing chosen yet", so a spec that names
  // application/octet-stream itself also lets the io_map entry decide. Glob specs pass an empty
  // from and skip this step.
  if (type == kOctetStream && !from.empty() && io_map.is_object()) {
    auto entry = io_map.find(from);
    if (entry != io_map.end() && entry->is_object()) {
      auto publish = entry->find("publish");
      if (publish != entry->end() && publish->is_object())
        type = publish->value("content_type", type);
    }
  }
  return type;
}

void AddArtifact(Json& list, Json& by_role, const Json& artifact) {
  if (artifact.is_null()) return;
  list.push_back(artifact);
  const std::string role = artifact.value("role", std::string("primary"));
  // The first artifact of a role keeps the index entry; later ones appear in the list only. The
  // order of calls therefore decides which file represents a role.
  if (!by_role.contains(role)) by_role[role] = artifact;
}

void CollectGlobArtifacts(const fs::path& folder, const std::string& glob, const Json& spec,
                          const Json& io_map, Json& list, Json& by_role) {
  if (folder.empty() || glob.empty()) return;
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return;
  const std::string role = spec.value("role", std::string("sidecar"));
  const std::string content_type = ArtifactContentType(spec, io_map, std::string());
  const std::string pattern = NormalizeGlob(glob);
  // Joining the name to the folder lets a pattern such as "out/report.pdf" reach into a subfolder,
  // which the scan of direct entries below does not do.
  if (!pattern.empty() && !HasWildcard(pattern)) {
    const fs::path exact = folder / pattern;
    if (fs::is_regular_file(exact, ec)) {
      AddArtifact(list, by_role, MakeArtifact(exact, role, content_type));
      return;
    }
  }
  // The listing order of the file system is not fixed: names in byte order.
  std::vector<fs::path> entries;
  // An error while listing ends the loop without discarding the entries already gathered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  // Both sides are made canonical before they are compared, so a folder reached through a link
  // still gives short relative names such as "a.txt".
  const fs::path canonical_folder = fs::weakly_canonical(folder, ec);
  if (ec) return;
  for (const fs::path& entry : entries) {
    if (!fs::is_regular_file(entry, ec)) continue;
    const fs::path canonical_entry = fs::weakly_canonical(entry, ec);
    if (ec) continue;
    const std::string relative = canonical_entry.lexically_relative(canonical_folder).string();
    if (!relative.empty() && MatchArtifactGlob(pattern, relative)) {
      // The artifact keeps the path as listed; the canonical form serves the match alone.
      AddArtifact(list, by_role, MakeArtifact(entry, role, content_type));
    }
  }
}

Json InvocationHost::CollectArtifacts(const Json& binding, const SlotTable& slots,
                                      const std::string& cap_root, const std::string& workspace) {
  Json by_role = Json::object();
  Json list = Json::array();
  const Json specs = binding.value("artifacts", Json::array());
  const Json io_map = binding.value("io_map", Json::object());
  // An object is accepted too; the loop then visits its member values and ignores the keys.
  if (specs.is_array() || specs.is_object()) {
    for (const Json& spec : specs) {
      if (!spec.is_object()) continue;
      const std::string glob = spec.value("glob", std::string());
      if (!glob.empty()) {
        // The workspace goes first, so on a shared role its file takes the index entry ahead of
        // one from the package root.
        if (!workspace.empty()) CollectGlobArtifacts(workspace, glob, spec, io_map, list, by_role);
        // Equal folders are scanned once, or each match would be listed twice.
        if (!cap_root.empty() && cap_root != workspace) {
          CollectGlobArtifacts(cap_root, glob, spec, io_map, list, by_role);
        }
        continue;
      }
      const std::string from = spec.value("from", std::string());
      // A spec without a glob needs a slot with a local path; an undeclared name or a slot without
      // a file is passed over silently.
      auto slot = slots.find(from);
      if (slot == slots.end() || slot->second.local_path.empty()) continue;
      // Errors other than "not found" are raised and end the request.
      if (!fs::exists(fs::path(slot->second.local_path))) continue;
      Json artifact =
          MakeArtifact(slot->second.local_path, spec.value("role", std::string("primary")),
                       ArtifactContentType(spec, io_map, from));
      // The name recorded in the slot replaces the one MakeArtifact took from the path; local_path
      // still points at the real file.
      if (!slot->second.original_filename.empty())
        artifact["filename"] = slot->second.original_filename;
      AddArtifact(list, by_role, artifact);
    }
  }
  // Added after all specs, so the list is complete and a role that is itself called "_list" cannot
  // displace it.
  by_role["_list"] = std::move(list);
  return by_role;
}

// With exit_codes [0, 3] a 3 succeeds; with [3] alone a 0 fails.
bool ExitCodeSuccess(const Json& binding, int32_t exit_code) {
  bool decided = false;
  const bool listed = ListedCode(binding, "exit_codes", exit_code, &decided);
  return decided ? listed : exit_code == 0;
}

// With status_codes [200] a 204 fails, although the default range would accept it.
bool HttpStatusSuccess(const Json& binding, int32_t status) {
  bool decided = false;
  const bool listed = ListedCode(binding, "status_codes", status, &decided);
  return decided ? listed : status >= 200 && status <= 299;
}

}  // namespace urt
