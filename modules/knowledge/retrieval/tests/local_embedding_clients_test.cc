/*
 * Checks two embedding clients that need no network: one hashes a text into a unit-length vector,
 * the other wraps a primary client and turns to a fallback when the primary fails or is null. The
 * wrapper tests drive scripted clients whose failure can be switched mid-test, then compare the
 * answer, the call counts, the reported backend name and the text captured from stderr. Several
 * tests compare that text exactly, so the wording and number of log lines are part of the tested
 * behaviour. Capture has to start before the call that logs and be read after it, or after the
 * joins when threads do the calling.
 */
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/hash_stub_hash.h"

namespace vexa::modules::knowledge {
namespace {

EmbedRequest Request(const std::string& text, const std::string& model = "",
                     const std::string& tenant = "") {
  EmbedRequest request;
  request.model = model;
  request.text = text;
  request.tenant_id = tenant;
  return request;
}

// Sums in double, so rounding over up to 300 float entries stays far below the 1e-5 tolerance the
// caller uses.
double Norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// The search resumes one character after a match's start, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++count;
  }
  return count;
}

TEST(HashStubEmbeddingClientTest, KnownVectors) {
  EXPECT_EQ(Fnv1a64("abc"), 0xe71fa2190541574bULL);
  // Empty input runs no hashing round, so FNV-1a gives back its 64-bit offset basis.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  // The first four entries of the 8-entry vector are the 4-entry vector times about 0.680 (-0.7119
  // * 0.680 = -0.484). The dimension count thus changes the final scaling to length one, not the
  // leading raw values. A change to hashing or scaling breaks these numbers, and vectors computed
  // earlier would no longer match new ones.
  const std::vector<std::pair<int, std::vector<float>>> cases = {
      {4, {-0.711856663f, 0.315904319f, 0.103625633f, -0.618648708f}},
      {8,
       {-0.484167397f, 0.214861453f, 0.0704806969f, -0.420772254f, 0.328760594f, 0.470343649f,
        0.0539325327f, -0.45297268f}},
  };
  for (const auto& [dims, expected] : cases) {
    HashStubEmbeddingClient client(dims);
    auto result = client.Embed(Request("abc"));
    ASSERT_TRUE(result.ok()) << dims;
    EXPECT_EQ(result.value.model, "hash-stub");
    EXPECT_EQ(result.value.dims, dims);
    ASSERT_EQ(result.value.vector.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(result.value.vector[i], expected[i], 1e-6) << dims << " entry " << i;
    }
  }
}

