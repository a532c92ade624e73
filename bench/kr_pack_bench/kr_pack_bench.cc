// Knowledge packs against raw baselines doing the same work in the same run.
//
// Rates are per wall-clock second (file writes and fsyncs count).
//
// Fixture: a runtime on a scratch data folder with one base of 1,000
// indexed documents of 10 KB each, written into the store's database with
// raw SQL (so only the pack code is measured).
//
// - Export (folder plus zip): ExportPack with output_dir and output_zip
//   against SELECT id, body + one file write per document + an nlohmann
//   manifest + a plain minizip loop over the written files. Documents/s,
//   target >= 0.8x of the baseline.
// - Unzip of that archive: UnzipKnowledgePack against a plain minizip
//   read-and-write loop. Documents/s, target >= 0.9x.
// - Import of that archive into a fresh base: documents/s, no target
//   (IngestFile dominates it).
//
// Each figure is paired rounds of the two cases (back to back, the order
// alternating; median of the per-round rate ratios, spread shown). Both
// sides must have written the same documents (export: files and bytes of
// documents/ in the folder and in the zip; unzip: every file and its bytes),
// or the run fails with exit code 3; --plant-mismatch makes each baseline
// leave out one file (export: the last document; unzip: the first entry).
#include <benchmark/benchmark.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/bench/rate_report.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace kr = vexa::modules::knowledge;
namespace fs = std::filesystem;

