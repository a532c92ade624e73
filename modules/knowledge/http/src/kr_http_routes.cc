// The route handlers of the knowledge HTTP protocol. Each one decodes its
// body, calls one runtime operation and encodes the result. Decoding errors
// are the JSON library's exceptions, left to the server, which answers them
// with status 500 and an empty body (ApplyKrServerSettings).
#include "vexa/modules/knowledge/http/kr_http_routes.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/number_casts.h"
#include "vexa/modules/knowledge/core/path_rules.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/http/record_codecs.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(KrHttpRouteOptions);

namespace {

using nlohmann::json;
using BodyHandler = std::function<void(const json& body, httplib::Response& response)>;

// ---- Reading request keys ----

// The key's value, or null when absent. Like the library's value(), a body
// that is not an object fails with type error 306.
const json* Member(const json& body, const char* key) {
  // Without this check, find() on an array, a null or a discarded body would return end(), and
  // each key would quietly take its fallback instead of failing.
  if (!body.is_object()) {
    throw json::type_error::create(306, "cannot use value() with " + std::string(body.type_name()),
                                   &body);
  }
  // The pointer refers into body, so it is good only while body lives unchanged. A key whose value
  // is null counts as present: the result points to a JSON null and is not nullptr.
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool Has(const json& body, const char* key) { return Member(body, key) != nullptr; }

// The fallback covers an absent key only. For {} it is returned, for {"name": ""} the empty string
// is kept, and {"name": null} or {"name": 5} throws the library's type error.
std::string StringKey(const json& body, const char* key, std::string fallback = {}) {
  const json* value = Member(body, key);
  return value ? value->get<std::string>() : std::move(fallback);
}

// A present value must be true or false; 1 or "true" throws instead of being converted.
bool BoolKey(const json& body, const char* key, bool fallback) {
  const json* value = Member(body, key);
  return value ? value->get<bool>() : fallback;
}

// Integers keep their low 32 bits; true and false are 1 and 0.
int32_t IntKey(const json& body, const char* key, int32_t fallback) {
  const json* value = Member(body, key);
  if (!value) return fallback;
  // Floats are cut and clamped while integers wrap, so the spelling of a number matters:
  // 4294967297.0 becomes 2147483647 here, but the integer 4294967297 reaches the cast below and
  // becomes 1. A fraction such as -2.9 becomes -2.
  if (value->is_number_float()) return TruncateToInt<int32_t>(value->get<double>());
  return value->get<int32_t>();
}

// Numbers only: the library refuses booleans for 64-bit integers.
int64_t Int64Key(const json& body, const char* key, int64_t fallback) {
  const json* value = Member(body, key);
  if (!value) return fallback;
  // A float of 1e19 stops at 9223372036854775807; casting it directly would be undefined.
  if (value->is_number_float()) return TruncateToInt<int64_t>(value->get<double>());
  return value->get<int64_t>();
}

// Integers are converted to double. Any other present value, booleans included, throws.
double DoubleKey(const json& body, const char* key, double fallback) {
  const json* value = Member(body, key);
  return value ? value->get<double>() : fallback;
}

// An absent principal yields a default one, which is passed on for the runtime to judge; a null or
// non-object principal throws. The handlers behind PostParsed read this key first, so on routes
// without object_required this is where a malformed or non-object body fails, before the runtime
// is called.
Principal ReadPrincipal(const json& body) {
  const json* value = Member(body, "principal");
  return value ? PrincipalFromJson(*value) : Principal();
}

// Absent or null: empty; an array's strings; an object's string values in
// key order; a single string as the one identifier. Anything else fails.
std::vector<std::string> IdListKey(const json& body, const char* key) {
  std::vector<std::string> ids;
  const json* value = Member(body, key);
  if (!value || value->is_null()) return ids;
  if (value->is_string()) {
    ids.push_back(value->get<std::string>());
    return ids;
  }
  if (!value->is_array() && !value->is_object()) {
    throw json::type_error::create(
        302, "type must be array, object or string, but is " + std::string(value->type_name()),
        value);
  }
  // Order, duplicates and empty strings are kept. An object's keys are dropped: {"b": "x", "a":
  // "y"} gives "y", then "x". One non-string element throws, so a partial list is never returned.
  for (const json& id : *value) ids.push_back(id.get<std::string>());
  return ids;
}

// "knowledge_base_id" when present (even empty), else "id", else empty.
std::string BaseIdKey(const json& body) {
  // Both keys are read, so an "id" of the wrong type throws even when "knowledge_base_id" is
  // there. {"id": "a", "knowledge_base_id": ""} gives the empty string, not "a".
  std::string id = StringKey(body, "id");
  if (Has(body, "knowledge_base_id")) id = StringKey(body, "knowledge_base_id");
  return id;
}

// ---- Writing results ----

template <typename T, typename Encode>
void Reply(httplib::Response& response, const KnowledgeStatusOr<T>& result, Encode encode) {
  // The encoder runs only on a successful result, so it need not handle a value left unset by a
  // failure.
  if (!result.ok()) {
    WriteKrErrorResponse(response, result.error);
    return;
  }
  WriteKrOkResponse(response, encode(result.value));
}

// A void result has nothing to encode, so success is sent as {"ok": true, "value": {}} and clients
// still find a "value" object.
void ReplyEmpty(httplib::Response& response, const KnowledgeStatusOr<void>& result) {
  if (!result.ok()) {
    WriteKrErrorResponse(response, result.error);
    return;
  }
  WriteKrOkResponse(response, json::object());
}

template <typename Record, typename Encode>
json ListToJson(const std::vector<Record>& items, Encode encode) {
  // Starting from an explicit array makes an empty vector encode as []; a default-constructed
  // value would stay null.
  json list = json::array();
  for (const Record& item : items) list.push_back(encode(item));
  return list;
}

// ---- Registration helpers ----

// A POST route that parses its body first. With `object_required`, a body
// that is not a JSON object is answered with invalid_argument "bad json".
void PostParsed(httplib::Server& server, const char* path, bool object_required,
                BodyHandler handler) {
  // The server runs handlers on its worker threads, so one stored handler may be called for
  // several requests at once. Handlers therefore keep per-request data in locals and capture only
  // the runtime pointer and copies of options that they do not change.
  server.Post(
      path,
      httplib::Server::Handler([object_required, handler = std::move(handler)](
                                   const httplib::Request& request, httplib::Response& response) {
        const json body = ParseKrRequestBody(request.body);
        // Bad syntax and too deep nesting arrive here as a discarded value, which is not an
        // object. For the body "[1]", a route with object_required answers 400 "bad json"; a route
        // without it calls the handler, whose first key read throws type error 306.
        if (object_required && !body.is_object()) {
          WriteKrErrorResponse(
              response, KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, "bad json"));
          return;
        }
        handler(body, response);
      }));
}

void RegisterHealth(httplib::Server& server, IKnowledgeRuntime* runtime,
                    const KrHttpRouteOptions& options) {
  // The options are copied into the handler, so the caller's object may go away after
  // registration. The reply is flat, without the "value" envelope of the other routes.
  server.Get("/health", httplib::Server::Handler([runtime, options](const httplib::Request&,
                                                                    httplib::Response& response) {
               json reply = json::object();
               reply["ok"] = true;
               // A null runtime is tolerated here and reported as version 0, so the health check
               // can answer without one.
               reply["abi_version"] = runtime ? runtime->AbiVersion() : 0;
               reply["service"] = options.service_name;
               response.set_content(DumpKrJson(reply), "application/json");
             }));
}

void RegisterBaseRoutes(httplib::Server& server, IKnowledgeRuntime* runtime) {
  // Registered directly and not through PostParsed: the body is never looked at, so an empty or
  // malformed one does not matter.
  server.Post("/v1/ensure_schema", httplib::Server::Handler([runtime](const httplib::Request&,
                                                                      httplib::Response& response) {
                ReplyEmpty(response, runtime->EnsureSchema());
              }));

  PostParsed(server, "/v1/bases", true, [runtime](const json& body, httplib::Response& response) {
    CreateBaseRequest request;
    request.principal = ReadPrincipal(body);
    request.name = StringKey(body, "name");
    request.description = StringKey(body, "description");
    // The request's own initial value serves as the fallback, so an absent key leaves the record's
    // default in place.
    request.visibility = StringKey(body, "visibility", request.visibility);
    request.embedding_model_id = StringKey(body, "embedding_model_id");
    // Creation takes the new base's identifier from "id" alone; update and delete also accept
    // "knowledge_base_id" through BaseIdKey. When absent, an empty string goes to the runtime.
    request.knowledge_base_id = StringKey(body, "id");
    Reply(response, runtime->CreateBase(request), KnowledgeBaseToJson);
  });

  PostParsed(server, "/v1/bases/update", true,
             [runtime](const json& body, httplib::Response& response) {
               UpdateBaseRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = BaseIdKey(body);
               request.name = StringKey(body, "name");
               request.description = StringKey(body, "description");
               // Unlike creation, there is no default visibility here, so a caller who leaves the
               // key out does not send one by accident. For all three text members, an absent key
               // and "" look the same to the runtime.
               request.visibility = StringKey(body, "visibility");
               Reply(response, runtime->UpdateBase(request), KnowledgeBaseToJson);
             });

  PostParsed(
      server, "/v1/bases/delete", true, [runtime](const json& body, httplib::Response& response) {
        DeleteBaseRequest request;
        request.principal = ReadPrincipal(body);
        request.knowledge_base_id = BaseIdKey(body);
        // The result carries no value, so it is checked by hand and the reply is built from the
        // request. The identifier echoed is the one BaseIdKey settled on, whichever key supplied
        // it.
        KnowledgeStatusOr<void> result = runtime->DeleteBase(request);
        if (!result.ok()) {
          WriteKrErrorResponse(response, result.error);
          return;
        }
        WriteKrOkResponse(
            response, json{{"deleted", true}, {"knowledge_base_id", request.knowledge_base_id}});
      });

  // The keys are all optional, but the body still has to be an object: {} lists with the default
  // principal, while an empty body throws in ReadPrincipal.
  PostParsed(
      server, "/v1/bases/list", false, [runtime](const json& body, httplib::Response& response) {
        ListBasesRequest request;
        request.principal = ReadPrincipal(body);
        request.include_inactive = BoolKey(body, "include_inactive", false);
        Reply(response, runtime->ListBases(request), [](const std::vector<KnowledgeBase>& bases) {
          return ListToJson(bases, KnowledgeBaseToJson);
        });
      });

  PostParsed(server, "/v1/bases/get", false,
             [runtime](const json& body, httplib::Response& response) {
               const Principal principal = ReadPrincipal(body);
               // Only "knowledge_base_id" is read here; a body with just "id" looks up an empty
               // identifier.
               const std::string id = StringKey(body, "knowledge_base_id");
               Reply(response, runtime->GetBase(id, principal), KnowledgeBaseToJson);
             });
}

void RegisterSourceRoutes(httplib::Server& server, IKnowledgeRuntime* runtime) {
  PostParsed(server, "/v1/sources", false,
             [runtime](const json& body, httplib::Response& response) {
               RegisterSourceRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = StringKey(body, "knowledge_base_id");
               request.name = StringKey(body, "name");
               request.type = StringKey(body, "type", request.type);
               request.mode = StringKey(body, "mode", request.mode);
               // The connector settings must be JSON text inside a string; a nested object under
               // this key throws. The text itself is not parsed here.
               request.connector_json = StringKey(body, "connector_json");
               request.source_id = StringKey(body, "id");
               Reply(response, runtime->RegisterSource(request), KnowledgeSourceToJson);
             });

  PostParsed(server, "/v1/sources/list", false,
             [runtime](const json& body, httplib::Response& response) {
               ListSourcesRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = StringKey(body, "knowledge_base_id");
               request.include_inactive = BoolKey(body, "include_inactive", false);
               Reply(response, runtime->ListSources(request),
                     [](const std::vector<KnowledgeSource>& sources) {
                       return ListToJson(sources, KnowledgeSourceToJson);
                     });
             });
}

}  // namespace

