// The rules every store shares: the access level order and the permission
// check over a store's queries, including queries that cannot be run.
#include <gtest/gtest.h>

#include <map>

#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {
namespace {

TEST(LevelAtLeastTest, GrantWordAgainstNeed) {
  struct Case {
    const char* granted;
    const char* need;
    bool expected;
  };
  const Case cases[] = {
      {"admin", "admin", true},  {"admin", "write", true},  {"admin", "read", true},
      {"write", "admin", false}, {"write", "write", true},  {"write", "read", true},
      {"read", "admin", false},  {"read", "write", false},  {"read", "read", true},
      {"owner", "read", false},  {"Admin", "read", false},  {"", "read", false},
      {"read ", "read", false},  {"owner", "owner", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelAtLeast(c.granted, c.need), c.expected) << c.granted << " vs " << c.need;
  }
  EXPECT_EQ(PermissionLevel("admin"), 3);
  EXPECT_EQ(PermissionLevel("write"), 2);
  EXPECT_EQ(PermissionLevel("read"), 1);
  EXPECT_EQ(PermissionLevel("READ"), 0);
}

TEST(IsQuotaFieldTest, OnlyTheThreeExactNames) {
  EXPECT_TRUE(IsQuotaField("retrieves"));
  EXPECT_TRUE(IsQuotaField("ingests"));
  EXPECT_TRUE(IsQuotaField("embed_tokens"));
  for (const char* bad : {static_cast<const char*>(nullptr), "", "Ingests", "ingests;",
                          "ingests=0;--", " retrieves", "embed_tokens\n", "tenant_id"}) {
    EXPECT_FALSE(IsQuotaField(bad)) << (bad == nullptr ? "null" : bad);
  }
}

// Scripted answers; a query named in `failing` cannot be run.
class FakeQueries : public PermissionQueries {
 public:
  std::optional<BaseAccess> base;
  Grants principal_grants;
  std::map<std::string, Grants> role_grants;
  bool principal_query_fails = false;
  std::string failing_role;
  std::vector<std::string> roles_asked;
  std::string first_role_asked;

  std::optional<BaseAccess> LookupBase(const std::string&) override { return base; }
  std::optional<Grants> PrincipalGrants(const std::string&, const std::string&, const std::string&,
                                        const std::string& first_role) override {
    first_role_asked = first_role;
    if (principal_query_fails) return std::nullopt;
    return principal_grants;
  }
  std::optional<Grants> RoleGrants(const std::string&, const std::string&,
                                   const std::string& role) override {
    roles_asked.push_back(role);
    if (role == failing_role) return std::nullopt;
    return role_grants[role];
  }
};

Principal Who(const std::string& tenant, const std::string& user,
              std::vector<std::string> roles = {}) {
  Principal principal;
  principal.tenant_id = tenant;
  principal.user_id = user;
  principal.roles = std::move(roles);
  return principal;
}

TEST(CheckPermissionTest, QueryFailuresAndNullGrantsReadAsNo) {
  const Principal principal = Who("t1", "u1", {"r1", "r2", "r3"});
  {
    FakeQueries q;  // no base
    EXPECT_FALSE(CheckPermission(principal, "kb", "read", q));
  }
  {
    FakeQueries q;
    q.base = PermissionQueries::BaseAccess{"t1", "private"};
    q.principal_query_fails = true;
    q.role_grants["r2"] = {std::string("admin")};
    EXPECT_FALSE(CheckPermission(principal, "kb", "read", q));
    EXPECT_TRUE(q.roles_asked.empty());
  }
  {
    FakeQueries q;
    q.base = PermissionQueries::BaseAccess{"t1", "private"};
    q.principal_grants = {std::nullopt, std::string("bogus")};
    q.failing_role = "r2";
    q.role_grants["r3"] = {std::string("admin")};
    // The failing second-role query ends the search before r3 is asked.
    EXPECT_FALSE(CheckPermission(principal, "kb", "read", q));
    EXPECT_EQ(q.first_role_asked, "r1");
    EXPECT_EQ(q.roles_asked, (std::vector<std::string>{"r2"}));
  }
  {
    FakeQueries q;
    q.base = PermissionQueries::BaseAccess{"t1", "private"};
    q.role_grants["r3"] = {std::nullopt, std::string("write")};
    EXPECT_TRUE(CheckPermission(principal, "kb", "write", q));
    EXPECT_EQ(q.roles_asked, (std::vector<std::string>{"r2", "r3"}));
  }
  {
    FakeQueries q;
    q.base = PermissionQueries::BaseAccess{"t1", "Tenant"};  // not the visibility word
    EXPECT_FALSE(CheckPermission(principal, "kb", "read", q));
    q.base->visibility = "tenant";
    EXPECT_TRUE(CheckPermission(principal, "kb", "read", q));
    EXPECT_FALSE(CheckPermission(principal, "kb", "write", q));
  }
  {
    FakeQueries q;
    q.base = PermissionQueries::BaseAccess{"t1", "private"};
    q.principal_grants = {std::string("admin")};
    EXPECT_FALSE(CheckPermission(Who("t1 ", "u1"), "kb", "read", q));
    EXPECT_TRUE(CheckPermission(Who("t1", "u1"), "kb", "read", q));
    EXPECT_EQ(q.first_role_asked, "");
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
