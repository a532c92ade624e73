// Knowledge bases and the access model: who may read, update and delete.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "runtime_test_support.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One number from the database file, read with a plain connection.
int64_t QueryInt(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open(db_path.string().c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

std::string ExecSql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(db_path.string().c_str(), &db) == SQLITE_OK) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "error";
    }
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

int64_t Grants(const RuntimeFixture& fx, const std::string& kb, const std::string& type) {
  return QueryInt(fx.data_dir() / "edge.sqlite",
                  "SELECT COUNT(*) FROM acl_grant WHERE knowledge_base_id='" + kb +
                      "' AND principal_type='" + type + "'");
}

// The principals of the access table, all but two in tenant t1.
struct Cast {
  Principal owner = MakePrincipal("t1", "owner");
  Principal writer = MakePrincipal("t1", "writer");
  Principal reader = MakePrincipal("t1", "reader");
  Principal member = MakePrincipal("t1", "member");
  Principal editor_role = MakePrincipal("t1", "someone", {"viewers", "editors"});
  Principal stranger = MakePrincipal("t2", "owner");  // the owner's user id, another tenant
  Principal no_tenant = MakePrincipal("", "owner");
};

// A base of the owner with grants for the writer, the reader and the role.
KnowledgeBase GrantedBase(RuntimeFixture& fx, const Cast& cast, const std::string& visibility) {
  const KnowledgeBase base = fx.CreateBase(cast.owner, "base", visibility);
  EXPECT_TRUE(fx.seed().InsertAcl("acl_w", "t1", base.id, "user", "writer", "write").ok());
  EXPECT_TRUE(fx.seed().InsertAcl("acl_r", "t1", base.id, "user", "reader", "read").ok());
  EXPECT_TRUE(fx.seed().InsertAcl("acl_e", "t1", base.id, "role", "editors", "write").ok());
  return base;
}

TEST(BaseAccess, PrincipalByBaseByOperationTable) {
  using C = KnowledgeErrorCode;
  struct Expect {
    C code;
    const char* message;
  };
  const Expect ok{C::kOk, ""};
  const Expect no_read{C::kPermissionDenied, "no read access"};
  const Expect no_write{C::kPermissionDenied, "no write access"};
  const Expect no_admin{C::kPermissionDenied, "admin required"};
  const Expect missing{C::kInvalidArgument, "tenant_id/knowledge_base_id required"};
  struct Row {
    const char* who;
    Principal Cast::*principal;
    const char* visibility;
    Expect get, update, remove;
  };
  const Row rows[] = {
      {"owner", &Cast::owner, "private", ok, ok, ok},
      {"writer", &Cast::writer, "private", ok, ok, no_admin},
      {"reader", &Cast::reader, "private", ok, no_write, no_admin},
      {"member", &Cast::member, "private", no_read, no_write, no_admin},
      {"role", &Cast::editor_role, "private", ok, ok, no_admin},
      {"stranger", &Cast::stranger, "private", no_read, no_write, no_admin},
      {"no tenant", &Cast::no_tenant, "private", no_read, missing, missing},
      {"owner", &Cast::owner, "tenant", ok, ok, ok},
      {"writer", &Cast::writer, "tenant", ok, ok, no_admin},
      {"reader", &Cast::reader, "tenant", ok, no_write, no_admin},
      {"member", &Cast::member, "tenant", ok, no_write, no_admin},
      {"role", &Cast::editor_role, "tenant", ok, ok, no_admin},
      {"stranger", &Cast::stranger, "tenant", no_read, no_write, no_admin},
      {"no tenant", &Cast::no_tenant, "tenant", no_read, missing, missing},
  };
  const Cast cast;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.who) + " on a " + row.visibility + " base");
    ScratchFolder scratch;
    RuntimeFixture fx(scratch.path());
    const KnowledgeBase base = GrantedBase(fx, cast, row.visibility);
    const Principal& who = cast.*row.principal;

    const KnowledgeStatusOr<KnowledgeBase> got = fx.runtime().GetBase(base.id, who);
    EXPECT_EQ(got.error.code, row.get.code);
    EXPECT_EQ(got.error.message, row.get.message);

    UpdateBaseRequest update;
    update.principal = who;
    update.knowledge_base_id = base.id;
    update.name = "renamed";
    const KnowledgeStatusOr<KnowledgeBase> updated = fx.runtime().UpdateBase(update);
    EXPECT_EQ(updated.error.code, row.update.code);
    EXPECT_EQ(updated.error.message, row.update.message);
    EXPECT_EQ(fx.runtime().GetBase(base.id, cast.owner).value.name,
              row.update.code == C::kOk ? "renamed" : "base");

    DeleteBaseRequest remove;
    remove.principal = who;
    remove.knowledge_base_id = base.id;
    const KnowledgeStatusOr<void> removed = fx.runtime().DeleteBase(remove);
    EXPECT_EQ(removed.error.code, row.remove.code);
    EXPECT_EQ(removed.error.message, row.remove.message);
    EXPECT_EQ(fx.runtime().GetBase(base.id, cast.owner).ok(), row.remove.code != C::kOk);
  }
}

