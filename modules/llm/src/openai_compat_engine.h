// OpenAiCompatEngine and the pieces of its request machinery: base-URL
// parsing, headers, request body, the POST itself and the error mapping.
// The streamed reply's receiver is in src/openai_sse_receiver.h.
#ifndef VEXA_MODULES_LLM_SRC_OPENAI_COMPAT_ENGINE_H_
#define VEXA_MODULES_LLM_SRC_OPENAI_COMPAT_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

struct OpenAiEndpoint {
  std::string host;
  int32_t port = 80;
  bool use_tls = false;
  std::string path_prefix;
};

struct OpenAiPostResult {
  bool ok = false;
  LlmError error;
  std::string body;
};

using OpenAiHeaders = std::vector<std::pair<std::string, std::string>>;

// The most a service may send: a whole reply body of a Generate, and one
// line of a streamed reply. Past either the exchange stops with
// "openai_compat reply exceeds <N> bytes" (or "... stream line exceeds ..."),
// so that a faulty or hostile service cannot fill the worker's memory.
inline constexpr size_t kOpenAiMaxReplyBytes = size_t{64} << 20;
inline constexpr size_t kOpenAiMaxStreamLineBytes = size_t{1} << 20;
// How often a running exchange looks at its cancel token; a set token ends
// the exchange by shutting its socket, even while a reply trickles in.
inline constexpr int kOpenAiCancelPollMs = 5;

// Hands one piece of a reply body on; false stops the transfer.
using OpenAiBodyReceiver = std::function<bool(const char* data, size_t length)>;

// Splits a base URL into scheme, host, port and path prefix. Lenient: any
// text gives an endpoint; one without a host makes every request fail.
OpenAiEndpoint ParseOpenAiBaseUrl(const std::string& url);

// "localhost", a dotted IPv4 address whose first number is 127, or "[::1]",
// judged by the text alone (no name lookup).
bool IsLoopbackHost(const std::string& host);

OpenAiHeaders BuildOpenAiHeaders(const std::string& api_key, bool streaming);
nlohmann::json BuildOpenAiMessages(const LlmRequest& request);
nlohmann::json BuildOpenAiRequestBody(const std::string& model, const LlmRequest& request,
                                      bool streaming);

// `text` with every occurrence of `secret` replaced by "<redacted>"; a
// secret shorter than 8 bytes is left alone (too short to tell apart from
// ordinary text).
std::string RedactSecret(std::string text, const std::string& secret);

// "openai_compat HTTP <status>[: <body cut to 512 bytes>]"; the key in the
// body is redacted first.
LlmError MakeOpenAiHttpError(int status, const std::string& body, const std::string& api_key = "");

class OpenAiCompatEngine : public IInferenceEngine {
 public:
  // Reads the key variable and VEXA_LLM_ALLOW_PLAIN_HTTP_KEY once, here.
  // An empty base URL gives an engine without a host (every request fails
  // as "openai_compat base_url invalid").
  explicit OpenAiCompatEngine(OpenAiCompatConfig config);
  ~OpenAiCompatEngine() override;

  OpenAiCompatEngine(const OpenAiCompatEngine&) = delete;
  OpenAiCompatEngine& operator=(const OpenAiCompatEngine&) = delete;

  EngineInfo Info() const override;
  LlmError Health() const override;
  EngineResourceUsage ResourceUsage() const override;
  LlmError Load(const ModelManifest& manifest) override;
  LlmError Unload(const std::string& model_id, const std::string& version) override;
  LlmStatusOr<LlmResult> Generate(const ModelManifest& manifest, const LlmRequest& request,
                                  CancelToken& token) override;
  // Defined in openai_compat_stream.cc.
  LlmError Stream(const ModelManifest& manifest, const LlmRequest& request, ILlmStreamSink& sink,
                  CancelToken& token) override;

  const OpenAiEndpoint& endpoint() const { return endpoint_; }
  const std::string& request_path() const { return request_path_; }
  int32_t timeout_sec() const { return timeout_sec_; }
  const std::string& resolved_api_key() const { return resolved_api_key_; }

 private:
  // Why no request may be sent at all (no host, or a key bound for plain
  // HTTP off this machine); success when one may.
  LlmError EndpointError() const;
  // The remote name of a model: the configured one, else the id itself.
  std::string RemoteModel(const std::string& model_id) const;
  // The serialised body, or code 1 "openai_compat request body: ..." when
  // a text is not valid UTF-8.
  LlmStatusOr<std::string> SerialiseBody(const ModelManifest& manifest, const LlmRequest& request,
                                         bool streaming) const;
  // One POST of `body` to the request path. Called with mu_ held. With a
  // receiver the 2xx reply body goes to it piece by piece and is not kept;
  // without one it is kept up to kOpenAiMaxReplyBytes. A cancelled token
  // stops the exchange at once ("cancelled").
  OpenAiPostResult PostJson(const std::string& body, const OpenAiHeaders& headers,
                            const OpenAiBodyReceiver* receiver, const CancelToken& token) const;

  const OpenAiCompatConfig config_;
  std::string resolved_api_key_;
  OpenAiEndpoint endpoint_;
  std::string request_path_;
  int32_t timeout_sec_ = 1;
  bool allow_plain_http_key_ = false;
  mutable std::mutex mu_;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_OPENAI_COMPAT_ENGINE_H_