// Decodes only, and has external linkage so that other files can call it. It does not set
// confine_path_to_roots or the root lists, so a caller that takes requests from outside must set
// them before IngestFile, as the ingest route does.
IngestFileRequest ReadIngestRequest(const nlohmann::json& body) {
  IngestFileRequest request;
  request.principal = ReadPrincipal(body);
  request.knowledge_base_id = StringKey(body, "knowledge_base_id");
  request.path = StringKey(body, "path");
  request.title = StringKey(body, "title");
  request.mime = StringKey(body, "mime");
  request.source_name = StringKey(body, "source_name");
  request.content_base64 = StringKey(body, "content_base64");
  request.content_override = StringKey(body, "content");
  // "content_override" wins whenever it is present, even when empty: {"content": "a",
  // "content_override": ""} ends with an empty override. "content" has already been read by then,
  // so it must be a string in either case.
  if (Has(body, "content_override")) request.content_override = StringKey(body, "content_override");
  // A file name stands in for the path only when the path is absent or empty. "filename" beats
  // "file_name" by presence, not by content: {"file_name": "a.txt", "filename": ""} leaves the
  // path empty.
  if (request.path.empty()) {
    std::string name = StringKey(body, "file_name");
    if (Has(body, "filename")) name = StringKey(body, "filename");
    if (!name.empty()) request.path = std::move(name);
  }
  return request;
}

