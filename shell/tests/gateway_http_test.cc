#include "commands/gateway_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "lib/text_codecs.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackServer;

TEST(GatewayUrlTest, LocalOrLanTable) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"http://192.168.1.20:8080/api", true},
      {"HTTPS://LOCALHOST/x", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:9000/", true},
      {"http://[0::1]/", true},
      {"http://10.0.0.1/", true},
      {"http://0x0a.0.0.1/", true},
      {"http://2130706433/", true},
      {"http://user@10.0.0.1/", true},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://172.16.0.5/", false},
      {"http://127.0.0.2/", false},
      {"http://10.example.com/", false},
      {"http://10.attacker.example/", false},
      {"http://192.168.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://10.0.0.1@example.com/", false},
      {"http://[fe80::1%25eth0]/", false},
      {"ftp://10.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"10.0.0.1/x", false},
      {"", false},
      {"http://", false},
      {"http://example.com/", false},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(is_local_or_lan_url(url), want) << url;
}

TEST(GatewayCodecsTest, Base64) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\x01\x02", 2), "AQI="},
      {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(Base64Encode(bytes), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.Ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Decoding is strict. In "AQJ=" the J is 001001, and its last two bits belong to no byte, so
  // they must be zero as in I, 001000. Byte 61 is the pad sign, refused when data follows it or
  // when there are more than two. The length is checked first: "Zm9v" plus a newline is reported
  // as length 5, not as a bad byte.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"AQI", "invalid Base64: length 3 is not a multiple of 4"},
      {"AQJ=", "invalid Base64: non-zero trailing bits"},
      {"Zh==", "invalid Base64: non-zero trailing bits"},
      {"Zg=a", "invalid Base64: byte 61 at offset 2"},
      {"Z===", "invalid Base64: byte 61 at offset 1"},
      {"Zm 9", "invalid Base64: byte 32 at offset 2"},
      {"Zm9v\n", "invalid Base64: length 5 is not a multiple of 4"},
  };
  for (const auto& [text, error] : bad) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.Ok()) << text;
    EXPECT_EQ(decoded.ErrorText(), error);
  }
}

