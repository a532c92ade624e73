// `set_shell_chrome` in a real window: the probe page's last call turns the
// chrome dark; then the title bar that GTK draws is black (pixel 20,20 of
// the screen, where the window sits without a window manager) with light
// title text, and the X window carries the dark theme variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using ondrik::shell::e2e::ProbeRun;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::RunAndCapture;

constexpr auto kResultsWait = std::chrono::seconds(60);

TEST(E2eChrome, DarkChromeMakesTheTitleBarBlackWithLightText) {
  ProbeRun run;
  ASSERT_TRUE(run.Start(SHELL_PROBE_PROGRAM, ReadFile(SHELL_PROBE_FRAME_HTML))) << run.Failure();
  auto lines = run.WaitLines(kResultsWait);
  ASSERT_TRUE(lines.has_value()) << "no report from the probe frame; stderr:\n" << run.Stderr();
  auto chrome = std::find(lines->begin(), lines->end(), "set_shell_chrome dark -> ok null");
  ASSERT_NE(chrome, lines->end()) << ::testing::PrintToString(*lines);
  // It is the page's last call: only the frame's own lines follow.
  for (auto it = chrome + 1; it != lines->end(); ++it) EXPECT_EQ(it->rfind("frame ", 0), 0u) << *it;

  const std::string id = run.WindowId(SHELL_X_CLOSE_WINDOW, "Ondrik");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(RunAndCapture({"xprop", "-id", id, "_GTK_THEME_VARIANT"}, run.Env()).find("\"dark\""),
            std::string::npos);

  const std::string shot = (run.Work() / "screen.png").string();
  int code = -1;
  RunAndCapture({"import", "-window", "root", shot}, run.Env(), &code);
  ASSERT_EQ(code, 0);
  const std::string pixel = RunAndCapture(
      {"convert", shot, "-crop", "1x1+20+20", "-format", "#%[hex:p]", "info:"}, run.Env());
  EXPECT_EQ(pixel.substr(0, 7), "#000000") << pixel;
  // The title "Ondrik" sits in the middle of the bar: its brightest pixel is light.
  const std::string brightest =
      RunAndCapture({"convert", shot, "-crop", "300x30+445+10", "-colorspace", "Gray", "-format",
                     "%[fx:maxima]", "info:"},
                    run.Env());
  EXPECT_GT(std::atof(brightest.c_str()), 0.8) << brightest;

  auto status = run.CloseAndWait(SHELL_X_CLOSE_WINDOW, "Ondrik");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

}  // namespace
