// Network dependencies against a cpp-httplib server on 127.0.0.1 and a port
// the system picks: cpp-httplib's own client, then libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace ondrik::deps_test {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

// A server with two routes, listening on loopback while the object lives.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_param_value("name"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    port_ = server_.bind_to_any_port(kLoopback);
    // The socket listens from here on; the thread only starts accepting.
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(Deps, HttplibServesAndFetchesOnLoopback) {
  LoopbackServer server;
  ASSERT_GT(server.port(), 0);
  httplib::Client client(kLoopback, server.port());
  client.set_connection_timeout(5);

  auto get = client.Get("/hello?name=ondrik");
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello ondrik");

  auto post = client.Post("/echo", "{\"q\":1}", "application/json");
  ASSERT_TRUE(post) << httplib::to_string(post.error());
  EXPECT_EQ(post->body, "{\"q\":1}");
  EXPECT_EQ(post->get_header_value("Content-Type"), "application/json");

  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Fetches `url`; returns the libcurl result and fills the status and body.
CURLcode CurlGet(const std::string& url, long* status, std::string* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never route loopback through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(curl);
  return rc;
}

TEST(Deps, CurlFetchesFromTheLoopbackServer) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::string closed_url;
  {
    LoopbackServer server;
    ASSERT_GT(server.port(), 0);
    long status = 0;
    std::string body;
    ASSERT_EQ(CurlGet(server.Url("/hello?name=curl"), &status, &body), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello curl");
    closed_url = server.Url("/hello");
  }
  // The server is gone: the failure comes back as a result code.
  long status = 0;
  std::string body;
  EXPECT_EQ(CurlGet(closed_url, &status, &body), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(status, 0);
  curl_global_cleanup();
}

}  // namespace
}  // namespace ondrik::deps_test
