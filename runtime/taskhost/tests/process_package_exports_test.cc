// Packages of kind "process" end to end: the loaded libTrellan.so, driven
// only through ITask, runs /bin/sh packages from temporary package trees.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "trellan/itask.h"

namespace {

using nlohmann::json;
using trellan_test::OutBuffer;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Loads the shared library and runs shell packages through the task it creates. A test calls
// Configure to initialise the task with temporary roots, Install to write a manifest and script,
// and Handle to send a request and parse the report. Configure has to come before Handle, while
// Install can be repeated between requests to replace the package. The task's code lives in the
// loaded library, so each task must be destroyed before Library closes its handle.
class Library {
 public:
  Library() {
    handle_ = ::dlopen(TRELLAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // Leaves both function pointers null, which ok() reports. Create and Destroy call them
    // unchecked, so ok() has to be tested first.
    if (handle_ == nullptr) return;
    create_ = reinterpret_cast<ITask* (*)()>(::dlsym(handle_, "create_task"));
    destroy_ = reinterpret_cast<void (*)(ITask*)>(::dlsym(handle_, "destroy_task"));
  }
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  bool ok() const { return create_ != nullptr && destroy_ != nullptr; }
  ITask* Create() const { return create_(); }
  void Destroy(ITask* task) const { destroy_(task); }

 private:
  void* handle_ = nullptr;
  ITask* (*create_)() = nullptr;
  void (*destroy_)(ITask*) = nullptr;
};

// A configured task over a temporary capability root with one package.
class ProcessPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok()) << ::dlerror();
    task_ = library_.Create();
    ASSERT_NE(task_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and then there may be no task. Destroying
    // it here comes before the members are destroyed, so the library is still loaded.
    if (task_ != nullptr) library_.Destroy(task_);
  }

  // Configures the task; an empty allowlist keeps the default one.
  void Configure(const json& allowed_bins = json::array({"sh", "urt_test_child"})) {
    // Packages are looked up under worker.caps.root, while the workspace root sits in the separate
    // extra.runtime branch.
    json config = {{"worker", {{"caps", {{"root", caps_.str()}}}}},
                   {"extra", {{"runtime", {{"workspace_root", jobs_.str()}}}}}};
    if (!allowed_bins.empty()) config["extra"]["runtime"]["allowed_bins"] = allowed_bins;
    // A failed ASSERT in a helper returns from the helper only; the test that called it records
    // the failure and carries on.
    ASSERT_TRUE(task_->init(config.dump().c_str()));
  }

  // Installs the package "cap.test" with this manifest runtime and script.
  void Install(const json& runtime, const std::string& script) {
    // The folder has to be named after the capability id in the request, with the live package
    // under "current".
    trellan_test::fs::path root = caps_.path() / "cap.test" / "current";
    json manifest = {{"id", "test"}, {"capability_id", "cap.test"}, {"runtime", runtime}};
    // Set after the caller's runtime is copied in, so every installed package is of this kind
    // whatever the caller passed.
    manifest["runtime"]["kind"] = "process";
    WriteFile(root / "cap.manifest.json", manifest.dump());
    WriteFile(root / "run.sh", script);
  }

  json Request(json extra_keys = json::object()) {
    json request = {{"input", {{"capability_id", "cap.test"}, {"params", {{"k", "v"}}}}}};
    // The merge is by top-level key: an extra "input" would replace the whole default input, not
    // add to it.
    request.update(extra_keys);
    return request;
  }

  int32_t Handle(const json& request, json* report) {
    OutBuffer out;
    int32_t rc = task_->handle(request.dump().c_str(), out.data());
    *report = out.json();
    return rc;
  }

  static json ShRuntime() { return {{"interpreter", "sh"}, {"entry", "run.sh"}}; }

  Library library_;
  ITask* task_ = nullptr;
  TempDir caps_;
  TempDir jobs_;
};

