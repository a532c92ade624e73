/*
 * Tests the hand-over between launches of one application over a Unix socket in a private runtime
 * folder. The helpers run a probe program: StartPrimary waits until it reports itself primary,
 * Launch runs it again, and ReadUntil picks the forwarded launch from the primary's output as one
 * JSON line. Two tests claim the instance within the test process instead, to meet a listener of
 * another user and to time the main loop. The primary has to be up before a later launch starts,
 * or that launch could take the role itself.
 */
#include "ondrik/webview/single_instance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Inherited values of the same names are dropped first, since two entries for one name would leave
// it open which the child reads. With its own runtime folder the probe cannot meet an instance
// outside the test.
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
  // Text left over from an earlier call may already hold the marker, in which case nothing is
  // read. Polling in short steps lets the deadline be checked while the child is silent.
  while (buffer.find(until) == std::string::npos && process.IsOpen(Stream::kStdout) &&
         std::chrono::steady_clock::now() < deadline) {
    process.Poll(100, false);
    auto r = process.Read(Stream::kStdout, chunk, sizeof chunk);
    if (r.status == IoStatus::kOk) buffer.append(chunk, r.bytes);
  }
  size_t at = buffer.find(until);
  if (at == std::string::npos) return {};
  std::string line = buffer.substr(0, at + until.size());
  // One read can bring several lines; what follows the marker stays in buffer for the next call.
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
  // Also the point of synchronisation: once this line is out, the role is taken and later launches
  // may start.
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
  // -1 stands for a failed start and for running out of time, so neither passes for exit code 0.
  if (!started.ok()) return -1;
  auto status = started.process.Wait(10000);
  if (took)
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return status ? status->ShellCode() : -1;
}

TEST(SingleInstanceTest, LaterLaunchesReachThePrimary) {
  TempFolder runtime;
  // The byte FE is allowed in a Linux file name but is never valid UTF-8, which JSON text needs.
  // The receiver is expected to see U+FFFD, bytes EF BF BD, in its place.
  const fs::path odd_cwd = runtime.Path() / "cw\xfe";
  fs::create_directories(odd_cwd);
  Probe primary = StartPrimary(runtime.Path(), 2);

  std::chrono::milliseconds took{};
  // The second literal is split because \xffb would be read as one hexadecimal escape.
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
    // Ten characters over the limit even before the JSON around them is counted. The primary may
    // close while this is being sent; MSG_NOSIGNAL then gives an error return where SIGPIPE would
    // end the test.
    std::string big =
        "{\"argv\":[\"" + std::string(kMaxInstanceMessage + 10, 'x') + "\"],\"cwd\":\"/\"}\n";
    (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    char answer[8] = {};
    // 0 is an orderly close and a negative value an error such as a reset; either way no answer
    // came.
    EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
    ::close(fd);
  }

  EXPECT_EQ(Launch(runtime.Path(), {}, runtime.Path()), 0);
  auto second = ParseInstanceMessage(ReadUntil(primary.process, primary.buffer, "\n"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->argv, (std::vector<std::string>{ONDRIK_INSTANCE_PROBE}));
  // The probe was given a count of 2 and ends after two launches; had the dropped message been
  // counted, it would have ended before the second.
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
  // bind creates the file and close leaves it behind. A new bind to that path fails while the file
  // exists, so the primary has to remove it first.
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
    // The order matters: bind is done with root's rights in the folder, setgid comes before setuid
    // because the right to change groups goes with root, and listen comes last because Linux
    // reports the listener's user as it was at listen.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    if (::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // The byte is sent after listen, so the claim below meets a live listener and not a stale file.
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

// Returns a connected socket the caller closes, or -1. SOCK_CLOEXEC keeps it out of the probe that
// Launch starts; an inherited copy would hold the connection open after close here.
int ConnectTo(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The running instance with 20 clients that connect and send nothing: the
// main loop still answers a call handed to it (as the bridge's replies are)
// within 100 ms, and with them still connected a later launch is taken at
// once. Each side logs one line for the hand-over.
TEST(SingleInstanceTest, StalledClientsBlockNeitherTheLoopNorALaterLaunch) {
  TempFolder runtime;
  InstanceOptions options;
  options.identifier = "ondrik.test.app";
  options.runtime_dir = runtime.Path().string();
  InstanceClaim claim = ClaimInstance(options, InstanceLaunch{{"/first"}, "/"});
  ASSERT_EQ(claim.role, InstanceRole::kPrimary) << claim.error;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<InstanceLaunch> received;
  ::testing::internal::CaptureStderr();
  auto server = ServeInstance(claim.listener, [&](InstanceLaunch launch) {
    received.push_back(std::move(launch));
    g_main_loop_quit(loop);
  });

  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectTo(runtime.Path() / "ondrik.test.app.instance");
    ASSERT_GE(fd, 0) << i;
    stalled.push_back(fd);
  }

  // Calls handed to the loop from another thread, timed from hand-off to run.
  struct Timing {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> waits;
  } timing;
  struct Posted {
    Timing* timing;
    std::chrono::steady_clock::time_point at;
  };
  std::thread caller([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // g_idle_add may be called from any thread and runs the callback on the loop. A C function
      // pointer allows no captures, so all it needs comes through data; unique_ptr frees that, and
      // G_SOURCE_REMOVE keeps the call from running again on freed memory.
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
            std::lock_guard<std::mutex> lock(posted->timing->mu);
            posted->timing->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - posted->at));
            return G_SOURCE_REMOVE;
          },
          new Posted{&timing, std::chrono::steady_clock::now()});
    }
    // Five of the stalled clients give up; 15 stay while a later launch comes.
    for (int i = 0; i < 5; ++i) ::close(stalled[static_cast<size_t>(i)]);
    std::chrono::milliseconds took{};
    // Launch blocks until the probe exits, so it runs on this thread while the loop stays free to
    // serve it.
    const int code = Launch(runtime.Path(), {"sorvi://open?id=7"}, runtime.Path(), &took);
    EXPECT_EQ(code, 0);
    EXPECT_LT(took.count(), 2000);
  });
  // Ends the loop if no launch arrives; the size check on received then fails instead of the test
  // hanging.
  const guint guard = g_timeout_add_seconds(
      15,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  // After the join this thread can queue no more calls, so the drain that follows gets the rest of
  // the ten.
  caller.join();
  // Let the idle calls still queued run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_source_remove(guard);
  // The callback refers to received and loop, so the server goes before loop is released and
  // before its listener is closed.
  server.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_main_loop_unref(loop);
  // The caller thread closed the first five; closing those numbers again could hit a descriptor
  // opened since.
  for (size_t i = 5; i < stalled.size(); ++i) ::close(stalled[i]);
  ::close(claim.listener);

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].argv,
            (std::vector<std::string>{ONDRIK_INSTANCE_PROBE, "sorvi://open?id=7"}));
  ASSERT_EQ(timing.waits.size(), 10u);
  for (auto wait : timing.waits) EXPECT_LT(wait.count(), 100);
  EXPECT_NE(err.find("[single-instance] received a launch from process "), std::string::npos)
      << err;
}