TEST(GatewayCodecsTest, CharsetOfMediaType) {
  // The parameter name matches in any case, while the value keeps its own; quotes are removed and
  // escapes inside them resolved. An empty value, or a type that is not a well-formed type/subtype
  // pair, yields no charset at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"text/plain; charset=gbk", "gbk"},
      {"text/plain;charset=\"Shift_JIS\"", "Shift_JIS"},
      {"text/html; q=1; CHARSET=utf-16le ; x=y", "utf-16le"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=", std::nullopt},
      {"text/plain", std::nullopt},
      {"text; charset=gbk", std::nullopt},
      {"text/pl ain; charset=gbk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, want] : rows) EXPECT_EQ(MediaTypeCharset(type), want) << type;
  // Labels are trimmed and matched without regard to case, then mapped to the encoding used for
  // decoding, which can differ from the label: Latin1 becomes windows-1252 and plain utf-16 means
  // little-endian.
  EXPECT_EQ(EncodingForLabel(" Latin1 "), "windows-1252");
  EXPECT_EQ(EncodingForLabel("x-gbk"), "GBK");
  EXPECT_EQ(EncodingForLabel("sjis"), "Shift_JIS");
  EXPECT_EQ(EncodingForLabel("utf-16"), "UTF-16LE");
  EXPECT_EQ(EncodingForLabel("klingon"), std::nullopt);
}

TEST(GatewayCodecsTest, BodyDecoding) {
  const std::string gbk_hello = "\xc4\xe3\xba\xc3";  // 你好 in GBK
  struct Row {
    std::string body;
    std::optional<std::string> type;
    std::string want;
  };
  // A byte order mark beats the declared charset: FF FE 61 00 62 00 is "ab" even when labelled
  // gbk. No charset, or an unknown one, means UTF-8. Malformed input becomes U+FFFD instead of an
  // error, as for the lone surrogate D800, and iso-2022-kr turns the whole body into a single
  // U+FFFD. The first BOM literal is split because "\xfea" would be read as one hex escape.
  const std::vector<Row> rows = {
      {gbk_hello, "text/plain; charset=gbk", "你好"},
      {gbk_hello, "text/plain; charset=gb2312", "你好"},
      {std::string("\xff\xfe"
                   "a\0b\0",
                   6),
       "text/plain; charset=gbk", "ab"},
      {std::string("\xfe\xff\0a\xd8\x3d\xde\x00", 8), std::nullopt, "a\xf0\x9f\x98\x80"},
      {"\xef\xbb\xbfok", "text/plain; charset=gbk", "ok"},
      {"a\xffz", std::nullopt, "a\xef\xbf\xbdz"},
      {"a\xffz", "text/plain; charset=klingon", "a\xef\xbf\xbdz"},
      {"\x82\xa0", "text/plain; charset=shift_jis", "あ"},
      {"\xe9", "text/plain; charset=iso-8859-1", "é"},
      {std::string("\x81", 1), "text/plain; charset=gbk", "\xef\xbf\xbd"},
      {std::string("a\0\x00\xd8", 4), "text/plain; charset=utf-16le", "a\xef\xbf\xbd"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xef\xbf\xbd"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message by the text it expected.
    SCOPED_TRACE(row.want);
    EXPECT_EQ(DecodeBodyText(row.body, row.type), row.want);
  }
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // The kernel completes handshakes for a listening socket without any accept(), so a client
  // connects and then waits, which leads to a timeout and not to a refused connection.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves port 0, which asks the kernel for any free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // Only getsockname can tell which port bind was given; it arrives in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using Headers = std::map<std::string, std::string>;

// An argument left out stays nullopt, which is not the same as empty: without a method the request
// is a GET, while "" is refused as a bad method.
GatewayHttpRequest Req(std::string url, std::optional<std::string> method = std::nullopt,
                       std::optional<Headers> headers = std::nullopt,
                       std::optional<std::string> body = std::nullopt,
                       std::optional<std::string> body_base64 = std::nullopt,
                       std::optional<bool> response_base64 = std::nullopt) {
  GatewayHttpRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.body_base64 = std::move(body_base64);
  request.response_base64 = response_base64;
  return request;
}

// Each test gets fresh servers and a fresh hit counter. The handlers run on server threads, hence
// the atomic counter.
class GatewayHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.Server();
    // One request per connection, so no server thread is left waiting on an idle one.
    s.set_keep_alive_max_count(1);
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // The body goes back as Base64 because dump() throws on bytes that are not UTF-8. A header
      // that was not sent shows up as "".
      json seen = {{"method", req.method},
                   {"body", Base64Encode(req.body)},
                   {"contentType", req.get_header_value("Content-Type")},
                   {"x", req.get_header_value("X-Test")}};
      res.set_content(seen.dump(), "application/json");
    });
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      json seen = {{"method", req.method},
                   {"body", Base64Encode(req.body)},
                   {"contentType", req.get_header_value("Content-Type")},
                   {"x", req.get_header_value("X-Test")}};
      res.set_content(seen.dump(), "application/json");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    s.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xc4\xe3\xba\xc3", "text/plain; charset=gbk");
    });
    s.Get("/bom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=gbk");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    s.Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
      // set_header adds instead of replacing, so both cookies go out as separate header lines.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_header("X-Latin", "caf\x80");
      res.set_header("X-Tab", "a\tb");
      res.set_content("ok", "text/plain");
    });
    s.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    s.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    s.Put("/moved307", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      // Relative on purpose: "echo" resolved against /moved307 gives /echo.
      res.set_header("Location", "echo");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    s.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The port is read when the request comes in, since `other` has none until it is started
      // below.
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(other.Port()) + "/echo");
    });
    other.Server().Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
      ++other_hits;
      res.set_content("other", "text/plain");
    });
    // Started only after the routes are in place, because the server's threads read the route
    // tables while it runs.
    port = server.Start();
    other.Start();
  }

  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // A failure is recorded without ending the test, and the empty response returned in its place
  // keeps the caller from reading a value that is not there.
  GatewayHttpResponse Ok(GatewayHttpRequest request, GatewaySettings settings = {}) {
    auto answer = gateway_http_request(request, settings);
    EXPECT_TRUE(answer.Ok()) << (answer.Ok() ? "" : answer.ErrorText());
    return answer.Ok() ? *answer : GatewayHttpResponse{};
  }

  // Returns "" when the request unexpectedly succeeds, so the caller's comparison with an error
  // text fails as well.
  std::string Fails(GatewayHttpRequest request, GatewaySettings settings = {}) {
    auto answer = gateway_http_request(request, settings);
    EXPECT_FALSE(answer.Ok());
    return answer.Ok() ? std::string() : answer.ErrorText();
  }

  LoopbackServer server;
  LoopbackServer other;
  std::atomic<int> other_hits{0};
  int port = 0;
};

