/*
 * Checks the temporary folder, the environment guard and the loopback peer against the real file
 * system, process environment and sockets. The guard tests let an inner scope end and then look at
 * what is left behind. The peer tests send requests with httplib clients and compare both sides:
 * what the client received and what the peer recorded.
 */
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ondrik/test_support/loopback_peer.h"
#include "ondrik/test_support/scoped_env.h"
#include "ondrik/test_support/temp_dir.h"

namespace ondrik::test_support {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// nullopt keeps an unset variable apart from one set to empty text, so results compare directly
// with the optional values in the cases below.
std::optional<std::string> Env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, IsPrivateUniqueAndRemovedWithItsContent) {
  fs::path kept;
  {
    // Both folders share a prefix, so only the generated ending can make their paths differ.
    TempDir first("support_test_");
    TempDir second("support_test_");
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().filename().string().rfind("support_test_", 0), 0u);
    // The mask leaves the nine read, write and execute bits; owner_all means 0700, nothing for
    // group or others.
    EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The explicit length of 3 carries the zero byte through; without it the literal would end at
    // "x".
    const fs::path file = first.Write("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(ReadFile(file), std::string("x\0y", 3));
    // Appending would leave 10 bytes, 3 old and 7 new, so the next check shows that the content
    // was replaced.
    EXPECT_EQ(first.Write("a/b/c.txt", "shorter"), file);
    EXPECT_EQ(ReadFile(file), "shorter");
    EXPECT_TRUE(fs::is_directory(first.Dir("d/e")));
    EXPECT_EQ(first.File("n.db"), (first.path() / "n.db").string());
    EXPECT_FALSE(fs::exists(first.File("n.db")));
    // The path is copied out because it is needed after `first` is gone.
    kept = first.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnv, RestoresWhatEachVariableHadBefore) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> first;
    std::optional<std::string> second;
  };
  // Each case changes the variable twice, so a guard that saved on every change would restore the
  // wrong value. In the first case it would bring back "new" instead of "old".
  const Case cases[] = {
      {"ONDRIK_SUPPORT_SET", "old", "new", std::nullopt},
      {"ONDRIK_SUPPORT_UNSET", std::nullopt, "new", "newer"},
      {"ONDRIK_SUPPORT_CLEARED", "old", std::nullopt, "again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the variable into its starting state. It outlives `guard`, so the check after the inner
    // scope sees the guard's restore and not this one's.
    ScopedEnv outer(c.name, c.before);
    {
      ScopedEnv guard;
      guard.Set(c.name, c.first);
      EXPECT_EQ(Env(c.name), c.first);
      guard.Set(c.name, c.second);
      EXPECT_EQ(Env(c.name), c.second);
    }
    EXPECT_EQ(Env(c.name), c.before);
  }
  {
    // nullptr selects the const char* constructor, a better match than the one taking an optional.
    ScopedEnv unset("ONDRIK_SUPPORT_SET", nullptr);
    EXPECT_EQ(Env("ONDRIK_SUPPORT_SET"), std::nullopt);
  }
}

