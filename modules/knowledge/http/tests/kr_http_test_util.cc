/*
 * Supports HTTP tests with a runtime that records its calls and gives canned answers, two ways of
 * running a server on its own thread, and small clients that talk to it over loopback. A request
 * passes through the real routes into the fake, which stores what it was handed and returns either
 * the preset error or a preset or empty value. A gate can hold ingest calls inside the fake while
 * a test looks at the server. Both server wrappers join their thread before they are gone, so the
 * runtime passed to them must outlive them.
 */
#include "kr_http_test_util.h"

#include <chrono>

#include "vexa/modules/knowledge/core/read_interrupt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/http/kr_server_setup.h"

namespace vexa::modules::knowledge::testing {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Gate ----

void Gate::Wait() {
  // Arrivals and the opening share one condition variable, so both sides notify all: a single
  // wakeup could go to another parked call whose predicate is still false, and the test counting
  // the waiters would miss it.
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  --waiting_;
}

// The gate stays open once opened, so later calls to Wait pass straight through.
void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// Counts the calls parked right now, not those that ever came, so it belongs before Open. With
// `count` 2 it returns true as soon as two threads are inside Wait, and false if that takes over
// ten seconds.
bool Gate::WaitForWaiters(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, seconds(10), [&] { return waiting_ >= count; });
}

// ---- FakeRuntime ----

template <typename T>
KnowledgeStatusOr<T> FakeRuntime::Answer(const char* operation, T value) {
  // Takes no lock itself, because IngestFile and Retrieve call it with mutex_ held and a second
  // lock of that mutex would deadlock. The call is counted and named even when answer_error makes
  // it fail.
  ++calls;
  last_operation = operation;
  if (answer_error) return KnowledgeStatusOr<T>::Fail(*answer_error);
  return KnowledgeStatusOr<T>::Ok(std::move(value));
}

KnowledgeStatusOr<void> FakeRuntime::AnswerVoid(const char* operation) {
  ++calls;
  last_operation = operation;
  if (answer_error) return KnowledgeStatusOr<void>::Fail(*answer_error);
  return {};
}

KnowledgeStatusOr<void> FakeRuntime::EnsureSchema() { return AnswerVoid("EnsureSchema"); }

// The request is stored before the answer is chosen, so a test can inspect what the route passed
// on even when answer_error is set. The other recording methods keep the same order.
KnowledgeStatusOr<KnowledgeBase> FakeRuntime::CreateBase(const CreateBaseRequest& request) {
  create_base = request;
  last_principal = request.principal;
  return Answer("CreateBase", base);
}

KnowledgeStatusOr<KnowledgeBase> FakeRuntime::UpdateBase(const UpdateBaseRequest& request) {
  update_base = request;
  last_principal = request.principal;
  return Answer("UpdateBase", base);
}

KnowledgeStatusOr<void> FakeRuntime::DeleteBase(const DeleteBaseRequest& request) {
  delete_base = request;
  last_principal = request.principal;
  return AnswerVoid("DeleteBase");
}

KnowledgeStatusOr<std::vector<KnowledgeBase>> FakeRuntime::ListBases(
    const ListBasesRequest& request) {
  list_bases = request;
  last_principal = request.principal;
  return Answer("ListBases", bases);
}

KnowledgeStatusOr<KnowledgeBase> FakeRuntime::GetBase(const std::string& id,
                                                      const Principal& principal) {
  last_id = id;
  last_principal = principal;
  return Answer("GetBase", base);
}

