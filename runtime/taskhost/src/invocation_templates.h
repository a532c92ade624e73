// The renderer of invocation bindings: text templates with "{{expression}}"
// placeholders, JSON templates that keep the type of a whole-placeholder
// value, the argv items of invoke.argv, the standard input of a child, the
// HTTP request of invoke.http and the "http." template variables. Pure
// functions: no state, no file or network access.
//
// Templates never fail: an unknown or missing value renders as empty text.
// A binding key of the wrong JSON type (a text where a boolean is expected,
// a number where a text is) raises the JSON library's type error, and so
// does writing a JSON text that holds invalid UTF-8.
#ifndef TRELLAN_SRC_INVOCATION_TEMPLATES_H_
#define TRELLAN_SRC_INVOCATION_TEMPLATES_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/invocation_host.h"
#include "trellan/execution_records.h"

namespace urt {

// The variables one rendering reads; each adapter fills what it knows.
struct TemplateVars {
  SlotTable slots;
  std::string cap_root;
  std::string workspace;
  Json params = Json::object();
  int32_t exit_code = 0;
  bool success = false;
  std::string stderr_tail;
  // Role -> artifact object.
  Json artifacts = Json::object();
  Json artifact_list = Json::array();
  Json http = Json::object();
  Json plugin = Json::object();
  Json stdout = Json::object();
};

// One rendered HTTP request of an http.v1 binding.
struct HttpRequestSpec {
  std::string method = "GET";
  std::string url;
  std::unordered_map<std::string, std::string> headers;
  std::unordered_map<std::string, std::string> query;
  std::string body;
  int32_t timeout_ms = 60000;
};

// One HTTP response as the http.v1 adapter's client returns it.
struct HttpResponse {
  // The last response's status; 0 until a response is read.
  int32_t status = 0;
  std::string body;
  // Empty exactly when a response was received.
  std::string error;
  // The body parsed as JSON when it is non-empty and parses; else {}.
  Json json = Json::object();
};

// Replaces "{{workspace}}", then "{{cap_root}}", then every other
// "{{expression}}" (the text between "{{" and the first "}}" after it, taken
// as is) by its value. Inserted text is never scanned again; an unmatched
// "{{" and everything after it stay as written.
std::string RenderTemplate(const std::string& text, const TemplateVars& vars);

// RenderTemplate with variables holding only the slots, cap_root and
// workspace.
std::string RenderTemplateWithSlots(const std::string& text, const SlotTable& slots,
                                    const std::string& cap_root, const std::string& workspace);

// The text value of one placeholder expression.
std::string EvalTemplateExpr(const std::string& expression, const TemplateVars& vars);

// Renders a JSON template member by member: a string that is one whole
// placeholder of a params./http./plugin./stdout./artifacts. value keeps that
// value's JSON type; any other string holding "{{" is rendered as a text
// template and then read back as JSON ("{"/"[" texts that parse, "true",
// "false") or kept as a string.
Json RenderJsonTemplate(const Json& value, const TemplateVars& vars);

// The value at a dotted path of object keys below `value` (no array index
// syntax); the value itself for an empty path; one trailing "." is ignored.
// Null when some step is missing or not an object.
const Json* LookupJsonPath(const Json& value, const std::string& path);

// A value as template text: null empty, strings unquoted, booleans
// "true"/"false", integers in decimal, floating-point numbers with six
// decimals, objects and arrays as compact JSON.
std::string JsonToTemplateText(const Json& value);

// "local_path", "file_id", "original_filename" or "stem" of the slot; for
// any other name its value as template text, or local_path when the value
// is null, an object or an array.
std::string SlotField(const IoSlot& slot, const std::string& field);

// Appends SlotField(field, "local_path" when empty) of the slot `name`.
// Fails with "unknown bind: <name>" or "empty slot value: <name>".
bool BindSlotArg(const SlotTable& slots, const std::string& name, const std::string& field,
                 std::vector<std::string>& argv, std::string* error);

// Appends the arguments of invoke.argv's items in order (argv already holds
// the runtime prefix). Arguments appended before a failing item stay.
bool RenderArgv(const Json& invoke, const SlotTable& slots, const Json& params,
                std::vector<std::string>& argv, std::string* error);

// The standard input of a child by stdin.mode: "params_json", "json" (with
// stdin.include picking parameters) or, for "none" and any other mode, empty.
std::string BuildStdinText(const Json& binding, const Json& params);

// Renders invoke.http (an object) into `spec`. Fails with "http url empty
// after render".
bool RenderHttpRequest(const Json& http, const TemplateVars& vars, HttpRequestSpec& spec,
                       std::string* error);

// {"success", "status_code", "response": {"text", "json"}}.
Json MakeHttpVars(bool success, const HttpResponse& response);

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_TEMPLATES_H_
