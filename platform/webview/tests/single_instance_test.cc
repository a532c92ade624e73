#include "ondrik/webview/single_instance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ondrik/platform/process.h"

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::webview {
namespace {

namespace fs = std::filesystem;
using platform::IoStatus;
using platform::Stream;

// The shared temporary folder, under the names these tests use.
class TempFolder : public test_support::TempDir {
 public:
  TempFolder() : TempDir("ondrik_instance_") {}
  const fs::path& Path() const { return path(); }
};

std::vector<std::string> EnvFor(const fs::path& runtime, int count) {
  std::vector<std::string> env;
  for (const std::string& entry : platform::CurrentEnvironment()) {
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("ONDRIK_INSTANCE_", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env.push_back("ONDRIK_INSTANCE_ID=ondrik.test.app");
  env.push_back("ONDRIK_INSTANCE_COUNT=" + std::to_string(count));
  return env;
}

// Reads the child's stdout until `until` appears, it closes or 10 s pass.
std::string ReadUntil(platform::Process& process, std::string& buffer, const std::string& until) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char chunk[4096];
  while (buffer.find(until) == std::string::npos && process.IsOpen(Stream::kStdout) &&
         std::chrono::steady_clock::now() < deadline) {
    process.Poll(100, false);
    auto r = process.Read(Stream::kStdout, chunk, sizeof chunk);
    if (r.status == IoStatus::kOk) buffer.append(chunk, r.bytes);
  }
  size_t at = buffer.find(until);
  if (at == std::string::npos) return {};
  std::string line = buffer.substr(0, at + until.size());
  buffer.erase(0, at + until.size());
  return line;
}

struct Probe {
  platform::Process process;
  std::string buffer;
};

Probe StartPrimary(const fs::path& runtime, int count) {
  platform::SpawnOptions options;
  options.argv = {ONDRIK_INSTANCE_PROBE};
  options.env = EnvFor(runtime, count);
  options.stdout_mode = platform::StdioMode::kPipe;
  auto started = platform::Spawn(options);
  EXPECT_TRUE(started.ok());
  Probe probe{std::move(started.process), {}};
  EXPECT_EQ(ReadUntil(probe.process, probe.buffer, "\n"), "primary\n");
  return probe;
}

// A later launch with these arguments in cwd; its exit code and time.
int Launch(const fs::path& runtime, std::vector<std::string> args, const fs::path& cwd,
           std::chrono::milliseconds* took = nullptr) {
  platform::SpawnOptions options;
  options.argv = {ONDRIK_INSTANCE_PROBE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = EnvFor(runtime, 1);
  options.working_dir = cwd.string();
  options.stdout_mode = platform::StdioMode::kNull;
  const auto start = std::chrono::steady_clock::now();
  auto started = platform::Spawn(options);
  if (!started.ok()) return -1;
  auto status = started.process.Wait(10000);
  if (took)
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return status ? status->ShellCode() : -1;
}

TEST(SingleInstanceTest, LaterLaunchesReachThePrimary) {
  TempFolder runtime;
  const fs::path odd_cwd = runtime.Path() / "cw\xfe";
  fs::create_directories(odd_cwd);
  Probe primary = StartPrimary(runtime.Path(), 2);

  std::chrono::milliseconds took{};
  EXPECT_EQ(Launch(runtime.Path(),
                   {"sorvi://open?id=1",
                    "a\xff"
                    "b",
                    ""},
                   odd_cwd, &took),
            0);
  EXPECT_LT(took.count(), 2000);
  auto first = ParseInstanceMessage(ReadUntil(primary.process, primary.buffer, "\n"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->argv, (std::vector<std::string>{ONDRIK_INSTANCE_PROBE, "sorvi://open?id=1",
                                                   "a\xef\xbf\xbd"
                                                   "b",
                                                   ""}));
  EXPECT_EQ(first->cwd, (runtime.Path() / "cw\xef\xbf\xbd").string());

  // An oversized message is dropped without an answer; the primary serves on.
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime.Path() / "ondrik.test.app.instance").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string big =
        "{\"argv\":[\"" + std::string(kMaxInstanceMessage + 10, 'x') + "\"],\"cwd\":\"/\"}\n";
    (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    char answer[8] = {};
    EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
    ::close(fd);
  }

  EXPECT_EQ(Launch(runtime.Path(), {}, runtime.Path()), 0);
  auto second = ParseInstanceMessage(ReadUntil(primary.process, primary.buffer, "\n"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->argv, (std::vector<std::string>{ONDRIK_INSTANCE_PROBE}));
  auto status = primary.process.Wait(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), 0);
}

TEST(SingleInstanceTest, StaleSocketFileIsReplaced) {
  TempFolder runtime;
  const std::string path = (runtime.Path() / "ondrik.test.app.instance").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, nobody listens
  Probe primary = StartPrimary(runtime.Path(), 1);
  EXPECT_EQ(Launch(runtime.Path(), {"quarn:x"}, runtime.Path()), 0);
  auto got = ParseInstanceMessage(ReadUntil(primary.process, primary.buffer, "\n"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->argv.back(), "quarn:x");
}

TEST(SingleInstanceTest, ListenerOfAnotherUserIsIgnored) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempFolder runtime;
  const std::string path = (runtime.Path() / "ondrik.test.app.instance").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    if (::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  InstanceOptions options;
  options.identifier = "ondrik.test.app";
  options.runtime_dir = runtime.Path().string();
  ::testing::internal::CaptureStderr();
  InstanceClaim claim = ClaimInstance(options, InstanceLaunch{{"/x"}, "/"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(claim.role, InstanceRole::kPrimary) << claim.error;
  EXPECT_NE(err.find("ignoring the listener of another user (uid " +
                     std::to_string(nobody->pw_uid) + ")"),
            std::string::npos)
      << err;
  if (claim.listener >= 0) ::close(claim.listener);
}

TEST(SingleInstanceTest, MessageReading) {
  const InstanceLaunch launch{{"/bin/app", "sorvi://x"}, "/home"};
  EXPECT_EQ(InstanceMessageText(launch),
            "{\"argv\":[\"/bin/app\",\"sorvi://x\"],\"cwd\":\"/home\"}\n");
  EXPECT_EQ(ParseInstanceMessage("{\"argv\":[\"/bin/app\",\"sorvi://x\"],\"cwd\":\"/home\"}"),
            launch);
  for (const char* bad :
       {"", "not json", "[]", "{\"argv\":[1],\"cwd\":\"/\"}", "{\"argv\":\"a\",\"cwd\":\"/\"}",
        "{\"argv\":[\"a\"]}", "{\"argv\":[\"a\"],\"cwd\":5}"}) {
    EXPECT_EQ(ParseInstanceMessage(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ondrik::webview
