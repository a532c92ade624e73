// The routes over a real loopback server and a runtime double: how each body
// becomes the runtime's arguments, and what each kind of failure answers.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "vexa/modules/knowledge/http/kr_http_routes.h"

namespace vexa::modules::knowledge::testing {
namespace {

using nlohmann::json;

constexpr char kBadJson[] =
    R"({"code":"invalid_argument","message":"bad json","ok":false,"retryable":false})";

struct BodyCase {
  const char* name;
  const char* path;
  std::string body;
  int status;
  // The exact reply body; null: not compared.
  const char* reply;
  bool runtime_called;
  // Checks what the runtime received; may be empty.
  std::function<void(const FakeRuntime&)> check;
};

std::string Nested(int depth) {
  return R"({"principal":)" + std::string(static_cast<size_t>(depth - 1), '[') +
         std::string(static_cast<size_t>(depth - 1), ']') + "}";
}

std::vector<BodyCase> BodyCases() {
  using Ids = std::vector<std::string>;
  return {
      // Bodies that are not JSON objects.
      {"not json on a base route", "/v1/bases", "bad json", 400, kBadJson, false, {}},
      {"empty body on a base route", "/v1/bases/update", "", 400, kBadJson, false, {}},
      {"array on a base route", "/v1/bases/delete", "[1]", 400, kBadJson, false, {}},
      {"not json elsewhere", "/v1/retrieve", "bad json", 500, "", false, {}},
      {"null elsewhere", "/v1/bases/list", "null", 500, "", false, {}},
      {"type error after the object check",
       "/v1/bases/update",
       R"({"principal":"x"})",
       500,
       "",
       false,
       {}},
      {"nesting past the limit on a base route", "/v1/bases", Nested(65), 400, kBadJson, false, {}},
      {"nesting past the limit elsewhere", "/v1/retrieve", Nested(65), 500, "", false, {}},
      {"nesting at the limit is parsed", "/v1/bases", Nested(64), 500, "", false, {}},
      // Routes that never parse.
      {"ensure_schema takes any body",
       "/v1/ensure_schema",
       "not json",
       200,
       R"({"ok":true,"value":{}})",
       true,
       {}},
      {"metrics takes an empty body",
       "/v1/metrics",
       "",
       200,
       R"({"ok":true,"value":{"kr_requests":1}})",
       true,
       {}},
      // The principal.
      {"empty object lists with an empty principal", "/v1/bases/list", "{}", 200,
       R"({"ok":true,"value":[]})", true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.list_bases.principal.tenant_id, "");
         EXPECT_FALSE(r.list_bases.include_inactive);
       }},
      {"roles as a string are dropped", "/v1/bases/list",
       R"({"principal":{"tenant_id":"t1","user_id":"u1","roles":"admin"}})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.last_principal.tenant_id, "t1");
         EXPECT_EQ(r.last_principal.user_id, "u1");
         EXPECT_TRUE(r.last_principal.roles.empty());
       }},
      {"roles in order", "/v1/bases/get",
       R"({"principal":{"roles":["b","a"]},"knowledge_base_id":"kb1"})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.last_principal.roles, (Ids{"b", "a"}));
         EXPECT_EQ(r.last_id, "kb1");
       }},
      {"roles holding a number",
       "/v1/bases/list",
       R"({"principal":{"roles":["a",1]}})",
       500,
       "",
       false,
       {}},
      {"principal as a string", "/v1/bases/list", R"({"principal":"t1"})", 500, "", false, {}},
      {"tenant as a number",
       "/v1/bases/list",
       R"({"principal":{"tenant_id":5}})",
       500,
       "",
       false,
       {}},
      // Identifier lists.
      {"one base id as a string", "/v1/retrieve", R"({"knowledge_base_ids":"kb1"})", 200, nullptr,
       true, [](const FakeRuntime& r) { EXPECT_EQ(r.retrieve.knowledge_base_ids, Ids{"kb1"}); }},
      {"base ids from an object in key order", "/v1/retrieve",
       R"({"knowledge_base_ids":{"b":"kb2","a":"kb1"}})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.retrieve.knowledge_base_ids, (Ids{"kb1", "kb2"}));
       }},
      {"null base ids", "/v1/retrieve", R"({"knowledge_base_ids":null})", 200, nullptr, true,
       [](const FakeRuntime& r) { EXPECT_TRUE(r.retrieve.knowledge_base_ids.empty()); }},
      {"empty and repeated ids pass", "/v1/retrieve", R"({"knowledge_base_ids":["","a","a"]})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.retrieve.knowledge_base_ids, (Ids{"", "a", "a"}));
       }},
      {"base ids holding a number",
       "/v1/retrieve",
       R"({"knowledge_base_ids":["a",1]})",
       500,
       "",
       false,
       {}},
      {"base ids as a number", "/v1/retrieve", R"({"knowledge_base_ids":5})", 500, "", false, {}},
      {"base ids as a boolean",
       "/v1/retrieve",
       R"({"knowledge_base_ids":true})",
       500,
       "",
       false,
       {}},
      {"base id object holding a number",
       "/v1/retrieve",
       R"({"knowledge_base_ids":{"a":1}})",
       500,
       "",
       false,
       {}},
      // Numbers and defaults of the retrieval request.
      {"retrieval defaults", "/v1/retrieve", "{}", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.retrieve.query, "");
         EXPECT_EQ(r.retrieve.strategy, "R1");
         EXPECT_EQ(r.retrieve.top_k, 8);
         EXPECT_EQ(r.retrieve.max_chars_per_hit, 1200);
         EXPECT_EQ(r.retrieve.max_total_chars, 6000);
         EXPECT_EQ(r.retrieve.min_score, 0.0);
         EXPECT_TRUE(r.retrieve.include_context);
         EXPECT_TRUE(r.retrieve.include_trace);
         EXPECT_EQ(r.retrieve.rerank_candidates, 0);
       }},
      {"top_k cuts a fraction", "/v1/retrieve", R"({"top_k":3.9,"max_total_chars":-2.5})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.retrieve.top_k, 3);
         EXPECT_EQ(r.retrieve.max_total_chars, -2);
       }},
      {"top_k true is 1", "/v1/retrieve", R"({"top_k":true,"rerank_candidates":false})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.retrieve.top_k, 1);
         EXPECT_EQ(r.retrieve.rerank_candidates, 0);
       }},
      {"int keeps the low 32 bits", "/v1/retrieve", R"({"top_k":4294967301})", 200, nullptr, true,
       [](const FakeRuntime& r) { EXPECT_EQ(r.retrieve.top_k, 5); }},
      {"huge fraction stops at the int limit", "/v1/retrieve", R"({"top_k":1e300})", 200, nullptr,
       true, [](const FakeRuntime& r) { EXPECT_EQ(r.retrieve.top_k, 2147483647); }},
      {"min_score true", "/v1/retrieve", R"({"min_score":true})", 500, "", false, {}},
      {"top_k as a string", "/v1/retrieve", R"({"top_k":"3"})", 500, "", false, {}},
      {"query null", "/v1/retrieve", R"({"query":null})", 500, "", false, {}},
      {"include_trace as a number", "/v1/retrieve", R"({"include_trace":1})", 500, "", false, {}},
      {"revision cuts a fraction", "/v1/packs/export", R"({"revision":2.5,"pack_id":"p"})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.export_pack.revision, 2);
         EXPECT_EQ(r.export_pack.pack_id, "p");
       }},
      {"revision refuses a boolean",
       "/v1/packs/export",
       R"({"revision":true})",
       500,
       "",
       false,
       {}},
      {"import defaults", "/v1/packs/import", R"({"pack_dir":"/p"})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.import_pack.pack_dir, "/p");
         EXPECT_EQ(r.import_pack.conflict_policy, "central_wins");
         EXPECT_TRUE(r.import_pack.resume);
         EXPECT_EQ(r.import_pack.max_new_documents, 0);
       }},
      // Key pairs where the second key wins whenever it is present.
      {"knowledge_base_id wins over id even empty", "/v1/bases/update",
       R"({"id":"kb1","knowledge_base_id":""})", 200, nullptr, true,
       [](const FakeRuntime& r) { EXPECT_EQ(r.update_base.knowledge_base_id, ""); }},
      {"id alone names the base", "/v1/bases/update", R"({"id":"kb1","visibility":"tenant"})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.update_base.knowledge_base_id, "kb1");
         EXPECT_EQ(r.update_base.visibility, "tenant");
       }},
      {"delete answers the id it used", "/v1/bases/delete", R"({"id":"kb9"})", 200,
       R"({"ok":true,"value":{"deleted":true,"knowledge_base_id":"kb9"}})", true,
       [](const FakeRuntime& r) { EXPECT_EQ(r.delete_base.knowledge_base_id, "kb9"); }},
      {"create defaults and caller id", "/v1/bases", R"({"id":"kb7","name":"N"})", 200, nullptr,
       true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.create_base.knowledge_base_id, "kb7");
         EXPECT_EQ(r.create_base.name, "N");
         EXPECT_EQ(r.create_base.visibility, "private");
       }},
      {"content_override wins even empty", "/v1/ingest",
       R"({"content":"x","content_override":"","path":"p.txt"})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.ingest.content_override, "");
         EXPECT_EQ(r.ingest.path, "p.txt");
       }},
      {"content alone", "/v1/ingest", R"({"content":"hello","content_base64":"aGk="})", 200,
       nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.ingest.content_override, "hello");
         EXPECT_EQ(r.ingest.content_base64, "aGk=");
       }},
      {"filename becomes the path", "/v1/ingest", R"({"filename":"f.txt","file_name":"g.txt"})",
       200, nullptr, true, [](const FakeRuntime& r) { EXPECT_EQ(r.ingest.path, "f.txt"); }},
      {"empty filename beside file_name leaves no path", "/v1/ingest",
       R"({"filename":"","file_name":"g.txt"})", 200, nullptr, true,
       [](const FakeRuntime& r) { EXPECT_EQ(r.ingest.path, ""); }},
      {"file names are not read beside a path", "/v1/ingest", R"({"path":"p","filename":5})", 200,
       nullptr, true, [](const FakeRuntime& r) { EXPECT_EQ(r.ingest.path, "p"); }},
      {"source defaults", "/v1/sources", R"({"id":"s1","connector_json":"{}"})", 200, nullptr, true,
       [](const FakeRuntime& r) {
         EXPECT_EQ(r.register_source.source_id, "s1");
         EXPECT_EQ(r.register_source.type, "DOCUMENT");
         EXPECT_EQ(r.register_source.mode, "INDEXED");
         EXPECT_EQ(r.register_source.connector_json, "{}");
       }},
      {"connector_json as an object",
       "/v1/sources",
       R"({"connector_json":{}})",
       500,
       "",
       false,
       {}},
      {"identifier routes read their key", "/v1/documents/delete", R"({"document_id":"d1"})", 200,
       R"({"ok":true,"value":{}})", true, [](const FakeRuntime& r) { EXPECT_EQ(r.last_id, "d1"); }},
  };
}

