// The OpenAI-compatible engine: construction, the request machinery shared
// by Generate and Stream, and the non-streamed Generate.
#include "src/openai_compat_engine.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "ondrik/platform/http_sockets.h"
#include "src/fake_engine.h"
#include "vexa/modules/llm/openai_compat_engine.h"

namespace vexa::modules::llm {

namespace {

using nlohmann::json;

constexpr char kEngineName[] = "OpenAiCompatEngine";
constexpr char kEngineVersion[] = "1.0-httplib";
constexpr char kDefaultRequestPath[] = "/v1/chat/completions";
constexpr char kCompletionsSuffix[] = "/chat/completions";
constexpr char kAllowPlainKeyVariable[] = "VEXA_LLM_ALLOW_PLAIN_HTTP_KEY";
constexpr char kRedacted[] = "<redacted>";
// Shorter keys are not searched for, since so short a text could also match ordinary parts of a
// reply.
constexpr size_t kMinRedactedSecret = 8;
constexpr size_t kErrorBodyLimit = 512;
// How much of an error reply is kept: more than is shown, so that a key
// that straddles the cut is still found and redacted before the cut.
constexpr size_t kErrorBodyKeptBytes = 64 * 1024;
// The configured milliseconds are divided as integers, so 2500 gives 2 seconds and 900 gives 0,
// which this floor raises to 1.
constexpr int32_t kMinTimeoutSec = 1;

LlmError BaseUrlInvalid() {
  return LlmError::Make(LlmErrorCode::INVALID_ARGUMENT, "openai_compat base_url invalid", false);
}

LlmError Cancelled(const char* message) {
  return LlmError::Make(LlmErrorCode::CANCELLED, message, false);
}

// Watches a token while one exchange runs and shuts the client's socket
// when the token is set, so that neither a silent nor a trickling service
// holds the exchange past a cancellation, a deadline or a time-out (the
// runtime's watchdog sets the token for those).
class ExchangeCanceller {
 public:
  // The client, the token and the flag are held by reference or pointer and must outlive this
  // object.
  ExchangeCanceller(httplib::ClientImpl& client, const CancelToken& token, bool* stopped)
      : thread_([this, &client, &token, stopped] { Watch(client, token, stopped); }) {}
  ~ExchangeCanceller() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex so that the change cannot fall between Watch's test of done_ and its
      // wait, where the notification would be lost until the next poll.
      done_ = true;
    }
    wake_.notify_one();
    // After the join the watcher no longer touches the client or the stopped flag, so the caller
    // can read that flag without a lock.
    thread_.join();
  }
  ExchangeCanceller(const ExchangeCanceller&) = delete;
  ExchangeCanceller& operator=(const ExchangeCanceller&) = delete;

