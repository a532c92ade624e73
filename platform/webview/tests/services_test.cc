/*
 * Drives the webview's service commands through HandleServiceCommand against a recording host, and
 * checks the replies, the refusals and the calls that reached the host. Call builds an Invoke for
 * the webview main, hands it over with a Sink as its reply end and returns what the Sink wrote.
 * The tests compare that Answer with the lists FakeHost filled. PathInScope and ParseColour are
 * also called directly. The opener tests pass an Admission with scopes, and OpenerScope gives them
 * real files and a link on disk.
 */
#include "ondrik/webview/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace ondrik::webview {
namespace {

// A reply as the caller would see it. answered is kept apart from ok, since a command nobody took
// and a command that failed both leave ok false.
struct Answer {
  bool answered = false;
  bool ok = false;
  nlohmann::json payload;
};

class Sink : public ReplySink {
 public:
  explicit Sink(Answer* out) : out_(out) {}
  void Send(bool ok, nlohmann::json payload) override {
    out_->answered = true;
    out_->ok = ok;
    out_->payload = std::move(payload);
  }

 private:
  // Not owned: it points at the local in Call, so the reply has to arrive before Call returns.
  Answer* out_;
};

// Stands in for the application. Setters and openers just note their arguments in call order,
// while the listener registry is the real one, so listen and unlisten act on true state.
class FakeHost : public ServiceHost {
 public:
  bool HasWindow(const std::string& label) const override { return label == "main"; }
  void SetWindowTheme(const std::string& label, std::optional<Theme> theme) override {
    theme_calls.emplace_back(label, theme);
  }
  void SetWindowBackground(const std::string& label, Rgba colour) override {
    backgrounds.emplace_back(label, colour);
  }
  void SetWebviewBackground(const std::string& label, Rgba colour) override {
    webview_backgrounds.emplace_back(label, colour);
  }
  ListenerRegistry& Listeners() override { return registry; }
  const KnownFolders& Folders() const override { return known; }
  void EmitEvent(const std::string& event, const nlohmann::json& payload,
                 const std::optional<std::string>& target) override {
    emitted.push_back({event, payload, target});
  }
  Status OpenPath(const std::string& path) override { return Record("open_path", path); }
  Status OpenUrl(const std::string& url) override { return Record("open_url", url); }
  Status RevealItem(const std::string& path) override { return Record("reveal", path); }

  // Succeeds for whatever it is given, so an opener command that fails here was refused before it
  // came to the host.
  Status Record(const char* what, const std::string& value) {
    opened.emplace_back(what, value);
    return OkStatus();
  }

