/*
 * Runs the program of a process-family binding as one child process and builds the result from its
 * exit code, output and artifacts. BuildRuntimePrefix supplies the start of the command line and
 * RenderArgv completes it; a failure in either, or a program missing from a required allowlist,
 * ends the run before a child starts. Afterwards the captured text, the exit code and the
 * collected files go into one set of variables for the binding's result template. The artifacts
 * are added to the rendered result last.
 */
#include "src/invocation_process.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "src/invocation_artifacts.h"
#include "src/invocation_host.h"
#include "src/invocation_templates.h"
#include "src/process_runner.h"
#include "src/process_runtime.h"

namespace urt {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultStderrBytes = 4096;
constexpr std::size_t kStderrMessageBytes = 500;

std::string RuntimeText(const CapManifest& manifest, const char* key) {
  if (!manifest.runtime.is_object()) return {};
  auto it = manifest.runtime.find(key);
  return it != manifest.runtime.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells an empty text, which counts as present, from an absent key; RuntimeText gives "" for both.
bool HasRuntimeText(const CapManifest& manifest, const char* key) {
  if (!manifest.runtime.is_object()) return false;
  auto it = manifest.runtime.find(key);
  return it != manifest.runtime.end() && it->is_string();
}

std::string StderrTail(const std::string& stderr_text, int64_t max_bytes) {
  // A negative bound keeps everything and 0 keeps nothing; with a bound of 4, ten bytes are cut to
  // those from offset 6 on.
  if (max_bytes < 0) return stderr_text;
  const auto keep = static_cast<std::size_t>(max_bytes);
  return stderr_text.size() > keep ? stderr_text.substr(stderr_text.size() - keep) : stderr_text;
}

// {"text": stdout} plus "json" for a non-empty stdout: one strict JSON text,
// else an empty object.
Json StdoutVars(const std::string& stdout_text) {
  Json vars = {{"text", stdout_text}};
  if (stdout_text.empty()) return vars;
  Json parsed =
      Json::parse(stdout_text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // The whole text must be one JSON value: a log line before it makes the parse fail and gives {}.
  vars["json"] = parsed.is_discarded() ? Json::object() : std::move(parsed);
  return vars;
}

}  // namespace

std::string ResolveInterpreter(const std::string& interpreter) {
  // Only these two exact names are looked up; a path or a name such as python3.11 goes through
  // unchanged.
  if (interpreter == "python" || interpreter == "python3") return FindPython();
  return interpreter;
}

std::vector<std::string> BuildRuntimePrefix(const CapManifest& manifest,
                                            const ExecutionContext& context, const Json& binding,
                                            std::string* error) {
  std::vector<std::string> prefix;
  const std::string adapter = binding.value("adapter", std::string());
  if (adapter == "cli.v1") {
    if (HasRuntimeText(manifest, "executable")) {
      prefix.push_back(RuntimeText(manifest, "executable"));
    } else if (error != nullptr) {
      *error = "cli.v1 requires runtime.executable";
    }
    return prefix;
  }
  std::string interpreter;
  if (HasRuntimeText(manifest, "interpreter"))
    interpreter = ResolveInterpreter(RuntimeText(manifest, "interpreter"));
  const std::string entry = RuntimeText(manifest, "entry");
  if (entry.empty()) {
    if (error != nullptr) *error = "process.v1 requires runtime.entry";
    return prefix;
  }
  if (!interpreter.empty()) prefix.push_back(interpreter);
  // With the package root /p and the entry main.py, the prefix is the interpreter followed by
  // /p/main.py; without an interpreter, the file itself is the program.
  prefix.push_back((fs::path(context.cap_root) / entry).string());
  return prefix;
}

ExecutionResult InvocationHost::RunProcessAdapter(const CapManifest& manifest, const Json& binding,
                                                  const ExecutionContext& context,
                                                  const SlotTable& slots) const {
  ExecutionResult result;
  std::string error;
  std::vector<std::string> argv = BuildRuntimePrefix(manifest, context, binding, &error);
  if (argv.empty()) {
    result.message = error;
    return result;
  }
  if (options_.require_executable_allowlist) {
    // The first element is the interpreter when there is one, else the entry file or the cli.v1
    // executable, so a package without an interpreter needs its own file name on the list.
    const std::string name = ProgramFileName(argv.front());
    const auto& allowed = options_.allowed_bins;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      result.message = "interpreter not in allowlist: " + name;
      return result;
    }
  }
  if (!RenderArgv(binding.value("invoke", Json::object()), slots, context.params, argv, &error)) {
    result.message = error;
    return result;
  }
  std::string working_dir = context.cap_root;
  if (HasRuntimeText(manifest, "cwd")) {
    working_dir =
        ExpandPathPlaceholders(RuntimeText(manifest, "cwd"), context.cap_root, context.workspace);
  }
  const std::string stdin_text = BuildStdinText(binding, context.params);
  // The replace handler substitutes invalid UTF-8 in the parameters, where dump() would throw by
  // default.
  const std::string input_json =
      context.params.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::map<std::string, std::string> env = context.env;
  AddPackageVariables(env, context, options_);

  // Starts as a failure, so the success rule below cannot hold unless the runner reports a normal
  // end.
  urt_internal::RunEnd end = urt_internal::RunEnd::kStartFailed;
  result =
      urt_internal::RunWindowsProcess(argv, working_dir, input_json, stdin_text, context.timeout_ms,
                                      context.cancelled, context.on_progress, env, &end);
  // The exit-code rule judges only a child that started and ended by
  // itself: a killed child's exit code says nothing about its work.
  result.success =
      end == urt_internal::RunEnd::kExited && ExitCodeSuccess(binding, result.exit_code);

  // Done after a failed child too, so files it left behind can still reach the result.
  Json collected = CollectArtifacts(binding, slots, context.cap_root, context.workspace);
  const int64_t max_bytes =
      binding.value("stderr", Json::object()).value("max_bytes", kDefaultStderrBytes);

  TemplateVars vars;
  vars.slots = slots;
  vars.cap_root = context.cap_root;
  vars.workspace = context.workspace;
  vars.params = context.params;
  vars.exit_code = result.exit_code;
  vars.success = result.success;
  vars.stderr_tail = StderrTail(result.stderr, max_bytes);
  for (auto it = collected.begin(); it != collected.end(); ++it) {
    if (it.key() != "_list") vars.artifacts[it.key()] = *it;
  }
  if (auto list = collected.find("_list"); list != collected.end()) vars.artifact_list = *list;
  vars.stdout = StdoutVars(result.stdout);

  Json out;
  auto result_template = binding.find("result");
  if (result_template != binding.end() && result_template->is_object()) {
    out = RenderJsonTemplate(*result_template, vars);
  } else {
    out = {{"success", result.success}, {"result", {{"exit_code", result.exit_code}}}};
  }
  // A template may render to something other than an object, which then stays as it is.
  // `artifacts` replaces a key of that name from the template, while a `deliverable` from the
  // template wins over the primary artifact.
  if (out.is_object()) {
    if (auto list = collected.find("_list"); list != collected.end()) out["artifacts"] = *list;
    if (auto primary = collected.find("primary");
        primary != collected.end() && !out.contains("deliverable")) {
      out["deliverable"] = *primary;
    }
  }
  result.result = std::move(out);
  // A message from the runner is kept. Otherwise the message takes the first 500 bytes of the
  // tail, not the last: with 4096 bytes kept, the final 3596 are left out.
  if (!result.success && result.message.empty()) {
    result.message = vars.stderr_tail.empty() ? "UIB process failed"
                                              : vars.stderr_tail.substr(0, kStderrMessageBytes);
  }
  return result;
}

}  // namespace urt
