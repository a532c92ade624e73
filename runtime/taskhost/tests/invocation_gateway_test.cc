// gateway.v1 through hand-made nested-executor hooks: the target's outcome
// becomes the run's, its request carries the mapped input, and the result
// JSON comes from the "plugin." variables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "library_support.h"
#include "src/invocation_host.h"
#include "src/runtime_executor.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Runs gateway.v1 against three fabricated targets: t.echo is a loaded library, t.proc a shell
// script and t.http a manifest without a runtime section. Run wraps a gateway object in a binding
// and hands hooks_ to a fresh InvocationHost, which loads the target's manifest, resolves its root
// and calls run_nested; that hook notes the context and passes the call on to a real
// RuntimeExecutor. A test changes hooks_ or context_ before it calls Run, because both are read at
// that point.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trellan_test::InstallLibrary(URT_TEST_ITASK_PATH, echo_root_.path() / "itask.so");
    // Exit code, stdout and stderr all differ, so a test can tell which of them reached which
    // field of the result.
    WriteFile(proc_root_.path() / "run.sh", "echo '{\"n\":1}'\necho oops >&2\nexit 3\n");
    urt::RuntimeOptions options;
    // The nested executor needs sh for t.proc. The host built in Run gets default options, so its
    // own list plays no part here.
    options.allowed_bins = {"sh"};
    executor_ = std::make_unique<urt::RuntimeExecutor>(options);
    hooks_.load_manifest = [this](const std::string& id,
                                  std::string* error) -> std::optional<urt::CapManifest> {
      ++loads_;
      urt::CapManifest manifest;
      manifest.capability_id = id;
      if (id == "t.echo") {
        manifest.kind = urt::RuntimeKind::kItaskModule;
        manifest.runtime = {{"library", "itask.so"}};
      } else if (id == "t.proc") {
        manifest.kind = urt::RuntimeKind::kProcess;
        manifest.runtime = {{"interpreter", "sh"}, {"entry", "run.sh"}};
      } else if (id == "t.http") {
        manifest.kind = urt::RuntimeKind::kHttp;
      } else {
        // A text set here becomes the run's message. For an unknown id nothing is set, and the
        // message is "gateway target not found: x" instead.
        if (id == "t.broken") *error = "cap.manifest.json is empty";
        return std::nullopt;
      }
      return manifest;
    };
    hooks_.resolve_cap_root = [this](const std::string& id) {
      if (id == "t.proc") return proc_root_.str();
      // An empty text means that no root was resolved, which leaves the current cap_root in place.
      return id == "t.echo" && resolve_echo_ ? echo_root_.str() : std::string();
    };
    hooks_.run_nested = [this](const urt::CapManifest& manifest,
                               const urt::ExecutionContext& context) {
      // Copied, as the tests look at the context after the nested run has ended.
      seen_context_ = context;
      return executor_->RunByKind(manifest, context);
    };
    context_.cap_root = "/caps/gateway";
    context_.workspace = workspace_.str();
    context_.params = json::object();
    // The gateway replaces "gw" with the target's id and, by default, [1] with context_.params;
    // "extra" and "top" come through unchanged.
    context_.request = {{"input", {{"capability_id", "gw"}, {"params", {1}}, {"extra", "kept"}}},
                        {"top", 1}};
  }

  urt::ExecutionResult Run(const json& gateway, const json& extra = json::object()) {
    json binding = {{"adapter", "gateway.v1"}, {"invoke", {{"gateway", gateway}}}};
    // The merge is shallow: extra can add "result" beside "invoke", but an "invoke" in it would
    // replace the gateway object.
    binding.update(extra);
    urt::CapManifest manifest;
    manifest.kind = urt::RuntimeKind::kGateway;
    manifest.document = {{"extensions", {{"invocation_binding", binding}}}};
    return urt::InvocationHost(urt::RuntimeOptions{}, hooks_).Run(manifest, context_);
  }

  trellan_test::LoadLog log_;
  TempDir echo_root_;
  TempDir proc_root_;
  TempDir workspace_;
  // Declared after the folders and before hooks_, so it is destroyed before the files it uses and
  // after the hooks that call it.
  std::unique_ptr<urt::RuntimeExecutor> executor_;
  urt::ExecutorHooks hooks_;
  urt::ExecutionContext context_;
  urt::ExecutionContext seen_context_;
  bool resolve_echo_ = true;
  int loads_ = 0;
};

