// The http.v1 adapter against loopback peers: URL and query, methods and
// bodies, status rules, redirects, transport failures, and the limits the
// client keeps (protocols, redirect count, body size, header texts, cancel).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_peer.h"
#include "src/invocation_host.h"
#include "src/invocation_http.h"

namespace {

using nlohmann::json;
using trellan_test::HttpPeer;
using trellan_test::RawPeer;
using Clock = std::chrono::steady_clock;

// Sets up the loopback server that the HttpAdapterTest fixture talks to. /echo records a request
// and sends its method and body back as JSON, while each other route provokes one client
// behaviour, such as a timeout, a redirect or an oversized body. Handlers keep a reference to
// peer, so it has to live as long as they can be called. Tests read the recorded requests back
// through peer_.requests() in order of arrival.
void Routes(HttpPeer& peer, httplib::Server& server) {
  const auto echo = [&peer](const httplib::Request& request, httplib::Response& response) {
    peer.Record(request);
    response.set_content(json({{"method", request.method}, {"body", request.body}}).dump(),
                         "application/json");
  };
  server.Get("/echo", echo);
  server.Post("/echo", echo);
  server.Put("/echo", echo);
  server.Delete("/echo", echo);
  server.Get("/sleep", [&peer](const httplib::Request&, httplib::Response& response) {
    // Much longer than the 200 ms timeout in TransportFailures, so the client has to give up
    // before the answer exists.
    peer.Sleep(2000);
    response.set_content("{}", "application/json");
  });
  server.Get("/silent", [&peer](const httplib::Request&, httplib::Response& response) {
    // Sends nothing for long enough that the cancel after 300 ms arrives during a transfer without
    // any data.
    peer.Sleep(5000);
    response.set_content("{}", "application/json");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/echo");
  });
  server.Get("/loop", [&peer](const httplib::Request& request, httplib::Response& response) {
    // Each visit is recorded, which lets the test count how many hops the client made.
    peer.Record(request);
    response.set_redirect("/loop");
  });
  server.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("file:///etc/hostname");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    // An error status with a JSON body shows that the body is still parsed when the status rule
    // fails the run.
    response.status = 404;
    response.set_content(R"({"error":"nf"})", "application/json");
  });
  server.Get("/text", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("plain words", "text/plain");
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
    // 65 MiB in 1 MiB chunks, without a length.
    auto sent = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider("application/octet-stream",
                                          [sent](size_t, httplib::DataSink& sink) {
                                            static const std::string chunk(1u << 20, 'b');
                                            // 65 chunks of 1048576 bytes make 68157440, one chunk
                                            // more than the bound of 67108864. As no length is
                                            // announced, the client can notice this only by
                                            // counting what arrives.
                                            if (*sent == 65) {
                                              sink.done();
                                              return true;
                                            }
                                            ++*sent;
                                            // A false from write, as when the client has hung up,
                                            // ends the provider early.
                                            return sink.write(chunk.data(), chunk.size());
                                          });
  });
}

// Gives each test its own peer and context. Run wraps an "http" object in an http.v1 binding and
// sends it through a host without hooks, and no workspace is set, as this adapter needs none.
class HttpAdapterTest : public ::testing::Test {
 protected:
  HttpAdapterTest() : peer_(Routes) {}

  // Only the params are replaced from call to call; anything else set in context_, such as the
  // cancel flag, stays. Keys in extra, for example "success" or "result", go beside "invoke" in
  // the binding.
  urt::ExecutionResult Run(const json& http, const json& params = json::object(),
                           const json& extra = json::object()) {
    json binding = {{"adapter", "http.v1"}, {"invoke", {{"http", http}}}};
    binding.update(extra);
    urt::CapManifest manifest;
    manifest.kind = urt::RuntimeKind::kHttp;
    manifest.document = {{"extensions", {{"invocation_binding", binding}}}};
    context_.params = params;
    return urt::InvocationHost(urt::RuntimeOptions{}, urt::ExecutorHooks{}).Run(manifest, context_);
  }

  HttpPeer peer_;
  urt::ExecutionContext context_;
};

