// The HTTP client runtime against real loopback servers: the exact request
// bodies, how replies of every shape are read, concurrent calls, and one
// scenario run in-process and through the client with equal results.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "loopback_peer.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/http/record_codecs.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge::testing {
namespace {

using nlohmann::json;
using C = KnowledgeErrorCode;

// Sets the URL and the timeout and leaves the rest of the configuration at its defaults. Tests
// that put more load on the peer pass a longer timeout.
std::unique_ptr<IKnowledgeRuntime> ClientFor(const std::string& url, int32_t timeout_ms = 3000) {
  KnowledgeRuntimeConfig config;
  config.sidecar_url = url;
  config.sidecar_timeout_ms = timeout_ms;
  return CreateSidecarKnowledgeRuntime(config);
}

// Gives the same answer to each request, whatever its path or body. The lambda captures copies,
// because the peer calls it after the arguments of this function are gone.
PeerScript Always(int status, std::string body, std::string type = "application/json") {
  return [status, body, type](const ReceivedRequest&) {
    PeerAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.content_type = type;
    return answer;
  };
}

// The keys stand in alphabetical order because nlohmann::json keeps object members sorted by
// default, and the bodies below are compared as text.
const char kPrincipal[] = R"({"roles":["r"],"tenant_id":"t","user_id":"u"})";

// Makes one call after another against a peer that accepts them all, then compares the recorded
// requests with a table in the same order. A call added here needs its row at the matching
// position. The empty object sent as the value also shows that each reply type can be read from
// defaults alone.
TEST(HttpClient, EveryOperationSendsEveryKeyOfItsRecord) {
  LoopbackPeer peer(Always(200, R"({"ok":true,"value":{}})"));
  // The base URL carries a path prefix and a trailing slash. The expected paths start with
  // "/kb/v1", so the client has to join the two parts without doubling the slash.
  std::unique_ptr<IKnowledgeRuntime> client = ClientFor(peer.Url("/kb/"));
  const Principal p = MakePrincipal("t", "u", {"r"});
  const std::string pj = kPrincipal;

  CreateBaseRequest create;
  create.principal = p;
  create.name = "n";
  ASSERT_TRUE(client->CreateBase(create).ok());
  UpdateBaseRequest update;
  update.principal = p;
  // The name, description and visibility stay unset and still have to appear in the body, as empty
  // strings.
  update.knowledge_base_id = "kb1";
  ASSERT_TRUE(client->UpdateBase(update).ok());
  DeleteBaseRequest del;
  del.principal = p;
  del.knowledge_base_id = "kb1";
  ASSERT_TRUE(client->DeleteBase(del).ok());
  ListBasesRequest list_bases;
  list_bases.principal = p;
  ASSERT_TRUE(client->ListBases(list_bases).ok());
  ASSERT_TRUE(client->GetBase("kb2", p).ok());
  RegisterSourceRequest source;
  source.principal = p;
  source.knowledge_base_id = "kb1";
  // This member is a string that happens to hold JSON. It travels as a quoted string with its
  // inner quotes escaped, not as a nested object.
  source.connector_json = R"({"endpoint":"x"})";
  ASSERT_TRUE(client->RegisterSource(source).ok());
  ListSourcesRequest list_sources;
  list_sources.principal = p;
  list_sources.include_inactive = true;
  ASSERT_TRUE(client->ListSources(list_sources).ok());
  IngestFileRequest ingest;
  ingest.principal = p;
  ingest.content_base64 = "aGk=";
  ASSERT_TRUE(client->IngestFile(ingest).ok());
  ASSERT_TRUE(client->GetJob("job1", p).ok());
  ASSERT_TRUE(client->Reingest("doc1", p).ok());
  ListDocumentsRequest list_docs;
  list_docs.principal = p;
  ASSERT_TRUE(client->ListDocuments(list_docs).ok());
  ListChunksRequest list_chunks;
  list_chunks.principal = p;
  list_chunks.document_id = "doc1";
  ASSERT_TRUE(client->ListChunks(list_chunks).ok());
  RetrieveRequest retrieve;
  retrieve.principal = p;
  retrieve.query = "q";
  // Zero and the empty strategy are sent as they are; the client must not replace them with
  // defaults or drop the keys.
  retrieve.top_k = 0;
  retrieve.strategy = "";
  ASSERT_TRUE(client->Retrieve(retrieve).ok());
  GetObjectRequest object;
  object.principal = p;
  object.object_id = "o1";
  ASSERT_TRUE(client->GetObject(object).ok());
  ASSERT_TRUE(client->DeleteDocument("doc1", p).ok());
  ExportPackRequest exp;
  exp.principal = p;
  // Larger than 32 bits can hold (4294967295 at most), so a narrowing anywhere on the way into the
  // body would change the digits.
  exp.revision = 5000000000;
  ASSERT_TRUE(client->ExportPack(exp).ok());
  ImportPackRequest imp;
  imp.principal = p;
  ASSERT_TRUE(client->ImportPack(imp).ok());
  ASSERT_TRUE(client->GetSyncStatus("kb1", p).ok());
  ASSERT_TRUE(client->EnsureSchema().ok());
  EXPECT_EQ(client->Metrics(), json::object());
  // Answered without a request: the table has no row for it, and the count check below would fail
  // if one were sent.
  EXPECT_EQ(client->AbiVersion(), 1);

  // Exact text pins the key order, the defaults and the number format as well as the values:
  // visibility is "private" on create but empty on update, and the minimum score is written 0.0,
  // not 0.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/kb/v1/bases",
       R"({"description":"","embedding_model_id":"","id":"","name":"n","principal":)" + pj +
           R"(,"visibility":"private"})"},
      {"/kb/v1/bases/update",
       R"({"description":"","knowledge_base_id":"kb1","name":"","principal":)" + pj +
           R"(,"visibility":""})"},
      {"/kb/v1/bases/delete", R"({"knowledge_base_id":"kb1","principal":)" + pj + "}"},
      {"/kb/v1/bases/list", R"({"include_inactive":false,"principal":)" + pj + "}"},
      {"/kb/v1/bases/get", R"({"knowledge_base_id":"kb2","principal":)" + pj + "}"},
      {"/kb/v1/sources",
       R"({"connector_json":"{\"endpoint\":\"x\"}","id":"","knowledge_base_id":"kb1","mode":"INDEXED","name":"","principal":)" +
           pj + R"(,"type":"DOCUMENT"})"},
      {"/kb/v1/sources/list",
       R"({"include_inactive":true,"knowledge_base_id":"","principal":)" + pj + "}"},
      {"/kb/v1/ingest",
       R"({"content_base64":"aGk=","content_override":"","knowledge_base_id":"","mime":"","path":"","principal":)" +
           pj + R"(,"source_name":"","title":""})"},
      {"/kb/v1/jobs/get", R"({"job_id":"job1","principal":)" + pj + "}"},
      {"/kb/v1/reingest", R"({"document_id":"doc1","principal":)" + pj + "}"},
      {"/kb/v1/documents/list", R"({"knowledge_base_id":"","principal":)" + pj + "}"},
      {"/kb/v1/chunks/list", R"({"document_id":"doc1","principal":)" + pj + "}"},
      {"/kb/v1/retrieve",
       R"({"include_context":true,"include_trace":true,"knowledge_base_ids":[],"max_chars_per_hit":1200,"max_total_chars":6000,"min_score":0.0,"principal":)" +
           pj + R"(,"query":"q","rerank_candidates":0,"strategy":"","top_k":0})"},
      {"/kb/v1/objects/get", R"({"object_id":"o1","principal":)" + pj + "}"},
      {"/kb/v1/documents/delete", R"({"document_id":"doc1","principal":)" + pj + "}"},
      {"/kb/v1/packs/export",
       R"({"knowledge_base_id":"","output_dir":"","output_zip":"","pack_id":"","principal":)" + pj +
           R"(,"revision":5000000000})"},
      {"/kb/v1/packs/import",
       R"({"conflict_policy":"central_wins","knowledge_base_id":"","max_new_documents":0,"pack_dir":"","principal":)" +
           pj + R"(,"resume":true})"},
      {"/kb/v1/sync/status", R"({"knowledge_base_id":"kb1","principal":)" + pj + "}"},
      {"/kb/v1/ensure_schema", "{}"},
      {"/kb/v1/metrics", "{}"},
  };
  const std::vector<ReceivedRequest> got = peer.Requests();
  // Has to stop the test on a mismatch, since the loop indexes both lists together. It also
  // catches a request that was sent twice.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, expected[i].first);
    EXPECT_EQ(got[i].body, expected[i].second) << expected[i].first;
    EXPECT_EQ(got[i].content_type, "application/json");
  }
}