KnowledgeStatusOr<KnowledgeSource> FakeRuntime::RegisterSource(
    const RegisterSourceRequest& request) {
  register_source = request;
  last_principal = request.principal;
  return Answer("RegisterSource", KnowledgeSource());
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> FakeRuntime::ListSources(
    const ListSourcesRequest& request) {
  last_principal = request.principal;
  return Answer("ListSources", std::vector<KnowledgeSource>());
}

KnowledgeStatusOr<IngestJob> FakeRuntime::IngestFile(const IngestFileRequest& request) {
  // The gate comes before the lock so that several ingests can be parked together. With the order
  // reversed, the first would wait while holding mutex_, the second would never reach the gate,
  // and WaitForWaiters(2) would time out.
  if (ingest_gate != nullptr) ingest_gate->Wait();
  std::lock_guard<std::mutex> lock(mutex_);
  ingest = request;
  last_principal = request.principal;
  return Answer("IngestFile", IngestJob());
}

KnowledgeStatusOr<IngestJob> FakeRuntime::GetJob(const std::string& id,
                                                 const Principal& principal) {
  last_id = id;
  last_principal = principal;
  return Answer("GetJob", IngestJob());
}

KnowledgeStatusOr<IngestJob> FakeRuntime::Reingest(const std::string& id,
                                                   const Principal& principal) {
  last_id = id;
  last_principal = principal;
  return Answer("Reingest", IngestJob());
}

KnowledgeStatusOr<std::vector<DocumentInfo>> FakeRuntime::ListDocuments(
    const ListDocumentsRequest& request) {
  // last_id is shared by several operations and holds a different kind of id in each: a knowledge
  // base here, a document in ListChunks, an object in GetObject. It is meaningful only together
  // with last_operation.
  last_id = request.knowledge_base_id;
  last_principal = request.principal;
  return Answer("ListDocuments", std::vector<DocumentInfo>());
}

KnowledgeStatusOr<std::vector<ChunkInfo>> FakeRuntime::ListChunks(
    const ListChunksRequest& request) {
  last_id = request.document_id;
  last_principal = request.principal;
  return Answer("ListChunks", std::vector<ChunkInfo>());
}

KnowledgeStatusOr<RetrieveResponse> FakeRuntime::Retrieve(const RetrieveRequest& request) {
  // Plays a search that runs until store reads are interrupted. retrieve_started tells the test
  // that the call is inside, and mutex_ is not held meanwhile. The 30 second limit keeps a missed
  // interrupt from hanging the test; both endings return the same error, and neither counts the
  // call nor records the request.
  if (retrieve_until_interrupted) {
    retrieve_started = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!KrStoreReadsInterrupted() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return KnowledgeStatusOr<RetrieveResponse>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInternal, "search interrupted", false));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  retrieve = request;
  last_principal = request.principal;
  return Answer("Retrieve", retrieve_response);
}

KnowledgeStatusOr<KnowledgeObject> FakeRuntime::GetObject(const GetObjectRequest& request) {
  last_id = request.object_id;
  last_principal = request.principal;
  return Answer("GetObject", KnowledgeObject());
}

// Returns plain JSON rather than a status, so answer_error has no effect here.
json FakeRuntime::Metrics() {
  ++calls;
  last_operation = "Metrics";
  return metrics;
}

KnowledgeStatusOr<void> FakeRuntime::DeleteDocument(const std::string& id,
                                                    const Principal& principal) {
  last_id = id;
  last_principal = principal;
  return AnswerVoid("DeleteDocument");
}

KnowledgeStatusOr<ExportPackResult> FakeRuntime::ExportPack(const ExportPackRequest& request) {
  export_pack = request;
  last_principal = request.principal;
  return Answer("ExportPack", ExportPackResult());
}

KnowledgeStatusOr<ImportPackResult> FakeRuntime::ImportPack(const ImportPackRequest& request) {
  import_pack = request;
  last_principal = request.principal;
  return Answer("ImportPack", ImportPackResult());
}

KnowledgeStatusOr<SyncStatus> FakeRuntime::GetSyncStatus(const std::string& id,
                                                         const Principal& principal) {
  last_id = id;
  last_principal = principal;
  return Answer("GetSyncStatus", SyncStatus());
}

// ---- Servers ----

