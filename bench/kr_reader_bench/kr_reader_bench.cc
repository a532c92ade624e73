// The document readers against raw baselines on inputs written by Debian's
// tools: ParsePdf against pdftotext (run as a child, as a user would) on a
// 300-page reportlab PDF rewritten by qpdf and on a long pango-view PDF, with
// zlib inflating the same streams as a floor; ParseDocx and ParseXlsx
// against what a hand-written minizip + pugixml reader does for the same
// job: read and parse the same parts and walk them into text (DOCX: every
// w:t, a line per paragraph; XLSX: the shared strings, then each cell of the
// sheet, shared, inline or plain, tab-separated, a line per row).
// ParsePdf also runs on the PDF corpus of the reader's recall test (pdfTeX,
// groff and Ghostscript, LibreOffice, cairo, reportlab, img2pdf) against
// pdftotext of the same files, and each file's peak resident size while it
// is parsed is printed beside the readers' bound (64 MiB plus 8 times the
// file's size).
// Every two-sided figure is paired rounds of the two cases (back to back,
// the order alternating; median of the per-round ratios of time per byte,
// spread shown). Before the rounds, both sides' text must hold the same
// letters and digits (non-ASCII bytes counted as letters; pdftotext's text
// written to a file for this), DOCX and XLSX also the same words, or the run
// fails with exit code 3; --plant-mismatch makes each baseline's text lose
// its last letter. The zlib floor only inflates the streams (a lower bound,
// not the same job), so it has no same-work check and no target.
// Run on demand: kr_reader_bench [--dir=<folder>] [benchmark flags].
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <minizip/unzip.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ondrik/bench/rate_report.h"
#include "src/document_readers.h"
#include "src/office_readers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexa::modules::knowledge::ParseDocx;
using vexa::modules::knowledge::ParsePdf;
using vexa::modules::knowledge::ParseXlsx;

fs::path g_dir;
bool planted_mismatch = false;
constexpr int kPairedRounds = 5;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& Input(const std::string& name) {
  static std::vector<std::pair<std::string, std::string>> cache;
  for (const auto& [key, bytes] : cache) {
    if (key == name) return bytes;
  }
  cache.emplace_back(name, ReadFile(g_dir / name));
  return cache.back().second;
}

// pdftotext -q <file> - with its output written to `out` (thrown away by
// default); false when it failed.
bool RunPdftotext(const fs::path& file, const char* out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("pdftotext"), const_cast<char*>("-q"),
                  const_cast<char*>(path.c_str()), const_cast<char*>("-"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_ParsePdf(benchmark::State& state, const char* name) {
  const std::string& bytes = Input(name);
  for (auto _ : state) {
    auto result = ParsePdf(bytes, nullptr);
    if (!result.ok()) state.SkipWithError(result.error.message.c_str());
    benchmark::DoNotOptimize(result);
  }
  SetBytes(state, bytes.size());
}

void BM_Pdftotext(benchmark::State& state, const char* name) {
  const size_t size = Input(name).size();
  for (auto _ : state) {
    if (!RunPdftotext(g_dir / name)) state.SkipWithError("pdftotext failed");
  }
  SetBytes(state, size);
}

// The Flate streams of a PDF, cut out once: the "stream" keyword after a
// dictionary naming /FlateDecode up to "endstream".
std::vector<std::string> FlateStreams(const std::string& pdf) {
  std::vector<std::string> streams;
  size_t at = 0;
  while ((at = pdf.find("stream", at)) != std::string::npos) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(pdf[at - 1]))) {
      at += 6;
      continue;
    }
    const size_t open = pdf.rfind("<<", at);
    const bool flate = open != std::string::npos &&
                       pdf.substr(open, at - open).find("/FlateDecode") != std::string::npos;
    size_t begin = at + 6;
    if (begin < pdf.size() && pdf[begin] == '\r') ++begin;
    if (begin < pdf.size() && pdf[begin] == '\n') ++begin;
    const size_t end = pdf.find("endstream", begin);
    if (end == std::string::npos) break;
    if (flate) streams.push_back(pdf.substr(begin, end - begin));
    at = end + 9;
  }
  return streams;
}

