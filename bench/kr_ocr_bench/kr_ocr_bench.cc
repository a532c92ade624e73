// kr_ocr_bench: what the OCR bridge adds to one run of the OCR program.
//
// BM_PagePaired runs KrOcrRecognizeBytes on a page rendered by ImageMagick
// (private temporary folder, image written, program run in its own group,
// JSON read, layout and text post-processing) and starts the same program on
// the same image with posix_spawn + waitpid, 20 times each, alternating.
// Target: each pair's time of ours <= 1.05 x its direct start + 5 ms
// (median of the per-pair ratios). The direct start is what a hand-written
// caller of the program does; both sides must read the same regions (count
// and text bytes; the direct side's JSON read with the bridge's own parser
// after the pairs, outside the timing).
// KrOcrRebuildLayout against KrOcrJoinText on 2,000 regions, in paired
// hand-timed rounds, is shown for information; both outputs must hold every
// region text.
// A failed check makes the run exit with code 3; --plant-mismatch makes the
// baseline of each check leave out one region.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "src/ocr_internal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace kr = vexa::modules::knowledge;

struct Page {
  fs::path folder;
  fs::path image;
  std::string bytes;
};

const Page& RenderedPage() {
  static const Page page = [] {
    Page p;
    p.folder = fs::temp_directory_path() / ("kr_ocr_bench_" + std::to_string(getpid()));
    fs::create_directories(p.folder);
    p.image = p.folder / "page.png";
    const std::string command =
        "convert -size 1200x400 xc:white -font DejaVu-Sans -pointsize 40 -fill black "
        "-annotate +40+80 'Harbour ferry timetable 2024' -annotate +40+160 'Adult fare 4 euro' "
        "-annotate +40+240 'Boarding closes ten minutes early' '" +
        p.image.string() + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "kr_ocr_bench: ImageMagick failed\n");
      std::exit(1);
    }
    std::ifstream in(p.image, std::ios::binary);
    p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return p;
  }();
  return page;
}

bool planted_mismatch = false;

// Milliseconds of each run, filled by BM_PagePaired.
std::vector<double> g_ours_ms;
std::vector<double> g_direct_ms;

// The regions of the last run of the bridge.
std::vector<kr::KrOcrRegion> g_ours_regions;

// The JSON the direct start writes.
fs::path DirectJson(const Page& page) { return page.folder / "direct.json"; }

double RecognizeOnce(const Page& page) {
  kr::KrOcrOptions options;
  options.executable = KR_OCR_PROGRAM;
  options.model_dir = KR_TESSDATA_DIR;
  const auto start = std::chrono::steady_clock::now();
  const kr::KrOcrResult result = kr::KrOcrRecognizeBytes(page.bytes, ".png", options, 0);
  const double ms = ondrik::bench::MsSince(start);
  if (!result.ok) {
    std::fprintf(stderr, "kr_ocr_bench: %s\n", result.error.c_str());
    std::exit(1);
  }
  g_ours_regions = result.regions;
  return ms;
}

double SpawnOnce(const Page& page) {
  const std::string out = DirectJson(page).string();
  std::vector<std::string> args = {KR_OCR_PROGRAM, "--json", out, page.image.string(),
                                   KR_TESSDATA_DIR};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "kr_ocr_bench: posix_spawn failed\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ondrik::bench::MsSince(start);
}

// One iteration runs the bridge and the direct start back to back (which
// goes first alternates), so that the load of a shared machine weighs on
// both alike.
void BM_PagePaired(benchmark::State& state) {
  const Page& page = RenderedPage();
  bool ours_first = true;
  for (auto _ : state) {
    ondrik::bench::RunPaired(
        ours_first, [&] { g_ours_ms.push_back(RecognizeOnce(page)); },
        [&] { g_direct_ms.push_back(SpawnOnce(page)); });
  }
  state.counters["ours_median_ms"] = ondrik::bench::Median(g_ours_ms);
  state.counters["direct_median_ms"] = ondrik::bench::Median(g_direct_ms);
}

std::vector<kr::KrOcrRegion> ManyRegions() {
  std::mt19937 rng(7);
  std::vector<kr::KrOcrRegion> regions;
  const char* words[] = {"姓名", "Invoice", "12345678901", "住址", "Total", "日期", "ferry"};
  for (int i = 0; i < 2000; ++i) {
    kr::KrOcrRegion region;
    region.text = std::string(words[rng() % 7]) + std::to_string(i);
    region.left = static_cast<float>(rng() % 1800);
    region.top = static_cast<float>((i / 6) * 24 + static_cast<int>(rng() % 4));
    region.right = region.left + 60.0f + static_cast<float>(rng() % 120);
    region.bottom = region.top + 18.0f;
    regions.push_back(region);
  }
  return regions;
}