// One canned reply and the error the client has to make of it.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  C code;
  std::string message;
  bool retryable;
};

// In these rows the body decides the outcome, not the HTTP status. A body that is not a JSON
// object, or whose value does not fit the record, gives "sidecar bad json". An object whose "ok"
// is not the boolean true gives the server's message, or "sidecar error" when there is no message
// string. The server's code and retryable flag are not taken over: the "not_found" row still
// expects an internal error that is not retryable.
TEST(HttpClient, FailureRepliesTable) {
  const ReplyCase cases[] = {
      {"404 empty", 404, "", C::kInternal, "sidecar bad json", false},
      {"html page", 500, "<html><body>oops</body></html>", C::kInternal, "sidecar bad json", false},
      {"array", 200, "[1]", C::kInternal, "sidecar bad json", false},
      {"ok false", 200, R"({"ok":false})", C::kInternal, "sidecar error", false},
      {"ok string", 200, R"({"ok":"true","value":{}})", C::kInternal, "sidecar error", false},
      {"message not a string", 200, R"({"ok":false,"message":7})", C::kInternal, "sidecar error",
       false},
      {"not_found retryable", 400,
       R"({"ok":false,"code":"not_found","message":"no such base","retryable":true})", C::kInternal,
       "no such base", false},
      {"no value", 200, R"({"ok":true})", C::kInternal, "sidecar bad json", false},
      {"value not an object", 200, R"({"ok":true,"value":[1]})", C::kInternal, "sidecar bad json",
       false},
      {"wrong member type", 200, R"({"ok":true,"value":{"name":5}})", C::kInternal,
       "sidecar bad json", false},
  };
  for (const ReplyCase& c : cases) {
    // Each row gets its own peer and client, so no connection or reply carries over from the row
    // before.
    LoopbackPeer peer(Always(c.status, c.body));
    std::unique_ptr<IKnowledgeRuntime> client = ClientFor(peer.Url());
    KnowledgeStatusOr<KnowledgeBase> got = client->GetBase("kb", MakePrincipal("t", "u"));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error.code, c.code) << c.name;
    EXPECT_EQ(got.error.message, c.message) << c.name;
    EXPECT_EQ(got.error.retryable, c.retryable) << c.name;
    EXPECT_TRUE(got.error.details.empty()) << c.name;
  }
}

