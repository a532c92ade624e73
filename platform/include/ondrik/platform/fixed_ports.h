// The three loopback ports the product fixes: the shell HTTP server's, the
// Customer Console's and the local worker's. Whatever binds, probes, frames
// or grants one of them takes the number from here.
//
// A build configured with ONDRIK_TEST_PORT_OVERRIDE=ON (the development and
// sanitizer presets) lets the environment variable ONDRIK_TEST_PORTS move
// them, so that tests can run on free ports beside a running shell or a
// second checkout's tests. A build configured without it never reads the
// variable: the ports are the fixed ones.
#ifndef ONDRIK_PLATFORM_FIXED_PORTS_H_
#define ONDRIK_PLATFORM_FIXED_PORTS_H_

#include <optional>
#include <string_view>

namespace ondrik::platform {

enum class FixedPort { kShellHttp, kConsole, kWorker };

inline constexpr int kShellHttpPort = 18599;
inline constexpr int kConsolePort = 5199;
inline constexpr int kWorkerPort = 8086;

inline constexpr const char* kTestPortsVariable = "ONDRIK_TEST_PORTS";

// The product's own number for `which`.
constexpr int DefaultPort(FixedPort which) {
  switch (which) {
    case FixedPort::kShellHttp:
      return kShellHttpPort;
    case FixedPort::kConsole:
      return kConsolePort;
    case FixedPort::kWorker:
      return kWorkerPort;
  }
  return 0;
}

// The number an override text gives `which`. The text is a comma-separated
// list of name=number items ("shell=41001,console=41002,worker=41003"; any
// subset, any order) with numbers 1..65535. Nothing when the text does not
// name `which`, and nothing for every port when any item is malformed,
// unknown or repeated, so that a mistyped override is never half applied.
std::optional<int> PortFromOverride(std::string_view text, FixedPort which);

// True when this build reads ONDRIK_TEST_PORTS.
bool TestPortOverrideHonoured();

// The port in effect: the override's number in a build that honours it and
// whose environment names `which`, else DefaultPort(which).
int EffectivePort(FixedPort which);

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_FIXED_PORTS_H_
