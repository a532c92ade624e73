// The cost of one http.v1 run, against the least such a request must do.
// Two measurements, interleaved request by request so that machine noise
// hits them alike, on a loopback peer answering 1 KiB of JSON:
//   A  InvocationHost::RunHttpAdapter for a binding with a URL template,
//      two query items, a JSON body template and a result template
//      (rendering, URL escaping, the request, parsing, the result);
//   B  raw libcurl: curl_easy_init, the same prebuilt URL, headers and
//      body, curl_easy_perform, cleanup and json::parse (the baseline).
// Before the timed requests, one of each must have sent the same request
// (method, target with its query, content type, body) and read the same
// status and total, or the run fails with exit code 3; --plant-mismatch
// makes B ask for "red apple". Prints the medians, and A/B over rounds of
// 20 interleaved requests (the median of the per-round ratios) against
// the target A <= 1.25 x B.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "ondrik/test_support/loopback_peer.h"
#include "src/invocation_host.h"
#include "src/invocation_http.h"

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr int kRequests = 500;
constexpr double kTargetRatio = 1.25;

bool planted_mismatch = false;

using ondrik::bench::Median;
using ondrik::bench::MsSince;

// About 1 KiB of JSON.
std::string Answer() {
  Json items = Json::array();
  for (int i = 0; i < 16; ++i)
    items.push_back({{"id", i}, {"name", "item-" + std::to_string(i)}, {"score", 0.5}});
  return Json({{"data", {{"items", items}, {"total", 16}}}}).dump();
}

// The last request the peer answered, in one line: method, target, content
// type and body.
std::mutex last_seen_mutex;
std::string last_seen;

void Serve(httplib::Server& server) {
  server.Post("/api/search", [](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> lock(last_seen_mutex);
      last_seen = request.method + " " + request.target + " " +
                  request.get_header_value("Content-Type") + " " + request.body;
    }
    static const std::string answer = Answer();
    response.set_content(answer, "application/json");
  });
}

Json Binding() {
  return {{"adapter", "http.v1"},
          {"io_map", {{"q", {{"param", "q"}}}}},
          {"invoke",
           {{"http",
             {{"method", "POST"},
              {"url", "{{params.base}}/api/{{params.kind}}"},
              {"query", {{"q", "{{params.q}}"}, {"lang", "{{params.lang}}"}}},
              {"body", {{"template", {{"text", "{{params.q}}"}, {"limit", "{{params.n}}"}}}}},
              {"timeout_ms", 5000}}}}},
          {"result",
           {{"status", "{{http.status_code}}"}, {"total", "{{http.response.json.data.total}}"}}}};
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* buffer) {
  static_cast<std::string*>(buffer)->append(data, size * count);
  return size * count;
}

// The status and data.total of one raw request; status 0 when it failed.
struct RawAnswer {
  long status = 0;
  long long total = -1;
};

RawAnswer RawExchange(const std::string& url, curl_slist* headers, const std::string& body) {
  RawAnswer answer;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return answer;
  std::string received;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(handle);
  if (code != CURLE_OK) return answer;
  const Json parsed = Json::parse(received);
  if (parsed.contains("data")) answer.total = parsed["data"].value("total", -1LL);
  return answer;
}

bool RawRequest(const std::string& url, curl_slist* headers, const std::string& body) {
  return RawExchange(url, headers, body).total >= 0;
}

std::string LastSeen() {
  std::lock_guard<std::mutex> lock(last_seen_mutex);
  return last_seen;
}

// One request of each side; both must have sent the same request and read
// the same answer.
void CheckSameWork(const urt::InvocationHost& host, const Json& binding,
                   const urt::ExecutionContext& context, const urt::SlotTable& slots,
                   const std::string& url, curl_slist* headers, const std::string& body) {
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  const urt::ExecutionResult ours = host.RunHttpAdapter(binding, context, slots);
  const std::string ours_seen = LastSeen();
  const RawAnswer base = RawExchange(url, headers, body);
  const std::string base_seen = LastSeen();
  if (ours_seen != base_seen) {
    std::fprintf(stderr, "adapter sent:  %s\nbaseline sent: %s\n", ours_seen.c_str(),
                 base_seen.c_str());
  }
  figures.Check("the same request sent", ours_seen == base_seen);
  figures.CheckSame("status read", ours.result.value("status", -1LL), base.status);
  figures.CheckSame("data.total read", ours.result.value("total", -1LL), base.total);
}

struct Medians {
  double adapter_ms = 0, raw_ms = 0;
  bool measured = false;
};
Medians medians;
std::vector<double> per_request_a, per_request_b;  // each request of A and of B, in turn

void BM_HttpInterleaved(benchmark::State& state) {
  ondrik::test_support::LoopbackPeer peer(Serve);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Json binding = Binding();
  urt::ExecutionContext context;
  context.params = {
      {"base", peer.Url("")}, {"kind", "search"}, {"q", "red apples"}, {"lang", "en"}, {"n", 10}};
  urt::SlotTable slots;
  urt::IoSlot q;
  q.name = q.param = "q";
  q.role = "scalar";
  q.value = context.params["q"];
  slots["q"] = q;
  const urt::InvocationHost host(urt::RuntimeOptions{}, urt::ExecutorHooks{});

  // B's request, built once: what A renders on every run.
  const std::string url = peer.Url("/api/search") +
                          (planted_mismatch ? "?q=red%20apple&lang=en" : "?q=red%20apples&lang=en");
  const std::string body = Json({{"limit", 10}, {"text", "red apples"}}).dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");

  CheckSameWork(host, binding, context, slots, url, headers, body);

  std::vector<double> a, b;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      Clock::time_point start = Clock::now();
      const urt::ExecutionResult result = host.RunHttpAdapter(binding, context, slots);
      a.push_back(MsSince(start));
      start = Clock::now();
      const bool raw_ok = RawRequest(url, headers, body);
      b.push_back(MsSince(start));
      if (!result.success || result.result["total"] != 16 || !raw_ok) {
        state.SkipWithError(result.success ? "the raw request failed" : result.message.c_str());
        curl_slist_free_all(headers);
        return;
      }
    }
  }
  curl_slist_free_all(headers);
  medians = {Median(a), Median(b), true};
  per_request_a = a;
  per_request_b = b;
  state.counters["A_adapter_ms"] = medians.adapter_ms;
  state.counters["B_raw_ms"] = medians.raw_ms;
}

BENCHMARK(BM_HttpInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!medians.measured) return 1;
  std::printf("\n%d interleaved requests each, medians:\n", kRequests);
  std::printf("  A RunHttpAdapter, templated binding    %8.3f ms\n", medians.adapter_ms);
  std::printf("  B raw libcurl request + json::parse    %8.3f ms\n", medians.raw_ms);
  // The requests alternate A, B; rounds of 20 requests give the spread.
  ondrik::bench::ProgramFigures().AtMost(
      "time per request adapter/raw", kTargetRatio,
      ondrik::bench::RoundRatios(per_request_a, per_request_b, 20));
  return ondrik::bench::ProgramFigures().ExitCode();
}
