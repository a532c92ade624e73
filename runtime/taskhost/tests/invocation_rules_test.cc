// The binding host's pure rules and file steps: value slots and dispatch,
// input materialisation, artifact collection and the outcome rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/invocation_artifacts.h"
#include "src/invocation_host.h"
#include "src/invocation_inputs.h"
#include "src/invocation_process.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using trellan_test::TempDir;
using trellan_test::WriteFile;
namespace fs = std::filesystem;

// Wraps a binding in the manifest that the host reads it from, under
// extensions.invocation_binding. The kind is kProcess even for tests of other adapters, since the
// host picks the adapter by the binding's own text. The tests below take such bindings through the
// host's stages: choosing the adapter, building slots, copying inputs into the workspace,
// collecting artifacts and judging the outcome. Most of them call one stage directly, so that no
// child process or server is needed.
urt::CapManifest BindingManifest(const json& binding) {
  urt::CapManifest manifest;
  manifest.capability_id = "cap.test";
  manifest.kind = urt::RuntimeKind::kProcess;
  manifest.document = {{"extensions", {{"invocation_binding", binding}}}};
  return manifest;
}

// A host with default options and no hooks, for tests that end before a child or a nested run
// would start.
urt::InvocationHost Host() {
  return urt::InvocationHost(urt::RuntimeOptions{}, urt::ExecutorHooks{});
}

TEST(InvocationHostTest, UnsupportedAdaptersKeepTheDefaults) {
  // Names are matched by case and with their version. The empty entry stands for a binding without
  // the key, and its message then ends in the space after "adapter".
  for (const char* adapter : {"", "HTTP.v1", "process.v2", "cli"}) {
    json binding = json::object();
    if (*adapter != '\0') binding["adapter"] = adapter;
    const urt::ExecutionResult result =
        Host().Run(BindingManifest(binding), urt::ExecutionContext{});
    EXPECT_FALSE(result.success) << adapter;
    EXPECT_EQ(result.exit_code, -1) << adapter;
    EXPECT_EQ(result.result, json::object()) << adapter;
    EXPECT_EQ(result.message, std::string("InvocationHost: unsupported adapter ") + adapter);
  }
}

TEST(InvocationHostTest, AWrongTypedAdapterRaises) {
  // A wrong type is not turned into a failed result: the JSON library's exception leaves Run, so a
  // caller has to expect it.
  EXPECT_THROW(Host().Run(BindingManifest({{"adapter", 7}}), urt::ExecutionContext{}),
               json::type_error);
}

TEST(InvocationHostTest, MissingProcessInputStopsBeforeAnyChild) {
  TempDir workspace;
  TempDir root;
  const fs::path marker = root.path() / "ran";
  // Apart from the input file all is in order: the script exists and sh is allowed. Were the input
  // check skipped or done too late, the script would run and leave the marker.
  urt::CapManifest manifest =
      BindingManifest({{"adapter", "process.v1"}, {"io_map", {{"src", {{"role", "input"}}}}}});
  manifest.runtime = {{"interpreter", "sh"}, {"entry", "run.sh"}};
  WriteFile(root.path() / "run.sh", "touch '" + marker.string() + "'\n");
  urt::ExecutionContext context;
  context.cap_root = root.str();
  context.workspace = workspace.str();
  context.params = {{"src", (workspace.path() / "absent.txt").string()}};
  urt::RuntimeOptions options;
  options.allowed_bins = {"sh"};
  const urt::ExecutionResult result = urt::InvocationHost(options, {}).Run(manifest, context);
  EXPECT_EQ(result.message, "input path not found: " + (workspace.path() / "absent.txt").string());
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(fs::exists(marker));
}