TEST_F(HttpAdapterTest, QueryItemsAreEscapedAndAppended) {
  const json query = {{"a", "{{params.v}}"}};
  // The space in a rendered query value is sent as %20 and not as a plus sign.
  EXPECT_TRUE(Run({{"url", peer_.url("/echo")}, {"query", query}}, {{"v", "x y"}}).success);
  // The URL already has a query, so the item is joined with "&" and not with "?".
  EXPECT_TRUE(Run({{"url", peer_.url("/echo?b=1")}, {"query", query}}, {{"v", "x y"}}).success);
  // A query written in the URL itself goes out as it is: %41 is not decoded and the plus is not
  // escaped.
  EXPECT_TRUE(Run({{"url", peer_.url("/echo?z=%41+")}}).success);
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "a=x%20y");
  EXPECT_EQ(seen[1].query, "b=1&a=x%20y");
  EXPECT_EQ(seen[2].query, "z=%41+");
  // Letters, "-", ".", "_" and "~" stay. Other bytes become upper-case hex one at a time, so the
  // two-byte é gives %C3%A9.
  EXPECT_EQ(urt::UrlEscape("a-._~/?&=\xC3\xA9"), "a-._~%2F%3F%26%3D%C3%A9");
}

TEST_F(HttpAdapterTest, MethodsAndBodies) {
  struct Case {
    const char* name;
    json http;
    std::string method;
    std::string body;
  };
  const std::string url = peer_.url("/echo");
  // A GET drops its body, while DELETE sends one. In the JSON template the whole text is one
  // placeholder, so n is rendered as the number 5 and not as "5".
  const Case cases[] = {
      {"POST without a body", {{"method", "POST"}, {"url", url}}, "POST", ""},
      {"GET with a body",
       {{"url", url}, {"body", {{"mode", "raw"}, {"raw", "ignored"}}}},
       "GET",
       ""},
      {"PUT",
       {{"method", "PUT"}, {"url", url}, {"body", {{"mode", "raw"}, {"raw", "p"}}}},
       "PUT",
       "p"},
      {"DELETE with a body",
       {{"method", "DELETE"}, {"url", url}, {"body", {{"mode", "raw"}, {"raw", "d"}}}},
       "DELETE",
       "d"},
      {"JSON template",
       {{"method", "POST"}, {"url", url}, {"body", {{"template", {{"n", "{{params.n}}"}}}}}},
       "POST",
       R"({"n":5})"},
  };
  for (const Case& c : cases) {
    const urt::ExecutionResult result = Run(c.http, {{"n", 5}});
    EXPECT_TRUE(result.success) << c.name << " " << result.message;
    const auto seen = peer_.requests();
    // back() on an empty list is undefined, so the test has to stop here if no request arrived.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.method) << c.name;
    EXPECT_EQ(seen.back().body, c.body) << c.name;
  }
  const auto seen = peer_.requests();
  // Entry 0 is the POST without a body, which still announces a length of 0. Entry 4 is the JSON
  // template, which gets its content type without any header in the binding.
  EXPECT_EQ(seen[0].headers.count("Content-Length"), 1u);
  EXPECT_EQ(seen[0].headers.find("Content-Length")->second, "0");
  EXPECT_EQ(seen[4].headers.find("Content-Type")->second, "application/json");
}

// The method is compared by case: "post" is sent unchanged and without a Content-Length, whereas
// the bodyless "POST" in MethodsAndBodies announces 0.
TEST(HttpRawPeerTest, ALowerCaseMethodIsSentAsWritten) {
  RawPeer raw;
  urt::HttpRequestSpec spec;
  spec.method = "post";
  spec.url = raw.url("/x");
  const urt::HttpResponse response = urt::PerformHttpRequest(spec);
  EXPECT_EQ(response.status, 200) << response.error;
  // rfind with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(raw.bytes().rfind("post /x HTTP/1.1\r\n", 0), 0u) << raw.bytes();
  EXPECT_EQ(raw.bytes().find("Content-Length"), std::string::npos);
}

