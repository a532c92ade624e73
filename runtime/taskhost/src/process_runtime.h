// Runs packages of runtime kind "process" as child processes: builds the
// argument list from the manifest's "runtime" object, checks the program
// against the executable allowlist, chooses the working folder, adds the
// package variables to the child's environment and hands the run to the
// child runner, whose result it returns unchanged.
#ifndef TRELLAN_SRC_PROCESS_RUNTIME_H_
#define TRELLAN_SRC_PROCESS_RUNTIME_H_

#include <map>
#include <string>
#include <vector>

#include "src/process_output.h"
#include "trellan/execution_records.h"

namespace urt {

class ProcessRuntime {
 public:
  explicit ProcessRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

 private:
  RuntimeOptions options_;
};

// The child's argv: "executable" unchanged, or [interpreter,] the entry
// joined to the package root (absolute, lexically normal); then the text
// elements of "args" with their placeholders expanded. Empty with `error`
// set when there is neither an executable nor a non-empty entry.
std::vector<std::string> BuildProcessArgv(const CapManifest& manifest,
                                          const ExecutionContext& context, std::string* error);

// Replaces "{{cap_root}}", then "{{workspace}}"; inserted text is never
// scanned again.
std::string ExpandPathPlaceholders(const std::string& text, const std::string& cap_root,
                                   const std::string& workspace);

// The program for an interpreter name: "python"/"python3" -> the full path
// of the first of python3, python on the PATH (else "python3");
// "pwsh"/"powershell" -> "pwsh"; anything else unchanged.
std::string MapInterpreter(const std::string& name);

// "cwd" (placeholders expanded) or the package root, made absolute against
// the host's current folder and lexically normal; empty stays empty.
std::string ResolveWorkingDir(const CapManifest& manifest, const ExecutionContext& context);

// The file-name part of a program path, as the allowlist compares it.
std::string ProgramFileName(const std::string& program);

// The full path of the first of python3, python on the PATH, else "python3".
std::string FindPython();

// Adds to `env`, in this order: VEXA_CAP_ROOT (the package root, replacing
// a set value, when known), VEXA_EDGE_BASE_URL (unless set, when the option
// is not empty) and VEXA_RUN_ID (unless set: the order id, else the job id
// when not 0).
void AddPackageVariables(std::map<std::string, std::string>& env, const ExecutionContext& context,
                         const RuntimeOptions& options);

// A copy of the context's environment map with the package variables added:
// VEXA_CAP_ROOT, VEXA_EDGE_BASE_URL, VEXA_RUN_ID and VEXA_SCRIPT_CAP_SDK.
std::map<std::string, std::string> BuildPackageEnvironment(const ExecutionContext& context,
                                                           const RuntimeOptions& options);

}  // namespace urt

#endif  // TRELLAN_SRC_PROCESS_RUNTIME_H_