// A failed connection is the case a caller may retry, unlike the bad replies in the table above,
// so both the code and the flag differ from those.
TEST(HttpClient, NoResponseIsRetryableUnavailable) {
  std::unique_ptr<IKnowledgeRuntime> client =
      ClientFor("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  KnowledgeStatusOr<RetrieveResponse> got = client->Retrieve(RetrieveRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error.code, C::kUnavailable);
  EXPECT_EQ(got.error.message, "sidecar no response");
  EXPECT_TRUE(got.error.retryable);
  // Metrics returns plain JSON with no status beside it, so the failure shows up as an "error"
  // member.
  EXPECT_EQ(client->Metrics(), json({{"error", "sidecar no response"}}));
}

// The peer would answer with success, so the call can fail only because the client refuses the
// certificate. That refusal reads the same as a peer that is not there.
TEST(HttpClient, SelfSignedTlsPeerGivesNoResponse) {
  LoopbackPeer peer(PeerReply::kJsonOkTrue, true);
  std::unique_ptr<IKnowledgeRuntime> client =
      ClientFor("https://127.0.0.1:" + std::to_string(peer.port()));
  KnowledgeStatusOr<void> got = client->EnsureSchema();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error.message, "sidecar no response");
}

TEST(HttpClient, InvalidUtf8InARequestIsInvalidArgumentWithoutARequest) {
  LoopbackPeer peer(PeerReply::kJsonOkTrue);
  std::unique_ptr<IKnowledgeRuntime> client = ClientFor(peer.Url());
  RetrieveRequest request;
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann::json by default throws when it has to
  // serialize such a string. The client has to turn that into an error result.
  request.query = "bad \xff";
  KnowledgeStatusOr<RetrieveResponse> got = client->Retrieve(request);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error.code, C::kInvalidArgument);
  // The peer is up and would have answered, so a count of zero shows that the request was turned
  // down before anything was sent.
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// Covers how successful replies become lists and records: which shapes count as a list, which
// elements are refused or skipped, and which members get a default or a derived value.
TEST(HttpClient, ListsAndRecordsRead) {
  const Principal p = MakePrincipal("t", "u");
  ListDocumentsRequest docs;
  docs.principal = p;
  // Null, an empty object and an empty array all read as an empty list, not as an error.
  for (const char* body :
       {R"({"ok":true,"value":null})", R"({"ok":true,"value":{}})", R"({"ok":true,"value":[]})"}) {
    LoopbackPeer peer(Always(200, body));
    // The client is a temporary that is destroyed at the end of this statement, so the result must
    // not depend on it.
    KnowledgeStatusOr<std::vector<DocumentInfo>> got = ClientFor(peer.Url())->ListDocuments(docs);
    ASSERT_TRUE(got.ok()) << body;
    EXPECT_TRUE(got.value.empty()) << body;
  }
  {
    // Object members in key order; a bare string list is not a list.
    LoopbackPeer peer(Always(200, R"({"ok":true,"value":{"b":{"id":"d2"},"a":{"id":"d1"}}})"));
    KnowledgeStatusOr<std::vector<DocumentInfo>> got = ClientFor(peer.Url())->ListDocuments(docs);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value.size(), 2u);
    // The reply names "b" before "a", yet the document under "a" comes first.
    EXPECT_EQ(got.value[0].document_id, "d1");
    EXPECT_EQ(got.value[1].document_id, "d2");
  }
  // A bare string is no list, and one element that is not an object fails the whole call instead
  // of being skipped.
  for (const char* body : {R"({"ok":true,"value":"x"})", R"({"ok":true,"value":[1]})"}) {
    LoopbackPeer peer(Always(200, body));
    KnowledgeStatusOr<std::vector<DocumentInfo>> got = ClientFor(peer.Url())->ListDocuments(docs);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error.message, "sidecar bad json") << body;
  }
  {
    LoopbackPeer peer(Always(
        200,
        R"({"ok":true,"value":[{"id":"c1","text":"héllo","ocr_regions":[1,{"text":"r","left":2.5,"image_index":3},"x"]}]})"));
    ListChunksRequest chunks;
    chunks.principal = p;
    KnowledgeStatusOr<std::vector<ChunkInfo>> got = ClientFor(peer.Url())->ListChunks(chunks);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value.size(), 1u);
    // The reply holds no count, so it is derived from the text, in bytes: "héllo" has five
    // letters, but its é takes two bytes in UTF-8, which makes six.
    EXPECT_EQ(got.value[0].char_count, 6);
    // Of the three elements, the number and the string are dropped and the object is kept. Regions
    // are read more leniently than the list of records around them.
    ASSERT_EQ(got.value[0].ocr_regions.size(), 1u);
    // An exact comparison works here because 2.5 has an exact binary representation.
    EXPECT_EQ(got.value[0].ocr_regions[0].left, 2.5f);
    EXPECT_EQ(got.value[0].ocr_regions[0].image_index, 3);
  }
  {
    LoopbackPeer peer(Always(200, R"({"ok":true,"value":{"id":"o1","title":"T"}})"));
    GetObjectRequest object;
    object.principal = p;
    KnowledgeStatusOr<KnowledgeObject> got = ClientFor(peer.Url())->GetObject(object);
    ASSERT_TRUE(got.ok());
    // The reply has no revision, and a missing one reads as 1, not 0.
    EXPECT_EQ(got.value.revision, 1);
    EXPECT_EQ(got.value.title, "T");
  }
}

