// The plug-in's own task: configuration, and the answer to one request
// (package, manifest, job folder, context, run, report).
#ifndef TRELLAN_SRC_TRELLAN_TASK_H_
#define TRELLAN_SRC_TRELLAN_TASK_H_

#include <memory>
#include <string>

#include "src/cap_resolver.h"
#include "src/job_workspace.h"
#include "src/json_a2a_task_base.h"
#include "src/runtime_executor.h"
#include "src/task_settings.h"

class TrellanTask final : public JsonA2ATaskBase {
 public:
  TrellanTask();
  ~TrellanTask() override;

  const char* name() override;
  const char* description() override;
  int32_t interface_version() override;

  const urt::TaskSettings& settings() const { return settings_; }
  // Resolver, workspace holder and executor are all present.
  bool configured() const { return resolver_ && workspace_ && executor_; }

 protected:
  bool on_load_config(const Json& config, std::string& error) override;
  int32_t on_handle_json_request(const Json& request, char* out) override;

 private:
  urt::ExecutorHooks MakeHooks();
  urt::ExecutionContext MakeContext(const Json& request, const urt::CapManifest& manifest,
                                    const std::string& capability_id, const std::string& cap_root,
                                    const std::string& workspace);

  urt::TaskSettings settings_;
  std::unique_ptr<urt::CapResolver> resolver_;
  std::unique_ptr<urt::JobWorkspace> workspace_;
  std::unique_ptr<urt::RuntimeExecutor> executor_;
};

#endif  // TRELLAN_SRC_TRELLAN_TASK_H_
