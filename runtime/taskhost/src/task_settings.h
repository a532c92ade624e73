// The task's configurable settings and the lenient reading of the init
// configuration into them.
#ifndef TRELLAN_SRC_TASK_SETTINGS_H_
#define TRELLAN_SRC_TASK_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "trellan/execution_records.h"

namespace urt {

inline constexpr const char* kDefaultEdgeBaseUrl = "http://127.0.0.1:8086";
inline constexpr int32_t kDefaultTimeoutMs = 300000;

struct TaskSettings {
  int32_t default_timeout_ms = kDefaultTimeoutMs;
  bool require_executable_allowlist = true;
  std::vector<std::string> allowed_bins;
  std::string workspace_root;
  std::string edge_base_url = kDefaultEdgeBaseUrl;
  Json caps = Json::object();
};

// The programs a child may run when the configuration names none.
std::vector<std::string> DefaultAllowedBins();

// A jobs folder: jobs_dir itself when its last element is exactly "jobs",
// else jobs_dir with "jobs" appended.
std::string ApplyJobsFolderRule(const std::string& jobs_dir);

// "data/jobs" made absolute against the current working folder; the
// relative text when that fails.
std::string DefaultWorkspaceRoot();

// Applies one configuration on top of the current settings: the capability
// table is always replaced, every other key only when present with its
// type; the workspace root chain and the defaults fill what is still empty.
void ApplyConfig(const Json& config, TaskSettings& settings);

RuntimeOptions ToRuntimeOptions(const TaskSettings& settings);

}  // namespace urt

#endif  // TRELLAN_SRC_TASK_SETTINGS_H_