TEST_F(ProcessPackageTest, ScriptOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    int32_t rc;
    bool success;
    std::string message;
  };
  // The return code is not simply the script's exit code: exit 4 asks for human input and comes
  // back as 0 with success. Other failures pass their code through. The third script writes 800
  // bytes to standard error and prints an empty message, so the report shows the first 500 of
  // them.
  const Case cases[] = {
      {"ok", "echo starting\necho '{\"ok\":true}'\n", 0, true, "ok"},
      {"human input", "exit 4\n", 0, true, "hitl_required"},
      {"failure with stderr",
       "echo '{\"message\":\"\"}'\nhead -c 800 /dev/zero | tr '\\0' e >&2\nexit 2\n", 2, false,
       std::string(500, 'e')},
      {"failure with message", "echo '{\"message\":\"no input\"}'\nexit 3\n", 3, false, "no input"},
  };
  // One task serves all the cases, so nothing from an earlier run may leak into a later report.
  Configure();
  for (const Case& c : cases) {
    Install(ShRuntime(), c.script);
    json report;
    EXPECT_EQ(Handle(Request(), &report), c.rc) << c.name;
    EXPECT_EQ(report["code"], c.rc) << c.name;
    EXPECT_EQ(report["context"]["execution"]["success"], c.success) << c.name;
    EXPECT_EQ(report["context"]["execution"]["message"], c.message) << c.name;
    EXPECT_EQ(report["result"]["runtime_kind"], "process") << c.name;
    EXPECT_EQ(report["result"]["capability_id"], "cap.test") << c.name;
  }
}

TEST_F(ProcessPackageTest, SuccessReportsTheResultAndFullProgress) {
  Configure();
  Install(ShRuntime(), "echo '# VEXA_PROGRESS 30'\necho '{\"ok\":true}'\n");
  json report;
  EXPECT_EQ(Handle(Request(), &report), 0);
  EXPECT_EQ(report["result"]["ok"], true);
  EXPECT_EQ(report["code"], 0);
  // The script itself last reported 30; the value moves to 100 because the run succeeded.
  EXPECT_EQ(task_->get_progress(), 100);
}

TEST_F(ProcessPackageTest, BadInputTexts) {
  struct Case {
    const char* name;
    json runtime;
    json allowed_bins;
    std::string message;
  };
  // None of these cases gets a child running, so all return -1. The allowlist looks at the file
  // name alone and with case: "/opt/x/Python3" is refused as "Python3", while "/nonexistent/sh"
  // passes as "sh" and fails later, at the start. The numbers at the end are system error codes, 2
  // for something not found and 13 for permission denied.
  const Case cases[] = {
      {"no entry", json::object(), json::array({"sh"}),
       "process runtime requires entry or executable"},
      {"empty entry",
       {{"entry", ""}},
       json::array({"sh"}),
       "process runtime requires entry or executable"},
      {"node on the default list",
       {{"interpreter", "node"}, {"entry", "run.sh"}},
       json::array(),
       "interpreter not in allowlist: node"},
      {"sh on the default list", ShRuntime(), json::array(), "interpreter not in allowlist: sh"},
      {"case-sensitive name",
       {{"executable", "/opt/x/Python3"}},
       json::array(),
       "interpreter not in allowlist: Python3"},
      {"missing working folder",
       {{"interpreter", "sh"}, {"entry", "run.sh"}, {"cwd", "{{cap_root}}/nope"}},
       json::array({"sh"}),
       "CreateProcess failed: 2"},
      {"missing program",
       {{"executable", "/nonexistent/sh"}},
       json::array({"sh"}),
       "CreateProcess failed: 2"},
      {"not executable",
       {{"entry", "run.sh"}},
       json::array({"run.sh"}),
       "CreateProcess failed: 13"},
  };
  for (const Case& c : cases) {
    // The allowlist is handed over at init, so each case starts with a fresh task. TearDown
    // destroys the last one.
    library_.Destroy(task_);
    task_ = library_.Create();
    Configure(c.allowed_bins);
    Install(c.runtime, "echo '{}'\n");
    json report;
    EXPECT_EQ(Handle(Request(), &report), -1) << c.name;
    EXPECT_EQ(report["context"]["execution"]["success"], false) << c.name;
    EXPECT_EQ(report["context"]["execution"]["message"], c.message) << c.name;
    EXPECT_EQ(report["result"]["runtime_kind"], "process") << c.name;
  }
}

