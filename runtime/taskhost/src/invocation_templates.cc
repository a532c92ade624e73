/*
 * Turns the templates of a binding into argument lists, standard input text and HTTP requests.
 * Text goes through RenderTemplate, which cuts out each placeholder and has EvalTemplateExpr find
 * its value in TemplateVars; an expression outside the reserved names ends as a slot lookup. JSON
 * templates are walked by RenderJsonTemplate, which tries a typed lookup first and falls back to
 * RenderTemplate. Argument items read slots and parameters directly instead of through
 * placeholders. Functions that can fail return false through Fail, and whatever they had already
 * written to argv or the request stays there.
 */
#include "src/invocation_templates.h"

#include <cmath>
#include <string_view>
#include <utility>

namespace urt {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
// Milliseconds, so one minute. HttpRequestSpec carries the same default, and the two have to be
// changed together.
constexpr int32_t kDefaultHttpTimeoutMs = 60000;

// substr clamps its length, so a text shorter than the prefix compares unequal and nothing is read
// past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The text after `prefix`, which the caller has matched.
std::string After(const std::string& text, std::string_view prefix) {
  return text.substr(prefix.size());
}

// Replaces every occurrence of `pattern`, resuming after each insertion.
void ReplaceAll(std::string& text, std::string_view pattern, const std::string& value) {
  size_t at = text.find(pattern);
  while (at != std::string::npos) {
    text.replace(at, pattern.size(), value);
    // Searching on from behind the inserted value keeps a value that contains the pattern from
    // being replaced without end.
    at = text.find(pattern, at + value.size());
  }
}

// A missing path and a JSON null both give empty text, so a template cannot tell them apart.
std::string LookupText(const Json& root, const std::string& path) {
  const Json* found = LookupJsonPath(root, path);
  return found != nullptr ? JsonToTemplateText(*found) : std::string();
}

// The pointer leads into the caller's table and is valid only as long as that entry is.
const IoSlot* FindSlot(const SlotTable& slots, const std::string& name) {
  auto it = slots.find(name);
  return it != slots.end() ? &it->second : nullptr;
}

bool IsFileField(const std::string& field) {
  return field == "local_path" || field == "file_id" || field == "original_filename" ||
         field == "stem";
}

// Resolves what is left after the reserved names: "doc" gives the local_path of slot "doc", and
// "doc.stem" gives its stem. The split is at the first dot, and an unknown slot in front of it
// gives empty text. With any other suffix the whole text, dot included, is tried as a slot name.
std::string SlotExpression(const std::string& expression, const SlotTable& slots) {
  const size_t dot = expression.find('.');
  if (dot != std::string::npos) {
    const IoSlot* slot = FindSlot(slots, expression.substr(0, dot));
    if (slot == nullptr) return {};
    const std::string field = expression.substr(dot + 1);
    if (IsFileField(field)) return SlotField(*slot, field);
  }
  const IoSlot* slot = FindSlot(slots, expression);
  return slot != nullptr ? slot->local_path : std::string();
}

// The value of a whole-placeholder JSON-template string, when it names one
// that keeps its type.
const Json* TypedLookup(const std::string& expression, const TemplateVars& vars) {
  // These roots and the artifacts are the only typed sources. Expressions for exit, stderr, the
  // two directories and slots give null here, which sends the caller on to text rendering.
  const std::pair<std::string_view, const Json*> roots[] = {{"http.", &vars.http},
                                                            {"plugin.", &vars.plugin},
                                                            {"stdout.", &vars.stdout},
                                                            {"params.", &vars.params}};
  for (const auto& [prefix, root] : roots) {
    // Null means not found. A member that holds JSON null gives a real pointer, so it stays null
    // in the output and does not become an empty string.
    if (StartsWith(expression, prefix)) return LookupJsonPath(*root, After(expression, prefix));
  }
  // Tested before the role lookup, so an artifact whose role is "all" cannot hide the full list.
  if (expression == "artifacts.all") return &vars.artifact_list;
  if (StartsWith(expression, "artifacts.") && vars.artifacts.is_object()) {
    auto it = vars.artifacts.find(After(expression, "artifacts."));
    if (it != vars.artifacts.end()) return &*it;
  }
  return nullptr;
}

// With params.n = 5, "{{params.n}}" gives the number 5 and "n={{params.n}}" the string "n=5".
// "{{exit.code}}" has no typed source and gives the string "0", because numbers are not read back
// from rendered text, while "{{exit.success}}" comes back as a boolean.
Json RenderJsonString(const std::string& text, const TemplateVars& vars) {
  // Strings without a placeholder leave before the read-back below, so a literal "true" or "[1]"
  // in a template stays a string.
  if (text.find(kOpen) == std::string::npos) return text;
  if (text.size() >= kOpen.size() + kClose.size() && StartsWith(text, kOpen) &&
      text.compare(text.size() - kClose.size(), kClose.size(), kClose) == 0) {
    // The outer braces may belong to two placeholders: "{{params.a}}-{{params.b}}" yields
    // "params.a}}-{{params.b", a path that normally matches nothing, and the text is then rendered
    // piece by piece.
    const std::string expression =
        text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
    if (const Json* found = TypedLookup(expression, vars)) return *found;
  }
  const std::string rendered = RenderTemplate(text, vars);
  if (!rendered.empty() && (rendered[0] == '{' || rendered[0] == '[')) {
    // A failed parse gives a discarded value instead of an exception, so text that merely starts
    // with a bracket, such as "[draft] x", is kept as a string.
    Json parsed =
        Json::parse(rendered, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!parsed.is_discarded()) return parsed;
  }
  if (rendered == "true") return true;
  if (rendered == "false") return false;
  return rendered;
}

// True: a non-empty string, the boolean true, a number other than 0 (NaN
// included). Null, objects and arrays are false.
bool IsTruthy(const Json& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isnan(number) || number != 0.0;
  }
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  return false;
}

