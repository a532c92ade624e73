/*
 * Two rerankers that score documents without a dedicated reranking service: one by the cosine
 * between embeddings, the other by counting shared words. Both number their hits by position in
 * the request's documents and finish in SortAndCut, so ordering and cutting follow the same rules.
 * The embedding variant embeds the query first and then one document after another; a failed query
 * ends the call, while a failed document merely scores 0. The lexical variant works on the texts
 * alone and returns no error outcome.
 */
#include "vexa/modules/knowledge/retrieval/rerank_clients.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ondrik/platform/utf8.h"

namespace vexa::modules::knowledge {

namespace {

// Applies to each document separately and is counted in bytes; the query is embedded uncut.
constexpr size_t kMaxDocumentBytes = 4000;
constexpr const char* kCosineName = "embedding_cosine";
constexpr const char* kLexicalModel = "lexical-stub";

// The document's first bytes up to the limit, cut before a character that
// would straddle it.
std::string CutAtCharBoundary(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, ondrik::utf8::BoundaryAtOrBefore(text, limit));
}

// For (1, 0) and (1, 1) the result is 1 / (1 * 1.414), about 0.707. Empty vectors and vectors of
// different lengths cannot be compared and score 0. Sums are kept in double to limit rounding over
// long float vectors.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0.0, norm_a = 0.0, norm_b = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    norm_a += static_cast<double>(a[i]) * a[i];
    norm_b += static_cast<double>(b[i]) * b[i];
  }
  // Guards the division against zero vectors. The negated comparison also catches a NaN norm, for
  // which a plain "<= 0" test would be false.
  if (!(norm_a > 0.0) || !(norm_b > 0.0)) return 0.0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

bool IsLexicalByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Keeps repeated words, which LexicalOverlapScore needs for its count. Bytes of 0x80 and above are
// word bytes, so CJK text without spaces or ASCII punctuation stays one token.
std::vector<std::string> TokenizeLexical(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (IsLexicalByte(static_cast<unsigned char>(c))) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Counts every matching document word but divides by the distinct query words, so the score can
// exceed 1: the query "red car" against "red red car" gives 3 / 2 = 1.5.
double LexicalOverlapScore(const std::string& query, const std::string& document) {
  const std::vector<std::string> query_tokens = TokenizeLexical(LowerAscii(query));
  const std::unordered_set<std::string> query_set(query_tokens.begin(), query_tokens.end());
  if (query_set.empty()) return 0.0;
  const std::vector<std::string> document_tokens = TokenizeLexical(LowerAscii(document));
  if (document_tokens.empty()) return 0.0;
  size_t matched = 0;
  for (const std::string& token : document_tokens) matched += query_set.count(token);
  return static_cast<double>(matched) / static_cast<double>(query_set.size());
}

// Highest score first, equal scores in document order; then the first top_n.
// A non-finite score counts as 0 so that the ordering stays well defined.
void SortAndCut(std::vector<RerankHit>& hits, int32_t top_n) {
  for (RerankHit& hit : hits) {
    if (!std::isfinite(hit.score)) hit.score = 0.0;
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RerankHit& a, const RerankHit& b) { return a.score > b.score; });
  // A top_n of zero or less keeps all hits.
  if (top_n > 0 && static_cast<size_t>(top_n) < hits.size())
    hits.resize(static_cast<size_t>(top_n));
}

}  // namespace

EmbeddingCosineRerankClient::EmbeddingCosineRerankClient(
    std::shared_ptr<IKrEmbeddingClient> embedding_client, std::string model)
    : embedding_client_(std::move(embedding_client)), model_(std::move(model)) {}

EmbeddingCosineRerankClient::~EmbeddingCosineRerankClient() = default;

const char* EmbeddingCosineRerankClient::BackendName() const { return kCosineName; }

KnowledgeStatusOr<RerankResult> EmbeddingCosineRerankClient::Rerank(const RerankRequest& request) {
  using Result = KnowledgeStatusOr<RerankResult>;
  // The constructor accepts a null client, so the check is made on each call and reported as an
  // ordinary error.
  if (!embedding_client_) {
    return Result::Fail(KnowledgeError::Make(KnowledgeErrorCode::kUnavailable,
                                             "embedding rerank: no embed client", true));
  }
  RerankResult result;
  // Nothing is embedded here, so no reply can name the model and the configured name or the
  // built-in label stands in.
  if (request.documents.empty()) {
    result.model = !model_.empty() ? model_ : kCosineName;
    return Result::Ok(std::move(result));
  }
  // Reused for the query and all documents with only the text replaced. Model and tenant thus stay
  // the same, and vectors from different models would not be comparable.
  EmbedRequest embed;
  embed.model = !request.model.empty() ? request.model : model_;
  embed.text = request.query;
  embed.tenant_id = request.tenant_id;
  KnowledgeStatusOr<EmbedResult> query = embedding_client_->Embed(embed);
  if (!query.ok()) return Result::Fail(std::move(query.error));
  // The name reported by the embedding reply is preferred over the one requested.
  result.model = !query.value.model.empty() ? query.value.model : kCosineName;

  result.hits.reserve(request.documents.size());
  for (size_t i = 0; i < request.documents.size(); ++i) {
    embed.text = CutAtCharBoundary(request.documents[i], kMaxDocumentBytes);
    KnowledgeStatusOr<EmbedResult> document = embedding_client_->Embed(embed);
    // A document that fails to embed keeps its hit with score 0, which places it above documents
    // with a negative cosine.
    const double score =
        document.ok() ? CosineScore(query.value.vector, document.value.vector) : 0.0;
    result.hits.push_back(RerankHit{});
    // Stored before sorting, because afterwards the position no longer tells which document a hit
    // belongs to.
    result.hits.back().index = static_cast<int32_t>(i);
    result.hits.back().score = score;
  }
  SortAndCut(result.hits, request.top_n);
  return Result::Ok(std::move(result));
}

LexicalStubRerankClient::LexicalStubRerankClient() = default;
LexicalStubRerankClient::~LexicalStubRerankClient() = default;

const char* LexicalStubRerankClient::BackendName() const { return "lexical_stub"; }

KnowledgeStatusOr<RerankResult> LexicalStubRerankClient::Rerank(const RerankRequest& request) {
  RerankResult result;
  // The requested name is passed through as a label; it has no influence on the scoring.
  result.model = !request.model.empty() ? request.model : kLexicalModel;
  result.hits.reserve(request.documents.size());
  for (size_t i = 0; i < request.documents.size(); ++i) {
    result.hits.push_back(RerankHit{});
    result.hits.back().index = static_cast<int32_t>(i);
    result.hits.back().score = LexicalOverlapScore(request.query, request.documents[i]);
  }
  SortAndCut(result.hits, request.top_n);
  return KnowledgeStatusOr<RerankResult>::Ok(std::move(result));
}

}  // namespace vexa::modules::knowledge