TEST_F(HttpAdapterTest, StatusRulesAndResults) {
  // With no rule in the binding a 404 fails the run. The exit code carries the HTTP status, and
  // the body is kept both parsed and as stdout.
  urt::ExecutionResult result = Run({{"url", peer_.url("/missing")}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, 404);
  EXPECT_EQ(result.message, "HTTP status 404");
  EXPECT_EQ(result.result, json({{"success", false}, {"result", {{"error", "nf"}}}}));
  EXPECT_EQ(result.stdout, R"({"error":"nf"})");

  // A listed code turns the same answer into a success, and the message is then empty.
  result = Run({{"url", peer_.url("/missing")}}, json::object(),
               {{"success", {{"status_codes", {404}}}}});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "");

  // The redirect is followed, so the status is that of /echo and not the 3xx in between.
  result = Run({{"url", peer_.url("/redirect")}});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.exit_code, 200);

  const json shape = {{"code", "{{http.status_code}}"},
                      {"text", "{{http.response.text}}"},
                      {"json", "{{http.response.json}}"},
                      {"ok", "{{http.success}}"}};
  // A body that is not JSON gives an empty object for http.response.json and does not fail the
  // run. Code and ok keep their number and boolean types.
  result = Run({{"url", peer_.url("/text")}}, json::object(), {{"result", shape}});
  EXPECT_EQ(result.result,
            json({{"code", 200}, {"text", "plain words"}, {"json", json::object()}, {"ok", true}}));
  result = Run({{"url", peer_.url("/text")}});
  EXPECT_EQ(result.result, json({{"success", true}, {"result", json::object()}}));
}

TEST_F(HttpAdapterTest, BindingAndRenderFailures) {
  struct Case {
    json binding;
    std::string message;
  };
  // Whole bindings are spelled out, since Run would always add invoke.http. An unknown parameter
  // renders as an empty text, which leaves no URL.
  const Case cases[] = {
      {{{"adapter", "http.v1"}}, "http.v1 requires invoke.http"},
      {{{"adapter", "http.v1"}, {"invoke", {{"http", "x"}}}}, "http.v1 requires invoke.http"},
      {{{"adapter", "http.v1"}, {"invoke", {{"http", {{"url", "{{params.none}}"}}}}}},
       "http url empty after render"},
  };
  for (const Case& c : cases) {
    urt::CapManifest manifest;
    manifest.document = {{"extensions", {{"invocation_binding", c.binding}}}};
    const urt::ExecutionResult result = urt::InvocationHost({}, {}).Run(manifest, context_);
    EXPECT_EQ(result.message, c.message);
    // Nothing was sent, so the result stays {} and has no error_code, unlike a transport failure.
    EXPECT_EQ(result.result, json::object());
    EXPECT_EQ(result.exit_code, -1);
  }
}

TEST_F(HttpAdapterTest, TransportFailures) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(trellan_test::ClosedPort()) + "/";
  urt::ExecutionResult result = Run({{"url", closed}});
  EXPECT_EQ(result.message, "Couldn't connect to server");
  EXPECT_EQ(result.exit_code, -1);
  // A transport failure builds its own result object, with the client's error text repeated as the
  // message.
  EXPECT_EQ(result.result, json({{"success", false},
                                 {"error_code", "UIB_HTTP_FAILED"},
                                 {"message", "Couldn't connect to server"}}));

  const auto start = Clock::now();
  result = Run({{"url", peer_.url("/sleep")}, {"timeout_ms", 200}});
  EXPECT_EQ(result.message, "Timeout was reached");
  // The bound lies between the 200 ms timeout and the delay in /sleep, so waiting for the answer
  // would fail the test.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rendered URLs carry request parameters: only http and https are spoken,
