// The shell HTTP server over raw loopback sockets: a server on a free port
// with a fixture UI folder, the reveal route with a recording reveal, and
// the start-up search with a fake navigation.
#include "services/shell_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondrik::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the folders above the file first, and closes the stream at the end of the statement so
// the server sees the full content.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A client socket connected to 127.0.0.1:port.
class Client {
 public:
  // Connects at once and keeps the outcome for connected(), so the test decides how to report a
  // failure. The receive limit of 10 s ends a read from a server that neither answers nor closes.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  // The destructor closes the socket, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The server may have closed the connection already. Without MSG_NOSIGNAL such a send would
  // raise SIGPIPE and end the whole test program.
  void Send(const std::string& data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Closes the sending half only: the server sees the end of the input while the client can still
  // read an answer.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means that the server closed; a negative value is the time limit or a reset. Either
      // way, what has arrived so far is returned.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A complete request with Host as its one header. The target goes in exactly as given, so tests
// can send paths that a real client would tidy up first.
std::string Get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Keeps the blank line, whose four characters are the added 4, so the result can be compared with
// FileHead directly. The answer must contain a blank line, and the same goes for BodyOf.
std::string HeadOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}
std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The whole head is compared as text, so an added, dropped or reordered header fails the tests.
std::string FileHead(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

constexpr const char* kIndex = "<!doctype html><title>ui</title>";
constexpr const char* kScript = "console.log(1);";
// A refusal has no body and carries neither the cache nor the connection header of the other
// answers.
constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// Holds one server, the thread that runs it and the list of revealed paths. The reveal function is
// called while the server works and the tests read the list from their own thread, so mu_ guards
// it.
class ShellHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("shell_http_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    root_ = work_ / "ui";
    WriteText(root_ / "index.html", kIndex);
    WriteText(root_ / "assets" / "app.js", kScript);
    // The upper-case ending checks that the content type is chosen without regard to letter case.
    WriteText(root_ / "A.JS", kScript);
    WriteText(root_ / "noext", "x");
    WriteText(root_ / "style.css", "a{}");
    fs::create_directories(root_ / "guide");
    // Lies next to the root, not in it. It can be reached by climbing out with two dots or through
    // the link made below, and both must be refused.
    WriteText(work_ / "secret.txt", "secret");
    fs::create_symlink(work_ / "secret.txt", root_ / "link.txt");
    home_ = work_ / "home";
    fs::create_directories(home_ / "Downloads");
    // Copied into a string before HOME is changed, because the pointer from getenv may no longer
    // hold the old value after setenv.
    old_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }

  // The server is stopped first, so that it is no longer reading the folders or HOME while they
  // are being taken away.
  void TearDown() override {
    StopServer();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Port 0 lets the system pick a free port, which port() then reports, so test runs don't
  // collide.
  void StartServer(ShellHttpLimits limits = {}) {
    ShellHttpServer::Options options;
    options.root = root_.string();
    options.port = 0;
    options.limits = limits;
    // Takes the place of the file manager: it notes the path and reports success, so no program is
    // started.
    options.reveal = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      revealed_.push_back(path);
      return webview::OkStatus();
    };
    auto bound = ShellHttpServer::Bind(std::move(options));
    ASSERT_TRUE(bound) << bound.ErrorText();
    server_ = *bound;
    // The thread holds its own shared pointer, so the server lives at least until Serve returns.
    serving_ = std::thread([server = server_] { server->Serve(); });
  }

  // Stop makes Serve return, which lets the join finish, and the fixture's pointer is dropped
  // last. With no server there is no thread to join either, so tests that never called StartServer
  // pass through here unharmed.
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    serving_.join();
    server_.reset();
  }