TEST(KrHttpRoutes, BodiesBecomeRuntimeArgumentsOrTheirFailure) {
  for (const BodyCase& c : BodyCases()) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    // The pack cases name "/p": every path is under the shared root "/"
    // here; the root check has its own test.
    KrHttpRouteOptions options;
    options.shared_roots = {"/"};
    RouteServer server(&runtime, options);
    httplib::Result reply = PostJson(server.port(), c.path, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply->body, c.reply);
    }
    if (c.status == 500) {
      EXPECT_FALSE(reply->has_header("EXCEPTION_WHAT"));
    } else {
      EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    }
    EXPECT_EQ(runtime.calls > 0, c.runtime_called);
    if (c.check && runtime.calls > 0) c.check(runtime);
  }
}

TEST(KrHttpRoutes, OperationFailuresAre400WithTheFlatEnvelope) {
  struct Case {
    KnowledgeErrorCode code;
    const char* expected;
  };
  const Case cases[] = {
      {KnowledgeErrorCode::kNotFound,
       R"({"code":"not_found","message":"m","ok":false,"retryable":true})"},
      {KnowledgeErrorCode::kPermissionDenied,
       R"({"code":"permission_denied","message":"m","ok":false,"retryable":true})"},
      {static_cast<KnowledgeErrorCode>(42),
       R"({"code":"unknown","message":"m","ok":false,"retryable":true})"},
  };
  FakeRuntime runtime;
  RouteServer server(&runtime);
  for (const Case& c : cases) {
    KnowledgeError error = KnowledgeError::Make(c.code, "m", true);
    error.details = {"not sent"};
    runtime.answer_error = error;
    for (const char* path : {"/v1/bases/get", "/v1/ensure_schema", "/v1/bases/delete"}) {
      SCOPED_TRACE(path);
      httplib::Result reply = PostJson(server.port(), path, "{}");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->body, c.expected);
    }
  }
}