  struct Emitted {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> target;
  };
  std::vector<Emitted> emitted;
  std::vector<std::pair<std::string, std::string>> opened;
  std::vector<std::pair<std::string, Rgba>> webview_backgrounds;
  ListenerRegistry registry;
  KnownFolders known{"/home/u", "/home/u/Downloads", std::nullopt};
  std::vector<std::pair<std::string, std::optional<Theme>>> theme_calls;
  std::vector<std::pair<std::string, Rgba>> backgrounds;
};

// Runs one command to its end. handled receives the handler's return value, which tells a command
// it does not know from one it refused; the default admission carries no scopes.
Answer Call(FakeHost& host, const char* cmd, nlohmann::json args, bool* handled = nullptr,
            Admission admission = {}) {
  Answer answer;
  Invoke invoke;
  invoke.admission = std::move(admission);
  invoke.cmd = cmd;
  invoke.args = std::move(args);
  invoke.window_label = "main";
  invoke.webview_label = "main";
  invoke.responder = Responder(std::make_unique<Sink>(&answer));
  bool took = HandleServiceCommand(host, invoke);
  if (handled) *handled = took;
  return answer;
}

// Each row has one argument at fault, so the text shows which check answered. With the label other
// the colour #fff is good and the window is missing; with the colour nope it is the other way
// round.
TEST(Services, ErrorTexts) {
  FakeHost host;
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {"event.listen", {{"event", "bad name!"}}, "invalid event name"},
      {"event.listen", {{"event", ""}}, "invalid event name"},
      {"event.listen", {{"event", "caf\xC3\xA9"}}, "invalid event name"},
      {"event.listen", nlohmann::json::object(),
       "invalid args `event` for command `event.listen`: command event.listen missing required key "
       "event"},
      {"window.set_theme", {{"label", "Main"}, {"theme", "dark"}}, "window not found: Main"},
      {"window.set_theme", {{"label", "main"}, {"theme", "blue"}}, "invalid theme"},
      {"window.set_background_color", {{"label", "main"}, {"color", "nope"}}, "invalid colour"},
      {"window.set_background_color",
       {{"label", "other"}, {"color", "#fff"}},
       "window not found: other"},
      {"path.resolve_directory", {{"directory", "Desktop"}}, "unknown directory: Desktop"},
      {"path.resolve_directory", {{"directory", "HOME"}}, "unknown directory: HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    Answer a = Call(host, c.cmd, c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.error);
  }
  EXPECT_TRUE(host.theme_calls.empty());
  EXPECT_TRUE(host.backgrounds.empty());
}

// Two listens from one webview give two ids but a single target. Dropping the first id must keep
// main listed, and the second removal empties the list; otherwise one listener going away would
// silence the other.
TEST(Services, ListenAndUnlistenTrackTargets) {
  FakeHost host;
  Answer first = Call(host, "event.listen", {{"event", "worker-sidecar:ready"}});
  ASSERT_TRUE(first.ok);
  Answer second = Call(host, "event.listen", {{"event", "worker-sidecar:ready"}});
  ASSERT_TRUE(second.ok);
  EXPECT_NE(first.payload, second.payload);
  EXPECT_EQ(host.registry.Targets("worker-sidecar:ready"), std::vector<std::string>{"main"});
  EXPECT_TRUE(host.registry.Targets("other").empty());

  EXPECT_TRUE(
      Call(host, "event.unlisten", {{"event", "worker-sidecar:ready"}, {"eventId", first.payload}})
          .ok);
  EXPECT_EQ(host.registry.Targets("worker-sidecar:ready").size(), 1u);
  EXPECT_TRUE(
      Call(host, "event.unlisten", {{"event", "worker-sidecar:ready"}, {"eventId", second.payload}})
          .ok);
  EXPECT_TRUE(host.registry.Targets("worker-sidecar:ready").empty());
  Answer bad_id = Call(host, "event.unlisten", {{"event", "a"}, {"eventId", "x"}});
  EXPECT_FALSE(bad_id.ok);
}

TEST(Services, ThemeBackgroundAndFolders) {
  FakeHost host;
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}, {"theme", "dark"}}).ok);
  // A null theme and a missing one both succeed and reach the host; null arrives as an empty
  // optional, not as an error like blue.
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}, {"theme", nullptr}}).ok);
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}}).ok);
  ASSERT_EQ(host.theme_calls.size(), 3u);
  EXPECT_EQ(host.theme_calls[0].second, Theme::kDark);
  EXPECT_EQ(host.theme_calls[1].second, std::nullopt);

  EXPECT_TRUE(
      Call(host, "window.set_background_color", {{"label", "main"}, {"color", {0, 0, 0, 255}}}).ok);
  ASSERT_EQ(host.backgrounds.size(), 1u);
  EXPECT_EQ(host.backgrounds[0].second, (Rgba{0, 0, 0, 255}));

  EXPECT_EQ(Call(host, "path.resolve_directory", {{"directory", "home"}}).payload, "/home/u");
  EXPECT_EQ(Call(host, "path.resolve_directory", {{"directory", "download"}}).payload,
            "/home/u/Downloads");
  Answer resource = Call(host, "path.resolve_directory", {{"directory", "resource"}});
  // A known name without a path is a success with null, unlike Desktop, which is refused as
  // unknown.
  EXPECT_TRUE(resource.ok);
  EXPECT_TRUE(resource.payload.is_null());
}

// HandleServiceCommand returns false and sends nothing for names it does not serve, which leaves
// the reply to its caller. window.close shows that sharing a prefix with a served command is not
// enough.
TEST(Services, OtherNamesAreLeftUntouched) {
  FakeHost host;
  bool handled = true;
  Answer a = Call(host, "downloads_dir", nlohmann::json::object(), &handled);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(a.answered);
  Call(host, "window.close", nlohmann::json::object(), &handled);
  EXPECT_FALSE(handled);
}