TEST(LoopbackPeer, RecordsRequestsAndAnswersFromItsScript) {
  LoopbackPeer peer([](const RecordedRequest& request) {
    ScriptedReply reply;
    // `path` excludes the query, so a comparison with a plain path works whatever parameters
    // follow.
    reply.status = request.path == "/missing" ? 404 : 201;
    reply.body = "{\"echo\":" + request.body + "}";
    reply.headers = {{"X-Peer", "yes"}};
    return reply;
  });
  httplib::Client client("127.0.0.1", peer.port());
  httplib::Headers headers = {{"X-Twice", "1"}, {"X-Twice", "2"}};
  auto created = client.Post("/v1/items?limit=3", headers, "[1]", "application/json");
  auto missing = client.Post("/missing", "{}", "application/json");
  // Stops the test here if either call failed, because the results are dereferenced below.
  ASSERT_TRUE(created && missing);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "{\"echo\":[1]}");
  EXPECT_EQ(created->get_header_value("X-Peer"), "yes");
  EXPECT_EQ(missing->status, 404);

  // The peer records a request before answering it, so with both responses in hand the list is
  // complete and in sending order.
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(peer.RequestCount(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/items");
  EXPECT_EQ(requests[0].target, "/v1/items?limit=3");
  EXPECT_EQ(requests[0].Query(), "limit=3");
  EXPECT_EQ(requests[0].body, "[1]");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Looked up in another case than sent, to show that case is ignored and that both values of the
  // repeated header are kept.
  EXPECT_EQ(requests[0].Values("x-twice"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(requests[0].Header("X-TWICE"), "1");
  EXPECT_FALSE(requests[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(peer.Url("/p"), "http://127.0.0.1:" + std::to_string(peer.port()) + "/p");
}

TEST(LoopbackPeer, StreamsCompressesDelaysAndDrops) {
  LoopbackPeer peer([](const RecordedRequest& request) {
    ScriptedReply reply;
    if (request.path == "/stream") reply.chunks = {"data: 1\n\n", "data: 2\n\n"};
    if (request.path == "/gzip") {
      reply.body = std::string(1000, 'z');
      reply.gzip = true;
    }
    if (request.path == "/slow") reply.delay_ms = 150;
    if (request.path == "/drop") reply.close = true;
    if (request.path == "/silent") reply.silent = true;
    return reply;
  });
  httplib::Client client("127.0.0.1", peer.port());
  // Bounds how long a stalled answer can hold up the test, yet leaves ample room for the 150 ms
  // delay.
  client.set_read_timeout(std::chrono::seconds(2));

  auto streamed = client.Post("/stream", "", "text/plain");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  // Each chunk is counted before the stream is ended, so a client with the complete body implies
  // that both were counted.
  EXPECT_EQ(peer.ChunksSent(), 2);

  auto compressed = client.Post("/gzip", "", "text/plain");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
  // The client decompresses the body itself, so the comparison is with the plain text although the
  // header still says gzip.
  EXPECT_EQ(compressed->body, std::string(1000, 'z'));

  const auto start = std::chrono::steady_clock::now();
  auto slow = client.Post("/slow", "", "text/plain");
  EXPECT_TRUE(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // The headers promise 64 bytes that never come, so the client reports a failure rather than a
  // short body.
  EXPECT_FALSE(client.Post("/drop", "", "text/plain"));

  // A client of its own with a short timeout: the peer holds a silent request far longer than 200
  // ms, so the client gives up first.
  httplib::Client impatient("127.0.0.1", peer.port());
  impatient.set_read_timeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(impatient.Post("/silent", "", "text/plain"));
  // One request for each of the five paths; the silent one counts although it got no answer.
  EXPECT_EQ(peer.RequestCount(), 5u);
}

TEST(LoopbackPeer, ServesTlsOnASelfSignedCertificate) {
  LoopbackPeer peer(
      [](const RecordedRequest&) {
        ScriptedReply reply;
        reply.body = "{\"ok\":true}";
        return reply;
      },
      true);
  EXPECT_EQ(peer.Url().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient client("127.0.0.1", peer.port());
  // No authority vouches for a self-signed certificate, so this client has to skip verification to
  // get an answer.
  client.enable_server_certificate_verification(false);
  auto answer = client.Post("/", "{}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"ok\":true}");

  httplib::SSLClient verifying("127.0.0.1", peer.port());
  // The same peer must be refused once verification is on, which shows that the first client
  // succeeded only because it was off.
  verifying.enable_server_certificate_verification(true);
  EXPECT_FALSE(verifying.Post("/", "{}", "application/json"));
}

TEST(LoopbackPeer, RecordsRequestsToATestsOwnRoutes) {
  // The lambda's httplib::Server& parameter selects the constructor that takes routes, since it
  // cannot be called as a ReplyScript.
  LoopbackPeer peer([](httplib::Server& server) {
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("up", "text/plain");
    });
  });
  httplib::Client client("127.0.0.1", peer.port());
  auto health = client.Get("/health?deep=1");
  // No route matches this path, yet it must appear in the record, because recording happens before
  // routing.
  auto unknown = client.Get("/nowhere");
  ASSERT_TRUE(health && unknown);
  EXPECT_EQ(health->body, "up");
  EXPECT_EQ(unknown->status, 404);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Query(), "deep=1");
  EXPECT_EQ(requests[1].path, "/nowhere");
}

TEST(LoopbackPeer, ClosedPortRefusesConnections) {
  // The peer behind this port has already been stopped when the client is built.
  httplib::Client client("127.0.0.1", ClosedLoopbackPort());
  client.set_connection_timeout(std::chrono::seconds(2));
  auto answer = client.Get("/");
  ASSERT_FALSE(answer);
  // The error has to come from connecting; a read error would mean that something had accepted the
  // connection.
  EXPECT_EQ(answer.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace ondrik::test_support
