// Environment variables set (or unset) for one scope: each variable's value
// from before its first change comes back when the guard goes out of scope.
#ifndef ONDRIK_TEST_SUPPORT_SCOPED_ENV_H_
#define ONDRIK_TEST_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrik::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable; a null `value` unsets it.
  ScopedEnv(const std::string& name, const char* value);
  // One variable; nullopt unsets it.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nullopt.
  ScopedEnv& Set(const std::string& name, const std::optional<std::string>& value);

 private:
  // The value each variable had before this guard first changed it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ondrik::test_support

#endif  // ONDRIK_TEST_SUPPORT_SCOPED_ENV_H_
