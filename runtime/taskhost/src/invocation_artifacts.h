// Artifacts and outcome rules of invocation bindings: which files a
// process-family run left behind (glob patterns in the workspace and the
// package root, declared io_map outputs), and whether an exit code or an
// HTTP status counts as success. Pure functions of the binding, the slots
// and the file system.
#ifndef TRELLAN_SRC_INVOCATION_ARTIFACTS_H_
#define TRELLAN_SRC_INVOCATION_ARTIFACTS_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// Adds the matches of one glob spec among the direct entries of `folder`
// (sorted by file name), or the one file a pattern without wildcards names.
void CollectGlobArtifacts(const std::filesystem::path& folder, const std::string& glob,
                          const Json& spec, const Json& io_map, Json& list, Json& by_role);

// `text` against `pattern`, both normalised; "prefix/**" matches any text
// beginning with the prefix, "prefix/**/rest" matches rest after it.
bool MatchArtifactGlob(const std::string& pattern, const std::string& text);

// Byte-wise, case-sensitive: "?" one byte, "*" any run of bytes.
bool WildcardMatch(const std::string& pattern, const std::string& text);

// Every "\" becomes "/", then leading "/" are removed.
std::string NormalizeGlob(const std::string& text);

// {"role", "local_path", "filename", "content_type", "size_bytes"}; the size
// follows links, -1 when it cannot be read.
Json MakeArtifact(const std::filesystem::path& path, const std::string& role,
                  const std::string& content_type);

// The spec's "publish" content type (or one derived from the glob's ".json"
// or ".txt" when "publish" is true), else the io_map entry's of `from`,
// else "application/octet-stream".
std::string ArtifactContentType(const Json& spec, const Json& io_map, const std::string& from);

// Appends a non-null artifact to `list` and makes it its role's member of
// `by_role` when that role has none yet.
void AddArtifact(Json& list, Json& by_role, const Json& artifact);

// The binding's success.exit_codes when that is an array, else 0 only.
bool ExitCodeSuccess(const Json& binding, int32_t exit_code);

// The binding's success.status_codes when that is an array, else 200-299.
bool HttpStatusSuccess(const Json& binding, int32_t status);

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_ARTIFACTS_H_
