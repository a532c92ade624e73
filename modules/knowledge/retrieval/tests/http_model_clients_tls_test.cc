// The HTTP model-service clients over HTTPS against loopback peers with
// certificates from a test CA. CTest runs this program twice: once with
// SSL_CERT_FILE naming the CA (the clients must accept the peer) and once
// without (they must refuse it). A certificate that names only a DNS host is
// refused in both runs: the clients check the address they dialled.
#include <gtest/gtest.h>

#include <cstdlib>

#include "http_model_clients_test_support.h"

namespace vexa::modules::knowledge {
namespace {

using json = nlohmann::json;
using testing::GoogleConfig;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using testing::OpenAiConfig;
using testing::OpenAiElement;
using testing::PeerScript;
using testing::PeerTlsFiles;
using testing::ReceivedRequest;
using testing::RerankConfig;
using testing::RerankOf;
using testing::Text;

// A variable that is set but empty counts as not set. The file itself is not opened here: a wrong
// path makes the tests expect acceptance and then fail.
bool TrustsTestCa() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file != nullptr && *file != '\0';
}

// Certificate("ip") names ip.pem and ip.key in the fixture directory. The pair is filled by
// position, certificate first and key second. The directory is a macro that the build must define
// as a string.
PeerTlsFiles Certificate(const std::string& name) {
  const std::string dir = KR_TLS_FIXTURE_DIR;
  return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

// Tells the services apart by a part of the path and treats whatever is left as an OpenAI
// embedding request. A Google batch path does not contain ":embedContent", so it would get the
// OpenAI reply.
PeerScript ModelService() {
  return [](const ReceivedRequest& request) {
    if (request.path.find("rerank") != std::string::npos) {
      return JsonAnswer({{"results", {{{"index", 0}, {"score", 0.5}}}}});
    }
    if (request.path.find(":embedContent") != std::string::npos) {
      return JsonAnswer({{"embedding", {{"values", {1, 2}}}}});
    }
    return JsonAnswer({{"data", {OpenAiElement({1.0f, 2.0f}, 0)}}});
  };
}

TEST(HttpModelClientsTlsTest, AcceptedWithTheCaAndRefusedWithoutIt) {
  LoopbackPeer peer(ModelService(), Certificate("ip"));
  // A peer that failed to start would look just like a refused certificate in the run without the
  // CA, so this is checked first.
  ASSERT_GT(peer.port(), 0);
  const auto openai = OpenAiCompatEmbeddingClient(OpenAiConfig(peer.Url())).Embed(Text("a"));
  const auto google = GoogleGenAiEmbeddingClient(GoogleConfig(peer.Url())).Embed(Text("a"));
  const auto rerank =
      OpenAiCompatRerankClient(RerankConfig(peer.Url())).Rerank(RerankOf("q", {"a"}));
  if (TrustsTestCa()) {
    EXPECT_TRUE(openai.ok()) << openai.error.message;
    EXPECT_TRUE(google.ok()) << google.error.message;
    EXPECT_TRUE(rerank.ok()) << rerank.error.message;
    EXPECT_EQ(peer.RequestCount(), 3u);
  } else {
    // A refused certificate is reported as a missing response; the message does not mention TLS.
    EXPECT_EQ(openai.error.message, "embed http no response");
    EXPECT_TRUE(openai.error.retryable);
    EXPECT_EQ(google.error.message,
              "embed http no response host=127.0.0.1 (try embedding_proxy_host / HTTPS_PROXY / "
              "proxy_host)");
    EXPECT_EQ(rerank.error.message, "rerank HTTP failed path=/v1/rerank");
    EXPECT_TRUE(rerank.error.retryable);
    // The clients break off during the handshake, so no HTTP request reaches the peer.
    EXPECT_EQ(peer.RequestCount(), 0u);
  }
}

// The expectations are the same in both runs, but only the run with the CA proves the name check,
// as the other would refuse this peer anyway.
TEST(HttpModelClientsTlsTest, ACertificateForAnotherNameIsRefusedEvenWithTheCa) {
  LoopbackPeer peer(ModelService(), Certificate("dns"));
  ASSERT_GT(peer.port(), 0);
  const auto openai = OpenAiCompatEmbeddingClient(OpenAiConfig(peer.Url())).Embed(Text("a"));
  EXPECT_EQ(openai.error.message, "embed http no response");
  const auto rerank =
      OpenAiCompatRerankClient(RerankConfig(peer.Url())).Rerank(RerankOf("q", {"a"}));
  EXPECT_EQ(rerank.error.message, "rerank HTTP failed path=/v1/rerank");
  EXPECT_EQ(peer.RequestCount(), 0u);
}

TEST(HttpModelClientsTlsTest, ASchemelessRerankUrlMeansHttps) {
  LoopbackPeer peer(ModelService(), Certificate("ip"));
  // Built by hand because peer.Url() includes the scheme.
  const std::string schemeless = "127.0.0.1:" + std::to_string(peer.port());
  const auto rerank =
      OpenAiCompatRerankClient(RerankConfig(schemeless)).Rerank(RerankOf("q", {"a"}));
  // Success with the CA shows that TLS was used, since this peer speaks nothing else. Failure
  // without it shows that the certificate is still checked when the scheme is left out.
  EXPECT_EQ(rerank.ok(), TrustsTestCa()) << rerank.error.message;
}

}  // namespace
}  // namespace vexa::modules::knowledge
