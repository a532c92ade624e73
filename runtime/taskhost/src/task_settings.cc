/*
 * Turns the init configuration into settings, and the settings into options for the executor. The
 * workspace root is looked for in order: the runtime section, the worker's own runtime section,
 * its files section and last the default folder. Each source is consulted only while the root is
 * still empty. Settings are changed in place, so values from an earlier configuration remain where
 * a new one is silent.
 */
#include "src/task_settings.h"

#include <filesystem>
#include <system_error>

#include "src/json_path.h"

namespace urt {

namespace fs = std::filesystem;

namespace {

void ApplyRuntimeSection(const Json& runtime, TaskSettings& settings) {
  if (auto it = runtime.find("default_timeout_ms"); it != runtime.end() && IsJsonInteger(*it)) {
    settings.default_timeout_ms = static_cast<int32_t>(it->get<int64_t>());
  }
  if (auto it = runtime.find("workspace_root"); it != runtime.end() && it->is_string()) {
    settings.workspace_root = it->get<std::string>();
  }
  if (auto it = runtime.find("require_executable_allowlist");
      it != runtime.end() && it->is_boolean()) {
    settings.require_executable_allowlist = it->get<bool>();
  }
  if (auto it = runtime.find("allowed_bins"); it != runtime.end() && it->is_array()) {
    // A configured list replaces the old one. If it holds no strings it ends up empty, and
    // ApplyConfig then fills in the default programs.
    settings.allowed_bins.clear();
    for (const Json& element : *it) {
      if (element.is_string()) settings.allowed_bins.push_back(element.get<std::string>());
    }
  }
  if (auto it = runtime.find("edge_base_url"); it != runtime.end() && it->is_string()) {
    settings.edge_base_url = it->get<std::string>();
  }
}

// The worker section names the root when the runtime section did not.
void ApplyWorkerRootChain(const Json& worker, TaskSettings& settings) {
  if (const Json* runtime = FindObject(worker, {"runtime"})) {
    settings.workspace_root = FindString(*runtime, {"workspace_root"}).value_or("");
    // An edge URL already set to something other than the default is kept; the worker's value only
    // replaces an empty or default one.
    if (settings.edge_base_url.empty() || settings.edge_base_url == kDefaultEdgeBaseUrl) {
      std::string edge = FindString(*runtime, {"edge_base_url"}).value_or("");
      if (!edge.empty()) settings.edge_base_url = std::move(edge);
    }
  }
  if (!settings.workspace_root.empty()) return;
  const Json* files = FindObject(worker, {"files"});
  if (files == nullptr) return;
  settings.workspace_root = FindString(*files, {"jobs_workspace"}).value_or("");
  if (!settings.workspace_root.empty()) return;
  const std::string jobs_dir = FindString(*files, {"jobs_dir"}).value_or("");
  // Only jobs_dir goes through the folder rule; a jobs_workspace is used exactly as written.
  if (!jobs_dir.empty()) settings.workspace_root = ApplyJobsFolderRule(jobs_dir);
}

}  // namespace

std::vector<std::string> DefaultAllowedBins() {
  // The Windows names first; then the interpreters a package names on this
  // platform ("pwsh" is what the interpreters "pwsh" and "powershell" run).
  return {"python.exe", "python3.exe", "py.exe",  "pwsh.exe", "powershell.exe",
          "cmd.exe",    "python",      "python3", "py",       "pwsh"};
}

std::string ApplyJobsFolderRule(const std::string& jobs_dir) {
  fs::path path(jobs_dir);
  // A trailing separator leaves an empty last element; look at the folder.
  const fs::path last = path.has_filename() ? path.filename() : path.parent_path().filename();
  // For "/srv/jobs/" the last element is "jobs" and the text is returned unchanged, trailing
  // separator included; "/srv/work" becomes "/srv/work/jobs".
  if (last == "jobs") return jobs_dir;
  return (path / "jobs").string();
}

std::string DefaultWorkspaceRoot() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which makes the
  // relative fall-back possible.
  fs::path absolute = fs::absolute(fs::path("data") / "jobs", ec);
  if (ec) return "data/jobs";
  return absolute.string();
}

void ApplyConfig(const Json& config, TaskSettings& settings) {
  if (const Json* caps = FindObject(config, {"worker", "caps"})) {
    settings.caps = *caps;
  } else if (const Json* extra_caps = FindObject(config, {"extra", "worker", "caps"})) {
    settings.caps = *extra_caps;
  } else {
    // Without a table in either place the old one is cleared, so packages of an earlier
    // configuration do not linger.
    settings.caps = Json::object();
  }

  if (const Json* runtime = FindObject(config, {"extra", "runtime"}))
    ApplyRuntimeSection(*runtime, settings);

  // Skipped when an earlier configuration left a root behind. An empty workspace_root in the
  // runtime section clears it and so opens the search again.
  if (settings.workspace_root.empty()) {
    if (const Json* worker = FindObject(config, {"extra", "worker"}))
      ApplyWorkerRootChain(*worker, settings);
  }
  if (settings.workspace_root.empty()) settings.workspace_root = DefaultWorkspaceRoot();
  if (settings.allowed_bins.empty()) settings.allowed_bins = DefaultAllowedBins();
}

// The capability table is left out, because the task gives it to the resolver and not to the
// executor.
RuntimeOptions ToRuntimeOptions(const TaskSettings& settings) {
  RuntimeOptions options;
  options.default_timeout_ms = settings.default_timeout_ms;
  options.require_executable_allowlist = settings.require_executable_allowlist;
  options.allowed_bins = settings.allowed_bins;
  options.workspace_root = settings.workspace_root;
  options.edge_base_url = settings.edge_base_url;
  return options;
}

}  // namespace urt
