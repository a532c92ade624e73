/*
 * Hands out throwaway PostgreSQL databases and login roles to tests, using the admin connection
 * string kept in a state file. The first Get() reads that file and registers a listener, which
 * drops the recorded databases as a test ends. Names join the process id and one counter shared by
 * databases and roles, so a database then a role in process 812 are kr_t_812_1 and kr_plain_812_2.
 */
#include "pg_test_cluster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <pqxx/pqxx>
#include <sstream>

namespace vexa::modules::knowledge::testing {

namespace {

class DropAfterEachTest final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override { PgTestCluster::Get().DropCreated(); }
};

}  // namespace

PgTestCluster::PgTestCluster() {
  std::ifstream in(std::string(KR_PG_CLUSTER_STATE) + "/dsn");
  std::stringstream text;
  text << in.rdbuf();
  admin_dsn_ = text.str();
}

PgTestCluster& PgTestCluster::Get() {
  // Built once, on first use, and not deleted. The listener joins during the running test, so that
  // test's databases are dropped too.
  static PgTestCluster* cluster = [] {
    auto* made = new PgTestCluster();
    ::testing::UnitTest::GetInstance()->listeners().Append(new DropAfterEachTest());
    return made;
  }();
  if (cluster->admin_dsn_.empty()) {
    ADD_FAILURE() << "no PostgreSQL test cluster: run the tests through ctest, whose fixture "
                     "kr_pg_cluster starts one (state in " KR_PG_CLUSTER_STATE ")";
  }
  return *cluster;
}

std::string PgTestCluster::CreateDatabase(const std::string& owner) {
  if (admin_dsn_.empty()) return "";
  const std::string name = "kr_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
  // template0 accepts an encoding other than its own.
  std::string sql = "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'";
  if (!owner.empty()) sql += " OWNER " + owner;
  Exec(admin_dsn_ + " dbname=postgres", sql);
  created_.push_back(name);
  return admin_dsn_ + " dbname=" + name;
}

std::string PgTestCluster::CreatePlainRole() {
  const std::string name =
      "kr_plain_" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
  const std::string password = "pw" + std::to_string(counter_) + "x" + std::to_string(getpid());
  Exec(admin_dsn_ + " dbname=postgres",
       "CREATE ROLE " + name + " LOGIN PASSWORD '" + password + "'");
  const auto port_at = admin_dsn_.find("port=");
  const std::string port =
      admin_dsn_.substr(port_at + 5, admin_dsn_.find(' ', port_at) - port_at - 5);
  return "host=127.0.0.1 port=" + port + " user=" + name + " password=" + password +
         " sslmode=disable";
}

void PgTestCluster::Exec(const std::string& dsn, const std::string& sql) {
  pqxx::connection connection(dsn);
  // CREATE DATABASE and DROP DATABASE are refused inside a transaction block, hence
  // nontransaction.
  pqxx::nontransaction tx(connection);
  tx.exec(sql);
}

std::vector<std::string> PgTestCluster::Column(const std::string& dsn, const std::string& sql) {
  pqxx::connection connection(dsn);
  pqxx::nontransaction tx(connection);
  std::vector<std::string> values;
  for (const auto& row : tx.exec(sql)) values.push_back(row[0].is_null() ? "NULL" : row[0].c_str());
  return values;
}

void PgTestCluster::DropCreated() {
  for (const auto& name : created_) {
    // A failed drop must not keep the remaining databases from being dropped; FORCE ends sessions
    // still connected.
    try {
      Exec(admin_dsn_ + " dbname=postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  created_.clear();
}

}  // namespace vexa::modules::knowledge::testing
