// Every route once, over the sidecar server and the real in-process runtime
// on a temporary data folder, as a remote host would use them; and another
// tenant meeting the same base.
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The empty array is spelled out because plain braces would become null in nlohmann::json.
const json kOwner = {{"tenant_id", "t_a"}, {"user_id", "alice"}, {"roles", json::array()}};
// Holds the admin role, but in tenant t_b, so the refusals below show that the role doesn't reach
// into t_a.
const json kStranger = {{"tenant_id", "t_b"}, {"user_id", "bob"}, {"roles", {"admin"}}};

// Starts a runtime and an HTTP server over it for each test. Tests talk through Call, which
// accepts any status, or Value, which expects success and unwraps the result.
class KrHttpWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ =
        fs::temp_directory_path() / ("kr_http_walk_" + std::to_string(std::random_device{}()));
    KnowledgeRuntimeConfig config;
    config.data_dir = data_dir_.string();
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(64);
    runtime_ = CreateKnowledgeRuntime(config, std::move(deps));
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs and so must cope with
    // members that were never set.
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    // Packs travel through the inbox, the folder a server's roots hold.
    KrHttpRouteOptions roots;
    roots.pack_roots = {(data_dir_ / "inbox").string()};
    // Port 0 asks for a free port, which Call reads back through port(). The server gets a bare
    // pointer, so runtime_ must outlive it.
    sidecar_ = std::make_unique<SidecarThread>(runtime_.get(), 0, "127.0.0.1", roots);
    ASSERT_TRUE(sidecar_->WaitServing());
  }

  // Undoes SetUp backwards: the server first, as it points to the runtime, then the runtime, then
  // the folder it works in.
  void TearDown() override {
    if (sidecar_) {
      EXPECT_TRUE(sidecar_->Stop());
    }
    sidecar_.reset();
    runtime_.reset();
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
  }

  // Posts `body` and returns the parsed reply with its status in "_status".
  json Call(const std::string& path, const json& body) {
    httplib::Result reply = PostJson(sidecar_->port(), path, body.dump());
    // A transport failure leaves no response to read. ADD_FAILURE is used because ASSERT can't
    // return from a function with a result; the empty object lets the caller carry on.
    if (!reply) {
      ADD_FAILURE() << path << ": no reply";
      return json::object();
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects too,
    // so both kinds of bad reply end in the same branch.
    json parsed = json::parse(reply->body, nullptr, false);
    if (!parsed.is_object()) {
      ADD_FAILURE() << path << ": reply is not an object: " << reply->body;
      return json::object();
    }
    parsed["_status"] = reply->status;
    return parsed;
  }

  // The value of a successful reply.
  json Value(const std::string& path, const json& body) {
    // Not const on purpose: reading a missing key then inserts null and the checks fail normally,
    // whereas the same read on a const object is undefined.
    json reply = Call(path, body);
    EXPECT_EQ(reply["_status"], 200) << path << ": " << reply.dump();
    EXPECT_EQ(reply["ok"], true) << path;
    return reply["value"];
  }

  // Stores one document in a new base and returns the id from the server's reply, so the caller
  // can compare it with the id it asked for.
  std::string CreateBaseWithText() {
    const json base =
        Value("/v1/bases", {{"principal", kOwner}, {"id", "kb_walk"}, {"name", "Handbook"}});
    const json job = Value("/v1/ingest", {{"principal", kOwner},
                                          {"knowledge_base_id", "kb_walk"},
                                          {"filename", "notes.txt"},
                                          {"content", kText}});
    EXPECT_FALSE(job.value("document_id", "").empty()) << job.dump();
    return base.value("id", "");
  }

  // The walk searches the first chunk for "Tuesday" and retrieves with "maintenance window"; a new
  // text has to keep both.
  static constexpr const char* kText =
      "Maintenance window. The cluster maintenance window is every Tuesday night from "
      "22:00 to 23:00; during the window the search service answers slowly.";

  fs::path data_dir_;
  std::unique_ptr<IKnowledgeRuntime> runtime_;
  std::unique_ptr<SidecarThread> sidecar_;
};