// Three channels get alpha 255. Numbers out of range or with a fraction are refused, not clamped
// or rounded: 256, -1 and 3.5 all give no colour.
TEST(ParseColour, AcceptedForms) {
  using nlohmann::json;
  struct Case {
    json value;
    // The short hex form doubles each digit, so #fff is ff ff ff, 255 each; 0D is 13, and a fourth
    // pair of 80 is alpha 128. Four digits are not a form, so #ffff gives nothing.
    std::optional<Rgba> colour;
  } cases[] = {
      {json::array({1, 2, 3}), Rgba{1, 2, 3, 255}},
      {json::array({1, 2, 3, 4}), Rgba{1, 2, 3, 4}},
      {json{{"red", 9}, {"green", 8}, {"blue", 7}}, Rgba{9, 8, 7, 255}},
      {json{{"red", 9}, {"green", 8}, {"blue", 7}, {"alpha", 0}}, Rgba{9, 8, 7, 0}},
      {"#fff", Rgba{255, 255, 255, 255}},
      {"#0D0D0D", Rgba{13, 13, 13, 255}},
      {"#00000080", Rgba{0, 0, 0, 128}},
      {json::array({1, 2}), std::nullopt},
      {json::array({1, 2, 3, 4, 5}), std::nullopt},
      {json::array({1, 2, 256}), std::nullopt},
      {json::array({1, 2, -1}), std::nullopt},
      {json::array({1, 2, 3.5}), std::nullopt},
      {json{{"red", 9}, {"green", 8}}, std::nullopt},
      {"fff", std::nullopt},
      {"#ffff", std::nullopt},
      {"#ggg", std::nullopt},
      {nullptr, std::nullopt},
      {7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ParseColour(c.value), c.colour);
  }
}

// The main window's scopes of the opener, as the grant attaches them.
Admission OpenerAdmission(bool with_path_scope) {
  Admission admission;
  // The path entries sit in a command scope and the url entries in the service scope, so a test
  // can withhold the first and keep the second.
  if (with_path_scope) {
    admission.command_scopes.push_back(CallScope{{{{"path", "$DOWNLOAD"}},
                                                  {{"path", "$DOWNLOAD/**"}},
                                                  {{"path", "$HOME/Downloads"}},
                                                  {{"path", "$HOME/Downloads/**"}}},
                                                 {}});
  }
  admission.service_scope = CallScope{
      {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}},
      {}};
  return admission;
}

// A home folder with Downloads (a file, a nested file, a link to a file
// outside), a folder Downloads2 beside it and a file outside.
class OpenerScope : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "opener_scope_XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    // The temp folder may itself lie behind a link. Resolving it here makes the known folders
    // agree with paths the scope check has resolved.
    root_ = std::filesystem::canonical(made);
    home_ = (root_ / "home").string();
    downloads_ = home_ + "/Downloads";
    std::filesystem::create_directories(downloads_ + "/nested");
    std::filesystem::create_directories(home_ + "/Downloads2");
    std::ofstream(downloads_ + "/a.txt") << "a";
    std::ofstream(downloads_ + "/nested/b.txt") << "b";
    std::ofstream(home_ + "/.bashrc") << "x";
    std::ofstream(home_ + "/Downloads2/x") << "x";
    // Lies inside Downloads but leads to .bashrc outside it, so a check of the spelled path alone
    // would admit it.
    std::filesystem::create_symlink(home_ + "/.bashrc", downloads_ + "/link");
    // Replaces the fixed /home/u folders, so $HOME and $DOWNLOAD in the scope entries stand for
    // this tree.
    host_.known = KnownFolders{home_, downloads_, std::nullopt};
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
  std::string home_;
  std::string downloads_;
  FakeHost host_;
};