TEST(BaseAccess, MissingBaseAnswersByTheFirstCheck) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  for (const Principal& p : {owner, MakePrincipal("", "owner")}) {
    const KnowledgeStatusOr<KnowledgeBase> got = fx.runtime().GetBase("kb_missing", p);
    EXPECT_EQ(got.error.code, KnowledgeErrorCode::kNotFound);
    EXPECT_EQ(got.error.message, "knowledge base not found");
  }
  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = "kb_missing";
  update.name = "x";
  EXPECT_EQ(fx.runtime().UpdateBase(update).error.message, "no write access");
  DeleteBaseRequest remove;
  remove.principal = owner;
  remove.knowledge_base_id = "kb_missing";
  EXPECT_EQ(fx.runtime().DeleteBase(remove).error.message, "admin required");
}

TEST(CreateBase, DefaultsGrantsAndDefaultSource) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  config.embedding_model = "emb-configured";
  RuntimeFixture fx(config);
  const Principal owner = MakePrincipal("t1", "owner");

  CreateBaseRequest request;
  request.principal = owner;
  request.name = "notes";
  request.description = "desc";
  request.visibility = "";
  const KnowledgeStatusOr<KnowledgeBase> made = fx.runtime().CreateBase(request);
  ASSERT_TRUE(made.ok()) << made.error.message;
  const KnowledgeBase& base = made.value;
  EXPECT_EQ(base.id.rfind("kb_", 0), 0u);
  EXPECT_EQ(base.tenant_id, "t1");
  EXPECT_EQ(base.visibility, "private");
  EXPECT_EQ(base.embedding_model_id, "emb-configured");
  EXPECT_EQ(base.status, "active");
  EXPECT_EQ(base.created_by, "owner");
  EXPECT_GT(base.created_at_ms, 0);
  EXPECT_EQ(base.created_at_ms, base.updated_at_ms);
  EXPECT_EQ(Grants(fx, base.id, "user"), 1);
  EXPECT_EQ(Grants(fx, base.id, "tenant"), 0);
  EXPECT_TRUE(fx.AuditLines().empty()) << "creation writes no audit line";

  ListSourcesRequest sources;
  sources.principal = owner;
  sources.knowledge_base_id = base.id;
  sources.include_inactive = true;
  const auto listed = fx.runtime().ListSources(sources);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "default-indexed");
  EXPECT_EQ(listed.value[0].type, "DOCUMENT");
  EXPECT_EQ(listed.value[0].mode, "INDEXED");
  EXPECT_EQ(listed.value[0].status, "active");
  EXPECT_EQ(listed.value[0].version, 1);
  EXPECT_EQ(listed.value[0].id.rfind("src_", 0), 0u);

  request.visibility = "tenant";
  request.embedding_model_id = "emb-asked";
  request.knowledge_base_id = "kb_chosen";
  const KnowledgeStatusOr<KnowledgeBase> shared = fx.runtime().CreateBase(request);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value.id, "kb_chosen");
  EXPECT_EQ(shared.value.embedding_model_id, "emb-asked");
  EXPECT_EQ(Grants(fx, "kb_chosen", "tenant"), 1);
  EXPECT_EQ(fx.Counter("kr_bases_created"), 2);
}