// Calls one client from many threads at once without any locking in the test, so the client itself
// has to cope with concurrent use.
TEST(HttpClient, SixteenThreadsShareOneClient) {
  LoopbackPeer peer(Always(200, R"({"ok":true,"value":{"id":"kb","name":"n"}})"));
  // The longer timeout leaves room for sixteen callers waiting on one peer.
  std::unique_ptr<IKnowledgeRuntime> client = ClientFor(peer.Url(), 10000);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&client, &ok] {
      for (int i = 0; i < 10; ++i) {
        KnowledgeStatusOr<KnowledgeBase> got = client->GetBase("kb", Principal());
        // A loaded loopback may drop one of sixteen connections opened at
        // once before the peer sees it; a retryable transport failure is
        // tried again, as callers may.
        if (!got.ok() && got.error.retryable) got = client->GetBase("kb", Principal());
        if (got.ok() && got.value.name == "n") ok.fetch_add(1);
      }
    });
  }
  // The threads hold references to the client and the counter, so they have to end before either
  // is checked or destroyed.
  for (std::thread& thread : threads) thread.join();
  // Sixteen threads making ten calls each give 160.
  EXPECT_EQ(ok.load(), 160);
  // Still exactly 160 when a call was repeated, because the repeat replaces an attempt the peer
  // never saw. A higher count would mean that a request which had arrived was sent again.
  EXPECT_EQ(peer.RequestCount(), 160u);
}

