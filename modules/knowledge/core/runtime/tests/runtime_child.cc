// Child process for the runtime tests: builds a runtime whose data_dir is
// empty, in the working folder it was started in, runs schema set-up and
// creates one base. Exit code 0 on success, 1 otherwise.
#include <cstdio>

#include "vexa/modules/knowledge/core/runtime.h"

int main() {
  using namespace vexa::modules::knowledge;
  KnowledgeRuntimeConfig config;
  config.data_dir = "";
  std::unique_ptr<IKnowledgeRuntime> runtime =
      CreateKnowledgeRuntime(config, KnowledgeRuntimeDependencies());
  const KnowledgeStatusOr<void> schema = runtime->EnsureSchema();
  if (!schema.ok()) {
    std::fprintf(stderr, "EnsureSchema: %s\n", schema.error.message.c_str());
    return 1;
  }
  CreateBaseRequest request;
  request.principal.tenant_id = "t1";
  request.principal.user_id = "u1";
  request.name = "child base";
  const KnowledgeStatusOr<KnowledgeBase> base = runtime->CreateBase(request);
  if (!base.ok()) {
    std::fprintf(stderr, "CreateBase: %s\n", base.error.message.c_str());
    return 1;
  }
  return 0;
}
