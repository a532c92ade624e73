// The ingest pipeline (RunIngest, ingest_pipeline.h). Store write failures
// never stop the pipeline.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ondrik/platform/ignore_result.h"
#include "src/ingest_content.h"
#include "vexa/modules/knowledge/core/text/chunking.h"
#include "vexa/modules/knowledge/core/text/preprocess.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/store/kr_store.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using JobResult = KnowledgeStatusOr<IngestJob>;

constexpr const char* kStagingFolder = "ingest_staging";
// Model name sent with embedding requests when the configuration names none.
constexpr const char* kStubModel = "hash-stub";
constexpr size_t kEmbedBatchSize = 16;
constexpr size_t kMaxOcrRegionsPerChunk = 48;
constexpr double kProgressParsing = 0.15;
constexpr double kProgressChunking = 0.4;
constexpr double kProgressEmbedding = 0.6;
// Embedding moves the progress from 0.6 to at most 0.95; 1.0 is kept for success.
constexpr double kProgressEmbeddingSpan = 0.35;

// The final false marks these errors as not retryable; the retryable case is built in
// StoreWriteFailed.
KnowledgeError Error(KnowledgeErrorCode code, std::string message) {
  return KnowledgeError::Make(code, std::move(message), false);
}

// Keeps a running ingest's job row fresh: a small thread that stamps the
// row every kIngestRefreshInterval while the ingest runs, whatever its phase
// (a long parse or OCR of one scan never moves the job on its own), so that
// another runtime on the same store tells it from a dead one.
class JobRefresher {
 public:
  JobRefresher(IKrStore& store, std::string job_id) : store_(store), job_id_(std::move(job_id)) {
    try {
      // Started in the body, after every member has been initialised, so Loop finds the mutex, the
      // condition variable and the flag ready.
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread: the ingest's own phase updates still refresh the row.
    }
  }
  ~JobRefresher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex so that the change cannot fall between Loop's test of the flag and its
      // wait, which would lose the wake-up and delay the join by a whole interval.
      stop_ = true;
    }
    wake_.notify_one();
    // Joining here keeps the members alive until Loop has left them; a stamp already being written
    // is finished first. The thread is not joinable if it could not be started.
    if (thread_.joinable()) thread_.join();
  }
  JobRefresher(const JobRefresher&) = delete;
  JobRefresher& operator=(const JobRefresher&) = delete;

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for gives back the flag's value: false after a full interval, which leads to a stamp,
    // and true once the destructor asks to stop. The first stamp therefore comes one interval
    // after the start.
    while (!wake_.wait_for(lock, kIngestRefreshInterval, [this] { return stop_; })) {
      // The mutex is released during the store call, so a slow write does not block the destructor
      // from setting the flag.
      lock.unlock();
      ondrik::IgnoreResult(store_.TouchJob(job_id_, NowMs()),
                           "a missed stamp is made up by the next one, 5 s later");
      lock.lock();
    }
  }

  IKrStore& store_;
  const std::string job_id_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The answer to a store write that failed: an unreachable store is a
// retryable outage, any other failure an internal error (its text goes to
// the log only).
KnowledgeError StoreWriteFailed(const KnowledgeError& cause) {
  if (cause.code == KnowledgeErrorCode::kUnavailable) {
    return KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "ingest store unavailable", true);
  }
  return KnowledgeError::Make(KnowledgeErrorCode::kInternal, "ingest store write failed");
}

// One chunk waiting for its vector.
struct EmbedWork {
  std::string chunk_id;
  // May be empty when MissingVectors could not find the chunk's object.
  std::string object_id;
  std::string text;
};

// The content of one ingest, once obtained.
struct Content {
  std::string bytes;
  // The staged copy's path for inline content, or the request's path for a local file and when
  // staging failed.
  std::string uri;
};

// What the steps of one run share.
class IngestRun {
 public:
  // Keeps references to the context and the request, so both must outlive the run. An instance
  // serves one ingest, since job_ collects that run's state.
  IngestRun(const KrPipelineContext& context, const IngestFileRequest& request,
            bool allow_staged_path)
      : context_(context),
        store_(context.store),
        config_(context.config),
        embedder_(context.embedding_client),
        request_(request),
        allow_staged_path_(allow_staged_path) {}

