/*
 * Sends the request of an http.v1 binding through libcurl and turns the response into an execution
 * result. RunHttpAdapter renders the request from the slots, PerformHttpRequest runs it on a
 * handle of its own, and the response then feeds the result template. The write callback fills and
 * bounds the body buffer. A transport error gives a fixed error result, while an HTTP status such
 * as 404 is a normal response that the binding judges.
 */
#include "src/invocation_http.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "src/invocation_artifacts.h"
#include "src/invocation_host.h"

namespace urt {

namespace {

// Redirects followed at most; a loop then ends with libcurl's
// "Number of redirects hit maximum amount".
constexpr long kMaxRedirects = 30;
// Only these protocols, also for redirect targets: rendered URLs carry
// request parameters, and file:// or other schemes must not be reachable.
constexpr const char* kProtocols = "http,https";

// Must run before curl_easy_init, which would otherwise do the global setup itself, without a
// promise of thread safety.
void InitCurlOnce() {
  static std::once_flag once;
  // Never cleaned up: other libraries of the process may use libcurl too.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsUnsafeHeaderText(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string would
  // end before it.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

int AbortWhenCancelled(void* flag, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                       curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(flag);
  // A nonzero return makes curl_easy_perform fail with its aborted-by-callback code, whose text
  // becomes the response's error.
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

std::string FormatMaxBytesError() {
  return "http response exceeds " + std::to_string(kMaxHttpResponseBytes) + " bytes";
}

}  // namespace

std::size_t AppendResponseBytes(char* data, std::size_t size, std::size_t count, void* buffer) {
  auto* response = static_cast<HttpResponseBuffer*>(buffer);
  const std::size_t bytes = size * count;
  // A body of exactly 67108864 bytes still passes. The chunk that would go beyond is dropped
  // whole, and returning fewer bytes than were offered makes libcurl stop with a write error; the
  // flag lets PerformHttpRequest name the real cause.
  if (response->bytes.size() + bytes > kMaxHttpResponseBytes) {
    response->overflow = true;
    return 0;
  }
  response->bytes.append(data, bytes);
  return bytes;
}

std::string UrlEscape(const std::string& text) {
  InitCurlOnce();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return text;
  std::string escaped = text;
  if (char* out = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
      out != nullptr) {
    escaped = out;
    curl_free(out);
  }
  curl_easy_cleanup(handle);
  return escaped;
}

std::string BuildRequestUrl(const std::string& url,
                            const std::unordered_map<std::string, std::string>& query) {
  if (query.empty()) return url;
  std::string out = url;
  // With the pair y=2, "/a" becomes "/a?y=2" and "/a?x=1" becomes "/a?x=1&y=2". Several pairs come
  // in the map's unspecified order.
  out.push_back(url.find('?') == std::string::npos ? '?' : '&');
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) out.push_back('&');
    first = false;
    out += UrlEscape(name) + "=" + UrlEscape(value);
  }
  return out;
}

HttpResponse PerformHttpRequest(const HttpRequestSpec& spec,
                                const std::shared_ptr<std::atomic<bool>>& cancelled) {
  HttpResponse response;
  // libcurl sends header texts raw: a line break would start a header or a
  // request of the caller's choosing.
  for (const auto& [name, value] : spec.headers) {
    if (IsUnsafeHeaderText(name) || IsUnsafeHeaderText(value)) {
      response.error = "invalid http header: " + name;
      return response;
    }
  }
  InitCurlOnce();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    response.error = "curl_easy_init failed";
    return response;
  }
  const std::string url = BuildRequestUrl(spec.url, spec.query);
  HttpResponseBuffer buffer;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendResponseBytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffer);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // Keeps libcurl from using signals for timeouts, which do not go well with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (spec.timeout_ms > 0)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.timeout_ms));
  if (cancelled) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(cancelled.get()));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  curl_slist* headers = nullptr;
  // libcurl keeps only a pointer to this list, so it is freed after the transfer, not before.
  for (const auto& [name, value] : spec.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

  const std::string method = spec.method.empty() ? std::string("GET") : spec.method;
  bool send_body = false;
  // POST and PUT set the body even when it is empty: a POST without POSTFIELDS would make libcurl
  // fetch the body through its read callback, by default from standard input. GET drops spec.body,
  // because POSTFIELDS would turn the request into a POST.
  if (method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    send_body = true;
  } else if (method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    send_body = true;
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    send_body = !spec.body.empty();
  }
  if (send_body) {
    // libcurl does not copy this body, so spec.body must stay unchanged until the transfer ends.
    // The explicit size lets it hold NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, spec.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(spec.body.size()));
  }

  const CURLcode code = curl_easy_perform(handle);
  // Tested before the code, because an overflow also ends with an error code, whose text would
  // only speak of a failed write.
  if (buffer.overflow) {
    response.error = FormatMaxBytesError();
  } else if (code != CURLE_OK) {
    response.error = curl_easy_strerror(code);
  } else {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int32_t>(status);
    response.body = std::move(buffer.bytes);
    // A body that is not JSON is no error: `json` keeps its initial value and the text stays in
    // `body`.
    if (!response.body.empty()) {
      Json parsed = Json::parse(response.body, nullptr, /*allow_exceptions=*/false,
                                /*ignore_comments=*/false);
      if (!parsed.is_discarded()) response.json = std::move(parsed);
    }
  }
  if (headers != nullptr) curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return response;
}

ExecutionResult InvocationHost::RunHttpAdapter(const Json& binding, const ExecutionContext& context,
                                               const SlotTable& slots) const {
  ExecutionResult result;
  const Json invoke = binding.value("invoke", Json::object());
  auto http = invoke.is_object() ? invoke.find("http") : invoke.end();
  if (!invoke.is_object() || http == invoke.end() || !http->is_object()) {
    result.message = "http.v1 requires invoke.http";
    return result;
  }
  TemplateVars vars;
  vars.slots = slots;
  vars.cap_root = context.cap_root;
  vars.workspace = context.workspace;
  vars.params = context.params;
  HttpRequestSpec spec;
  std::string error;
  if (!RenderHttpRequest(*http, vars, spec, &error)) {
    result.message = error;
    return result;
  }
  HttpResponse response = PerformHttpRequest(spec, context.cancelled);
  if (!response.error.empty()) {
    result.message = response.error;
    result.result = {
        {"success", false}, {"error_code", "UIB_HTTP_FAILED"}, {"message", response.error}};
    return result;
  }
  const bool verdict = HttpStatusSuccess(binding, response.status);
  result.success = verdict;
  result.exit_code = response.status;
  result.stdout = response.body;
  // Set only now, so the request above was rendered without response values.
  vars.http = MakeHttpVars(verdict, response);
  auto result_template = binding.find("result");
  if (result_template != binding.end() && result_template->is_object()) {
    result.result = RenderJsonTemplate(*result_template, vars);
  } else {
    result.result = {{"success", verdict}, {"result", response.json}};
  }
  if (!verdict && result.message.empty())
    result.message = "HTTP status " + std::to_string(response.status);
  return result;
}

}  // namespace urt