// The value of a flag or option item: the slot's value, else the request
// parameter of that name, else null.
Json ItemValue(const std::string& bind, const SlotTable& slots, const Json& params) {
  // A slot hides a parameter of the same name even when the slot's value is null.
  if (const IoSlot* slot = FindSlot(slots, bind)) return slot->value;
  if (params.is_object()) {
    auto it = params.find(bind);
    if (it != params.end()) return *it;
  }
  return nullptr;
}

bool Fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// One item of invoke.argv; false (with `error`) ends the rendering.
bool RenderArgvItem(const Json& item, const SlotTable& slots, const Json& params,
                    std::vector<std::string>& argv, std::string* error) {
  const std::string kind = item.value("kind", std::string());
  if (kind == "literal") {
    argv.push_back(item.value("value", std::string()));
    return true;
  }
  // Both kinds bind alike: the place in the command line comes only from the order of the items.
  if (kind == "slot" || kind == "position") {
    return BindSlotArg(slots, item.value("bind", std::string()),
                       item.value("as", std::string("local_path")), argv, error);
  }
  if (kind == "flag") {
    const std::string bind = item.value("bind", std::string());
    const std::string flag = item.value("flag", std::string());
    const bool invert = item.value("invert", false);
    // Read for its type only: both values give the same arguments.
    (void)item.value("when_present", false);
    // With invert set, a false, zero, empty or missing value adds the flag: a missing one is null,
    // so false != true turns it on.
    const bool on = IsTruthy(ItemValue(bind, slots, params)) != invert;
    if (on && !flag.empty()) argv.push_back(flag);
    return true;
  }
  if (kind == "option") {
    const std::string bind = item.value("bind", std::string());
    const std::string flag = item.value("flag", std::string());
    const std::string as = item.value("as", std::string("string"));
    const Json value = ItemValue(bind, slots, params);
    // Null and empty text drop the option together with its flag. False and 0 are real values and
    // are passed as "false" and "0".
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
      return true;
    if (!flag.empty()) argv.push_back(flag);
    if (const IoSlot* slot = FindSlot(slots, bind)) {
      argv.push_back(SlotField(*slot, as));
    } else {
      // A parameter is wrapped in a temporary slot so that SlotField formats it by the same rules
      // as a slot's value; 5 becomes "5".
      IoSlot made;
      made.name = bind;
      made.value = value;
      argv.push_back(SlotField(made, as));
    }
    return true;
  }
  if (kind == "option_eq") {
    const std::string bind = item.value("bind", std::string());
    const std::string flag = item.value("flag", std::string());
    const std::string as = item.value("as", std::string("string"));
    const std::string suffix_bind = item.value("suffix_bind", std::string());
    // Flag, value and suffix become separate arguments. Unlike "option", this kind reads slots
    // only and treats a missing or empty value as an error, at which point the flag has already
    // been appended.
    if (!flag.empty()) argv.push_back(flag);
    if (!BindSlotArg(slots, bind, as, argv, error)) return false;
    if (suffix_bind.empty()) return true;
    const IoSlot* suffix = FindSlot(slots, suffix_bind);
    if (suffix == nullptr) return Fail(error, "unknown suffix_bind: " + suffix_bind);
    argv.push_back(SlotField(*suffix, "string"));
    return true;
  }
  return Fail(error, "invoke.argv unsupported kind: " + kind);
}

}  // namespace