  JobResult Run();

 private:
  void SaveJob() {
    job_.updated_at_ms = NowMs();
    ondrik::IgnoreResult(store_.UpdateJob(job_), "the job row only mirrors the run's progress");
  }
  void SetPhase(const char* phase, double progress) {
    job_.phase = phase;
    job_.progress = progress;
    SaveJob();
  }
  // Fails the job with the error's message and returns the error.
  JobResult FailJob(KnowledgeError error) {
    job_.phase = "failed";
    job_.error = error.message;
    SaveJob();
    // The error is moved only now, after its message has been copied into the job.
    return JobResult::Fail(std::move(error));
  }
  // The counter is raised here and not where the size is found to be too large, so Run sends every
  // oversized document through this method once.
  JobResult TooLarge() {
    context_.counters.Add(KrCounter::kIngestRejected);
    return FailJob(Error(KnowledgeErrorCode::kResourceExhausted, "document too large"));
  }
  bool OverSizeLimit(uint64_t size) const {
    // A negative limit switches the check off, while zero refuses all content that is not empty.
    // The sign is tested before the cast to unsigned.
    return config_.max_document_bytes >= 0 &&
           size > static_cast<uint64_t>(config_.max_document_bytes);
  }

  void StartJob();
  // Obtains the content; a failure is the finished result.
  KnowledgeStatusOr<Content> ObtainContent();
  std::string Stage(const std::string& bytes);
  KnowledgeStatusOr<Content> ReadLocalFile();
  JobResult IdempotentHit(const std::string& document_id);
  std::vector<EmbedWork> MissingVectors(const std::string& document_id);
  std::string EmbeddingModel() const {
    return config_.embedding_model.empty() ? kStubModel : config_.embedding_model;
  }
  JobResult StoreDocument(const Content& content, const ParsedDocument& parsed,
                          const std::string& mime, const std::string& text,
                          const std::string& hash);
  std::vector<EmbedWork> WriteChunks(const std::vector<ChunkPiece>& pieces,
                                     const DocumentRow& document, const std::string& strategy,
                                     const std::vector<KrOcrRegion>& regions);
  void Embed(const std::vector<EmbedWork>& work, const std::string& document_id);

  // Writes an audit event with the request's principal.
  void Audit(const char* event, json detail) {
    context_.audit(event, request_.principal, std::move(detail));
  }

  const KrPipelineContext& context_;
  IKrStore& store_;
  const KnowledgeRuntimeConfig& config_;
  IKrEmbeddingClient* embedder_;
  const IngestFileRequest& request_;
  const bool allow_staged_path_;
  IngestJob job_;
};

void IngestRun::StartJob() {
  // The id has to exist before the rest of the run: the refresher, the staging file's name and the
  // audit events use it.
  job_.id = NewId("job");
  job_.tenant_id = request_.principal.tenant_id;
  job_.knowledge_base_id = request_.knowledge_base_id;
  job_.phase = "uploaded";
  job_.progress = 0.0;
  job_.created_at_ms = job_.updated_at_ms = NowMs();
  ondrik::IgnoreResult(store_.InsertJob(job_), "the run goes on without its job row");
}

// Writes inline content to a file under the data folder and returns the path to record for it.
// Staging is best effort: file system errors go to an error code, and the request's own path is
// returned if the file could not be written.
std::string IngestRun::Stage(const std::string& bytes) {
  std::error_code ignored;
  const fs::path folder = fs::path(config_.data_dir) / kStagingFolder;
  fs::create_directories(folder, ignored);
  // The name is derived from the job's id as well as the request's path and title.
  const fs::path file = folder / StagingFileName(job_.id, request_.path, request_.title);
  std::string uri = request_.path;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out.is_open()) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, and a failed flush shows only in the stream's state
    // afterwards, so the test has to follow the close.
    out.close();
    if (out) {
      uri = fs::absolute(file, ignored).string();
    } else {
      // A half-written file must not become the document's uri, which a
      // later re-ingest would read.
      fs::remove(file, ignored);
    }
  }
  spdlog::info("KR ingest inline kb={} bytes={} staged={} mime={}", request_.knowledge_base_id,
               bytes.size(), uri, request_.mime);
  return uri;
}