TEST(HashStubEmbeddingClientTest, DimensionsAndDeterminism) {
  // Zero and negative dimensions fall back to 64; a positive count is used as given, including
  // 300, which is not a power of two.
  for (const auto& [dims, size] :
       std::vector<std::pair<int, size_t>>{{0, 64}, {-5, 64}, {4, 4}, {300, 300}}) {
    HashStubEmbeddingClient client(dims);
    auto result = client.Embed(Request("some text"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value.vector.size(), size) << dims;
    EXPECT_EQ(result.value.dims, static_cast<int32_t>(size)) << dims;
    EXPECT_NEAR(Norm(result.value.vector), 1.0, 1e-5) << dims;
  }
  HashStubEmbeddingClient client(16);
  auto a = client.Embed(Request("same", "model-a", "tenant-a"));
  auto b = client.Embed(Request("same", "model-b", "tenant-b"));
  auto c = client.Embed(Request("other"));
  // Model and tenant differ between the two requests, yet the vectors are equal: the text alone
  // decides the result here.
  EXPECT_EQ(a.value.vector, b.value.vector);
  // The requested "model-b" is not echoed. The model name is spelled with a hyphen and the backend
  // name below with an underscore, so the two strings are not interchangeable.
  EXPECT_EQ(b.value.model, "hash-stub");
  EXPECT_NE(a.value.vector, c.value.vector);
  EXPECT_STREQ(client.BackendName(), "hash_stub");
}

TEST(HashStubEmbeddingClientTest, EmptyTextsAreRefused) {
  HashStubEmbeddingClient client(8);
  auto one = client.Embed(Request(""));
  EXPECT_EQ(one.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(one.error.message, "embed text empty");
  EXPECT_FALSE(one.error.retryable);

  // One empty text in the middle fails the whole batch, and no vector for "a" or "c" is handed
  // back.
  auto batch = client.EmbedBatch({Request("a"), Request(""), Request("c")});
  EXPECT_EQ(batch.error.message, "embed text empty");
  EXPECT_TRUE(batch.value.empty());

  // A batch without texts is a success with no results, unlike a batch that holds an empty text.
  auto empty = client.EmbedBatch({});
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());
}

// Succeeds with a one-entry vector or fails, as told; counts its calls.
class ScriptedClient : public IKrEmbeddingClient {
 public:
  // Keeps the bare pointer, so the name must outlive the client; the tests pass string literals.
  // EmbedBatch is not overridden, so batches run through the interface's default, which calls
  // Embed text by text and ends at the first failure.
  ScriptedClient(const char* name, bool fails) : name_(name), fail(fails) {}

  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override {
    // Counted before the failure check, so refused calls show up in the count as well.
    ++calls;
    if (fail) {
      return KnowledgeStatusOr<EmbedResult>::Fail(KnowledgeError::Make(
          KnowledgeErrorCode::kUnavailable, std::string(name_) + " down", true));
    }
    EmbedResult result;
    // Puts the client's own name in the result instead of the requested model, which lets a test
    // tell which client answered.
    result.model = name_;
    result.dims = 1;
    result.vector = {1.0f};
    return KnowledgeStatusOr<EmbedResult>::Ok(std::move(result));
  }
  const char* BackendName() const override { return name_; }

  const char* name_;
  std::atomic<bool> fail;
  // Atomic because the concurrent test calls Embed on one client from 100 threads.
  std::atomic<int> calls{0};
};

TEST(FallbackEmbeddingClientTest, AnswersFromTheFallbackAndRetriesThePrimary) {
  auto primary = std::make_shared<ScriptedClient>("primary_x", true);
  auto fallback = std::make_shared<ScriptedClient>("fallback_y", false);
  FallbackEmbeddingClient client(primary, fallback);
  // Before the first call the wrapper reports the primary's name; afterwards it follows whichever
  // client answered last.
  EXPECT_STREQ(client.BackendName(), "primary_x");

  testing::internal::CaptureStderr();
  auto first = client.Embed(Request("t"));
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.model, "fallback_y");
  EXPECT_STREQ(client.BackendName(), "fallback_y");
  // The line carries the primary's own error message in brackets and ends with a newline, which
  // the exact comparison includes.
  EXPECT_EQ(line,
            "[kr-embed] primary=primary_x failed (primary_x down); using fallback=fallback_y "
            "(will retry primary next call)\n");

  // The primary recovers without the wrapper being told. The next call must reach it again, so its
  // count becomes 2 (one failure, one success) while the fallback's stays at 1.
  primary->fail = false;
  auto second = client.Embed(Request("t"));
  EXPECT_EQ(second.value.model, "primary_x");
  EXPECT_EQ(primary->calls, 2);
  EXPECT_EQ(fallback->calls, 1);
  EXPECT_STREQ(client.BackendName(), "primary_x");

  primary->fail = true;
  auto batch = client.EmbedBatch({Request("a"), Request("b")});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch.value.size(), 2u);
  EXPECT_EQ(batch.value[0].model, "fallback_y");
  EXPECT_STREQ(client.BackendName(), "fallback_y");
}

// When both clients fail, the caller gets the fallback's error, "f down", and not the primary's "p
// down".
TEST(FallbackEmbeddingClientTest, TheFallbacksOwnFailureIsReturned) {
  auto primary = std::make_shared<ScriptedClient>("p", true);
  auto fallback = std::make_shared<ScriptedClient>("f", true);
  FallbackEmbeddingClient client(primary, fallback);
  testing::internal::CaptureStderr();
  auto result = client.Embed(Request("t"));
  // Reading the capture also ends it and restores stderr; the text itself does not matter here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error.message, "f down");
  EXPECT_TRUE(result.error.retryable);
}