  // Relies on the server closing the connection after its answer; otherwise the read would last
  // until the client's 10 s limit.
  std::string Ask(const std::string& request) {
    Client client(server_->port());
    EXPECT_TRUE(client.connected());
    client.Send(request);
    return client.ReadAll();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Returns a copy made under the lock, so the caller can look at it while the server is still
  // running.
  std::vector<std::string> Revealed() {
    std::lock_guard<std::mutex> lock(mu_);
    return revealed_;
  }

  fs::path work_, root_, home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<ShellHttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> revealed_;
};

TEST_F(ShellHttpTest, FilesAnswerWithTheirTypeAndEveryOtherPathWithTheUiPage) {
  StartServer();
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  struct Case {
    std::string request;
    std::string type;
    std::string body;
  };
  // A target that names no file gets the UI page with status 200, not a 404. The target is matched
  // literally: a query or a percent escape makes it a different name, so /assets/app.js?v=1 gives
  // the page and not the script. The last case has a header of 6000 characters and is still
  // served, since the request line alone picks the file.
  const std::vector<Case> cases = {
      {Get("/", Host()), html, kIndex},
      {Get("/assets/app.js", Host()), js, kScript},
      {Get("/assets/app.js?v=1", Host()), html, kIndex},  // the query is part of the name
      {Get("//index.html", Host()), html, kIndex},
      {Get("/guide", Host()), html, kIndex},            // a folder is no file
      {Get("/%61ssets/app.js", Host()), html, kIndex},  // names are not percent-decoded
      {Get("/A.JS", Host()), js, kScript},
      {Get("/noext", Host()), "application/octet-stream", "x"},
      {Get("/style.css", Host()), "text/css; charset=utf-8", "a{}"},
      {"GET\r\n\r\n", html, kIndex},                          // a one-word request line
      {"GET /\xff\xfe HTTP/1.1\r\n\r\n", html, kIndex},       // invalid UTF-8
      {"POST /assets/app.js HTTP/1.1\r\n\r\n", js, kScript},  // the method is not looked at
      {"GET /assets/app.js HTTP/1.1\r\nX: " + std::string(6000, 'a') + "\r\n\r\n", js, kScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string answer = Ask(c.request);
    EXPECT_EQ(HeadOf(answer), FileHead(c.type, c.body.size()));
    EXPECT_EQ(BodyOf(answer), c.body);
  }
}

// Leaving the root is answered with 403 instead of the UI page. The file exists in both cases, so
// the refusal is due to its place and not to a failed lookup; the link shows that the resolved
// target is what counts.
TEST_F(ShellHttpTest, PathsOutOfTheRootAreForbidden) {
  StartServer();
  EXPECT_EQ(Ask(Get("/../secret.txt", Host())), kForbidden);
  EXPECT_EQ(Ask(Get("/link.txt", Host())), kForbidden);  // a symbolic link out of the root
}

TEST_F(ShellHttpTest, EmptyOrSilentConnectionsGetNoAnswer) {
  ShellHttpLimits limits;
  limits.io_timeout_ms = 300;
  StartServer(limits);
  {
    Client client(server_->port());
    // Ends the input before a single byte was sent, which must not be taken for a request for the
    // UI page.
    client.CloseWrite();
    EXPECT_EQ(client.ReadAll(), "");
  }
  Client silent(server_->port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.ReadAll(), "");
  // The limit is 300 ms. Asking for at least 250 ms leaves some room for timing, yet still shows
  // that the server waited and didn't close at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ShellHttpTest, RevealRouteDecodesItsQueryAndAnswersJson) {
  StartServer();
  const std::string d = (home_ / "Downloads").string();
  // Names such as 100%.mp4 and %zz.mp4 hold a percent sign that starts no valid escape, and the
  // decoder has to keep it as it is.
  for (const char* name : {"a.mp4", "a b c.mp4", "\u4f60.mp4", "100%.mp4", "%zz.mp4"}) {
    WriteText(home_ / "Downloads" / name, "x");
  }
  struct Case {
    std::string target;
    std::string shown;
  };
  // Both + and %20 become a space, and %E4%BD%A0 becomes one character. For a repeated key the
  // last value that isn't empty counts, so filename=a.mp4 followed by an empty filename keeps
  // a.mp4. Unknown keys and bare words are ignored. The last two targets merely begin with the
  // route: they are still answered by it, but their query isn't read, so the Downloads folder is
  // shown.
  const std::vector<Case> cases = {
      {"/__sorvi/reveal-download", d},
      {"/__sorvi/reveal-download?path=&filename=a.mp4", d + "/a.mp4"},
      {"/__sorvi/reveal-download?filename=a+b%20c.mp4", d + "/a b c.mp4"},
      {"/__sorvi/reveal-download?filename=%E4%BD%A0.mp4", d + "/\u4f60.mp4"},
      {"/__sorvi/reveal-download?filename=100%.mp4", d + "/100%.mp4"},
      {"/__sorvi/reveal-download?filename=%zz.mp4", d + "/%zz.mp4"},
      {"/__sorvi/reveal-download?filename=x&filename=a.mp4&other=1&bare", d + "/a.mp4"},
      {"/__sorvi/reveal-download?filename=a.mp4&filename=",
       d + "/a.mp4"},  // an empty value sets nothing
      {"/__sorvi/reveal-downloadX?path=a", d},
      {"/__sorvi/reveal-download/x?filename=a.mp4", d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The path goes through the JSON library so that its quoting is right, while the rest is fixed
    // text, as the answer is compared byte for byte.
    const std::string body = "{\"ok\":true,\"path\":" + nlohmann::json(c.shown).dump() + "}";
    EXPECT_EQ(
        Ask(Get(c.target, Host())),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
  }
  // Exactly one reveal for each request, including those that end up showing the folder.
  EXPECT_EQ(Revealed().size(), cases.size());
}

TEST_F(ShellHttpTest, RevealFailureAnswers500WithTheErrorText) {
  StartServer();
  // Removed after the server has started, so the failure shows that the folder is looked up for
  // each request.
  fs::remove_all(home_ / "Downloads");
  // Here ok stands before error, which a sorted JSON object would turn round, so the body is
  // written out as text.
  const std::string body = "{\"ok\":false,\"error\":\"downloads_dir_unavailable\"}";
  EXPECT_EQ(
      Ask(Get("/__sorvi/reveal-download?filename=a.mp4",
              "localhost:" + std::to_string(server_->port()))),
      "HTTP/1.1 500 Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
          body);
}

TEST_F(ShellHttpTest, RevealRouteRefusesOtherSitesAndRunsNothing) {
  StartServer();
  const std::string port = std::to_string(server_->port());
  // Ends after the request line, so each case can add its own headers and the closing blank line.
  const std::string route = "GET /__sorvi/reveal-download?filename=a.mp4 HTTP/1.1\r\n";
  // Host must name this machine with the server's own port. Origin, if present, must be the
  // server's own, which rules out "null". Sec-Fetch-Site may be same-origin or none, but not
  // same-site. Header names are compared without regard to case when looking for repeats. The
  // padded head of over 5000 characters is refused here, although a plain file request with a
  // longer one is served.
  const std::vector<std::string> refused = {
      route + "Host: evil.example:" + port + "\r\n\r\n",
      route + "Host: 127.0.0.1:1\r\n\r\n",
      route + "\r\n",  // no Host at all
      route + "Host: 127.0.0.1:" + port + "\r\nOrigin: https://example.com\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-site\r\n\r\n",
      // A repeated header is refused whichever copy would pass.
      route + "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
          "\r\norigin: https://example.com\r\n\r\n",
      route + "Host: 127.0.0.1:" + port +
          "\r\nOrigin: https://example.com\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n",
      route + "Host: 127.0.0.1:" + port +
          "\r\nSec-Fetch-Site: same-origin\r\nSEC-FETCH-SITE: cross-site\r\n\r\n",
      route + "Host: 127.0.0.1:" + port +
          "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n\r\n",
      // A head longer than what is read: a second copy may lie beyond it.
      route + "Host: 127.0.0.1:" + port + "\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n",
  };
  for (const std::string& request : refused) EXPECT_EQ(Ask(request), kForbidden) << request;
  // The check comes before the reveal, so a refused request has no effect beyond its 403.
  EXPECT_TRUE(Revealed().empty());
  // Header names and the host name may be in any letter case, and localhost is as good as
  // 127.0.0.1.
  const std::vector<std::string> admitted = {
      route + "host: LOCALHOST:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
          "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
      route + "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: none\r\n\r\n",
  };
  for (const std::string& request : admitted) {
    // Searching backwards from position 0 can match nowhere but at the start, so this tests for
    // the status line as a prefix.
    EXPECT_EQ(Ask(request).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << request;
  }
  EXPECT_EQ(Revealed().size(), admitted.size());
}

// Clients that connect and send nothing, or part of a head, hold no serving
// thread: with 300 of them open (far more than the serving threads), the UI
// page still answers at once. At the head deadline the silent ones are
// closed without an answer and the partial ones answered from what came.
TEST_F(ShellHttpTest, IdleAndSlowConnectionsLeaveTheUiPageAnswering) {
  ShellHttpLimits limits;
  // Has to outlast the opening of 300 connections, the pause and the five timed requests;
  // otherwise the waiting connections would be gone before they could get in the way.
  limits.io_timeout_ms = 2000;
  // Far below the 300 open connections, so a server that gave each waiting client one of its
  // serving places would have none left for the page.
  limits.max_connections = 4;
  StartServer(limits);
  constexpr int kIdle = 150;
  constexpr int kSlow = 150;
  std::vector<std::unique_ptr<Client>> idle;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(slow.back()->connected());
    // Stops in the middle of the Host header, so the head is unfinished though the request line is
    // complete.
    slow.back()->Send("GET /assets/app.js HTTP/1.1\r\nHost: ");
  }
  // Gives the server time to take in all the connections before the timing starts.
  std::this_thread::sleep_for(200ms);
  // A slow client keeps sending a byte now and then.
  for (auto& client : slow) client->Send("1");

  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Ask(Get("/", Host()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(BodyOf(answer), kIndex);
    // Well below the deadline of 2000 ms: a page that had to wait for the stalled clients to be
    // dropped would miss this bound.
    EXPECT_LT(took, 100ms) << "round " << round << ": "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }

  // These reads wait for the deadline. The first and the last client of each group are checked, so
  // both ends of the queue are covered.
  EXPECT_EQ(idle.front()->ReadAll(), "");
  EXPECT_EQ(idle.back()->ReadAll(), "");
  // The request line had arrived in full, and that is enough to serve the script in spite of the
  // unfinished head.
  EXPECT_EQ(BodyOf(slow.front()->ReadAll()), kScript);
  EXPECT_EQ(BodyOf(slow.back()->ReadAll()), kScript);
}

// Uses the parent's folders but not its server: these tests call start_shell_http, which looks for
// a UI folder, binds, logs and navigates by itself.
class ShellHttpStartTest : public ShellHttpTest {
 protected:
  // None of the three folders exists yet, so each test creates just the candidates it needs. The
  // program folder lies deep enough for ../../../dist to stay inside the test's tree: from
  // a/b/c/bin it leads to a/dist. Navigation and log lines are recorded instead of carried out.
  ShellHttpStart Start() {
    ShellHttpStart start;
    start.resource_folder = (work_ / "res").string();
    start.program_folder = (work_ / "a" / "b" / "c" / "bin").string();
    start.dev_folder = (work_ / "dev").string();
    start.port = 0;
    start.navigate = [this] { ++navigations_; };
    start.log = [this](const std::string& line) { lines_.push_back(line); };
    return start;
  }
  int navigations_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ShellHttpStartTest, CandidatesInOrderAndTheFirstWithAnIndexServes) {
  ShellHttpStart start = Start();
  const fs::path bin = work_ / "a" / "b" / "c" / "bin";
  // The order is the order of preference. The fifth path keeps its dots, because candidates are
  // compared, and later logged, as built and not resolved.
  const std::vector<std::string> expected = {(work_ / "res" / "runtime" / "shell-ui").string(),
                                             (work_ / "res" / "shell-ui").string(),
                                             (bin / "resources" / "runtime" / "shell-ui").string(),
                                             (bin / "resources" / "shell-ui").string(),
                                             (bin / "../../../dist").string(),
                                             (work_ / "dev").string()};
  EXPECT_EQ(ShellUiCandidates(start), expected);
  ShellHttpStart no_program = start;
  no_program.program_folder.reset();
  // Without a program folder just the two resource candidates remain; the development folder drops
  // out as well.
  EXPECT_EQ(ShellUiCandidates(no_program),
            std::vector<std::string>(expected.begin(), expected.begin() + 2));

  // Candidates 4 (a folder holding index.html as a folder does not count), 5 and 6 exist.
  fs::create_directories(bin / "resources" / "shell-ui" / "index.html");
  WriteText(work_ / "a" / "dist" / "index.html", "five");
  WriteText(work_ / "dev" / "index.html", "six");
  auto server = start_shell_http(start);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(navigations_, 1);
  ASSERT_EQ(lines_.size(), 1u);
  // Index 4 is the fifth candidate. The line names the port actually bound, since port 0 was asked
  // for.
  EXPECT_EQ(lines_[0], "[shell-http] http://127.0.0.1:" + std::to_string(server->port()) +
                           "/ \u2190 " + expected[4]);
  Client client(server->port());
  // The Host has no port here, which the reveal route would refuse but the UI page accepts.
  client.Send(Get("/", "127.0.0.1"));
  EXPECT_EQ(BodyOf(client.ReadAll()), "five");
  // This server belongs to the test and not to the fixture, so TearDown would not stop it.
  server->Stop();
}

// The fixture's own ui folder is not among the candidates, so the search finds nothing. The result
// is then a null server, one log line and no navigation.
TEST_F(ShellHttpStartTest, NoUiFolderStaysOnTheEmbeddedUi) {
  auto server = start_shell_http(Start());
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(navigations_, 0);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "[shell-http] shell-ui not found \u2014 staying on asset protocol "
                        "(PNA may block :5199 iframe)"});
}

TEST_F(ShellHttpStartTest, PortHeldByAnotherProgramStaysOnTheEmbeddedUi) {
  // Asking for port 0 gives a free port, which stays occupied by this listener during the test, so
  // the later bind to the same number must fail.
  platform::ListenResult held = platform::ListenTcp("127.0.0.1", 0, 4);
  ASSERT_TRUE(held.ok());
  // Lets the folder search succeed, so that the bind is the step that fails.
  WriteText(work_ / "dev" / "index.html", "six");
  ShellHttpStart start = Start();
  start.port = held.port;
  auto server = start_shell_http(start);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(navigations_, 0);
  // Tells this case from the one without a folder: the line names the port and gives the system's
  // own error text.
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "[shell-http] bind :" + std::to_string(held.port) +
                        " failed (Address already in use); staying on asset protocol"});
}

}  // namespace
}  // namespace ondrik::shell
