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
// time, in the same run; the summary prints calls/s for each and their ratio
// (with --benchmark_repetitions, of the medians) against the target 0.8.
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
ondrik::shell::CommandTable* g_table = nullptr;
ondrik::webview::Executor* g_executor = nullptr;

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_GatewayHttpRequest(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    ondrik::webview::Invoke invoke;
    invoke.cmd = "gateway_http_request";
    invoke.args = {{"request", {{"url", g_url}}}};
    invoke.responder = ondrik::webview::Responder(std::make_unique<TextSink>(&done));
    ondrik::shell::dispatch_invoke(*g_table, *g_executor, invoke);
    const std::string text = answer.get();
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
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || body.size() != 1024) {
      state.SkipWithError("the bare GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GatewayHttpRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server server;
  const std::string kib(1024, 'a');
  server.Get("/kib", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(kib, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_url = "http://127.0.0.1:" + std::to_string(port) + "/kib";

  ondrik::shell::CommandTable table = ondrik::shell::ShellCommandTable();
  ondrik::shell::InstallGatewayCommand(table);
  ondrik::webview::Executor executor(4);
  g_table = &table;
  g_executor = &executor;

  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  server.stop();
  loop.join();

  const double ours = collector.rate("BM_GatewayHttpRequest");
  const double bare = collector.rate("BM_BareCurlGet");
  const double exchange = collector.rate("BM_GatewayExchange");
  std::printf("loopback server on 127.0.0.1:%d, GET of 1 KiB, one call at a time\n", port);
  std::printf("gateway_http_request: %.0f calls/s\n", ours);
  std::printf("exchange alone:       %.0f calls/s\n", exchange);
  std::printf("bare libcurl GET:     %.0f calls/s\n", bare);
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  if (exchange > 0 && bare > 0) {
    figures.Info("exchange alone / bare libcurl", ondrik::bench::Single(exchange / bare), "x");
  }
  if (!figures.Check("both rates measured", ours > 0 && bare > 0)) return figures.ExitCode();
  figures.AtLeast("gateway_http_request / bare libcurl calls per second", kTargetRatio,
                  ondrik::bench::Single(ours / bare));
  return figures.ExitCode();
}
