/*
 * Holds two embedding clients that open no connection themselves: one derives a repeatable
 * unit-length vector from a hash of the text, the other asks a primary client and turns to a
 * fallback when that fails. Single and batch requests of the second share the template Answer,
 * which tries the primary anew on each call. The outcome is recorded under a mutex, and
 * BackendName reads it to name the client in use.
 */
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

#include <cmath>
#include <cstdio>

#include "src/hash_stub_hash.h"

namespace vexa::modules::knowledge {

namespace {

constexpr int32_t kDefaultStubDims = 64;
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Knuth's MMIX linear congruential generator.
constexpr uint64_t kLcgMultiplier = 0x5851f42d4c957f2dULL;

constexpr const char* kEmbedLine =
    "[kr-embed] primary=%s failed (%s); using fallback=%s (will retry primary next call)\n";
constexpr const char* kBatchLine = "[kr-embed] primary=%s batch failed (%s); using fallback=%s\n";

const char* NameOf(const std::shared_ptr<IKrEmbeddingClient>& client) {
  // The name goes to a "%s" conversion, for which a null pointer is undefined. The client itself
  // must not be null; callers test that first.
  const char* name = client->BackendName();
  return name != nullptr ? name : "";
}

// Formats the whole line first so that it reaches standard error in one
// write and never interleaves with other output.
void WriteDiagnosticLine(const char* format, const char* primary, const std::string& error,
                         const char* fallback) {
  // The first pass only measures. The buffer then gets one extra byte for the terminator, which
  // the later resize drops again.
  const int length = std::snprintf(nullptr, 0, format, primary, error.c_str(), fallback);
  if (length <= 0) return;
  std::string line(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, primary, error.c_str(), fallback);
  line.resize(static_cast<size_t>(length));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t h = kFnvOffsetBasis;
  for (char c : bytes) {
    // Without the cast, a byte above 0x7F could be sign-extended where char is signed and flip the
    // upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// Zero or a negative size becomes 64, so Embed can rely on a positive dimension.
HashStubEmbeddingClient::HashStubEmbeddingClient(int dims)
    : dims_(dims > 0 ? dims : kDefaultStubDims) {}

const char* HashStubEmbeddingClient::BackendName() const { return "hash_stub"; }

KnowledgeStatusOr<EmbedResult> HashStubEmbeddingClient::Embed(const EmbedRequest& request) {
  if (request.text.empty()) {
    return KnowledgeStatusOr<EmbedResult>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, "embed text empty"));
  }
  EmbedResult result;
  result.model = "hash-stub";
  result.dims = dims_;
  result.vector.resize(static_cast<size_t>(dims_));
  uint64_t h = Fnv1a64(request.text);
  double sum = 0.0;
  for (float& entry : result.vector) {
    // Unsigned arithmetic wraps at 64 bits, which is the generator's modulus. The text's hash is
    // the seed, so equal texts give equal vectors for a given dimension.
    h = h * kLcgMultiplier + 1;
    // Bits 33 to 48 are used because the low bits of such a generator repeat after short periods.
    // 0 maps to -0.5 and 65535 to 0.5, so entries lie around zero.
    entry = static_cast<float>((h >> 33) & 0xFFFF) / 65535.0f - 0.5f;
    sum += static_cast<double>(entry) * static_cast<double>(entry);
  }
  // Brings the vector to length 1: a sum of 4.0 gives a scale of 0.5. The test keeps a zero sum
  // from dividing.
  const float scale = sum > 0.0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 1.0f;
  for (float& entry : result.vector) entry *= scale;
  return KnowledgeStatusOr<EmbedResult>::Ok(std::move(result));
}

FallbackEmbeddingClient::FallbackEmbeddingClient(std::shared_ptr<IKrEmbeddingClient> primary,
                                                 std::shared_ptr<IKrEmbeddingClient> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

void FallbackEmbeddingClient::NotePrimarySuccess() {
  std::lock_guard<std::mutex> lock(mu_);
  // The last error and the warned flag stay as they are, so a later failure is recorded but not
  // reported again.
  using_fallback_ = false;
}

void FallbackEmbeddingClient::NotePrimaryFailure(const std::string& message,
                                                 const char* line_format) {
  {
    // The lock ends with this block, so writing to standard error does not hold up other callers.
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = message;
    using_fallback_ = true;
  }
  // The exchange happens even without a fallback, so that client never
  // reports at all.
  const bool already_warned = warned_.exchange(true);
  if (!already_warned && fallback_) {
    WriteDiagnosticLine(line_format, NameOf(primary_), message, NameOf(fallback_));
  }
}

// `call` may run twice, on the primary and then on the fallback, so it must leave its request
// intact. No lock is held while a client works.
template <typename Result, typename Call>
Result FallbackEmbeddingClient::Answer(Call call, const char* line_format) {
  if (primary_) {
    Result answer = call(*primary_);
    if (answer.ok()) {
      NotePrimarySuccess();
      return answer;
    }
    NotePrimaryFailure(answer.error.message, line_format);
  }
  // The fallback's answer is returned as it is, even a failure; the primary's message then remains
  // in last_error_.
  if (fallback_) return call(*fallback_);
  return Result::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "embed fallback missing", true));
}

KnowledgeStatusOr<EmbedResult> FallbackEmbeddingClient::Embed(const EmbedRequest& request) {
  return Answer<KnowledgeStatusOr<EmbedResult>>(
      [&request](IKrEmbeddingClient& client) { return client.Embed(request); }, kEmbedLine);
}

KnowledgeStatusOr<std::vector<EmbedResult>> FallbackEmbeddingClient::EmbedBatch(
    const std::vector<EmbedRequest>& requests) {
  return Answer<KnowledgeStatusOr<std::vector<EmbedResult>>>(
      [&requests](IKrEmbeddingClient& client) { return client.EmbedBatch(requests); }, kBatchLine);
}

const char* FallbackEmbeddingClient::BackendName() const {
  bool using_fallback = false;
  {
    // The flag is copied under the lock and the client is asked after it is released. It reflects
    // the latest recorded outcome, which a concurrent call may change at once.
    std::lock_guard<std::mutex> lock(mu_);
    using_fallback = using_fallback_;
  }
  if (using_fallback && fallback_) return fallback_->BackendName();
  if (primary_) return primary_->BackendName();
  return "fallback";
}

}  // namespace vexa::modules::knowledge
