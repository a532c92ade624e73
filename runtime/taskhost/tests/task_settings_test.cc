#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/task_settings.h"
#include "src/trellan_task.h"

namespace urt {
namespace {

TaskSettings Applied(const char* config_text) {
  TaskSettings settings;
  ApplyConfig(Json::parse(config_text), settings);
  return settings;
}

const std::vector<std::string> kDefaultBins = {
    "python.exe", "python3.exe", "py.exe",  "pwsh.exe", "powershell.exe",
    "cmd.exe",    "python",      "python3", "py",       "pwsh"};

TEST(ApplyConfigTest, EmptyObjectGivesTheDefaults) {
  const TaskSettings settings = Applied("{}");
  EXPECT_EQ(settings.caps, Json::object());
  EXPECT_EQ(settings.default_timeout_ms, 300000);
  EXPECT_TRUE(settings.require_executable_allowlist);
  EXPECT_EQ(settings.allowed_bins, kDefaultBins);
  EXPECT_EQ(settings.edge_base_url, "http://127.0.0.1:8086");
  EXPECT_EQ(settings.workspace_root, (std::filesystem::current_path() / "data" / "jobs").string());
}

TEST(ApplyConfigTest, NonObjectConfigsAreTreatedAsEmpty) {
  for (const char* text : {"[]", "5", "null", "\"x\""}) {
    const TaskSettings settings = Applied(text);
    EXPECT_EQ(settings.caps, Json::object()) << text;
    EXPECT_EQ(settings.allowed_bins, kDefaultBins) << text;
    EXPECT_FALSE(settings.workspace_root.empty()) << text;
  }
}

TEST(ApplyConfigTest, KeysAndTheirTypes) {
  const struct {
    const char* config;
    std::function<void(const TaskSettings&)> check;
  } cases[] = {
      {R"({"worker":{"caps":[1]},"extra":{"worker":{"caps":{"root":"/c"}}}})",
       [](const TaskSettings& s) {
         EXPECT_EQ(s.caps, (Json{{"root", "/c"}}));
       }},
      {R"({"worker":{"caps":{"root":"/a"}},"extra":{"worker":{"caps":{"root":"/b"}}}})",
       [](const TaskSettings& s) {
         EXPECT_EQ(s.caps, (Json{{"root", "/a"}}));
       }},
      {R"({"extra":{"runtime":{"require_executable_allowlist":"false"}}})",
       [](const TaskSettings& s) { EXPECT_TRUE(s.require_executable_allowlist); }},
      {R"({"extra":{"runtime":{"require_executable_allowlist":false}}})",
       [](const TaskSettings& s) { EXPECT_FALSE(s.require_executable_allowlist); }},
      {R"({"extra":{"runtime":{"default_timeout_ms":1500.5}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.default_timeout_ms, 300000); }},
      {R"({"extra":{"runtime":{"default_timeout_ms":0}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.default_timeout_ms, 0); }},
      {R"({"extra":{"runtime":{"default_timeout_ms":-20}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.default_timeout_ms, -20); }},
      {R"({"extra":{"runtime":{"allowed_bins":["node",5]}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.allowed_bins, std::vector<std::string>{"node"}); }},
      {R"({"extra":{"runtime":{"allowed_bins":[]}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.allowed_bins, kDefaultBins); }},
      {R"({"extra":{"runtime":{"allowed_bins":[1,2]}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.allowed_bins, kDefaultBins); }},
      {R"({"extra":{"runtime":{"allowed_bins":"node"}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.allowed_bins, kDefaultBins); }},
      {R"({"extra":{"runtime":{"workspace_root":" /w "}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, " /w "); }},
      {R"({"extra":{"runtime":{"workspace_root":"/r"},"worker":{"runtime":{"edge_base_url":"http://w"}}}})",
       [](const TaskSettings& s) {
         EXPECT_EQ(s.workspace_root, "/r");
         EXPECT_EQ(s.edge_base_url, "http://127.0.0.1:8086");
       }},
      {R"({"extra":{"runtime":{"edge_base_url":""},"worker":{"runtime":{"edge_base_url":"http://w"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.edge_base_url, "http://w"); }},
      {R"({"extra":{"runtime":{"edge_base_url":"http://mine"},"worker":{"runtime":{"edge_base_url":"http://w"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.edge_base_url, "http://mine"); }},
      {R"({"extra":{"worker":{"runtime":{"workspace_root":"/wr"},"files":{"jobs_workspace":"/jw"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/wr"); }},
      {R"({"extra":{"worker":{"runtime":{"workspace_root":5},"files":{"jobs_workspace":"/jw"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/jw"); }},
      {R"({"extra":{"worker":{"files":{"jobs_workspace":"","jobs_dir":"/w/jobs"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/w/jobs"); }},
      {R"({"extra":{"worker":{"files":{"jobs_dir":"/w"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/w/jobs"); }},
      {R"({"extra":{"worker":{"files":{"jobs_dir":"/w/Jobs"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/w/Jobs/jobs"); }},
      {R"({"extra":{"worker":{"files":{"jobs_dir":"/w/jobs/"}}}})",
       [](const TaskSettings& s) { EXPECT_EQ(s.workspace_root, "/w/jobs/"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    c.check(Applied(c.config));
  }
}

TEST(ApplyConfigTest, LaterConfigurationKeepsScalarsAndRootButReplacesCaps) {
  TaskSettings settings;
  ApplyConfig(Json::parse(R"({"worker":{"caps":{"root":"/c"}},
      "extra":{"runtime":{"workspace_root":"/first","allowed_bins":["node"],"default_timeout_ms":9}}})"),
              settings);
  ApplyConfig(Json::parse(R"({"extra":{"worker":{"files":{"jobs_dir":"/second"}}}})"), settings);
  EXPECT_EQ(settings.workspace_root, "/first");
  EXPECT_EQ(settings.allowed_bins, std::vector<std::string>{"node"});
  EXPECT_EQ(settings.default_timeout_ms, 9);
  EXPECT_EQ(settings.caps, Json::object());
  ApplyConfig(Json::parse(R"({"extra":{"runtime":{"workspace_root":"/third"}}})"), settings);
  EXPECT_EQ(settings.workspace_root, "/third");
}

TEST(TrellanTaskConfigTest, InitConfiguresAndASecondInitKeepsTheRoot) {
  TrellanTask task;
  EXPECT_TRUE(task.init(nullptr));
  EXPECT_FALSE(task.configured());
  EXPECT_FALSE(task.init("{"));
  EXPECT_FALSE(task.configured());
  ASSERT_TRUE(task.init(
      R"({"worker":{"caps":{"root":"/c"}},"extra":{"runtime":{"workspace_root":"/w"}}})"));
  EXPECT_TRUE(task.configured());
  ASSERT_TRUE(task.init("{}"));
  EXPECT_TRUE(task.configured());
  EXPECT_EQ(task.settings().workspace_root, "/w");
  EXPECT_EQ(task.settings().caps, Json::object());
}

TEST(TrellanTaskConfigTest, IdentityTexts) {
  TrellanTask task;
  EXPECT_STREQ(task.name(), "Trellan");
  EXPECT_STREQ(task.description(),
               "Universal runtime host for runtime.universal.* CAP packages (process/native_dll).");
  EXPECT_EQ(task.interface_version(), 65536);
}

}  // namespace
}  // namespace urt
