// The folder name each tenant gets inside a root: distinct for distinct
// tenants, also where file names ignore case, and never a name that leaves
// the root.
#include "vexa/modules/knowledge/core/path_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vexa::modules::knowledge {
namespace {

TEST(TenantFolderTest, NameRuleTable) {
  const struct {
    std::string tenant;
    std::string folder;
  } cases[] = {
      {"t1", "t1"},
      {"tenant-a_2", "tenant-a_2"},
      {"Acme", "%41cme"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"a%41", "a%2541"},
      {"C:", "%43%3A"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), ""},
      {std::string(85, '.'),
       [] {
         std::string encoded;
         for (int i = 0; i < 85; ++i) encoded += "%2E";
         return encoded;
       }()},
      {std::string(86, '.'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    EXPECT_EQ(TenantFolderName(c.tenant), c.folder);
  }
  EXPECT_EQ(TenantRoot("/srv/packs", "Acme"), "/srv/packs/%41cme");
  EXPECT_EQ(TenantRoot("/srv/packs", ""), "");
  EXPECT_EQ(TenantRoot("", "t1"), "");
}

// Tenants that differ only in case, or in a byte the rule rewrites, get
// folders that differ even when compared without regard to case.
TEST(TenantFolderTest, DistinctTenantsNeverShareAFolder) {
  const std::string tenants[] = {"acme", "Acme", "ACME", "a%41", "a.b", "a%2Eb", "a_b", "a-b"};
  std::set<std::string> folded;
  for (const std::string& tenant : tenants) {
    std::string folder = TenantFolderName(tenant);
    for (char& c : folder) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_TRUE(folded.insert(folder).second) << tenant;
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
