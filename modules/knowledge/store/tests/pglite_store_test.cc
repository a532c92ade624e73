// The PostgreSQL store on PGlite (PostgreSQL 17 with the real pgvector),
// served on loopback by the test fixture: the shared suite, the schema, the
// missing-extension path and vectors as the real type takes them.
//
// PGlite serves one connection at a time, so every test here holds at most
// one: the database is reset on a short-lived connection of its own before
// the store connects, and the tests run one after another (a CTest
// resource lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <pqxx/pqxx>
#include <sstream>

#include "kr_store_suite.h"
#include "pg_store_backend.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace vexa::modules::knowledge::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The connection string of the fixture's server (`file` "port" with the
// vector extension, "port_plain" without); empty, with a test failure, when
// the fixture did not start it.
std::string PgliteDsn(const char* file = "port") {
  std::ifstream in(std::string(KR_PGLITE_STATE) + "/" + file);
  std::string port;
  in >> port;
  if (port.empty()) {
    ADD_FAILURE() << "no PGlite test server: run the tests through ctest, whose fixture "
                     "kr_pglite_servers starts one";
    return "";
  }
  return "host=127.0.0.1 port=" + port +
         " user=postgres password=pglite dbname=postgres sslmode=disable connect_timeout=20";
}

void Exec(const std::string& dsn, const std::string& sql) {
  pqxx::connection connection(dsn);
  pqxx::nontransaction tx(connection);
  tx.exec(sql);
}

// An empty public schema (and no vector extension) on the server.
std::string ResetDatabase(const char* file = "port") {
  const std::string dsn = PgliteDsn(file);
  if (!dsn.empty()) {
    Exec(dsn,
         "DROP EXTENSION IF EXISTS vector CASCADE; DROP SCHEMA IF EXISTS public CASCADE; "
         "CREATE SCHEMA public");
  }
  return dsn;
}

INSTANTIATE_TEST_SUITE_P(Pglite, KrStoreSuite,
                         ::testing::Values(PgStoreBackend("Pglite",
                                                          [] { return ResetDatabase(); })),
                         KrStoreBackendName);

// The first column of `sql`'s rows through the store's own connection is
// not possible (PGlite answers one connection), so these run with the
// store closed.
std::vector<std::string> Column(const std::string& dsn, const std::string& sql) {
  pqxx::connection connection(dsn);
  pqxx::nontransaction tx(connection);
  std::vector<std::string> values;
  for (const auto& row : tx.exec(sql)) values.push_back(row[0].is_null() ? "NULL" : row[0].c_str());
  return values;
}

TEST(PgliteStoreTest, SchemaOnTheRealExtensionAndASecondRun) {
  const std::string dsn = ResetDatabase();
  ASSERT_FALSE(dsn.empty());
  {
    PgKrStore store;
    ASSERT_TRUE(store.Open(dsn).ok());
    auto schema = store.EnsureSchema();
    ASSERT_TRUE(schema.ok()) << schema.error.message;
    EXPECT_TRUE(store.FtsAvailable());
    auto again = store.EnsureSchema();
    ASSERT_TRUE(again.ok()) << again.error.message;
    EXPECT_TRUE(store.FtsAvailable());
  }
  EXPECT_THAT(Column(dsn, "SELECT COUNT(*) FROM pg_tables WHERE schemaname='public'"),
              ElementsAre("11"));
  EXPECT_THAT(Column(dsn,
                     "SELECT COUNT(*) FROM pg_indexes WHERE schemaname='public' AND "
                     "indexname LIKE 'idx_%'"),
              ElementsAre("7"));
  EXPECT_THAT(Column(dsn, "SELECT COUNT(*) FROM kr_meta"), ElementsAre("2"));
}

TEST(PgliteStoreTest, WithoutTheExtensionNothingIsCreated) {
  const std::string dsn = ResetDatabase("port_plain");
  ASSERT_FALSE(dsn.empty());
  {
    PgKrStore store;
    ASSERT_TRUE(store.Open(dsn).ok());
    const auto schema = store.EnsureSchema();
    EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kFailedPrecondition);
    EXPECT_EQ(schema.error.message,
              "pgvector extension missing \xE2\x80\x94 run "
              "backend/sql/077_knowledge_runtime_pgvector.sql as a superuser");
  }
  EXPECT_THAT(Column(dsn, "SELECT COUNT(*) FROM pg_tables WHERE schemaname='public'"),
              ElementsAre("0"));
}

TEST(PgliteStoreTest, VectorsRoundTripAndTheTypeRefusesEmptyAndNotANumber) {
  const std::string dsn = ResetDatabase();
  ASSERT_FALSE(dsn.empty());
  PgKrStore store;
  ASSERT_TRUE(store.Open(dsn).ok());
  ASSERT_TRUE(store.EnsureSchema().ok());
  KnowledgeBase base;
  base.id = "kb";
  base.tenant_id = "t1";
  base.name = "kb";
  ASSERT_TRUE(store.InsertBase(base).ok());
  DocumentRow doc;
  doc.id = "d";
  doc.knowledge_base_id = "kb";
  doc.source_id = "s";
  doc.tenant_id = "t1";
  doc.status = "indexed";
  ASSERT_TRUE(store.InsertDocument(doc).ok());
  ASSERT_TRUE(store.InsertChunk("c", "d", "kb", "t1", 0, "text", 1, "").ok());
  ASSERT_TRUE(store.InsertEmbedding("c", "", "m", 3, {0.5f, 0.1234567f, 0.0000001f}, 1).ok());
  for (const auto& bad :
       std::vector<std::vector<float>>{{},
                                       {std::numeric_limits<float>::quiet_NaN()},
                                       {std::numeric_limits<float>::infinity()}}) {
    const auto refused = store.InsertEmbedding("c", "", "m", 1, bad, 2);
    EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_THAT(refused.error.message, StartsWith("InsertEmbedding: "));
  }
  const auto rows = store.LoadEmbeddings("t1", {"kb"}, 10);
  ASSERT_TRUE(rows.ok()) << rows.error.message;
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0].vector, (std::vector<float>{0.5f, 0.123457f, 1e-07f}));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