BENCHMARK(BM_PagePaired)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
// Region count and text bytes of a set of regions.
struct RegionDigest {
  long long count = 0;
  long long bytes = 0;
};

RegionDigest DigestOf(const std::vector<kr::KrOcrRegion>& regions) {
  RegionDigest digest;
  for (const kr::KrOcrRegion& region : regions) {
    ++digest.count;
    digest.bytes += static_cast<long long>(region.text.size());
  }
  return digest;
}

// The regions the direct start wrote, read with the bridge's parser; the
// planted mismatch leaves out the last.
std::vector<kr::KrOcrRegion> DirectRegions(const Page& page) {
  std::ifstream in(DirectJson(page), std::ios::binary);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<kr::KrOcrRegion> regions = kr::ParseRapidOcrJson(json, 0);
  if (planted_mismatch && !regions.empty()) regions.pop_back();
  return regions;
}

// How many of `regions`' texts `text` holds.
long long TextsHeld(const std::string& text, const std::vector<kr::KrOcrRegion>& regions) {
  long long held = 0;
  for (const kr::KrOcrRegion& region : regions) held += kr::Contains(text, region.text) ? 1 : 0;
  return held;
}

// Milliseconds per call of `calls` calls of `call`.
template <typename Call>
double MsPerCall(int calls, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return ondrik::bench::MsSince(start) / calls;
}

constexpr int kLayoutRounds = 15;
constexpr int kLayoutCalls = 5;
constexpr int kJoinCalls = 200;

}  // namespace

int main(int argc, char** argv) {
  // libtesseract's OpenMP threads make a run's time follow the load of the
  // machine; one thread for both sides (unless the caller set a limit)
  // keeps the medians comparable on a shared machine.
  setenv("OMP_THREAD_LIMIT", "1", 0);
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  const RegionDigest ours_page = DigestOf(g_ours_regions);
  const RegionDigest direct_page = DigestOf(DirectRegions(RenderedPage()));
  figures.CheckSame("ocr page: regions read, bridge and direct", ours_page.count,
                    direct_page.count);
  figures.CheckSame("ocr page: region text bytes, bridge and direct", ours_page.bytes,
                    direct_page.bytes);
  const double ours = ondrik::bench::Median(g_ours_ms);
  const double base = ondrik::bench::Median(g_direct_ms);
  if (figures.Check("ocr page: both sides measured", ours > 0 && base > 0)) {
    std::printf("ocr page: KrOcrRecognizeBytes %.2f ms, direct spawn %.2f ms (medians)\n", ours,
                base);
    // Each paired sample's time against its allowance, 1.05 x the direct
    // spawn of the same pair + 5 ms.
    std::vector<double> allowance;
    for (double direct : g_direct_ms) allowance.push_back(1.05 * direct + 5.0);
    figures.AtMost("ocr page KrOcrRecognizeBytes / (1.05 x direct spawn + 5 ms)", 1.0,
                   ondrik::bench::RoundRatios(g_ours_ms, allowance, 1));
  }

  const std::vector<kr::KrOcrRegion> regions = ManyRegions();
  std::vector<kr::KrOcrRegion> joined_regions = regions;
  if (planted_mismatch) joined_regions.pop_back();
  const kr::KrOcrLayoutOptions options;
  figures.CheckSame("2000 regions: region texts held, layout and joined text",
                    TextsHeld(kr::KrOcrRebuildLayout(regions, options), regions),
                    TextsHeld(kr::KrOcrJoinText(joined_regions), regions));
  figures.Info("2000 regions KrOcrRebuildLayout / KrOcrJoinText",
               ondrik::bench::PairedRatio(
                   kLayoutRounds,
                   [&] {
                     return MsPerCall(kLayoutCalls, [&] {
                       benchmark::DoNotOptimize(kr::KrOcrRebuildLayout(regions, options));
                     });
                   },
                   [&] {
                     return MsPerCall(kJoinCalls, [&] {
                       benchmark::DoNotOptimize(kr::KrOcrJoinText(joined_regions));
                     });
                   }),
               "x");
  std::error_code ec;
  fs::remove_all(RenderedPage().folder, ec);
  benchmark::Shutdown();
  return figures.ExitCode();
}
