/*
 * Tests the path of a custom-scheme link on a Linux desktop: the text of the desktop entry, the
 * picking of links out of program arguments, and registration as default handler. The first two
 * are plain string checks. The registration test runs the real xdg-mime, with the XDG data and
 * config folders pointed at a temporary root, and polls until the new entry is reported.
 */
#include "ondrik/webview/deep_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ondrik::webview {
namespace {

namespace fs = std::filesystem;

TEST(DeepLinkTest, DesktopEntryText) {
  EXPECT_EQ(DesktopEntryText("/opt/ondrik/quarn_desktop", "Desk\nline", {"sorvi", "quarn"}),
            "[Desktop Entry]\nType=Application\nName=Ondrik\nComment=Desk\\nline\n"
            "Exec=/opt/ondrik/quarn_desktop %u\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/sorvi;x-scheme-handler/quarn;\n");
  // Quoted only when a reserved character is present; the string value
  // escapes the quoting's backslashes once more.
  EXPECT_EQ(DesktopExecProgram("/opt/a b$/quarn_desktop"), "\"/opt/a b\\$/quarn_desktop\"");
  // Two layers of escaping apply: quoting turns $ into \$, then the entry's string value doubles
  // that backslash, giving \\$ in the file.
  EXPECT_NE(DesktopEntryText("/opt/a b$/quarn_desktop", "", {"sorvi"})
                .find("Exec=\"/opt/a b\\\\$/quarn_desktop\" %u\n"),
            std::string::npos);
  // A percent sign starts a field code such as %u in an Exec line, so a literal one is doubled.
  EXPECT_EQ(DesktopExecProgram("/opt/100%/q"), "/opt/100%%/q");
}

// Schemes match whole and without regard to case: "QUARN:x" is kept as typed, "sorvix:y" is not
// taken for "sorvi", and the order of the arguments is preserved.
TEST(DeepLinkTest, LinksOfTheSchemes) {
  EXPECT_EQ(
      DeepLinksIn({"/bin/q", "sorvi://open?id=1", "--flag", "QUARN:x", "sorvix:y", "http://a"},
                  {"sorvi", "quarn"}),
      (std::vector<std::string>{"sorvi://open?id=1", "QUARN:x"}));
}

// Returns an empty string when the pipe cannot be opened; otherwise the answer keeps its trailing
// newline, which the comparisons below include.
std::string Query(const std::string& scheme) {
  std::string out;
  if (FILE* pipe = ::popen(
          ("xdg-mime query default x-scheme-handler/" + scheme + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(DeepLinkTest, RegistrationMakesTheEntryTheDefaultHandler) {
  if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xdg-mime is not installed";
  std::string pattern = (fs::temp_directory_path() / "ondrik_deeplink_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so root may be taken from pattern only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // These variables can steer xdg-mime to desktop-specific tools, so they are cleared to make the
  // result independent of the session running the test.
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    ::unsetenv(name);
  }
  DeepLinkRegistration registration{"ondrik.test.links",
                                    "Test",
                                    "/opt/a b/quarn_desktop",
                                    {"sorvi", "quarn"},
                                    (root / "data").string()};
  ASSERT_TRUE(RegisterDeepLinks(registration).Ok());
  const fs::path entry = root / "data" / "applications" / "ondrik.test.links.desktop";
  ASSERT_TRUE(fs::exists(entry));
  // The handler may change only after RegisterDeepLinks has returned, hence polling for up to ten
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((Query("sorvi") != "ondrik.test.links.desktop\n" ||
          Query("quarn") != "ondrik.test.links.desktop\n") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Query("sorvi"), "ondrik.test.links.desktop\n");
  EXPECT_EQ(Query("quarn"), "ondrik.test.links.desktop\n");
  // An unchanged text is not written again.
  const auto written = fs::last_write_time(entry);
  // Leaves a gap so that a rewrite would show as a later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(RegisterDeepLinks(registration).Ok());
  EXPECT_EQ(fs::last_write_time(entry), written);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the second run of xdg-mime
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace ondrik::webview
