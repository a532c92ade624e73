// The page command gateway_http_request: one HTTP exchange, through the
// shell, with a service on the user's own machine or local network. Only
// loopback and private IPv4 literals (and the name "localhost") are
// contacted; a redirect is followed only back to the same scheme, host and
// port. The answer carries the status, the headers and the body as text (by
// its charset) or as Base64.
#ifndef ONDRIK_SHELL_COMMANDS_GATEWAY_HTTP_H_
#define ONDRIK_SHELL_COMMANDS_GATEWAY_HTTP_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/http_io.h"
#include "ondrik/webview/expected.h"

namespace ondrik::shell {

struct GatewayHttpRequest {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> body_base64;
  std::optional<bool> response_base64;
};

// Reads the argument: an object (null members count as absent, others are
// ignored) or an array of exactly six values in the order url, method,
// headers, body, bodyBase64, responseBase64. Throws nlohmann's exceptions
// (or std::invalid_argument) with the reason.
GatewayHttpRequest ParseGatewayRequest(const nlohmann::json& value);

// The request written back as an object of its present members.
nlohmann::json ToJson(const GatewayHttpRequest& request);

struct GatewayHttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::optional<std::string> body_base64;
};

// {status, headers, body, bodyBase64} in this order.
nlohmann::ordered_json ToJson(const GatewayHttpResponse& response);

// True for an absolute http or https URL whose host is "localhost",
// 127.0.0.1, ::1 or an IPv4 literal in 10.0.0.0/8 or 192.168.0.0/16, as the
// HTTP client parses it.
bool is_local_or_lan_url(const std::string& url);

struct GatewaySettings {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{120000};
  int max_redirects = 5;
};

// The whole exchange, on the calling thread.
webview::Expected<GatewayHttpResponse> gateway_http_request(const GatewayHttpRequest& request,
                                                            const GatewaySettings& settings = {});

// The same exchange on the I/O thread of `io`: no thread waits for the
// peer. `done` is called exactly once, on the calling thread when the
// request is refused before it is sent, else on the I/O thread (with the
// client's text for a cancelled call when io stops first).
using GatewayDone = std::function<void(webview::Expected<GatewayHttpResponse>)>;
void gateway_http_request(HttpIo& io, const GatewayHttpRequest& request,
                          const GatewaySettings& settings, GatewayDone done);

// The declaration of `gateway_http_request` (name, run mode, arguments);
// its body comes with InstallGatewayCommand.
CommandEntry GatewayHttpCommand();

// Gives the table's gateway_http_request its body, whose exchanges run on
// `io` (the process's shared one unless given).
void InstallGatewayCommand(CommandTable& table, GatewaySettings settings = {});
void InstallGatewayCommand(CommandTable& table, GatewaySettings settings, HttpIo& io);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_GATEWAY_HTTP_H_
