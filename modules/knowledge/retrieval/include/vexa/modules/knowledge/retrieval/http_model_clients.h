// Embedding and rerank clients that call model services over HTTP or HTTPS:
// the OpenAI-compatible embeddings and rerank APIs and Google's
// generative-language embeddings. Every call opens its own connection and
// closes it before returning; the clients hold only their configuration, so
// any number of threads may share one. Failures come back as unavailable
// errors (invalid_argument for an empty text), transport failures marked
// retryable; the API key never appears in a message.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_HTTP_MODEL_CLIENTS_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_HTTP_MODEL_CLIENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/retrieval/model_clients.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The host fills every field; the record has no defaults of its own.
struct VEXA_KR_API OpenAiCompatEmbeddingConfig {
  // "http://" or "https://" URL, optional port and path prefix such as
  // "/v1". Without a scheme it is plain HTTP, so a key goes out in clear.
  std::string base_url;
  std::string api_key;     // empty: no "Authorization" header
  std::string model;       // empty: "text-embedding-3-small"
  int32_t timeout_ms = 0;  // rounded up to whole seconds; below 1: 60 s
};

// POSTs to base path + "/embeddings"; a batch is one request whose vectors
// are placed by their "index", redone text by text when the reply does not
// fit.
class VEXA_KR_API OpenAiCompatEmbeddingClient final : public IKrEmbeddingClient {
 public:
  explicit OpenAiCompatEmbeddingClient(OpenAiCompatEmbeddingConfig config);
  ~OpenAiCompatEmbeddingClient() override;

  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
  const char* BackendName() const override;  // "openai_compat"
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override;

 private:
  OpenAiCompatEmbeddingConfig config_;
};

// The host fills every field; the record has no defaults of its own.
struct VEXA_KR_API GoogleGenAiEmbeddingConfig {
  // Empty: the vendor's public endpoint over HTTPS with the prefix "/v1beta".
  std::string base_url;
  std::string api_key;  // required; sent as query parameter "key" and header
  std::string model;    // empty: "gemini-embedding-001"; "models/" is dropped
  int32_t timeout_ms = 0;
  int32_t output_dimensionality = 0;  // greater than 0: sent as asked length
  // Used only when the host is not empty and the port greater than 0.
  std::string proxy_host;
  int32_t proxy_port = 0;
};

// ":embedContent" for one text, ":batchEmbedContents" for several. A single
// text that gets no answer through the proxy is tried once directly.
class VEXA_KR_API GoogleGenAiEmbeddingClient final : public IKrEmbeddingClient {
 public:
  explicit GoogleGenAiEmbeddingClient(GoogleGenAiEmbeddingConfig config);
  ~GoogleGenAiEmbeddingClient() override;

  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
  const char* BackendName() const override;  // "google_genai"
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override;

 private:
  GoogleGenAiEmbeddingConfig config_;
};

// The host fills every field; the record has no defaults of its own.
struct VEXA_KR_API OpenAiCompatRerankConfig {
  // Without a scheme it means HTTPS on port 443.
  std::string base_url;
  std::string api_key;  // empty: neither "Authorization" nor "Request-Source"
  std::string model;    // empty: "rerank"
  // Empty: "/rerank" and "/v1/rerank" under the base path are tried in turn.
  std::string path;
  bool send_texts = false;  // also send the documents as "texts"
  int32_t timeout_ms = 0;   // connection and read time-outs
};

// Tries the candidate paths until one exists (404 and 405 move on, any other
// failing status ends the call) and returns the hits best first.
class VEXA_KR_API OpenAiCompatRerankClient final : public IKrRerankClient {
 public:
  explicit OpenAiCompatRerankClient(OpenAiCompatRerankConfig config);
  ~OpenAiCompatRerankClient() override;

  KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest& request) override;
  const char* BackendName() const override;  // "openai_compat"

 private:
  OpenAiCompatRerankConfig config_;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_HTTP_MODEL_CLIENTS_H_
