// Which files of the host a request may name. A request's path is outside
// input whenever the request came over the network (the principal is
// whatever the body says), so the file it resolves to must not be one of the
// runtime's own nor a system file.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_

#include <filesystem>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

// Where a path-only ingest may read: never a system file under /proc, /sys
// or /dev, never inside the data folder (the store, logs and every tenant's
// staged uploads) except its inbox.
struct IngestPathRules {
  std::string data_dir;
  // Open to callers although it may lie inside the data folder.
  std::string inbox_dir;
  // Re-ingest reads the runtime's own staged copy under
  // <data_dir>/ingest_staging.
  bool allow_staging = false;
  // Only files under one of `roots` (empty: under inbox_dir).
  bool confine_to_roots = false;
  std::vector<std::string> roots;
};

IngestPathRules IngestPathRulesFor(const KnowledgeRuntimeConfig& config,
                                   const IngestFileRequest& request, bool allow_staging);

// True when `path` equals `root` or lies below it, element by element; both
// are taken as given (resolve them first).
bool IngestPathUnder(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether a resolved file path may be read under `rules`.
bool IngestPathAllowed(const std::filesystem::path& resolved, const IngestPathRules& rules);

// Resolves a path as far as it exists: absolute, symbolic links followed,
// "." and ".." removed.
std::filesystem::path ResolveHostPath(const std::string& path);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_