TEST(FallbackEmbeddingClientTest, BatchFailureLine) {
  auto primary = std::make_shared<ScriptedClient>("p", true);
  FallbackEmbeddingClient client(primary, std::make_shared<HashStubEmbeddingClient>(4));
  testing::internal::CaptureStderr();
  auto result = client.EmbedBatch({Request("a")});
  // This second failure of the primary falls inside the same capture but adds no line: the batch's
  // line has already announced the switch.
  auto again = client.Embed(Request("a"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kr-embed] primary=p batch failed (p down); using fallback=hash_stub\n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value[0].model, "hash-stub");
  EXPECT_TRUE(again.ok());
}

TEST(FallbackEmbeddingClientTest, OneLineOverManyConcurrentFailures) {
  for (const bool with_fallback : {true, false}) {
    auto primary = std::make_shared<ScriptedClient>("primary_x", true);
    // Stays null in the second round, which makes every call end in "embed fallback missing".
    std::shared_ptr<IKrEmbeddingClient> fallback;
    if (with_fallback) fallback = std::make_shared<HashStubEmbeddingClient>(8);
    FallbackEmbeddingClient client(primary, fallback);

    std::atomic<int> succeeded{0};
    std::atomic<int> missing{0};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i) {
      // The index is captured by value because the loop changes it while threads run. Everything
      // else is captured by reference and stays alive until the joins below.
      threads.emplace_back([&, i] {
        bool ok = false;
        std::string message;
        // Even indexes make 50 single calls and odd ones 50 batches, so both entry points compete
        // for the one log line.
        if (i % 2 == 0) {
          auto r = client.Embed(Request("text " + std::to_string(i)));
          ok = r.ok();
          message = r.error.message;
        } else {
          auto r = client.EmbedBatch({Request("a"), Request("b")});
          ok = r.ok();
          message = r.error.message;
        }
        if (ok) ++succeeded;
        if (message == "embed fallback missing") ++missing;
        // Readers never see a torn name while writers switch it.
        const std::string name = client.BackendName();
        EXPECT_TRUE(name == "primary_x" || name == "hash_stub") << name;
      });
    }
    // Joining first makes the counters final and the captured text complete, and keeps the threads
    // from outliving the locals they refer to.
    for (std::thread& thread : threads) thread.join();
    const std::string captured = testing::internal::GetCapturedStderr();
    // A hundred failures give one line when there is a fallback to announce, and none when there
    // is not.
    EXPECT_EQ(Occurrences(captured, "[kr-embed] primary="), with_fallback ? 1u : 0u) << captured;
    EXPECT_EQ(succeeded, with_fallback ? 100 : 0);
    EXPECT_EQ(missing, with_fallback ? 0 : 100);
    // 50 single calls, and each batch of two ends at its first failure.
    EXPECT_EQ(primary->calls, 100);
  }
}

TEST(FallbackEmbeddingClientTest, MissingClients) {
  FallbackEmbeddingClient none(nullptr, nullptr);
  auto result = none.Embed(Request("t"));
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_EQ(result.error.message, "embed fallback missing");
  EXPECT_TRUE(result.error.retryable);
  EXPECT_EQ(none.EmbedBatch({Request("t")}).error.message, "embed fallback missing");
  EXPECT_STREQ(none.BackendName(), "fallback");

  FallbackEmbeddingClient only_fallback(nullptr, std::make_shared<HashStubEmbeddingClient>(4));
  // A null primary is not reported as a failure: the fallback answers and stderr stays empty. The
  // backend name also remains the generic "fallback" instead of becoming "hash_stub".
  testing::internal::CaptureStderr();
  EXPECT_TRUE(only_fallback.Embed(Request("t")).ok());
  EXPECT_TRUE(only_fallback.EmbedBatch({Request("t")}).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(only_fallback.BackendName(), "fallback");
}

TEST(FallbackEmbeddingClientTest, SharesOwnershipOfTheWrappedClients) {
  auto primary = std::make_shared<ScriptedClient>("p", false);
  std::weak_ptr<ScriptedClient> watch = primary;
  {
    // Moving the pointer in leaves the wrapper as sole owner, so the weak pointer expiring after
    // the block shows that the wrapper let go of it. The null fallback does no harm while the
    // primary succeeds.
    FallbackEmbeddingClient client(std::move(primary), nullptr);
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(client.Embed(Request("t")).ok());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vexa::modules::knowledge
