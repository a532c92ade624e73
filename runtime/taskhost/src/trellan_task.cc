/*
 * Answers one request by running a capability package and writing a report of the outcome. Loading
 * a configuration builds the resolver, the workspace holder and the executor anew from the
 * settings, and a request is refused until all three exist. A request then passes through fixed
 * stages: capability id, manifest, package root, job folder, context, run, report. A failure
 * before the run ends the sequence with a report of code -1.
 */
#include "src/trellan_task.h"

#include <chrono>
#include <optional>
#include <utility>

#include "src/json_path.h"
#include "src/request_rules.h"

namespace {

using Json = JsonA2ATaskBase::Json;

constexpr int32_t kInterfaceVersion = 0x10000;
constexpr int32_t kProgressRunning = 10;
constexpr int32_t kProgressDone = 100;

}  // namespace

TrellanTask::TrellanTask() = default;
TrellanTask::~TrellanTask() = default;

const char* TrellanTask::name() { return "Trellan"; }

const char* TrellanTask::description() {
  return "Universal runtime host for runtime.universal.* CAP packages (process/native_dll).";
}

int32_t TrellanTask::interface_version() { return kInterfaceVersion; }

urt::ExecutorHooks TrellanTask::MakeHooks() {
  // The hooks reach the task, so they always use the objects it holds at
  // the time of the call.
  urt::ExecutorHooks hooks;
  hooks.load_manifest = [this](const std::string& id,
                               std::string* error) -> std::optional<urt::CapManifest> {
    // Before a configuration is loaded this gives no manifest and leaves the error text untouched.
    if (!resolver_) return std::nullopt;
    return resolver_->LoadManifest(id, error);
  };
  hooks.resolve_cap_root = [this](const std::string& id) -> std::string {
    return resolver_ ? resolver_->ResolveRoot(id) : std::string();
  };
  hooks.run_nested = [this](const urt::CapManifest& manifest,
                            const urt::ExecutionContext& context) {
    // Without an executor the nested caller receives a default-constructed result.
    return executor_ ? executor_->RunByKind(manifest, context) : urt::ExecutionResult();
  };
  return hooks;
}

bool TrellanTask::on_load_config(const Json& config, std::string& /*error*/) {
  // Must come first, since the three objects below are built from the settings it fills in.
  urt::ApplyConfig(config, settings_);
  resolver_ = std::make_unique<urt::CapResolver>(settings_.caps);
  workspace_ = std::make_unique<urt::JobWorkspace>(settings_.workspace_root);
  executor_ = std::make_unique<urt::RuntimeExecutor>(urt::ToRuntimeOptions(settings_));
  // The executor is a new object on every load and starts without hooks, so they have to be set
  // each time.
  executor_->SetHooks(MakeHooks());
  return true;
}

urt::ExecutionContext TrellanTask::MakeContext(const Json& request,
                                               const urt::CapManifest& manifest,
                                               const std::string& capability_id,
                                               const std::string& cap_root,
                                               const std::string& workspace) {
  urt::ExecutionContext context;
  context.capability_id = capability_id;
  // An action found in the request takes precedence; the manifest's platform section only supplies
  // the fall-back.
  if (auto action = urt::FindString(request, {"input", "action"})) {
    context.action = *action;
  } else {
    context.action = urt::FindString(manifest.platform, {"action"}).value_or("");
  }
  const Json* params = urt::FindObject(request, {"input", "params"});
  // Missing params, or params that are not an object, become an empty object.
  context.params = params != nullptr ? *params : Json::object();
  context.request = request;
  context.cap_root = cap_root;
  context.workspace = workspace;
  context.order_id = urt::ResolveOrderId(request);
  context.job_id = urt::ResolveJobId(request);
  context.timeout_ms = urt::ResolveTimeoutMs(request, settings_.default_timeout_ms);
  context.cancelled = interrupted_flag();
  // Captures the task itself, so the context must not be used after the task is gone. The message
  // is dropped and only the percentage is passed on.
  context.on_progress = [this](int32_t percent, const std::string& /*message*/) {
    set_progress(percent);
  };
  context.env = urt::BuildProcessEnv(request, settings_.edge_base_url);
  return context;
}

int32_t TrellanTask::on_handle_json_request(const Json& request, char* out) {
  // A steady clock, so a change of the system time cannot distort the measured duration.
  const auto started = std::chrono::steady_clock::now();
  const Json no_result = Json::object();
  // Shared exit for failures before the run: the same -1 goes into the report and back to the
  // caller, with a duration of 0.
  auto fail = [&](const std::string& message) {
    write_report(out, -1, false, message, request, 0.0, no_result);
    return -1;
  };

  // The code below dereferences the resolver, workspace and executor without further tests and
  // depends on this one.
  if (!configured()) return fail("plugin not initialized");
  const std::string capability_id = urt::ResolveCapabilityId(request);
  if (capability_id.empty()) return fail("capability_id not resolved");

  std::string error;
  std::optional<urt::CapManifest> manifest = resolver_->LoadManifest(capability_id, &error);
  if (!manifest) return fail(error.empty() ? "CAP load failed" : error);

  const std::string cap_root = resolver_->ResolveRoot(capability_id);
  // Clears text that loading the manifest may have left, which would otherwise be reported as the
  // reason for a workspace failure.
  error.clear();
  const std::string request_root =
      urt::ResolveRequestWorkspaceRoot(request, settings_.workspace_root);
  const std::string job_dir = workspace_->CreateJobDir(request_root, urt::ResolveOrderId(request),
                                                       urt::ResolveJobId(request), &error);
  if (job_dir.empty()) return fail(error.empty() ? "workspace create failed" : error);

  const urt::ExecutionContext context =
      MakeContext(request, *manifest, capability_id, cap_root, job_dir);
  set_progress(kProgressRunning);
  const urt::ExecutionResult run = executor_->Execute(*manifest, context);
  // A failed run keeps the last progress value it reached and is not raised to 100.
  if (run.success) set_progress(kProgressDone);

  const double duration =
      run.duration_sec > 0
          ? run.duration_sec
          : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Anything but an object is replaced by an empty one, so the two members below can be added.
  // They overwrite members of the same name set by the run.
  Json result = run.result.is_object() ? run.result : Json::object();
  result["capability_id"] = capability_id;
  result["runtime_kind"] = urt::RuntimeKindName(manifest->kind);

  const int32_t code = urt::RunReportCode(run);
  write_report(out, code, run.success, urt::RunReportMessage(run), request, duration, result);
  return code;
}