 private:
  void Watch(httplib::ClientImpl& client, const CancelToken& token, bool* stopped) {
    // The mutex is held except during the wait, so the destructor may have to wait for a running
    // stop() to return.
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      // Stopped again at every poll: a stop that comes before the socket
      // exists has nothing to shut yet.
      if (token.IsCancelled()) {
        *stopped = true;
        client.stop();
      }
      wake_.wait_for(lock, std::chrono::milliseconds(kOpenAiCancelPollMs),
                     [this] { return done_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last because the constructor starts it at once: the mutex, the condition variable and
  // done_ must exist before Watch uses them.
  std::thread thread_;
};

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The whole text as a decimal int32; nothing else is accepted.
bool ParsePort(std::string_view text, int32_t* port) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and trailing text as in "8080x" leaves end short of the last character. The
  // output is written only on success, so a caller's default port survives a failure.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *port = value;
  return true;
}

std::string ResolveApiKey(const OpenAiCompatConfig& config) {
  // A key in the configuration wins over the environment variable. An unset variable gives an
  // empty key, which means that no Authorization header is sent.
  if (!config.api_key.empty()) return config.api_key;
  if (config.api_key_env.empty()) return "";
  const char* value = std::getenv(config.api_key_env.c_str());
  return value == nullptr ? "" : value;
}

bool PlainHttpKeyAllowed() {
  const char* value = std::getenv(kAllowPlainKeyVariable);
  // Only the exact value "1" counts; "true" or "yes" leaves the rule in force.
  return value != nullptr && std::string_view(value) == "1";
}

// One of the four parts of a dotted IPv4 address: 1 to 3 digits, 0..255.
bool ReadOctet(std::string_view part, int* octet) {
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
  *octet = value;
  return true;
}

bool IsLoopbackIpv4(std::string_view host) {
  int first = -1;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = host.find('.');
    const bool last = i == 3;
    // The first three parts must be followed by a dot and the fourth must not. "127.1" fails at
    // the second part, which has no dot, and "127.0.0.1.test" fails at the fourth, which still has
    // one.
    if (last != (dot == std::string_view::npos)) return false;
    int octet = 0;
    if (!ReadOctet(host.substr(0, dot), &octet)) return false;
    if (i == 0) first = octet;
    host = last ? std::string_view() : host.substr(dot + 1);
  }
  // The whole 127.x.x.x range is loopback, not just 127.0.0.1.
  return first == 127;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values, which
           // non-ASCII bytes can have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The reply body of a Generate read into a result. Throws the JSON
// library's exceptions for text that is not JSON or a value of the wrong
// type.
LlmResult ReadReply(const std::string& body) {
  // Missing usage or choices are not an error here; the fields keep their defaults and Generate
  // decides whether the result is empty.
  const json reply = json::parse(body);
  LlmResult result;
  if (reply.is_object()) {
    const auto usage = reply.find("usage");
    if (usage != reply.end() && usage->is_object()) {
      // The default is used only when the key is absent; a present value that is not a number
      // throws.
      result.usage.prompt_tokens = usage->value("prompt_tokens", 0);
      result.usage.completion_tokens = usage->value("completion_tokens", 0);
      // Without a total in the reply the two counts are added: 12 prompt and 30 completion tokens
      // give 42.
      result.usage.total_tokens =
          usage->value("total_tokens", result.usage.prompt_tokens + result.usage.completion_tokens);
    }
    const auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const json& first = choices->front();
      // A first choice that is not an object is a value of the wrong type.
      const json::object_t& choice = first.get_ref<const json::object_t&>();
      const auto message = choice.find("message");
      if (message != choice.end() && message->second.is_object()) {
        const auto content = message->second.find("content");
        // A null content (sent beside tool calls) counts as no text.
        if (content != message->second.end() && !content->is_null()) {
          result.text = content->get<std::string>();
        }
      }
      const auto finish = choice.find("finish_reason");
      // An absent finish_reason is taken as "stop", but one that is present must be a string,
      // because get throws for anything else, null included.
      result.finish_reason = finish == choice.end() ? "stop" : finish->second.get<std::string>();
    }
  }
  return result;
}

}  // namespace

// Splits a base URL into TLS flag, host, port and path prefix. For "gateway:8443/v1/" the
// authority is "gateway:8443", which gives host "gateway" and port 8443, and the prefix becomes
// "/v1". Nothing is reported from here; an empty host is refused later by EndpointError.
OpenAiEndpoint ParseOpenAiBaseUrl(const std::string& url) {
  OpenAiEndpoint endpoint;
  std::string rest;
  if (StartsWith(url, "https://")) {
    endpoint.use_tls = true;
    endpoint.port = 443;
    rest = url.substr(8);
  } else if (StartsWith(url, "http://")) {
    rest = url.substr(7);
  } else {
    // A URL without a scheme is treated like plain HTTP, so the rule about keys over plain HTTP
    // applies to it too.
    rest = url;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    std::string path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trailing slashes are gone so that appending the completions suffix does not double them. A
    // path of only "/" ends up empty, and the constructor then picks the default request path.
    endpoint.path_prefix = std::move(path);
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && colon + 1 < authority.size()) {
    endpoint.host = authority.substr(0, colon);
    if (!ParsePort(std::string_view(authority).substr(colon + 1), &endpoint.port)) {
      // Port text that is not a number falls back to the scheme's default instead of failing:
      // "gateway:abc" gives host "gateway" and port 80.
      endpoint.port = endpoint.use_tls ? 443 : 80;
    }
  } else {
    endpoint.host = std::move(authority);
  }
  return endpoint;
}

// Compares text only and resolves no names, so another name that points to this machine does not
// count. The IPv6 loopback is recognised only in its bracketed form.
bool IsLoopbackHost(const std::string& host) {
  return EqualsIgnoreCase(host, "localhost") || host == "[::1]" || IsLoopbackIpv4(host);
}

