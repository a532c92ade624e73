// The main window's grant end to end: the probe page runs a table of calls
// that the grant admits or refuses, first on the shell HTTP server and again
// on the embedded page (the shell HTTP port, 18599 or the one in effect, held
// by the test), with fake xdg-open and gdbus recording what reaches the
// desktop; then the window goes to a page of another loopback port, which is
// refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using ondrik::shell::e2e::ProbeAsanOptions;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::ResultsServer;
using ondrik::shell::e2e::ShellHttpAddress;
using ondrik::shell::e2e::ShellHttpPort;
using ondrik::shell::e2e::StartWithStderrFile;
using ondrik::shell::e2e::TempXdgFolders;
using ondrik::shell::e2e::Xvfb;

constexpr auto kResultsWait = std::chrono::seconds(90);
constexpr auto kEventWait = std::chrono::seconds(30);

// One record per started program: its name, then one argument per line.
constexpr const char* kFakeProgram =
    "#!/bin/sh\n"
    "n=$(basename \"$0\")\n"
    "{ echo \"$n\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$ACL_RECORDS/$n.$$.tmp\"\n"
    "mv \"$ACL_RECORDS/$n.$$.tmp\" \"$ACL_RECORDS/$n.$$\"\n"
    "exit 0\n";

// The page on the other port: one call through the bridge, its answer
// posted to its own server.
constexpr const char* kOtherPage =
    R"(<!doctype html><meta charset="utf-8"><title>other</title><script>
'use strict';
async function main() {
  const shell = window.__ONDRIK_SHELL__;
  let line;
  if (!shell) line = 'bridge missing';
  else {
    try { line = 'ok ' + JSON.stringify(await shell.invoke('downloads_dir', {})); }
    catch (error) { line = 'error ' + error; }
  }
  fetch('/result', { method: 'POST', body: line });
}
main();
</script>)";

std::string AllRecords(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".tmp") continue;
    out += ReadFile(entry.path()) + "--\n";
  }
  return out;
}