TEST_F(GatewayHttpTest, MethodBodyAndHeaders) {
  auto get = Ok(Req(Url("/echo"), std::nullopt, Headers{{"X-Test", "v"}}));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(json::parse(get.body),
            json({{"method", "GET"}, {"body", ""}, {"contentType", ""}, {"x", "v"}}));
  // The Base64 form is absent unless the request asks for it; header names in the answer are lower
  // case whatever the server sent.
  EXPECT_EQ(get.body_base64, std::nullopt);
  EXPECT_EQ(get.headers.at("content-type"), "application/json");

  // "YT0x" is "a=1". The empty contentType shows that no form type is added on the caller's
  // behalf.
  auto post = Ok(Req(Url("/echo"), "POST", std::nullopt, "a=1"));
  EXPECT_EQ(json::parse(post.body),
            json({{"method", "POST"}, {"body", "YT0x"}, {"contentType", ""}, {"x", ""}}));

  // With both bodies given, body_base64 wins: the server sees the bytes 01 02 and nothing of
  // "ignored".
  auto base64 = Ok(
      Req(Url("/echo"), "POST", Headers{{"Content-Type", "application/x-raw"}}, "ignored", "AQI="));
  EXPECT_EQ(
      json::parse(base64.body),
      json(
          {{"method", "POST"}, {"body", "AQI="}, {"contentType", "application/x-raw"}, {"x", ""}}));

  auto put = Ok(Req(Url("/echo"), "PUT", std::nullopt, "x"));
  EXPECT_EQ(put.body, "PUT:x");
}