KnowledgeStatusOr<Content> IngestRun::ReadLocalFile() {
  using Result = KnowledgeStatusOr<Content>;
  const std::string& path = request_.path;
  // The size comes from the opened file first, so an oversized file is
  // never loaded.
  KnowledgeStatusOr<std::string> bytes =
      ReadIngestSourceFile(path, IngestPathRulesFor(config_, request_, allow_staged_path_),
                           config_.max_document_bytes, true);
  if (!bytes.ok()) {
    // This refusal is recognised by the start of its message, so rewording that message elsewhere
    // would silently end the warning. The caller gets the same error either way.
    if (bytes.error.message.rfind("cannot open file: path is not", 0) == 0) {
      spdlog::warn(
          "KR ingest path-only reject kb={} path={} title={} content_override_len={} "
          "content_base64_len={} mime={}",
          request_.knowledge_base_id, path, request_.title, request_.content_override.size(),
          request_.content_base64.size(), request_.mime);
    }
    return Result::Fail(std::move(bytes.error));
  }
  Content content;
  content.uri = path;
  content.bytes = std::move(bytes.value);
  return Result::Ok(std::move(content));
}

KnowledgeStatusOr<Content> IngestRun::ObtainContent() {
  using Result = KnowledgeStatusOr<Content>;
  Content content;
  // Sources are tried in a fixed order: the override text, then the base64 content, then the file
  // at the path. The path is read only when neither inline form was given.
  content.bytes = request_.content_override;
  content.uri = request_.path;
  if (content.bytes.empty() && !request_.content_base64.empty()) {
    content.bytes = DecodeBase64Content(request_.content_base64);
    // An empty result counts as a failed decode, and the run stops here instead of falling back to
    // the path.
    if (content.bytes.empty()) {
      return Result::Fail(
          Error(KnowledgeErrorCode::kInvalidArgument, "content_base64 decode failed"));
    }
  }
  if (!content.bytes.empty()) {
    // Refused before staging: no document would ever refer to the file.
    if (OverSizeLimit(content.bytes.size())) {
      // Run recognises this code and turns it into TooLarge, which counts the rejection and fails
      // the job.
      return Result::Fail(Error(KnowledgeErrorCode::kResourceExhausted, "document too large"));
    }
    content.uri = Stage(content.bytes);
    return Result::Ok(std::move(content));
  }
  if (request_.path.empty()) {
    return Result::Fail(Error(KnowledgeErrorCode::kInvalidArgument,
                              "path or content_override/content_base64 required"));
  }
  return ReadLocalFile();
}

// The document's chunks that lack a vector (an earlier ingest's embedding
// batches failed), with their objects; none when the store cannot tell.
std::vector<EmbedWork> IngestRun::MissingVectors(const std::string& document_id) {
  std::vector<EmbedWork> work;
  KnowledgeStatusOr<std::vector<std::string>> embedded = store_.ListEmbeddedChunkIds(document_id);
  // Returning no work makes an unreadable store look like a document with nothing to fill, so the
  // repeated ingest still succeeds.
  if (!embedded.ok()) return work;
  KnowledgeStatusOr<std::vector<ChunkRow>> chunks = store_.ListChunks(document_id);
  if (!chunks.ok()) return work;
  const std::unordered_set<std::string> have(embedded.value.begin(), embedded.value.end());
  std::vector<std::string> missing_ids;
  for (const ChunkRow& chunk : chunks.value) {
    if (have.count(chunk.id) == 0) missing_ids.push_back(chunk.id);
  }
  if (missing_ids.empty()) return work;
  KnowledgeStatusOr<IKrStore::HitDetails> details = store_.GetHitDetails(missing_ids, {});
  // Walks the chunk rows again instead of missing_ids, because the text to embed is in the rows.
  // If the details could not be read, the work goes on with empty object ids.
  for (const ChunkRow& chunk : chunks.value) {
    if (have.count(chunk.id) != 0) continue;
    std::string object_id;
    if (details.ok()) {
      const auto found = details.value.object_by_chunk.find(chunk.id);
      if (found != details.value.object_by_chunk.end()) object_id = found->second;
    }
    work.push_back(EmbedWork{chunk.id, object_id, chunk.text});
  }
  return work;
}

