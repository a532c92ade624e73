// The OCR bridge against the stand-in program in its fake modes: the
// program search, every error text, the child's arguments, folder and
// descriptors, time-outs with a grandchild, the private temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ocr_test_support.h"
#include "src/ocr_internal.h"

namespace vexa::modules::knowledge {
namespace {

using ocr_testing::ReadFile;
using ocr_testing::ScopedEnv;
using ocr_testing::StandInOptions;
using ocr_testing::TempTree;
namespace fs = std::filesystem;

constexpr const char* kNotConfigured =
    "rapidocr CLI/model not configured (assets.rapidocr_* / KORVEL_RAPIDOCR_*)";

// Clears the search variables so that only what a test sets is found.
struct CleanSearch {
  ScopedEnv env;
  CleanSearch() {
    env.Set(kRapidOcrExecutableVariable, std::nullopt).Set(kRapidOcrModelDirVariable, std::nullopt);
  }
};

// Keeps the order of the regions, because the echo tests read an answer by position.
std::vector<std::string> Texts(const KrOcrResult& result) {
  std::vector<std::string> out;
  for (const KrOcrRegion& region : result.regions) out.push_back(region.text);
  return out;
}

// ---- search -------------------------------------------------------------

TEST(OcrSearch, CandidateTable) {
  CleanSearch clean;
  // The same relative path is tried below the host folder, a folder above it and the current
  // folder.
  const std::string deps = "plugins/KorvelPlugin/default/deps/korvel_rapidocr_cli";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the tree
    std::string option;              // executable option
    std::string expect;              // relative; empty: nothing found
  };
  // Each row lays out files and names the one that must win. A row with two candidates fixes their
  // order: the option comes before the host folder, and the host folder before the current one. An
  // option that names no file does not end the search.
  const std::vector<Case> cases = {
      {"host folder", {"host/korvel_rapidocr_cli"}, "", "host/korvel_rapidocr_cli"},
      {"host deps", {"host/" + deps}, "", "host/" + deps},
      {"two folders above host", {"a/" + deps}, "", "a/" + deps},
      {"current folder", {"cur/korvel_rapidocr_cli"}, "", "cur/korvel_rapidocr_cli"},
      {"current deps", {"cur/" + deps}, "", "cur/" + deps},
      {"deps/default is not searched",
       {"cur/plugins/KorvelPlugin/deps/default/korvel_rapidocr_cli"},
       "",
       ""},
      {"host before current",
       {"cur/korvel_rapidocr_cli", "host/korvel_rapidocr_cli"},
       "",
       "host/korvel_rapidocr_cli"},
      {"option first", {"opt/prog", "host/korvel_rapidocr_cli"}, "opt/prog", "opt/prog"},
      {"missing option falls through",
       {"host/korvel_rapidocr_cli"},
       "opt/none",
       "host/korvel_rapidocr_cli"},
      {"relative option against the current folder", {"cur/rel/prog"}, "rel/prog", "cur/rel/prog"},
      {"nothing", {}, "", ""},
  };
  for (const Case& c : cases) {
    // A new tree for each row keeps one row's files from satisfying the next.
    TempTree tree;
    fs::create_directories(tree.root() / "a/b/host");
    fs::create_directories(tree.root() / "cur");
    for (const std::string& file : c.files) tree.Touch(file);
    KrOcrOptions options;
    options.executable = c.option;
    // Values starting with opt/ are made absolute here; others, such as rel/prog, are passed as
    // they are to test how a relative option is resolved.
    if (c.option.rfind("opt/", 0) == 0) options.executable = (tree.root() / c.option).string();
    std::string host = (tree.root() / "host").string();
    // The row's name selects the deeper host folder, so renaming that row changes what it tests.
    // From a/b/host, two folders up is a, where the file lies.
    if (std::string(c.name) == "two folders above host") host = (tree.root() / "a/b/host").string();
    const std::string found =
        FindRapidOcrExecutableIn(options, host, (tree.root() / "cur").string());
    // The search returns a canonical path, so the expected one is resolved too. An empty
    // expectation must stay empty; joined to the root it would name the tree itself.
    const std::string expect =
        c.expect.empty() ? std::string() : fs::weakly_canonical(tree.root() / c.expect).string();
    EXPECT_EQ(found, expect) << c.name;
  }
}

TEST(OcrSearch, EnvironmentVariableAfterOptionAndUnreadableCurrentFolder) {
  CleanSearch clean;
  TempTree tree;
  const fs::path program = tree.Touch("env/prog");
  clean.env.Set(kRapidOcrExecutableVariable, program.string());
  KrOcrOptions options;
  // The option names a missing file, which lets the variable take its turn. Empty host and current
  // folders add no candidates.
  options.executable = (tree.root() / "missing").string();
  EXPECT_EQ(FindRapidOcrExecutableIn(options, "", ""), fs::weakly_canonical(program).string());
  // A variable set to an empty string counts as not set.
  clean.env.Set(kRapidOcrExecutableVariable, "");
  EXPECT_EQ(FindRapidOcrExecutableIn(options, "", ""), "");
}

TEST(OcrSearch, ModelFolderOptionThenVariable) {
  CleanSearch clean;
  TempTree tree;
  const fs::path models = tree.Dir("models");
  KrOcrOptions options;
  options.executable = KR_OCR_PROGRAM;
  options.model_dir = (tree.root() / "missing").string();
  // The filler values show that both outputs are written even when the answer is false: the
  // program that was found is reported and the folder is cleared.
  std::string program = "x";
  std::string folder = "x";
  EXPECT_FALSE(KrOcrAssetsReady(options, &program, &folder));
  EXPECT_EQ(program, fs::weakly_canonical(KR_OCR_PROGRAM).string());
  EXPECT_EQ(folder, "");
  clean.env.Set(kRapidOcrModelDirVariable, models.string());
  EXPECT_TRUE(KrOcrAssetsReady(options, nullptr, &folder));
  EXPECT_EQ(folder, models.string());
  // The trailing slash must survive: the model folder is returned as given, while the program path
  // is made canonical.
  options.model_dir = models.string() + "/";
  EXPECT_TRUE(KrOcrAssetsReady(options, nullptr, &folder));
  EXPECT_EQ(folder, options.model_dir);  // unchanged
}

TEST(OcrSearch, DisabledIsStillReady) {
  CleanSearch clean;
  KrOcrOptions options = StandInOptions();
  options.enabled = false;
  // Readiness asks just whether the program and the models exist. The enabled flag is looked at
  // when recognition starts, and it fails there with its own error.
  EXPECT_TRUE(KrOcrAssetsReady(options, nullptr, nullptr));
  const KrOcrResult result = KrOcrRecognizeBytes("x", ".png", options, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "ocr disabled");
  EXPECT_EQ(result.engine, "rapidocr");
}

// Run by CTest with KORVEL_RAPIDOCR_EXECUTABLE and KORVEL_RAPIDOCR_MODEL_DIR set.
TEST(OcrEnvironment, DefaultOptionsFindProgramAndModels) {
  // In an ordinary run the variable is missing and there is nothing to compare, so the test skips
  // itself.
  if (ReadEnvironmentVariable(kRapidOcrExecutableVariable).empty()) {
    GTEST_SKIP() << "run by the kr_ocr_environment_search test";
  }
  std::string program;
  std::string models;
  EXPECT_TRUE(KrOcrAssetsReady(KrOcrOptions(), &program, &models));
  EXPECT_EQ(program, fs::weakly_canonical(KR_OCR_PROGRAM).string());
  EXPECT_EQ(models, ReadEnvironmentVariable(kRapidOcrModelDirVariable));
}

// ---- recognition through fake modes --------------------------------------

class OcrBridge : public ::testing::Test {
 protected:
  // TMPDIR points into the fixture's own empty tree, which lets TearDown notice anything the
  // bridge leaves behind. The fake program is steered through KR_FAKE_OCR variables in the
  // environment it inherits, so a test sets them before it calls Run.
  void SetUp() override {
    env_.Set(kRapidOcrExecutableVariable, std::nullopt)
        .Set(kRapidOcrModelDirVariable, std::nullopt)
        .Set("TMPDIR", tmp_.root().string())
        .Set("KR_FAKE_OCR_MODE", "json")
        .Set("KR_FAKE_OCR_EXIT", std::nullopt)
        .Set("KR_FAKE_OCR_JSON", std::nullopt);
  }
  void TearDown() override {
    // Every path leaves the temporary folder as it found it.
    EXPECT_TRUE(fs::is_empty(tmp_.root())) << "temporary files left behind";
  }
  // The index tags each returned region and also appears in the names of the temporary files.
  KrOcrResult Run(const std::string& bytes = "image", const std::string& ext = ".png",
                  int index = 0) {
    return KrOcrRecognizeBytes(bytes, ext, options_, index);
  }

