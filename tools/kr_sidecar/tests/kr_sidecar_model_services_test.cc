// kr_sidecar started as its own process with the model-service options,
// against recording loopback peers standing in for an embedding and a rerank
// service: what it sends them, what a retrieval answers, and that it keeps
// serving when the services go away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bag_of_words.h"
#include "loopback_peer.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace platform = ondrik::platform;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using vexa::modules::knowledge::testing::BagOfWordsVector;
using vexa::modules::knowledge::testing::ClosedLoopbackPort;
using vexa::modules::knowledge::testing::LoopbackPeer;
using vexa::modules::knowledge::testing::PeerAnswer;
using vexa::modules::knowledge::testing::ReceivedRequest;

// Starts kr_sidecar as a child process and checks its HTTP answers, what it sends to model
// services, and how it ends on bad options. Loopback peers answering through ModelService must
// exist before a Sidecar, because their URLs go on its command line. Seed then waits for the
// health answer, creates a base and ingests two documents, after which a test reads the peers'
// recorded requests and the retrieval's JSON. Requests sent through Post carry tenant t1, which
// the tenant-split folder checks depend on. The bad-option cases bypass Sidecar and run the
// program through a shell to capture its standard error.
constexpr int kDims = 64;
constexpr const char* kKeyVariable = "KR_SIDECAR_TEST_EMBEDDING_KEY";
constexpr const char* kKey = "sk-test-0123456789";

PeerAnswer Json(const json& body) {
  PeerAnswer answer;
  answer.body = body.dump();
  return answer;
}

// Splits text into lower-case runs of letters and digits, with repeats collapsed. "Descale the
// kettle every month." gives descale, every, kettle, month, the.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  // The added space ends a word that runs to the end of the text; without it that last word would
  // never be inserted.
  for (char c : text + " ") {
    // The cast matters because isalnum and tolower are undefined for negative char values, which
    // non-ASCII bytes can be.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

// Bag-of-words embeddings, and rerank scores by the share of query words a
// document holds.
PeerAnswer ModelService(const ReceivedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  // The path alone picks the answer: everything other than /rerank is treated as an embedding
  // request, so one handler can serve both peers.
  if (request.path == "/rerank") {
    const std::set<std::string> query = Words(body.value("query", ""));
    json results = json::array();
    for (size_t i = 0; i < body["documents"].size(); ++i) {
      const std::set<std::string> words = Words(body["documents"][i].get<std::string>());
      size_t shared = 0;
      // A set's count is 0 or 1, so a word repeated in a document adds nothing. For the query
      // "descale kettle", the kettle text shares 2 of 2 words and scores 1.0, the plants text 0 of
      // 2 and scores 0.0. A query without words divides by 1 and scores 0.
      for (const std::string& w : query) shared += words.count(w);
      results.push_back(
          {{"index", i},
           {"relevance_score",
            static_cast<double>(shared) / static_cast<double>(query.empty() ? 1 : query.size())}});
    }
    return Json({{"results", results}});
  }
  json inputs = body["input"];
  // A lone string is wrapped in an array, so the loop below handles both forms of input.
  if (!inputs.is_array()) inputs = json::array({inputs});
  json data = json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back(
        {{"embedding", BagOfWordsVector(inputs[i].get<std::string>(), kDims)}, {"index", i}});
  }
  return Json({{"data", data}, {"model", "bow-test"}});
}

