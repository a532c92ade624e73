// Operations whose subsystems are not part of this build yet: knowledge
// packs. Each answers unimplemented until its subsystem lands.
#include "src/runtime_util.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"

namespace vexa::modules::knowledge {

namespace {

KnowledgeError NotAvailable(const char* what) {
  return runtime_util::Error(KnowledgeErrorCode::kUnimplemented,
                             std::string(what) + " not available");
}

}  // namespace

KnowledgeStatusOr<ExportPackResult> KnowledgeRuntimeImpl::ExportPack(const ExportPackRequest&) {
  return KnowledgeStatusOr<ExportPackResult>::Fail(NotAvailable("pack export"));
}

KnowledgeStatusOr<ImportPackResult> KnowledgeRuntimeImpl::ImportPack(const ImportPackRequest&) {
  return KnowledgeStatusOr<ImportPackResult>::Fail(NotAvailable("pack import"));
}

}  // namespace vexa::modules::knowledge