  TempTree tmp_{"kr ocr tmp "};  // a space in the path on purpose
  ScopedEnv env_;
  KrOcrOptions options_ = StandInOptions();
};

TEST_F(OcrBridge, ErrorTexts) {
  struct Case {
    const char* mode;
    const char* json;
    const char* exit_code;
    const char* error;
  };
  // The exit code is reported when the program leaves no output and did not end with 0. Output
  // that cannot be parsed and output without usable text share one message, and lines nested
  // inside ocrResult are not an accepted shape.
  const std::vector<Case> cases = {
      {"exit", "", "2", "rapidocr exit 2"},
      {"exit", "", "0", "rapidocr empty json"},
      {"json", "{}", "0", "rapidocr returned no text"},
      {"json", "[]", "0", "rapidocr returned no text"},
      {"json", "not json", "0", "rapidocr returned no text"},
      {"json", R"({"ocrResult":{"lines":[{"text":"a"}]}})", "0", "rapidocr returned no text"},
  };
  for (const Case& c : cases) {
    env_.Set("KR_FAKE_OCR_MODE", c.mode)
        .Set("KR_FAKE_OCR_JSON", c.json)
        .Set("KR_FAKE_OCR_EXIT", c.exit_code);
    const KrOcrResult result = Run();
    EXPECT_FALSE(result.ok) << c.error;
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.text.empty());
  }
  EXPECT_EQ(Run("").error, "empty image bytes");
  // An extension naming a sub-folder cannot be created inside the private folder.
  EXPECT_EQ(Run("x", "/sub/x.png").error, "cannot write temp image");
  // The missing file is only named, not created, so the temporary folder stays empty for TearDown.
  EXPECT_EQ(KrOcrRecognizeFile((tmp_.root() / "none.png").string(), options_, 0).error,
            "image not found");
  // Both paths lead nowhere and both variables are unset, so neither option nor environment can
  // supply the assets.
  KrOcrOptions missing = options_;
  missing.executable = (tmp_.root() / "none").string();
  missing.model_dir = (tmp_.root() / "none").string();
  EXPECT_EQ(KrOcrRecognizeBytes("x", ".png", missing, 0).error, kNotConfigured);
  // A program that cannot be started.
  TempTree other;
  // The search accepts this file, so the failure comes at the start of the process and shares its
  // message with the time-out. It lies in a second tree because TearDown expects the first to be
  // empty.
  KrOcrOptions not_executable = options_;
  not_executable.executable = other.Touch("prog", "not a program").string();
  EXPECT_EQ(KrOcrRecognizeBytes("x", ".png", not_executable, 0).error,
            "rapidocr process failed/timeout");
}

