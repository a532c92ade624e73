// Knowledge bases and the access checks around them.
#include <spdlog/spdlog.h>

#include <mutex>

#include "ondrik/platform/ignore_result.h"
#include "src/runtime_util.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {

using nlohmann::json;
using runtime_util::InvalidArgument;
using runtime_util::PermissionDenied;

namespace {

// Creates, reads, lists, updates and deletes knowledge bases through the shared store, deciding
// for each caller what may be seen or changed. Reads need read access, updates write access and
// deletion admin access, and the two changing calls also insist that the stored tenant is the
// caller's own. Creation writes the base row first and hangs an admin grant, perhaps a tenant read
// grant, and a default source on it. Updates bring the tenant grants back in line with the
// visibility. Deletion takes the runtime mutex that ingest also takes, and clears staged files
// after the rows are gone.
constexpr char kPrivate[] = "private";
constexpr char kTenant[] = "tenant";
constexpr char kDefaultSourceName[] = "default-indexed";

using BaseResult = KnowledgeStatusOr<KnowledgeBase>;
using VoidResult = KnowledgeStatusOr<void>;

}  // namespace

// Needs only a tenant and a name, as there is no base yet to check access against. The row insert
// alone decides success or failure.
BaseResult KnowledgeRuntimeImpl::CreateBase(const CreateBaseRequest& request) {
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty() || request.name.empty()) {
    return BaseResult::Fail(InvalidArgument("tenant_id/name required"));
  }
  KnowledgeBase base;
  // A caller may choose the id; otherwise one is generated. The difference matters again when the
  // insert fails.
  base.id = request.knowledge_base_id.empty() ? NewId("kb") : request.knowledge_base_id;
  base.tenant_id = principal.tenant_id;
  base.name = request.name;
  base.description = request.description;
  base.visibility = request.visibility.empty() ? kPrivate : request.visibility;
  base.embedding_model_id =
      request.embedding_model_id.empty() ? config_.embedding_model : request.embedding_model_id;
  base.status = "active";
  base.created_at_ms = NowMs();
  // Copied rather than read from the clock again, so a base never updated has equal timestamps.
  base.updated_at_ms = base.created_at_ms;
  base.created_by = principal.user_id;

  VoidResult inserted = store_->InsertBase(base);
  if (!inserted.ok()) {
    // The store's text names its table and constraint: it stays in the log.
    spdlog::warn("KR create base {} failed: {}", base.id, inserted.error.message);
    // A failed insert does not say why it failed, so the id is looked up: if a base is found under
    // an id the caller chose, the answer is a conflict. A generated id skips this lookup and
    // passes the store's error on.
    if (!request.knowledge_base_id.empty() && store_->GetBase(base.id).ok()) {
      return BaseResult::Fail(
          runtime_util::Error(KnowledgeErrorCode::kConflict, "knowledge base id in use"));
    }
    return BaseResult::Fail(std::move(inserted.error));
  }

  // The base exists from here on; the grant and source writes are best
  // effort, as the base stays usable (and deletable) without them.
  ondrik::IgnoreResult(
      store_->InsertAcl(NewId("acl"), base.tenant_id, base.id, "user", principal.user_id, "admin"),
      "best effort: the base exists");
  // A base with any other visibility starts with the creator's admin grant alone.
  if (base.visibility == kTenant) {
    ondrik::IgnoreResult(
        store_->InsertAcl(NewId("acl"), base.tenant_id, base.id, kTenant, base.tenant_id, "read"),
        "best effort: the base exists");
  }
  KnowledgeSource source;
  source.id = NewId("src");
  source.knowledge_base_id = base.id;
  source.tenant_id = base.tenant_id;
  source.name = kDefaultSourceName;
  source.type = "DOCUMENT";
  source.mode = "INDEXED";
  source.status = "active";
  source.version = 1;
  ondrik::IgnoreResult(store_->UpsertSource(source), "best effort: the base exists");

  Count(KrCounter::kBasesCreated);
  return BaseResult::Ok(std::move(base));
}

// The lookup comes first, so an unknown id returns the store's own error and the access check runs
// only for a base that was found.
BaseResult KnowledgeRuntimeImpl::GetBase(const std::string& knowledge_base_id,
                                         const Principal& principal) {
  BaseResult stored = store_->GetBase(knowledge_base_id);
  if (!stored.ok()) return stored;
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, principal, knowledge_base_id, AccessLevel::kRead);
  if (!access.ok()) return BaseResult::Fail(std::move(access.error));
  return stored;
}

