// Child process for the crash test: ingests inline documents into the base
// "kb_crash" of tenant t1 in a loop, forever, and after each acknowledged
// ingest appends "<document id> <title>\n" to the acknowledgement file. Once
// its runtime is open and the base made it creates "<ack_file>.ready", so
// that the test's random moments start from there, whatever the start-up
// costs (a sanitizer build on PostgreSQL takes over a second). The test kills
// it at random moments.
//
//   kr_ingest_crash_child <data_dir> <ack_file> <round>
//
// The store is the SQLite file of the data folder, or the PostgreSQL
// database whose connection string KR_CRASH_CHILD_POSTGRES_DSN holds (in the
// environment, so that its password stays out of the process list).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

int main(int argc, char** argv) {
  using namespace vexa::modules::knowledge;
  if (argc != 4) return 2;
  KnowledgeRuntimeConfig config;
  config.data_dir = argv[1];
  config.chunk_max_chars = 200;
  // The test runs the clean-up itself, between rounds.
  config.ingest_interrupted_after_ms = 0;
  if (const char* dsn = std::getenv("KR_CRASH_CHILD_POSTGRES_DSN"); dsn != nullptr && *dsn != 0) {
    config.kr_store_backend = "postgresql";
    config.postgres_dsn = dsn;
  }
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(16);
  std::unique_ptr<IKnowledgeRuntime> runtime = CreateKnowledgeRuntime(config, std::move(deps));
  if (!runtime->EnsureSchema().ok()) return 1;
  Principal owner;
  owner.tenant_id = "t1";
  owner.user_id = "u1";
  CreateBaseRequest base;
  base.principal = owner;
  base.name = "crash";
  base.knowledge_base_id = "kb_crash";
  (void)runtime->CreateBase(base);  // exists after the first round
  const std::string ready = std::string(argv[2]) + ".ready";
  const int ready_fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready_fd < 0) return 1;
  ::close(ready_fd);

  const std::string round = argv[3];
  for (int i = 0;; ++i) {
    // The title is a word of its own that only this document holds.
    const std::string title = "qzr" + round + "x" + std::to_string(i) + "w";
    std::string text;
    for (int p = 0; p < 12; ++p) {
      text += "Paragraph " + std::to_string(p) + " of " + title +
              " tells of the harbour ferry and its timetable in some detail.\n\n";
    }
    IngestFileRequest request;
    request.principal = owner;
    request.knowledge_base_id = "kb_crash";
    request.title = title;
    request.path = title + ".txt";
    request.content_override = text;
    const KnowledgeStatusOr<IngestJob> job = runtime->IngestFile(request);
    if (!job.ok()) {
      std::fprintf(stderr, "IngestFile: %s\n", job.error.message.c_str());
      return 1;
    }
    const std::string line = job.value.document_id + " " + title + "\n";
    const int fd = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(fd);
  }
}