TEST_F(OcrBridge, OutputIsUsedWhateverTheExitCode) {
  // Exit code 2 is an error in the table above, where nothing was written; here valid output
  // outweighs it.
  env_.Set("KR_FAKE_OCR_JSON", R"({"ocrResult":[{"text":"Hello","confidence":0.5}]})")
      .Set("KR_FAKE_OCR_EXIT", "2");
  const KrOcrResult result = Run("bytes", ".png", 3);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.text, "Hello");
  ASSERT_EQ(result.regions.size(), 1u);
  EXPECT_EQ(result.regions[0].image_index, 3);
  EXPECT_FLOAT_EQ(result.regions[0].confidence, 0.5f);
}

// Polls for up to 200 times 10 ms, about two seconds. An orphaned grandchild is reaped by the
// process that adopts it, so its entry can outlive the kill for a moment.
bool ProcessGone(int pid) {
  // Gone means no /proc entry at all (a zombie still has one).
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(OcrBridge, HangIsEndedWithItsGrandchild) {
  TempTree other;
  // The pid file is kept out of the fixture's tree, which must be empty at the end.
  const fs::path pid_file = other.root() / "pids";
  env_.Set("KR_FAKE_OCR_MODE", "grandchild").Set("KR_FAKE_OCR_PID_FILE", pid_file.string());
  options_.timeout_ms = 500;
  const auto start = std::chrono::steady_clock::now();
  const KrOcrResult result = Run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.error, "rapidocr process failed/timeout");
  // The upper bound shows that the call does not wait for the hanging program. The lower one, 50
  // ms under the limit to allow for timing slack, shows that it was the time-out and not an early
  // failure.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  // Starting at zero matters: if the pid file is missing or short, the assertions below stop the
  // test before a meaningless pid is looked up.
  int leader = 0;
  int grandchild = 0;
  std::istringstream(ReadFile(pid_file)) >> leader >> grandchild;
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessGone(leader));
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_F(OcrBridge, TimeoutBelowOneMeansTheDefault) {
  env_.Set("KR_FAKE_OCR_MODE", "sleep")
      .Set("KR_FAKE_OCR_SLEEP_MS", "300")
      .Set("KR_FAKE_OCR_JSON", R"({"lines":[{"text":"late"}]})");
  // The program sleeps 300 ms. Taken literally, a limit of 0 would end it at once, so the text
  // "late" proves that a longer default is used; a limit of 100 ms does end it.
  options_.timeout_ms = 0;
  EXPECT_EQ(Run().text, "late");
  options_.timeout_ms = 100;
  EXPECT_EQ(Run().error, "rapidocr process failed/timeout");
}

