// quarn_desktop as a child process, where no window can be opened.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;

TEST(Startup, WithoutADisplayReportsTheBuildErrorAndExitsWithOne) {
  // A runtime folder of its own: a shell running meanwhile would take this
  // launch through its single-instance socket.
  std::string runtime = (fs::temp_directory_path() / "shell_startup_XXXXXX").string();
  // mkdtemp writes the real suffix over the XXXXXX inside this string, so runtime then names the
  // created folder for the child's environment and for the removal at the end.
  ASSERT_NE(::mkdtemp(runtime.data()), nullptr);
  std::vector<std::string> env;
  for (const std::string& entry : ondrik::platform::CurrentEnvironment()) {
    // With both display variables gone the child finds no display even when the test runs inside a
    // desktop session. The old XDG_RUNTIME_DIR goes too, so the entry added below is the only one.
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  const fs::path err_file = fs::temp_directory_path() /
                            ("shell_startup_" + std::to_string(std::random_device{}()) + ".stderr");
  ondrik::platform::SpawnOptions options;
  // The shell sees the program as $0 and the error file as $1, so paths with spaces survive.
  // Because of exec the program replaces the shell, and the status waited for is its own.
  options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", SHELL_DESKTOP_PROGRAM,
                  err_file.string()};
  options.env = env;
  options.stdout_mode = ondrik::platform::StdioMode::kNull;
  auto started = ondrik::platform::Spawn(options);
  ASSERT_TRUE(started.ok());
  auto status = started.process.Wait(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 1);
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  fs::remove(err_file);
  fs::remove_all(runtime);
  EXPECT_NE(err.str().find("error while building Ondrik Desktop: cannot open display"),
            std::string::npos)
      << err.str();
}

}  // namespace