TEST_F(GatewayTest, AProcessTargetsOutcomeIsTheRunsOwn) {
  const urt::ExecutionResult result = Run({{"capability_id", "t.proc"}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.message, "oops\n");
  EXPECT_EQ(result.stdout, "{\"n\":1}\n");
  EXPECT_EQ(result.stderr, "oops\n");
  EXPECT_GT(result.duration_sec, 0.0);
  // Without a result template, the target's parsed stdout is nested under "result" next to its
  // success flag.
  EXPECT_EQ(result.result, json({{"success", false}, {"result", {{"n", 1}}}}));
  EXPECT_EQ(seen_context_.cap_root, proc_root_.str());
  EXPECT_EQ(seen_context_.capability_id, "t.proc");
  EXPECT_EQ(seen_context_.workspace, workspace_.str());
}

TEST_F(GatewayTest, TheTargetRequestCarriesTheMappedInput) {
  struct Case {
    const char* name;
    json gateway;
    json params;
  };
  // The default map takes params from context_.params, here {}. "Direct" with a capital is a
  // different map and leaves the request's [1]. An empty capability_id counts as absent, so scode
  // names the target.
  const Case cases[] = {
      {"direct by default", {{"capability_id", "t.echo"}}, json::object()},
      {"another map keeps the request's params",
       {{"capability_id", "t.echo"}, {"params_map", "Direct"}},
       {1}},
      {"scode fall-back", {{"capability_id", ""}, {"scode", "t.echo"}}, json::object()},
  };
  for (const Case& c : cases) {
    const urt::ExecutionResult result = Run(c.gateway);
    ASSERT_TRUE(result.success) << c.name << " " << result.message;
    const json& input = result.result["result"]["config"]["input"];
    // Both keys name the target, whichever of them the gateway object gave.
    EXPECT_EQ(input["scode"], "t.echo") << c.name;
    EXPECT_EQ(input["capability_id"], "t.echo") << c.name;
    EXPECT_EQ(input["params"], c.params) << c.name;
    EXPECT_EQ(input["extra"], "kept") << c.name;
    EXPECT_EQ(result.result["result"]["config"]["top"], 1) << c.name;
    EXPECT_EQ(result.result["success"], true) << c.name;
  }
  // A request whose input is a text gets an object.
  context_.request = {{"input", "text"}};
  EXPECT_EQ(Run({{"capability_id", "t.echo"}}).result["result"]["config"]["input"],
            json({{"scode", "t.echo"}, {"capability_id", "t.echo"}, {"params", json::object()}}));
}

TEST_F(GatewayTest, AnEmptyResolvedRootKeepsTheCurrentOne) {
  resolve_echo_ = false;
  // The current root has to hold itask.so, or the nested run would have no library to load.
  context_.cap_root = echo_root_.str();
  const urt::ExecutionResult result = Run({{"capability_id", "t.echo"}});
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(seen_context_.cap_root, echo_root_.str());
}

TEST_F(GatewayTest, TheTargetsOwnSuccessWinsInPlugin) {
  // The JSON says false while the run below says true, which shows where each flag ends up: the
  // run's in result.success, the target's in the result JSON.
  const json target_result = {{"success", false}, {"deliverable", {{"path", "d.bin"}}}, {"x", 7}};
  hooks_.run_nested = [&](const urt::CapManifest&, const urt::ExecutionContext&) {
    urt::ExecutionResult run;
    run.success = true;
    run.exit_code = 0;
    run.result = target_result;
    return run;
  };
  urt::ExecutionResult result = Run({{"capability_id", "t.echo"}});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(
      result.result,
      json({{"success", false}, {"result", target_result}, {"deliverable", {{"path", "d.bin"}}}}));
  // A text that is one whole placeholder keeps the value's type, so x becomes the number 7 and ok
  // a boolean. cap_root still renders as the gateway's root, not the target's.
  result = Run(
      {{"capability_id", "t.echo"}},
      {{"result",
        {{"x", "{{plugin.result.x}}"}, {"ok", "{{plugin.success}}"}, {"root", "{{cap_root}}"}}}});
  EXPECT_EQ(result.result, json({{"x", 7}, {"ok", false}, {"root", "/caps/gateway"}}));
}

TEST_F(GatewayTest, Failures) {
  struct Case {
    const char* name;
    json binding_gateway;
    std::string message;
  };
  const Case cases[] = {
      {"no gateway object", "t.echo", "gateway.v1 requires invoke.gateway"},
      {"unknown target", {{"capability_id", "x"}}, "gateway target not found: x"},
      {"loader text", {{"capability_id", "t.broken"}}, "cap.manifest.json is empty"},
      {"http target",
       {{"capability_id", "t.http"}},
       "http runtime requires extensions.invocation_binding"},
  };
  for (const Case& c : cases) {
    const urt::ExecutionResult result = Run(c.binding_gateway);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.exit_code, -1) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
  hooks_.run_nested = nullptr;
  // The table above has already called the loader, so the count restarts for the checks below.
  loads_ = 0;
  EXPECT_EQ(Run({{"capability_id", "t.echo"}}).message,
            "gateway.v1: nested executor not configured");
  EXPECT_EQ(loads_, 0);
  // Materialisation fails first: the target manifest is not even loaded.
  context_.workspace.clear();
  // A usable hook again: with a null one the run could stop for that reason and not for the
  // workspace.
  hooks_.run_nested = [](const urt::CapManifest&, const urt::ExecutionContext&) {
    return urt::ExecutionResult();
  };
  EXPECT_EQ(Run({{"capability_id", "t.echo"}}).message, "workspace not configured for UIB Host");
  EXPECT_EQ(loads_, 0);
}

}  // namespace