namespace {

void RegisterIngestRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                          const KrHttpRouteOptions& options) {
  // The skip flags are tested once, at registration. Changing the options later neither adds nor
  // removes a route.
  if (!options.skip_ingest_route) {
    PostParsed(server, "/v1/ingest", false,
               [runtime, roots = options.ingest_roots, shared = options.shared_roots](
                   const json& body, httplib::Response& response) {
                 IngestFileRequest request = ReadIngestRequest(body);
                 // The confinement flag and both root lists are assigned after decoding and come
                 // from the server's options alone, so no key of the body can change them. Keep
                 // this block between ReadIngestRequest and IngestFile.
                 request.confine_path_to_roots = true;
                 request.path_roots = roots;
                 request.shared_path_roots = shared;
                 Reply(response, runtime->IngestFile(request), IngestJobToJson);
               });
  }

  if (!options.skip_jobs_get_route) {
    PostParsed(server, "/v1/jobs/get", false,
               [runtime](const json& body, httplib::Response& response) {
                 const Principal principal = ReadPrincipal(body);
                 const std::string id = StringKey(body, "job_id");
                 Reply(response, runtime->GetJob(id, principal), IngestJobToJson);
               });
  }

  PostParsed(server, "/v1/reingest", false,
             [runtime](const json& body, httplib::Response& response) {
               const Principal principal = ReadPrincipal(body);
               const std::string id = StringKey(body, "document_id");
               // Reingesting answers with a job record, encoded as for /v1/ingest, and not with
               // the document.
               Reply(response, runtime->Reingest(id, principal), IngestJobToJson);
             });

  PostParsed(server, "/v1/documents/list", false,
             [runtime](const json& body, httplib::Response& response) {
               ListDocumentsRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = StringKey(body, "knowledge_base_id");
               Reply(response, runtime->ListDocuments(request),
                     [](const std::vector<DocumentInfo>& documents) {
                       return ListToJson(documents, DocumentInfoToJson);
                     });
             });

  PostParsed(
      server, "/v1/chunks/list", false, [runtime](const json& body, httplib::Response& response) {
        ListChunksRequest request;
        request.principal = ReadPrincipal(body);
        request.document_id = StringKey(body, "document_id");
        Reply(response, runtime->ListChunks(request), [](const std::vector<ChunkInfo>& chunks) {
          return ListToJson(chunks, ChunkInfoToJson);
        });
      });
}