void BM_ZlibFloor(benchmark::State& state, const char* name) {
  const std::string& bytes = Input(name);
  const std::vector<std::string> streams = FlateStreams(bytes);
  std::vector<unsigned char> out(1 << 16);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& s : streams) {
      z_stream zs{};
      inflateInit(&zs);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
      zs.avail_in = static_cast<uInt>(s.size());
      int rc = Z_OK;
      while (rc == Z_OK) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
      }
      inflateEnd(&zs);
    }
    benchmark::DoNotOptimize(total);
  }
  SetBytes(state, bytes.size());
}

// Raw minizip: open the archive from memory (the reader's own callbacks are
// internal, so a minimal copy of them), read the entry, parse it.
struct Mem {
  const std::string* bytes;
  long position;
};
voidpf ZCALLBACK MemOpen(voidpf opaque, const char*, int) { return opaque; }
uLong ZCALLBACK MemRead(voidpf, voidpf s, void* buf, uLong n) {
  auto* m = static_cast<Mem*>(s);
  const uLong left = static_cast<uLong>(static_cast<long>(m->bytes->size()) - m->position);
  const uLong count = n < left ? n : left;
  std::memcpy(buf, m->bytes->data() + m->position, count);
  m->position += static_cast<long>(count);
  return count;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
long ZCALLBACK MemTell(voidpf, voidpf s) { return static_cast<Mem*>(s)->position; }
long ZCALLBACK MemSeek(voidpf, voidpf s, uLong offset, int origin) {
  auto* m = static_cast<Mem*>(s);
  const long base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                    : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->position
                                                       : static_cast<long>(m->bytes->size());
  m->position = base + static_cast<long>(offset);
  return 0;
}
int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

std::string RawEntry(const std::string& bytes, const char* entry) {
  Mem mem{&bytes, 0};
  zlib_filefunc_def f{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &mem};
  unzFile zip = unzOpen2("", &f);
  std::string out;
  if (zip == nullptr) return out;
  if (unzLocateFile(zip, entry, 0) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
    char buf[8192];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  return out;
}

// Every w:t of the tree in document order, a line feed after each w:p.
void RawDocxText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (std::strcmp(child.name(), "w:t") == 0) {
      out += child.text().get();
      continue;
    }
    RawDocxText(child, out);
    if (std::strcmp(child.name(), "w:p") == 0) out += '\n';
  }
}

void BM_ParseDocx(benchmark::State& state) {
  const std::string& bytes = Input("bench.docx");
  for (auto _ : state) {
    auto result = ParseDocx(bytes);
    if (!result.ok()) state.SkipWithError(result.error.message.c_str());
    benchmark::DoNotOptimize(result);
  }
  SetBytes(state, bytes.size());
}

std::string RawDocx(const std::string& bytes) {
  const std::string xml = RawEntry(bytes, "word/document.xml");
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  std::string text;
  RawDocxText(doc, text);
  return text;
}

void BM_RawDocx(benchmark::State& state) {
  const std::string& bytes = Input("bench.docx");
  for (auto _ : state) benchmark::DoNotOptimize(RawDocx(bytes));
  SetBytes(state, bytes.size());
}

void BM_ParseXlsx(benchmark::State& state) {
  const std::string& bytes = Input("bench.xlsx");
  for (auto _ : state) {
    auto result = ParseXlsx(bytes);
    if (!result.ok()) state.SkipWithError(result.error.message.c_str());
    benchmark::DoNotOptimize(result);
  }
  SetBytes(state, bytes.size());
}

// The text of a cell's inline or shared string item: its t, or its runs' t.
void RawItemText(const pugi::xml_node& item, std::string& out) {
  if (pugi::xml_node t = item.child("t")) {
    out += t.text().get();
    return;
  }
  for (pugi::xml_node run : item.children("r")) out += run.child("t").text().get();
}

