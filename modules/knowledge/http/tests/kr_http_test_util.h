// Fixtures for the HTTP interface tests: a runtime double that records what
// the routes hand it, loopback servers started and stopped by the test, and
// a raw connection for requests a well-behaved client would not send.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_TESTS_KR_HTTP_TEST_UTIL_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_TESTS_KR_HTTP_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"
#include "vexa/modules/knowledge/http/kr_http_server.h"

namespace vexa::modules::knowledge::testing {

// A gate that holds callers until it is opened.
class Gate {
 public:
  void Wait();
  void Open();
  // Blocks until `count` callers are waiting (or 10 s passed); true when they are.
  bool WaitForWaiters(int count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Records the last call of each operation and answers with `answer_error`
// when set, else with the canned values below.
class FakeRuntime final : public IKnowledgeRuntime {
 public:
  std::atomic<int> calls{0};
  std::optional<KnowledgeError> answer_error;
  KnowledgeBase base;
  std::vector<KnowledgeBase> bases;
  RetrieveResponse retrieve_response;
  nlohmann::json metrics = {{"kr_requests", 1}};
  Gate* ingest_gate = nullptr;  // IngestFile waits on it when set
  // Retrieve then runs like a long store read: until the process-wide read
  // interrupt is raised (at most 30 s).
  bool retrieve_until_interrupted = false;
  std::atomic<bool> retrieve_started{false};

  std::string last_operation;
  Principal last_principal;
  std::string last_id;
  CreateBaseRequest create_base;
  UpdateBaseRequest update_base;
  DeleteBaseRequest delete_base;
  ListBasesRequest list_bases;
  RegisterSourceRequest register_source;
  IngestFileRequest ingest;
  RetrieveRequest retrieve;
  ExportPackRequest export_pack;
  ImportPackRequest import_pack;

  int32_t AbiVersion() override { return 1; }
  KnowledgeStatusOr<void> EnsureSchema() override;
  KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest& request) override;
  KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest& request) override;
  KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest& request) override;
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const ListBasesRequest& request) override;
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& id,
                                           const Principal& principal) override;
  KnowledgeStatusOr<KnowledgeSource> RegisterSource(const RegisterSourceRequest& request) override;
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const ListSourcesRequest& request) override;
  KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest& request) override;
  KnowledgeStatusOr<IngestJob> GetJob(const std::string& id, const Principal& principal) override;
  KnowledgeStatusOr<IngestJob> Reingest(const std::string& id, const Principal& principal) override;
  KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(
      const ListDocumentsRequest& request) override;
  KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(const ListChunksRequest& request) override;
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& request) override;
  KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest& request) override;
  nlohmann::json Metrics() override;
  KnowledgeStatusOr<void> DeleteDocument(const std::string& id,
                                         const Principal& principal) override;
  KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest& request) override;
  KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest& request) override;
  KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string& id,
                                              const Principal& principal) override;

 private:
  template <typename T>
  KnowledgeStatusOr<T> Answer(const char* operation, T value);
  KnowledgeStatusOr<void> AnswerVoid(const char* operation);
  std::mutex mutex_;
};

// A server with the shared settings and the routes for `runtime`, on a free
// 127.0.0.1 port, listening on its own thread until destroyed.
class RouteServer {
 public:
  // `add` registers further handlers after the routes, before listening;
  // `head_deadline` is the time a connection has for a request head.
  explicit RouteServer(IKnowledgeRuntime* runtime, const KrHttpRouteOptions& options = {},
                       const std::function<void(httplib::Server&)>& add = {},
                       std::chrono::milliseconds head_deadline = kKrRequestHeadDeadline);
  ~RouteServer();
  int port() const { return port_; }
  httplib::Server& server() { return server_; }

 private:
  KrHttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

// StartKrSidecarHttp on its own thread.
class SidecarThread {
 public:
  // Starts the sidecar for `runtime` on `port` (0: a free one), with the
  // folders that requests may name (`roots`; none by default).
  explicit SidecarThread(IKnowledgeRuntime* runtime, int port = 0,
                         const std::string& host = "127.0.0.1", KrHttpRouteOptions roots = {});
  ~SidecarThread();
  // True once GET /health answers, false when the start ended first.
  bool WaitServing();
  // StopKrSidecarHttp, then the start's result.
  bool Stop();
  // Waits for the start to return on its own (at most 10 s); its result,
  // or nothing when it is still running.
  std::optional<bool> Join();
  int port() const { return port_; }
  std::atomic<bool> running{false};

 private:
  int port_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<bool> result_{false};
  std::thread thread_;
};

// A port that nothing listens on right now.
int FreePort();

// POST with a JSON content type over a fresh connection.
httplib::Result PostJson(int port, const std::string& path, const std::string& body);

// Sends `bytes` on a new connection and reads until the peer closes it or
// nothing arrives for 3 s. Send errors are ignored: a server may close
// before it has read everything.
std::string RawExchange(int port, const std::string& bytes);

// The status code of the first reply in `raw` (0 when there is none).
int RawStatus(const std::string& raw);

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_TESTS_KR_HTTP_TEST_UTIL_H_