OpenAiHeaders BuildOpenAiHeaders(const std::string& api_key, bool streaming) {
  OpenAiHeaders headers{{"Content-Type", "application/json"}};
  if (streaming) headers.emplace_back("Accept", "text/event-stream");
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + api_key);
  return headers;
}

json BuildOpenAiMessages(const LlmRequest& request) {
  json messages = json::array();
  for (const LlmMessage& message : request.messages) {
    json item = {{"content", message.content}, {"role", message.role}};
    // Optional fields are left out when empty, so the service does not receive them as empty
    // strings.
    if (!message.name.empty()) item["name"] = message.name;
    if (!message.tool_call_id.empty()) item["tool_call_id"] = message.tool_call_id;
    messages.push_back(std::move(item));
  }
  return messages;
}

json BuildOpenAiRequestBody(const std::string& model, const LlmRequest& request, bool streaming) {
  // Text that is not valid UTF-8 does not fail here but in dump(), which is why SerialiseBody
  // keeps both calls inside its try block.
  return json{{"max_tokens", request.max_tokens},
              {"messages", BuildOpenAiMessages(request)},
              {"model", model},
              {"stream", streaming},
              {"temperature", request.temperature},
              {"top_p", request.top_p}};
}

std::string RedactSecret(std::string text, const std::string& secret) {
  // This also catches an empty secret, which find would match at every position, so the loop below
  // would not end.
  if (secret.size() < kMinRedactedSecret) return text;
  // The search resumes after the 10 characters of the inserted marker, so a secret that is itself
  // part of the marker is not matched again and the loop ends.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + sizeof(kRedacted) - 1)) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

LlmError MakeOpenAiHttpError(int status, const std::string& body, const std::string& api_key) {
  std::string message = "openai_compat HTTP " + std::to_string(status);
  if (!body.empty()) {
    // Cutting first would leave the start of a key readable: one that begins at byte 500 would
    // keep 12 characters before the 512 limit.
    std::string shown = RedactSecret(body, api_key);
    if (shown.size() > kErrorBodyLimit) shown.resize(kErrorBodyLimit);
    message += ": " + shown;
  }
  // Status 429 and the 5xx range can clear up by themselves; 400 or 401 would meet the same answer
  // again.
  const bool retryable = status == 429 || status >= 500;
  return LlmError::Make(LlmErrorCode::INTERNAL, std::move(message), retryable);
}

std::shared_ptr<IInferenceEngine> CreateOpenAiCompatEngine(const OpenAiCompatConfig& config) {
  // Without a base URL there is no engine. A ModelManager given this null pointer routes such
  // models to its fake engine.
  if (config.base_url.empty()) return nullptr;
  return std::make_shared<OpenAiCompatEngine>(config);
}

// The later initialisers read config_, not the parameter, which has been moved from by then, so
// config_ must be initialised first. The key and the plain-HTTP permission are read from the
// environment once, here; later changes to the variables have no effect on this engine.
OpenAiCompatEngine::OpenAiCompatEngine(OpenAiCompatConfig config)
    : config_(std::move(config)),
      resolved_api_key_(ResolveApiKey(config_)),
      endpoint_(ParseOpenAiBaseUrl(config_.base_url)),
      request_path_(endpoint_.path_prefix.empty() ? kDefaultRequestPath
                                                  : endpoint_.path_prefix + kCompletionsSuffix),
      timeout_sec_(std::max(kMinTimeoutSec, config_.timeout_ms / 1000)),
      allow_plain_http_key_(PlainHttpKeyAllowed()) {}

OpenAiCompatEngine::~OpenAiCompatEngine() = default;

EngineInfo OpenAiCompatEngine::Info() const {
  EngineInfo info;
  info.name = kEngineName;
  info.engine_kind = kEngineKindOpenAiCompat;
  info.engine_class = kEngineClassOpenAiCompat;
  info.version = kEngineVersion;
  return info;
}

LlmError OpenAiCompatEngine::Health() const {
  // No request is sent; only the configuration is judged. Generate holds the same mutex during its
  // exchange, so a health check can wait that long.
  std::lock_guard<std::mutex> lock(mu_);
  return EndpointError();
}

EngineResourceUsage OpenAiCompatEngine::ResourceUsage() const {
  return SharedEngineResourceUsage();
}

// Load and Unload have nothing to do and report success, as the model runs at the remote service.
LlmError OpenAiCompatEngine::Load(const ModelManifest& /*manifest*/) { return LlmError(); }

LlmError OpenAiCompatEngine::Unload(const std::string& /*model_id*/,
                                    const std::string& /*version*/) {
  return LlmError();
}

// Health reports this verdict and PostJson asks for it before creating a client, so a refused
// endpoint is never sent the key.
LlmError OpenAiCompatEngine::EndpointError() const {
  if (endpoint_.host.empty()) return BaseUrlInvalid();
  // A bearer key over plain HTTP travels readable by anyone on the path;
  // only this machine's own loopback is exempt.
  if (!resolved_api_key_.empty() && !endpoint_.use_tls && !allow_plain_http_key_ &&
      !IsLoopbackHost(endpoint_.host)) {
    return LlmError::Make(LlmErrorCode::INVALID_ARGUMENT,
                          "openai_compat api key requires https for host " + endpoint_.host, false);
  }
  return LlmError();
}

std::string OpenAiCompatEngine::RemoteModel(const std::string& model_id) const {
  const auto it = config_.models.find(model_id);
  // Ids without an entry in the table are sent to the service unchanged.
  return it == config_.models.end() ? model_id : it->second;
}

LlmStatusOr<std::string> OpenAiCompatEngine::SerialiseBody(const ModelManifest& manifest,
                                                           const LlmRequest& request,
                                                           bool streaming) const {
  LlmStatusOr<std::string> out;
  try {
    out.value = BuildOpenAiRequestBody(RemoteModel(manifest.model_id), request, streaming).dump();
  } catch (const json::exception& e) {
    // The JSON library refuses text that is not valid UTF-8.
    return LlmStatusOr<std::string>::Fail(
        LlmError::Make(LlmErrorCode::INVALID_ARGUMENT,
                       std::string("openai_compat request body: ") + e.what(), false));
  }
  return out;
}

// Runs one POST and returns either ok or an error. With a null receiver the reply body is
// collected in the result; otherwise the bytes of a 2xx reply go to the receiver as they arrive
// and the body stays empty. The checks after the exchange run from the most specific cause to the
// least: cancellation, size limit, transport failure, HTTP status.
OpenAiPostResult OpenAiCompatEngine::PostJson(const std::string& body, const OpenAiHeaders& headers,
                                              const OpenAiBodyReceiver* receiver,
                                              const CancelToken& token) const {
  OpenAiPostResult result;
  // Checked before any connection is opened, which also covers a call that was cancelled while it
  // waited for the engine's mutex.
  if (token.IsCancelled()) {
    result.error = Cancelled("cancelled");
    return result;
  }
  if (LlmError refused = EndpointError(); !refused.ok()) {
    result.error = std::move(refused);
    return result;
  }
  // A client of its own for this request: no connection outlives it.
  std::unique_ptr<httplib::ClientImpl> client;
  if (endpoint_.use_tls) {
    client = std::make_unique<httplib::SSLClient>(endpoint_.host, endpoint_.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(endpoint_.host, endpoint_.port);
  }
  ondrik::platform::ApplyHttpClientSockets(*client);
  client->set_connection_timeout(timeout_sec_);
  client->set_read_timeout(timeout_sec_);
  client->set_write_timeout(timeout_sec_);

  httplib::Request req;
  req.method = "POST";
  req.path = request_path_;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  req.body = body;
  int status = 0;
  bool too_large = false;
  std::string kept;
  // Runs once the response headers are in and before any body data, so the content receiver below
  // can rely on status.
  req.response_handler = [&status](const httplib::Response& response) {
    status = response.status;
    return true;
  };
  // Only a 2xx reply carries events; an error reply's body is kept up to
  // what its error text shows, so its lines never become deltas.
  req.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    const bool success = status >= 200 && status <= 299;
    if (success && receiver != nullptr) return (*receiver)(data, length);
    const size_t cap = success ? kOpenAiMaxReplyBytes : kErrorBodyKeptBytes;
    if (kept.size() + length > cap) {
      if (!success) {
        // With 65,000 bytes kept and 1,000 more arriving, 536 are added to reach 65,536 and the
        // rest is dropped. Returning true lets the exchange finish, so the HTTP status is still
        // reported.
        kept.append(data, cap - kept.size());
        return true;
      }
      // Returning false makes send fail; the flag tells this case from a transport failure.
      too_large = true;
      return false;
    }
    kept.append(data, length);
    return true;
  };
  spdlog::debug("[llm-openai] POST {}{}:{}{}", endpoint_.use_tls ? "https://" : "http://",
                endpoint_.host, endpoint_.port, request_path_);

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool stopped_by_cancel = false;
  bool sent = false;
  {
    // The scope around this object ends before stopped_by_cancel is read and before the client is
    // destroyed, so the watcher has been joined by then.
    ExchangeCanceller canceller(*client, token, &stopped_by_cancel);
    sent = client->send(req, res, error);
  }
  // The second test catches a token set after the watcher's last poll when the send failed as
  // well. A stop by the watcher counts as cancelled even if the send still succeeded.
  if (stopped_by_cancel || (!sent && token.IsCancelled())) {
    result.error = Cancelled("cancelled");
    return result;
  }
  // Must come before the test of sent, or an oversized reply would be reported as a retryable
  // transport failure.
  if (too_large) {
    result.error = LlmError::Make(
        LlmErrorCode::INTERNAL,
        "openai_compat reply exceeds " + std::to_string(kOpenAiMaxReplyBytes) + " bytes", false);
    return result;
  }
  if (!sent) {
    const char* what = receiver != nullptr ? "openai_compat stream request failed: "
                                           : "openai_compat request failed: ";
    result.error = LlmError::Make(LlmErrorCode::INTERNAL, what + httplib::to_string(error), true);
    return result;
  }
  if (res.status < 200 || res.status > 299) {
    // A streamed call's error text shows no body: its lines may be events.
    result.error =
        MakeOpenAiHttpError(res.status, receiver != nullptr ? "" : kept, resolved_api_key_);
    return result;
  }
  result.ok = true;
  if (receiver == nullptr) result.body = std::move(kept);
  return result;
}

LlmStatusOr<LlmResult> OpenAiCompatEngine::Generate(const ModelManifest& manifest,
                                                    const LlmRequest& request, CancelToken& token) {
  using Out = LlmStatusOr<LlmResult>;
  if (token.IsCancelled()) return Out::Fail(Cancelled("cancelled before generate"));
  // Built before the mutex is taken, so a request that cannot be serialised fails without waiting
  // for another exchange.
  LlmStatusOr<std::string> body = SerialiseBody(manifest, request, /*streaming=*/false);
  if (!body.ok()) return Out::Fail(body.error);
  const OpenAiHeaders headers = BuildOpenAiHeaders(resolved_api_key_, /*streaming=*/false);

  // Held until the reply has been read, so concurrent Generate calls on one engine run one after
  // another.
  std::lock_guard<std::mutex> lock(mu_);
  OpenAiPostResult post = PostJson(body.value, headers, nullptr, token);
  if (!post.ok) return Out::Fail(post.error);
  // A cancellation that arrives after a complete reply still discards it.
  if (token.IsCancelled()) return Out::Fail(Cancelled("cancelled"));

  Out out;
  try {
    out.value = ReadReply(post.body);
  } catch (const json::exception& e) {
    // The exception text can quote part of the reply, so the key is redacted here too.
    return Out::Fail(LlmError::Make(
        LlmErrorCode::INTERNAL,
        RedactSecret(std::string("json parse: ") + e.what(), resolved_api_key_), false));
  }
  // Empty text alone is accepted: a reply with null content and a finish_reason of "tool_calls"
  // passes.
  if (out.value.text.empty() && out.value.finish_reason.empty()) {
    return Out::Fail(LlmError::Make(LlmErrorCode::INTERNAL, "empty openai_compat response", false));
  }
  // The caller gets the id it knows from the manifest, not the name RemoteModel sent to the
  // service.
  out.value.model_id = manifest.model_id;
  out.value.version = manifest.version;
  // Moved only now, after ReadReply has copied what it needs out of the body.
  out.value.raw = std::move(post.body);
  return out;
}

}  // namespace vexa::modules::llm
