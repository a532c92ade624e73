// The process runtime: argv, placeholders, interpreters, working folder,
// allowlist and the package environment, and runs of the real test child.
#include "src/process_runtime.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace urt {
namespace {

namespace fs = std::filesystem;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Path of the helper program, supplied by the build. Its last part must be urt_test_child, because
// ChildPackage allowlists that file name and a different one would be refused before starting.
const std::string kChild = URT_TEST_CHILD_PATH;

// Fills in just the two fields these tests depend on. The text may be any valid JSON, not just an
// object, which lets a table row pass a bare string as the runtime. Malformed text makes
// Json::parse throw, so a typo in a row ends the test instead of showing up as a mismatch.
CapManifest ManifestWith(const std::string& runtime_json) {
  CapManifest manifest;
  manifest.kind = RuntimeKind::kProcess;
  manifest.runtime = Json::parse(runtime_json);
  return manifest;
}

// Relative package paths and relative cwd values resolve against this folder, so expected values
// built from it hold wherever the test binary is started.
std::string Cwd() { return fs::current_path().string(); }

// Sets PATH for the lifetime of the object.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // stop being valid once the variable changes.
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  // An unset PATH and an empty PATH are different states, so had_ decides between restoring the
  // text and removing the variable. The environment belongs to the whole process, so objects of
  // this class must not overlap across threads.
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The file has to exist before its mode can change. The owner_all value replaces the whole mode,
// giving the owner read, write and execute and everyone else nothing.
void MakeExecutable(const fs::path& path) {
  WriteFile(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ExpandPathPlaceholders, Table) {
  struct Case {
    std::string text, root, workspace, expected;
  };
  // Replacement is two passes, cap_root first and workspace second. Text "{{cap_root}}" with root
  // "{{workspace}}" becomes "{{workspace}}" after the first pass and "/w" after the second. Names
  // match exactly, so other letter case, inner spaces or a missing closing brace leave the text
  // alone. In "{{{cap_root}}}" the match starts at the second brace, which leaves one brace on
  // either side.
  const Case cases[] = {
      {"{{cap_root}}/a:{{cap_root}}", "/r", "/w", "/r/a:/r"},
      {"{{workspace}}/out.json", "/r", "/w", "/w/out.json"},
      {"{{cap_root}}", "{{cap_root}}x", "/w", "{{cap_root}}x"},  // inserted text not rescanned
      {"{{cap_root}}", "{{workspace}}", "/w", "/w"},             // the second pass sees it
      {"{{CAP_ROOT}} {{ workspace }} {{cap_root", "/r", "/w",
       "{{CAP_ROOT}} {{ workspace }} {{cap_root"},
      {"{{{cap_root}}}", "/r", "/w", "{/r}"},
      {"", "/r", "/w", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandPathPlaceholders(c.text, c.root, c.workspace), c.expected) << c.text;
  }
}

TEST(BuildProcessArgv, Table) {
  struct Case {
    std::string runtime;
    std::string cap_root;
    std::vector<std::string> argv;
    std::string error;
  };
  const std::string cwd = Cwd();
  // Arguments that are not strings are dropped, so 5 and null vanish from the first row while the
  // placeholders around them are expanded. An entry is not expanded: it is joined to the package
  // folder and normalised, so "scripts/../run.sh" gives "/pkg/run.sh" and "{{cap_root}}/run.sh"
  // stays literal below "/pkg". An empty or wrongly typed executable, interpreter or entry counts
  // as missing.
  const Case cases[] = {
      {R"({"executable":"tool","args":["--out",5,"{{workspace}}/o.json",null,"{{cap_root}}"]})",
       "/pkg",
       {"tool", "--out", "/job/o.json", "/pkg"},
       ""},
      {R"({"executable":"./x/../bin","interpreter":"sh","entry":"e.sh"})",
       "/pkg",
       {"./x/../bin"},
       ""},  // executable wins and is used unchanged
      {R"({"interpreter":"sh","entry":"scripts/../run.sh","args":["a"]})",
       "/pkg",
       {"sh", "/pkg/run.sh", "a"},
       ""},
      {R"({"entry":"run.sh"})", "/pkg", {"/pkg/run.sh"}, ""},
      {R"({"entry":"/abs/run.sh"})", "/pkg", {"/abs/run.sh"}, ""},
      {R"({"entry":"run.sh"})", "rel/pkg", {cwd + "/rel/pkg/run.sh"}, ""},
      {R"({"entry":"{{cap_root}}/run.sh"})", "/pkg", {"/pkg/{{cap_root}}/run.sh"}, ""},
      {R"({"interpreter":"","entry":"run.sh"})", "/pkg", {"/pkg/run.sh"}, ""},
      {R"({"interpreter":"sh"})", "/pkg", {}, "process runtime requires entry or executable"},
      {R"({"entry":""})", "/pkg", {}, "process runtime requires entry or executable"},
      {R"({"executable":7,"entry":3})", "/pkg", {}, "process runtime requires entry or executable"},
      {R"("not an object")", "/pkg", {}, "process runtime requires entry or executable"},
  };
  for (const Case& c : cases) {
    ExecutionContext context;
    context.cap_root = c.cap_root;
    context.workspace = "/job";
    // Starts empty for every row, so a successful build must also leave it empty, and a failing
    // one must return an empty argv along with the message.
    std::string error;
    EXPECT_EQ(BuildProcessArgv(ManifestWith(c.runtime), context, &error), c.argv) << c.runtime;
    EXPECT_EQ(error, c.error) << c.runtime;
  }
}

// Apart from the Python names tested below, mapping is a plain rename that needs no PATH search.
// Comparison is case-sensitive and ignores no extension, so "Python" and "python.exe" pass through
// unchanged.
TEST(MapInterpreter, FixedNames) {
  EXPECT_EQ(MapInterpreter("pwsh"), "pwsh");
  EXPECT_EQ(MapInterpreter("powershell"), "pwsh");
  EXPECT_EQ(MapInterpreter("node"), "node");
  EXPECT_EQ(MapInterpreter("Python"), "Python");  // byte for byte
  EXPECT_EQ(MapInterpreter("python.exe"), "python.exe");
  EXPECT_EQ(MapInterpreter(""), "");
}

TEST(MapInterpreter, PythonIsLookedUpOnThePath) {
  TempDir both, only_python, none;
  MakeExecutable(both.path() / "python3");
  MakeExecutable(both.path() / "python");
  MakeExecutable(only_python.path() / "python");
  // Has the preferred name but no execute permission, so the lookup must pass over it. With this
  // folder first in PATH, the second row still ends at the "python" of the next folder.
  WriteFile(none.path() / "python3", "not executable\n");
  struct Case {
    std::string path;
    std::string expected;
  };
  // Both spellings share one lookup: python3 wins over python when a folder has both, and the bare
  // name "python3" comes back when nothing executable is found, leaving the failure to process
  // start.
  const Case cases[] = {
      {both.str(), (both.path() / "python3").string()},
      {none.str() + ":" + only_python.str(), (only_python.path() / "python").string()},
      {none.str(), "python3"},
  };
  for (const Case& c : cases) {
    // Lives for one loop pass, so PATH is back to its original value before the next row sets its
    // own.
    ScopedPath scoped(c.path);
    EXPECT_EQ(MapInterpreter("python"), c.expected) << c.path;
    EXPECT_EQ(MapInterpreter("python3"), c.expected) << c.path;
  }
}

TEST(ResolveWorkingDir, Table) {
  struct Case {
    std::string runtime;
    std::string cap_root;
    std::string expected;
  };
  const std::string cwd = Cwd();
  // A missing or non-string cwd falls back to the package folder, but an empty string is a real
  // value and gives an empty result. Normalising is purely textual: "/pkg/./a/.." becomes "/pkg/"
  // with its trailing slash, and "{{workspace}}/../x" expands to "/job/../x" and then "/x". None
  // of these folders has to exist.
  const Case cases[] = {
      {R"({})", "/pkg/./a/..", "/pkg/"},
      {R"({"cwd":"work"})", "/pkg", cwd + "/work"},  // the host's folder, not the package
      {R"({"cwd":"{{cap_root}}/sub"})", "/pkg", "/pkg/sub"},
      {R"({"cwd":"{{workspace}}/../x"})", "/pkg", "/x"},
      {R"({"cwd":5})", "/pkg", "/pkg"},
      {R"({})", "", ""},
      {R"({"cwd":""})", "/pkg", ""},
  };
  for (const Case& c : cases) {
    ExecutionContext context;
    context.cap_root = c.cap_root;
    context.workspace = "/job";
    EXPECT_EQ(ResolveWorkingDir(ManifestWith(c.runtime), context), c.expected) << c.runtime;
  }
}

TEST(ProgramFileName, Table) {
  struct Case {
    std::string program, name;
  };
  // The name starts after the last slash, backslash or colon, whichever comes latest, on every
  // platform. "C:tool.exe" therefore loses its drive prefix, and a path ending in a separator
  // gives an empty name.
  const Case cases[] = {
      {"/usr/bin/python3", "python3"},
      {"C:\\Tools\\Python.exe", "Python.exe"},
      {"a/b\\c", "c"},
      {"C:tool.exe", "tool.exe"},
      {"node", "node"},
      {"dir/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramFileName(c.program), c.name) << c.program;
}

TEST(BuildPackageEnvironment, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cap_root, order_id;
    int64_t job_id;
    std::string edge;
    std::map<std::string, std::string> expected;
  };
  // Two rules are at work. The package root and SDK version overwrite what the request sent, while
  // the run id and edge address just fill gaps. The run id comes from order_id, or from a nonzero
  // job_id written in decimal, so -7 gives "-7" and 0 gives no variable. An empty cap_root
  // overwrites nothing, which is why "kept" survives in the last row.
  const Case cases[] = {
      {"all added",
       {{"A", "1"}},
       "/pkg",
       "ord",
       5,
       "http://e",
       {{"A", "1"},
        {"VEXA_CAP_ROOT", "/pkg"},
        {"VEXA_EDGE_BASE_URL", "http://e"},
        {"VEXA_RUN_ID", "ord"},
        {"VEXA_SCRIPT_CAP_SDK", "1.0.0"}}},
      {"request values",
       {{"VEXA_CAP_ROOT", "x"},
        {"VEXA_RUN_ID", "r"},
        {"VEXA_EDGE_BASE_URL", "u"},
        {"VEXA_SCRIPT_CAP_SDK", "9"}},
       "/pkg",
       "ord",
       0,
       "http://e",
       {{"VEXA_CAP_ROOT", "/pkg"},
        {"VEXA_EDGE_BASE_URL", "u"},
        {"VEXA_RUN_ID", "r"},
        {"VEXA_SCRIPT_CAP_SDK", "1.0.0"}}},
      {"job id fallback",
       {},
       "",
       "",
       -7,
       "",
       {{"VEXA_RUN_ID", "-7"}, {"VEXA_SCRIPT_CAP_SDK", "1.0.0"}}},
      {"nothing to derive",
       {{"VEXA_CAP_ROOT", "kept"}},
       "",
       "",
       0,
       "",
       {{"VEXA_CAP_ROOT", "kept"}, {"VEXA_SCRIPT_CAP_SDK", "1.0.0"}}},
  };
  for (const Case& c : cases) {
    ExecutionContext context;
    context.env = c.env;
    context.cap_root = c.cap_root;
    context.order_id = c.order_id;
    context.job_id = c.job_id;
    RuntimeOptions options;
    options.edge_base_url = c.edge;
    EXPECT_EQ(BuildPackageEnvironment(context, options), c.expected) << c.name;
  }
}

// A package tree whose manifest runs the test child.
struct ChildPackage {
  // Separate folders for package and job, so a test can tell which of the two a placeholder or
  // working folder resolved to.
  TempDir root;
  TempDir job;
  RuntimeOptions options;
  ExecutionContext context;

  // These are defaults that a test may change before calling Run. The params hold a non-ASCII
  // character and keys out of alphabetical order, so the text passed to the child reveals both its
  // encoding and its key order.
  ChildPackage() {
    options.allowed_bins = {"urt_test_child"};
    context.cap_root = root.str();
    context.workspace = job.str();
    context.order_id = "order-9";
    context.params = Json::parse(R"({"q":"\u00e9","n":[1,2]})");
  }
  // The runtime object is built from options at call time, so changes made to options or context
  // after construction take effect.
  ExecutionResult Run(const std::string& runtime_json) {
    ProcessRuntime runtime(options);
    return runtime.Run(ManifestWith(runtime_json), context);
  }
};

// Building the text through Json escapes quotes and backslashes in the arguments, which matters
// when an argument is itself JSON.
std::string ChildRuntime(const std::vector<std::string>& args) {
  Json runtime = {{"executable", kChild}, {"args", args}};
  return runtime.dump();
}

TEST(ProcessRuntime, AllowlistRefusals) {
  struct Case {
    std::string runtime;
    std::string message;
  };
  // The check compares the bare file name of the program, case and extension included: "Python3"
  // and "python.exe" are refused although python3 and python are listed. With no interpreter, the
  // entry itself is the program checked. The last row fails earlier, while argv is built, and that
  // message is passed on unchanged.
  const Case cases[] = {
      {R"({"interpreter":"node","entry":"main.js"})", "interpreter not in allowlist: node"},
      {R"({"executable":"/opt/x/Python3"})", "interpreter not in allowlist: Python3"},
      {R"({"executable":"C:\\Tools\\python.exe"})", "interpreter not in allowlist: python.exe"},
      {R"({"entry":"main"})", "interpreter not in allowlist: main"},
      {R"({"args":["x"]})", "process runtime requires entry or executable"},
  };
  for (const Case& c : cases) {
    ChildPackage package;
    package.options.allowed_bins = {"python3", "python", "pwsh"};
    ExecutionResult r = package.Run(c.runtime);
    EXPECT_FALSE(r.success) << c.runtime;
    // Here -1 means that no process was started; runs that started and were then stopped report 1
    // in the timeout and cancel test.
    EXPECT_EQ(r.exit_code, -1) << c.runtime;
    EXPECT_EQ(r.message, c.message) << c.runtime;
  }
}

TEST(ProcessRuntime, WithoutTheAllowlistAnyProgramStarts) {
  ChildPackage package;
  package.options.require_executable_allowlist = false;
  package.options.allowed_bins = {};
  // The JSON text printed by the child becomes the result, so a matching object proves that the
  // program really ran.
  ExecutionResult r = package.Run(ChildRuntime({"print", "{\"ran\":true}"}));
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.result, Json::parse("{\"ran\":true}"));
}

TEST(ProcessRuntime, ChildSeesArgsEnvironmentAndFolder) {
  ChildPackage package;
  package.context.env = {{"FOO", "bar"}, {"VEXA_CAP_ROOT", "spoofed"}};
  package.options.edge_base_url = "http://127.0.0.1:9";
  ExecutionResult r =
      package.Run(ChildRuntime({"report", "arg", "{{workspace}}/out", "arg", "{{cap_root}}"}));
  // Stops the test here on failure, because the lookups below need the report object that the
  // child prints.
  ASSERT_TRUE(r.success) << r.message << r.stderr;
  const Json& env = r.result["env"];
  EXPECT_EQ(env["FOO"], "bar");
  // The request tried to set this variable to "spoofed"; the real package root must win.
  EXPECT_EQ(env["VEXA_CAP_ROOT"], package.root.str());
  EXPECT_EQ(env["VEXA_RUN_ID"], "order-9");
  EXPECT_EQ(env["VEXA_EDGE_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(env["VEXA_SCRIPT_CAP_SDK"], "1.0.0");
  // Params arrive as compact JSON with sorted keys, so n precedes q, and é is written as its two
  // UTF-8 bytes rather than as an escape.
  EXPECT_EQ(env["VEXA_TASK_INPUT_JSON"], "{\"n\":[1,2],\"q\":\"\xC3\xA9\"}");
  EXPECT_EQ(r.result["argv"], Json::array({kChild, "report", "arg", package.job.str() + "/out",
                                           "arg", package.root.str()}));
  EXPECT_EQ(r.result["cwd"], package.root.str());
}

TEST(ProcessRuntime, InterpreterAndEntryRunAScriptInThePackage) {
  ChildPackage package;
  package.options.allowed_bins = {"sh"};
  // Needs no execute permission, since sh reads it as data. It prints a progress line and then one
  // JSON object whose values the shell fills in from its first argument and working folder.
  WriteFile(package.root.path() / "bin" / "run.sh",
            "echo \"# VEXA_PROGRESS 60\"\necho "
            "\"{\\\"arg\\\":\\\"$1\\\",\\\"pwd\\\":\\\"$(pwd)\\\"}\"\n");
  std::vector<int32_t> progress;
  package.context.on_progress = [&](int32_t p, const std::string&) { progress.push_back(p); };
  ExecutionResult r = package.Run(
      R"({"interpreter":"sh","entry":"bin/run.sh","args":["x"],"cwd":"{{workspace}}"})");
  ASSERT_TRUE(r.success) << r.message << r.stderr;
  EXPECT_EQ(r.result["arg"], "x");
  EXPECT_EQ(r.result["pwd"], package.job.str());
  // Guards the next line, as back() on an empty vector is undefined. Checking just the last value
  // leaves room for earlier progress calls.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 60);
}

TEST(ProcessRuntime, ContextTimeoutAndCancel) {
  {
    ChildPackage package;
    package.context.timeout_ms = 300;
    auto start = std::chrono::steady_clock::now();
    ExecutionResult r = package.Run(ChildRuntime({"sleep", "5000"}));
    // The child would sleep for 5 seconds and the limit is 300 ms, so finishing within 2 seconds
    // shows that the run was cut short rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.message, "process timeout");
    EXPECT_EQ(r.exit_code, 1);
  }
  {
    ChildPackage package;
    package.context.cancelled = std::make_shared<std::atomic<bool>>(true);
    // The flag is already true when Run is called. Cancellation has no message of its own and
    // reads as an ordinary failure with code 1.
    ExecutionResult r = package.Run(ChildRuntime({"sleep", "5000"}));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.message, "process failed");
  }
}

TEST(ProcessRuntime, MissingProgramOrFolderFailsToStart) {
  ChildPackage package;
  package.options.allowed_bins = {"urt_test_child", "sh"};
  // The number is the system error, 2 for "no such file or directory" on Linux. It comes from the
  // working folder: sh itself exists, and a missing script alone would surface only after sh had
  // started.
  EXPECT_EQ(
      package.Run(R"({"interpreter":"sh","entry":"missing.sh","cwd":"{{cap_root}}/nope"})").message,
      "CreateProcess failed: 2");
  // The name passes the allowlist and the file exists, but it lacks execute permission, so
  // starting it gives 13, permission denied.
  WriteFile(package.root.path() / "urt_test_child", "not a program\n");
  EXPECT_EQ(package.Run(R"({"entry":"urt_test_child"})").message, "CreateProcess failed: 13");
}

}  // namespace
}  // namespace urt
