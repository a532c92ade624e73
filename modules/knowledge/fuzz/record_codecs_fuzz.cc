// The request body parser and the record codecs over any bytes: a body that
// parses as an object is read into each record, written, read again and
// written again; the two texts are equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/http/record_codecs.h"

namespace kr = vexa::modules::knowledge;

namespace {

template <typename Read, typename Write>
void RoundTrip(const nlohmann::json& value, Read read, Write write) {
  try {
    const std::string first = kr::DumpKrJson(write(read(value)));
    const std::string second = kr::DumpKrJson(write(read(kr::ParseKrRequestBody(first))));
    if (first != second) std::abort();
  } catch (const nlohmann::json::exception&) {
    // A codec may refuse a value of the wrong type; the routes answer that
    // with 500 and no text. Crashes and mismatches are what is looked for.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json body =
      kr::ParseKrRequestBody(std::string(reinterpret_cast<const char*>(data), size));
  if (!body.is_object()) return 0;
  try {
    (void)kr::PrincipalFromJson(body);
  } catch (const nlohmann::json::exception&) {
    // A principal member of the wrong type is refused like a record's.
  }
  RoundTrip(body, kr::KnowledgeBaseFromJson, kr::KnowledgeBaseToJson);
  RoundTrip(body, kr::KnowledgeSourceFromJson, kr::KnowledgeSourceToJson);
  RoundTrip(body, kr::DocumentInfoFromJson, kr::DocumentInfoToJson);
  RoundTrip(body, kr::ChunkInfoFromJson, kr::ChunkInfoToJson);
  RoundTrip(body, kr::IngestJobFromJson, kr::IngestJobToJson);
  RoundTrip(body, kr::KnowledgeObjectFromJson, kr::KnowledgeObjectToJson);
  RoundTrip(body, kr::EvidenceFromJson, kr::EvidenceToJson);
  RoundTrip(body, kr::RetrievalTraceFromJson, kr::RetrievalTraceToJson);
  RoundTrip(body, kr::RetrieveResponseFromJson, kr::RetrieveResponseToJson);
  RoundTrip(body, kr::SyncStatusFromJson, kr::SyncStatusToJson);
  RoundTrip(body, kr::ExportPackResultFromJson, kr::ExportPackResultToJson);
  RoundTrip(body, kr::ImportPackResultFromJson, kr::ImportPackResultToJson);
  return 0;
}
