// What the three HTTP clients share: the key never reaches a message or
// standard error, and one client object serves many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http_model_clients_test_support.h"
#include "src/model_service_http.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge {
namespace {

using json = nlohmann::json;
using testing::GoogleConfig;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using testing::OpenAiConfig;
using testing::OpenAiElement;
using testing::PeerAnswer;
using testing::PeerScript;
using testing::ReceivedRequest;
using testing::RerankConfig;
using testing::RerankOf;
using testing::Text;
using testing::Texts;

constexpr char kKey[] = "KEY-d1st1nct1ve-77";

// Echoes everything it received (target, headers, body) in an answer of
// the given status, repeated so that the key also sits past the 240-byte cut.
PeerScript Echo(int status) {
  return [status](const ReceivedRequest& request) {
    std::string echoed = request.target + "\n";
    for (const auto& [name, value] : request.headers) echoed += name + ": " + value + "\n";
    echoed += request.body;
    PeerAnswer answer;
    answer.status = status;
    answer.body = "error " + echoed + echoed + echoed;
    answer.content_type = "text/plain";
    return answer;
  };
}

void ExpectNoKey(const KnowledgeError& error) {
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.message.find(kKey), std::string::npos) << error.message;
  EXPECT_EQ(error.message.find("d1st1nct1ve"), std::string::npos) << error.message;
}

TEST(HttpModelClientSecretsTest, NoFailureMessageOrStderrLineHoldsTheKey) {
  for (int status : {200, 400, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    LoopbackPeer peer(Echo(status));
    OpenAiCompatEmbeddingClient openai(OpenAiConfig(peer.Url(), kKey));
    ExpectNoKey(openai.Embed(Text("a")).error);
    ExpectNoKey(openai.EmbedBatch(Texts({"a", "b"})).error);

    auto google_config = GoogleConfig(peer.Url(), kKey);
    google_config.proxy_host = "127.0.0.1";
    google_config.proxy_port = testing::ClosedLoopbackPort();
    GoogleGenAiEmbeddingClient google(google_config);
    ExpectNoKey(google.Embed(Text("a")).error);
    ExpectNoKey(google.EmbedBatch(Texts({"a", "b"})).error);

    OpenAiCompatRerankClient rerank(RerankConfig(peer.Url(), kKey));
    ExpectNoKey(rerank.Rerank(RerankOf("q", {"a"})).error);

    // The fallback client writes the primary's error to standard error.
    ::testing::internal::CaptureStderr();
    FallbackEmbeddingClient fallback(
        std::make_shared<OpenAiCompatEmbeddingClient>(OpenAiConfig(peer.Url(), kKey)),
        std::make_shared<HashStubEmbeddingClient>(8));
    EXPECT_TRUE(fallback.Embed(Text("a")).ok());
    EXPECT_TRUE(fallback.EmbedBatch(Texts({"a", "b"})).ok());
    FallbackEmbeddingClient google_fallback(
        std::make_shared<GoogleGenAiEmbeddingClient>(GoogleConfig(peer.Url(), kKey)),
        std::make_shared<HashStubEmbeddingClient>(8));
    EXPECT_TRUE(google_fallback.EmbedBatch(Texts({"a", "b"})).ok());
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr_text.find("d1st1nct1ve"), std::string::npos) << stderr_text;
    if (status != 200) {
      EXPECT_NE(stderr_text.find("[redacted]"), std::string::npos);
    }
  }
}