// What the http.v1 adapter sees: value slots built without materialisation.
TEST(InvocationHostTest, HttpValueSlotsTouchNoFile) {
  // "q" reads the parameter n, "input" has no param and reads the one with its own name, and
  // "skip" is not an object and gets no slot.
  const json binding = {
      {"io_map", {{"q", {{"param", "n"}}}, {"skip", "text"}, {"input", {{"role", "input"}}}}}};
  urt::SlotTable slots = urt::BuildValueSlots(binding, {{"n", 5}, {"input", "/etc/hostname"}});
  ASSERT_EQ(slots.size(), 2u);
  const urt::IoSlot& q = slots.at("q");
  EXPECT_EQ(q.param, "n");
  EXPECT_EQ(q.role, "scalar");
  EXPECT_EQ(q.value, 5);
  EXPECT_TRUE(q.local_path.empty() && q.file_id.empty() && q.original_filename.empty() &&
              q.stem.empty());
  EXPECT_EQ(slots.at("input").value, "/etc/hostname");
  EXPECT_TRUE(slots.at("input").local_path.empty());
  // Params that are not an object leave the slots in place, with null values.
  slots = urt::BuildValueSlots(binding, json::array({1}));
  EXPECT_TRUE(slots.at("q").value.is_null());
  EXPECT_TRUE(slots.at("input").value.is_null());
  // Through the host: an input slot of http.v1 has no file, so its path
  // renders empty.
  const json http = {
      {"adapter", "http.v1"},
      {"io_map", binding["io_map"]},
      {"invoke", {{"http", {{"url", "{{input.local_path}}{{input.original_filename}}"}}}}}};
  urt::ExecutionContext context;
  context.params = {{"input", "/etc/hostname"}};
  EXPECT_EQ(Host().Run(BindingManifest(http), context).message, "http url empty after render");
}

// Calls MaterializeInputs with an io_map and params of the test's choice. The source file lies
// outside the workspace, so a copied input can be told from one used in place, and slots_ keeps
// what the last call produced.
class MaterializeTest : public ::testing::Test {
 protected:
  // Two dots in the name show that a stem loses just the last extension: photo.v2.
  void SetUp() override { WriteFile(sources_.path() / "photo.v2.png", "PNG"); }

  bool Materialize(const json& io_map, const json& params, std::string* error) {
    urt::ExecutionContext context;
    context.workspace = workspace_.str();
    context.cap_root = "/caps/x";
    context.params = params;
    return Host().MaterializeInputs({{"io_map", io_map}}, context, slots_, error);
  }
  std::string Source() const { return (sources_.path() / "photo.v2.png").string(); }
  fs::path Ws() const { return workspace_.path(); }

  TempDir sources_;
  TempDir workspace_;
  urt::SlotTable slots_;
};

TEST_F(MaterializeTest, NoIoMapMakesTheFoldersOnly) {
  std::string error;
  urt::ExecutionContext context;
  context.workspace = workspace_.str();
  // The in and out folders are made even when the binding maps nothing.
  EXPECT_TRUE(Host().MaterializeInputs(json::object(), context, slots_, &error));
  EXPECT_TRUE(slots_.empty());
  EXPECT_TRUE(fs::is_directory(Ws() / "in"));
  EXPECT_TRUE(fs::is_directory(Ws() / "out"));
  context.workspace.clear();
  EXPECT_FALSE(Host().MaterializeInputs(json::object(), context, slots_, &error));
  EXPECT_EQ(error, "workspace not configured for UIB Host");
}

