// The sidecar server's life (start, stop, restart, early stop) and the
// request guards every knowledge server applies, over real loopback
// connections.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"

namespace vexa::modules::knowledge::testing {
namespace {

using std::chrono::steady_clock;

std::string Request(const std::string& head_lines, const std::string& body) {
  return "POST /v1/bases/list HTTP/1.1\r\n" + head_lines +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

// `size` zero bytes, gzip-compressed.
std::string GzipZeros(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t done = 0; done <= size; done += zeros.size()) {
    const bool last = done + zeros.size() >= size;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(last ? size - done : zeros.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&stream);
  return out;
}

TEST(KrSidecarServer, NullRuntimeFailsAtOnceAndLeavesTheFlag) {
  std::atomic<bool> flag{true};
  EXPECT_FALSE(StartKrSidecarHttp(nullptr, "127.0.0.1", FreePort(), &flag));
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_FALSE(StartKrSidecarHttp(nullptr, "127.0.0.1", FreePort(), &flag));
  EXPECT_FALSE(flag);
}

TEST(KrSidecarServer, PortInUseFailsAndClearsTheFlag) {
  httplib::Server occupant;
  const int port = occupant.bind_to_any_port("127.0.0.1");
  FakeRuntime runtime;
  std::atomic<bool> flag{false};
  EXPECT_FALSE(StartKrSidecarHttp(&runtime, "127.0.0.1", port, &flag));
  EXPECT_FALSE(flag);
  StopKrSidecarHttp();  // nothing left in the slot
}

TEST(KrSidecarServer, StopEndsServingAndTheSamePortServesAgain) {
  StopKrSidecarHttp();  // before any start: no effect, not remembered
  FakeRuntime runtime;
  const int port = FreePort();
  {
    SidecarThread sidecar(&runtime, port);
    ASSERT_TRUE(sidecar.WaitServing());
    EXPECT_TRUE(sidecar.running);
    httplib::Client client("127.0.0.1", port);
    httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"abi_version":1,"ok":true,"service":"knowledge_runtime_sidecar"})");
    EXPECT_TRUE(sidecar.Stop());
    EXPECT_FALSE(sidecar.running);
    StopKrSidecarHttp();  // a second stop: no effect
  }
  SidecarThread again(&runtime, port);
  ASSERT_TRUE(again.WaitServing());
  EXPECT_EQ(PostJson(port, "/v1/bases/list", "{}")->status, 200);
  EXPECT_TRUE(again.Stop());
}

// A stop while a long search runs: the search is interrupted, so the stop,
// which waits for the workers, ends within two seconds.
TEST(KrSidecarServer, StopInterruptsARunningSearch) {
  FakeRuntime runtime;
  runtime.retrieve_until_interrupted = true;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  std::thread caller([&] { (void)PostJson(sidecar.port(), "/v1/retrieve", R"({"query":"x"})"); });
  const auto wait_start = steady_clock::now();
  while (!runtime.retrieve_started && steady_clock::now() - wait_start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(runtime.retrieve_started);
  const auto stop_start = steady_clock::now();
  EXPECT_TRUE(sidecar.Stop());
  EXPECT_LT(steady_clock::now() - stop_start, std::chrono::seconds(2));
  caller.join();
  // The next server's searches run again.
  EXPECT_FALSE(KrStoreReadsInterrupted());
}

TEST(KrSidecarServer, StopWhileStartingEndsTheStart) {
  FakeRuntime runtime;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    SidecarThread sidecar(&runtime);
    // The flag turns true once the slot holds the server, before the bind.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!sidecar.running && steady_clock::now() < deadline) std::this_thread::yield();
    StopKrSidecarHttp();
    const std::optional<bool> result = sidecar.Join();
    ASSERT_TRUE(result.has_value()) << "the start did not end";
    EXPECT_TRUE(*result);
    EXPECT_FALSE(sidecar.running);
  }
}

TEST(KrSidecarServer, KeepAliveAllowsOneHundredRequests) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  httplib::Client client("127.0.0.1", sidecar.port());
  client.set_keep_alive(true);
  httplib::Result reply = client.Get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_header_value("Keep-Alive"), "timeout=5, max=100");
}

// Every reply is written as head then body; were the accepted connection to
// hold back the second write, each reply after the first on a keep-alive
// connection would wait for the peer's delayed acknowledgement (~40 ms). The
// 20 requests run in up to five trials, each on a new connection, and each
// request is judged by its best trial: a hold-back delays that request in
// every trial, a slow moment of a busy machine in one.
TEST(KrSidecarServer, KeepAliveRepliesComeAtOnce) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  constexpr double kLimitMs = 5.0;
  constexpr int kRequests = 20;
  std::vector<double> best_ms(kRequests, 1e9);
  for (int trial = 0; trial < 5; ++trial) {
    httplib::Client client("127.0.0.1", sidecar.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (int i = 0; i < kRequests; ++i) {
      const auto before = steady_clock::now();
      httplib::Result reply = i % 2 == 0 ? client.Get("/health")
                                         : client.Post("/v1/bases/list", "{}", "application/json");
      const double ms =
          std::chrono::duration<double, std::milli>(steady_clock::now() - before).count();
      ASSERT_TRUE(reply) << "request " << i;
      EXPECT_EQ(reply->status, 200) << "request " << i;
      best_ms[static_cast<std::size_t>(i)] = std::min(best_ms[static_cast<std::size_t>(i)], ms);
    }
    if (*std::max_element(best_ms.begin(), best_ms.end()) < kLimitMs) break;
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_LT(best_ms[static_cast<std::size_t>(i)], kLimitMs) << "request " << i;
  }
}

