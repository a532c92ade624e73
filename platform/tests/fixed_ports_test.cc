/*
 * Checks how port overrides are parsed from text and then how they reach the effective ports
 * through the environment. The first test passes text straight to PortFromOverride and expects the
 * same results in either kind of build. The second sets the variable through ScopedTestPorts and
 * expects the override or the built-in number, depending on a compile-time constant.
 */
#include "ondrik/platform/fixed_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ondrik::platform {
namespace {

using Port = FixedPort;

// One override text with the port expected for each of the three names; nullopt means the text
// gives none.
struct OverrideCase {
  const char* text;
  std::optional<int> shell;
  std::optional<int> console;
  std::optional<int> worker;
};

TEST(FixedPortsTest, OverrideTextGivesEachNamedPortOrNoneWhenMalformed) {
  const OverrideCase cases[] = {
      {"shell=41001,console=41002,worker=41003", 41001, 41002, 41003},
      {"worker=8,shell=65535", 65535, std::nullopt, 8},
      {"console=1", std::nullopt, 1, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      // Any malformed item voids the whole text.
      {"shell=41001,console=0", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=65536", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=-5", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=+5", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=5 ", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=0x10", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,console=0000005199", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,edge=9", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,shell=41002", std::nullopt, std::nullopt, std::nullopt},
      {"shell=41001,", std::nullopt, std::nullopt, std::nullopt},
      {",shell=41001", std::nullopt, std::nullopt, std::nullopt},
      {"shell 41001", std::nullopt, std::nullopt, std::nullopt},
      {"SHELL=41001", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each text is queried for three ports, so a malformed item must also void a valid neighbour:
  // shell=41001,console=0 gives nullopt even for shell.
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortFromOverride(c.text, Port::kShellHttp), c.shell);
    EXPECT_EQ(PortFromOverride(c.text, Port::kConsole), c.console);
    EXPECT_EQ(PortFromOverride(c.text, Port::kWorker), c.worker);
  }
}

// Sets ONDRIK_TEST_PORTS for one test and restores what was there.
class ScopedTestPorts {
 public:
  explicit ScopedTestPorts(const char* text) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(kTestPortsVariable)) saved_ = old;
    ::setenv(kTestPortsVariable, text, 1);
  }
  ~ScopedTestPorts() {
    if (saved_) {
      ::setenv(kTestPortsVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kTestPortsVariable);
    }
  }
  // A copy would restore the variable a second time when it is destroyed.
  ScopedTestPorts(const ScopedTestPorts&) = delete;
  ScopedTestPorts& operator=(const ScopedTestPorts&) = delete;

 private:
  // Holds nothing when the variable was unset, so the destructor unsets it instead of leaving an
  // empty value.
  std::optional<std::string> saved_;
};

// The build's CMake option decides whether the environment is read at all:
// a build configured without it keeps the product's ports whatever the
// environment says.
TEST(FixedPortsTest, EnvironmentMovesThePortsOnlyInABuildThatHonoursIt) {
  EXPECT_EQ(TestPortOverrideHonoured(), ONDRIK_EXPECT_TEST_PORT_OVERRIDE != 0);
  {
    ScopedTestPorts ports("shell=41001,worker=41003");
    const bool honoured = ONDRIK_EXPECT_TEST_PORT_OVERRIDE != 0;
    EXPECT_EQ(EffectivePort(Port::kShellHttp), honoured ? 41001 : 18599);
    // The text names no console, so its built-in 5199 holds in both builds.
    EXPECT_EQ(EffectivePort(Port::kConsole), 5199);
    EXPECT_EQ(EffectivePort(Port::kWorker), honoured ? 41003 : 8086);
  }
  {
    ScopedTestPorts ports("shell=41001,worker=99999");
    // 99999 exceeds 65535 and voids the text, so shell keeps 18599 although its own item is valid.
    EXPECT_EQ(EffectivePort(Port::kShellHttp), 18599);
    EXPECT_EQ(EffectivePort(Port::kWorker), 8086);
  }
}

}  // namespace
}  // namespace ondrik::platform
