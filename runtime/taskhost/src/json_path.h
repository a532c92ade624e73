// Lenient lookups of dotted paths in configuration and request JSON: a
// missing key, a non-object on the way or a value of another type counts as
// absent.
#ifndef TRELLAN_SRC_JSON_PATH_H_
#define TRELLAN_SRC_JSON_PATH_H_

#include <initializer_list>
#include <optional>
#include <string>

#include "trellan/execution_records.h"

namespace urt {

// The value at the path, or null when some step is missing or not an object.
const Json* FindPath(const Json& root, std::initializer_list<const char*> path);

// The object at the path, or null.
const Json* FindObject(const Json& root, std::initializer_list<const char*> path);

// The string at the path, or nothing.
std::optional<std::string> FindString(const Json& root, std::initializer_list<const char*> path);

// A JSON integer (signed or unsigned; not a float) at the path.
bool IsJsonInteger(const Json& value);

}  // namespace urt

#endif  // TRELLAN_SRC_JSON_PATH_H_