TEST_F(GatewayHttpTest, ResponseBodies) {
  auto empty = Ok(Req(Url("/empty"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(empty.body, "");
  // Asked for and empty gives "", not nullopt, so the caller can tell an empty body from a form it
  // did not request.
  EXPECT_EQ(empty.body_base64, "");
  auto bytes = Ok(Req(Url("/gbk"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true));
  // These are the raw bytes C4 E3 BA C3 as received, before the charset is applied; the text form
  // below is decoded from GBK.
  EXPECT_EQ(bytes.body_base64, "xOO6ww==");
  EXPECT_EQ(Ok(Req(Url("/gbk"))).body, "你好");
  EXPECT_EQ(Ok(Req(Url("/bom"))).body, "hi");
}

TEST_F(GatewayHttpTest, HeadersAndStatus) {
  auto answer = Ok(Req(Url("/cookies")));
  // The answer holds one value per name, and the last of several wins. A value with a byte like
  // 0x80 drops its header entirely, while a tab is kept.
  EXPECT_EQ(answer.headers.at("set-cookie"), "b=2");
  EXPECT_EQ(answer.headers.count("x-latin"), 0u);
  EXPECT_EQ(answer.headers.at("x-tab"), "a\tb");
  auto failed = Ok(Req(Url("/fail")));
  // An HTTP error status is still an answer; only a request that could not be made or completed
  // counts as a failure.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "broken");
}

TEST_F(GatewayHttpTest, Redirects) {
  // 302 after POST: the same server's /echo, now with GET and no body.
  auto moved = Ok(Req(Url("/moved"), "POST", Headers{{"Content-Type", "text/plain"}}, "a"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(json::parse(moved.body),
            json({{"method", "GET"}, {"body", ""}, {"contentType", ""}, {"x", ""}}));
  // 307 keeps the method and body.
  EXPECT_EQ(Ok(Req(Url("/moved307"), "PUT", std::nullopt, "kept")).body, "PUT:kept");
  // Another port is another origin: answered as it came.
  auto away = Ok(Req(Url("/away")));
  EXPECT_EQ(away.status, 302);
  EXPECT_EQ(other_hits.load(), 0);
  // At most five redirects are followed.
  auto loop = Ok(Req(Url("/loop")));
  // The first request and five followed redirects make six; the sixth 302 is handed back as a
  // normal answer with its Location, not as an error.
  EXPECT_EQ(loop.status, 302);
  EXPECT_EQ(loop.headers.at("location"), "/loop");
}

TEST_F(GatewayHttpTest, ProxyVariablesAreNotUsed) {
  LoopbackServer proxy;
  std::atomic<int> proxied{0};
  // Runs before route matching, so a request is counted whatever its path or URL form.
  proxy.Server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.Start());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, address.c_str(), 1);
  }
  // The answer is kept and the variables are removed before anything is asserted. They belong to
  // the whole process, and an ASSERT that returned early would leave them set for later tests.
  auto answer = gateway_http_request(Req(Url("/gbk")));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  ASSERT_TRUE(answer.Ok()) << answer.ErrorText();
  EXPECT_EQ(answer->body, "你好");
  EXPECT_EQ(proxied.load(), 0);
}

TEST_F(GatewayHttpTest, Failures) {
  EXPECT_EQ(Fails(Req(Url("/echo"), "GE T")), "bad method GE T");
  EXPECT_EQ(Fails(Req(Url("/echo"), "")), "bad method ");
  // The Base64 body is checked even though a plain body is present as well.
  EXPECT_EQ(Fails(Req(Url("/echo"), "POST", std::nullopt, "x", "AQI")),
            "invalid Base64: length 3 is not a multiple of 4");
  // A line break in a value would start a second header on the wire. The error names the header
  // but not its value.
  EXPECT_EQ(Fails(Req(Url("/echo"), std::nullopt, Headers{{"X-A", "a\r\nB: c"}})),
            "invalid header: X-A");
  EXPECT_EQ(Fails(Req(Url("/echo"), std::nullopt, Headers{{"X A", "a"}})), "invalid header: X A");
  // Text that does not parse as a URL gets the same answer as a blocked host, with the URL
  // repeated exactly as given.
  for (const char* url : {"http://10.example.com/", "http://[fe80::1%25eth0]/",
                          "http://10.0.0.1@example.com/", "ftp://10.0.0.1/", "not a url"}) {
    EXPECT_EQ(Fails(Req(url)), std::string("gateway proxy blocked URL (only local/LAN): ") + url);
  }
  testing::ClosedPort closed;
  EXPECT_EQ(Fails(Req("http://127.0.0.1:" + std::to_string(closed.Port()) + "/")),
            "Couldn't connect to server");
  SilentServer silent;
  GatewaySettings quick;
  // Shortened so that the wait on the silent server ends after 300 ms.
  quick.total_timeout = 300ms;
  EXPECT_EQ(Fails(Req("http://127.0.0.1:" + std::to_string(silent.Port()) + "/"), quick),
            "Timeout was reached");
}

// Through the command table: the argument forms and the answer's member order.
class TextSink : public webview::ReplySink {
 public:
  // The promise is borrowed and must outlive the sink. It takes one reply: a second set_value
  // would throw.
  explicit TextSink(std::promise<std::pair<bool, std::string>>* done) : done_(done) {}
  // A json payload is dumped with sorted keys, so an answer with a fixed member order has to come
  // through SendText.
  void Send(bool ok, json payload) override { SendText(ok, payload.dump()); }
  void SendText(bool ok, std::string text) override { done_->set_value({ok, std::move(text)}); }

 private:
  std::promise<std::pair<bool, std::string>>* done_;
};

TEST_F(GatewayHttpTest, CommandAnswersInDeclaredOrder) {
  CommandTable table = ShellCommandTable();
  InstallGatewayCommand(table);
  webview::Executor executor(2);
  // get() blocks until the sink has been called, which lets the promise live on this frame while
  // the command runs on the executor.
  auto run = [&](json request) {
    std::promise<std::pair<bool, std::string>> done;
    webview::Invoke call{"gateway_http_request",
                         {{"request", request}},
                         "main",
                         "main",
                         webview::Responder(std::make_unique<TextSink>(&done)),
                         {}};
    EXPECT_TRUE(dispatch_invoke(table, executor, call));
    return done.get_future().get();
  };
  // The array form is positional, in the order of Req's parameters, with null for those left out;
  // the closing true asks for the Base64 body.
  auto array = run(json::array({Url("/empty"), nullptr, nullptr, nullptr, nullptr, true}));
  EXPECT_TRUE(array.first);
  const json parsed = json::parse(array.second);
  // Order is checked on the raw text, since parsing into json sorts the members and "body" would
  // come before "status".
  EXPECT_EQ(array.second.find("{\"status\":200,\"headers\":{"), 0u) << array.second;
  EXPECT_NE(array.second.find("},\"body\":\"\",\"bodyBase64\":\"\"}"), std::string::npos)
      << array.second;
  EXPECT_EQ(parsed.at("status"), 200);
  auto blocked = run({{"url", "http://172.16.0.5/"}});
  EXPECT_FALSE(blocked.first);
  // The error is itself a JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(blocked.second, "\"gateway proxy blocked URL (only local/LAN): http://172.16.0.5/\"");
}

}  // namespace
}  // namespace ondrik::shell