// One scenario over every operation but the packs, once on an in-process
// runtime and once through the client on a second one behind a sidecar.
class HttpClientEquivalence : public ::testing::Test {
 protected:
  // One record per step in call order; the two runs are compared by index.
  struct Outcome {
    std::vector<json> records;
  };

  static std::unique_ptr<IKnowledgeRuntime> MakeRuntime(const ScratchFolder& folder) {
    KnowledgeRuntimeConfig config = ConfigFor(folder.path());
    KnowledgeRuntimeDependencies deps;
    // Both runtimes are built here with the same embedding client and size, since whatever is not
    // blanked in the retrieval reply has to match between them.
    deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(64);
    std::unique_ptr<IKnowledgeRuntime> runtime = CreateKnowledgeRuntime(config, std::move(deps));
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // one; hence EXPECT here and in the scenario.
    EXPECT_TRUE(runtime->EnsureSchema().ok());
    return runtime;
  }

  // Ids, times and what is made of them (a cite, the staged path, the
  // context text that quotes cites) differ between the two runs: blank them.
  static json Blank(json value) {
    // Works down through nested objects and arrays on its own copy, so the caller's value keeps
    // its real ids.
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const bool is_id = key == "id" || key == "request_id" || key == "document_id" ||
                           key == "chunk_id" || key == "object_id" || key == "source_id" ||
                           key == "knowledge_base_id" || key == "trace_ref" || key == "cite" ||
                           key == "uri" || key == "context_text";
        // The length test keeps the subtraction from wrapping on short keys, and asks for at least
        // one character before the suffix: "created_ms" matches, "_ms" alone does not.
        const bool is_time = key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0;
        if (is_id || is_time) {
          // The key stays and its value becomes null, so a member present in one run and absent in
          // the other still shows as a difference.
          it.value() = nullptr;
        } else {
          it.value() = Blank(it.value());
        }
      }
    } else if (value.is_array()) {
      for (json& item : value) item = Blank(item);
    }
    return value;
  }

  // Holds exactly two keys, the shape by which the final comparison recognizes an error. The
  // retryable flag and the details are left out and so are not compared.
  static json Err(const KnowledgeError& error) {
    return json{{"code", static_cast<int>(error.code)}, {"message", error.message}};
  }

  template <typename T, typename Encode>
  static void Keep(Outcome& out, const KnowledgeStatusOr<T>& result, Encode encode) {
    // Success and failure both add one record, which keeps later steps at the same index in the
    // two runs.
    out.records.push_back(result.ok() ? Blank(encode(result.value)) : Err(result.error));
  }

  // Runs the same calls on whichever runtime it is given. The order matters: the base comes first,
  // the ingest supplies the job and the document, retrieval supplies an object id, and the
  // deletions come last because the steps before them need what they remove.
  static Outcome Run(IKnowledgeRuntime& rt) {
    Outcome out;
    const Principal owner = MakePrincipal("t_a", "alice");
    CreateBaseRequest create;
    create.principal = owner;
    create.name = "Handbook";
    create.description = "d";
    KnowledgeStatusOr<KnowledgeBase> base = rt.CreateBase(create);
    EXPECT_TRUE(base.ok());
    Keep(out, base, KnowledgeBaseToJson);
    // Taken from the result itself, not from the blanked record, since the later calls need the
    // real id.
    const std::string kb = base.value.id;
    UpdateBaseRequest update;
    update.principal = owner;
    update.knowledge_base_id = kb;
    update.name = "Handbook 2";
    Keep(out, rt.UpdateBase(update), KnowledgeBaseToJson);
    ListBasesRequest list_bases;
    list_bases.principal = owner;
    Keep(out, rt.ListBases(list_bases), [](const std::vector<KnowledgeBase>& v) {
      json a = json::array();
      for (const KnowledgeBase& b : v) a.push_back(KnowledgeBaseToJson(b));
      return a;
    });
    Keep(out, rt.GetBase(kb, owner), KnowledgeBaseToJson);
    // Fails on purpose, so that an error is compared as well as the successful replies.
    Keep(out, rt.GetBase("kb_missing", owner), KnowledgeBaseToJson);
    RegisterSourceRequest source;
    source.principal = owner;
    source.knowledge_base_id = kb;
    source.name = "docs";
    Keep(out, rt.RegisterSource(source), KnowledgeSourceToJson);
    ListSourcesRequest list_sources;
    list_sources.principal = owner;
    list_sources.knowledge_base_id = kb;
    Keep(out, rt.ListSources(list_sources), [](const std::vector<KnowledgeSource>& v) {
      json a = json::array();
      for (const KnowledgeSource& s : v) a.push_back(KnowledgeSourceToJson(s));
      return a;
    });
    IngestFileRequest ingest;
    ingest.principal = owner;
    ingest.knowledge_base_id = kb;
    ingest.path = "replication.md";
    ingest.title = "Replication";
    ingest.mime = "text/markdown";
    // The text travels in the request; the scenario creates no file at the path given above.
    ingest.content_override = "# Replication\n\nThe database replication lag stays below a second.";
    KnowledgeStatusOr<IngestJob> job = rt.IngestFile(ingest);
    EXPECT_TRUE(job.ok());
    Keep(out, job, IngestJobToJson);
    Keep(out, rt.GetJob(job.value.id, owner), IngestJobToJson);
    ListDocumentsRequest list_docs;
    list_docs.principal = owner;
    list_docs.knowledge_base_id = kb;
    KnowledgeStatusOr<std::vector<DocumentInfo>> docs = rt.ListDocuments(list_docs);
    Keep(out, docs, [](const std::vector<DocumentInfo>& v) {
      json a = json::array();
      for (const DocumentInfo& d : v) a.push_back(DocumentInfoToJson(d));
      return a;
    });
    // Falls back to an empty id when nothing was listed, so the remaining steps still run and
    // leave their records instead of reading past the end of the list.
    const std::string doc = docs.ok() && !docs.value.empty() ? docs.value[0].document_id : "";
    ListChunksRequest list_chunks;
    list_chunks.principal = owner;
    list_chunks.document_id = doc;
    Keep(out, rt.ListChunks(list_chunks), [](const std::vector<ChunkInfo>& v) {
      json a = json::array();
      for (const ChunkInfo& c : v) a.push_back(ChunkInfoToJson(c));
      return a;
    });
    RetrieveRequest retrieve;
    retrieve.principal = owner;
    retrieve.query = "replication lag";
    KnowledgeStatusOr<RetrieveResponse> answer = rt.Retrieve(retrieve);
    Keep(out, answer, RetrieveResponseToJson);
    GetObjectRequest object;
    object.principal = owner;
    // Uses the first piece of evidence, with the same fallback to an empty id when retrieval found
    // nothing.
    object.object_id =
        answer.ok() && !answer.value.evidence.empty() ? answer.value.evidence[0].object_id : "";
    Keep(out, rt.GetObject(object), KnowledgeObjectToJson);
    Keep(out, rt.Reingest(doc, owner), IngestJobToJson);
    Keep(out, rt.GetSyncStatus(kb, owner), SyncStatusToJson);
    KnowledgeStatusOr<void> deleted = rt.DeleteDocument(doc, owner);
    // There is no value to encode here, so success is recorded as a plain string, which cannot be
    // mistaken for an error object.
    out.records.push_back(deleted.ok() ? json("ok") : Err(deleted.error));
    DeleteBaseRequest del;
    del.principal = owner;
    del.knowledge_base_id = kb;
    KnowledgeStatusOr<void> gone = rt.DeleteBase(del);
    out.records.push_back(gone.ok() ? json("ok") : Err(gone.error));
    // Reads the base once more after its deletion, so the two runs also have to agree on what a
    // caller sees then.
    Keep(out, rt.GetBase(kb, owner), KnowledgeBaseToJson);
    return out;
  }
};