TEST_F(MaterializeTest, Failures) {
  // A full id has 32 hex digits in either case after "file_" and gets its own message. A shorter
  // run of digits is treated as a path.
  const std::string id32 = "file_0123456789abcdefABCDEF0123456789";
  const std::string id31 = "file_0123456789abcdef0123456789abc";
  struct Case {
    const char* name;
    json io_map;
    json params;
    std::string error;
  };
  const json input = {{"src", {{"role", "input"}}}};
  const auto copy_to = [](json materialize) {
    return json{{"src", {{"role", "input"}, {"materialize", std::move(materialize)}}}};
  };
  // Folder and name are joined before the check. "../x" in the root leaves the workspace at once,
  // while the default folder "in" takes one step to get out of, so it needs "../../x". A name that
  // starts with a dot directly in the root is refused with the same message.
  const Case cases[] = {
      {"a number", input, {{"src", 3}}, "missing input param: src"},
      {"absent", input, json::object(), "missing input param: src"},
      {"file id",
       input,
       {{"src", id32}},
       "param 'src' is file_id; materialize on Worker (files.materialize_enabled) before UIB Host"},
      {"31 digits", input, {{"src", id31}}, "input path not found: " + id31},
      {"parent step",
       copy_to({{"subdir", ""}, {"name", "../x"}}),
       {{"src", Source()}},
       "input path escapes workspace"},
      {"two parent steps",
       copy_to({{"name", "../../x"}}),
       {{"src", Source()}},
       "input path escapes workspace"},
      {"hidden name in the root",
       {{"src", {{"role", "input"}, {"materialize", {{"subdir", ""}, {"name", ".hidden"}}}}}},
       {{"src", Source()}},
       "input path escapes workspace"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Materialize(c.io_map, c.params, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(MaterializeTest, InputsAndOutputs) {
  // An older file at the target of c_sub, there to be overwritten.
  WriteFile(Ws() / "keep" / "photo.v2.png", "old");
  // JSON objects iterate in key order, so the leading letters fix the order in which slots are
  // built. Templates depend on it: g_default can see e_full but not h_later.
  const json io_map = {
      {"a_in",
       {{"role", "input"},
        {"param", "src"},
        {"materialize", {{"name", "copy_{{original_filename}}"}}}}},
      {"b_plain", {{"role", "input"}, {"param", "src"}}},
      {"c_sub", {{"role", "input"}, {"param", "src"}, {"materialize", {{"subdir", "keep"}}}}},
      {"d_named",
       {{"role", "input"}, {"param", "src"}, {"materialize", {{"name", "{{a_in.stem}}.bin"}}}}},
      {"e_full", {{"role", "output"}}},
      {"f_none", {{"role", "output"}}},
      {"g_default",
       {{"role", "output"},
        {"default", {{"subdir", "res"}, {"name", "{{e_full.stem}}-{{h_later.stem}}.txt"}}}}},
      {"h_later", {{"role", "output"}}},
      {"i_odd", {{"role", "other"}}},
      {"j_mode", {{"role", "enum"}}},
  };
  const json params = {
      {"src", Source()}, {"e_full", "/elsewhere/deep/result.json"}, {"j_mode", "fast"}};
  std::string error;
  ASSERT_TRUE(Materialize(io_map, params, &error)) << error;

  const urt::IoSlot& copied = slots_.at("a_in");
  EXPECT_EQ(copied.local_path, (Ws() / "in" / "copy_photo.v2.png").string());
  EXPECT_TRUE(fs::is_regular_file(copied.local_path));
  // file_id holds the parameter as it was given. The original name and the stem come from the
  // source, although the copy is called copy_photo.v2.png.
  EXPECT_EQ(copied.file_id, Source());
  EXPECT_EQ(copied.original_filename, "photo.v2.png");
  EXPECT_EQ(copied.stem, "photo.v2");

  // An input without "materialize" is not copied; its slot points at the source itself.
  EXPECT_EQ(slots_.at("b_plain").local_path, Source());
  // With a subdir but no name the copy keeps the source's file name.
  EXPECT_EQ(slots_.at("c_sub").local_path, (Ws() / "keep" / "photo.v2.png").string());
  std::ifstream overwritten(Ws() / "keep" / "photo.v2.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(overwritten), {}), "PNG");
  // A name template sees only its own slot: another slot's stem is empty.
  EXPECT_EQ(slots_.at("d_named").local_path, (Ws() / "in" / ".bin").string());

  // Only the file name of an output value counts: /elsewhere/deep is dropped and the file is
  // placed in out.
  EXPECT_EQ(slots_.at("e_full").local_path, (Ws() / "out" / "result.json").string());
  EXPECT_EQ(slots_.at("e_full").stem, "result");
  // With neither a value nor a default, the name is the slot's own plus ".out".
  EXPECT_EQ(slots_.at("f_none").local_path, (Ws() / "out" / "f_none.out").string());
  // Slots before the entry are known to its default name, later ones not.
  EXPECT_EQ(slots_.at("g_default").local_path, (Ws() / "res" / "result-.txt").string());
  // The folder for an output is made in advance, but the file is left for the run to write.
  EXPECT_TRUE(fs::is_directory(Ws() / "res"));
  EXPECT_FALSE(fs::exists(slots_.at("g_default").local_path));
  // An unknown role gives no slot and no error.
  EXPECT_EQ(slots_.count("i_odd"), 0u);
  EXPECT_EQ(slots_.at("j_mode").value, "fast");
  EXPECT_TRUE(slots_.at("j_mode").local_path.empty());
}

// An output value whose file-name part names no file counts as no name, so
// the output stays a file inside the workspace's out folder.
TEST_F(MaterializeTest, OutputValuesWithoutAFileName) {
  // The file-name parts are "", "..", "." and "..". Used as they are, they would make the output a
  // folder, so the default name steps in.
  for (const char* value : {"dir/", "..", ".", "a/.."}) {
    std::string error;
    ASSERT_TRUE(Materialize({{"o", {{"role", "output"}}}}, {{"o", value}}, &error)) << value;
    EXPECT_EQ(slots_.at("o").local_path, (Ws() / "out" / "o.out").string()) << value;
    EXPECT_EQ(slots_.at("o").original_filename, "o.out") << value;
  }
}

TEST_F(MaterializeTest, RelativeInputPathsResolveAgainstTheCurrentFolder) {
  const fs::path relative = fs::relative(Source(), fs::current_path());
  std::string error;
  ASSERT_TRUE(
      Materialize({{"src", {{"role", "input"}}}}, {{"src", "./" + relative.string()}}, &error))
      << error;
  // Compares the files themselves and not their spelling, so a linked temporary folder does no
  // harm.
  EXPECT_TRUE(fs::equivalent(slots_.at("src").local_path, Source()));
  // An empty path stays empty and does not turn into the current folder.
  EXPECT_TRUE(urt::ResolveInputPath("").empty());
  // The ".." is folded although /no/such does not exist, so a missing path still gives a tidy name
  // for the error text.
  EXPECT_EQ(urt::ResolveInputPath("/no/such/../file"), fs::path("/no/file"));
}

TEST(InvocationInputsTest, CopyFailures) {
  TempDir dir;
  WriteFile(dir.path() / "src.txt", "x");
  WriteFile(dir.path() / "blocker", "file");
  std::string error;
  EXPECT_FALSE(urt::CopyInputFile(dir.path() / "nope", dir.path() / "d", &error));
  EXPECT_EQ(error, "input path not found: " + (dir.path() / "nope").string());
  // The parent of the target is a regular file, so the folder cannot be made. Just the start of
  // the message is compared, as the rest is the system's own text.
  EXPECT_FALSE(urt::CopyInputFile(dir.path() / "src.txt", dir.path() / "blocker" / "d", &error));
  EXPECT_EQ(error.rfind("mkdir failed: " + (dir.path() / "blocker").string() + ": ", 0), 0u)
      << error;
  // A folder passes the check that the source exists and fails in the copy step, whose message
  // names both paths.
  EXPECT_FALSE(urt::CopyInputFile(dir.path(), dir.path() / "copy", &error));
  EXPECT_EQ(error.rfind("copy failed: ", 0), 0u) << error;
  EXPECT_NE(error.find(" src=" + dir.str() + " dest=" + (dir.path() / "copy").string()),
            std::string::npos);
}

TEST(ArtifactRulesTest, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern has to cover the whole text, so "ab" does not match "abc". "*" may stand for
  // nothing, and "?" also matches a slash. In "a*b*c" against "axxbyyc" the stars take "xx" and
  // "yy"; without the final c there is no match.
  const Case cases[] = {
      {"*.json", "a.json", true},
      {"*.json", "a.JSON", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a*", "a", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*", "bab", true},
      {"**", "x", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"*x", "xxxy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urt::WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

TEST(ArtifactRulesTest, GlobMatchAndNormalize) {
  EXPECT_EQ(urt::NormalizeGlob("\\\\out\\*.txt"), "out/*.txt");
  EXPECT_EQ(urt::NormalizeGlob("///a/b"), "a/b");
  EXPECT_EQ(urt::NormalizeGlob("//"), "");
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"rep/**", "report.txt", true},
      {"rep/**", "xrep", false},
      {"out/**/*.json", "out/a.json", true},
      {"out/**/*.json", "out/a.txt", false},
      {"out/**/", "out/anything", true},
      {"/**", "anything", true},
      {"**/*.txt", "a.txt", false},
      {"\\data\\*.csv", "data/x.csv", true},
      {"/x.txt", "x.txt", true},
      {"out/**/*", "out", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urt::MatchArtifactGlob(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

// Collect passes the fixture's slots to the static collector. Most tests leave them empty and find
// files by glob; FromSpecs fills them to name files by slot.
class ArtifactTest : public ::testing::Test {
 protected:
  json Collect(const json& binding, const std::string& root, const std::string& ws) {
    return urt::InvocationHost::CollectArtifacts(binding, slots_, root, ws);
  }
  TempDir ws_;
  TempDir root_;
  urt::SlotTable slots_;
};

TEST_F(ArtifactTest, NoSpecsGiveAnEmptyList) {
  // "_list" is present even when nothing was found, so a reader need not test for it.
  EXPECT_EQ(Collect(json::object(), root_.str(), ws_.str()), json({{"_list", json::array()}}));
}

TEST_F(ArtifactTest, WorkspaceBeforeRootAndRolesKeepTheFirst) {
  WriteFile(ws_.path() / "b.json", "{}");
  WriteFile(ws_.path() / "a.json", "[1]");
  WriteFile(root_.path() / "a.json", "{}");
  WriteFile(ws_.path() / "note.txt", "n");
  // The second spec names no role and ends up as "sidecar". The third matches nothing, because
  // names are compared by case.
  const json binding = {
      {"artifacts", json::array({{{"glob", "*.json"}, {"role", "primary"}, {"publish", true}},
                                 {{"glob", "note.txt"}},
                                 {{"glob", "*.JSON"}, {"publish", true}}})}};
  const json out = Collect(binding, root_.str(), ws_.str());
  const json& list = out["_list"];
  // Specs are worked through in order, and each looks in the workspace before the root. Within one
  // folder the files come by name, although b.json was written first: a.json and b.json, then the
  // root's a.json, then note.txt.
  ASSERT_EQ(list.size(), 4u) << out.dump();
  EXPECT_EQ(list[0]["local_path"], (ws_.path() / "a.json").string());
  EXPECT_EQ(list[1]["local_path"], (ws_.path() / "b.json").string());
  EXPECT_EQ(list[2]["local_path"], (root_.path() / "a.json").string());
  EXPECT_EQ(list[0]["content_type"], "application/json");
  EXPECT_EQ(list[0]["size_bytes"], 3);
  EXPECT_EQ(list[3]["role"], "sidecar");
  EXPECT_EQ(list[3]["filename"], "note.txt");
  EXPECT_EQ(list[3]["content_type"], "application/octet-stream");
  // Three artifacts have the role "primary", and the key keeps the first of them; the others
  // appear in the list alone.
  EXPECT_EQ(out["primary"], list[0]);
  EXPECT_EQ(out["sidecar"], list[3]);

  // A root equal to the workspace is searched once.
  EXPECT_EQ(Collect(binding, ws_.str(), ws_.str())["_list"].size(), 3u);
  // ".JSON" in the pattern derives no content type (case-sensitive).
  WriteFile(ws_.path() / "c.JSON", "{}");
  // Specs may also be an object keyed by name, as here, and an empty root is left out of the
  // search.
  const json upper =
      Collect({{"artifacts", {{"x", {{"glob", "*.JSON"}, {"publish", true}}}}}}, "", ws_.str());
  ASSERT_EQ(upper["_list"].size(), 1u);
  EXPECT_EQ(upper["_list"][0]["content_type"], "application/octet-stream");
}

TEST_F(ArtifactTest, SubFolderPatterns) {
  WriteFile(ws_.path() / "out" / "r.csv", "1,2");
  WriteFile(ws_.path() / "report_1.txt", "r");
  const auto count = [&](const char* glob) {
    return Collect({{"artifacts", json::array({{{"glob", glob}}})}}, "", ws_.str())["_list"].size();
  };
  // A wildcard does not reach into a sub-folder, but a pattern without one is taken as a path and
  // finds the file there.
  EXPECT_EQ(count("out/*.csv"), 0u);
  EXPECT_EQ(count("out/r.csv"), 1u);
  EXPECT_EQ(count("\\out\\r.csv"), 1u);
  // The prefix is "rep_", and report_1.txt does not start with it. With "report" below it does.
  EXPECT_EQ(count("rep_/**"), 0u);
  EXPECT_EQ(count("report/**"), 1u);
}

TEST_F(ArtifactTest, FromSpecs) {
  urt::IoSlot written;
  written.name = "result";
  written.role = "output";
  written.local_path = (ws_.path() / "out" / "r.bin").string();
  written.original_filename = "shown.bin";
  // Differs from the first slot in its name and in a path where no file is written.
  urt::IoSlot unwritten = written;
  unwritten.name = "later";
  unwritten.local_path = (ws_.path() / "out" / "never.bin").string();
  slots_ = {{"result", written}, {"later", unwritten}};
  WriteFile(written.local_path, "12345");
  // "later" has no file and "nope" has no slot. Both are passed over without an error, which
  // leaves the one entry for "result".
  const json binding = {
      {"io_map", {{"result", {{"publish", {{"content_type", "image/png"}}}}}}},
      {"artifacts", json::array({{{"from", "later"}}, {{"from", "result"}}, {{"from", "nope"}}})}};
  const json out = Collect(binding, root_.str(), ws_.str());
  ASSERT_EQ(out["_list"].size(), 1u);
  // The filename is the slot's original name and not r.bin, and the content type comes from the
  // slot's "publish" entry in io_map. With no role given, this spec lands as "primary".
  EXPECT_EQ(out["primary"], json({{"role", "primary"},
                                  {"local_path", written.local_path},
                                  {"filename", "shown.bin"},
                                  {"content_type", "image/png"},
                                  {"size_bytes", 5}}));
  // A size of -1 marks a file that is not there.
  EXPECT_EQ(urt::MakeArtifact(ws_.path() / "none", "r", "t")["size_bytes"], -1);
}

TEST(OutcomeRulesTest, ExitAndStatusCodes) {
  const json listed = {{"success", {{"exit_codes", {0, 3}}, {"status_codes", {404}}}}};
  EXPECT_TRUE(urt::ExitCodeSuccess(listed, 3));
  EXPECT_FALSE(urt::ExitCodeSuccess(listed, 1));
  // An empty list is still a list: no code is in it, so even 0 fails.
  EXPECT_FALSE(urt::ExitCodeSuccess({{"success", {{"exit_codes", json::array()}}}}, 0));
  // A single number is not a list, so the default applies, where 0 is the success code and 3 is
  // not.
  EXPECT_TRUE(urt::ExitCodeSuccess({{"success", {{"exit_codes", 3}}}}, 0));
  EXPECT_FALSE(urt::ExitCodeSuccess({{"success", {{"exit_codes", 3}}}}, 3));
  // Entries count only if they are integers, signed or not: 2u matches 2, but neither "1" nor 1.0
  // matches 1.
  EXPECT_TRUE(urt::ExitCodeSuccess({{"success", {{"exit_codes", {"1", 1.0, 2u}}}}}, 2));
  EXPECT_FALSE(urt::ExitCodeSuccess({{"success", {{"exit_codes", {"1", 1.0}}}}}, 1));
  // A "success" that is not an object is ignored, and the default rule is used.
  EXPECT_TRUE(urt::ExitCodeSuccess({{"success", "yes"}}, 0));
  // The default range is 200 to 299; the next two lines test just outside both ends.
  EXPECT_TRUE(urt::HttpStatusSuccess(json::object(), 299));
  EXPECT_FALSE(urt::HttpStatusSuccess(json::object(), 300));
  EXPECT_FALSE(urt::HttpStatusSuccess(json::object(), 199));
  EXPECT_TRUE(urt::HttpStatusSuccess(listed, 404));
  // A list replaces the default range and does not add to it, so 200 fails once only 404 is
  // listed.
  EXPECT_FALSE(urt::HttpStatusSuccess(listed, 200));
}

}  // namespace

namespace {

TEST(RuntimePrefixTest, PrefixesByAdapter) {
  struct Case {
    const char* name;
    const char* adapter;
    json runtime;
    std::vector<std::string> prefix;
    std::string error;
  };
  // cli.v1 returns the executable as written and ignores an entry beside it. The other adapters
  // join the entry to cap_root without folding "..", while an absolute entry replaces the root. An
  // entry that is not a text counts as missing, and the error then speaks of process.v1 even for
  // script_json.v1.
  const Case cases[] = {
      {"cli as written",
       "cli.v1",
       {{"executable", "tools/run"}, {"entry", "x.sh"}},
       {"tools/run"},
       ""},
      {"cli without executable",
       "cli.v1",
       {{"entry", "x.sh"}},
       {},
       "cli.v1 requires runtime.executable"},
      {"entry joined as is",
       "process.v1",
       {{"entry", "./bin/../x.sh"}},
       {"/caps/p/./bin/../x.sh"},
       ""},
      {"absolute entry",
       "script_json.v1",
       {{"interpreter", "sh"}, {"entry", "/opt/x.sh"}},
       {"sh", "/opt/x.sh"},
       ""},
      {"other interpreters as written",
       "process.v1",
       {{"interpreter", "powershell"}, {"entry", "x.ps1"}},
       {"powershell", "/caps/p/x.ps1"},
       ""},
      {"empty interpreter", "process.v1", {{"interpreter", ""}, {"entry", "x"}}, {"/caps/p/x"}, ""},
      {"no entry",
       "script_json.v1",
       {{"interpreter", "sh"}, {"entry", 3}},
       {},
       "process.v1 requires runtime.entry"},
  };
  urt::ExecutionContext context;
  // The prefix is built from text alone, so this folder need not exist.
  context.cap_root = "/caps/p";
  for (const Case& c : cases) {
    urt::CapManifest manifest;
    manifest.runtime = c.runtime;
    std::string error;
    EXPECT_EQ(urt::BuildRuntimePrefix(manifest, context, {{"adapter", c.adapter}}, &error),
              c.prefix)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Both spellings lead to the same interpreter. Which one depends on the machine, so the test
  // accepts the bare name python3 or any absolute path.
  const std::string python = urt::ResolveInterpreter("python");
  EXPECT_EQ(python, urt::ResolveInterpreter("python3"));
  EXPECT_TRUE(python == "python3" || fs::path(python).is_absolute()) << python;
  // Names are compared by case, so "Python" is passed on unchanged.
  EXPECT_EQ(urt::ResolveInterpreter("Python"), "Python");
}

}  // namespace
