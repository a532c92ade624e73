// Finds a capability's installed package from the capability table.
#ifndef TRELLAN_SRC_CAP_RESOLVER_H_
#define TRELLAN_SRC_CAP_RESOLVER_H_

#include <optional>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// Holds its own copy of the capability table: "installed" (id -> {"path"})
// and "root" (packages stored as root/<id>/current). Immutable.
class CapResolver {
 public:
  explicit CapResolver(Json caps);

  // The package root of the id, or empty when none exists. Ids that could
  // leave the root ("." and "..", or with "/", "\" or NUL) are not looked up
  // under it. Raises a file-system error when the pointer file cannot be
  // tested for another reason than absence.
  std::string ResolveRoot(const std::string& capability_id) const;

  // Resolves and loads the id's manifest; absent with *error set on failure.
  std::optional<CapManifest> LoadManifest(const std::string& capability_id,
                                          std::string* error) const;

 private:
  std::string InstalledRoot(const std::string& capability_id) const;

  Json caps_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_CAP_RESOLVER_H_