// A kr_sidecar child on a fresh data folder and a free port.
class Sidecar {
 public:
  // A failed spawn is not reported here: process_ then stays default-constructed, which the
  // destructor allows for by checking valid().
  explicit Sidecar(std::vector<std::string> extra) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kr_sidecar_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
    // The parent picks the port and passes it on, so it knows where to connect without reading the
    // child's output.
    port_ = ClosedLoopbackPort();
    std::vector<std::string> argv = {KR_SIDECAR_PROGRAM, "--data-dir", (dir_ / "kb").string(),
                                     "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::SpawnOptions options;
    options.argv = argv;
    // The child gets the parent's variables plus the key. A test then names the variable with
    // --embedding-key-env, and the key itself stays off the command line.
    std::vector<std::string> env = platform::CurrentEnvironment();
    env.push_back(std::string(kKeyVariable) + "=" + kKey);
    options.env = env;
    options.stdout_mode = platform::StdioMode::kNull;
    platform::SpawnResult started = platform::Spawn(options);
    if (started.ok()) process_ = std::move(started.process);
  }
  ~Sidecar() {
    // The child has to be stopped before its data folder is removed, or it could still be writing
    // there.
    if (process_.valid()) process_.Terminate(5000);
    // The error_code overload reports a failed removal through ec rather than throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // True once /health answers (within 10 s).
  bool WaitUntilServing() {
    httplib::Client client("127.0.0.1", port_);
    // A connection attempt is cut off after 0.2 s. When attempts are refused at once, 100 rounds
    // with a 100 ms pause make up the 10 s.
    client.set_connection_timeout(0, 200000);
    for (int i = 0; i < 100; ++i) {
      if (auto reply = client.Get("/health"); reply && reply->status == 200) return true;
      // A child that has already ended cannot start answering, so polling stops early instead of
      // using up the remaining rounds.
      if (process_.HasExited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Takes the body by value because it adds the principal to it. The result is the server's JSON
  // with http_status added beside its own fields; when no reply arrives it is an object holding
  // only transport_error.
  json Post(const std::string& path, json body) {
    body["principal"] = {{"tenant_id", "t1"}, {"user_id", "me"}};
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto reply = client.Post(path, body.dump(), "application/json");
    if (!reply) return json{{"transport_error", true}};
    json answer = json::parse(reply->body, nullptr, false);
    answer["http_status"] = reply->status;
    return answer;
  }

  platform::Process& process() { return process_; }

 private:
  fs::path dir_;
  int port_ = 0;
  // Set only after a successful spawn.
  platform::Process process_;
};

class KrSidecarModelServices : public ::testing::Test {
 protected:
  // Creates the base and ingests two documents.
  void Seed(Sidecar& sidecar) {
    // A failed ASSERT in this helper returns from Seed only; the calling test body carries on.
    ASSERT_TRUE(sidecar.WaitUntilServing());
    ASSERT_EQ(sidecar.Post("/v1/bases", {{"id", "notes"}, {"name", "Notes"}})["http_status"], 200);
    // Spelling out the first pair's type fixes the element type of the list, so the second pair
    // can be plain braces.
    for (const auto& [title, text] :
         {std::pair<std::string, std::string>{"kettle.txt", "Descale the kettle every month."},
          {"plants.txt", "Water the garden plants twice a week."}}) {
      const json ingest = sidecar.Post(
          "/v1/ingest", {{"knowledge_base_id", "notes"}, {"title", title}, {"content", text}});
      ASSERT_EQ(ingest["http_status"], 200) << ingest.dump();
    }
  }
};

TEST_F(KrSidecarModelServices, IngestAndRetrieveUseTheServices) {
  // Both peers are declared before the sidecar and so destroyed after it: the child is stopped
  // while its services still exist.
  LoopbackPeer embedder(ModelService);
  LoopbackPeer reranker(ModelService);
  Sidecar sidecar({"--embedding-url", embedder.Url(), "--embedding-model", "bow-test",
                   "--embedding-key-env", kKeyVariable, "--rerank-url", reranker.Url(),
                   "--rerank-model", "bow-rerank"});
  Seed(sidecar);

  // The chunk texts went to the embedding service under the configured
  // model, with the key from the named variable.
  std::vector<std::string> embedded;
  // No retrieval has been sent yet, so these requests come from start-up and seeding alone.
  for (const ReceivedRequest& request : embedder.Requests()) {
    EXPECT_EQ(request.path, "/embeddings");
    EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kKey);
    const json body = json::parse(request.body);
    EXPECT_EQ(body["model"], "bow-test");
    json inputs = body["input"];
    // The texts may arrive singly or in batches; both forms are flattened into one list, so the
    // checks below do not depend on batch size.
    if (!inputs.is_array()) inputs = json::array({inputs});
    for (const json& input : inputs) embedded.push_back(input.get<std::string>());
  }
  EXPECT_THAT(embedded, Contains(HasSubstr("Descale the kettle")));
  EXPECT_THAT(embedded, Contains(HasSubstr("garden plants")));

  const json answer = sidecar.Post(
      "/v1/retrieve",
      {{"query", "descale kettle"}, {"knowledge_base_ids", {"notes"}}, {"include_trace", true}});
  ASSERT_EQ(answer["http_status"], 200) << answer.dump();
  const json& value = answer["value"];
  EXPECT_EQ(value["strategy_applied"], "R1") << value.dump();
  EXPECT_EQ(value["degraded"], false) << value.dump();
  EXPECT_GT(value["trace"]["vec_candidates"].get<int>(), 0) << value.dump();
  EXPECT_THAT(value["trace"]["stages"].get<std::vector<std::string>>(),
              Contains("rerank:openai_compat"));
  // Must stop the test here, since the next line indexes element 0, which an empty array does not
  // have.
  ASSERT_FALSE(value["evidence"].empty());
  // The kettle text holds both query words and the plants text none, so the reranker's scores of
  // 1.0 and 0.0 put it first.
  EXPECT_THAT(value["evidence"][0]["text"].get<std::string>(), HasSubstr("kettle"));
  // Guards the back() call below, which is undefined on an empty list.
  ASSERT_GT(reranker.RequestCount(), 0u);
  const json rerank = json::parse(reranker.Requests().back().body);
  EXPECT_EQ(rerank["model"], "bow-rerank");
}

TEST_F(KrSidecarModelServices, ServicesDownDegradeRetrievalAndTheServerStaysUp) {
  // The optionals let the test destroy each peer midway with reset(), and in_place builds the peer
  // directly inside without a move.
  std::optional<LoopbackPeer> embedder(std::in_place, ModelService);
  std::optional<LoopbackPeer> reranker(std::in_place, ModelService);
  // Neither a key variable nor a rerank model is given here, so Seed passing also shows that the
  // program starts without them.
  Sidecar sidecar({"--embedding-url", embedder->Url(), "--embedding-model", "bow-test",
                   "--rerank-url", reranker->Url()});
  Seed(sidecar);
  // The peers go only after seeding, so the documents were ingested with working services and the
  // outage first meets the retrieval.
  embedder.reset();
  reranker.reset();

  const json answer = sidecar.Post(
      "/v1/retrieve",
      {{"query", "descale kettle"}, {"knowledge_base_ids", {"notes"}}, {"include_trace", true}});
  // An outage is reported inside the value, through degraded and its reasons, and not as an HTTP
  // error.
  ASSERT_EQ(answer["http_status"], 200) << answer.dump();
  const json& value = answer["value"];
  EXPECT_EQ(value["degraded"], true) << value.dump();
  EXPECT_THAT(value["degraded_reasons"].get<std::vector<std::string>>(),
              Contains("embedding_unavailable"));
  EXPECT_FALSE(sidecar.process().HasExited());
  EXPECT_TRUE(sidecar.WaitUntilServing());

  // A later ingest records its failed embedding batch and still succeeds.
  const json ingest = sidecar.Post(
      "/v1/ingest",
      {{"knowledge_base_id", "notes"}, {"title", "late.txt"}, {"content", "Oil the hinges."}});
  EXPECT_EQ(ingest["http_status"], 200) << ingest.dump();
}

// For each case the program must exit with status 2, name the problem on standard error and leave
// no data folder behind.
TEST(KrSidecarOptions, UnreadableServiceUrlsStopTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--embedding-url", "http://:9/v1", "--embedding-model", "m"}, "embedding base_url invalid"},
      {{"--embedding-url", "http://127.0.0.1:9/v1"},
       "an embedding service needs --embedding-model"},
      {{"--rerank-url", "https:///rerank"}, "rerank base_url invalid"},
      // Texts the clients' reader takes apart without complaint but that
      // reach no service: every call would fail later.
      {{"--embedding-url", "http://", "--embedding-model", "m"}, "embedding base_url invalid"},
      {{"--embedding-url", "http://host:99999", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://127.0.0.1:0/v1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://127.0.0.1:80x/v1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://127.0.0.1:/v1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "ftp://127.0.0.1:1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "HTTP://127.0.0.1:1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://exa mple", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://me@127.0.0.1:1", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-url", "http://127.0.0.1:1/v1\n", "--embedding-model", "m"},
       "embedding base_url invalid"},
      {{"--embedding-kind", "google", "--embedding-url", "https://host:70000/v1beta",
        "--embedding-model", "m"},
       "google_genai base_url invalid"},
      {{"--rerank-url", "http://127.0.0.1:-5"}, "rerank base_url invalid"},
      {{"--rerank-url", "gopher://127.0.0.1:70"}, "rerank base_url invalid"},
      {{"--embedding-kind", "local"}, "--embedding-kind is openai or google"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the trace is what tells a failing one apart.
    SCOPED_TRACE(::testing::PrintToString(c.args) + ": " + c.message);
    const fs::path err =
        fs::temp_directory_path() / ("kr_sidecar_err_" + std::to_string(std::random_device()()));
    std::vector<std::string> argv = {
        "/bin/sh",          "-c",         "exec \"$0\" \"$@\" 2>\"" + err.string() + "\"",
        KR_SIDECAR_PROGRAM, "--data-dir", (err.string() + ".kb")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::SpawnOptions options;
    options.argv = argv;
    options.stdout_mode = platform::StdioMode::kNull;
    platform::SpawnResult started = platform::Spawn(options);
    ASSERT_TRUE(started.ok());
    // The wait is bounded because a program that accepted the options would go on serving; that
    // shows up as an empty status.
    const std::optional<platform::ExitStatus> status = started.process.Wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->ShellCode(), 2);
    std::string text;
    // If the file cannot be opened, text stays empty and the message check below fails.
    if (FILE* f = std::fopen(err.string().c_str(), "rb")) {
      char buffer[4096];
      const size_t n = std::fread(buffer, 1, sizeof(buffer), f);
      text.assign(buffer, n);
      std::fclose(f);
    }
    EXPECT_THAT(text, HasSubstr(c.message));
    std::error_code ec;
    fs::remove(err, ec);
    // The options have to be checked before the data folder is created.
    EXPECT_FALSE(fs::exists(err.string() + ".kb"));
  }
}

// Both modes of the program hand the same folders to their server: each
// --pack-root split by tenant, the inbox as one, and a --shared-root whole.
TEST(KrSidecarOptions, BothModesTakeTheRootsAndTheSharedRoot) {
  // The whole check runs once per mode; only the --fabric-queue option differs between the two
  // rounds.
  for (const bool fabric : {false, true}) {
    SCOPED_TRACE(fabric ? "fabric" : "sidecar");
    // The test creates none of these folders itself, so an export that succeeds also shows that
    // the program makes the missing parents.
    const fs::path folders =
        fs::temp_directory_path() / ("kr_sidecar_roots_" + std::to_string(std::random_device()()));
    std::vector<std::string> extra = {"--pack-root", (folders / "packs").string(), "--shared-root",
                                      (folders / "common").string()};
    if (fabric) {
      extra.insert(extra.end(), {"--fabric-queue", (folders / "queue.sqlite").string()});
    }
    Sidecar sidecar(extra);
    ASSERT_TRUE(sidecar.WaitUntilServing());
    ASSERT_EQ(sidecar.Post("/v1/bases", {{"id", "notes"}, {"name", "Notes"}})["http_status"], 200);
    // Post sends tenant t1, so under the pack root only packs/t1 is open to it: the root itself
    // and packs/t2 are refused. The shared root takes a file directly, and a path under neither
    // root is refused.
    const struct {
      fs::path zip;
      int status;
    } cases[] = {
        {folders / "packs" / "t1" / "a.krpack", 200}, {folders / "common" / "b.krpack", 200},
        {folders / "packs" / "a.krpack", 400},        {folders / "packs" / "t2" / "a.krpack", 400},
        {folders / "elsewhere.krpack", 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.zip.string());
      const json reply = sidecar.Post(
          "/v1/packs/export", {{"knowledge_base_id", "notes"}, {"output_zip", c.zip.string()}});
      EXPECT_EQ(reply["http_status"], c.status) << reply.dump();
      // The file must exist exactly when the export was accepted, so a refusal may not leave one
      // behind.
      EXPECT_EQ(fs::exists(c.zip), c.status == 200);
    }
    std::error_code ec;
    fs::remove_all(folders, ec);
  }
}

}  // namespace