std::string RawXlsxText(const std::string& bytes) {
  // The first sheet's name, for the heading the reader writes above its
  // cells.
  std::string text;
  {
    const std::string xml = RawEntry(bytes, "xl/workbook.xml");
    pugi::xml_document doc;
    doc.load_buffer(xml.data(), xml.size());
    const char* name =
        doc.child("workbook").child("sheets").child("sheet").attribute("name").value();
    text = std::string("## ") + name + "\n\n";
  }
  {
    const std::string xml = RawEntry(bytes, "xl/_rels/workbook.xml.rels");
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(xml.data(), xml.size()));
  }
  std::vector<std::string> shared;
  {
    const std::string xml = RawEntry(bytes, "xl/sharedStrings.xml");
    pugi::xml_document doc;
    doc.load_buffer(xml.data(), xml.size());
    for (pugi::xml_node item : doc.child("sst").children("si")) {
      shared.emplace_back();
      RawItemText(item, shared.back());
    }
  }
  const std::string xml = RawEntry(bytes, "xl/worksheets/sheet1.xml");
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  for (pugi::xml_node row : doc.child("worksheet").child("sheetData").children("row")) {
    bool first = true;
    for (pugi::xml_node cell : row.children("c")) {
      if (!first) text += '\t';
      first = false;
      const char* type = cell.attribute("t").value();
      if (std::strcmp(type, "s") == 0) {
        const size_t index = std::strtoul(cell.child("v").text().get(), nullptr, 10);
        if (index < shared.size()) text += shared[index];
      } else if (std::strcmp(type, "inlineStr") == 0) {
        RawItemText(cell.child("is"), text);
      } else {
        text += cell.child("v").text().get();
      }
    }
    text += '\n';
  }
  return text;
}

void BM_RawXlsx(benchmark::State& state) {
  const std::string& bytes = Input("bench.xlsx");
  for (auto _ : state) benchmark::DoNotOptimize(RawXlsxText(bytes));
  SetBytes(state, bytes.size());
}

// The split of ParseXlsx's time: parsing the sheet alone, and rendering it
// (parse included) from bytes already read.
void BM_SheetLoadOnly(benchmark::State& state) {
  const std::string xml = RawEntry(Input("bench.xlsx"), "xl/worksheets/sheet1.xml");
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(xml.data(), xml.size()));
  }
  SetBytes(state, Input("bench.xlsx").size());
}

void BM_SheetRender(benchmark::State& state) {
  const std::string xml = RawEntry(Input("bench.xlsx"), "xl/worksheets/sheet1.xml");
  const std::vector<std::string> shared;
  for (auto _ : state) {
    size_t total = 0;
    benchmark::DoNotOptimize(
        vexa::modules::knowledge::RenderSheetText("Sheet", xml, shared, total));
  }
  SetBytes(state, Input("bench.xlsx").size());
}

// What a side's text holds: letters and digits (every non-ASCII byte
// counted as one), and words (maximal runs of them).
struct TextDigest {
  long long letters = 0;
  long long words = 0;
};

TextDigest DigestOf(const std::string& text) {
  TextDigest digest;
  bool in_word = false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool letter = std::isalnum(c) != 0 || c >= 0x80;
    if (letter) {
      ++digest.letters;
      if (!in_word) ++digest.words;
    }
    in_word = letter;
  }
  return digest;
}

// A baseline's text as the checks see it: with the planted mismatch, its
// last letter or digit is gone.
std::string BaselineText(std::string text) {
  if (!planted_mismatch) return text;
  for (size_t i = text.size(); i-- > 0;) {
    if (std::isalnum(static_cast<unsigned char>(text[i])) != 0) {
      text.erase(i, 1);
      break;
    }
  }
  return text;
}

// The corpus files, each a benchmark of its own against pdftotext.
const char* const kCorpus[] = {"latex", "groff", "office", "pango", "reportlab", "reportlab_ttf"};

std::string CorpusName(const char* name) { return std::string("corpus/") + name + ".pdf"; }