std::string RenderTemplate(const std::string& text, const TemplateVars& vars) {
  std::string out = text;
  ReplaceAll(out, "{{workspace}}", vars.workspace);
  ReplaceAll(out, "{{cap_root}}", vars.cap_root);
  size_t from = 0;
  for (;;) {
    const size_t open = out.find(kOpen, from);
    if (open == std::string::npos) break;
    const size_t close = out.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    const std::string expression = out.substr(open + kOpen.size(), close - open - kOpen.size());
    const std::string value = EvalTemplateExpr(expression, vars);
    // In "a{{x}}b" the placeholder opens at 1 and closes at 4, so 4 + 2 - 1 = 5 characters are
    // replaced. If x gives "ok", the text becomes "aokb" and the search resumes at 1 + 2 = 3,
    // behind the inserted value.
    out.replace(open, close + kClose.size() - open, value);
    from = open + value.size();
  }
  return out;
}

std::string RenderTemplateWithSlots(const std::string& text, const SlotTable& slots,
                                    const std::string& cap_root, const std::string& workspace) {
  // The other variables keep their defaults, so "{{params.x}}" renders empty, "{{exit.code}}" as
  // "0" and "{{exit.success}}" as "false".
  TemplateVars vars;
  vars.slots = slots;
  vars.cap_root = cap_root;
  vars.workspace = workspace;
  return RenderTemplate(text, vars);
}

// Reserved names are tested before slots, so a slot called "workspace" cannot be reached by its
// bare name, and a slot called "params" cannot be reached through "params.stem".
std::string EvalTemplateExpr(const std::string& expression, const TemplateVars& vars) {
  if (expression == "workspace") return vars.workspace;
  if (expression == "cap_root") return vars.cap_root;
  if (StartsWith(expression, "params."))
    return LookupText(vars.params, After(expression, "params."));
  if (expression == "exit.code") return std::to_string(vars.exit_code);
  if (expression == "exit.success") return vars.success ? "true" : "false";
  // Unknown names under "exit." and "stderr." end here as empty text and do not fall through to
  // the slot lookup.
  if (StartsWith(expression, "exit.")) return {};
  if (expression == "stderr.tail") return vars.stderr_tail;
  if (StartsWith(expression, "stderr.")) return {};
  if (StartsWith(expression, "http.")) return LookupText(vars.http, After(expression, "http."));
  if (StartsWith(expression, "plugin."))
    return LookupText(vars.plugin, After(expression, "plugin."));
  if (StartsWith(expression, "stdout."))
    return LookupText(vars.stdout, After(expression, "stdout."));
  if (expression == "artifacts.all") {
    const Json& list = vars.artifact_list;
    // An unset or empty list, even one given as an empty object, still renders as a JSON array.
    if (list.is_null() || ((list.is_array() || list.is_object()) && list.empty())) return "[]";
    return list.dump();
  }
  if (StartsWith(expression, "artifacts.")) {
    if (!vars.artifacts.is_object()) return {};
    // The rest of the expression is one role name and is not walked as a path. The artifact is
    // written as JSON, so a plain string would keep its quotes, unlike in LookupText.
    auto it = vars.artifacts.find(After(expression, "artifacts."));
    return it != vars.artifacts.end() ? it->dump() : std::string();
  }
  return SlotExpression(expression, vars.slots);
}

Json RenderJsonTemplate(const Json& value, const TemplateVars& vars) {
  if (value.is_object()) {
    Json out = Json::object();
    // Only values are rendered; a placeholder in a member name is copied as written.
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = RenderJsonTemplate(it.value(), vars);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(RenderJsonTemplate(element, vars));
    return out;
  }
  if (value.is_string()) return RenderJsonString(value.get_ref<const std::string&>(), vars);
  return value;
}

// Follows one key per step: in {"a":{"b":5}} the path "a.b" enters "a", drops "a." from the rest
// and returns a pointer to the 5. The result points into `value` and must not outlive it.
const Json* LookupJsonPath(const Json& value, const std::string& path) {
  std::string_view rest = path;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  const Json* node = &value;
  if (rest.empty()) return node;
  for (;;) {
    const size_t dot = rest.find('.');
    // On the last step dot is npos, and substr then takes the whole rest as the key.
    const std::string key(rest.substr(0, dot));
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    rest.remove_prefix(dot + 1);
  }
}

std::string JsonToTemplateText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Must come before the integer test, which is also true for unsigned numbers:
  // 18446744073709551615 read as int64_t would print as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return std::to_string(value.get<double>());
  return value.dump();
}

std::string SlotField(const IoSlot& slot, const std::string& field) {
  if (field == "local_path") return slot.local_path;
  if (field == "file_id") return slot.file_id;
  if (field == "original_filename") return slot.original_filename;
  if (field == "stem") return slot.stem;
  // Lets a slot that only carries a file give its path when asked for an ordinary value such as
  // "string".
  if (slot.value.is_null() || slot.value.is_object() || slot.value.is_array())
    return slot.local_path;
  return JsonToTemplateText(slot.value);
}

