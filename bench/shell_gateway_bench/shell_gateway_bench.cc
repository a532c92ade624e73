// Calls per second of the gateway command against a bare libcurl exchange:
//   BM_GatewayHttpRequest  gateway_http_request through the shell's
//                          dispatcher and async runtime: the argument read,
//                          the URL check, a GET of 1 KiB, the body decoded
//                          as text and the answer text the page receives
//   BM_GatewayExchange     the exchange alone on the calling thread (no
//                          dispatcher, no answer text), to tell the two apart
//   BM_BareCurlGet         a fresh libcurl handle per call getting the same
//                          URL into a string
// Both against one cpp-httplib server on a free loopback port, one call at a
// time. Before the figures, one call of the command and one bare GET must
// have read the same status and body, or the run fails with exit code 3;
// --plant-mismatch points the bare GET at a route whose kibibyte ends in
// another letter. Each figure comes from paired rounds: one Google
// Benchmark run of each side back to back, the order alternating, and the
// median of the per-round ratios of calls per second; the command against
// bare libcurl has the target 0.8, the exchange alone is for information.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/gateway_http.h"
#include "ondrik/bench/rate_report.h"
#include "ondrik/webview/invoke.h"

namespace {

using nlohmann::json;

constexpr double kTargetRatio = 0.8;
constexpr int kPairedRounds = 10;

bool planted_mismatch = false;

class TextSink : public ondrik::webview::ReplySink {
 public:
  explicit TextSink(std::promise<std::string>* done) : done_(done) {}
  void Send(bool ok, json payload) override { SendText(ok, ondrik::webview::ToJsonText(payload)); }
  void SendText(bool ok, std::string payload_text) override {
    done_->set_value(ondrik::webview::ReplyEnvelopeText(ok, payload_text));
  }

 private:
  std::promise<std::string>* done_;
};

std::string g_url;
std::string g_bare_url;  // g_url, or with the planted mismatch the other route
ondrik::shell::CommandTable* g_table = nullptr;
ondrik::webview::Executor* g_executor = nullptr;

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One call through the dispatcher; the answer text the page receives.
std::string GatewayCall() {
  std::promise<std::string> done;
  auto answer = done.get_future();
  ondrik::webview::Invoke invoke;
  invoke.cmd = "gateway_http_request";
  invoke.args = {{"request", {{"url", g_url}}}};
  invoke.responder = ondrik::webview::Responder(std::make_unique<TextSink>(&done));
  ondrik::shell::dispatch_invoke(*g_table, *g_executor, invoke);
  return answer.get();
}

// One bare GET with a fresh handle; the status, or 0 when it failed.
long BareGet(std::string& body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, g_bare_url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

void BM_GatewayHttpRequest(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = GatewayCall();
    if (text.rfind(R"({"ok":true,"value":{"status":200,)", 0) != 0) {
      state.SkipWithError("gateway_http_request did not answer 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The exchange alone, on the calling thread (no dispatcher, no answer text).
void BM_GatewayExchange(benchmark::State& state) {
  ondrik::shell::GatewayHttpRequest request;
  request.url = g_url;
  for (auto _ : state) {
    auto answer = ondrik::shell::gateway_http_request(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCurlGet(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    if (BareGet(body) != 200 || body.size() != 1024) {
      state.SkipWithError("the bare GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GatewayHttpRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One call of the command and one bare GET: both must have read the same
// status and body.
void CheckSameAnswer(ondrik::bench::Figures& figures) {
  const json answer = json::parse(GatewayCall(), nullptr, false);
  const bool answered = answer.is_object() && answer.value("ok", false) &&
                        answer.contains("value") && answer["value"].is_object();
  if (!figures.Check("gateway_http_request answered", answered)) return;
  const json& value = answer["value"];
  std::string bare_body;
  const long bare_status = BareGet(bare_body);
  figures.CheckSame("status read", value.value("status", -1L), bare_status);
  const std::string body = value.value("body", std::string());
  figures.CheckSame("body bytes read", static_cast<long long>(body.size()),
                    static_cast<long long>(bare_body.size()));
  figures.Check("the same body read", body == bare_body);
}

// Paired rounds of two registered cases: the median of the per-round
// ratios of their calls per second, ours over base.
ondrik::bench::Spread PairedRates(const char* ours, const char* base) {
  return ondrik::bench::PairedRatio(
      kPairedRounds, [&] { return ondrik::bench::RunOneRate(ours); },
      [&] { return ondrik::bench::RunOneRate(base); });
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server server;
  const std::string kib(1024, 'a');
  const std::string other_kib = kib.substr(0, kib.size() - 1) + "b";
  server.Get("/kib", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(kib, "text/plain");
  });
  server.Get("/kib-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_kib, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_url = "http://127.0.0.1:" + std::to_string(port) + "/kib";
  g_bare_url = planted_mismatch ? g_url + "-other" : g_url;

  ondrik::shell::CommandTable table = ondrik::shell::ShellCommandTable();
  ondrik::shell::InstallGatewayCommand(table);
  ondrik::webview::Executor executor(4);
  g_table = &table;
  g_executor = &executor;

  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  std::printf("loopback server on 127.0.0.1:%d, GET of 1 KiB, one call at a time\n", port);
  CheckSameAnswer(figures);
  const ondrik::bench::Spread command =
      PairedRates("BM_GatewayHttpRequest/real_time", "BM_BareCurlGet/real_time");
  const ondrik::bench::Spread exchange =
      PairedRates("BM_GatewayExchange/real_time", "BM_BareCurlGet/real_time");
  benchmark::Shutdown();
  server.stop();
  loop.join();

  figures.Info("exchange alone / bare libcurl", exchange, "x");
  figures.AtLeast("gateway_http_request / bare libcurl calls per second", kTargetRatio, command);
  return figures.ExitCode();
}
