// Drives the built libTrellan.so the way the worker does: dlopen, the two C
// exports and the ITask operations, nothing else.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"
#include "trellan/itask.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using trellan_test::OutBuffer;
using trellan_test::TempDir;
using trellan_test::WriteFile;

using CreateFn = ITask* (*)();
using DestroyFn = void (*)(ITask*);

class TrellanLibrary {
 public:
  TrellanLibrary() {
    handle_ = dlopen(TRELLAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    create_ = reinterpret_cast<CreateFn>(dlsym(handle_, "create_task"));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(handle_, "destroy_task"));
  }
  ~TrellanLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr && create_ != nullptr && destroy_ != nullptr; }
  ITask* create() const { return create_(); }
  void destroy(ITask* task) const { destroy_(task); }

 private:
  void* handle_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

class TrellanAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.loaded()) << dlerror();
    task_ = library_.create();
    ASSERT_NE(task_, nullptr);
  }
  void TearDown() override { library_.destroy(task_); }

  TrellanLibrary library_;
  ITask* task_ = nullptr;
};

TEST_F(TrellanAbiTest, IdentityValues) {
  EXPECT_STREQ(task_->name(), "Trellan");
  EXPECT_STREQ(task_->description(),
               "Universal runtime host for runtime.universal.* CAP packages (process/native_dll).");
  EXPECT_EQ(task_->interface_version(), 65536);
  EXPECT_EQ(task_->feature_flags(), 16777216);
  uint64_t value = 77;
  EXPECT_EQ(task_->query_u64(&value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(task_->query_u64(nullptr), 0);
  TaskInfo info{nullptr, nullptr, nullptr};
  task_->info(&info);
  EXPECT_STREQ(info.version, "1.0");
  EXPECT_STREQ(info.detail, "");
  EXPECT_STREQ(info.meta_json, "{}");
  task_->info(nullptr);
  EXPECT_EQ(task_->get_progress(), 0);
}

TEST_F(TrellanAbiTest, UnsupportedTextsAnswerByteForByte) {
  for (const char* text : {static_cast<const char*>(nullptr), "", " {}"}) {
    OutBuffer out;
    EXPECT_EQ(task_->handle(text, out.data()), -404);
    EXPECT_EQ(out.text(),
              "{\"code\":-404,\"context\":{\"execution\":{\"message\":\"Unsupported "
              "action_uri\",\"success\":false}},"
              "\"result\":{},\"version\":\"1.0\"}");
    EXPECT_TRUE(out.zero_after_text());
    EXPECT_EQ(out.data()[65535], 0);
  }
}

TEST_F(TrellanAbiTest, BrokenJsonGivesTheExceptionReport) {
  OutBuffer out;
  EXPECT_EQ(task_->handle("{", out.data()), -1);
  const Json report = out.json();
  EXPECT_EQ(report["code"], -1);
  EXPECT_NE(report["context"]["execution"]["message"].get<std::string>().find("parse error"),
            std::string::npos);
  EXPECT_FALSE(report["context"]["execution"].contains("duration_sec"));
  EXPECT_TRUE(out.zero_after_text());
}

TEST_F(TrellanAbiTest, RequestsBeforeAndAfterConfiguration) {
  OutBuffer out;
  EXPECT_EQ(task_->handle("[1]", out.data()), -1);
  EXPECT_EQ(out.json()["context"]["execution"]["message"], "plugin not initialized");
  ASSERT_TRUE(task_->init("{}"));
  OutBuffer configured;
  EXPECT_EQ(task_->handle("[1]", configured.data()), -1);
  EXPECT_EQ(configured.json()["context"]["execution"]["message"], "capability_id not resolved");
  EXPECT_EQ(configured.json()["input"], Json::object());
  EXPECT_EQ(task_->handle(R"({"input":{"capability_id":"p_1001"}})", nullptr), -1);
}

TEST_F(TrellanAbiTest, ExecuteWithoutJobParamsReportsTheFailureWithCodeZero) {
  OutBuffer out;
  EXPECT_EQ(task_->execute(out.data()), 0);
  EXPECT_EQ(out.text(),
            "{\"code\":0,\"context\":{\"execution\":{\"duration_sec\":0.0,\"message\":\"No "
            "job_params/params in init\","
            "\"success\":false}},\"result\":{},\"version\":\"1.0\"}");
  EXPECT_EQ(task_->execute(nullptr), 0);
}

TEST_F(TrellanAbiTest, DestroyNullIsANoOpAndTasksAreIndependent) {
  library_.destroy(nullptr);
  ITask* other = library_.create();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, task_);
  ASSERT_TRUE(task_->init("{}"));
  OutBuffer out;
  other->handle("[1]", out.data());
  EXPECT_EQ(out.json()["context"]["execution"]["message"], "plugin not initialized");
  library_.destroy(other);
}

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(TrellanExportsTest, OnlyTheTwoFactoriesAreExported) {
  EXPECT_EQ(DefinedDynamicSymbols(TRELLAN_LIBRARY_PATH),
            (std::set<std::string>{"create_task", "destroy_task"}));
}

// A package tree as the worker installs it: root/<id>/current/cap.manifest.json.
class TrellanEndToEndTest : public TrellanAbiTest {
 protected:
  void SetUp() override {
    TrellanAbiTest::SetUp();
    WriteFile(tmp_.path() / "caps" / "runtime.universal.demo" / "current" / "cap.manifest.json",
              R"({"id":"demo","version":"1.0.0","runtime":{"kind":"wasm"}})");
    const Json config = {
        {"worker", {{"caps", {{"root", (tmp_.path() / "caps").string()}}}}},
        {"extra", {{"runtime", {{"workspace_root", (tmp_.path() / "jobs").string()}}}}}};
    ASSERT_TRUE(task_->init(config.dump().c_str()));
  }
  TempDir tmp_;
};

TEST_F(TrellanEndToEndTest, WasmPackageIsRefusedWithAFullReport) {
  const Json request = {
      {"context", {{"platform", {{"order_id", "A/1"}, {"job_id", 42}}}}},
      {"input", {{"capability_id", "runtime.universal.demo"}, {"params", {{"api_key", "k-123"}}}}},
      {"extra", {{"temp_dir", "  " + (tmp_.path() / "req").string() + "\t"}}}};
  OutBuffer out;
  EXPECT_EQ(task_->handle(request.dump().c_str(), out.data()), -1);
  const Json report = out.json();
  EXPECT_EQ(report["code"], -1);
  EXPECT_EQ(report["context"]["execution"]["success"], false);
  EXPECT_EQ(report["context"]["execution"]["message"], "wasm runtime not enabled in this build");
  EXPECT_EQ(report["context"]["platform"], (Json{{"job_id", 42}, {"order_id", "A/1"}}));
  EXPECT_EQ(report["result"],
            (Json{{"capability_id", "runtime.universal.demo"}, {"runtime_kind", "wasm"}}));
  EXPECT_EQ(report["input"]["params"]["api_key"], "<redacted 5 chars>");
  EXPECT_EQ(task_->get_progress(), 10);

  const fs::path job_parent = tmp_.path() / "req" / "A_1" / "42";
  ASSERT_TRUE(fs::is_directory(job_parent));
  EXPECT_EQ(std::distance(fs::directory_iterator(job_parent), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(tmp_.path() / "jobs"));
}

TEST_F(TrellanEndToEndTest, JobParamsRunThroughExecute) {
  ITask* task = library_.create();
  const Json request = {{"input", {{"capability_id", "runtime.universal.demo"}}}};
  const Json config = {
      {"job_params", request.dump()},
      {"worker", {{"caps", {{"root", (tmp_.path() / "caps").string()}}}}},
      {"extra", {{"runtime", {{"workspace_root", (tmp_.path() / "jobs").string()}}}}}};
  ASSERT_TRUE(task->init(config.dump().c_str()));
  OutBuffer out;
  EXPECT_EQ(task->execute(out.data()), -1);
  EXPECT_EQ(out.json()["context"]["execution"]["message"],
            "wasm runtime not enabled in this build");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "jobs" / "order" / "0"));
  library_.destroy(task);
}

