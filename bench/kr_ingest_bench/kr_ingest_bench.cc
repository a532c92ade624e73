// The ingest pipeline against raw SQLite writing the same rows.
//
// Workload: one 1 MB plain text and 200 distinct plain texts of 10 KB,
// ingested inline through IngestFile on a fresh store with the hash-stub
// embedding client (64 dimensions) and the default configuration.
//
// Raw side, in the same folder: a database with the store's schema and
// pragmas (WAL, foreign keys) receives the rows the pipeline writes for the
// same texts (job insert and updates, source, document, chunk with its
// full-text row, object, embedding BLOB, document status, quota counter)
// through statements prepared once, in the transactions a careful writer of
// the same rows uses and the pipeline uses too: the document's rows in one,
// each embedding batch in one, the "indexed" status with the job's success
// in one; the job's first rows and the quota counter autocommitted. Its
// chunks and vectors are computed before the clock starts.
//
// The two sides run back to back in paired rounds, the order alternating.
// Prints one figure, the pipeline/raw chunk rate (median of the per-round
// ratios, target >= 0.7), and for information the split of the pipeline's
// time between parse/preprocess/chunk, embedding and the rest (store writes,
// staging, audit), each stage timed on its own over the same texts. Both
// sides must write the same rows (documents, chunks, full-text rows,
// objects, embeddings) or the run fails with exit code 3; --plant-mismatch
// makes the raw side skip one embedding, to show that the check fails.
//
//   kr_ingest_bench [--tmpfs | --dir=FOLDER] [--plant-mismatch]
// --tmpfs puts both sides' files in /dev/shm, so that the disk's syncs do
// not decide the figure; on disk it is information.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ondrik/bench/figures.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/core/text/chunking.h"
#include "vexa/modules/knowledge/core/text/preprocess.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace kr = vexa::modules::knowledge;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLargeBytes = 1 << 20;
constexpr size_t kSmallBytes = 10 * 1024;
constexpr int kSmallTexts = 200;
constexpr int kDims = 64;
constexpr size_t kBatch = 16;
constexpr int kRounds = 5;

bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_ingest_bench");
  return figures;
}
constexpr double kTarget = 0.7;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sentences of words from a fixed vocabulary, in paragraphs; `salt` makes
// every text distinct.
std::string MakeText(size_t bytes, uint32_t salt) {
  static const char* kWords[] = {"harbour", "ferry",   "timetable", "ticket", "north",
                                 "station", "river",   "morning",   "route",  "service",
                                 "window",  "bridge",  "market",    "winter", "signal",
                                 "island",  "lantern", "quay",      "pilot",  "cargo"};
  std::mt19937 rng(salt);
  std::string text = "Document " + std::to_string(salt) + ".";
  int in_sentence = 0;
  int in_paragraph = 0;
  while (text.size() < bytes) {
    text += ' ';
    text += kWords[rng() % 20];
    if (++in_sentence == 12) {
      text += '.';
      in_sentence = 0;
      if (++in_paragraph == 6) {
        text += "\n\n";
        in_paragraph = 0;
      }
    }
  }
  return text;
}

std::vector<std::string> Workload() {
  std::vector<std::string> texts;
  texts.push_back(MakeText(kLargeBytes, 1));
  for (int i = 0; i < kSmallTexts; ++i)
    texts.push_back(MakeText(kSmallBytes, static_cast<uint32_t>(100 + i)));
  return texts;
}

kr::Principal Owner() {
  kr::Principal owner;
  owner.tenant_id = "bench";
  owner.user_id = "owner";
  return owner;
}

struct PipelineRun {
  double seconds = 0;
  int64_t chunks = 0;
};