TEST(CreateBase, RefusalsWriteNothing) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const struct { std::string tenant, name; } missing[] = {{"", "n"}, {"t1", ""}, {"", ""}};
  for (const auto& m : missing) {
    CreateBaseRequest request;
    request.principal = MakePrincipal(m.tenant, "u");
    request.name = m.name;
    const auto made = fx.runtime().CreateBase(request);
    EXPECT_EQ(made.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(made.error.message, "tenant_id/name required");
  }
  const Principal owner = MakePrincipal("t1", "owner");
  fx.CreateBase(owner, "first", "tenant", "kb_same");
  CreateBaseRequest again;
  again.principal = MakePrincipal("t1", "other");
  again.name = "second";
  again.visibility = "tenant";
  again.knowledge_base_id = "kb_same";
  const auto duplicate = fx.runtime().CreateBase(again);
  // A clash answers without the store's SQL text, for any tenant.
  EXPECT_EQ(duplicate.error.code, KnowledgeErrorCode::kConflict);
  EXPECT_EQ(duplicate.error.message, "knowledge base id in use");
  again.principal = MakePrincipal("t2", "stranger");
  EXPECT_EQ(fx.runtime().CreateBase(again).error.message, "knowledge base id in use");
  EXPECT_EQ(QueryInt(fx.data_dir() / "edge.sqlite", "SELECT COUNT(*) FROM acl_grant"), 2);
  EXPECT_EQ(QueryInt(fx.data_dir() / "edge.sqlite", "SELECT COUNT(*) FROM knowledge_source"), 1);
  EXPECT_EQ(fx.runtime().GetBase("kb_same", owner).value.name, "first");
  EXPECT_EQ(fx.Counter("kr_bases_created"), 1);
}

TEST(UpdateBase, ValidationOrderAndFieldRules) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  CreateBaseRequest create;
  create.principal = owner;
  create.name = "orig";
  create.description = "old description";
  create.visibility = "tenant";
  create.embedding_model_id = "emb";
  const KnowledgeBase base = fx.runtime().CreateBase(create).value;

  const struct {
    std::string tenant, id, name, message;
  } refusals[] = {
      {"", base.id, "", "tenant_id/knowledge_base_id required"},
      {"t1", "", "", "tenant_id/knowledge_base_id required"},
      {"t1", base.id, "", "name required"},
  };
  for (const auto& r : refusals) {
    UpdateBaseRequest update;
    update.principal = MakePrincipal(r.tenant, "owner");
    update.knowledge_base_id = r.id;
    update.name = r.name;
    const auto result = fx.runtime().UpdateBase(update);
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(result.error.message, r.message);
  }

  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  update.name = "new";
  update.description = "";
  update.visibility = "";
  const auto updated = fx.runtime().UpdateBase(update);
  ASSERT_TRUE(updated.ok()) << updated.error.message;
  const KnowledgeBase stored = fx.runtime().GetBase(base.id, owner).value;
  EXPECT_EQ(stored.name, "new");
  EXPECT_EQ(stored.description, "") << "an empty description clears it";
  EXPECT_EQ(stored.visibility, "tenant") << "an empty visibility keeps it";
  EXPECT_EQ(stored.embedding_model_id, "emb");
  EXPECT_EQ(stored.status, "active");
  EXPECT_EQ(stored.created_at_ms, base.created_at_ms);
  EXPECT_EQ(stored.created_by, "owner");
  EXPECT_GE(stored.updated_at_ms, base.updated_at_ms);
  EXPECT_EQ(updated.value.name, stored.name);
  EXPECT_EQ(updated.value.updated_at_ms, stored.updated_at_ms);

  const std::vector<std::string> lines = fx.AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]).at("detail"), (json{{"kb_id", base.id}, {"name", "new"}}));
}

