/*
 * Connects the default WebKit web context to the application. RegisterScheme installs ServeAsset
 * as the handler of the app's own URI scheme, so a request for a page or file is answered from the
 * asset provider held by the App::Impl passed as user data. It then hooks up downloads and passes
 * the switches read from the browser arguments to ApplyBrowserSwitches, which sets the proxy on
 * the context's data manager.
 */
#include "app_impl.h"
#include "download_handler.h"
#include "network_settings.h"

#include <cstdio>
#include <string>
#include <vector>

namespace ondrik::webview {
namespace {

void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = resolve_asset_path(*impl->context.assets, uri ? uri : "", kAppOrigin);

  // g_bytes_new copies the body, so the stream does not depend on `answer` outliving this call.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  const std::string type = answer.Header("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request, response and stream hold their own references; these calls drop only the ones
  // created here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void ApplyBrowserSwitches(WebKitWebContext* context, const BrowserSwitches& switches) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  // A direct connection wins when a proxy is given as well; with neither, WebKit's proxy settings
  // are left untouched.
  if (switches.direct) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
  } else if (switches.proxy) {
    std::vector<const char*> hosts;
    for (const std::string& host : switches.bypass) hosts.push_back(host.c_str());
    // WebKit reads the ignore list up to a null pointer. The entries borrow their text from
    // `switches.bypass`, which outlives the call.
    hosts.push_back(nullptr);
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(switches.proxy->c_str(), hosts.data());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
  }
  if (!switches.unmapped.empty()) {
    std::string names;
    for (const std::string& word : switches.unmapped) names += " " + word;
    std::fprintf(stderr, "[webview] browser switches without a WebKitGTK equivalent:%s\n",
                 names.c_str());
  }
}

void App::Impl::RegisterScheme() {
  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(kAppScheme);
  // `this` is kept as a raw pointer with no destroy notify, so the Impl must live as long as
  // requests can arrive.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), ServeAsset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  HandleDownloads(web, &known.download);
  // Before the first window loads anything: pages, frames and downloads of
  // the context all go the way the switches say.
  ApplyBrowserSwitches(web, ReadBrowserSwitches(context.browser_arguments));
}
}  // namespace ondrik::webview
