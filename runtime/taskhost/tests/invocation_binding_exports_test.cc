// Invocation bindings end to end: the loaded libTrellan.so, driven only
// through ITask, runs /bin/sh packages declared by process.v1 and cli.v1
// bindings from temporary package trees, and an http.v1 package against a
// loopback peer.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_peer.h"
#include "library_support.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using trellan_test::OutBuffer;
using trellan_test::TempDir;
using trellan_test::WriteFile;
namespace fs = std::filesystem;

// Gives each test its own task and empty folders. A test calls Install to write the package under
// caps_, then Handle to run it through the task. Tests that need another configuration or a clean
// interrupt state destroy the task, create a new one and call Configure again.
class BindingPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok()) << ::dlerror();
    task_ = library_.Create();
    ASSERT_NE(task_, nullptr);
    Configure(json::array({"sh"}));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when task_ may still be null. The task goes here,
    // while library_ is still alive, because members are destroyed later.
    if (task_ != nullptr) library_.Destroy(task_);
  }

  // An empty allowlist keeps the default one.
  void Configure(const json& allowed_bins) {
    json config = {{"worker", {{"caps", {{"root", caps_.str()}}}}},
                   {"extra", {{"runtime", {{"workspace_root", jobs_.str()}}}}}};
    if (!allowed_bins.empty()) config["extra"]["runtime"]["allowed_bins"] = allowed_bins;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(task_->init(config.dump().c_str()));
  }

  fs::path Root() const { return caps_.path() / "cap.bind" / "current"; }

  // A second call replaces the manifest, and run.sh only when a script is given; with an empty
  // script an earlier run.sh stays in place.
  void Install(const json& binding, const json& runtime, const std::string& script = "") {
    json manifest = {{"id", "bind"},
                     {"capability_id", "cap.bind"},
                     {"runtime", runtime},
                     {"extensions", {{"invocation_binding", binding}}}};
    // Set last, so it overrides any kind in the caller's runtime. The cli.v1 and http.v1 packages
    // are declared as process too, and only the binding's adapter tells them apart.
    manifest["runtime"]["kind"] = "process";
    WriteFile(Root() / "cap.manifest.json", manifest.dump());
    if (!script.empty()) WriteFile(Root() / "run.sh", script);
  }

  json Handle(const json& params, json extra = json::object(), int32_t* rc = nullptr) {
    json request = {{"input", {{"capability_id", "cap.bind"}, {"params", params}}}};
    // A caller that passes {} for extra hands over a null value, and update() throws on anything
    // but an object. The merge is shallow: a top-level "input" in extra would replace the whole
    // input built above.
    if (extra.is_object()) request.update(extra);
    OutBuffer out;
    const int32_t code = task_->handle(request.dump().c_str(), out.data());
    if (rc != nullptr) *rc = code;
    return out.json();
  }

  static std::string Message(const json& report) {
    // The report is const, so operator[] cannot add a missing key; context.execution must exist,
    // for refused runs as well.
    return report["context"]["execution"]["message"];
  }
  static bool Success(const json& report) { return report["context"]["execution"]["success"]; }

  trellan_test::TaskLibrary library_{TRELLAN_LIBRARY_PATH};
  ITask* task_ = nullptr;
  TempDir caps_;
  TempDir jobs_;
  TempDir data_;
};

// A file that cannot be opened gives an empty text, so callers that must tell the two apart check
// for emptiness first.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const json kShRuntime = {{"interpreter", "sh"}, {"entry", "run.sh"}};

