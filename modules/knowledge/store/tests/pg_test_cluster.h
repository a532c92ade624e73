// Fresh databases on the PostgreSQL cluster that the test fixture
// (pg/pg_test_cluster.sh, run by CTest before the tests) started. Each
// database made during a test is dropped when the test ends.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_TEST_CLUSTER_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_TEST_CLUSTER_H_

#include <string>
#include <vector>

namespace vexa::modules::knowledge::testing {

class PgTestCluster {
 public:
  // The cluster of this build; a test fails (and the call returns an empty
  // connection string) when the fixture has not started one.
  static PgTestCluster& Get();

  // "host=127.0.0.1 port=... user=kr_admin password=... sslmode=disable",
  // without a database name; empty when there is no cluster.
  const std::string& admin_dsn() const { return admin_dsn_; }
  // The connection string of a new, empty database owned by `owner`
  // (the cluster's superuser when empty).
  std::string CreateDatabase(const std::string& owner = "");
  // A login role without superuser rights; its connection string has no
  // database name.
  std::string CreatePlainRole();
  // Runs `sql` (one or more statements) on the database of `dsn`.
  static void Exec(const std::string& dsn, const std::string& sql);
  // The result's first column, row by row.
  static std::vector<std::string> Column(const std::string& dsn, const std::string& sql);

  void DropCreated();

 private:
  PgTestCluster();
  std::string admin_dsn_;
  std::vector<std::string> created_;
  int counter_ = 0;
};

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_TESTS_PG_TEST_CLUSTER_H_