JobResult IngestRun::IdempotentHit(const std::string& document_id) {
  job_.document_id = document_id;
  job_.idempotent_hit = true;
  // The same content again: the chunks an earlier run left without vectors
  // are embedded now, so the document does not stay unfound by vector
  // search until it is deleted. chunk_count tells how many were filled.
  if (embedder_ != nullptr) {
    const std::vector<EmbedWork> missing = MissingVectors(document_id);
    if (!missing.empty()) {
      // The phase goes back to "embedding" for the time of the repair; the success below sets it
      // forward again.
      SetPhase("embedding", kProgressEmbedding);
      Embed(missing, document_id);
      job_.chunk_count = static_cast<int32_t>(missing.size());
      Audit("ingest_vectors_filled", json{{"kb_id", request_.knowledge_base_id},
                                          {"document_id", document_id},
                                          {"job_id", job_.id},
                                          {"chunk_count", job_.chunk_count}});
    }
  }
  SetPhase("succeeded", 1.0);
  context_.counters.Add(KrCounter::kIngestIdempotent);
  Audit("ingest_idempotent", json{{"kb_id", request_.knowledge_base_id},
                                  {"document_id", document_id},
                                  {"job_id", job_.id}});
  return JobResult::Ok(job_);
}

// Called inside StoreDocument's transaction. Each piece gives one chunk and one object that carry
// the same text, and the returned list keeps the order of the pieces so that embedding can follow
// after the commit.
std::vector<EmbedWork> IngestRun::WriteChunks(const std::vector<ChunkPiece>& pieces,
                                              const DocumentRow& document,
                                              const std::string& strategy,
                                              const std::vector<KrOcrRegion>& regions) {
  std::vector<EmbedWork> work;
  work.reserve(pieces.size());
  for (const ChunkPiece& piece : pieces) {
    const std::string chunk_id = NewId("chk");
    // Each chunk's metadata holds only the regions selected for its own text, at most 48, and not
    // those of the whole document.
    const std::vector<KrOcrRegion> selected =
        SelectOcrRegionsForChunk(regions, piece.text, kMaxOcrRegionsPerChunk);
    ondrik::IgnoreResult(
        store_.InsertChunk(
            chunk_id, document.id, document.knowledge_base_id, document.tenant_id, piece.ordinal,
            piece.text, piece.char_count,
            ChunkMetadataJson(strategy, piece.semantic_type, piece.section_path, selected)),
        "a lost chunk leaves the rest of the document searchable");
    KnowledgeObject object;
    object.id = NewId("obj");
    object.knowledge_base_id = document.knowledge_base_id;
    object.source_id = document.source_id;
    object.tenant_id = document.tenant_id;
    object.type = "passage";
    object.title = document.title;
    object.text = piece.text;
    object.document_id = document.id;
    // Ties the object to its chunk; MissingVectors later relies on the store to find the object
    // from the chunk's id.
    object.chunk_id = chunk_id;
    object.revision = 1;
    object.quality_score = 0.0;
    object.created_at_ms = NowMs();
    ondrik::IgnoreResult(store_.InsertObject(object), "a lost object leaves its chunk searchable");
    work.push_back(EmbedWork{chunk_id, object.id, piece.text});
  }
  return work;
}