// One long chain in which later steps use ids from earlier replies: the ingest gives document_id,
// retrieval gives an object id, the export gives a revision. The deletes come last because the
// steps before them need the base and its document.
TEST_F(KrHttpWalk, EveryRouteOnceOverTheInProcessRuntime) {
  // An operation without a result still replies with a value, the empty object.
  EXPECT_EQ(Value("/v1/ensure_schema", json::object()), json::object());

  const json base = Value(
      "/v1/bases",
      {{"principal", kOwner}, {"id", "kb_walk"}, {"name", "Handbook"}, {"visibility", "private"}});
  EXPECT_EQ(base["id"], "kb_walk");
  EXPECT_EQ(base["tenant_id"], "t_a");
  // Counts the top-level fields of the reply, so adding or dropping one fails here and must be a
  // deliberate change.
  EXPECT_EQ(base.size(), 10u);

  const json source =
      Value("/v1/sources",
            {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}, {"name", "uploads"}});
  EXPECT_EQ(source["knowledge_base_id"], "kb_walk");
  EXPECT_EQ(source["type"], "DOCUMENT");
  const json sources =
      Value("/v1/sources/list", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}});
  ASSERT_TRUE(sources.is_array());
  // dump() without an indent writes no spaces, so the searched text has none after the colon.
  EXPECT_NE(sources.dump().find(R"("name":"uploads")"), std::string::npos);

  const json job = Value("/v1/ingest", {{"principal", kOwner},
                                        {"knowledge_base_id", "kb_walk"},
                                        {"filename", "notes.txt"},
                                        {"source_name", "uploads"},
                                        {"content", kText}});
  std::string document_id = job.value("document_id", "");
  ASSERT_FALSE(document_id.empty()) << job.dump();
  EXPECT_GT(job["chunk_count"].get<int>(), 0);

  const json fetched_job = Value("/v1/jobs/get", {{"principal", kOwner}, {"job_id", job["id"]}});
  EXPECT_EQ(fetched_job["id"], job["id"]);
  EXPECT_EQ(fetched_job["document_id"], document_id);

  const json documents =
      Value("/v1/documents/list", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}});
  // ASSERT and not EXPECT, because documents[0] on a const empty array would be undefined.
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["id"], document_id);

  const json chunks =
      Value("/v1/chunks/list", {{"principal", kOwner}, {"document_id", document_id}});
  ASSERT_FALSE(chunks.empty());
  EXPECT_NE(chunks[0]["text"].get<std::string>().find("Tuesday"), std::string::npos);

  // The base id goes as a plain string here, while the other test sends an array of one id.
  const json retrieved = Value(
      "/v1/retrieve",
      {{"principal", kOwner}, {"query", "maintenance window"}, {"knowledge_base_ids", "kb_walk"}});
  ASSERT_FALSE(retrieved["evidence"].empty()) << retrieved.dump();
  const json evidence = retrieved["evidence"][0];
  EXPECT_EQ(evidence["document_id"], document_id);
  EXPECT_TRUE(retrieved["trace"].is_object());

  // Follows the evidence back to its stored object, which must belong to the same document.
  const json object =
      Value("/v1/objects/get", {{"principal", kOwner}, {"object_id", evidence["object_id"]}});
  EXPECT_EQ(object["id"], evidence["object_id"]);
  EXPECT_EQ(object["document_id"], document_id);

  // Re-ingest reads the staged copy of the upload again and stores the
  // document anew.
  const json reingest =
      Value("/v1/reingest", {{"principal", kOwner}, {"document_id", document_id}});
  ASSERT_FALSE(reingest.value("document_id", "").empty()) << reingest.dump();
  // The later delete must name the document as stored now, so the id from the first ingest is
  // given up.
  document_id = reingest["document_id"];

  // A pack of the base is exported to a folder and applied back to it: the
  // document is already there, and the sync state reads the pack's revision.
  // Pack paths over HTTP lie under the tenant's folder of the server's pack
  // roots: here <inbox>/<tenant>.
  const std::string pack_dir =
      (data_dir_ / "inbox" / kOwner["tenant_id"].get<std::string>() / "pack").string();
  const json exported =
      Call("/v1/packs/export",
           {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}, {"output_dir", pack_dir}});
  ASSERT_EQ(exported["_status"], 200) << exported.dump();
  // Kept for comparison: the import must report it as applied, and the sync status must show the
  // same number.
  const int64_t revision = exported["value"]["revision"].get<int64_t>();
  EXPECT_EQ(exported["value"]["document_count"], 1);
  const json imported =
      Call("/v1/packs/import",
           {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}, {"pack_dir", pack_dir}});
  ASSERT_EQ(imported["_status"], 200) << imported.dump();
  EXPECT_EQ(imported["value"]["skipped"], 1);
  EXPECT_EQ(imported["value"]["applied_revision"], revision);

  const json sync =
      Call("/v1/sync/status", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}});
  ASSERT_EQ(sync["_status"], 200) << sync.dump();
  EXPECT_EQ(sync["value"]["knowledge_base_id"], "kb_walk");
  EXPECT_EQ(sync["value"]["revision"], revision);

  const json metrics = Value("/v1/metrics", json::object());
  EXPECT_TRUE(metrics.is_object());
  EXPECT_FALSE(metrics.empty());

  // Success has no result to give, hence the empty object; the listing after it must be an empty
  // array and not null.
  EXPECT_EQ(Value("/v1/documents/delete", {{"principal", kOwner}, {"document_id", document_id}}),
            json::object());
  EXPECT_EQ(Value("/v1/documents/list", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}}),
            json::array());

  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the commas inside the braces.
  EXPECT_EQ(Value("/v1/bases/delete", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}}),
            (json{{"deleted", true}, {"knowledge_base_id", "kb_walk"}}));
  EXPECT_EQ(Value("/v1/bases/list", {{"principal", kOwner}}), json::array());
}

