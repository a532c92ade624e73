/*
 * Pins down how bindings written as JSON turn into command-line arguments, expanded template text,
 * typed JSON, stdin text and HTTP requests. The tests are largely tables of inputs with exact
 * outputs, run in a loop that prints the failing input. Values reach the renderers from slots,
 * from params, or from a TemplateVars that bundles both with run results. Outcomes differ by kind
 * of problem: RenderArgv and RenderHttpRequest return false with an error text, a JSON key of the
 * wrong type throws Json::type_error, and an unknown name in a template expands to empty text.
 */
#include "src/invocation_templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "argv_example.h"

namespace urt {
namespace {

using Args = std::vector<std::string>;

using trellan_test::ExampleInvoke;
using trellan_test::ExampleSlots;

// Leaving out local_path gives the slot an empty path. An argv item of kind slot then fails with
// "empty slot value" even when the slot has a value, which the blank_file case relies on.
IoSlot Slot(const std::string& name, Json value, const std::string& local_path = "") {
  return trellan_test::MakeSlot(name, std::move(value), local_path);
}

TEST(RenderArgvTest, WorkedExample) {
  // The vector starts with the program path because RenderArgv appends to what the caller passes
  // in and does not clear it.
  Args argv = {"/usr/bin/prog"};
  std::string error;
  EXPECT_FALSE(RenderArgv(ExampleInvoke(), ExampleSlots(), Json::object(), argv, &error));
  EXPECT_EQ(error, "unknown bind: missing");
  // Arguments appended before the failing item stay in argv after a false return, so a caller must
  // check the result before using the vector.
  EXPECT_EQ(argv, (Args{"/usr/bin/prog", "-y", "/job/in/clip.mp4", "-crf", "23", "--fast", "-o",
                        "/job/out/result.mp4", "clip"}));
}

// Renders one argv item; the outcome is the appended arguments, or the
// error text after them.
std::string RenderItem(const Json& item, const SlotTable& slots, const Json& params) {
  // Brackets around each argument make an empty argument, "[]", distinguishable from no argument
  // at all, "", and show where one argument ends and the next begins.
  Args argv;
  std::string error;
  // Json::array states outright that argv is a list holding one item, rather than leaving the JSON
  // library to infer a shape from nested braces.
  const bool ok = RenderArgv({{"argv", Json::array({item})}}, slots, params, argv, &error);
  std::string out;
  for (const std::string& arg : argv) out += "[" + arg + "]";
  return ok ? out : out + " error: " + error;
}

// A flag appears for non-empty text, true and non-zero numbers, NaN included, but not for objects
// or lists. An option follows a different rule: it is dropped for an unknown bind, a null value or
// empty text, while 0 and false are still passed, as in "[-o][0]" and "[-o][false]".
TEST(RenderArgvTest, FlagAndOptionTruth) {
  SlotTable slots;
  const std::pair<const char*, Json> values[] = {
      {"empty", ""},
      {"text", "x"},
      {"yes", true},
      {"no", false},
      {"zero", 0},
      {"half", 1.5},
      {"nan", std::nan("")},
      {"obj", Json::object()},
      {"list", Json::array()},
      {"unsigned", 7u},
      {"small", 0.5},
  };
  for (const auto& [name, value] : values) slots[name] = Slot(name, value);
  // This slot has a path but a null value. Kind slot can therefore render it, while an option
  // asking for its stem yields nothing, because the null value is enough to drop the option.
  slots["file"] = Slot("file", nullptr, "/job/in/a.txt");
  slots["blank_file"] = Slot("blank_file", "v");
  slots["suffix"] = Slot("suffix", "s1");
  // The "empty" key exists both here and as a slot. Slots are looked up first, so the flag bound
  // to it stays off although the param has text; p_on and p_text have no slot and do reach params.
  const Json params = {{"p_on", 1}, {"p_text", "given"}, {"empty", "shadowed by the slot"}};
  auto flag = [](const char* bind) {
    return Json{{"kind", "flag"}, {"bind", bind}, {"flag", "-f"}};
  };
  auto option = [](const char* bind) {
    return Json{{"kind", "option"}, {"bind", bind}, {"flag", "-o"}};
  };
  Json inverted_none = flag("none");
  inverted_none["invert"] = true;
  Json inverted_yes = flag("yes");
  inverted_yes["invert"] = true;
  Json when_present = flag("no");
  when_present["when_present"] = true;
  // A param has no local path, so asking for one gives an empty argument after the flag, "[-o][]",
  // instead of dropping the option.
  Json option_path = option("p_text");
  option_path["as"] = "local_path";
  Json option_stem = option("file");
  option_stem["as"] = "stem";
  // Kind option_eq emits flag, value and suffix as separate arguments and requires its binds. The
  // flag is pushed before the value is resolved, and the value before the suffix, so error cases
  // show partial output such as "[-o] error: unknown bind: none". Literals are copied without
  // expanding placeholders.
  const struct {
    Json item;
    std::string out;
  } cases[] = {
      {flag("empty"), ""},
      {flag("text"), "[-f]"},
      {flag("yes"), "[-f]"},
      {flag("no"), ""},
      {flag("zero"), ""},
      {flag("half"), "[-f]"},
      {flag("nan"), "[-f]"},
      {flag("obj"), ""},
      {flag("list"), ""},
      {flag("unsigned"), "[-f]"},
      {flag("none"), ""},
      {flag("p_on"), "[-f]"},
      {inverted_none, "[-f]"},
      {inverted_yes, ""},
      {when_present, ""},
      {{{"kind", "flag"}, {"bind", "yes"}}, ""},
      {option("empty"), ""},
      {option("none"), ""},
      {option("zero"), "[-o][0]"},
      {option("no"), "[-o][false]"},
      {option("small"), "[-o][0.500000]"},
      {option("obj"), "[-o][]"},
      {option("p_text"), "[-o][given]"},
      {option_path, "[-o][]"},
      {option_stem, ""},  // the file slot's value is null: no value, nothing
      {{{"kind", "option"}, {"bind", "text"}}, "[x]"},
      {{{"kind", "option_eq"}, {"bind", "text"}, {"flag", "--k"}, {"suffix_bind", "suffix"}},
       "[--k][x][s1]"},
      {{{"kind", "option_eq"}, {"bind", "empty"}, {"flag", "-o"}},
       "[-o] error: empty slot value: empty"},
      {{{"kind", "option_eq"}, {"bind", "none"}, {"flag", "-o"}}, "[-o] error: unknown bind: none"},
      {{{"kind", "option_eq"}, {"bind", "text"}, {"suffix_bind", "nope"}},
       "[x] error: unknown suffix_bind: nope"},
      {{{"kind", "slot"}, {"bind", "blank_file"}}, " error: empty slot value: blank_file"},
      {{{"kind", "slot"}, {"bind", "file"}, {"as", ""}}, "[/job/in/a.txt]"},
      {{{"kind", "position"}, {"bind", "zero"}, {"as", "value"}}, "[0]"},
      {{{"kind", "literal"}, {"value", "{{workspace}}"}}, "[{{workspace}}]"},
      {{{"kind", "literal"}}, "[]"},
      {{{"kind", "x"}}, " error: invoke.argv unsupported kind: x"},
      {{{"bind", "text"}}, " error: invoke.argv unsupported kind: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderItem(c.item, slots, params), c.out) << c.item.dump();
  }
}

// A binding without an argv list is valid and adds nothing, and list entries that are not objects
// are skipped. Three successful calls share one argv here, so only the literal "a" follows the
// prefix, and error keeps its initial text because success does not write it.
TEST(RenderArgvTest, ListShapes) {
  Args argv = {"prefix"};
  std::string error = "untouched";
  EXPECT_TRUE(RenderArgv(Json::array(), {}, Json::object(), argv, &error));
  EXPECT_TRUE(RenderArgv({{"other", 1}}, {}, Json::object(), argv, &error));
  EXPECT_TRUE(RenderArgv({{"argv", {1, "text", nullptr, {{"kind", "literal"}, {"value", "a"}}}}},
                         {}, Json::object(), argv, &error));
  EXPECT_EQ(argv, (Args{"prefix", "a"}));
  EXPECT_EQ(error, "untouched");
  // The inner braces hold a single name and value pair, which the JSON library builds as an
  // object, so argv is present here but is not an array.
  EXPECT_FALSE(RenderArgv({{"argv", {{"kind", "literal"}}}}, {}, Json::object(), argv, &error));
  EXPECT_EQ(error, "invoke.argv must be array");
}

// A wrongly typed key leaves RenderArgv by exception, not by a false return with error text, so
// callers that only check the result do not cover malformed bindings.
TEST(RenderArgvTest, KeysOfTheWrongTypeRaiseTheJsonTypeError) {
  SlotTable slots;
  slots["a"] = Slot("a", true);
  const Json items[] = {
      {{"kind", "flag"}, {"bind", "a"}, {"flag", "-f"}, {"invert", "yes"}},
      {{"kind", "slot"}, {"bind", 3}},
      {{"kind", 1}},
      {{"kind", "literal"}, {"value", 2}},
      {{"kind", "option"}, {"bind", "a"}, {"as", false}},
  };
  for (const Json& item : items) {
    Args argv;
    std::string error;
    EXPECT_THROW(RenderArgv({{"argv", Json::array({item})}}, slots, Json::object(), argv, &error),
                 Json::type_error)
        << item.dump();
  }
}

TemplateVars FullVars() {
  TemplateVars vars;
  vars.slots = ExampleSlots();
  // Two slot names contain a dot, which is also the separator for slot properties. With a slot
  // named src, "src.extra" finds the slot of that full name; "a.b" has no slot "a" in front of it
  // and evaluates to empty text.
  vars.slots["src.extra"] = Slot("src.extra", nullptr, "/job/extra");
  vars.slots["a.b"] = Slot("a.b", nullptr, "/job/ab");
  vars.cap_root = "/cap";
  vars.workspace = "/ws";
  // The param path a.b deliberately overlaps the slot name "a.b": it is reachable only with the
  // params prefix, as "params.a.b".
  vars.params = {{"a", {{"b", "deep"}}}, {"n", -3},       {"f", true},
                 {"list", {1, 2}},       {"ratio", 0.25}, {"s", "caf\xc3\xa9"}};
  vars.exit_code = -2;
  vars.success = true;
  vars.stderr_tail = "tail";
  vars.artifacts = {{"main", {{"path", "/o/a.bin"}}}};
  vars.artifact_list = Json::array({{{"path", "/o/a.bin"}}});
  vars.http = {{"status_code", 200}, {"response", {{"json", {{"id", 7}}}}}};
  vars.plugin = {{"result", {{"k", "v"}}}};
  vars.stdout = {{"text", "out"}, {"json", {{"key", "val"}}}};
  return vars;
}

// Names are case-sensitive and a trailing dot is ignored, so "params.a.b." equals "params.a.b" and
// "params." gives the whole object. Paths step through objects but not into arrays, hence
// "params.list.0" is empty. Objects and arrays come out as compact JSON, and fractions with six
// decimals, 0.25 becoming "0.250000".
TEST(TemplateExprTest, ExpressionTable) {
  const TemplateVars vars = FullVars();
  const struct {
    const char* expression;
    std::string value;
  } cases[] = {
      {"workspace", "/ws"},
      {"cap_root", "/cap"},
      {"Workspace", ""},
      {"params.a.b", "deep"},
      {"params.a.b.", "deep"},
      {"params.a", "{\"b\":\"deep\"}"},
      {"params.n", "-3"},
      {"params.f", "true"},
      {"params.ratio", "0.250000"},
      {"params.s", "caf\xc3\xa9"},
      {"params.list", "[1,2]"},
      {"params.list.0", ""},
      {"params.missing", ""},
      {"params.", vars.params.dump()},
      {"exit.code", "-2"},
      {"exit.success", "true"},
      {"exit.signal", ""},
      {"stderr.tail", "tail"},
      {"stderr.head", ""},
      {"http.status_code", "200"},
      {"http.response.json.id", "7"},
      {"plugin.result.k", "v"},
      {"plugin.result", "{\"k\":\"v\"}"},
      {"stdout.text", "out"},
      {"stdout.json.key", "val"},
      {"artifacts.all", "[{\"path\":\"/o/a.bin\"}]"},
      {"artifacts.main", "{\"path\":\"/o/a.bin\"}"},
      {"artifacts.none", ""},
      {"src", "/job/in/clip.mp4"},
      {"src.local_path", "/job/in/clip.mp4"},
      {"src.stem", "clip"},
      {"src.file_id", "C:/media/clip.mp4"},
      {"src.original_filename", "clip.mp4"},
      {"src.value", ""},
      {"src.extra", "/job/extra"},
      {"a.b", ""},
      {"nosuch.stem", ""},
      {"nosuch", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalTemplateExpr(c.expression, vars), c.value) << c.expression;
  }
  // Null, an empty array and an empty object all print as "[]", so text built from artifacts.all
  // still reads as a JSON list when there are no artifacts.
  for (const Json& empty : {Json(nullptr), Json::array(), Json::object()}) {
    TemplateVars none;
    none.artifact_list = empty;
    EXPECT_EQ(EvalTemplateExpr("artifacts.all", none), "[]") << empty.dump();
  }
}

// A placeholder runs from "{{" to the nearest "}}", and its content is used untrimmed, so "{{
// params.x }}" names nothing. In "{{{{params.x}}}}" the expression is "{{params.x", which is
// unknown and becomes empty, leaving the last "}}". An unclosed "{{" is copied as it stands.
TEST(TemplateTextTest, PlaceholderScanning) {
  TemplateVars vars = FullVars();
  vars.params["x"] = "X";
  // The value itself looks like a placeholder. It must come out verbatim, since replaced text is
  // not scanned again.
  vars.params["inner"] = "{{params.x}}";
  const struct {
    const char* text;
    std::string rendered;
  } cases[] = {
      {"{{workspace}}/{{cap_root}}/{{params.x}}", "/ws//cap/X"},
      {"{{ params.x }}", ""},
      {"{{params.x}}}", "X}"},
      {"a {{params.x", "a {{params.x"},
      {"{{params.x}} and {{ rest", "X and {{ rest"},
      {"x}}y", "x}}y"},
      {"{{params.inner}}", "{{params.x}}"},
      {"[{{}}]", "[]"},
      {"{{{{params.x}}}}", "}}"},
      {"{{params.ratio}}", "0.250000"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTemplate(c.text, vars), c.rendered) << c.text;
  }
  // This entry point takes slots and the two roots but no params, so the params placeholder
  // becomes empty and the space before it remains at the end.
  EXPECT_EQ(RenderTemplateWithSlots("{{src.stem}}.out in {{workspace}} {{params.x}}", vars.slots,
                                    "/cap", "/w"),
            "clip.out in /w ");
}

// A string made of one placeholder takes the type of its value, so params.n gives the number 5,
// though exit.code stays the text "0". Mixed text is parsed when it forms a JSON array, as "[1,2]"
// does, and kept as a string when it does not parse, as with "{x5". A plain "true" without a
// placeholder stays text. Object keys are not expanded.
TEST(TemplateJsonTest, Typing) {
  TemplateVars vars = FullVars();
  vars.exit_code = 0;
  vars.success = false;
  vars.params = {{"n", 5}, {"flag", true},  {"a", 1},
                 {"b", 2}, {"ratio", 0.25}, {"obj", {{"k", "v"}}}};
  vars.artifact_list = Json::array();
  const struct {
    Json input;
    Json output;
  } cases[] = {
      {"{{params.n}}", 5},
      {"{{exit.code}}", "0"},
      {"{{exit.success}}", false},
      {"{{params.flag}}", true},
      {"yes {{params.flag}}", "yes true"},
      {"true", "true"},
      {"[{{params.a}},{{params.b}}]", Json::array({1, 2})},
      {"{{params.missing}}", ""},
      {"{{params.ratio}}", 0.25},
      {"r={{params.ratio}}", "r=0.250000"},
      {"{{params.obj}}", {{"k", "v"}}},
      {"{{params.}}", vars.params},
      {"{{artifacts.all}}", Json::array()},
      {"{{artifacts.main}}", {{"path", "/o/a.bin"}}},
      {"{{stdout.json}}", {{"key", "val"}}},
      {"{{http.response.json.id}}", 7},
      {"{x{{params.n}}", "{x5"},
      {"{{src.stem}}", "clip"},
      {7, 7},
      {nullptr, nullptr},
      {{{"a", {"{{params.n}}", 3, nullptr}}, {"{{params.n}}", "k"}},
       {{"a", {5, 3, nullptr}}, {"{{params.n}}", "k"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderJsonTemplate(c.input, vars), c.output) << c.input.dump();
  }
}

// LookupJsonPath returns a pointer into the value it was given, or null when a step is missing or
// meets an array. The first check compares addresses to show that an empty path yields the value
// itself and not a copy, so the value must outlive the pointer.
TEST(TemplateJsonTest, PathsAndTexts) {
  const Json value = {{"a", {{"b", {{"c", 1}}}}}, {"list", {1}}};
  EXPECT_EQ(LookupJsonPath(value, ""), &value);
  EXPECT_EQ(*LookupJsonPath(value, "a.b.c"), 1);
  EXPECT_EQ(*LookupJsonPath(value, "a.b."), Json({{"c", 1}}));
  EXPECT_EQ(LookupJsonPath(value, "list.0"), nullptr);
  EXPECT_EQ(LookupJsonPath(value, "a.x"), nullptr);
  EXPECT_EQ(LookupJsonPath(Json::array(), "a"), nullptr);
  // The large unsigned number is the 64-bit maximum, which would turn negative if it passed
  // through a signed type. Object keys print in sorted order and non-ASCII characters stay as
  // UTF-8 bytes instead of escapes.
  const struct {
    Json value;
    std::string text;
  } texts[] = {
      {nullptr, ""},
      {"s", "s"},
      {false, "false"},
      {-4, "-4"},
      {18446744073709551615u, "18446744073709551615"},
      {0.5, "0.500000"},
      {{{"b", 1}, {"a", "\xc3\xa9"}}, "{\"a\":\"\xc3\xa9\",\"b\":1}"},
      {Json::array({1}), "[1]"},
  };
  for (const auto& t : texts) EXPECT_EQ(JsonToTemplateText(t.value), t.text) << t.value.dump();
  // Invalid UTF-8 cannot be written as JSON text.
  EXPECT_THROW(JsonToTemplateText(Json::array({"\xff"})), Json::type_error);
}

// Only the modes json and params_json produce text. An include list works as a filter: {"a", 3,
// "zz"} keeps just a, skipping the non-string and the missing key, and listing b before a does not
// change the output order. An include that is not an array is ignored, while a real list applied
// to params that are no object gives "{}".
TEST(StdinTextTest, Modes) {
  const Json params = {{"a", 1}, {"b", 2}};
  const struct {
    Json binding;
    Json params;
    std::string text;
  } cases[] = {
      {Json::object(), params, ""},
      {{{"stdin", {{"mode", "none"}}}}, params, ""},
      {{{"stdin", {{"mode", "other"}}}}, params, ""},
      {{{"stdin", {{"mode", "params_json"}}}}, params, "{\"a\":1,\"b\":2}"},
      {{{"stdin", {{"mode", "json"}}}}, params, "{\"a\":1,\"b\":2}"},
      {{{"stdin", {{"mode", "json"}, {"include", {"a", 3, "zz"}}}}}, params, "{\"a\":1}"},
      {{{"stdin", {{"mode", "json"}, {"include", {"b", "a"}}}}}, params, "{\"a\":1,\"b\":2}"},
      {{{"stdin", {{"mode", "json"}, {"include", "a"}}}}, params, "{\"a\":1,\"b\":2}"},
      {{{"stdin", {{"mode", "json"}, {"include", {"a"}}}}}, Json::array({1}), "{}"},
      {{{"stdin", {{"mode", "json"}}}}, Json::array({1}), "[1]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildStdinText(c.binding, c.params), c.text) << c.binding.dump();
  // A stdin entry that is a bare string throws, whereas a missing entry or an unknown mode quietly
  // gives empty text.
  EXPECT_THROW(BuildStdinText({{"stdin", "params_json"}}, params), Json::type_error);
  EXPECT_THROW(BuildStdinText({{"stdin", {{"mode", 1}}}}, params), Json::type_error);
}

// Keeps the result, error text and rendered request together, so that a test can check the outcome
// before it looks at the spec.
struct RenderedHttp {
  bool ok = false;
  std::string error;
  HttpRequestSpec spec;
};

RenderedHttp RenderHttp(const Json& http) {
  TemplateVars vars;
  // One param is numeric-looking text and the other a number, so a JSON body can show that types
  // survive: id stays "42" in quotes while n becomes a bare 3.
  vars.params = {{"id", "42"}, {"n", 3}};
  RenderedHttp out;
  out.ok = RenderHttpRequest(http, vars, out.spec, &out.error);
  return out;
}

TEST(HttpRequestTest, RendersTheRequest) {
  const RenderedHttp r =
      RenderHttp({{"method", "post"},
                  {"url", "http://127.0.0.1:1/items/{{params.id}}"},
                  {"headers", {{"X-Id", "{{params.id}}"}, {"X-Num", 3}, {"{{params.id}}", "name"}}},
                  {"query",
                   {{"s", "{{params.id}}"},
                    {"n", 2},
                    {"f", 0.5},
                    {"b", true},
                    {"z", nullptr},
                    {"o", Json::object()}}},
                  {"body", {{"template", {{"id", "{{params.id}}"}, {"n", "{{params.n}}"}}}}}});
  // Stops the test with the error text if rendering fails, since the field checks below would only
  // add noise.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.spec.method, "post");
  EXPECT_EQ(r.spec.url, "http://127.0.0.1:1/items/42");
  EXPECT_EQ(r.spec.timeout_ms, 60000);
  // X-Num is missing because a header value that is not a string is dropped. Header values are
  // expanded but names are not, and the templated body adds the Content-Type.
  EXPECT_EQ(r.spec.headers,
            (std::unordered_map<std::string, std::string>{
                {"X-Id", "42"}, {"{{params.id}}", "name"}, {"Content-Type", "application/json"}}));
  // Query values are looser than headers: numbers and booleans are turned into text, while null
  // and object values are left out.
  EXPECT_EQ(r.spec.query, (std::unordered_map<std::string, std::string>{
                              {"s", "42"}, {"n", "2"}, {"f", "0.500000"}, {"b", "true"}}));
  EXPECT_EQ(r.spec.body, "{\"id\":\"42\",\"n\":3}");
}

// A body sent from a template gets a JSON Content-Type unless that exact spelling is already set;
// a raw body gets none. Raw text is used when there is no template or the mode is not json, and
// its placeholders are expanded. A body that is no object, or a raw that is no string, sends
// nothing.
TEST(HttpRequestTest, BodyAndContentTypeRules) {
  using Headers = std::unordered_map<std::string, std::string>;
  const std::string url = "http://127.0.0.1:1/";
  const struct {
    const char* name;
    Json http;
    std::string body;
    Headers headers;
    int32_t timeout_ms;
  } cases[] = {
      {"lower-case name does not stop the default",
       {{"url", url},
        {"headers", {{"content-type", "text/plain"}}},
        {"body", {{"template", {{"a", 1}}}}}},
       "{\"a\":1}",
       {{"content-type", "text/plain"}, {"Content-Type", "application/json"}},
       60000},
      {"exact name is kept",
       {{"url", url},
        {"headers", {{"Content-Type", "text/plain"}}},
        {"body", {{"template", "{{params.n}}"}}}},
       "3",
       {{"Content-Type", "text/plain"}},
       60000},
      {"json mode without template sends raw",
       {{"url", url}, {"body", {{"mode", "json"}, {"raw", "id={{params.id}}"}}}},
       "id=42",
       {},
       60000},
      {"other mode sends raw even with a template",
       {{"url", url}, {"body", {{"mode", "text"}, {"raw", "r"}, {"template", {{"a", 1}}}}}},
       "r",
       {},
       60000},
      {"raw that is no string", {{"url", url}, {"body", {{"raw", 5}}}}, "", {}, 60000},
      {"body that is no object",
       {{"url", url}, {"body", "text"}, {"timeout_ms", 1500}},
       "",
       {},
       1500},
  };
  for (const auto& c : cases) {
    // Names the case in failure output. The fatal check below ends the whole test, so cases after
    // a failed render do not run.
    SCOPED_TRACE(c.name);
    const RenderedHttp r = RenderHttp(c.http);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.spec.method, "GET");
    EXPECT_EQ(r.spec.body, c.body);
    EXPECT_EQ(r.spec.headers, c.headers);
    EXPECT_EQ(r.spec.timeout_ms, c.timeout_ms);
  }
}

TEST(HttpRequestTest, EmptyUrlAndWrongTypes) {
  // The URL is checked after expansion, so a missing url and one whose only placeholder is unknown
  // end in the same error.
  for (const Json& http : {Json::object(), Json{{"url", "{{params.missing}}"}}}) {
    const RenderedHttp r = RenderHttp(http);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "http url empty after render");
  }
  EXPECT_THROW(RenderHttp({{"url", "http://127.0.0.1:1/"}, {"method", 1}}), Json::type_error);
  EXPECT_THROW(RenderHttp({{"url", "http://127.0.0.1:1/"}, {"timeout_ms", "5"}}), Json::type_error);
}

TEST(HttpRequestTest, HttpVariables) {
  HttpResponse response;
  response.status = 201;
  response.body = "{\"a\":1}";
  response.json = {{"a", 1}};
  // The response body is exposed twice, as raw text and as parsed JSON, which lets templates
  // either forward it whole or pick a field such as http.response.json.a. The first argument
  // becomes the success entry.
  const Json vars_json = MakeHttpVars(true, response);
  EXPECT_EQ(vars_json.dump(),
            "{\"response\":{\"json\":{\"a\":1},\"text\":\"{\\\"a\\\":1}\"},\"status_code\":201,"
            "\"success\":true}");
  TemplateVars vars;
  vars.http = vars_json;
  EXPECT_EQ(RenderTemplate("{{http.status_code}} {{http.response.json.a}} {{http.success}}", vars),
            "201 1 true");
  // A response that was never filled in still exposes json as an empty object.
  EXPECT_EQ(MakeHttpVars(false, HttpResponse{})["response"]["json"], Json::object());
}

}  // namespace
}  // namespace urt