// Batches of 16 in chunk order. A failed batch is audited and skipped: its
// chunks stay without vectors and the run goes on.
void IngestRun::Embed(const std::vector<EmbedWork>& work, const std::string& document_id) {
  // The embedding client must not be null here; both callers check it first.
  const std::string model = EmbeddingModel();
  const size_t n = work.size();
  for (size_t s = 0; s < n; s += kEmbedBatchSize) {
    // The last batch takes what is left: 35 chunks go out as 16, 16 and 3.
    const size_t b = std::min(kEmbedBatchSize, n - s);
    std::vector<EmbedRequest> requests(b);
    for (size_t i = 0; i < b; ++i) {
      requests[i].model = model;
      requests[i].text = work[s + i].text;
      requests[i].tenant_id = request_.principal.tenant_id;
    }
    KnowledgeStatusOr<std::vector<EmbedResult>> batch = embedder_->EmbedBatch(requests);
    // Results are matched to chunks by position alone, so a reply of another length cannot be
    // assigned and the whole batch is skipped.
    if (!batch.ok() || batch.value.size() != b) {
      Audit("embed_batch_fail", json{{"document_id", document_id},
                                     {"off", s},
                                     {"n", b},
                                     {"err", batch.ok() ? "size_mismatch" : batch.error.message}});
      continue;
    }
    const int64_t now = NowMs();
    // The transaction opens only after the client has answered, so the store is not held during a
    // slow embedding call.
    KnowledgeStatusOr<void> stored = store_.RunInTransaction([&]() -> KnowledgeStatusOr<void> {
      for (size_t i = 0; i < b; ++i) {
        const EmbedResult& result = batch.value[i];
        // A failed insert is ignored one vector at a time, so it does not make the callback fail
        // and the batch's other vectors can still be stored.
        ondrik::IgnoreResult(store_.InsertEmbedding(work[s + i].chunk_id, work[s + i].object_id,
                                                    result.model, result.dims, result.vector, now),
                             "a chunk without its vector is still found by full-text search");
      }
      // With 40 chunks, the first batch of 16 gives 0.6 + 0.35 * 16 / 40 = 0.74, and the last one
      // reaches 0.95.
      job_.progress = kProgressEmbedding +
                      kProgressEmbeddingSpan * static_cast<double>(s + b) / static_cast<double>(n);
      SaveJob();
      return {};
    });
    ondrik::IgnoreResult(stored,
                         "a batch that did not commit leaves its chunks to full-text search");
  }
}

