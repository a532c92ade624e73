// The native-library and nested task-module runtimes run directly on
// package folders holding the libraries of tests/child.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "library_support.h"
#include "src/itask_module_runtime.h"
#include "src/native_dll_runtime.h"
#include "test_support.h"

namespace urt {
namespace {

namespace fs = std::filesystem;
using trellan_test::InstallLibrary;
using trellan_test::LoadLog;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Built in memory, so no manifest file is read. The kind comes from the argument, and the runtime
// object needs no "kind" key.
CapManifest Manifest(RuntimeKind kind, Json runtime) {
  CapManifest manifest;
  manifest.id = "lib";
  manifest.version = "1.0";
  manifest.capability_id = "cap.lib";
  manifest.kind = kind;
  manifest.runtime = std::move(runtime);
  return manifest;
}

// params goes into two places: a native entry gets context.params, while a nested task is
// configured with the whole request. It is therefore copied, and moving it at the first use would
// leave the request without its parameters.
ExecutionContext Context(const fs::path& root, Json params = Json::object()) {
  ExecutionContext context;
  context.cap_root = root.string();
  context.action = "run";
  context.params = params;
  context.request = {{"input", {{"capability_id", "cap.lib"}, {"params", params}}}};
  return context;
}

// The runtime is taken by reference because its library cache must last from one call to the next.
ExecutionResult RunNative(NativeDllRuntime& runtime, const fs::path& root, Json runtime_keys,
                          Json params) {
  return runtime.Run(Manifest(RuntimeKind::kNativeDll, std::move(runtime_keys)),
                     Context(root, std::move(params)));
}

// The exit code is the entry's own, and a failure without a text gets a stock message. On success
// the output is read as JSON where possible: "[1,2]" becomes an array, "ok" is wrapped as {"raw":
// "ok"}, and no output gives an empty object. The "fill" row checks that 65536 characters come
// back whole.
TEST(NativeDllRuntimeTest, EntryOutcomes) {
  TempDir root;
  InstallLibrary(URT_TEST_NATIVE_PATH, root.path() / "lib" / "native.so");
  const Json library = {{"library", "lib/native.so"}};
  const struct {
    const char* mode;
    Json runtime;
    bool success;
    int32_t exit_code;
    std::string message;
    Json result;
    std::string stdout_text;
  } cases[] = {
      {"bad", library, false, 3, "bad input", Json::object(), ""},
      {"quiet", library, false, 4, "urt_execute failed", Json::object(), ""},
      {"ok", library, true, 0, "", {{"raw", "ok"}}, "ok"},
      {"array", library, true, 0, "", Json::array({1, 2}), "[1,2]"},
      {"fill", library, true, 0, "", {{"raw", std::string(65536, 'f')}}, std::string(65536, 'f')},
      {"none", library, true, 0, "", Json::object(), ""},
      {"ok",
       {{"library", "lib/native.so"}, {"export", "urt_execute_second"}},
       true,
       0,
       "",
       {{"entry", "second"}},
       "{\"entry\":\"second\"}"},
      // Only "entry": it names the library file.
      {"ok", {{"entry", "lib/native.so"}}, true, 0, "", {{"raw", "ok"}}, "ok"},
  };
  // Shared by all rows, so a library that is already cached must still serve a row asking for a
  // different export.
  NativeDllRuntime runtime{RuntimeOptions{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.runtime.dump());
    const ExecutionResult run = RunNative(runtime, root.path(), c.runtime, {{"mode", c.mode}});
    EXPECT_EQ(run.success, c.success);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.stdout, c.stdout_text);
    // Greater than zero because the entry really ran; packages refused before that report exactly
    // 0.0.
    EXPECT_GT(run.duration_sec, 0.0);
  }
}

// The parameters reach the entry as one compact text with sorted keys, so "mode", "n", "text" is
// the order whatever the order in the source. The accented letter stays as its two UTF-8 bytes
// instead of an escape. This mode puts the action on the error stream, hence "run".
TEST(NativeDllRuntimeTest, EntrySeesTheActionAndCompactParams) {
  TempDir root;
  InstallLibrary(URT_TEST_NATIVE_PATH, root.path() / "native.so");
  NativeDllRuntime runtime{RuntimeOptions{}};
  const Json params = {{"mode", "echo"}, {"text", "caf\xc3\xa9"}, {"n", 2}};
  const ExecutionResult run = RunNative(runtime, root.path(), {{"library", "native.so"}}, params);
  EXPECT_EQ(run.stdout, "{\"mode\":\"echo\",\"n\":2,\"text\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(run.stderr, "run");
  EXPECT_EQ(run.result, params);
}

// The rows follow the order of the checks: first the file must exist, then load, then have the
// export. A "library" that is not a string counts as absent. itask.so is a valid library and fails
// only at the last check.
TEST(NativeDllRuntimeTest, BadPackagesAreRefused) {
  TempDir root;
  InstallLibrary(URT_TEST_NATIVE_PATH, root.path() / "native.so");
  InstallLibrary(URT_TEST_ITASK_PATH, root.path() / "itask.so");
  WriteFile(root.path() / "x.so", "not a library\n");
  // The message carries the full path, which is different for each temporary folder, so it is put
  // together at run time.
  const std::string text_library = (root.path() / "x.so").string();
  const struct {
    Json runtime;
    std::string message;
  } cases[] = {
      {Json::object(), "native library not found under cap_root"},
      {{{"library", 7}}, "native library not found under cap_root"},
      {{{"library", "missing.so"}}, "native library not found under cap_root"},
      {{{"library", "x.so"}}, "LoadLibrary failed: " + text_library},
      {{{"library", "native.so"}, {"export", "nope"}}, "urt_execute export not found"},
      {{{"library", "itask.so"}}, "urt_execute export not found"},
  };
  NativeDllRuntime runtime{RuntimeOptions{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.dump());
    const ExecutionResult run = RunNative(runtime, root.path(), c.runtime, {{"mode", "ok"}});
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(run.result, Json::object());
    // The entry was never called, so there is no time to report.
    EXPECT_EQ(run.duration_sec, 0.0);
  }
}

TEST(NativeDllRuntimeTest, CachedLibraryLoadsOncePerRuntime) {
  LoadLog log;
  TempDir root;
  InstallLibrary(URT_TEST_NATIVE_PATH, root.path() / "native.so");
  {
    // The inner block ends this runtime's life before the second one is made; without it both
    // would hold the library, and the second load could not be observed.
    NativeDllRuntime runtime{RuntimeOptions{}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(
          RunNative(runtime, root.path(), {{"library", "native.so"}}, {{"mode", "ok"}}).success);
    }
    EXPECT_EQ(log.Count("native"), 1);
  }
  // The destroyed runtime freed the library: a new one loads it again.
  NativeDllRuntime runtime{RuntimeOptions{}};
  EXPECT_TRUE(
      RunNative(runtime, root.path(), {{"library", "native.so"}}, {{"mode", "ok"}}).success);
  EXPECT_EQ(log.Count("native"), 2);
}

// For a native library a "deps_dir" text comes first, then an existing "native/deps", then an
// existing "deps". A task module does not fall back to plain "deps", so the second row gives it an
// empty path. A "deps_dir" that is not a string is ignored.
TEST(LibraryRuntimesTest, DependencyFolderReadings) {
  const struct {
    const char* name;
    std::vector<std::string> folders;
    Json runtime;
    std::string native;  // relative to the root; "-" for empty
    std::string itask;
  } cases[] = {
      {"nothing", {}, Json::object(), "-", "-"},
      {"deps only", {"deps"}, Json::object(), "deps", "-"},
      {"native/deps first", {"deps", "native/deps"}, Json::object(), "native/deps", "native/deps"},
      {"deps_dir even when missing",
       {"deps", "native/deps"},
       {{"deps_dir", "mine"}},
       "mine",
       "mine"},
      {"deps_dir of another type", {"deps"}, {{"deps_dir", 1}}, "deps", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const std::string& folder : c.folders) fs::create_directories(root.path() / folder);
    const CapManifest manifest = Manifest(RuntimeKind::kNativeDll, c.runtime);
    const ExecutionContext context = Context(root.path());
    // The dash needs its own case: joining an empty path to the root would give the root with a
    // trailing slash, not an empty string.
    auto expected = [&](const std::string& relative) {
      return relative == "-" ? std::string() : (root.path() / relative).string();
    };
    EXPECT_EQ(NativeDllRuntime::DependencyDir(manifest, context), expected(c.native));
    EXPECT_EQ(ItaskModuleRuntime::DependencyDir(manifest, context), expected(c.itask));
  }
  // An absolute text replaces the root; the join is not normalised.
  const CapManifest manifest =
      Manifest(RuntimeKind::kNativeDll, {{"library", "/opt/x/../lib.so"}, {"deps_dir", "a/../b"}});
  // No folder is created for this context, yet "deps_dir" is joined and returned, so a missing
  // folder has to be dealt with by whoever uses the path.
  const ExecutionContext context = Context("/pkg");
  EXPECT_EQ(NativeDllRuntime::LibraryPath(manifest, context), "/opt/x/../lib.so");
  EXPECT_EQ(NativeDllRuntime::DependencyDir(manifest, context), "/pkg/a/../b");
}

// The create and destroy names fall back one by one: with {"create": 1, "destroy": "drop"} the
// number is ignored and the pair is "create_task" and "drop". An "exports" that is not an object
// counts as absent.
TEST(LibraryRuntimesTest, EntryNameReadings) {
  EXPECT_EQ(NativeDllRuntime::ExportName(Manifest(RuntimeKind::kNativeDll, Json::object())),
            "urt_execute");
  EXPECT_EQ(NativeDllRuntime::ExportName(Manifest(RuntimeKind::kNativeDll, {{"export", "go"}})),
            "go");
  const struct {
    Json runtime;
    std::pair<std::string, std::string> names;
  } cases[] = {
      {Json::object(), {"create_task", "destroy_task"}},
      {{{"exports", {{"create", "make"}}}}, {"make", "destroy_task"}},
      {{{"exports", {{"create", 1}, {"destroy", "drop"}}}}, {"create_task", "drop"}},
      {{{"exports", "make"}}, {"create_task", "destroy_task"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItaskModuleRuntime::ExportNames(Manifest(RuntimeKind::kItaskModule, c.runtime)),
              c.names)
        << c.runtime.dump();
  }
}

// Runs in a fresh process (threadsafe death-test style), because a
// preloaded dependency stays loaded for the life of the process. Returns 0
// when every step behaved, else prints the step and returns its number.
int PreloadScenario() {
  LoadLog log;
  TempDir root;
  InstallLibrary(URT_TEST_NEEDS_DEPX_PATH, root.path() / "pkg.so");
  const std::string library = (root.path() / "pkg.so").string();
  // One runtime goes through all five steps, so the failures of steps 1 and 2 must not be
  // remembered against step 3. The order matters: once the dependency is loaded in step 3, the
  // library could no longer fail for want of it.
  NativeDllRuntime runtime{RuntimeOptions{}};
  // Returns the step number so that it can become the exit code of the process; 0 is left to mean
  // success.
  auto fail = [](int step, const std::string& what) {
    std::fprintf(stderr, "step %d: %s\n", step, what.c_str());
    return step;
  };

  // 1. Without the dependency the library cannot be loaded.
  ExecutionResult run = RunNative(runtime, root.path(), {{"library", "pkg.so"}}, Json::object());
  if (run.message != "LoadLibrary failed: " + library) return fail(1, run.message);
  // 2. A copy spelled ".SO" is not preloaded.
  InstallLibrary(URT_TEST_DEPX_PATH, root.path() / "upper" / "libdepx.SO");
  run = RunNative(runtime, root.path(), {{"library", "pkg.so"}, {"deps_dir", "upper"}},
                  Json::object());
  if (run.message != "LoadLibrary failed: " + library) return fail(2, run.message);
  // The failed load alone would not show whether the copy was skipped or loaded without effect, so
  // the count is checked as well.
  if (log.Count("depx") != 0) return fail(2, "libdepx.SO was loaded");
  // 3. Preloaded from the package's "deps" folder through a ".so" link to
  //    the versioned file (a text file that only looks like a library is
  //    skipped), the library finds it by name.
  InstallLibrary(URT_TEST_DEPX_PATH, root.path() / "deps" / "libdepx.so.1");
  // The link target is relative and is resolved from the "deps" folder itself. The real file ends
  // in ".so.1", so the link is the name that ends in ".so".
  fs::create_symlink("libdepx.so.1", root.path() / "deps" / "libdepx.so");
  WriteFile(root.path() / "deps" / "a_broken.so", "text\n");
  // A folder with a library's ending must not stop the preload either.
  fs::create_directories(root.path() / "deps" / "sub.so");
  run = RunNative(runtime, root.path(), {{"library", "pkg.so"}}, Json::object());
  if (!run.success || run.result != Json{{"dep", "depx"}})
    return fail(3, run.message + " " + run.stdout);
  // The folder holds two names for the same dependency, yet it must be loaded once.
  if (log.Count("depx") != 1 || log.Count("needs_depx") != 1) return fail(3, "load counts");
  // 4. The preloaded library stays out of the global scope.
  if (::dlsym(RTLD_DEFAULT, "depx_answer") != nullptr) return fail(4, "depx_answer is global");
  // 5. The cached library is served without a second preload.
  run = RunNative(runtime, root.path(), {{"library", "pkg.so"}}, Json::object());
  if (!run.success || log.Count("depx") != 1) return fail(5, "second run");
  return 0;
}

TEST(NativeDllRuntimeTest, DependencyLoadsOnlyThroughThePreload) {
  // In this style the child process runs the test program anew, instead of going on from a fork
  // that would inherit the libraries loaded by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The temporary folder is already removed when _Exit is reached, because PreloadScenario has
  // returned by then. _Exit skips the exit handlers and static destructors, so they cannot disturb
  // the code that names the failed step.
  EXPECT_EXIT(std::_Exit(PreloadScenario()), ::testing::ExitedWithCode(0), "");
}

// Unlike the refused packages, this is not turned into a failed result: the exception leaves Run,
// and the caller has to catch it.
TEST(NativeDllRuntimeTest, DependencyFolderThatIsAFileThrows) {
  TempDir root;
  InstallLibrary(URT_TEST_NATIVE_PATH, root.path() / "native.so");
  WriteFile(root.path() / "deps.txt", "x");
  NativeDllRuntime runtime{RuntimeOptions{}};
  EXPECT_THROW(RunNative(runtime, root.path(), {{"library", "native.so"}, {"deps_dir", "deps.txt"}},
                         Json::object()),
               fs::filesystem_error);
}

// --- nested task modules ---

struct ProgressCall {
  int32_t percent;
  std::string message;
  // Compares field by field, which lets whole vectors of calls be compared in one check.
  bool operator==(const ProgressCall&) const = default;
};

// Collects what the nested task leaves behind: progress calls, load and destroy records, and the
// request it was given. Members are destroyed in reverse order, so runtime_ goes before the folder
// and the log.
class ItaskModuleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallLibrary(URT_TEST_ITASK_PATH, root_.path() / "itask.so"); }

  // Each call builds a new context but uses the same runtime, so the library stays cached.
  // progress_ keeps growing over several calls unless the test clears it.
  ExecutionResult Run(const std::string& mode, Json runtime = {{"library", "itask.so"}},
                      bool cancelled = false) {
    ExecutionContext context = Context(root_.path(), {{"mode", mode}});
    context.on_progress = [this](int32_t percent, const std::string& message) {
      progress_.push_back({percent, message});
    };
    // The flag is already true when Run starts, which stands for an interrupt that came before the
    // task existed.
    if (cancelled) context.cancelled = std::make_shared<std::atomic<bool>>(true);
    // Kept so that a test can compare it with the config that the nested task says it received.
    request_ = context.request;
    return runtime_.Run(Manifest(RuntimeKind::kItaskModule, std::move(runtime)), context);
  }

  LoadLog log_;
  TempDir root_;
  ItaskModuleRuntime runtime_{RuntimeOptions{}};
  std::vector<ProgressCall> progress_;
  Json request_;
};

// A nested progress of 100 is passed on as 99 with "finalizing", because the outer job is not
// finished yet, and 0 is not passed on. An interrupt or a standard exception in these modes
// becomes a failed result with -1, while a failing execute keeps its own code, here 5.
TEST_F(ItaskModuleRuntimeTest, ModeOutcomes) {
  const struct {
    const char* mode;
    bool success;
    int32_t exit_code;
    std::string message;
    std::vector<ProgressCall> progress;
  } cases[] = {
      {"init_false", false, -1, "nested itask init failed", {}},
      {"fail", false, 5, "nested itask execute failed", {}},
      {"progress100", true, 0, "", {{99, "finalizing"}}},
      {"progress0", true, 0, "", {}},
      {"interrupt", false, -1, "nested itask interrupted", {}},
      {"boom", false, -1, "nested itask exception: boom", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fixture's list would otherwise still hold the calls of earlier rows.
    progress_.clear();
    const ExecutionResult run = Run(c.mode);
    EXPECT_EQ(run.success, c.success);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(run.result, Json::object());
    EXPECT_EQ(progress_, c.progress);
    // Holds on every path in the table, including the one where init fails and execute is not
    // reached.
    EXPECT_EQ(log_.Count(std::string("destroy ") + c.mode), 1);
  }
  // Six runs but one load: tasks are made anew for each run, while the library stays.
  EXPECT_EQ(log_.Count("itask"), 1);
}

TEST_F(ItaskModuleRuntimeTest, NestedTaskGetsTheWholeRequestAndItsOutputIsTheResult) {
  const ExecutionResult run = Run("echo");
  ASSERT_TRUE(run.success) << run.message;
  EXPECT_EQ(run.result["config"], request_);
  EXPECT_EQ(run.result["interrupted"], false);
  // The task's output is already compact with sorted keys, so parsing it and writing it again
  // gives the same text.
  EXPECT_EQ(run.stdout, run.result.dump());
  EXPECT_TRUE(progress_.empty());
}

// The run still succeeds: the interrupt is passed to the task, which decides what to do with it.
// The echo test above shows false for the same mode without the flag.
TEST_F(ItaskModuleRuntimeTest, AnEarlierInterruptReachesTheTaskBeforeExecute) {
  const ExecutionResult run = Run("echo", {{"library", "itask.so"}}, /*cancelled=*/true);
  ASSERT_TRUE(run.success) << run.message;
  EXPECT_EQ(run.result["interrupted"], true);
}

// The "boom" exception is turned into a failed result, but these two leave Run. The task must be
// destroyed on the way out all the same, or it would leak with nobody left holding it.
TEST_F(ItaskModuleRuntimeTest, ExceptionsThatGoOnStillDestroyTheTask) {
  EXPECT_THROW(Run("init_throws"), std::runtime_error);
  EXPECT_EQ(log_.Count("destroy init_throws"), 1);
  EXPECT_THROW(Run("int"), int);
  EXPECT_EQ(log_.Count("destroy int"), 1);
}

// "entry" does not name the library here, unlike for native packages. Both exports must be found
// before a task is created, since a task without a destroy function could not be released.
TEST_F(ItaskModuleRuntimeTest, BadPackagesAreRefused) {
  InstallLibrary(URT_TEST_NATIVE_PATH, root_.path() / "native.so");
  WriteFile(root_.path() / "x.so", "not a library\n");
  const struct {
    Json runtime;
    std::string message;
  } cases[] = {
      {Json::object(), "itask module library not found"},
      {{{"entry", "itask.so"}}, "itask module library not found"},
      {{{"library", "missing.so"}}, "itask module library not found"},
      {{{"library", "x.so"}}, "LoadLibrary failed: " + (root_.path() / "x.so").string()},
      {{{"library", "native.so"}}, "create_task/destroy_task exports missing"},
      {{{"library", "itask.so"}, {"exports", {{"destroy", "nope"}}}},
       "create_task/destroy_task exports missing"},
      {{{"library", "itask.so"}, {"exports", {{"create", "create_null"}}}},
       "create_task returned null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.dump());
    const ExecutionResult run = Run("echo", c.runtime);
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.message, c.message);
  }
  // In the rows that fail early no task was made, and a null from the create function must not be
  // passed to destroy.
  EXPECT_EQ(log_.Count("destroy echo"), 0);
}

}  // namespace
}  // namespace urt