bool BindSlotArg(const SlotTable& slots, const std::string& name, const std::string& field,
                 std::vector<std::string>& argv, std::string* error) {
  const IoSlot* slot = FindSlot(slots, name);
  if (slot == nullptr) return Fail(error, "unknown bind: " + name);
  std::string text = SlotField(*slot, field.empty() ? "local_path" : field);
  // An empty argument is refused here, while 0 and false pass as "0" and "false".
  if (text.empty()) return Fail(error, "empty slot value: " + name);
  argv.push_back(std::move(text));
  return true;
}

bool RenderArgv(const Json& invoke, const SlotTable& slots, const Json& params,
                std::vector<std::string>& argv, std::string* error) {
  // A binding without an argv list is valid and leaves the command line at its prefix.
  if (!invoke.is_object()) return true;
  auto items = invoke.find("argv");
  if (items == invoke.end()) return true;
  if (!items->is_array()) return Fail(error, "invoke.argv must be array");
  for (const Json& item : *items) {
    // Items that are not objects are skipped without an error; an object of unknown kind does
    // fail.
    if (!item.is_object()) continue;
    if (!RenderArgvItem(item, slots, params, argv, error)) return false;
  }
  return true;
}

std::string BuildStdinText(const Json& binding, const Json& params) {
  const Json stdin_spec = binding.value("stdin", Json::object());
  const std::string mode = stdin_spec.value("mode", std::string("none"));
  if (mode == "params_json") return params.dump();
  if (mode != "json") return {};
  auto include = stdin_spec.find("include");
  // Without an include array, "json" sends all parameters, just as "params_json" does.
  if (include == stdin_spec.end() || !include->is_array()) return params.dump();
  // With params {"a":1,"b":2} and include ["b","c"] the result is {"b":2}. Unknown names are left
  // out, and an empty include gives "{}", not empty text.
  Json picked = Json::object();
  for (const Json& name : *include) {
    if (!name.is_string() || !params.is_object()) continue;
    auto it = params.find(name.get_ref<const std::string&>());
    if (it != params.end()) picked[it.key()] = *it;
  }
  return picked.dump();
}

bool RenderHttpRequest(const Json& http, const TemplateVars& vars, HttpRequestSpec& spec,
                       std::string* error) {
  spec.method = http.value("method", std::string("GET"));
  spec.url = RenderTemplate(http.value("url", std::string()), vars);
  // Checked after rendering because a URL made only of placeholders turns empty when their values
  // are missing.
  if (spec.url.empty()) return Fail(error, "http url empty after render");
  spec.timeout_ms = http.value("timeout_ms", kDefaultHttpTimeoutMs);
  if (auto headers = http.find("headers"); headers != http.end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      // Header values that are not strings are dropped, whereas the query below also takes numbers
      // and booleans.
      if (it->is_string()) spec.headers[it.key()] = RenderTemplate(it->get<std::string>(), vars);
    }
  }
  if (auto query = http.find("query"); query != http.end() && query->is_object()) {
    for (auto it = query->begin(); it != query->end(); ++it) {
      if (it->is_string()) {
        // Only the value is a template; the name is copied as written. Null, array and object
        // values add no parameter.
        spec.query[it.key()] = RenderTemplate(it->get<std::string>(), vars);
      } else if (it->is_number() || it->is_boolean()) {
        spec.query[it.key()] = JsonToTemplateText(*it);
      }
    }
  }
  auto body = http.find("body");
  if (body == http.end() || !body->is_object()) return true;
  const std::string mode = body->value("mode", std::string("json"));
  auto json_template = body->find("template");
  // A template wins over "raw" in json mode. Json mode without a template, and every other mode,
  // falls through to the raw text below.
  if (mode == "json" && json_template != body->end()) {
    spec.body = RenderJsonTemplate(*json_template, vars).dump();
    // A Content-Type set by the binding is kept; the default is filled in only for bodies built
    // from a template, not for raw ones.
    if (spec.headers.find("Content-Type") == spec.headers.end())
      spec.headers["Content-Type"] = "application/json";
    return true;
  }
  auto raw = body->find("raw");
  if (raw != body->end() && raw->is_string())
    spec.body = RenderTemplate(raw->get<std::string>(), vars);
  return true;
}

Json MakeHttpVars(bool success, const HttpResponse& response) {
  // The JSON library reads a braced list of pairs that each start with a string as an object. This
  // nesting fixes the template paths, for instance "http.response.json.id" or "http.status_code",
  // so renaming a key breaks bindings that use it.
  return {{"success", success},
          {"status_code", response.status},
          {"response", {{"text", response.body}, {"json", response.json}}}};
}

}  // namespace urt
