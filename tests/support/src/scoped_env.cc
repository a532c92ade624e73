/*
 * Changes process environment variables through Set, which saves a variable's value on first
 * touch, and puts the saved values back in the destructor.
 */
#include "ondrik/test_support/scoped_env.h"

#include <stdlib.h>

#include <algorithm>

namespace ondrik::test_support {

namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const char* value) {
  Set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  Set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(),
                                [&](const auto& entry) { return entry.first == name; });
  // Only the first change saves: after "old", "new", then unset, "old" still comes back.
  if (!seen) {
    // Copied before Apply, since a later setenv or unsetenv may invalidate getenv's pointer.
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  Apply(name, value);
  return *this;
}

}  // namespace ondrik::test_support