// The later launch's own line says where it went.
TEST(SingleInstanceTest, HandOverIsLogged) {
  TempFolder runtime;
  Probe primary = StartPrimary(runtime.Path(), 1);
  platform::SpawnOptions options;
  options.argv = {ONDRIK_INSTANCE_PROBE, "quarn:y"};
  options.env = EnvFor(runtime.Path(), 1);
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto started = platform::Spawn(options);
  ASSERT_TRUE(started.ok());
  std::string err;
  char chunk[4096];
  // Empties the pipe to its end before waiting, so a full pipe cannot block the child. After
  // kWouldBlock the loop polls again; other results without data end it.
  while (started.process.IsOpen(Stream::kStderr)) {
    started.process.Poll(100, false);
    auto r = started.process.Read(Stream::kStderr, chunk, sizeof chunk);
    if (r.status == IoStatus::kOk) err.append(chunk, r.bytes);
    if (r.status != IoStatus::kOk && r.status != IoStatus::kWouldBlock) break;
  }
  auto status = started.process.Wait(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), 0);
  EXPECT_EQ(err, "[single-instance] handed the launch to the running instance at " +
                     (runtime.Path() / "ondrik.test.app.instance").string() + "\n");
  EXPECT_TRUE(ParseInstanceMessage(ReadUntil(primary.process, primary.buffer, "\n")).has_value());
}

TEST(SingleInstanceTest, MessageReading) {
  const InstanceLaunch launch{{"/bin/app", "sorvi://x"}, "/home"};
  EXPECT_EQ(InstanceMessageText(launch),
            "{\"argv\":[\"/bin/app\",\"sorvi://x\"],\"cwd\":\"/home\"}\n");
  EXPECT_EQ(ParseInstanceMessage("{\"argv\":[\"/bin/app\",\"sorvi://x\"],\"cwd\":\"/home\"}"),
            launch);
  // Wrong shapes give no value, not a partly filled launch: text that is no JSON object, a number
  // inside argv or a bare string for it, a missing or numeric cwd.
  for (const char* bad :
       {"", "not json", "[]", "{\"argv\":[1],\"cwd\":\"/\"}", "{\"argv\":\"a\",\"cwd\":\"/\"}",
        "{\"argv\":[\"a\"]}", "{\"argv\":[\"a\"],\"cwd\":5}"}) {
    EXPECT_EQ(ParseInstanceMessage(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ondrik::webview