// and a redirect cannot lead to another scheme.
TEST_F(HttpAdapterTest, OtherSchemesAreRefused) {
  const std::string secret = ReadAll("/etc/hostname");
  const json shape = {{"body", "{{http.response.text}}"}};
  // Two ways to reach a file URL: straight from a parameter, and through a redirect from an http
  // address. The second URL has no placeholder, so u is unused there.
  for (const std::string& url : {std::string("{{params.u}}"), peer_.url("/to-file")}) {
    const urt::ExecutionResult result =
        Run({{"url", url}}, {{"u", "file:///etc/hostname"}}, {{"result", shape}});
    EXPECT_FALSE(result.success) << url;
    EXPECT_EQ(result.result["error_code"], "UIB_HTTP_FAILED") << url;
    EXPECT_FALSE(result.message.empty()) << url;
    // An empty text is found at position 0 of any string, so the search makes sense only if the
    // file had content.
    if (!secret.empty()) {
      EXPECT_EQ(result.result.dump().find(secret), std::string::npos) << url;
      EXPECT_EQ(result.stdout.find(secret), std::string::npos) << url;
    }
  }
  EXPECT_EQ(Run({{"url", "{{params.u}}"}}, {{"u", "file:///etc/hostname"}}).message,
            "Unsupported protocol");
}

TEST_F(HttpAdapterTest, ARedirectLoopStopsAtTheLimit) {
  const urt::ExecutionResult result = Run({{"url", peer_.url("/loop")}});
  EXPECT_EQ(result.message, "Number of redirects hit maximum amount");
  // One first request and 30 followed redirects.
  EXPECT_EQ(peer_.requests().size(), 31u);
}

TEST_F(HttpAdapterTest, ABodyBeyondTheBoundFails) {
  const urt::ExecutionResult result = Run({{"url", peer_.url("/big")}});
  // 67108864 is 64 MiB. What had arrived by then is dropped, so stdout stays empty.
  EXPECT_EQ(result.message, "http response exceeds 67108864 bytes");
  EXPECT_EQ(result.result["error_code"], "UIB_HTTP_FAILED");
  EXPECT_TRUE(result.stdout.empty());
}

TEST(HttpHeaderTest, LineBreaksInHeadersFailBeforeConnecting) {
  RawPeer raw;
  urt::CapManifest manifest;
  const json http = {{"url", raw.url("/h")}, {"headers", {{"X-A", "{{params.h}}"}}}};
  manifest.document = {
      {"extensions",
       {{"invocation_binding", {{"adapter", "http.v1"}, {"invoke", {{"http", http}}}}}}}};
  urt::ExecutionContext context;
  // The third value needs its explicit length of 3, because a plain C string would end at the zero
  // byte and leave a valid "a".
  for (const std::string& value :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    context.params = {{"h", value}};
    const urt::ExecutionResult result = urt::InvocationHost({}, {}).Run(manifest, context);
    EXPECT_EQ(result.message, "invalid http header: X-A");
    EXPECT_EQ(result.result["error_code"], "UIB_HTTP_FAILED");
  }
  // A line break in the name is refused as well; the spec is built by hand to reach that check
  // directly.
  urt::HttpRequestSpec spec;
  spec.url = raw.url("/h");
  spec.headers = {{"X-B\r\nX-Evil", "1"}};
  EXPECT_EQ(urt::PerformHttpRequest(spec).error, "invalid http header: X-B\r\nX-Evil");
  // All four attempts failed before a socket was opened.
  EXPECT_EQ(raw.connections(), 0);
  // The same binding works with a plain value, so the failures above came from the header text and
  // not from the setup.
  context.params = {{"h", "plain"}};
  EXPECT_TRUE(urt::InvocationHost({}, {}).Run(manifest, context).success);
  EXPECT_NE(raw.bytes().find("X-A: plain\r\n"), std::string::npos);
}

TEST_F(HttpAdapterTest, ACancelEndsASilentTransfer) {
  context_.cancelled = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own shared pointer, so the flag stays alive however the two sides finish.
  std::thread cancel([flag = context_.cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  const auto start = Clock::now();
  const urt::ExecutionResult result = Run({{"url", peer_.url("/silent")}});
  // Taken before the join, so it measures the request alone. The join has to come before the
  // thread object is destroyed, or the program would be terminated.
  const auto elapsed = Clock::now() - start;
  cancel.join();
  EXPECT_EQ(result.message, "Operation was aborted by an application callback");
  EXPECT_EQ(result.result["error_code"], "UIB_HTTP_FAILED");
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

}  // namespace