TEST_F(OpenerScope, OpenPathTable) {
  struct Case {
    std::string path;
    // What counts is where a path ends up: nested/../a.txt stays within Downloads and passes,
    // ../.bashrc leaves it and fails. not-yet.txt passes although no such file exists, while the
    // relative path and the empty one are refused. Downloads2/x would slip through a plain prefix
    // comparison.
    bool admitted;
  } cases[] = {
      {downloads_, true},
      {downloads_ + "/", true},
      {downloads_ + "/a.txt", true},
      {downloads_ + "/nested/b.txt", true},
      {downloads_ + "/nested/../a.txt", true},
      {downloads_ + "/not-yet.txt", true},
      {downloads_ + "/../.bashrc", false},
      {downloads_ + "/link", false},
      {home_ + "/Downloads2/x", false},
      {home_, false},
      {home_ + "/.bashrc", false},
      {"Downloads/a.txt", false},
      {"", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathInScope(c.path, ScopesOf(OpenerAdmission(true)), host_.known), c.admitted);
    Answer a = Call(host_, "opener.open_path", {{"path", c.path}}, nullptr, OpenerAdmission(true));
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.ok, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(a.payload, "Not allowed to open path " + c.path);
    }
  }
  // Only the admitted ones reached the desktop, as sent.
  ASSERT_EQ(host_.opened.size(), 6u);
  EXPECT_EQ(host_.opened[2],
            (std::pair<std::string, std::string>{"open_path", downloads_ + "/a.txt"}));
}