// The document's rows (source, document, chunks with their full-text rows,
// objects) are one transaction, each embedding batch another, and the
// document turns "indexed" last, together with the job's success: a run cut
// short leaves either nothing of the document or a document that is not
// "indexed", which retrieval never shows and the runtime's clean-up removes.
JobResult IngestRun::StoreDocument(const Content& content, const ParsedDocument& parsed,
                                   const std::string& mime, const std::string& text,
                                   const std::string& hash) {
  const std::string source_id = NewId("src");
  // The two names back each other up: a request with only a title uses it for the source too, one
  // with only a source name uses that as the title, and with neither both become "upload".
  const std::string source_name = !request_.source_name.empty() ? request_.source_name
                                  : !request_.title.empty()     ? request_.title
                                                                : std::string("upload");
  DocumentRow document;
  document.id = NewId("doc");
  document.knowledge_base_id = request_.knowledge_base_id;
  document.source_id = source_id;
  document.tenant_id = job_.tenant_id;
  document.title = !request_.title.empty() ? request_.title : source_name;
  document.mime = !mime.empty() ? mime : std::string("text/plain");
  document.uri = content.uri;
  document.byte_size = static_cast<int64_t>(content.bytes.size());
  // The hash of the preprocessed text, the same value Run looks up, so that a later ingest of
  // equal text finds this document.
  document.content_hash = hash;
  // Stays "chunking" until the last transaction of this method, so a run that breaks off in
  // between never leaves the document marked "indexed".
  document.status = "chunking";
  document.created_at_ms = document.updated_at_ms = NowMs();
  document.body = text;

  ChunkOptions options;
  options.max_chars = config_.chunk_max_chars;
  options.overlap = config_.chunk_overlap_chars;
  options.min_chars = config_.chunk_min_chars;
  options.strategy =
      config_.chunk_strategy.empty() ? std::string("semantic") : config_.chunk_strategy;
  options.section_prefix = config_.chunk_section_prefix;
  // The text is cut before the transaction opens, which leaves only store work inside it.
  const std::vector<ChunkPiece> pieces = ChunkText(text, options);

  // Declared outside the callback because the vectors are made after the transaction has ended.
  std::vector<EmbedWork> work;
  KnowledgeStatusOr<void> written = store_.RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    ondrik::IgnoreResult(
        store_.InsertSource(source_id, request_.knowledge_base_id, job_.tenant_id, source_name),
        "the source may exist already");
    ondrik::IgnoreResult(store_.InsertDocument(document),
                         "the chunks are stored whether or not the document row is");
    // Set before the phase is saved so that the job row names its document; it is cleared again
    // below if the transaction fails.
    job_.document_id = document.id;
    SetPhase("chunking", kProgressChunking);
    if (pieces.empty()) {
      ondrik::IgnoreResult(store_.UpdateDocumentStatus(document.id, "failed", "empty after chunk"),
                           "the ingest fails with empty content either way");
      // Reports success to the transaction so that the document row with its "failed" status is
      // committed; the job itself fails right after it.
      return {};
    }
    if (embedder_ != nullptr) SetPhase("embedding", kProgressEmbedding);
    work = WriteChunks(pieces, document, options.strategy, parsed.regions);
    return {};
  });
  if (!written.ok()) {
    // Nothing of the document was kept; the store's text goes to the log only.
    spdlog::error("KR ingest store write failed job={} kb={}: {}", job_.id,
                  request_.knowledge_base_id, written.error.message);
    job_.document_id.clear();
    return FailJob(StoreWriteFailed(written.error));
  }
  // Checked after the store error, so an outage is answered as such even when the text had no
  // pieces.
  if (pieces.empty()) return FailJob(Error(KnowledgeErrorCode::kInvalidArgument, "empty content"));

  // Runs after the commit, so failed batches cost the document only its vectors, not its chunks.
  if (embedder_ != nullptr && !work.empty()) Embed(work, document.id);

  // Counts the pieces handed on for embedding, whether or not a vector came back for them.
  job_.chunk_count = static_cast<int32_t>(work.size());
  // The document turns "indexed" with the job's success, or neither does:
  // a store that went away here must not leave a success answered over a
  // document that never became visible.
  KnowledgeStatusOr<void> finished = store_.RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    KnowledgeStatusOr<void> indexed = store_.UpdateDocumentStatus(document.id, "indexed", "");
    // Unlike the ignored writes above, a failure here is passed on, which makes the whole
    // transaction fail.
    if (!indexed.ok()) return indexed;
    job_.phase = "succeeded";
    job_.progress = 1.0;
    job_.updated_at_ms = NowMs();
    return store_.UpdateJob(job_);
  });
  if (!finished.ok()) {
    spdlog::error("KR ingest finish failed job={} kb={}: {}", job_.id, request_.knowledge_base_id,
                  finished.error.message);
    // job_ may already say "succeeded" in memory at this point; FailJob overwrites the phase and
    // tries to save the row once more.
    return FailJob(StoreWriteFailed(finished.error));
  }
  // The only place that uses up quota, so failed runs and idempotent hits do not count towards the
  // daily limit.
  ondrik::IgnoreResult(store_.IncrQuota(job_.tenant_id, context_.day_key(), "ingests"),
                       "a lost quota unit only makes the quota more lenient");
  context_.counters.Add(KrCounter::kIngestOk);
  context_.counters.Add(KrCounter::kChunks, static_cast<int64_t>(work.size()));
  Audit("ingest_ok", json{{"kb_id", request_.knowledge_base_id},
                          {"document_id", document.id},
                          {"job_id", job_.id},
                          {"chunk_count", job_.chunk_count}});
  return JobResult::Ok(job_);
}