RouteServer::RouteServer(IKnowledgeRuntime* runtime, const KrHttpRouteOptions& options,
                         const std::function<void(httplib::Server&)>& add,
                         std::chrono::milliseconds head_deadline)
    : server_(head_deadline) {
  // Settings, routes and the optional extra handlers are all in place before the port is bound, so
  // no request can meet a half-configured server. Binding happens on this thread, which makes
  // port_ known before the constructor returns.
  ApplyKrServerSettings(server_, "127.0.0.1");
  RegisterKrHttpRoutes(server_, runtime, options);
  if (add) add(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
}

RouteServer::~RouteServer() {
  // The constructor waited until the server was running, so this stop cannot come before the
  // listening starts and leave the join waiting.
  server_.stop();
  thread_.join();
}

SidecarThread::SidecarThread(IKnowledgeRuntime* runtime, int port, const std::string& host,
                             KrHttpRouteOptions roots)
    : port_(port == 0 ? FreePort() : port) {
  // `host` and `roots` are captured by value because the thread outlives the constructor's
  // arguments; `runtime` stays a bare pointer.
  thread_ = std::thread([this, runtime, host, roots = std::move(roots)] {
    result_ = StartKrSidecarHttp(runtime, host, port_, &running, roots);
    // Set after result_, so whoever sees finished_ can already read the outcome.
    finished_ = true;
  });
}

SidecarThread::~SidecarThread() {
  // The thread is still joinable unless Stop ran or Join succeeded, so a test that returns early,
  // or whose Join timed out, still gets its server stopped here.
  if (thread_.joinable()) {
    StopKrSidecarHttp();
    thread_.join();
  }
}

bool SidecarThread::WaitServing() {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // A start that has already returned will not begin serving, so there is no point in probing
    // until the deadline.
    if (finished_) return false;
    httplib::Client client("127.0.0.1", port_);
    ondrik::platform::ApplyHttpClientSockets(client);
    client.set_connection_timeout(1, 0);
    if (httplib::Result reply = client.Get("/health"); reply && reply->status == 200) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Returns what the start call returned. It joins unconditionally, so it must not follow an earlier
// Stop or a successful Join: joining a thread twice throws.
bool SidecarThread::Stop() {
  StopKrSidecarHttp();
  thread_.join();
  return result_;
}

// Waits for the start to return by itself, without asking it to stop. finished_ is polled because
// std::thread has no timed join. After nullopt the thread is still running and can still be
// stopped.
std::optional<bool> SidecarThread::Join() {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!finished_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  if (!finished_) return std::nullopt;
  thread_.join();
  return result_.load();
}

int FreePort() {
  // The library's server never closes a socket it bound but did not serve,
  // so the probe is a plain socket, closed again at once.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which lets the system pick a free one; getsockname then reads back
  // the choice. If either call fails the result is 0.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  httplib::detail::close_socket(probe);
  return port;
}

httplib::Result PostJson(int port, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  ondrik::platform::ApplyHttpClientSockets(client);
  client.set_read_timeout(10, 0);
  return client.Post(path.c_str(), body, "application/json");
}

// Sends the bytes exactly as given, so malformed requests are possible, and returns everything
// received until the server closes or a read stays idle for three seconds. A reply on a connection
// kept alive therefore costs that whole wait. A failed connect gives an empty string.
std::string RawExchange(int port, const std::string& bytes) {
  httplib::Error error = httplib::Error::Success;
  const auto sock = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, false,
                                                          nullptr, 3, 0, 3, 0, 3, 0, "", error);
  if (sock == INVALID_SOCKET) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        httplib::detail::send_socket(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send still goes on to the reading, since the server may have answered before it
    // stopped taking input.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = httplib::detail::read_socket(sock, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  httplib::detail::close_socket(sock);
  return received;
}

// The prefix fills positions 0 to 8 and the code positions 9 to 11, hence the minimum of 12:
// "HTTP/1.1 431 ..." gives 431. An empty reply or another protocol version gives 0.
int RawStatus(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

}  // namespace vexa::modules::knowledge::testing