TEST_F(OpenerScope, NamedThroughHomeAndDeniedEntriesWin) {
  // A download folder elsewhere: "$HOME/Downloads" still admits the home's.
  host_.known.download = home_ + "/Downloads2";
  EXPECT_TRUE(PathInScope(downloads_ + "/a.txt", ScopesOf(OpenerAdmission(true)), host_.known));
  EXPECT_TRUE(PathInScope(home_ + "/Downloads2/x", ScopesOf(OpenerAdmission(true)), host_.known));
  std::vector<CallScope> denied = ScopesOf(OpenerAdmission(true));
  denied.push_back(CallScope{{}, {{{"path", "$HOME/Downloads/nested/**"}}}});
  EXPECT_TRUE(PathInScope(downloads_ + "/a.txt", denied, host_.known));
  EXPECT_FALSE(PathInScope(downloads_ + "/nested/b.txt", denied, host_.known));
  // Without the command scope nothing is open.
  Answer a = Call(host_, "opener.open_path", {{"path", downloads_ + "/a.txt"}}, nullptr,
                  OpenerAdmission(false));
  EXPECT_EQ(a.payload, "Not allowed to open path " + downloads_ + "/a.txt");
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(OpenerScope, ArgumentsAndReveal) {
  Answer missing =
      Call(host_, "opener.open_path", nlohmann::json::object(), nullptr, OpenerAdmission(true));
  EXPECT_EQ(missing.payload,
            "invalid args `path` for command `opener.open_path`: command opener.open_path missing "
            "required key path");
  Answer number = Call(host_, "opener.open_path", {{"path", 7}}, nullptr, OpenerAdmission(true));
  EXPECT_FALSE(number.ok);
  EXPECT_NE(number.payload.get<std::string>().find("invalid args `path`"), std::string::npos);

  // Reveal is called with no scopes and still works; its own condition is that the item exists.
  // gone.txt fails here, though open_path admits a missing file in Downloads.
  EXPECT_TRUE(Call(host_, "opener.reveal_item_in_dir", {{"path", downloads_ + "/a.txt"}}).ok);
  Answer gone = Call(host_, "opener.reveal_item_in_dir", {{"path", downloads_ + "/gone.txt"}});
  EXPECT_EQ(gone.payload, "path not found: " + downloads_ + "/gone.txt");
  EXPECT_EQ(Call(host_, "opener.reveal_item_in_dir", {{"path", ""}}).payload, "path not found: ");
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_EQ(host_.opened[0],
            (std::pair<std::string, std::string>{"reveal", downloads_ + "/a.txt"}));
}

TEST(OpenerUrl, ScopeTable) {
  FakeHost host;
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://example.com/p?q=1#f", true},
      {"HTTPS://X/", true},
      {"http://127.0.0.1:18599/", true},
      {"mailto:someone@example.com", true},
      {"tel:+100", true},
      {"ftp://x", false},
      {"file:///x", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
      {"httpx://x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Answer a = Call(host, "opener.open_url", {{"url", c.url}}, nullptr, OpenerAdmission(false));
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.ok, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(a.payload, std::string("Not allowed to open url ") + c.url);
    }
  }
  ASSERT_EQ(host.opened.size(), 5u);
  EXPECT_EQ(host.opened[1].second, "HTTPS://X/");  // handed on as sent
  // No service scope: refused.
  EXPECT_FALSE(Call(host, "opener.open_url", {{"url", "https://x/"}}).ok);
}

// The answers come from the text, so the paths need not exist. Joining a, b/../c and d/ gives
// a/b/../c/d/, which reduces to a/c/d; an absolute part drops what came before it, so a and /b
// give /b.
TEST(PathText, Table) {
  FakeHost host;
  struct Case {
    const char* cmd;
    nlohmann::json args;
    // A missing piece is a failure, not an empty string: / has neither parent nor name, b.txt no
    // parent, and .hidden no extension because its sole dot leads the name. For b.tar.gz the
    // extension is what follows the last dot, gz.
    bool ok;
    nlohmann::json payload;
  } cases[] = {
      {"path.join", {{"paths", {"a", "b/../c", "d/"}}}, true, "a/c/d"},
      {"path.join", {{"paths", {"a", "/b"}}}, true, "/b"},
      {"path.join", {{"paths", nlohmann::json::array()}}, true, "."},
      {"path.join",
       {{"paths", {"a", 1}}},
       false,
       "invalid args `paths` for command `path.join`: expected a list of strings"},
      {"path.resolve", {{"paths", {"/x", "y", "../z"}}}, true, "/x/z"},
      {"path.normalize", {{"path", "/a/./b/../c/"}}, true, "/a/c"},
      {"path.normalize", {{"path", ""}}, true, "."},
      {"path.dirname", {{"path", "/a/b.txt"}}, true, "/a"},
      {"path.dirname", {{"path", "/a/b/"}}, true, "/a"},
      {"path.dirname", {{"path", "/"}}, false, "Couldn't get the parent directory"},
      {"path.dirname", {{"path", "b.txt"}}, false, "Couldn't get the parent directory"},
      {"path.extname", {{"path", "/a/b.tar.gz"}}, true, "gz"},
      {"path.extname", {{"path", "/a/b"}}, false, "Couldn't get the extension of the file"},
      {"path.extname", {{"path", "/a/.hidden"}}, false, "Couldn't get the extension of the file"},
      {"path.basename", {{"path", "/a/b.txt"}}, true, "b.txt"},
      {"path.basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"path.basename", {{"path", "/a/b/"}}, true, "b"},
      {"path.basename", {{"path", "/"}}, false, "Couldn't get the basename"},
      {"path.is_absolute", {{"path", "/a"}}, true, true},
      {"path.is_absolute", {{"path", "a"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    Answer a = Call(host, c.cmd, c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
}

// The bad name and the numeric target record nothing, so three events remain of five calls. A
// target may be a plain label or an object whose label is used; both arrive as main. A payload
// left out arrives as null.
TEST(Services, EmitAndWebviewBackground) {
  FakeHost host;
  EXPECT_TRUE(Call(host, "event.emit", {{"event", "a:b"}, {"payload", {{"x", 1}}}}).ok);
  EXPECT_TRUE(Call(host, "event.emit_to", {{"target", "main"}, {"event", "a:b"}}).ok);
  EXPECT_TRUE(Call(host, "event.emit_to",
                   {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "c"}})
                  .ok);
  EXPECT_EQ(Call(host, "event.emit", {{"event", "bad name"}}).payload, "invalid event name");
  EXPECT_FALSE(Call(host, "event.emit_to", {{"target", 3}, {"event", "c"}}).ok);
  ASSERT_EQ(host.emitted.size(), 3u);
  EXPECT_EQ(host.emitted[0].payload, (nlohmann::json{{"x", 1}}));
  EXPECT_FALSE(host.emitted[0].target.has_value());
  EXPECT_EQ(host.emitted[1].target, "main");
  EXPECT_TRUE(host.emitted[1].payload.is_null());
  EXPECT_EQ(host.emitted[2].target, "main");

  EXPECT_TRUE(
      Call(host, "webview.set_background_color", {{"label", "main"}, {"color", "#102030"}}).ok);
  EXPECT_EQ(Call(host, "webview.set_background_color", {{"label", "x"}, {"color", "#fff"}}).payload,
            "window not found: x");
  ASSERT_EQ(host.webview_backgrounds.size(), 1u);
  EXPECT_EQ(host.webview_backgrounds[0].second, (Rgba{16, 32, 48, 255}));
  // The webview colour must not spill over to the window's own.
  EXPECT_TRUE(host.backgrounds.empty());
}

}  // namespace
}  // namespace ondrik::webview
