// Packages of kinds "native_dll" and "itask_module" end to end: the loaded
// libTrellan.so, driven only through ITask, runs package libraries from
// temporary package trees; libTrellan.so also serves as its own nested
// task module.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trellan_test::InstallLibrary;
using trellan_test::LoadLog;
using trellan_test::OutBuffer;
using trellan_test::TaskLibrary;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Each test gets its own task, package tree and job folder. The task is destroyed in TearDown,
// while library_ still holds the code it runs. googletest calls TearDown even after a failed
// SetUp, hence the null check there.
class LibraryPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok()) << ::dlerror();
    task_ = library_.Create();
    ASSERT_NE(task_, nullptr);
  }
  void TearDown() override {
    if (task_ != nullptr) library_.Destroy(task_);
  }

  // Points the task at the two temporary folders: packages are looked up below caps_, and job
  // folders go below jobs_.
  json Config() const {
    return {{"worker", {{"caps", {{"root", caps_.str()}}}}},
            {"extra", {{"runtime", {{"workspace_root", jobs_.str()}}}}}};
  }
  // A failed assertion leaves only this helper, not the test that called it.
  void Configure() { ASSERT_TRUE(task_->init(Config().dump().c_str())); }

  // Installs package `id` with this runtime object (kind included).
  fs::path Install(const std::string& id, const json& runtime) {
    // The package lives in id/current below the capability root, with the manifest directly
    // inside. The path is returned so that callers can put libraries next to it.
    const fs::path root = caps_.path() / id / "current";
    const json manifest = {
        {"id", id}, {"version", "1.0"}, {"capability_id", id}, {"runtime", runtime}};
    WriteFile(root / "cap.manifest.json", manifest.dump());
    return root;
  }
  // Sets "kind" and "library" over whatever the caller passed and keeps the other keys, so
  // {"deps_dir": "deps.txt"} becomes a manifest with three runtime keys.
  fs::path InstallNative(json runtime = json::object()) {
    runtime["kind"] = "native_dll";
    runtime["library"] = "native.so";
    const fs::path root = Install("cap.native", runtime);
    InstallLibrary(URT_TEST_NATIVE_PATH, root / "native.so");
    return root;
  }

  static json Request(const std::string& id, const json& params) {
    return {{"input", {{"capability_id", id}, {"params", params}}}};
  }
  // Returns the code separately from the report, so that a test can check that the two agree. The
  // output must be JSON, and report must not be null.
  int32_t Handle(const json& request, json* report) {
    OutBuffer out;
    const int32_t rc = task_->handle(request.dump().c_str(), out.data());
    *report = out.json();
    return rc;
  }

  TaskLibrary library_{TRELLAN_LIBRARY_PATH};
  // Owned by the fixture but created inside the library, so it goes back through library_.Destroy
  // and not through delete.
  ITask* task_ = nullptr;
  TempDir caps_;
  TempDir jobs_;
};

TEST_F(LibraryPackageTest, NativeReports) {
  // These two keys are added to the result on failure as well as on success. The output "ok" is
  // not JSON, so it arrives as {"raw": "ok"} and is merged with them.
  const json kinds = {{"capability_id", "cap.native"}, {"runtime_kind", "native_dll"}};
  const struct {
    const char* mode;
    int32_t rc;
    std::string message;
    json result;
  } cases[] = {
      {"bad", 3, "bad input", kinds},
      {"ok",
       0,
       "ok",
       {{"capability_id", "cap.native"}, {"raw", "ok"}, {"runtime_kind", "native_dll"}}},
      // A result that is no object is not merged into the report.
      {"array", 0, "ok", kinds},
  };
  InstallNative();
  Configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    json report;
    EXPECT_EQ(Handle(Request("cap.native", {{"mode", c.mode}}), &report), c.rc);
    EXPECT_EQ(report["code"], c.rc);
    EXPECT_EQ(report["context"]["execution"]["success"], c.rc == 0);
    EXPECT_EQ(report["context"]["execution"]["message"], c.message);
    EXPECT_EQ(report["result"], c.result);
  }
}

// The reports look alike with or without a cache, so the load count decides: two runs after one
// init give 1, and a run after the second init gives 2.
TEST_F(LibraryPackageTest, ALibraryLoadsOncePerConfiguration) {
  LoadLog log;
  InstallNative();
  Configure();
  json report;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Handle(Request("cap.native", {{"mode", "ok"}}), &report), 0);
  EXPECT_EQ(log.Count("native"), 1);
  // A new configuration frees the library; the next run loads it again.
  Configure();
  EXPECT_EQ(Handle(Request("cap.native", {{"mode", "ok"}}), &report), 0);
  EXPECT_EQ(log.Count("native"), 2);
}

// The runtime throws a filesystem error here, and handle turns it into code -1. The result stays
// empty, without the capability id and runtime kind that an ordinary failure carries.
TEST_F(LibraryPackageTest, DependencyFolderThatIsAFileEndsWithTheExceptionReport) {
  const fs::path root = InstallNative({{"deps_dir", "deps.txt"}});
  WriteFile(root / "deps.txt", "x");
  Configure();
  json report;
  EXPECT_EQ(Handle(Request("cap.native", {{"mode", "ok"}}), &report), -1);
  EXPECT_EQ(report["code"], -1);
  EXPECT_EQ(report["result"], json::object());
  const std::string message = report["context"]["execution"]["message"];
  EXPECT_NE(message.find((root / "deps.txt").string()), std::string::npos) << message;
}

TEST_F(LibraryPackageTest, TrellanRunsAsItsOwnNestedModule) {
  InstallNative();
  // The module is the same library file that the fixture has opened, named by its path and not
  // copied into the package.
  Install("cap.nested", {{"kind", "itask_module"}, {"library", TRELLAN_LIBRARY_PATH}});
  Configure();
  // The nested task is configured with the whole request: the same
  // capability table and workspace root, and a job naming the native package.
  json request = Request("cap.nested", json::object());
  // update replaces whole top-level keys. Config has only "worker" and "extra", so the "input"
  // part of the request survives.
  request.update(Config());
  // Dumped to a string on purpose: init unpacks a job_params string, while an object would make
  // the nested task run the whole request.
  request["job_params"] = Request("cap.native", {{"mode", "ok"}}).dump();

  json report;
  ASSERT_EQ(Handle(request, &report), 0) << report.dump();
  // A reference into report, which must stay unchanged while it is used. The nested report's own
  // keys are merged beside the capability id and runtime kind, so the native package's result sits
  // one level deeper, under "result".
  const json& nested = report["result"];
  EXPECT_EQ(nested["capability_id"], "cap.nested");
  EXPECT_EQ(nested["runtime_kind"], "itask_module");
  EXPECT_EQ(nested["code"], 0);
  EXPECT_EQ(nested["version"], "1.0");
  EXPECT_EQ(nested["context"]["execution"]["success"], true);
  EXPECT_EQ(nested["result"],
            json({{"capability_id", "cap.native"}, {"raw", "ok"}, {"runtime_kind", "native_dll"}}));
  EXPECT_EQ(task_->get_progress(), 100);
}

}  // namespace