TEST_F(BindingPackageTest, ProcessInputsOutputsArtifactsAndResult) {
  const json binding = {
      {"adapter", "process.v1"},
      {"io_map",
       {{"src", {{"role", "input"}, {"materialize", {{"name", "copy_{{original_filename}}"}}}}},
        {"dst", {{"role", "output"}, {"publish", {{"content_type", "text/csv"}}}}}}},
      {"invoke",
       {{"argv", {{{"kind", "slot"}, {"bind", "src"}}, {{"kind", "slot"}, {"bind", "dst"}}}}}},
      {"artifacts", {{{"from", "dst"}}}},
      {"result", {{"x", "{{stdout.json.x}}"}, {"name", "{{src.original_filename}}"}}}};
  // The script gets the input copy as $1 and the output path as $2. It writes $1 into a file named
  // seen beside the output, which lets the test learn the path the child was given. The last echo
  // supplies the JSON that stdout.json.x reads.
  Install(binding, kShRuntime,
          "cp \"$1\" \"$2\"\necho extra >> \"$2\"\necho \"$1\" > \"$(dirname \"$2\")/seen\"\n"
          "echo '{\"x\":\"hello\"}'\n");
  WriteFile(data_.path() / "data.csv", "a,b\n");
  // Starts at a value that is neither success nor the -1 of a refusal, so the 0 below must come
  // from handle.
  int32_t rc = -2;
  const json report =
      Handle({{"src", (data_.path() / "data.csv").string()}, {"dst", "table.csv"}}, {}, &rc);
  ASSERT_EQ(rc, 0) << report.dump();
  const json& result = report["result"];
  EXPECT_EQ(result["x"], "hello");
  EXPECT_EQ(result["name"], "data.csv");
  ASSERT_EQ(result["artifacts"].size(), 1u) << result.dump();
  const json& artifact = result["artifacts"][0];
  EXPECT_EQ(artifact["role"], "primary");
  EXPECT_EQ(artifact["content_type"], "text/csv");
  EXPECT_EQ(artifact["filename"], "table.csv");
  // 4 bytes of "a,b\n" from the copy plus 6 bytes of "extra\n" make 10.
  EXPECT_EQ(artifact["size_bytes"], 10);
  EXPECT_EQ(result["deliverable"], artifact);
  const fs::path out = artifact["local_path"].get<std::string>();
  EXPECT_EQ(out.filename(), "table.csv");
  EXPECT_EQ(out.parent_path().filename(), "out");
  EXPECT_EQ(ReadAll(out), "a,b\nextra\n");
  // The child was given the copy in the job's in/ folder.
  std::string seen = ReadAll(out.parent_path() / "seen");
  ASSERT_FALSE(seen.empty());
  // Drops the line feed that echo added, which would otherwise become part of the path.
  seen.pop_back();
  const fs::path copy = seen;
  EXPECT_EQ(copy, out.parent_path().parent_path() / "in" / "copy_data.csv");
  EXPECT_EQ(ReadAll(copy), "a,b\n");
}

TEST_F(BindingPackageTest, ExitCodeRules) {
  struct Case {
    const char* name;
    json success;
    std::string script;
    bool ok;
    std::string message;
  };
  // A listed code turns the run into a success but leaves the runner's "process failed" message.
  // An empty list refuses even 0. With max_bytes 10, the 25 characters on stderr are cut to the
  // last ten, "fghijklmno". In the second case the child's own JSON message wins over its stderr
  // tail.
  const Case cases[] = {
      {"3 listed", {{"exit_codes", {0, 3}}}, "exit 3\n", true, "process failed"},
      {"1 not listed keeps the runner's message",
       {{"exit_codes", {0, 3}}},
       "echo '{\"message\":\"from the child\"}'\necho tail >&2\nexit 1\n",
       false,
       "from the child"},
      {"0 refused", {{"exit_codes", {1}}}, "exit 0\n", false, "UIB process failed"},
      {"0 refused with a stderr tail",
       {{"exit_codes", {1}}},
       "printf 0123456789abcdefghijklmno >&2\n",
       false,
       "fghijklmno"},
      {"1 listed", {{"exit_codes", {1}}}, "exit 1\n", true, "process failed"},
      {"none listed", {{"exit_codes", json::array()}}, "exit 0\n", false, "UIB process failed"},
  };
  for (const Case& c : cases) {
    Install(
        {{"adapter", "script_json.v1"}, {"success", c.success}, {"stderr", {{"max_bytes", 10}}}},
        kShRuntime, c.script);
    const json report = Handle(json::object());
    EXPECT_EQ(Success(report), c.ok) << c.name;
    EXPECT_EQ(Message(report), c.message) << c.name;
    EXPECT_TRUE(report["result"]["artifacts"].is_array()) << c.name;
  }
  Install({{"adapter", "process.v1"}}, kShRuntime, "exit 2\n");
  json result = Handle(json::object())["result"];
  // These two keys are removed so that the rest can be compared as a whole, which also catches
  // unexpected extra keys.
  result.erase("capability_id");
  result.erase("runtime_kind");
  EXPECT_EQ(
      result,
      json({{"success", false}, {"result", {{"exit_code", 2}}}, {"artifacts", json::array()}}));
}