// In echo mode the regions describe the child itself: 0 to 4 are its argument list, 5 is its
// working folder and 6 its open descriptors.
TEST_F(OcrBridge, ArgumentsFolderAndDescriptors) {
  env_.Set("KR_FAKE_OCR_MODE", "echo");
  const KrOcrResult result = Run("bytes", "png", 0);
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<std::string> texts = Texts(result);
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], fs::weakly_canonical(KR_OCR_PROGRAM).string());
  EXPECT_EQ(texts[1], "--json");
  const fs::path out(texts[2]);
  const fs::path image(texts[3]);
  // Output and image share one private folder, which sits directly under TMPDIR.
  EXPECT_EQ(out.parent_path(), image.parent_path());
  EXPECT_EQ(out.parent_path().parent_path(), tmp_.root());
  // The names end in the image index, here 0, after a run of digits. The image name also shows
  // that "png" without a dot gained one.
  EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex(R"(kr_ocr_\d+_0\.json)")));
  EXPECT_TRUE(std::regex_match(image.filename().string(), std::regex(R"(kr_ocr_img_\d+_0\.png)")));
  EXPECT_EQ(texts[4], KR_TESSDATA_DIR);
  // The child runs in the program's own folder, not in the caller's.
  EXPECT_EQ(texts[5], "cwd=" + fs::path(KR_OCR_PROGRAM).parent_path().string());
  EXPECT_EQ(texts[6], "fds=0,1,2");
}

TEST_F(OcrBridge, Extensions) {
  env_.Set("KR_FAKE_OCR_MODE", "echo");
  // A missing dot is added and an empty extension becomes .bin. The index -2 is passed on
  // unchanged, so a name ends in "_-2.png", for example.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", ".png"}, {"", ".bin"}, {".ppm", ".ppm"}, {".jpg", ".jpg"}};
  for (const auto& [given, suffix] : cases) {
    const KrOcrResult result = Run("bytes", given, -2);
    // Stops before region 3 is read if the run failed and returned fewer regions.
    ASSERT_GE(result.regions.size(), 4u) << result.error;
    EXPECT_EQ(fs::path(result.regions[3].text).filename().string().substr(0, 11), "kr_ocr_img_");
    const std::string name = fs::path(result.regions[3].text).filename().string();
    // The 3 is the length of "_-2". The size test comes first because the unsigned subtraction
    // would wrap around for a short name.
    EXPECT_TRUE(name.size() > suffix.size() + 3 &&
                name.compare(name.size() - suffix.size() - 3, std::string::npos, "_-2" + suffix) ==
                    0)
        << name;
  }
}