TEST_F(HttpClientEquivalence, InProcessAndThroughTheClientAgree) {
  // Separate folders, so that the second run does not find what the first one stored.
  ScratchFolder local_folder, served_folder;
  std::unique_ptr<IKnowledgeRuntime> local = MakeRuntime(local_folder);
  std::unique_ptr<IKnowledgeRuntime> served = MakeRuntime(served_folder);
  // Works on the served runtime through a plain pointer. That runtime is declared earlier and is
  // therefore destroyed later than the thread using it.
  SidecarThread sidecar(served.get());
  // The client must not call before the sidecar accepts connections, or the first steps would fail
  // as unreachable.
  ASSERT_TRUE(sidecar.WaitServing());
  std::unique_ptr<IKnowledgeRuntime> client =
      ClientFor("http://127.0.0.1:" + std::to_string(sidecar.port()), 10000);

  const Outcome direct = Run(*local);
  const Outcome remote = Run(*client);
  ASSERT_EQ(direct.records.size(), remote.records.size());
  for (size_t i = 0; i < direct.records.size(); ++i) {
    json want = direct.records[i];
    // Errors cross the wire as internal, with the server's message.
    if (want.is_object() && want.contains("code") && want.contains("message") && want.size() == 2) {
      // Applied to the expected side alone, and just to objects with exactly the two error keys,
      // so that a longer record is left as it is. The message still has to match word for word.
      want["code"] = static_cast<int>(C::kInternal);
    }
    // Comparing the text is stricter than comparing the values: nlohmann::json treats 1 and 1.0 as
    // equal, but they print differently.
    EXPECT_EQ(remote.records[i].dump(), want.dump()) << "step " << i;
  }
  // Stopped explicitly so that a failed shutdown fails the test, while the runtime it serves still
  // exists.
  EXPECT_TRUE(sidecar.Stop());
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
