#include "ondrik/webview/services.h"

#include <gtest/gtest.h>

namespace ondrik::webview {
namespace {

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
  Answer* out_;
};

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

Answer Call(FakeHost& host, const char* cmd, nlohmann::json args, bool* handled = nullptr) {
  Answer answer;
  Invoke invoke;
  invoke.cmd = cmd;
  invoke.args = std::move(args);
  invoke.window_label = "main";
  invoke.webview_label = "main";
  invoke.responder = Responder(std::make_unique<Sink>(&answer));
  bool took = HandleServiceCommand(host, invoke);
  if (handled) *handled = took;
  return answer;
}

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
       "invalid args `event` for command `event.listen`: command event.listen missing required key event"},
      {"window.set_theme", {{"label", "Main"}, {"theme", "dark"}}, "window not found: Main"},
      {"window.set_theme", {{"label", "main"}, {"theme", "blue"}}, "invalid theme"},
      {"window.set_background_color", {{"label", "main"}, {"color", "nope"}}, "invalid colour"},
      {"window.set_background_color", {{"label", "other"}, {"color", "#fff"}}, "window not found: other"},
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

TEST(Services, ListenAndUnlistenTrackTargets) {
  FakeHost host;
  Answer first = Call(host, "event.listen", {{"event", "worker-sidecar:ready"}});
  ASSERT_TRUE(first.ok);
  Answer second = Call(host, "event.listen", {{"event", "worker-sidecar:ready"}});
  ASSERT_TRUE(second.ok);
  EXPECT_NE(first.payload, second.payload);
  EXPECT_EQ(host.registry.Targets("worker-sidecar:ready"), std::vector<std::string>{"main"});
  EXPECT_TRUE(host.registry.Targets("other").empty());

  EXPECT_TRUE(Call(host, "event.unlisten", {{"event", "worker-sidecar:ready"}, {"eventId", first.payload}}).ok);
  EXPECT_EQ(host.registry.Targets("worker-sidecar:ready").size(), 1u);
  EXPECT_TRUE(Call(host, "event.unlisten", {{"event", "worker-sidecar:ready"}, {"eventId", second.payload}}).ok);
  EXPECT_TRUE(host.registry.Targets("worker-sidecar:ready").empty());
  Answer bad_id = Call(host, "event.unlisten", {{"event", "a"}, {"eventId", "x"}});
  EXPECT_FALSE(bad_id.ok);
}

TEST(Services, ThemeBackgroundAndFolders) {
  FakeHost host;
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}, {"theme", "dark"}}).ok);
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}, {"theme", nullptr}}).ok);
  EXPECT_TRUE(Call(host, "window.set_theme", {{"label", "main"}}).ok);
  ASSERT_EQ(host.theme_calls.size(), 3u);
  EXPECT_EQ(host.theme_calls[0].second, Theme::kDark);
  EXPECT_EQ(host.theme_calls[1].second, std::nullopt);

  EXPECT_TRUE(Call(host, "window.set_background_color", {{"label", "main"}, {"color", {0, 0, 0, 255}}}).ok);
  ASSERT_EQ(host.backgrounds.size(), 1u);
  EXPECT_EQ(host.backgrounds[0].second, (Rgba{0, 0, 0, 255}));

  EXPECT_EQ(Call(host, "path.resolve_directory", {{"directory", "home"}}).payload, "/home/u");
  EXPECT_EQ(Call(host, "path.resolve_directory", {{"directory", "download"}}).payload, "/home/u/Downloads");
  Answer resource = Call(host, "path.resolve_directory", {{"directory", "resource"}});
  EXPECT_TRUE(resource.ok);
  EXPECT_TRUE(resource.payload.is_null());
}

TEST(Services, OtherNamesAreLeftUntouched) {
  FakeHost host;
  bool handled = true;
  Answer a = Call(host, "downloads_dir", nlohmann::json::object(), &handled);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(a.answered);
  Call(host, "window.close", nlohmann::json::object(), &handled);
  EXPECT_FALSE(handled);
}

TEST(ParseColour, AcceptedForms) {
  using nlohmann::json;
  struct Case {
    json value;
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

}  // namespace
}  // namespace ondrik::webview
