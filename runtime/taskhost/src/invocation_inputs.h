// Input materialisation of invocation bindings: where an input parameter's
// text points on the local disk, the copy of an input file into the job
// workspace, and the test for stored-file identifiers.
#ifndef TRELLAN_SRC_INVOCATION_INPUTS_H_
#define TRELLAN_SRC_INVOCATION_INPUTS_H_

#include <filesystem>
#include <string>

#include "src/invocation_host.h"

namespace urt {

// A slot with the fields every io_map entry gives: `name`, `param` (spec
// "param", default the name), `role` (spec "role", default "scalar") and
// `value` (the parameter's value when `params` is an object holding it,
// else null).
IoSlot MakeValueSlot(const std::string& name, const Json& spec, const Json& params);

// The slots of an adapter that touches no file (http.v1 and unsupported
// names): one value slot per io_map entry whose spec is an object; roles
// are kept as written, never tested, and the file fields stay empty.
SlotTable BuildValueSlots(const Json& binding, const Json& params);

// The first candidate that exists: the text as a path, its lexically
// normal form, that form made absolute, its weakly canonical form; else the
// normal form. An empty text gives an empty path. A failing test counts as
// "does not exist".
std::filesystem::path ResolveInputPath(const std::string& text);

// Copies `source` to `destination` (creating its parent folder, replacing a
// file there). False with `error` set: "input path not found: ",
// "mkdir failed: " or "copy failed: ".
bool CopyInputFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                   std::string* error);

// "file_" followed by 32 hexadecimal digits of either case.
bool IsStoredFileId(const std::string& text);

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_INPUTS_H_