// Most fallbacks are named here and override whatever the record starts with. Ranges are not
// checked at this point: a top_k of 0 or -1 is passed on as given, and 2.7 becomes 2.
RetrieveRequest ReadRetrieveRequest(const json& body) {
  RetrieveRequest request;
  request.principal = ReadPrincipal(body);
  request.query = StringKey(body, "query");
  // An absent key, null and [] all give an empty list, so the runtime cannot tell them apart.
  request.knowledge_base_ids = IdListKey(body, "knowledge_base_ids");
  // "R1" replaces an absent key only; an explicit empty string is passed on as it is.
  request.strategy = StringKey(body, "strategy", "R1");
  request.top_k = IntKey(body, "top_k", kDefaultRetrieveTopK);
  request.max_chars_per_hit = IntKey(body, "max_chars_per_hit", kDefaultMaxCharsPerHit);
  request.max_total_chars = IntKey(body, "max_total_chars", kDefaultMaxTotalChars);
  request.min_score = DoubleKey(body, "min_score", 0.0);
  request.include_context = BoolKey(body, "include_context", true);
  request.include_trace = BoolKey(body, "include_trace", true);
  request.rerank_candidates = IntKey(body, "rerank_candidates", 0);
  return request;
}

void RegisterRetrievalRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                             const KrHttpRouteOptions& options) {
  PostParsed(
      server, "/v1/retrieve", false, [runtime](const json& body, httplib::Response& response) {
        Reply(response, runtime->Retrieve(ReadRetrieveRequest(body)), RetrieveResponseToJson);
      });

  PostParsed(server, "/v1/objects/get", false,
             [runtime](const json& body, httplib::Response& response) {
               GetObjectRequest request;
               request.principal = ReadPrincipal(body);
               request.object_id = StringKey(body, "object_id");
               Reply(response, runtime->GetObject(request), KnowledgeObjectToJson);
             });

  if (!options.skip_metrics_route) {
    server.Post("/v1/metrics", httplib::Server::Handler(
                                   [runtime](const httplib::Request&, httplib::Response& response) {
                                     // Metrics() returns its value directly and not as a status
                                     // result, so there is no error branch; no body is parsed
                                     // either.
                                     WriteKrOkResponse(response, runtime->Metrics());
                                   }));
  }

  PostParsed(server, "/v1/documents/delete", false,
             [runtime](const json& body, httplib::Response& response) {
               const Principal principal = ReadPrincipal(body);
               const std::string id = StringKey(body, "document_id");
               // Success is an empty object; the document's identifier is not echoed, unlike in
               // base deletion.
               ReplyEmpty(response, runtime->DeleteDocument(id, principal));
             });
}