TEST_F(OcrBridge, ImageBytesReachTheProgramUnchanged) {
  TempTree other;
  const fs::path copy = other.root() / "copy";
  std::string bytes(5000, '\0');
  // Since 7 is odd, any 256 successive bytes take on all 256 values, including NUL, CR and LF, so
  // a text-mode write or a cut at NUL would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  env_.Set("KR_FAKE_OCR_COPY_TO", copy.string())
      .Set("KR_FAKE_OCR_JSON", R"({"lines":[{"text":"a"}]})");
  ASSERT_TRUE(Run(bytes).ok);
  EXPECT_EQ(ReadFile(copy), bytes);
}

TEST_F(OcrBridge, NoDescriptorReachesTheChildFromAnHttpHandler) {
  env_.Set("KR_FAKE_OCR_MODE", "echo");
  httplib::Server server;
  server.Get("/ocr", [this](const httplib::Request&, httplib::Response& res) {
    // A plain fork and exec would pass this descriptor on to the child, as it would any of the
    // server's sockets that lack the close-on-exec flag.
    const int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    const KrOcrResult result = Run();
    ::close(extra);
    // With too few regions the error text is sent instead, so a failed run shows its reason in the
    // comparison at the end.
    res.set_content(result.regions.size() > 6 ? result.regions[6].text : result.error,
                    "text/plain");
  });
  // Binding happens before the thread starts, so the client knows the port without waiting for the
  // server.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&server] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto answer = client.Get("/ocr");
  // The server is stopped and the thread joined before the assertions: a failed ASSERT returns at
  // once, and destroying a joinable thread would end the whole program.
  server.stop();
  thread.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "fds=0,1,2");
}

TEST_F(OcrBridge, EightThreadsAtOnce) {
  // The mode is set before any thread starts, because changing the environment while other threads
  // read it is a data race.
  env_.Set("KR_FAKE_OCR_MODE", "echo");
  // The vector has its full size from the start and each thread writes just its own element, so no
  // lock is needed.
  std::vector<KrOcrResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i, &results] {
      results[static_cast<size_t>(i)] = Run("bytes " + std::to_string(i), ".png", i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) {
    const KrOcrResult& result = results[static_cast<size_t>(i)];
    ASSERT_TRUE(result.ok) << result.error;
    // Each answer must name the image of its own thread; mixed-up temporary files would show here.
    EXPECT_NE(result.regions[3].text.find("_" + std::to_string(i) + ".png"), std::string::npos);
    EXPECT_EQ(result.regions[0].image_index, i);
  }
}

TEST(OcrBridgeTemp, UnusableTemporaryFolder) {
  ScopedEnv env;
  TempTree tree;
  env.Set("TMPDIR", (tree.root() / "missing").string());
  EXPECT_EQ(KrOcrRecognizeBytes("x", ".png", StandInOptions(), 0).error, "temp path failed");
  // The image exists, so the error comes from the temporary folder and not from the check for a
  // missing image.
  const fs::path image = tree.Touch("image.png");
  EXPECT_EQ(KrOcrRecognizeFile(image.string(), StandInOptions(), 0).error, "temp path failed");
}

// ---- JSON ------------------------------------------------------------------