TEST(UpdateBase, TenantToPrivateWithdrawsTenantRead) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  const Principal member = MakePrincipal("t1", "member");
  const KnowledgeBase base = fx.CreateBase(owner, "shared", "tenant");
  ASSERT_TRUE(fx.runtime().GetBase(base.id, member).ok());

  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  update.name = "shared";
  update.visibility = "tenant";
  ASSERT_TRUE(fx.runtime().UpdateBase(update).ok());
  EXPECT_EQ(Grants(fx, base.id, "tenant"), 2) << "every update to tenant adds a grant";

  update.visibility = "private";
  ASSERT_TRUE(fx.runtime().UpdateBase(update).ok());
  EXPECT_EQ(Grants(fx, base.id, "tenant"), 0);
  EXPECT_EQ(Grants(fx, base.id, "user"), 1) << "the creator's grant stays";
  const auto denied = fx.runtime().GetBase(base.id, member);
  EXPECT_EQ(denied.error.code, KnowledgeErrorCode::kPermissionDenied);
  EXPECT_EQ(denied.error.message, "no read access");
  EXPECT_TRUE(fx.runtime().GetBase(base.id, owner).ok());
}

TEST(UpdateBase, FailedWithdrawalIsTheErrorAndTheUpdateStays) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  const KnowledgeBase base = fx.CreateBase(owner, "shared", "tenant");
  ASSERT_EQ(ExecSql(fx.data_dir() / "edge.sqlite",
                    "CREATE TRIGGER keep_grants BEFORE DELETE ON acl_grant "
                    "BEGIN SELECT RAISE(ABORT, 'grants are pinned'); END;"),
            "");
  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  update.name = "now private";
  update.visibility = "private";
  const auto result = fx.runtime().UpdateBase(update);
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_NE(result.error.message.find("grants are pinned"), std::string::npos)
      << result.error.message;
  const KnowledgeBase stored = fx.runtime().GetBase(base.id, owner).value;
  EXPECT_EQ(stored.visibility, "private");
  EXPECT_EQ(stored.name, "now private");
  ASSERT_EQ(fx.AuditLines().size(), 1u) << "the stored update is audited";
}

TEST(ListBases, KeepsReadableActiveBasesInStoreOrder) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  const Principal member = MakePrincipal("t1", "member");
  const KnowledgeBase a = fx.CreateBase(owner, "a", "tenant", "kb_a");
  const KnowledgeBase b = fx.CreateBase(owner, "b", "private", "kb_b");
  const KnowledgeBase c = fx.CreateBase(owner, "c", "tenant", "kb_c");
  fx.CreateBase(MakePrincipal("t2", "owner"), "other tenant", "tenant", "kb_t2");
  ASSERT_EQ(ExecSql(fx.data_dir() / "edge.sqlite",
                    "UPDATE knowledge_base SET updated_at_ms = CASE id WHEN 'kb_a' THEN 3 "
                    "WHEN 'kb_b' THEN 2 WHEN 'kb_c' THEN 1 ELSE 9 END;"
                    "UPDATE knowledge_base SET status='archived' WHERE id='kb_c';"),
            "");
  auto ids = [&](const Principal& p, bool inactive) {
    ListBasesRequest request;
    request.principal = p;
    request.include_inactive = inactive;
    std::vector<std::string> out;
    for (const KnowledgeBase& base : fx.runtime().ListBases(request).value) out.push_back(base.id);
    return out;
  };
  EXPECT_EQ(ids(owner, false), (std::vector<std::string>{"kb_a", "kb_b"}));
  EXPECT_EQ(ids(owner, true), (std::vector<std::string>{"kb_a", "kb_b", "kb_c"}));
  EXPECT_EQ(ids(member, true), (std::vector<std::string>{"kb_a", "kb_c"}));
  ListBasesRequest no_tenant;
  const auto refused = fx.runtime().ListBases(no_tenant);
  EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(refused.error.message, "tenant_id required");
}

