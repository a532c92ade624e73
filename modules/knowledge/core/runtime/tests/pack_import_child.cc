// Child process for the pack bound tests: imports one pack into a new base
// of tenant "t1" on a fresh runtime and writes what came of it to a file, so
// that the test can weigh the import's own memory peak apart from its own.
//
//   kr_pack_import_child DATA_DIR PACK OUT_FILE
//
// OUT_FILE gets {"code", "message", "max_rss_kb"}: the import's error code
// (0 on success), its message and the peak resident size of this program
// (VmHWM: unlike getrusage, it does not carry the parent's peak over exec).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/runtime.h"

int main(int argc, char** argv) {
  using namespace vexa::modules::knowledge;
  if (argc != 4) {
    std::fprintf(stderr, "usage: kr_pack_import_child DATA_DIR PACK OUT_FILE\n");
    return 2;
  }
  KnowledgeRuntimeConfig config;
  config.data_dir = argv[1];
  config.audit_enabled = false;
  std::unique_ptr<IKnowledgeRuntime> runtime =
      CreateKnowledgeRuntime(config, KnowledgeRuntimeDependencies());
  if (!runtime->EnsureSchema().ok()) return 1;
  ImportPackRequest request;
  request.principal.tenant_id = "t1";
  request.principal.user_id = "u1";
  request.pack_dir = argv[2];
  const KnowledgeStatusOr<ImportPackResult> result = runtime->ImportPack(request);
  int64_t peak_kb = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoll(line.substr(6));
  }
  const nlohmann::json out = {{"code", static_cast<int>(result.error.code)},
                              {"message", result.error.message},
                              {"max_rss_kb", peak_kb}};
  std::ofstream(argv[3]) << out.dump();
  return 0;
}