TEST(KrHttpRoutes, RecordsAreWrittenInTheirJsonFormAndBadUtf8IsReplaced) {
  FakeRuntime runtime;
  runtime.base.id = "kb1";
  runtime.base.name = "caf\xC3\xA9 \xFF";  // valid é, then a stray byte
  runtime.bases = {runtime.base, runtime.base};
  RouteServer server(&runtime);

  httplib::Result reply = PostJson(server.port(), "/v1/bases/get", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const json body = json::parse(reply->body);
  EXPECT_EQ(body["value"]["name"], "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(body["value"]["visibility"], "");
  EXPECT_EQ(body["value"].size(), 10u);

  reply = PostJson(server.port(), "/v1/bases/list", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body)["value"].size(), 2u);

  runtime.retrieve_response.request_id = "ret_1";
  runtime.retrieve_response.evidence.resize(1);
  reply = PostJson(server.port(), "/v1/retrieve", R"({"query":"q"})");
  ASSERT_TRUE(reply);
  const json retrieved = json::parse(reply->body)["value"];
  EXPECT_EQ(retrieved["request_id"], "ret_1");
  EXPECT_EQ(retrieved["evidence"].size(), 1u);
  EXPECT_TRUE(retrieved["trace"].is_object());
}

TEST(KrHttpRoutes, UnknownPathsAndMethodsGetTheLibraryAnswer) {
  FakeRuntime runtime;
  RouteServer server(&runtime);
  EXPECT_EQ(PostJson(server.port(), "/v1/nothing", "{}")->status, 404);
  EXPECT_EQ(PostJson(server.port(), "/v1/bases/", "{}")->status, 404);
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_EQ(client.Get("/v1/bases")->status, 404);
  EXPECT_EQ(client.Post("/health", "{}", "application/json")->status, 404);
  EXPECT_EQ(RawStatus(RawExchange(server.port(),
                                  "BREW /v1/bases HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Connection: close\r\n\r\n")),
            400);
  EXPECT_EQ(runtime.calls, 0);
}

TEST(KrHttpRoutes, SwitchesLeaveOutTheirRoutesAndHealthNamesTheService) {
  FakeRuntime runtime;
  KrHttpRouteOptions options;
  options.skip_ingest_route = true;
  options.skip_jobs_get_route = true;
  options.skip_metrics_route = true;
  options.service_name = "knowledge_runtime_fabric";
  RouteServer server(&runtime, options);
  for (const char* path : {"/v1/ingest", "/v1/jobs/get", "/v1/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PostJson(server.port(), path, "{}")->status, 404);
  }
  EXPECT_EQ(PostJson(server.port(), "/v1/reingest", "{}")->status, 200);
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_EQ(client.Get("/health")->body,
            R"({"abi_version":1,"ok":true,"service":"knowledge_runtime_fabric"})");
}

TEST(KrHttpRoutes, CallerHandlersServeTheSkippedPaths) {
  FakeRuntime runtime;
  KrHttpRouteOptions options;
  options.skip_ingest_route = true;
  RouteServer server(&runtime, options, [](httplib::Server& raw) {
    raw.Post("/v1/ingest", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("queued", "text/plain");
    });
  });
  httplib::Result reply = PostJson(server.port(), "/v1/ingest", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "queued");
  EXPECT_EQ(runtime.calls, 0);
}

TEST(KrHttpRoutes, HealthWithoutARuntimeReportsAbiZero) {
  RouteServer server(nullptr);
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result reply = client.Get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"abi_version":0,"ok":true,"service":"knowledge_runtime_sidecar"})");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing

namespace vexa::modules::knowledge::testing {
namespace {

// Paths a request names are the server host's files: the ingest route hands
// the runtime its roots to check against the opened file, and the pack
// routes refuse a path outside the tenant's folders of the pack roots (or a
// shared root) before the runtime sees it.
TEST(KrHttpRoutes, RequestPathsStayUnderTheTenantsFoldersOfTheServersRoots) {
  FakeRuntime runtime;
  KrHttpRouteOptions options;
  options.ingest_roots = {"/srv/drop"};
  options.pack_roots = {"/srv/packs", "/srv/more"};
  options.shared_roots = {"/srv/common"};
  RouteServer server(&runtime, options);

  httplib::Result ingest = PostJson(server.port(), "/v1/ingest", R"({"path":"/etc/shadow"})");
  ASSERT_TRUE(ingest);
  EXPECT_TRUE(runtime.ingest.confine_path_to_roots);
  EXPECT_EQ(runtime.ingest.path_roots, std::vector<std::string>{"/srv/drop"});
  EXPECT_EQ(runtime.ingest.shared_path_roots, std::vector<std::string>{"/srv/common"});

  struct PackCase {
    const char* path;
    const char* tenant;
    const char* key;
    const char* value;
    bool allowed;
  };
  const PackCase cases[] = {
      {"/v1/packs/export", "t1", "output_dir", "/srv/packs/t1/p1", true},
      {"/v1/packs/export", "t1", "output_dir", "/srv/more/t1/deeper/p1", true},
      {"/v1/packs/export", "t1", "output_zip", "/srv/common/x.krpack", true},
      {"/v1/packs/import", "t1", "pack_dir", "/srv/packs/t1/in", true},
      // The tenant's folder name keeps only a-z, 0-9, "-" and "_".
      {"/v1/packs/import", "Acme", "pack_dir", "/srv/packs/%41cme/in", true},
      {"/v1/packs/import", "Acme", "pack_dir", "/srv/packs/acme/in", false},
      {"/v1/packs/import", "a/b", "pack_dir", "/srv/packs/a%2Fb/in", true},
      // Another tenant's folder, the root itself, a climb out, no tenant.
      {"/v1/packs/import", "t2", "pack_dir", "/srv/packs/t1/in", false},
      {"/v1/packs/export", "t2", "output_dir", "/srv/packs/t1", false},
      {"/v1/packs/export", "t1", "output_dir", "/srv/packs/p1", false},
      {"/v1/packs/export", "t1", "output_zip", "/srv/packs/t1/../../../etc/cron.d/x.zip", false},
      {"/v1/packs/export", "t1", "output_dir", "/root/.ssh", false},
      {"/v1/packs/import", "t1", "pack_dir", "/var/lib", false},
      {"/v1/packs/import", "", "pack_dir", "/srv/packs/in", false},
      {"/v1/packs/import", "..", "pack_dir", "/srv/packs/t1", false},
      {"/v1/packs/export", "t1", "output_dir", "", true},
  };
  for (const PackCase& c : cases) {
    const nlohmann::json body = {{"principal", {{"tenant_id", c.tenant}, {"user_id", "u"}}},
                                 {c.key, c.value}};
    SCOPED_TRACE(body.dump());
    const int before = runtime.calls;
    httplib::Result reply = PostJson(server.port(), c.path, body.dump());
    ASSERT_TRUE(reply);
    if (c.allowed) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_GT(runtime.calls, before);
    } else {
      EXPECT_EQ(reply->status, 400);
      EXPECT_NE(reply->body.find("path outside the server's roots"), std::string::npos);
      EXPECT_EQ(runtime.calls, before);
    }
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing

namespace vexa::modules::knowledge::testing {
namespace {

// Internal failures reach an HTTP caller without their text (SQL, the
// server's paths); the runtime's own public texts pass.
TEST(KrHttpRoutes, InternalErrorsHideTheirText) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"InsertBase: UNIQUE constraint failed: knowledge_base.id", "internal error"},
      {"data_dir: cannot create /var/lib/kb/blobs", "internal error"},
      {"search interrupted", "search interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeRuntime runtime;
    runtime.answer_error = KnowledgeError::Make(KnowledgeErrorCode::kInternal, c.message, false);
    RouteServer server(&runtime);
    httplib::Result reply = PostJson(server.port(), "/v1/bases/list", "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_NE(reply->body.find(std::string("\"") + c.shown + "\""), std::string::npos)
        << reply->body;
    if (std::string(c.shown) != c.message) {
      EXPECT_EQ(reply->body.find(c.message), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