// A pack path named over HTTP must resolve (symbolic links followed as far
// as they exist) under the requesting tenant's folder of one of the
// server's pack roots, or under a shared root. An empty path is the
// runtime's own choice and passes.
bool PackPathAllowed(const std::string& path, const KrHttpRouteOptions& options,
                     const std::string& tenant_id) {
  if (path.empty()) return true;
  // The path is resolved before it is compared. Comparing the text as sent would accept a link
  // that sits under an allowed folder but leads elsewhere.
  return PathUnderTenantRoots(ResolveHostPath(path), options.pack_roots, options.shared_roots,
                              tenant_id);
}

// The message names neither the path nor the roots, so the server's layout is not disclosed. Its
// code is not kInternal, so WriteKrErrorResponse sends the text unchanged.
void RejectPackPath(httplib::Response& response) {
  WriteKrErrorResponse(response, KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument,
                                                      "path outside the server's roots", false));
}

void RegisterPackRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                        const KrHttpRouteOptions& options) {
  PostParsed(server, "/v1/packs/export", false,
             [runtime, options](const json& body, httplib::Response& response) {
               ExportPackRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = StringKey(body, "knowledge_base_id");
               request.output_dir = StringKey(body, "output_dir");
               request.output_zip = StringKey(body, "output_zip");
               request.pack_id = StringKey(body, "pack_id");
               request.revision = Int64Key(body, "revision", 0);
               // A reference is enough because the request outlives both checks. The tenant is the
               // one named in the body's principal, or the default principal's when that is
               // absent.
               const std::string& tenant = request.principal.tenant_id;
               // Both outputs are checked before the runtime is called, so a good output_dir does
               // not rescue a bad output_zip and nothing is exported in that case. An output left
               // empty passes.
               if (!PackPathAllowed(request.output_dir, options, tenant) ||
                   !PackPathAllowed(request.output_zip, options, tenant)) {
                 return RejectPackPath(response);
               }
               Reply(response, runtime->ExportPack(request), ExportPackResultToJson);
             });

  PostParsed(server, "/v1/packs/import", false,
             [runtime, options](const json& body, httplib::Response& response) {
               ImportPackRequest request;
               request.principal = ReadPrincipal(body);
               request.knowledge_base_id = StringKey(body, "knowledge_base_id");
               request.pack_dir = StringKey(body, "pack_dir");
               // An absent policy keeps the record's own default, while resume and
               // max_new_documents below take the fallbacks written here, true and 0.
               request.conflict_policy =
                   StringKey(body, "conflict_policy", request.conflict_policy);
               request.resume = BoolKey(body, "resume", true);
               request.max_new_documents = IntKey(body, "max_new_documents", 0);
               // This has to come before ImportPack, which receives the path as sent and not the
               // resolved form used for the check.
               if (!PackPathAllowed(request.pack_dir, options, request.principal.tenant_id)) {
                 return RejectPackPath(response);
               }
               Reply(response, runtime->ImportPack(request), ImportPackResultToJson);
             });

  PostParsed(server, "/v1/sync/status", false,
             [runtime](const json& body, httplib::Response& response) {
               const Principal principal = ReadPrincipal(body);
               const std::string id = StringKey(body, "knowledge_base_id");
               Reply(response, runtime->GetSyncStatus(id, principal), SyncStatusToJson);
             });
}

}  // namespace

// Call this before the server starts listening, since the server's handler lists are not guarded
// against concurrent registration. The runtime is kept as a raw pointer, so it must outlive
// request handling, and it must not be null for any route but /health. The options are copied
// where needed and may be destroyed afterwards. The registered paths are distinct, so the order of
// the calls below does not matter.
void RegisterKrHttpRoutes(httplib::Server& server, IKnowledgeRuntime* runtime,
                          const KrHttpRouteOptions& options) {
  RegisterHealth(server, runtime, options);
  RegisterBaseRoutes(server, runtime);
  RegisterSourceRoutes(server, runtime);
  RegisterIngestRoutes(server, runtime, options);
  RegisterRetrievalRoutes(server, runtime, options);
  RegisterPackRoutes(server, runtime, options);
}

}  // namespace vexa::modules::knowledge