// A listening socket on 127.0.0.1:port (a port that an earlier run left in
// TIME_WAIT is taken over); -1 when the port stays taken for 10 s.
int HoldPort(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(fd, 4) == 0)
      return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class E2eAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = xdg_.Root() / "home";
    fs::create_directories(home_ / "Downloads");
    std::ofstream(home_ / "Downloads" / "acl.txt") << "acl";
    bin_ = xdg_.Root() / "bin";
    records_ = xdg_.Root() / "records";
    fs::create_directories(bin_);
    fs::create_directories(records_);
    for (const char* name : {"xdg-open", "gdbus"}) {
      std::ofstream(bin_ / name) << kFakeProgram;
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
  }

  // The frame asks the probe page for the call table, and to go on to
  // `next` afterwards when it is not empty.
  static std::string FrameHtml(const std::string& next) {
    std::string html = ReadFile(SHELL_PROBE_FRAME_HTML);
    const std::string ready = "{ type: 'probe-frame:ready', lines }";
    size_t at = html.find(ready);
    if (at == std::string::npos) return "";
    html.replace(at, ready.size(),
                 "{ type: 'probe-frame:ready', lines, acl: { next: '" + next + "' } }");
    return html;
  }

  // Runs the probe once and checks the table's answers; `location` is the
  // page the table ran on.
  void RunTable(const std::string& next, const std::string& location) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
    ResultsServer server;
    const std::string frame = FrameHtml(next);
    ASSERT_FALSE(frame.empty());
    ASSERT_TRUE(server.Start(frame));
    std::map<std::string, std::string> values = xdg_.Variables();
    const char* path = std::getenv("PATH");
    values.insert({{"DISPLAY", xvfb.Display()},
                   {"ASAN_OPTIONS", ProbeAsanOptions()},
                   {"HOME", home_.string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"ACL_RECORDS", records_.string()},
                   {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    const auto env =
        ondrik::shell::e2e::EnvironmentWith(values, {"WAYLAND_DISPLAY", "USERPROFILE"});
    const fs::path stderr_file = xdg_.Root() / ("probe." + std::to_string(run_++) + ".stderr");
    auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
    ASSERT_TRUE(probe.ok()) << probe.error;
    auto report = server.Wait(kResultsWait);
    ASSERT_TRUE(report.has_value()) << ReadFile(stderr_file);
    EXPECT_NE(report->find("location -> " + location), std::string::npos) << *report;

    const std::string downloads = (home_ / "Downloads").string();
    const std::vector<std::string> expected = {
        "local_cap_invoke -> ok "
        "{\"ok\":true,\"outputUri\":\"file:///probe.mp4_korvel_render_m0.mp4\",\"error\":null}",
        "window.close -> error Command window.close not allowed by ACL",
        "menu.new -> error Command new not found",
        "open_path outside -> error Not allowed to open path /etc/hostname",
        "open_url https -> ok null",
        "open_url ftp -> error Not allowed to open url ftp://x",
        "open_path in Downloads -> ok null",
        "reveal in Downloads -> ok null",
        "acl done -> ok \"acl/done\"",
    };
    for (const std::string& line : expected) {
      const std::string quoted = nlohmann::json(line).dump();
      EXPECT_TRUE(server.WaitEvent(quoted, kEventWait).has_value())
          << "missing " << line << "\nstderr:\n"
          << ReadFile(stderr_file);
    }

    if (!next.empty()) {
      std::unique_lock<std::mutex> lock(other_mu_);
      EXPECT_TRUE(other_cv_.wait_for(lock, kEventWait, [&] { return !other_result_.empty(); }))
          << ReadFile(stderr_file);
      EXPECT_EQ(other_result_, "error Command downloads_dir not allowed by ACL");
    }
    probe.process.SendSignal(ondrik::platform::Signal::kTerminate);
    probe.process.Wait(20000);

    // What reached the desktop: the file and the https address, each once,
    // and the file shown through the file manager; nothing refused.
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string records;
    while (std::chrono::steady_clock::now() < wait_until) {
      records = AllRecords(records_);
      if (records.find("gdbus") != std::string::npos &&
          records.find("https://example.com/") != std::string::npos &&
          records.find("xdg-open\n" + downloads + "/acl.txt") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(records.find("xdg-open\n" + downloads + "/acl.txt\n"), std::string::npos) << records;
    EXPECT_NE(records.find("xdg-open\nhttps://example.com/\n"), std::string::npos) << records;
    EXPECT_NE(records.find("gdbus\ncall\n"), std::string::npos) << records;
    EXPECT_NE(records.find("acl.txt"), std::string::npos) << records;
    EXPECT_EQ(records.find("/etc/hostname"), std::string::npos) << records;
    EXPECT_EQ(records.find("ftp://"), std::string::npos) << records;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records_, ec)) fs::remove(entry.path(), ec);
  }

  TempXdgFolders xdg_;
  fs::path home_;
  fs::path bin_;
  fs::path records_;
  int run_ = 0;
  std::mutex other_mu_;
  std::condition_variable other_cv_;
  std::string other_result_;
};

TEST_F(E2eAcl, CallTableOnTheHttpServerThenARefusedPage) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kOtherPage, "text/html");
  });
  other.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(other_mu_);
    other_result_ = req.body;
    other_cv_.notify_all();
    res.status = 204;
  });
  // A free port: the test needs no particular one.
  const int other_port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(other_port, 0) << "no free loopback port";
  std::thread serving([&] { other.listen_after_bind(); });
  RunTable("http://127.0.0.1:" + std::to_string(other_port) + "/", ShellHttpAddress());
  other.stop();
  serving.join();
}

TEST_F(E2eAcl, CallTableOnTheEmbeddedPage) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  // The shell HTTP port held: the window stays on the embedded page.
  const int holder = HoldPort(ShellHttpPort());
  ASSERT_GE(holder, 0) << "127.0.0.1:" << ShellHttpPort() << " is taken";
  RunTable("", "ondrik://localhost/");
  ::close(holder);
}

}  // namespace