void RegisterCorpus() {
  for (const char* name : kCorpus) {
    if (!fs::exists(g_dir / CorpusName(name))) continue;
    const std::string file = CorpusName(name);
    benchmark::RegisterBenchmark(("BM_ParsePdf/corpus_" + std::string(name)).c_str(),
                                 [file](benchmark::State& state) {
                                   const std::string& bytes = Input(file);
                                   for (auto _ : state) {
                                     auto result = ParsePdf(bytes, nullptr);
                                     if (!result.ok()) state.SkipWithError("parse failed");
                                     benchmark::DoNotOptimize(result);
                                   }
                                   SetBytes(state, bytes.size());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Pdftotext/corpus_" + std::string(name)).c_str(),
                                 [file](benchmark::State& state) {
                                   const size_t size = Input(file).size();
                                   for (auto _ : state) {
                                     if (!RunPdftotext(g_dir / file)) {
                                       state.SkipWithError("pdftotext failed");
                                     }
                                   }
                                   SetBytes(state, size);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes.
uint64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n)) * 1024;
  }
  return 0;
}

// The growth of the resident size while one file is parsed, measured in a
// child whose peak starts at its resident size.
bool PeakOfParse(const std::string& bytes, uint64_t& growth) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t before = StatusBytes("VmRSS:");
    const bool ok = ParsePdf(bytes, nullptr).ok();
    const uint64_t peak = StatusBytes("VmHWM:");
    const uint64_t report = ok && peak > before ? peak - before : 0;
    const ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == static_cast<ssize_t>(sizeof report) && ok ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t got = read(fds[0], &growth, sizeof growth);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got == static_cast<ssize_t>(sizeof growth) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void PrintPeaks(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (!fs::exists(g_dir / file)) continue;
    const std::string& bytes = Input(file);
    uint64_t growth = 0;
    const double bound = (64.0 * 1048576.0 + 8.0 * static_cast<double>(bytes.size())) / 1048576.0;
    if (!PeakOfParse(bytes, growth)) {
      std::printf("peak %-28s failed to parse\n", file.c_str());
      continue;
    }
    std::printf("peak %-28s %8.2f MiB  (bound %8.2f MiB, file %7.2f MB)\n", file.c_str(),
                static_cast<double>(growth) / 1048576.0, bound,
                static_cast<double>(bytes.size()) / 1e6);
  }
}