// exit_codes judge only a child that started and ended by itself: a failed
// start (exit code -1), a time-out or a cancel (a killed child's exit code
// is 1) stays a failure with the runner's message even when the code is
// listed.
TEST_F(BindingPackageTest, OnlyAChildThatEndedByItselfIsJudgedByExitCodes) {
  struct Case {
    const char* name;
    json binding;
    json runtime;
    bool interrupt;
    std::string message;
  };
  const json timeout_binding = {{"adapter", "process.v1"}, {"success", {{"exit_codes", {1}}}}};
  const Case cases[] = {
      {"time-out", timeout_binding, kShRuntime, false, "process timeout"},
      {"cancel", timeout_binding, kShRuntime, true, "process failed"},
      {"failed start",
       {{"adapter", "cli.v1"}, {"success", {{"exit_codes", {-1}}}}},
       {{"executable", "/nonexistent/sh"}},
       false,
       "CreateProcess failed: 2"},
  };
  for (const Case& c : cases) {
    Install(c.binding, c.runtime, "sleep 5\n");
    std::thread interrupter;
    if (c.interrupt) {
      interrupter = std::thread([this] {
        // The delay lets the request get under way, so the interrupt meets a running child.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        task_->interrupt();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // The cancel case gets 10 seconds so that its time-out cannot fire before the interrupt at 300
    // ms. The time-out case needs a limit well below the script's 5 second sleep.
    const json report = Handle(json::object(), {{"timeout_ms", c.interrupt ? 10000 : 300}});
    if (interrupter.joinable()) interrupter.join();
    // Less than the 5 second sleep, so passing shows that the child was not waited for to its
    // natural end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    EXPECT_FALSE(Success(report)) << c.name;
    EXPECT_EQ(Message(report), c.message) << c.name;
    // A fresh task: an interrupt stays set for the task's later requests.
    library_.Destroy(task_);
    task_ = library_.Create();
    Configure(json::array({"sh"}));
  }
}

TEST_F(BindingPackageTest, CliEnvironmentStdinAndWorkingFolder) {
  // The stdin line goes into the JSON without quotes, so the parameters come back as an object and
  // not as text. The "-unset" form prints "unset" only when the variable does not exist; an empty
  // variable would print nothing.
  const std::string script =
      "read -r line; printf "
      "'{\"stdin\":%s,\"root\":\"%s\",\"run\":\"%s\",\"sdk\":\"%s\",\"pwd\":\"%s\"}' "
      "\"$line\" \"$VEXA_CAP_ROOT\" \"$VEXA_RUN_ID\" \"${VEXA_SCRIPT_CAP_SDK-unset}\" \"$(pwd)\"";
  const json binding = {
      {"adapter", "cli.v1"},
      {"stdin", {{"mode", "params_json"}}},
      {"invoke",
       {{"argv",
         {{{"kind", "literal"}, {"value", "-c"}}, {{"kind", "literal"}, {"value", script}}}}}},
      {"result", {{"out", "{{stdout.json}}"}}}};
  const json runtime = {{"executable", "/bin/sh"}, {"cwd", "{{workspace}}/out"}};
  Install(binding, runtime);
  const json params = {{"k", "v"}, {"n", 2}};
  const json order = {{"context", {{"platform", {{"order_id", "ord-7"}}}}}};

  // SetUp has already allowed sh, so a new task is needed to see the default allowlist at work.
  // The refusal names sh although the executable is given as /bin/sh.
  library_.Destroy(task_);
  task_ = library_.Create();
  Configure(json::array());
  EXPECT_EQ(Message(Handle(params, order)), "interpreter not in allowlist: sh");

  library_.Destroy(task_);
  task_ = library_.Create();
  Configure(json::array({"sh"}));
  const json report = Handle(params, order);
  ASSERT_TRUE(Success(report)) << report.dump();
  // The template {{stdout.json}} stands alone in its value, so it yields the parsed object rather
  // than a string.
  const json& out = report["result"]["out"];
  EXPECT_EQ(out["stdin"], params);
  EXPECT_EQ(out["root"], Root().string());
  EXPECT_EQ(out["run"], "ord-7");
  EXPECT_EQ(out["sdk"], "unset");
  const fs::path pwd = out["pwd"].get<std::string>();
  EXPECT_EQ(pwd.filename(), "out");
  // rfind from position 0 is a prefix test. The added slash keeps a sibling folder whose name
  // merely begins the same from matching.
  EXPECT_EQ(pwd.string().rfind(jobs_.str() + "/", 0), 0u) << pwd;
  // The in folder exists beside out even though this binding maps no inputs.
  EXPECT_TRUE(fs::is_directory(pwd.parent_path() / "in")) << pwd;
}

TEST_F(BindingPackageTest, BadBindingTexts) {
  struct Case {
    const char* name;
    json binding;
    json runtime;
    std::string message;
  };
  // The invert value is a string here where a boolean is required.
  const json bad_flag = {
      {"argv", {{{"kind", "flag"}, {"bind", "f"}, {"flag", "-f"}, {"invert", "yes"}}}}};
  // An empty entry counts as a missing one, and script_json.v1 reports it under the process.v1
  // name. The node case does not depend on node being installed, since only sh is allowed.
  const Case cases[] = {
      {"cli without executable",
       {{"adapter", "cli.v1"}},
       kShRuntime,
       "cli.v1 requires runtime.executable"},
      {"process without entry",
       {{"adapter", "process.v1"}},
       {{"interpreter", "sh"}},
       "process.v1 requires runtime.entry"},
      {"script_json without entry",
       {{"adapter", "script_json.v1"}},
       {{"entry", ""}},
       "process.v1 requires runtime.entry"},
      {"node",
       {{"adapter", "process.v1"}},
       {{"interpreter", "node"}, {"entry", "run.sh"}},
       "interpreter not in allowlist: node"},
      {"unknown bind",
       {{"adapter", "process.v1"}, {"invoke", {{"argv", {{{"kind", "slot"}, {"bind", "zz"}}}}}}},
       kShRuntime,
       "unknown bind: zz"},
  };
  for (const Case& c : cases) {
    Install(c.binding, c.runtime, "echo ran > ran.txt\n");
    // Starts at 0 so that the expected -1 has to come from handle.
    int32_t rc = 0;
    const json report = Handle(json::object(), {}, &rc);
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(Message(report), c.message) << c.name;
    EXPECT_FALSE(fs::exists(Root() / "ran.txt")) << c.name;
  }
  // Kept out of the table because only part of its message is compared, while the table demands
  // exact texts.
  Install(
      {{"adapter", "process.v1"}, {"io_map", {{"f", {{"role", "scalar"}}}}}, {"invoke", bad_flag}},
      kShRuntime, "exit 0\n");
  int32_t rc = 0;
  const json report = Handle({{"f", true}}, {}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(report["code"], -1);
  EXPECT_FALSE(Success(report));
  EXPECT_NE(Message(report).find("type must be boolean"), std::string::npos) << report.dump();
}

TEST_F(BindingPackageTest, InterruptEndsASilentHttpRequest) {
  trellan_test::HttpPeer peer([](trellan_test::HttpPeer& self, httplib::Server& server) {
    server.Get("/silent", [&self](const httplib::Request&, httplib::Response& response) {
      // This sleep ends early once the peer stops, so destroying the peer need not wait out the 5
      // seconds.
      self.Sleep(5000);
      response.set_content("{}", "application/json");
    });
  });
  Install({{"adapter", "http.v1"}, {"invoke", {{"http", {{"url", peer.url("/silent")}}}}}},
          kShRuntime);
  std::thread interrupter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    task_->interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  const json report = Handle(json::object());
  // Taken before the join, so the figure covers the request alone. The interrupt comes at 300 ms
  // and the peer stays silent for 5 seconds, so finishing within 2 seconds means the request was
  // cut short.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupter.join();
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_FALSE(Success(report));
  EXPECT_EQ(report["result"]["error_code"], "UIB_HTTP_FAILED");
}

}  // namespace