TEST_F(ProcessPackageTest, ChildEnvironment) {
  Configure();
  // The script prints its environment as one JSON object. "${LD_PRELOAD-unset}" gives "unset" only
  // if the variable is absent, so an empty value would be noticed. The input is inserted without
  // quotes and therefore parses as an object, not as text.
  Install(ShRuntime(),
          "printf '{\"foo\":\"%s\",\"ld\":\"%s\",\"run\":\"%s\",\"sdk\":\"%s\",\"root\":\"%s\","
          "\"edge\":\"%s\",\"input\":%s}\\n' \"$FOO\" \"${LD_PRELOAD-unset}\" \"$VEXA_RUN_ID\" "
          "\"$VEXA_SCRIPT_CAP_SDK\" \"$VEXA_CAP_ROOT\" \"$VEXA_EDGE_BASE_URL\" "
          "\"$VEXA_TASK_INPUT_JSON\"\n");
  // The request tries to pass two variables: LD_PRELOAD must be held back and FOO let through. The
  // order id is expected again as the run id.
  json request =
      Request({{"process_env", {{"LD_PRELOAD", "/nonexistent/preload.so"}, {"FOO", "bar"}}},
               {"context", {{"platform", {{"order_id", "ord-1"}}}}}});
  json report;
  // Must stop the test on failure: the result is read below through a const reference, where
  // indexing a missing key is undefined.
  ASSERT_EQ(Handle(request, &report), 0) << report.dump();
  const json& result = report["result"];
  EXPECT_EQ(result["foo"], "bar");
  EXPECT_EQ(result["ld"], "unset");
  EXPECT_EQ(result["run"], "ord-1");
  EXPECT_EQ(result["sdk"], "1.0.0");
  EXPECT_EQ(result["root"], (caps_.path() / "cap.test" / "current").string());
  EXPECT_EQ(result["edge"], "http://127.0.0.1:8086");
  EXPECT_EQ(result["input"], json({{"k", "v"}}));
}

TEST_F(ProcessPackageTest, RequestTimeout) {
  Configure();
  Install(ShRuntime(), "sleep 5\n");
  json report;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Handle(Request({{"timeout_ms", 300}}), &report), 1);
  // The bound lies well above the 300 ms limit but below the script's 5 seconds, so waiting for
  // the script to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(report["context"]["execution"]["message"], "process timeout");
  EXPECT_EQ(report["code"], 1);
}

TEST_F(ProcessPackageTest, InterruptFromAnotherThreadEndsTheRun) {
  Configure();
  // The printed object would turn a normal exit into a success, which makes the failure expected
  // below meaningful.
  Install(ShRuntime(), "echo '{\"hitl_pending\":[1]}'\nsleep 5\n");
  std::atomic<int32_t> progress_seen{-1};
  std::thread other([this, &progress_seen] {
    // Gives the run time to start, so that progress is read and the interrupt sent while handle is
    // still busy on the main thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    progress_seen = task_->get_progress();
    task_->interrupt();
  });
  json report;
  auto start = std::chrono::steady_clock::now();
  // The limit is far beyond the 3 second bound, so only the interrupt can end the run in time.
  int32_t rc = Handle(Request({{"timeout_ms", 10000}}), &report);
  // The thread uses the task and a local by reference, and a std::thread destroyed before it is
  // joined ends the program.
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(report["context"]["execution"]["success"], false);  // never a success
  EXPECT_GE(progress_seen.load(), 10);
  EXPECT_LE(progress_seen.load(), 95);
}

}  // namespace