JobResult IngestRun::Run() {
  StartJob();
  // A local object, so its thread is stopped and joined on every way out of Run, including an
  // exception. It must come after StartJob, which creates the job id it copies.
  const JobRefresher refresher(store_, job_.id);
  KnowledgeStatusOr<Content> content = ObtainContent();
  if (!content.ok()) {
    if (content.error.code == KnowledgeErrorCode::kResourceExhausted) return TooLarge();
    return FailJob(std::move(content.error));
  }
  // Inline content was already measured before staging; this check covers the bytes read from a
  // local file as well.
  if (OverSizeLimit(content.value.bytes.size())) return TooLarge();

  SetPhase("parsing", kProgressParsing);
  // The parser gets the path as its name hint, or the title when the content came without a path.
  const std::string name_hint = request_.path.empty() ? request_.title : request_.path;
  KnowledgeStatusOr<ParsedDocument> parsed =
      ParseDocumentBytes(content.value.bytes, name_hint, request_.mime, &config_.document_parse);
  if (!parsed.ok()) {
    context_.counters.Add(KrCounter::kIngestRejected);
    Audit("ingest_unsupported_format", json{{"kb_id", request_.knowledge_base_id},
                                            {"error", parsed.error.message},
                                            {"mime", request_.mime}});
    job_.phase = "failed";
    job_.error = parsed.error.message;
    SaveJob();
    return JobResult::Fail(std::move(parsed.error));
  }
  // A type given by the caller wins over the one the parser found.
  const std::string mime = !request_.mime.empty() ? request_.mime : parsed.value.content_type;

  PreprocessOptions preprocess;
  preprocess.structure_markdown = config_.preprocess_structure_markdown;
  preprocess.collapse_blank_lines = true;
  const std::string text = PreprocessForIngest(parsed.value.text, preprocess);
  // Taken from the preprocessed text and not from the file's bytes, so two files of different
  // formats that yield the same text count as the same document.
  const std::string hash = Sha256Hex(text);

  KnowledgeStatusOr<std::string> existing =
      store_.FindDocumentByHash(job_.tenant_id, request_.knowledge_base_id, hash);
  // A failed lookup is treated like no match, and the document is then stored as a new one.
  if (existing.ok() && !existing.value.empty()) return IdempotentHit(existing.value);

  return StoreDocument(content.value, parsed.value, mime, text, hash);
}

}  // namespace

KnowledgeStatusOr<void> CheckIngestQuota(const KrPipelineContext& context,
                                         const Principal& principal,
                                         const std::string& knowledge_base_id) {
  const int32_t limit = context.config.daily_ingest_quota;
  // Zero or a negative number means no quota, and the store is not asked.
  if (limit <= 0) return {};
  const int used = context.store.GetQuota(principal.tenant_id, context.day_key(), "ingests");
  // With a limit of 5, a tenant with 4 finished ingests today may start another, and one with 5 is
  // refused.
  if (used < limit) return {};
  context.counters.Add(KrCounter::kQuotaExceeded);
  context.audit("ingest_quota_exceeded", principal, json{{"kb_id", knowledge_base_id}});
  return KnowledgeStatusOr<void>::Fail(
      Error(KnowledgeErrorCode::kQuotaExceeded, "daily ingest quota"));
}

KnowledgeStatusOr<IngestJob> RunIngest(const KrPipelineContext& context,
                                       const IngestFileRequest& request, bool allow_staged_path) {
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty() || request.knowledge_base_id.empty()) {
    return JobResult::Fail(
        Error(KnowledgeErrorCode::kInvalidArgument, "tenant_id/knowledge_base_id required"));
  }
  // A store that cannot be reached answers its own retryable error: an
  // outage must not read as a refusal.
  KnowledgeStatusOr<void> access =
      RequireAccess(context.store, principal, request.knowledge_base_id, AccessLevel::kWrite);
  // Access is settled before the quota, so a caller without write access causes no quota event or
  // count.
  if (!access.ok()) return JobResult::Fail(std::move(access.error));
  KnowledgeStatusOr<void> quota = CheckIngestQuota(context, principal, request.knowledge_base_id);
  if (!quota.ok()) return JobResult::Fail(std::move(quota.error));

  // The job row is first written inside Run, so requests refused above leave no job behind.
  IngestRun run(context, request, allow_staged_path);
  // No exception may cross the runtime's interface; the caller's lock guard
  // releases the runtime mutex either way.
  try {
    return run.Run();
  } catch (const std::exception& error) {
    return JobResult::Fail(Error(KnowledgeErrorCode::kInternal, error.what()));
  } catch (...) {
    return JobResult::Fail(Error(KnowledgeErrorCode::kInternal, "ingest failed"));
  }
}

}  // namespace vexa::modules::knowledge