namespace {

constexpr int kDocuments = 1000;
constexpr size_t kDocumentBytes = 10 * 1024;
constexpr double kExportTarget = 0.8;
constexpr double kUnzipTarget = 0.9;
constexpr int kPairedRounds = 7;

bool planted_mismatch = false;

std::string MakeText(size_t bytes, int salt) {
  static const char* const kWords[] = {"kettle", "descale", "month", "water", "filter",
                                       "steam",  "handle",  "lid",   "base",  "cord"};
  std::string text = "Document " + std::to_string(salt) + ".";
  uint32_t state = static_cast<uint32_t>(salt) * 2654435761u + 1u;
  while (text.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    text += ' ';
    text += kWords[(state >> 16) % 10];
  }
  text.resize(bytes);
  return text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
  fs::path root;
  fs::path data_dir;
  std::unique_ptr<kr::IKnowledgeRuntime> runtime;
  kr::Principal owner;
  std::string kb_id;
  fs::path zip_path;

  Fixture() {
    root = fs::temp_directory_path() / ("kr_pack_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    data_dir = root / "data";
    kr::KnowledgeRuntimeConfig config;
    config.data_dir = data_dir.string();
    config.audit_enabled = false;
    kr::KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::make_shared<kr::HashStubEmbeddingClient>(64);
    runtime = kr::CreateKnowledgeRuntime(config, deps);
    if (!runtime->EnsureSchema().ok()) std::abort();
    owner.tenant_id = "t1";
    owner.user_id = "owner";
    kr::CreateBaseRequest create;
    create.principal = owner;
    create.name = "bench";
    kb_id = runtime->CreateBase(create).value.id;
    SeedDocuments();
    zip_path = root / "pack.zip";
    kr::ExportPackRequest request = ExportRequest("", zip_path.string());
    if (!runtime->ExportPack(request).ok()) std::abort();
  }
  ~Fixture() {
    runtime.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  kr::ExportPackRequest ExportRequest(const std::string& dir, const std::string& zip) const {
    kr::ExportPackRequest request;
    request.principal = owner;
    request.knowledge_base_id = kb_id;
    request.output_dir = dir;
    request.output_zip = zip;
    return request;
  }

  void SeedDocuments() {
    sqlite3* db = nullptr;
    sqlite3_open((data_dir / "edge.sqlite").string().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* source = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO knowledge_source (id, knowledge_base_id, tenant_id, name, type, "
        "mode, status, connector_json, version) VALUES ('src_bench', ?, 't1', "
        "'bench', 'DOCUMENT', 'INDEXED', 'active', '', 1)",
        -1, &source, nullptr);
    sqlite3_bind_text(source, 1, kb_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(source) != SQLITE_DONE) {
      std::fprintf(stderr, "seed failed: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_finalize(source);
    sqlite3_stmt* doc = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO document (id, knowledge_base_id, source_id, tenant_id, title, "
                       "mime, uri, byte_size, content_hash, status, error, created_at_ms, "
                       "updated_at_ms, body) VALUES (?, ?, 'src_bench', 't1', ?, 'text/plain', '', "
                       "?, ?, 'indexed', '', ?, ?, ?)",
                       -1, &doc, nullptr);
    for (int i = 0; i < kDocuments; ++i) {
      const std::string id = "doc_" + std::to_string(100000 + i);
      const std::string text = MakeText(kDocumentBytes, i);
      const std::string title = "Title " + std::to_string(i);
      const std::string hash = kr::Sha256Hex(text);
      sqlite3_bind_text(doc, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(doc, 2, kb_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(doc, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(doc, 4, static_cast<sqlite3_int64>(text.size()));
      sqlite3_bind_text(doc, 5, hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(doc, 6, 1000 + i);
      sqlite3_bind_int64(doc, 7, 1000 + i);
      sqlite3_bind_text(doc, 8, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(doc) != SQLITE_DONE) {
        std::fprintf(stderr, "seed failed: %s\n", sqlite3_errmsg(db));
        std::abort();
      }
      sqlite3_reset(doc);
    }
    sqlite3_finalize(doc);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

bool ZipAddBytes(zipFile zip, const std::string& name, const std::string& bytes) {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof(info));
  if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION) != ZIP_OK) {
    return false;
  }
  if (!bytes.empty()) zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
  return zipCloseFileInZip(zip) == ZIP_OK;
}

// Both export sides start each iteration without the folder and zip of
// the previous one (ExportPack refuses an existing folder).
void RemoveOutputs(const fs::path& dir, const fs::path& zip) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(zip, ec);
}

void BM_ExportPack(benchmark::State& state) {
  Fixture& fx = Shared();
  const fs::path dir = fx.root / "export_ours";
  const fs::path zip = fx.root / "export_ours.zip";
  for (auto _ : state) {
    state.PauseTiming();
    RemoveOutputs(dir, zip);
    state.ResumeTiming();
    auto result = fx.runtime->ExportPack(fx.ExportRequest(dir.string(), zip.string()));
    if (!result.ok() || result.value.document_count != kDocuments) {
      state.SkipWithError(result.error.message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_ExportRaw(benchmark::State& state) {
  Fixture& fx = Shared();
  const fs::path dir = fx.root / "export_raw";
  const fs::path zip = fx.root / "export_raw.zip";
  sqlite3* db = nullptr;
  sqlite3_open_v2((fx.data_dir / "edge.sqlite").string().c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    RemoveOutputs(dir, zip);
    state.ResumeTiming();
    fs::create_directories(dir / "documents");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, body FROM document WHERE tenant_id='t1' AND "
                       "knowledge_base_id=? AND status='indexed' ORDER BY created_at_ms",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, fx.kb_id.c_str(), -1, SQLITE_TRANSIENT);
    nlohmann::json documents = nlohmann::json::array();
    int row = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The planted mismatch leaves out the last document.
      if (planted_mismatch && ++row == kDocuments) break;
      const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const std::string body(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
      WriteFile(dir / "documents" / (id + ".txt"), body);
      documents.push_back({{"file", "documents/" + id + ".txt"}, {"id", id}});
    }
    sqlite3_finalize(stmt);
    const nlohmann::json manifest = {{"documents", documents}, {"revision", 1}};
    WriteFile(dir / "manifest.json", manifest.dump(2));
    zipFile out = zipOpen(zip.string().c_str(), APPEND_STATUS_CREATE);
    ZipAddBytes(out, "manifest.json", ReadFile(dir / "manifest.json"));
    for (const auto& entry : fs::directory_iterator(dir / "documents")) {
      ZipAddBytes(out, "documents/" + entry.path().filename().string(), ReadFile(entry.path()));
    }
    zipClose(out, nullptr);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_UnzipPack(benchmark::State& state) {
  Fixture& fx = Shared();
  const fs::path target = fx.root / "unzip_ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    if (!kr::UnzipKnowledgePack(fx.zip_path.string(), target.string()).ok()) {
      state.SkipWithError("unzip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_UnzipRaw(benchmark::State& state) {
  Fixture& fx = Shared();
  const fs::path target = fx.root / "unzip_raw";
  std::vector<char> bytes;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    fs::create_directories(target);
    unzFile unz = unzOpen(fx.zip_path.string().c_str());
    bool first = true;
    if (unzGoToFirstFile(unz) == UNZ_OK) {
      do {
        // The planted mismatch leaves out the first entry.
        if (std::exchange(first, false) && planted_mismatch) continue;
        unz_file_info info;
        char name[512];
        unzGetCurrentFileInfo(unz, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        const fs::path out_path = target / std::string(name, info.size_filename);
        bytes.resize(info.uncompressed_size);
        unzOpenCurrentFile(unz);
        if (!bytes.empty())
          unzReadCurrentFile(unz, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(unz);
        fs::create_directories(out_path.parent_path());
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      } while (unzGoToNextFile(unz) == UNZ_OK);
    }
    unzClose(unz);
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_ImportPack(benchmark::State& state) {
  Fixture& fx = Shared();
  for (auto _ : state) {
    kr::ImportPackRequest request;
    request.principal = fx.owner;
    request.pack_dir = fx.zip_path.string();
    auto result = fx.runtime->ImportPack(request);
    if (!result.ok() || result.value.imported != kDocuments) {
      state.SkipWithError("import failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

BENCHMARK(BM_ExportPack)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ExportRaw)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_UnzipPack)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_UnzipRaw)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ImportPack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Files and bytes: of a folder's tree, or of a zip's entries.
struct Written {
  long long files = 0;
  long long bytes = 0;
};

Written TreeOf(const fs::path& folder) {
  Written written;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++written.files;
    written.bytes += static_cast<long long>(it->file_size());
  }
  return written;
}

// The entries of `zip` whose names start with `prefix`.
Written ZipEntriesOf(const fs::path& zip, const std::string& prefix) {
  Written written;
  unzFile unz = unzOpen(zip.string().c_str());
  if (unz == nullptr) return written;
  if (unzGoToFirstFile(unz) == UNZ_OK) {
    do {
      unz_file_info info;
      char name[512];
      unzGetCurrentFileInfo(unz, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
      if (std::string(name, info.size_filename).rfind(prefix, 0) != 0) continue;
      ++written.files;
      written.bytes += static_cast<long long>(info.uncompressed_size);
    } while (unzGoToNextFile(unz) == UNZ_OK);
  }
  unzClose(unz);
  return written;
}

// Checks that both sides wrote the same files and bytes.
void CheckWritten(const std::string& what, const Written& ours, const Written& base) {
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  figures.CheckSame(what + " files, pack and raw", ours.files, base.files);
  figures.CheckSame(what + " bytes, pack and raw", ours.bytes, base.bytes);
}

// Paired rounds of two registered cases (full run names): the median of the per-round
// ratios of their rates, ours over base.
ondrik::bench::Spread PairedRateRatio(const char* ours, const char* base) {
  return ondrik::bench::PairedRatio(
      kPairedRounds, [&] { return ondrik::bench::RunOneRate(ours); },
      [&] { return ondrik::bench::RunOneRate(base); });
}

}  // namespace

int main(int argc, char** argv) {
  // One info line per ingested document would drown the report.
  spdlog::set_level(spdlog::level::warn);
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture& fx = Shared();
  // The rounds first, then the checks of what they wrote, then the figures:
  // a failed check marks every figure of the run FAILED.
  const ondrik::bench::Spread exported = PairedRateRatio("BM_ExportPack/min_time:0.500/real_time",
                                                         "BM_ExportRaw/min_time:0.500/real_time");
  const ondrik::bench::Spread unzipped = PairedRateRatio("BM_UnzipPack/min_time:0.500/real_time",
                                                         "BM_UnzipRaw/min_time:0.500/real_time");
  const double import_rate = ondrik::bench::RunOneRate("BM_ImportPack/iterations:1/real_time");
  CheckWritten("export folder documents/", TreeOf(fx.root / "export_ours" / "documents"),
               TreeOf(fx.root / "export_raw" / "documents"));
  CheckWritten("export zip documents/", ZipEntriesOf(fx.root / "export_ours.zip", "documents/"),
               ZipEntriesOf(fx.root / "export_raw.zip", "documents/"));
  CheckWritten("unzip", TreeOf(fx.root / "unzip_ours"), TreeOf(fx.root / "unzip_raw"));
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  figures.AtLeast("export (folder + zip) pack/raw docs per second", kExportTarget, exported);
  figures.AtLeast("unzip pack/raw docs per second", kUnzipTarget, unzipped);
  figures.Info("import (zip, IngestFile per document)", ondrik::bench::Single(import_rate),
               " docs/s");
  benchmark::Shutdown();
  return figures.ExitCode();
}