// Checks two kinds of denial: routes that name the base are refused with an error, while retrieval
// succeeds and finds nothing.
TEST_F(KrHttpWalk, AnotherTenantGetsTheRuntimeRefusalsAndNoEvidence) {
  ASSERT_EQ(CreateBaseWithText(), "kb_walk");
  struct Case {
    const char* path;
    json body;
    const char* message;
  };
  // Each message names the right that is lacking: read, write or admin. The delete case gives the
  // base as "id", where the walk uses "knowledge_base_id".
  const Case cases[] = {
      {"/v1/bases/get",
       {{"principal", kStranger}, {"knowledge_base_id", "kb_walk"}},
       "no read access"},
      {"/v1/documents/list",
       {{"principal", kStranger}, {"knowledge_base_id", "kb_walk"}},
       "no read access"},
      {"/v1/sources",
       {{"principal", kStranger}, {"knowledge_base_id", "kb_walk"}, {"name", "x"}},
       "no write access"},
      {"/v1/bases/update",
       {{"principal", kStranger}, {"id", "kb_walk"}, {"name", "mine"}},
       "no write access"},
      {"/v1/bases/delete", {{"principal", kStranger}, {"id", "kb_walk"}}, "admin required"},
  };
  for (const Case& c : cases) {
    // Adds the route to failure messages, which would otherwise look the same for each turn of the
    // loop.
    SCOPED_TRACE(c.path);
    // Call and not Value, since Value would report the expected 400 as a failure. The error fields
    // stand at the top level of the reply.
    const json reply = Call(c.path, c.body);
    EXPECT_EQ(reply["_status"], 400);
    EXPECT_EQ(reply["code"], "permission_denied");
    EXPECT_EQ(reply["message"], c.message);
    EXPECT_EQ(reply["retryable"], false);
  }

  const json retrieved = Value("/v1/retrieve", {{"principal", kStranger},
                                                {"query", "maintenance window"},
                                                {"knowledge_base_ids", {"kb_walk"}}});
  EXPECT_EQ(retrieved["evidence"], json::array());
  // The base and its document are untouched.
  EXPECT_EQ(
      Value("/v1/documents/list", {{"principal", kOwner}, {"knowledge_base_id", "kb_walk"}}).size(),
      1u);
}

TEST_F(KrHttpWalk, StoredInvalidUtf8IsServedAsReplacementCharacter) {
  // The base is created on the runtime directly, because json::dump() throws on invalid UTF-8 and
  // Call could not send such a name. Tenant and user match kOwner, so the listing over HTTP finds
  // the base.
  CreateBaseRequest request;
  request.principal.tenant_id = "t_a";
  request.principal.user_id = "alice";
  request.knowledge_base_id = "kb_bytes";
  request.name = std::string("Ber") + "\xFC" + "hrung";  // a Latin-1 byte from a host
  ASSERT_TRUE(runtime_->CreateBase(request).ok());
  const json bases = Value("/v1/bases/list", {{"principal", kOwner}});
  ASSERT_EQ(bases.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8: the single byte FC becomes these three, and the letters around it
  // stay as they were.
  EXPECT_EQ(bases[0]["name"], "Ber\xEF\xBF\xBDhrung");
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