// A reply body past the bound ends every client's call with a clear error
// rather than being read whole; a body of exactly the bound is still read.
TEST(HttpModelClientBoundsTest, AReplyPastTheBoundIsRefusedByEveryClient) {
  const size_t bound = kModelServiceMaxReplyBytes;
  // Valid replies of each kind, padded with a "pad" member to `size` bytes.
  auto padded = [](json reply, size_t size) {
    reply["pad"] = "";
    const size_t bare = reply.dump().size();
    reply["pad"] = std::string(size - bare, 'p');
    return reply.dump();
  };
  const json openai_reply = {{"data", {OpenAiElement({1.0f, 2.0f}, 0), OpenAiElement({3.0f}, 1)}}};
  const json google_reply = {{"embedding", {{"values", {1.0, 2.0}}}},
                             {"embeddings", {{{"values", {1.0}}}, {{"values", {2.0}}}}}};
  const json rerank_reply = {{"results", {{{"index", 0}, {"score", 0.5}}}}};
  for (const size_t size : {bound, bound + 1}) {
    SCOPED_TRACE(size);
    const bool over = size > bound;
    // Each body is made once: dumping 64 MiB per request made the test
    // outlast its time under a sanitizer.
    const std::string rerank_body = padded(rerank_reply, size);
    const std::string google_body = padded(google_reply, size);
    const std::string openai_body = padded(openai_reply, size);
    LoopbackPeer peer([&](const ReceivedRequest& request) {
      PeerAnswer answer;
      if (request.path.find("rerank") != std::string::npos) {
        answer.body = rerank_body;
      } else if (request.path.find(":") != std::string::npos) {
        answer.body = google_body;
      } else {
        answer.body = openai_body;
      }
      return answer;
    });
    // 64 MiB takes longer than the usual short time-out on a loaded machine.
    auto openai_config = OpenAiConfig(peer.Url());
    auto google_config = GoogleConfig(peer.Url());
    auto rerank_config = RerankConfig(peer.Url());
    openai_config.timeout_ms = google_config.timeout_ms = rerank_config.timeout_ms = 60000;
    OpenAiCompatEmbeddingClient openai(openai_config);
    GoogleGenAiEmbeddingClient google(google_config);
    OpenAiCompatRerankClient rerank(rerank_config);
    struct Call {
      const char* name;
      KnowledgeError error;
      const char* what;
    };
    const std::vector<Call> calls = {
        {"openai embed", openai.Embed(Text("a")).error, "embed"},
        {"openai batch", openai.EmbedBatch(Texts({"a", "b"})).error, "embed"},
        {"google embed", google.Embed(Text("a")).error, "embed"},
        {"google batch", google.EmbedBatch(Texts({"a", "b"})).error, "embed"},
        {"rerank", rerank.Rerank(RerankOf("q", {"a"})).error, "rerank"},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      if (!over) {
        EXPECT_TRUE(call.error.ok()) << call.error.message;
        continue;
      }
      EXPECT_EQ(call.error.code, KnowledgeErrorCode::kUnavailable);
      EXPECT_EQ(call.error.message, std::string(call.what) + " reply exceeds 67108864 bytes");
      EXPECT_FALSE(call.error.retryable);
    }
  }
}

TEST(HttpModelClientConcurrencyTest, OneClientPerKindServesSixteenThreads) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 50;
  std::atomic<int> wrong{0};
  LoopbackPeer peer([](const ReceivedRequest& request) {
    const json body = json::parse(request.body);
    if (request.path.find("rerank") != std::string::npos) {
      return JsonAnswer({{"results", {{{"index", body["documents"].size() - 1}, {"score", 1}}}}});
    }
    if (request.path.find(":embedContent") != std::string::npos) {
      const std::string text = body["content"]["parts"][0]["text"];
      return JsonAnswer({{"embedding", {{"values", {text.size()}}}}});
    }
    const std::string text = body["input"];
    return JsonAnswer({{"data", {OpenAiElement({static_cast<float>(text.size())}, 0)}}});
  });
  // The peer's listen queue is short: a connection it drops is retried by
  // the kernel after a second, which the default short time-out would cut.
  auto openai_config = OpenAiConfig(peer.Url());
  auto google_config = GoogleConfig(peer.Url());
  auto rerank_config = RerankConfig(peer.Url());
  openai_config.timeout_ms = google_config.timeout_ms = rerank_config.timeout_ms = 10000;
  OpenAiCompatEmbeddingClient openai(openai_config);
  GoogleGenAiEmbeddingClient google(google_config);
  OpenAiCompatRerankClient rerank(rerank_config);
  std::mutex failures_mu;
  std::string first_failure;
  auto note = [&](const KnowledgeError& error) {
    ++wrong;
    std::lock_guard<std::mutex> lock(failures_mu);
    if (first_failure.empty()) first_failure = error.message;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text(static_cast<size_t>(1 + (t * kCalls + i) % 37), 'x');
        const float expected = static_cast<float>(text.size());
        // A call that fails as retryable (the loaded machine's loopback
        // dropped a connection) is tried again, as a caller of these clients
        // may; wrong answers and other failures count at once.
        switch ((t + i) % 3) {
          case 0: {
            auto r = openai.Embed(Text(text));
            for (int retry = 0; retry < 2 && !r.ok() && r.error.retryable; ++retry)
              r = openai.Embed(Text(text));
            if (!r.ok() || r.value.vector != std::vector<float>{expected}) note(r.error);
            break;
          }
          case 1: {
            auto r = google.Embed(Text(text));
            for (int retry = 0; retry < 2 && !r.ok() && r.error.retryable; ++retry)
              r = google.Embed(Text(text));
            if (!r.ok() || r.value.vector != std::vector<float>{expected}) note(r.error);
            break;
          }
          default: {
            const auto request =
                RerankOf(text, std::vector<std::string>(static_cast<size_t>(t + 1), text));
            auto r = rerank.Rerank(request);
            for (int retry = 0; retry < 2 && !r.ok() && r.error.retryable; ++retry)
              r = rerank.Rerank(request);
            if (!r.ok() || r.value.hits.size() != 1 || r.value.hits[0].index != t) note(r.error);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << first_failure;
  // Every call reached the peer at least once (a retried one maybe twice).
  EXPECT_GE(peer.RequestCount(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace vexa::modules::knowledge
