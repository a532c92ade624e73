// Pieces of the knowledge HTTP protocol that the route handlers, the
// ingest-queue server and the HTTP client runtime share: the principal's JSON
// form, the reply envelopes and how request and reply bodies are read and
// written.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_PROTOCOL_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_PROTOCOL_H_

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/records.h"

namespace vexa::modules::knowledge {

// Bodies nested deeper than this are refused as if they were not JSON: the
// document model of a deeply nested text costs far more memory than the text.
inline constexpr int kKrMaxJsonDepth = 64;

// The request body as one JSON value. A syntax error, an empty body or a
// nesting deeper than kKrMaxJsonDepth gives a discarded value (not an object).
nlohmann::json ParseKrRequestBody(const std::string& body);

// Compact text with raw UTF-8 and sorted keys. Invalid UTF-8 in a string is
// written as U+FFFD, so one bad stored byte cannot make a reply unwritable.
std::string DumpKrJson(const nlohmann::json& value);

// {"tenant_id", "user_id", "roles"} read from an object: the strings default
// to empty; "roles" counts only when it is an array, whose elements must all
// be strings. Throws the JSON library's type error for a value that is not an
// object or a key of the wrong type.
Principal PrincipalFromJson(const nlohmann::json& value);

// All three keys, "roles" always an array.
nlohmann::json PrincipalToJson(const Principal& principal);

// {"ok": false, "code": <code name>, "message", "retryable"}; details are not sent.
nlohmann::json KnowledgeErrorToJson(const KnowledgeError& error);

// Status 400 and the error object.
void WriteKrErrorResponse(httplib::Response& response, const KnowledgeError& error);

// {"ok": true, "value": value}; the status is left to the library (200).
void WriteKrOkResponse(httplib::Response& response, nlohmann::json value);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_KR_HTTP_PROTOCOL_H_