BENCHMARK(BM_SheetLoadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SheetRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ParsePdf, qpdf300, "bench_300_qpdf.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Pdftotext, qpdf300, "bench_300_qpdf.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ZlibFloor, qpdf300, "bench_300_qpdf.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ParsePdf, pango, "bench_pango.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Pdftotext, pango, "bench_pango.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ZlibFloor, pango, "bench_pango.pdf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParseDocx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawDocx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseXlsx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawXlsx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  std::string dir;
  // Shorter runs than Google Benchmark's default, as each round runs every
  // case anew (a --benchmark_min_time given on the command line wins).
  char short_runs[] = "--benchmark_min_time=0.2";
  std::vector<char*> rest = {argv[0], short_runs};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dir.empty()) dir = (fs::temp_directory_path() / "kr_reader_bench").string();
  g_dir = dir;
  if (!fs::exists(g_dir / "corpus" / "missing.txt")) {
    const std::string command = std::string("\"") + KR_BENCH_PYTHON + "\" \"" + KR_CORPUS_SCRIPT +
                                "\" \"" + (g_dir / "corpus").string() + "\"";
    std::printf("writing the corpus: %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the corpus generator failed\n");
      return 1;
    }
  }
  if (!fs::exists(g_dir / "bench.xlsx")) {
    const std::string command = std::string("\"") + KR_BENCH_PYTHON + "\" \"" + KR_FIXTURE_SCRIPT +
                                "\" \"" + dir + "\" --bench";
    std::printf("writing the inputs: %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the fixture generator failed\n");
      return 1;
    }
  }
  for (const char* name : {"bench_300_qpdf.pdf", "bench_pango.pdf", "bench.docx", "bench.xlsx"}) {
    std::printf("%-20s %8.2f MB\n", name, static_cast<double>(Input(name).size()) / 1e6);
  }
  // pdftotext's start-up, on one page: part of every run of the baseline.
  const auto start = std::chrono::steady_clock::now();
  const int runs = 20;
  for (int i = 0; i < runs; ++i) RunPdftotext(g_dir / "helvetica.pdf");
  std::printf(
      "pdftotext one-page start-up: %.2f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
          runs);

  std::vector<std::string> peak_files = {"bench_300_qpdf.pdf", "bench_pango.pdf"};
  for (const char* name : kCorpus) peak_files.push_back(CorpusName(name));
  PrintPeaks(peak_files);

  RegisterCorpus();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();

  // Same work first: a failed check marks every figure of the run FAILED.
  const fs::path pdftotext_out = g_dir / "pdftotext_out.txt";
  auto check_pdf = [&](const std::string& what, const std::string& file) {
    auto ours = ParsePdf(Input(file), nullptr);
    const bool ran = RunPdftotext(g_dir / file, pdftotext_out.c_str());
    if (!figures.Check(what + ": both sides read the file", ours.ok() && ran)) return;
    const TextDigest a = DigestOf(ours.value.text);
    const TextDigest b = DigestOf(BaselineText(ReadFile(pdftotext_out)));
    figures.CheckSame(what + ": letters and digits, ParsePdf and pdftotext", a.letters, b.letters);
  };
  check_pdf("pdf qpdf300", "bench_300_qpdf.pdf");
  check_pdf("pdf pango", "bench_pango.pdf");
  for (const char* name : kCorpus) {
    if (fs::exists(g_dir / CorpusName(name))) {
      check_pdf(std::string("pdf corpus_") + name, CorpusName(name));
    }
  }
  auto check_office = [&](const std::string& what, bool ok, const std::string& ours,
                          const std::string& raw) {
    if (!figures.Check(what + ": the reader read the file", ok)) return;
    const TextDigest a = DigestOf(ours);
    const TextDigest b = DigestOf(BaselineText(raw));
    figures.CheckSame(what + ": letters and digits, reader and raw", a.letters, b.letters);
    figures.CheckSame(what + ": words, reader and raw", a.words, b.words);
  };
  {
    auto docx = ParseDocx(Input("bench.docx"));
    check_office("docx", docx.ok(), docx.value.text, RawDocx(Input("bench.docx")));
    auto xlsx = ParseXlsx(Input("bench.xlsx"));
    check_office("xlsx", xlsx.ok(), xlsx.value.text, RawXlsxText(Input("bench.xlsx")));
  }

  // The split of ParseXlsx's time, on the console only.
  ondrik::bench::RunOneRate("BM_SheetLoadOnly/real_time");
  ondrik::bench::RunOneRate("BM_SheetRender/real_time");

  // Time per byte of ours over the baseline's: at most 1.0 means at least
  // as fast as pdftotext.
  auto paired = [&](const std::string& what, const std::string& ours_label, const std::string& ours,
                    const std::string& base_label, const std::string& base, double target) {
    const std::string figure = what + " time per item " + ours_label + "/" + base_label;
    const ondrik::bench::Spread measured =
        ondrik::bench::PairedTimeRatio(kPairedRounds, ours + "/real_time", base + "/real_time");
    if (target > 0) {
      figures.AtMost(figure, target, measured);
    } else {
      figures.Info(figure, measured, "x");
    }
  };
  constexpr double kNone = 0;
  paired("pdf qpdf300", "ParsePdf", "BM_ParsePdf/qpdf300", "pdftotext", "BM_Pdftotext/qpdf300",
         1.0);
  paired("pdf pango", "ParsePdf", "BM_ParsePdf/pango", "pdftotext", "BM_Pdftotext/pango", 1.0);
  paired("pdf qpdf300 floor", "ParsePdf", "BM_ParsePdf/qpdf300", "zlib", "BM_ZlibFloor/qpdf300",
         kNone);
  paired("pdf pango floor", "ParsePdf", "BM_ParsePdf/pango", "zlib", "BM_ZlibFloor/pango", kNone);
  for (const char* name : kCorpus) {
    if (!fs::exists(g_dir / CorpusName(name))) continue;
    const std::string key = std::string("corpus_") + name;
    paired("pdf " + key, "ParsePdf", "BM_ParsePdf/" + key, "pdftotext", "BM_Pdftotext/" + key, 1.0);
  }
  paired("docx", "ParseDocx", "BM_ParseDocx", "raw", "BM_RawDocx", 1.3);
  paired("xlsx", "ParseXlsx", "BM_ParseXlsx", "raw", "BM_RawXlsx", 1.3);
  benchmark::Shutdown();
  return figures.ExitCode();
}