// Bases the caller may not read are left out without an error: if the tenant has five and two are
// refused, the result holds three, in the store's order. An empty result is still a success.
KnowledgeStatusOr<std::vector<KnowledgeBase>> KnowledgeRuntimeImpl::ListBases(
    const ListBasesRequest& request) {
  using ListResult = KnowledgeStatusOr<std::vector<KnowledgeBase>>;
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty()) return ListResult::Fail(InvalidArgument("tenant_id required"));
  ListResult listed = store_->ListBases(principal.tenant_id, request.include_inactive);
  if (!listed.ok()) return listed;
  std::vector<KnowledgeBase> readable;
  readable.reserve(listed.value.size());
  // The access check uses the id before the base is moved from; swapping the two would check a
  // moved-from string.
  for (KnowledgeBase& base : listed.value) {
    if (RequireAccess(*store_, principal, base.id, AccessLevel::kRead).ok()) {
      readable.push_back(std::move(base));
    }
  }
  return ListResult::Ok(std::move(readable));
}

// Name and description are both overwritten, so an empty description clears the stored one, while
// an empty visibility keeps the current value. An empty name is refused.
BaseResult KnowledgeRuntimeImpl::UpdateBase(const UpdateBaseRequest& request) {
  const Principal& principal = request.principal;
  const std::string& id = request.knowledge_base_id;
  if (principal.tenant_id.empty() || id.empty()) {
    return BaseResult::Fail(InvalidArgument("tenant_id/knowledge_base_id required"));
  }
  if (request.name.empty()) return BaseResult::Fail(InvalidArgument("name required"));
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, id, AccessLevel::kWrite);
  if (!access.ok()) return BaseResult::Fail(std::move(access.error));
  BaseResult stored = store_->GetBase(id);
  if (!stored.ok()) return stored;
  // A grant is not enough to change a base: even a caller who passed the access check is refused
  // when the base belongs to another tenant.
  if (stored.value.tenant_id != principal.tenant_id) {
    return BaseResult::Fail(PermissionDenied("tenant mismatch"));
  }

  // Starting from the stored row carries over what the request does not set here, such as the
  // creator, creation time and embedding model.
  KnowledgeBase base = std::move(stored.value);
  base.name = request.name;
  base.description = request.description;
  if (!request.visibility.empty()) base.visibility = request.visibility;
  base.updated_at_ms = NowMs();
  VoidResult updated = store_->UpdateBase(base);
  if (!updated.ok()) return BaseResult::Fail(std::move(updated.error));

  // A base visible to its tenant gets a tenant-wide read grant; any other
  // visibility withdraws those grants, so no tenant-wide read access stays.
  VoidResult grants;
  if (base.visibility == kTenant) {
    ondrik::IgnoreResult(
        store_->InsertAcl(NewId("acl"), base.tenant_id, base.id, kTenant, base.tenant_id, "read"),
        "the update is stored; the visibility rule grants tenant reads anyway");
  } else {
    // Runs on every update that ends in a non-tenant visibility, even an unchanged one, so
    // repeating an update whose withdrawal failed tries it again.
    grants = store_->DeleteAclGrants(base.id, kTenant, "read");
  }
  // The update itself is stored, so it is audited even when the withdrawal
  // failed; the caller then learns of the failure from the result.
  Audit("update_base", principal, json{{"kb_id", base.id}, {"name", base.name}});
  // In the tenant branch this still holds its default value, which counts as success.
  if (!grants.ok()) return BaseResult::Fail(std::move(grants.error));
  return BaseResult::Ok(std::move(base));
}

VoidResult KnowledgeRuntimeImpl::DeleteBase(const DeleteBaseRequest& request) {
  const Principal& principal = request.principal;
  const std::string& id = request.knowledge_base_id;
  if (principal.tenant_id.empty() || id.empty()) {
    return VoidResult::Fail(InvalidArgument("tenant_id/knowledge_base_id required"));
  }
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, id, AccessLevel::kAdmin);
  if (!access.ok()) return VoidResult::Fail(std::move(access.error));
  BaseResult stored = store_->GetBase(id);
  if (!stored.ok()) return VoidResult::Fail(std::move(stored.error));
  if (stored.value.tenant_id != principal.tenant_id) {
    return VoidResult::Fail(PermissionDenied("tenant mismatch"));
  }

  // IngestFile holds the same mutex, so no ingest can add a document between the listing of URIs
  // and the cascade.
  ondrik::MutexLock lock(mu_);
  // Read before the cascade, which removes the rows that hold the URIs. If the listing fails the
  // base is still deleted, and its staged copies stay on disk.
  KnowledgeStatusOr<std::vector<std::string>> uris =
      store_->ListDocumentUris(principal.tenant_id, id);
  VoidResult deleted = store_->DeleteKnowledgeBaseCascade(id);
  if (deleted.ok() && uris.ok()) {
    // Only paths inside the staging folder are removed, so a document whose URI points elsewhere
    // keeps its file.
    for (const std::string& uri : uris.value) RemoveStagedCopy(uri);
  }
  if (deleted.ok()) {
    Audit("delete_base", principal, json{{"kb_id", id}, {"name", stored.value.name}});
  }
  return deleted;
}

}  // namespace vexa::modules::knowledge