TEST_F(TrellanEndToEndTest, PackageAndWorkspaceFailures) {
  WriteFile(tmp_.path() / "plain-file", "x");
  const struct {
    const char* name;
    Json request;
    std::string message;  // the start of the message
  } cases[] = {
      {"not installed",
       {{"input", {{"capability_id", "runtime.universal.none"}}}},
       "CAP package not installed for capability_id=runtime.universal.none"},
      {"id leaving the root",
       {{"input", {{"capability_id", ".."}}}},
       "CAP package not installed for capability_id=.."},
      {"id with a slash",
       {{"input", {{"capability_id", "a/b"}}}},
       "CAP package not installed for capability_id=a/b"},
      {"overlong id", {{"input", {{"capability_id", std::string(300, 'x')}}}}, "filesystem error"},
      {"workspace below a file",
       {{"input", {{"capability_id", "runtime.universal.demo"}}},
        {"extra", {{"temp_dir", (tmp_.path() / "plain-file" / "ws").string()}}}},
       "create workspace failed: Not a directory"},
  };
  for (const auto& c : cases) {
    OutBuffer out;
    EXPECT_EQ(task_->handle(c.request.dump().c_str(), out.data()), -1) << c.name;
    const std::string message = out.json()["context"]["execution"]["message"];
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    EXPECT_TRUE(out.zero_after_text()) << c.name;
  }
  OutBuffer out;
  task_->handle(Json{{"input", {{"capability_id", std::string(300, 'x')}}}}.dump().c_str(),
                out.data());
  EXPECT_NE(out.text().find("File name too long"), std::string::npos);
  EXPECT_EQ(task_->get_progress(), 0);
}

}  // namespace