TEST(OcrJson, ShapesTypesAndOrder) {
  struct Case {
    const char* json;
    std::vector<std::string> texts;
  };
  // An ocrResult key hides lines even when it is null. Entries without a non-empty string as text
  // are dropped, but text made of spaces is kept. In the last rows, tops 107.5 and 100 differ by
  // 7.5 and sort by left, while 108.5 and 100 differ by 8.5 and sort by top.
  const std::vector<Case> cases = {
      {"not json", {}},
      {"[]", {}},
      {R"({"ocrResult":{"lines":[{"text":"a"}]}})", {}},
      {R"({"ocrResult":null,"lines":[{"text":"a"}]})", {}},
      {R"({"lines":[{"text":"a"},{"text":""},{"notext":1},{"text":5},{"text":["x"]},7,{"text":"  "}]})",
       {"a", "  "}},
      // Tops within 8 are one line, read left to right.
      {R"({"ocrResult":[{"text":"r","location":{"left":50,"top":107.5}},{"text":"l","location":{"left":10,"top":100}}]})",
       {"l", "r"}},
      {R"({"ocrResult":[{"text":"b","location":{"left":10,"top":108.5}},{"text":"a","location":{"left":50,"top":100}}]})",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const KrOcrRegion& region : ParseRapidOcrJson(c.json, 0)) texts.push_back(region.text);
    EXPECT_EQ(texts, c.texts) << c.json;
  }
}

TEST(OcrJson, NumbersBoxesAndScores) {
  const auto regions = ParseRapidOcrJson(
      R"({"lines":[
        {"text":"a","box":{"left":5,"x0":7,"y0":1,"top":2,"x1":"9","right":11,"bottom":12},"confidence":0.7,"score":0.1},
        {"text":"b","box":{"x0":1e39,"y0":-1e39,"x1":1e30,"y1":3},"score":0.2,"boxScore":0.3},
        {"text":"c","location":{"left":1,"top":100,"right":2,"bottom":3},"box":{"x0":50},"boxScore":0.3},
        {"text":"d","location":[1,2],"box":{"x0":9},"confidence":"high","score":0.4}
      ]})",
      4);
  ASSERT_EQ(regions.size(), 4u);
  // The parser sorts regions by position, so they are looked up by text and not by their place in
  // the JSON.
  std::map<std::string, KrOcrRegion> by_text;
  for (const KrOcrRegion& region : regions) by_text[region.text] = region;
  const KrOcrRegion& a = by_text["a"];
  // Inside a box x0 is preferred to left, 7 over 5, and y0 to top, 1 over 2.
  EXPECT_EQ(a.left, 7.0f);
  EXPECT_EQ(a.top, 1.0f);
  EXPECT_EQ(a.right, 11.0f);  // "x1" is not a number: absent
  EXPECT_EQ(a.bottom, 12.0f);
  // Confidence is preferred to score, and score to boxScore, as regions b and c go on to show. A
  // value that is not a number is passed over: d has "high" and takes its score of 0.4.
  EXPECT_FLOAT_EQ(a.confidence, 0.7f);
  const KrOcrRegion& b = by_text["b"];
  EXPECT_EQ(b.left, 0.0f);  // 1e39 is not finite as a float
  EXPECT_EQ(b.top, 0.0f);
  // 1e30 is large but still fits in a float, so it is kept.
  EXPECT_EQ(b.right, 1e30f);
  EXPECT_FLOAT_EQ(b.confidence, 0.2f);
  const KrOcrRegion& c = by_text["c"];
  EXPECT_EQ(c.left, 1.0f);  // location wins over box
  EXPECT_EQ(c.top, 100.0f);
  EXPECT_FLOAT_EQ(c.confidence, 0.3f);
  const KrOcrRegion& d = by_text["d"];
  EXPECT_EQ(d.left, 9.0f);  // location not an object: the box is read
  EXPECT_FLOAT_EQ(d.confidence, 0.4f);
  for (const KrOcrRegion& region : regions) EXPECT_EQ(region.image_index, 4);
  // With a top of 100, c lies below the others, whose tops are 0 or 1, and so comes last although
  // it was third in the JSON.
  EXPECT_EQ(regions.back().text, "c");
}

TEST(OcrJoin, JoinText) {
  EXPECT_EQ(KrOcrJoinText({}), "");
  std::vector<KrOcrRegion> regions(3);
  regions[0].text = "a";
  regions[1].text = "";
  regions[2].text = "c\n";
  // One newline goes between neighbours, even around an empty text, which gives the blank line.
  // The final newline is part of the last text and is not added by the join.
  EXPECT_EQ(KrOcrJoinText(regions), "a\n\nc\n");
}

}  // namespace
}  // namespace vexa::modules::knowledge
