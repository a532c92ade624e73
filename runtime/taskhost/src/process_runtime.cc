/*
 * Turns a manifest's runtime object and an execution context into the arguments of one child run.
 * Run builds argv first, because an empty argv is the sign that nothing can be started, and does
 * the allowlist check before folder, input JSON and environment are worked out. Both early exits
 * return a result that carries only a message, and no child is started. The other functions keep
 * no state between calls; the options held by the object are only read.
 */
#include "src/process_runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ondrik/platform/process.h"
#include "src/process_runner.h"

namespace urt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSdkVersion = "1.0.0";

// The pointer refers into `object`, so it is good only while that object lives unchanged. A member
// of another type counts as absent, the same as a missing one.
const Json* TextMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Absolute against the host's current folder, then lexically normal.
std::string AbsoluteNormal(const fs::path& path) {
  // The error_code overload reports failure instead of throwing; the path is then used as given
  // and may stay relative. Normalizing works on the text alone: links are not resolved and the
  // path need not exist.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

// Each search resumes behind the text just inserted, so a `to` that contains `from` cannot loop.
// `from` must not be empty, since an empty text is found at every position.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Elements that are not text are dropped, not converted: ["-n", 5, "x"] adds two arguments. An
// expanded path with blanks remains one argument, as nothing is split here.
void AppendArgs(const CapManifest& manifest, const ExecutionContext& context,
                std::vector<std::string>& argv) {
  if (!manifest.runtime.is_object()) return;
  auto args = manifest.runtime.find("args");
  if (args == manifest.runtime.end() || !args->is_array()) return;
  for (const Json& arg : *args) {
    if (arg.is_string()) {
      argv.push_back(
          ExpandPathPlaceholders(arg.get<std::string>(), context.cap_root, context.workspace));
    }
  }
}

bool IsAllowed(const std::vector<std::string>& allowed, const std::string& name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

}  // namespace

ProcessRuntime::ProcessRuntime(RuntimeOptions options) : options_(std::move(options)) {}

ExecutionResult ProcessRuntime::Run(const CapManifest& manifest, const ExecutionContext& context) {
  ExecutionResult result;
  std::string error;
  std::vector<std::string> argv = BuildProcessArgv(manifest, context, &error);
  if (argv.empty()) {
    result.message = error;
    return result;
  }
  // The check sees the program after interpreter mapping: "python" found as "/usr/bin/python3" is
  // looked up as "python3". A script without an interpreter is looked up under its own file name.
  // An empty list refuses every program.
  if (options_.require_executable_allowlist) {
    std::string name = ProgramFileName(argv[0]);
    if (!IsAllowed(options_.allowed_bins, name)) {
      result.message = "interpreter not in allowlist: " + name;
      return result;
    }
  }
  std::string working_dir = ResolveWorkingDir(manifest, context);
  // Compact output; the replace handler turns invalid UTF-8 into U+FFFD, where the default handler
  // would throw out of Run.
  std::string input_json = context.params.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::map<std::string, std::string> env = BuildPackageEnvironment(context, options_);
  // The input JSON travels in the environment; the empty standard-input text means the child gets
  // no pipe for it.
  return urt_internal::RunWindowsProcess(argv, working_dir, input_json, std::string(),
                                         context.timeout_ms, context.cancelled, context.on_progress,
                                         env);
}

std::vector<std::string> BuildProcessArgv(const CapManifest& manifest,
                                          const ExecutionContext& context, std::string* error) {
  std::vector<std::string> argv;
  // Once "executable" is text, "interpreter" and "entry" are not looked at, and the program is
  // neither mapped nor joined to the package root.
  if (const Json* executable = TextMember(manifest.runtime, "executable")) {
    argv.push_back(executable->get<std::string>());
    AppendArgs(manifest, context, argv);
    return argv;
  }
  const Json* interpreter_text = TextMember(manifest.runtime, "interpreter");
  const Json* entry_text = TextMember(manifest.runtime, "entry");
  std::string interpreter =
      interpreter_text ? MapInterpreter(interpreter_text->get<std::string>()) : std::string();
  std::string entry = entry_text ? entry_text->get<std::string>() : std::string();
  if (entry.empty()) {
    if (error != nullptr) *error = "process runtime requires entry or executable";
    return argv;
  }
  // Made absolute because the child may run in another folder, where a relative script path would
  // be looked up wrongly. Root "/pkg" with entry "bin/../run.py" gives "/pkg/run.py".
  std::string script = AbsoluteNormal(fs::path(context.cap_root) / entry);
  if (!interpreter.empty()) argv.push_back(interpreter);
  argv.push_back(script);
  AppendArgs(manifest, context, argv);
  return argv;
}

std::string ExpandPathPlaceholders(const std::string& text, const std::string& cap_root,
                                   const std::string& workspace) {
  std::string expanded = text;
  ReplaceAll(expanded, "{{cap_root}}", cap_root);
  ReplaceAll(expanded, "{{workspace}}", workspace);
  return expanded;
}

std::string FindPython() {
  for (const char* candidate : {"python3", "python"}) {
    std::string found = ondrik::platform::FindExecutableOnPath(candidate);
    if (!found.empty()) return found;
  }
  // With no Python found, the bare name leaves the PATH search to the launcher, so the problem
  // surfaces as a failed start and not here.
  return "python3";
}

std::string MapInterpreter(const std::string& name) {
  // Whole names are compared, so "python3.11" passes through unchanged.
  if (name == "python" || name == "python3") return FindPython();
  if (name == "pwsh" || name == "powershell") return "pwsh";
  return name;
}

std::string ResolveWorkingDir(const CapManifest& manifest, const ExecutionContext& context) {
  std::string folder = context.cap_root;
  // A text "cwd" wins even when it is empty, and the package root is then not used.
  if (const Json* cwd = TextMember(manifest.runtime, "cwd")) {
    folder = ExpandPathPlaceholders(cwd->get<std::string>(), context.cap_root, context.workspace);
  }
  if (folder.empty()) return folder;
  return AbsoluteNormal(folder);
}

std::string ProgramFileName(const std::string& program) {
  // Both separators count on every platform: "C:\tools\node.exe" gives "node.exe", with case and
  // extension kept.
  std::size_t slash = program.find_last_of("\\/");
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  // A drive prefix ("C:tool") is not part of the name.
  if (slash == std::string::npos && name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name = name.substr(2);
  }
  return name;
}

void AddPackageVariables(std::map<std::string, std::string>& env, const ExecutionContext& context,
                         const RuntimeOptions& options) {
  if (!context.cap_root.empty()) env["VEXA_CAP_ROOT"] = context.cap_root;
  if (!options.edge_base_url.empty()) env.emplace("VEXA_EDGE_BASE_URL", options.edge_base_url);
  // With no order id and job id 42 the value is "42"; with neither, the variable is not added.
  // emplace leaves an existing entry alone, even one with an empty value.
  if (!context.order_id.empty()) {
    env.emplace("VEXA_RUN_ID", context.order_id);
  } else if (context.job_id != 0) {
    env.emplace("VEXA_RUN_ID", std::to_string(context.job_id));
  }
}

std::map<std::string, std::string> BuildPackageEnvironment(const ExecutionContext& context,
                                                           const RuntimeOptions& options) {
  std::map<std::string, std::string> env = context.env;
  AddPackageVariables(env, context, options);
  // Assigned last and by overwriting, so a value from the context's map cannot survive.
  env["VEXA_SCRIPT_CAP_SDK"] = kSdkVersion;
  return env;
}

}  // namespace urt