PipelineRun RunPipeline(const fs::path& folder, const std::vector<std::string>& texts) {
  kr::KnowledgeRuntimeConfig config;
  config.data_dir = folder.string();
  kr::KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<kr::HashStubEmbeddingClient>(kDims);
  auto runtime = kr::CreateKnowledgeRuntime(config, deps);
  if (!runtime->EnsureSchema().ok()) return {};
  kr::CreateBaseRequest base_request;
  base_request.principal = Owner();
  base_request.name = "bench";
  const kr::KnowledgeStatusOr<kr::KnowledgeBase> base = runtime->CreateBase(base_request);
  if (!base.ok()) return {};

  PipelineRun run;
  const auto start = Clock::now();
  for (size_t i = 0; i < texts.size(); ++i) {
    kr::IngestFileRequest request;
    request.principal = Owner();
    request.knowledge_base_id = base.value.id;
    request.path = "text_" + std::to_string(i) + ".txt";
    request.content_override = texts[i];
    const kr::KnowledgeStatusOr<kr::IngestJob> job = runtime->IngestFile(request);
    if (!job.ok()) {
      std::fprintf(stderr, "ingest failed: %s\n", job.error.message.c_str());
      return {};
    }
    run.chunks += job.value.chunk_count;
  }
  run.seconds = SecondsSince(start);
  return run;
}

// One document's rows as the pipeline would write them.
struct PreparedDocument {
  std::string text;  // normalised
  std::string hash;
  int64_t raw_size = 0;
  std::vector<kr::ChunkPiece> pieces;
  std::vector<std::vector<float>> vectors;
};

