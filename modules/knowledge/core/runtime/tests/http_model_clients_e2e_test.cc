// The in-process runtime with the HTTP clients as its embedding and rerank
// clients: ingest embeds through an OpenAI-compatible peer, R1 finds vector
// candidates with the query embedded the same way, and a rerank peer scoring
// by word overlap orders the answer. Keys echoed by a failing peer never
// reach the audit lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "bag_of_words.h"
#include "http_model_clients_test_support.h"
#include "src/embedding_row_cache.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BagOfWordsVector;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using ::testing::Not;
using testing::PeerAnswer;
using testing::ReceivedRequest;

// Each test passes the URLs of its own loopback peers to Start, which has to run before Ingest and
// Retrieve because it makes the runtime and the base kb1 that both of them use. The peers score by
// counting shared words, so the expected best section follows from the manual's wording. A test
// then looks at up to three things: the answer with its trace and degraded flags, the requests the
// peer recorded in order, and the audit file in the data folder. The first test covers the working
// path, the other two a reranker and then a whole service that fail without failing the call.
constexpr int kDims = 64;
// The middle of the key is spelled so that ordinary audit text cannot contain it by chance; the
// last test searches for that part.
constexpr char kKey[] = "sk-e2e-d1st1nct1ve-key";

// Three sections that the semantic chunker keeps apart.
constexpr const char* kManual =
    "# Descaling\n\n"
    "Descale the coffee machine every two months, or sooner when the water in your area is hard. "
    "Fill the tank with one litre of water and one sachet of descaler, start the programme from "
    "the service menu and let it run for about twenty minutes without interruption.\n\n"
    "# Water filter\n\n"
    "The water filter sits at the bottom of the tank and should be replaced after fifty litres "
    "or every eight weeks. Soak a new filter in cold water for five minutes before fitting it, "
    "then confirm the change in the settings so that the reminder counts from zero again.\n\n"
    "# Milk frother\n\n"
    "Rinse the milk frother with hot water after every use and take it apart once a week for a "
    "thorough clean. Dried milk blocks the nozzle, so soak the parts in warm soapy water and let "
    "them dry on a towel before putting the frother back on the machine.\n";

// Lower-cases the text and cuts it at every character that is not a letter or digit, so
// "Water-filter, water" gives {"filter", "water"}. Being a set, it counts a repeated word once.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  // A word is stored only when a separator follows it, so the added space makes sure that the last
  // word is stored too.
  for (char c : text + " ") {
    // The cast matters for non-ASCII bytes: where char is signed they are negative, and
    // std::isalnum is undefined for such values.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

// An embeddings service answering bag-of-words vectors under "bow-test",
// and a rerank service scoring each document by the share of the query's
// words it holds.
PeerAnswer ModelService(const ReceivedRequest& request) {
  // The path alone decides the service, so one peer can play both roles. Any path other than
  // "/rerank" is answered as an embeddings call.
  const json body = json::parse(request.body);
  if (request.path == "/rerank") {
    const std::set<std::string> query = Words(body["query"]);
    json results = json::array();
    for (size_t i = 0; i < body["documents"].size(); ++i) {
      const std::set<std::string> words = Words(body["documents"][i]);
      size_t shared = 0;
      // count() on a set is 0 or 1, so the score stays between 0 and 1. For "how often to replace
      // the water filter" (7 words) the water filter section holds "the", "water" and "filter" and
      // gets 3/7; "replaced" is a different word from "replace". The other two sections hold only
      // "the" and "water" and get 2/7.
      for (const std::string& w : query) shared += words.count(w);
      results.push_back(
          {{"index", i},
           {"relevance_score", static_cast<double>(shared) / static_cast<double>(query.size())}});
    }
    return JsonAnswer({{"results", results}});
  }
  json inputs = body["input"];
  // The input may be one string or an array of strings; wrapping the single string lets the loop
  // below treat both alike.
  if (!inputs.is_array()) inputs = json::array({inputs});
  json data = json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back({{"embedding", BagOfWordsVector(inputs[i], kDims)}, {"index", i}});
  }
  return JsonAnswer({{"data", data}, {"model", "bow-test"}});
}

class HttpModelClientsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These caches are cleared by free functions, not through a runtime, and every test reuses the
    // same base id and model name. Clearing them first keeps one test's vectors out of the next.
    HnswCacheClear();
    EmbeddingRowCacheClear();
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kr_http_clients_e2e_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The runtime works on files in dir_, so it is destroyed before the folder is deleted.
    runtime_.reset();
    // With an error code remove_all reports a failure instead of throwing, so a leftover folder
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Returns void because the ASSERT macros can only be used in such functions. One key goes to
  // both clients; the default is an empty one.
  void Start(const std::string& embed_url, const std::string& rerank_url,
             const std::string& key = "") {
    KnowledgeRuntimeConfig config;
    config.data_dir = dir_.string();
    // The same name that ModelService reports as its model; the first test expects it both in the
    // request and in the answer.
    config.embedding_model = "bow-test";
    config.rerank_mode = "on";
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client =
        std::make_shared<OpenAiCompatEmbeddingClient>(testing::OpenAiConfig(embed_url, key));
    deps.rerank_client =
        std::make_shared<OpenAiCompatRerankClient>(testing::RerankConfig(rerank_url, key));
    runtime_ = CreateKnowledgeRuntime(config, std::move(deps));
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    CreateBaseRequest create;
    create.principal = Me();
    create.name = "Manuals";
    create.visibility = "tenant";
    create.knowledge_base_id = "kb1";
    const auto base = runtime_->CreateBase(create);
    ASSERT_TRUE(base.ok()) << base.error.message;
  }

  static Principal Me() {
    Principal principal;
    principal.tenant_id = "t1";
    principal.user_id = "u1";
    return principal;
  }

  // The text travels in content_override, so no manual.md has to exist on disk; the path is only a
  // name here.
  KnowledgeStatusOr<IngestJob> Ingest() {
    IngestFileRequest request;
    request.principal = Me();
    request.knowledge_base_id = "kb1";
    request.path = "manual.md";
    request.title = "Coffee Machine Manual";
    request.content_override = kManual;
    return runtime_->IngestFile(request);
  }

  // Sets neither bases nor a strategy, so the runtime's defaults decide how the query is run.
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const std::string& query) {
    RetrieveRequest request;
    request.principal = Me();
    request.query = query;
    return runtime_->Retrieve(request);
  }

  // Gives an empty string when the file cannot be opened, so a check that something is absent
  // proves little unless another check finds expected text.
  std::string AuditText() const {
    std::ifstream in(dir_ / "audit.jsonl", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::unique_ptr<IKnowledgeRuntime> runtime_;
};

TEST_F(HttpModelClientsEndToEndTest, IngestAndR1RunThroughTheHttpEmbedderAndReranker) {
  LoopbackPeer peer(ModelService);
  Start(peer.Url(), peer.Url());
  const auto job = Ingest();
  ASSERT_TRUE(job.ok()) << job.error.message;
  ASSERT_EQ(job.value.phase, "succeeded");

  const auto answer = Retrieve("how often to replace the water filter");
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  const RetrieveResponse& r = answer.value;
  EXPECT_FALSE(r.degraded) << ::testing::PrintToString(r.degraded_reasons);
  // Evidence could also come from text search alone; this shows that the vectors fetched over HTTP
  // produced candidates.
  EXPECT_GT(r.trace.vec_candidates, 0);
  EXPECT_EQ(r.embedding_model_id, "bow-test");
  EXPECT_THAT(r.trace.stages, Contains("rerank:openai_compat"));
  ASSERT_FALSE(r.evidence.empty());
  // The section with the highest word overlap, 3/7 against 2/7 for the others, must come first.
  EXPECT_THAT(r.evidence[0].text, HasSubstr("The water filter sits"));

  // Ingest sent its chunks as one batch; retrieval embedded the query alone.
  const auto requests = peer.Requests();
  // The checks below index the first two requests and take the last as the rerank call, so there
  // must be at least three for these to be different requests.
  ASSERT_GE(requests.size(), 3u);
  const json batch = json::parse(requests[0].body);
  EXPECT_TRUE(batch["input"].is_array());
  EXPECT_EQ(batch["model"], "bow-test");
  // The query goes out as a plain string, not as an array of one, which is the form ModelService
  // has to wrap.
  EXPECT_EQ(json::parse(requests[1].body)["input"], "how often to replace the water filter");
  EXPECT_EQ(requests.back().path, "/rerank");
}

// The embedder works and only the reranker's reply is unusable, so the answer must still come,
// marked as degraded and without the rerank stage in its trace.
TEST_F(HttpModelClientsEndToEndTest, ARerankReplyWithoutIndexesKeepsTheFusedOrder) {
  LoopbackPeer embedder(ModelService);
  LoopbackPeer reranker([](const ReceivedRequest&) {
    // The values 2 and 0 would pass as positions and the scores are well formed; only the key "id"
    // in place of "index" makes the reply unusable.
    return JsonAnswer(
        {{"results",
          {{{"id", 2}, {"relevance_score", 0.9}}, {{"id", 0}, {"relevance_score", 0.1}}}}});
  });
  Start(embedder.Url(), reranker.Url());
  ASSERT_TRUE(Ingest().ok());
  const auto answer = Retrieve("how often to replace the water filter");
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  EXPECT_TRUE(answer.value.degraded);
  EXPECT_THAT(answer.value.degraded_reasons, Contains("rerank_unavailable"));
  EXPECT_THAT(answer.value.trace.stages, Not(Contains("rerank:openai_compat")));
  ASSERT_GE(answer.value.evidence.size(), 2u);
  // Falling back must not list the same chunk twice at the top.
  EXPECT_NE(answer.value.evidence[0].chunk_id, answer.value.evidence[1].chunk_id);
}

// The peer refuses embedding and rerank calls alike and puts the received Authorization header
// into its error body, so the key comes back as part of an error message. Ingest and retrieval
// must both succeed all the same.
TEST_F(HttpModelClientsEndToEndTest, AKeyEchoedByAFailingServiceNeverReachesTheAudit) {
  LoopbackPeer peer([](const ReceivedRequest& request) {
    PeerAnswer answer;
    answer.status = 401;
    answer.body = "invalid key " + request.Header("Authorization");
    return answer;
  });
  Start(peer.Url(), peer.Url(), kKey);
  const auto job = Ingest();
  ASSERT_TRUE(job.ok()) << job.error.message;
  const auto answer = Retrieve("filter");
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  const std::string audit = AuditText();
  // Shows that the failure was recorded at all; without it the last check would also pass on an
  // empty audit.
  EXPECT_THAT(audit, HasSubstr("embed_batch_fail"));
  EXPECT_THAT(audit, HasSubstr("[redacted]"));
  // Searches for a fragment, not the whole key, so a key that was only partly masked would be
  // caught as well.
  EXPECT_THAT(audit, Not(HasSubstr("d1st1nct1ve")));
}

}  // namespace
}  // namespace vexa::modules::knowledge