TEST(KrSidecarServer, LoopbackNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},    {"127.4.5.6", true},
                        {"localhost", true},    {"LocalHost", true},
                        {"::1", true},          {"[::1]", true},
                        {"0.0.0.0", false},     {"", false},
                        {"10.0.0.1", false},    {"127.0.0.1.nip.io", false},
                        {"127.0.0.256", false}, {"::", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

struct GuardCase {
  const char* name;
  std::string head_lines;  // after the request line, before Content-Length
  int status;
};

TEST(KrSidecarServer, GuardsAnswerBeforeTheRuntimeIsReached) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  const int port = sidecar.port();
  const std::string host = "Host: " + Host(port) + "\r\n";
  const GuardCase cases[] = {
      {"plain request passes", host + "Connection: close\r\n", 200},
      {"own origin passes", host + "Origin: http://" + Host(port) + "\r\nConnection: close\r\n",
       200},
      {"localhost passes", "Host: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n",
       200},
      {"ipv6 loopback passes", "Host: [::1]:" + std::to_string(port) + "\r\nConnection: close\r\n",
       200},
      {"foreign origin", host + "Origin: http://evil.example\r\n", 403},
      {"null origin", host + "Origin: null\r\n", 403},
      {"https origin of the same host", host + "Origin: https://" + Host(port) + "\r\n", 403},
      {"rebound host name", "Host: evil.example:" + std::to_string(port) + "\r\n", 403},
      {"host with a bad port", "Host: 127.0.0.1:80x\r\n", 403},
      {"two hosts", host + host, 403},
      {"compressed body", host + "Content-Encoding: gzip\r\n", 415},
      {"identity encoding is still refused", host + "Content-Encoding: identity\r\n", 415},
      {"chunked body", host + "Transfer-Encoding: chunked\r\n", 411},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.calls = 0;
    const std::string raw = RawExchange(port, Request(c.head_lines, "{}"));
    EXPECT_EQ(RawStatus(raw), c.status) << raw;
    EXPECT_EQ(runtime.calls, c.status == 200 ? 1 : 0);
    if (c.status != 200) {
      EXPECT_NE(raw.find("Connection: close"), std::string::npos);
      EXPECT_NE(raw.find("\"ok\":false"), std::string::npos);
    }
  }

  runtime.calls = 0;
  const std::string no_length =
      "POST /v1/bases/list HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n{}";
  EXPECT_EQ(RawStatus(RawExchange(port, no_length)), 411);
  EXPECT_EQ(runtime.calls, 0);
  EXPECT_TRUE(sidecar.Stop());
}

// A refused request's body is never read; were the connection kept, a
// request hidden in that body would be served as the next one.
TEST(KrSidecarServer, RefusedRequestClosesTheConnectionSoItsBodyIsNotServed) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  const int port = sidecar.port();
  const std::string hidden = "POST /v1/bases/delete HTTP/1.1\r\nHost: " + Host(port) +
                             "\r\nContent-Length: 16\r\n\r\n{\"id\":\"victim\"}";
  // Padding puts the hidden request at the start of a later read.
  const std::string body = std::string(8192, '\n') + hidden + std::string(8192, '\n') + hidden;
  const std::string raw = RawExchange(port, Request("Host: " + Host(port) +
                                                        "\r\nOrigin: http://evil.example\r\n"
                                                        "Content-Type: text/plain\r\n",
                                                    body));
  EXPECT_EQ(RawStatus(raw), 403);
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
  EXPECT_EQ(runtime.calls, 0);
}

TEST(KrSidecarServer, GzipBombIsRefusedUnread) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  const std::string bomb = GzipZeros(64u << 20);
  ASSERT_LT(bomb.size(), 100u * 1024u);
  const auto started = steady_clock::now();
  const std::string raw = RawExchange(
      sidecar.port(),
      Request("Host: " + Host(sidecar.port()) + "\r\nContent-Encoding: gzip\r\n", bomb));
  EXPECT_EQ(RawStatus(raw), 415);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(runtime.calls, 0);
}

TEST(KrSidecarServer, BodyOverTheLimitIs413) {
  FakeRuntime runtime;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  // The library skips the body as it arrives and keeps none of it.
  const std::string raw = RawExchange(
      sidecar.port(), Request("Host: " + Host(sidecar.port()) + "\r\nConnection: close\r\n",
                              std::string(kKrMaxPayloadBytes + 1, ' ')));
  EXPECT_EQ(RawStatus(raw), 413);
  EXPECT_EQ(runtime.calls, 0);
}

// With every base worker held by a slow ingest, the pool grows so probes and
// retrievals are still answered.
TEST(KrSidecarServer, HealthAndRetrieveAnswerWhileIngestsHoldEveryBaseWorker) {
  Gate gate;
  FakeRuntime runtime;
  runtime.ingest_gate = &gate;
  SidecarThread sidecar(&runtime);
  ASSERT_TRUE(sidecar.WaitServing());
  const int held = static_cast<int>(KrServerBaseThreads());
  std::vector<std::thread> ingests;
  for (int i = 0; i < held; ++i) {
    ingests.emplace_back([&] { PostJson(sidecar.port(), "/v1/ingest", R"({"content":"x"})"); });
  }
  ASSERT_TRUE(gate.WaitForWaiters(held));

  httplib::Client client("127.0.0.1", sidecar.port());
  client.set_read_timeout(3, 0);
  httplib::Result health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  httplib::Result retrieved = PostJson(sidecar.port(), "/v1/retrieve", R"({"query":"q"})");
  ASSERT_TRUE(retrieved);
  EXPECT_EQ(retrieved->status, 200);

  gate.Open();
  for (std::thread& ingest : ingests) ingest.join();
  EXPECT_TRUE(sidecar.Stop());
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