std::vector<PreparedDocument> Prepare(const std::vector<std::string>& texts) {
  kr::HashStubEmbeddingClient stub(kDims);
  std::vector<PreparedDocument> docs;
  for (const std::string& raw : texts) {
    PreparedDocument doc;
    doc.raw_size = static_cast<int64_t>(raw.size());
    doc.text = kr::PreprocessForIngest(raw, kr::PreprocessOptions());
    doc.hash = kr::Sha256Hex(doc.text);
    doc.pieces = kr::ChunkText(doc.text, kr::ChunkOptions());
    for (const kr::ChunkPiece& piece : doc.pieces) {
      kr::EmbedRequest request;
      request.text = piece.text;
      doc.vectors.push_back(stub.Embed(request).value.vector);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::string EncodeVector(const std::vector<float>& vector) {
  std::string bytes(vector.size() * 4, '\0');
  std::memcpy(bytes.data(), vector.data(), bytes.size());
  return bytes;
}

// The raw writer: statements prepared once on one connection.
class RawWriter {
 public:
  explicit RawWriter(sqlite3* db) : db_(db) {
    for (const char* sql : kStatements) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
      stmts_.push_back(stmt);
    }
  }
  ~RawWriter() {
    for (sqlite3_stmt* stmt : stmts_) sqlite3_finalize(stmt);
  }

  void InsertJob(const std::string& id, const std::string& kb) {
    Run(kInsertJob, {id, "bench", "", kb, "uploaded"}, {0.0}, {kr::NowMs(), kr::NowMs()});
  }
  void UpdateJob(const std::string& id, const std::string& doc, const char* phase,
                 double progress) {
    Run(kUpdateJob, {doc, phase}, {progress}, {kr::NowMs()}, id);
  }
  void WriteDocument(const PreparedDocument& doc, const std::string& kb, int n);
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  enum Index {
    kInsertJob,
    kUpdateJob,
    kInsertSource,
    kInsertDocument,
    kInsertChunk,
    kInsertFts,
    kInsertObject,
    kInsertEmbedding,
    kUpdateDocument,
    kEnsureQuota,
    kAddQuota,
  };
  static constexpr const char* kStatements[] = {
      "INSERT INTO ingest_job(id,tenant_id,document_id,knowledge_base_id,phase,progress,"
      "error,created_at_ms,updated_at_ms) VALUES(?1,?2,?3,?4,?5,?6,'',?7,?8)",
      "UPDATE ingest_job SET document_id=?1, phase=?2, progress=?3, error='', "
      "updated_at_ms=?4 WHERE id=?5",
      "INSERT INTO knowledge_source(id,knowledge_base_id,tenant_id,name,type,mode,status,"
      "connector_json,version) VALUES(?1,?2,?3,?4,'DOCUMENT','INDEXED','active','',1)",
      "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,title,mime,uri,"
      "byte_size,content_hash,status,error,created_at_ms,updated_at_ms,body) "
      "VALUES(?1,?2,?3,?4,?5,'text/plain',?6,?9,?7,'chunking','',?10,?11,?8)",
      "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text,"
      "token_est,metadata_json) VALUES(?1,?2,?3,?4,?7,?5,?8,?6)",
      "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
      "VALUES(?1,?2,?3,?4,?5)",
      "INSERT INTO knowledge_object(id,knowledge_base_id,source_id,tenant_id,type,title,"
      "text,document_id,chunk_id,revision,quality_score,created_at_ms) "
      "VALUES(?1,?2,?3,?4,'passage',?5,?6,?7,?8,1,0.0,?9)",
      "INSERT OR REPLACE INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,"
      "created_at_ms) VALUES(?1,?2,?3,?5,?4,?6)",
      "UPDATE document SET status=?1, error=?2, updated_at_ms=?3 WHERE id=?4",
      "INSERT INTO quota_usage(tenant_id,day_yyyymmdd,retrieves,ingests,embed_tokens) "
      "VALUES(?1,?2,0,0,0) ON CONFLICT(tenant_id,day_yyyymmdd) DO NOTHING",
      "UPDATE quota_usage SET ingests=ingests+1 WHERE tenant_id=?1 AND day_yyyymmdd=?2",
  };

  // Binds texts, then doubles, then integers, then an optional last text,
  // at consecutive positions, and steps the statement once.
  void Run(Index index, std::initializer_list<std::string> texts,
           std::initializer_list<double> reals, std::initializer_list<int64_t> ints,
           const std::string& last_text = "", const std::string* blob = nullptr) {
    sqlite3_stmt* stmt = stmts_[index];
    int at = 1;
    for (const std::string& text : texts) {
      sqlite3_bind_text(stmt, at++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (blob != nullptr) {
      sqlite3_bind_blob(stmt, at++, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    }
    for (double real : reals) sqlite3_bind_double(stmt, at++, real);
    for (int64_t value : ints) sqlite3_bind_int64(stmt, at++, value);
    if (!last_text.empty()) {
      sqlite3_bind_text(stmt, at++, last_text.data(), static_cast<int>(last_text.size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::fprintf(stderr, "raw write failed: %s\n", sqlite3_errmsg(db_));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  sqlite3* db_;
  std::vector<sqlite3_stmt*> stmts_;
};

void RawWriter::WriteDocument(const PreparedDocument& doc, const std::string& kb, int n) {
  const std::string job = kr::NewId("job");
  const std::string source = kr::NewId("src");
  const std::string id = kr::NewId("doc");
  const std::string title = "text_" + std::to_string(n) + ".txt";
  const std::string day = kr::LocalDayKey();
  InsertJob(job, kb);
  UpdateJob(job, "", "parsing", 0.15);
  Exec("BEGIN");
  Run(kInsertSource, {source, kb, "bench", title}, {}, {});
  Run(kInsertDocument, {id, kb, source, "bench", title, "/staging/" + title, doc.hash, doc.text},
      {}, {doc.raw_size, kr::NowMs(), kr::NowMs()});
  UpdateJob(job, id, "chunking", 0.4);
  UpdateJob(job, id, "embedding", 0.6);
  std::vector<std::pair<std::string, std::string>> ids;
  for (const kr::ChunkPiece& piece : doc.pieces) {
    const std::string chunk = kr::NewId("chk");
    const std::string object = kr::NewId("obj");
    const std::string metadata = "{\"section_path\":\"" + piece.section_path +
                                 "\",\"semantic_type\":\"" + piece.semantic_type +
                                 "\",\"strategy\":\"semantic\"}";
    Run(kInsertChunk, {chunk, id, kb, "bench", piece.text, metadata}, {},
        {piece.ordinal, piece.char_count});
    Run(kInsertFts, {piece.text, chunk, id, kb, "bench"}, {}, {});
    Run(kInsertObject, {object, kb, source, "bench", title, piece.text, id, chunk}, {},
        {kr::NowMs()});
    ids.emplace_back(chunk, object);
  }
  Exec("COMMIT");
  for (size_t s = 0; s < ids.size(); s += kBatch) {
    const size_t b = std::min(kBatch, ids.size() - s);
    Exec("BEGIN");
    for (size_t i = 0; i < b; ++i) {
      // The planted mismatch leaves out the first document's first embedding.
      if (planted_mismatch && n == 0 && s + i == 0) continue;
      const std::string blob = EncodeVector(doc.vectors[s + i]);
      Run(kInsertEmbedding, {ids[s + i].first, ids[s + i].second, "hash-stub"}, {},
          {kDims, kr::NowMs()}, "", &blob);
    }
    UpdateJob(job, id, "embedding",
              0.6 + 0.35 * static_cast<double>(s + b) / static_cast<double>(ids.size()));
    Exec("COMMIT");
  }
  Exec("BEGIN");
  Run(kUpdateDocument, {"indexed", ""}, {}, {kr::NowMs()}, id);
  UpdateJob(job, id, "succeeded", 1.0);
  Exec("COMMIT");
  Run(kEnsureQuota, {"bench", day}, {}, {});
  Run(kAddQuota, {"bench", day}, {}, {});
}

double RunRaw(const fs::path& folder, const std::vector<PreparedDocument>& docs) {
  const std::string path = (folder / "raw.sqlite").string();
  kr::KnowledgeBase base;
  base.id = "kb_raw";
  base.tenant_id = "bench";
  base.name = "raw";
  base.created_at_ms = base.updated_at_ms = kr::NowMs();
  {
    kr::SqliteKrStore schema;
    if (!schema.Open(path).ok() || !schema.EnsureSchema().ok() || !schema.InsertBase(base).ok()) {
      return 0;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, 15000);
  double seconds = 0;
  {
    RawWriter writer(db);
    const auto start = Clock::now();
    for (size_t i = 0; i < docs.size(); ++i)
      writer.WriteDocument(docs[i], base.id, static_cast<int>(i));
    seconds = SecondsSince(start);
  }
  sqlite3_close(db);
  return seconds;
}

// Time of parse, preprocess, hash and chunk over all texts.
double TimeTextStages(const std::vector<std::string>& texts) {
  const auto start = Clock::now();
  size_t pieces = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto parsed =
        kr::ParseDocumentBytes(texts[i], "text_" + std::to_string(i) + ".txt", "", nullptr);
    const std::string text = kr::PreprocessForIngest(parsed.value.text, kr::PreprocessOptions());
    const std::string hash = kr::Sha256Hex(text);
    pieces += kr::ChunkText(text, kr::ChunkOptions()).size() + hash.size() % 2;
  }
  const double seconds = SecondsSince(start);
  return pieces > 0 ? seconds : 0;
}

double TimeEmbedding(const std::vector<PreparedDocument>& docs) {
  kr::HashStubEmbeddingClient stub(kDims);
  const auto start = Clock::now();
  size_t results = 0;
  for (const PreparedDocument& doc : docs) {
    for (size_t s = 0; s < doc.pieces.size(); s += kBatch) {
      std::vector<kr::EmbedRequest> batch;
      for (size_t i = s; i < std::min(doc.pieces.size(), s + kBatch); ++i) {
        kr::EmbedRequest request;
        request.model = "hash-stub";
        request.text = doc.pieces[i].text;
        batch.push_back(std::move(request));
      }
      results += stub.EmbedBatch(batch).value.size();
    }
  }
  const double seconds = SecondsSince(start);
  return results > 0 ? seconds : 0;
}

// The rows of each table that both sides write, in the database at `path`.
std::vector<long long> CountRows(const fs::path& path) {
  std::vector<long long> counts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return counts;
  }
  for (const char* table :
       {"document WHERE status='indexed'", "chunk", "chunk_fts", "knowledge_object", "embedding"}) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    long long count = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    counts.push_back(count);
  }
  sqlite3_close(db);
  return counts;
}

void CheckSameRows(const fs::path& pipeline_db, const fs::path& raw_db) {
  const char* const names[] = {"indexed documents", "chunks", "full-text rows", "objects",
                               "embeddings"};
  const std::vector<long long> ours = CountRows(pipeline_db);
  const std::vector<long long> base = CountRows(raw_db);
  if (!Report().Check("row counts readable", ours.size() == 5 && base.size() == 5)) return;
  for (size_t i = 0; i < 5; ++i) {
    Report().CheckSame(std::string(names[i]) + " written", ours[i], base[i]);
  }
}

fs::path FreshFolder(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  spdlog::set_level(spdlog::level::warn);
  const std::vector<std::string> texts = Workload();
  const std::vector<PreparedDocument> prepared = Prepare(texts);
  int64_t raw_chunks = 0;
  for (const PreparedDocument& doc : prepared)
    raw_chunks += static_cast<int64_t>(doc.pieces.size());

  fs::path folder = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tmpfs") {
      folder = "/dev/shm";
    } else if (arg.rfind("--dir=", 0) == 0) {
      folder = arg.substr(6);
    } else {
      std::fprintf(stderr, "usage: kr_ingest_bench [--tmpfs | --dir=FOLDER] [--plant-mismatch]\n");
      return 2;
    }
  }
  std::random_device rd;
  const fs::path root = folder / ("kr_ingest_bench_" + std::to_string(rd()));
  int64_t pipeline_chunks = 0;
  double pipeline_seconds = 1e30;
  bool failed = false;
  bool checked = false;
  const ondrik::bench::Spread ratio = ondrik::bench::PairedRatio(
      kRounds,
      [&] {
        const PipelineRun run = RunPipeline(FreshFolder(root, "pipeline"), texts);
        if (run.seconds <= 0) failed = true;
        pipeline_chunks = run.chunks;
        pipeline_seconds = std::min(pipeline_seconds, run.seconds);
        return run.seconds > 0 ? static_cast<double>(run.chunks) / run.seconds : 0;
      },
      [&] {
        const double seconds = RunRaw(FreshFolder(root, "raw"), prepared);
        if (seconds <= 0) failed = true;
        // Both folders hold this round's databases once the raw side has run
        // second; the first round has the pipeline first.
        if (!checked && !failed) {
          CheckSameRows(root / "pipeline" / "edge.sqlite", root / "raw" / "raw.sqlite");
          checked = true;
        }
        return seconds > 0 ? static_cast<double>(raw_chunks) / seconds : 0;
      });
  if (failed) return 1;
  double text_stages = 1e30;
  double embedding = 1e30;
  for (int round = 0; round < 3; ++round) {
    text_stages = std::min(text_stages, TimeTextStages(texts));
    embedding = std::min(embedding, TimeEmbedding(prepared));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);

  Report().CheckSame("chunks of the texts", pipeline_chunks, raw_chunks);
  const double rest = std::max(0.0, pipeline_seconds - text_stages - embedding);
  std::printf("kr_ingest_bench: %zu texts (1 x 1 MB, %d x 10 KB), hash stub %d dims, %d rounds\n",
              texts.size(), kSmallTexts, kDims, kRounds);
  Report().Info("pipeline time, best round", ondrik::bench::Single(pipeline_seconds), " s");
  Report().Info("share parse/preprocess/chunk",
                ondrik::bench::Single(100.0 * text_stages / pipeline_seconds), "%");
  Report().Info("share embedding", ondrik::bench::Single(100.0 * embedding / pipeline_seconds),
                "%");
  Report().Info("share store writes and the rest",
                ondrik::bench::Single(100.0 * rest / pipeline_seconds), "%");
  Report().AtLeast("chunk rate pipeline/raw", kTarget, ratio);
  return Report().ExitCode();
}
