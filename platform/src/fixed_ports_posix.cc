/*
 * Resolves the port number for a FixedPort, letting an environment variable replace the default
 * only in builds that define ONDRIK_TEST_PORT_OVERRIDE. EffectivePort hands the variable's text to
 * PortFromOverride, which splits it into name=number items and checks them with PortNamed and
 * PortNumber. Text that is malformed or does not name the wanted port yields nothing, and the
 * default applies.
 */
#include "ondrik/platform/fixed_ports.h"

#include <cstdlib>

namespace ondrik::platform {
namespace {

std::optional<FixedPort> PortNamed(std::string_view name) {
  if (name == "shell") return FixedPort::kShellHttp;
  if (name == "console") return FixedPort::kConsole;
  if (name == "worker") return FixedPort::kWorker;
  return std::nullopt;
}

std::optional<int> PortNumber(std::string_view digits) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow; "00080" passes
  // as 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> PortFromOverride(std::string_view text, FixedPort which) {
  std::optional<int> found;
  bool seen[3] = {false, false, false};
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // trailing comma
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::optional<FixedPort> port = PortNamed(item.substr(0, equals));
    const std::optional<int> number = PortNumber(item.substr(equals + 1));
    if (!port || !number) return std::nullopt;
    // The enumerator's value is the index, so the three ports must stay numbered 0 to 2.
    bool& named = seen[static_cast<int>(*port)];
    if (named) return std::nullopt;
    named = true;
    // No early return here: a later bad item must still void the whole text, so
    // "shell=8080,console=x" gives nothing even for the shell.
    if (*port == which) found = number;
  }
  return found;
}

bool TestPortOverrideHonoured() {
#ifdef ONDRIK_TEST_PORT_OVERRIDE
  return true;
#else
  return false;
#endif
}

int EffectivePort(FixedPort which) {
  if (TestPortOverrideHonoured()) {
    if (const char* text = std::getenv(kTestPortsVariable)) {
      if (std::optional<int> port = PortFromOverride(text, which)) return *port;
    }
  }
  return DefaultPort(which);
}

}  // namespace ondrik::platform