TEST(DeleteBase, RemovesEveryRowOfTheBaseAndAudits) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  const KnowledgeBase doomed = fx.CreateBase(owner, "doomed", "tenant", "kb_doomed");
  const KnowledgeBase kept = fx.CreateBase(owner, "kept", "tenant", "kb_kept");
  for (const KnowledgeBase& base : {doomed, kept}) {
    fx.SeedDocument(base, base.id + "_doc", {"alpha text", "beta text"});
    ASSERT_TRUE(
        fx.seed()
            .InsertEmbedding(base.id + "_doc_chk0", base.id + "_doc_obj0", "m", 2, {0.5f, 0.5f}, 1)
            .ok());
    IngestJob job;
    job.id = base.id + "_job";
    job.tenant_id = "t1";
    job.knowledge_base_id = base.id;
    job.phase = "succeeded";
    ASSERT_TRUE(fx.seed().InsertJob(job).ok());
    SyncStateRow sync;
    sync.knowledge_base_id = base.id;
    sync.revision = 3;
    ASSERT_TRUE(fx.seed().UpsertSyncState(sync).ok());
  }
  const fs::path db = fx.data_dir() / "edge.sqlite";
  const char* const tables[] = {"knowledge_base", "knowledge_source", "document",
                                "chunk",          "knowledge_object", "ingest_job",
                                "acl_grant",      "sync_state",       "chunk_fts"};
  auto rows_of = [&](const std::string& table, const std::string& kb) {
    const std::string column = table == "knowledge_base" ? "id" : "knowledge_base_id";
    return QueryInt(db, "SELECT COUNT(*) FROM " + table + " WHERE " + column + "='" + kb + "'");
  };
  auto embeddings_of = [&](const std::string& kb) {
    return QueryInt(db, "SELECT COUNT(*) FROM embedding WHERE chunk_id LIKE '" + kb + "%'");
  };
  for (const char* table : tables) ASSERT_GT(rows_of(table, "kb_doomed"), 0) << table;

  DeleteBaseRequest remove;
  remove.principal = owner;
  remove.knowledge_base_id = "kb_doomed";
  ASSERT_TRUE(fx.runtime().DeleteBase(remove).ok());
  for (const char* table : tables) {
    EXPECT_EQ(rows_of(table, "kb_doomed"), 0) << table;
    EXPECT_GT(rows_of(table, "kb_kept"), 0) << table;
  }
  EXPECT_EQ(embeddings_of("kb_doomed"), 0);
  EXPECT_EQ(embeddings_of("kb_kept"), 1);
  EXPECT_EQ(fx.runtime().GetBase("kb_doomed", owner).error.code, KnowledgeErrorCode::kNotFound);

  const std::vector<std::string> lines = fx.AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_EQ(line.at("event"), "delete_base");
  EXPECT_EQ(line.at("detail"), (json{{"kb_id", "kb_doomed"}, {"name", "doomed"}}));
}

TEST(DeleteBase, FailedCascadeKeepsTheBaseAndWritesNoLine) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "owner");
  const KnowledgeBase base = fx.CreateBase(owner, "pinned");
  fx.SeedDocument(base, "doc_pinned", {"text"});
  ASSERT_EQ(ExecSql(fx.data_dir() / "edge.sqlite",
                    "CREATE TRIGGER pin BEFORE DELETE ON document "
                    "BEGIN SELECT RAISE(ABORT, 'documents are pinned'); END;"),
            "");
  DeleteBaseRequest remove;
  remove.principal = owner;
  remove.knowledge_base_id = base.id;
  const auto result = fx.runtime().DeleteBase(remove);
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_TRUE(fx.runtime().GetBase(base.id, owner).ok());
  EXPECT_EQ(Grants(fx, base.id, "user"), 1);
  EXPECT_TRUE(fx.AuditLines().empty());
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
