/*
 * Walks nested JSON objects key by key without throwing on a missing step; the object and string
 * lookups build on FindPath and add a type test.
 */
#include "src/json_path.h"

namespace urt {

const Json* FindPath(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = &root;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  // Points into root, so it is valid only while root lives unchanged; an empty path gives root
  // itself.
  return node;
}

const Json* FindObject(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = FindPath(root, path);
  return (node != nullptr && node->is_object()) ? node : nullptr;
}

std::optional<std::string> FindString(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = FindPath(root, path);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

bool IsJsonInteger(const Json& value) { return value.is_number_integer(); }

}  // namespace urt
