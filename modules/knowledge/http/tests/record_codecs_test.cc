// The JSON forms of the protocol's records, checked as the exact texts a
// peer receives and as what the reading side makes of the texts it may get.
#include "vexa/modules/knowledge/http/record_codecs.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/http/kr_http_protocol.h"

namespace vexa::modules::knowledge {
namespace {

using nlohmann::json;

// The id of the JSON library's type error that `read` throws; 0 for none.
int TypeErrorId(const std::function<void()>& read) {
  // Catches type errors only. A parse error or other JSON exception leaves the function, so
  // malformed text in a case fails the test instead of passing for a refused type.
  try {
    read();
  } catch (const json::type_error& error) {
    return error.id;
  }
  return 0;
}

TEST(RecordCodecs, EmptyKnowledgeBaseHasAllTenKeysInByteOrder) {
  // The comparison is on the whole text, so a key that is added, dropped or renamed fails here.
  // The writer emits the record's own values: visibility stays empty, although the reader fills in
  // "private" when the key is absent.
  EXPECT_EQ(DumpKrJson(KnowledgeBaseToJson(KnowledgeBase())),
            R"({"created_at_ms":0,"created_by":"","description":"","embedding_model_id":"",)"
            R"("id":"","name":"","status":"","tenant_id":"","updated_at_ms":0,"visibility":""})");
}

TEST(RecordCodecs, DocumentAndChunkWriteTheirOwnIdentifierAsId) {
  // The writers rename the record's own identifier: `document_id` of a document and `chunk_id` of
  // a chunk both go out as "id". A chunk keeps "document_id" too, because there it refers to the
  // parent.
  DocumentInfo document;
  document.document_id = "doc_1";
  document.knowledge_base_id = "kb_1";
  document.title = "Übersicht";
  document.byte_size = 42;
  document.chunk_count = 3;
  EXPECT_EQ(DumpKrJson(DocumentInfoToJson(document)),
            R"({"byte_size":42,"chunk_count":3,"content_hash":"","created_at_ms":0,"error":"",)"
            R"("id":"doc_1","knowledge_base_id":"kb_1","mime":"","status":"",)"
            R"("title":"Übersicht","updated_at_ms":0,"uri":""})");

  ChunkInfo chunk;
  chunk.chunk_id = "ch_1";
  chunk.document_id = "doc_1";
  chunk.text = "hello";
  chunk.char_count = 5;
  EXPECT_EQ(DumpKrJson(ChunkInfoToJson(chunk)),
            R"({"char_count":5,"document_id":"doc_1","id":"ch_1","ordinal":0,)"
            R"("section_path":"","semantic_type":"","text":"hello"})");
}

TEST(RecordCodecs, ChunkRegionsAreWrittenOnlyWhenPresentWithFloatsWidened) {
  ChunkInfo chunk;
  OcrRegionInfo region;
  region.text = "Name";
  region.left = 1.5f;
  region.top = 2.0f;
  region.right = 10.25f;
  region.bottom = 20.0f;
  // 0.9 has no exact float form. Widened to double, the stored value prints as 0.8999999761581421,
  // while 1.5 and 10.25 are exact and print unchanged.
  region.confidence = 0.9f;
  region.image_index = 1;
  // Two regions, so that the checks on index 1 prove the list is walked past its first element.
  chunk.ocr_regions = {region, region};
  const json written = ChunkInfoToJson(chunk);
  ASSERT_TRUE(written["ocr_regions"].is_array());
  ASSERT_EQ(written["ocr_regions"].size(), 2u);
  EXPECT_EQ(DumpKrJson(written["ocr_regions"][1]),
            R"({"bottom":20.0,"confidence":0.8999999761581421,"image_index":1,"left":1.5,)"
            R"("right":10.25,"text":"Name","top":2.0})");

  // Every float fits a double exactly, so narrowing the widened number gives back the same float
  // and equality needs no tolerance.
  const ChunkInfo read = ChunkInfoFromJson(written);
  ASSERT_EQ(read.ocr_regions.size(), 2u);
  EXPECT_EQ(read.ocr_regions[1].confidence, 0.9f);
  EXPECT_EQ(read.ocr_regions[1].image_index, 1);
}

TEST(RecordCodecs, DoublesKeepTheirFormAndNonFiniteScoresBecomeNull) {
  IngestJob job;
  job.progress = 1.0;
  // The search text includes ".0" and the comma after it, so a progress written as the integer 1
  // would not match.
  EXPECT_NE(DumpKrJson(IngestJobToJson(job)).find(R"("progress":1.0,)"), std::string::npos);

  Evidence evidence;
  // JSON has no NaN. The writer emits null, and the reader then sees a key that is present with
  // the wrong type, so its default does not apply and error 302 is thrown. Such a record can be
  // written but not read back.
  evidence.score = std::numeric_limits<double>::quiet_NaN();
  const std::string text = DumpKrJson(EvidenceToJson(evidence));
  EXPECT_NE(text.find(R"("score":null)"), std::string::npos);
  EXPECT_EQ(TypeErrorId([&] { EvidenceFromJson(json::parse(text)); }), 302);

  KnowledgeObject object;
  object.quality_score = std::numeric_limits<double>::infinity();
  EXPECT_NE(DumpKrJson(KnowledgeObjectToJson(object)).find(R"("quality_score":null)"),
            std::string::npos);
}

TEST(RecordCodecs, SixtyFourBitIntegersBeyondDoublePrecisionRoundTripExactly) {
  // The value is 9007199254740993. A detour through double on either side would round it to
  // 9007199254740992, which both the text check and the read check would notice.
  const int64_t big = (int64_t{1} << 53) + 1;  // not representable as a double
  KnowledgeBase base;
  base.created_at_ms = big;
  base.updated_at_ms = std::numeric_limits<int64_t>::min();
  const std::string text = DumpKrJson(KnowledgeBaseToJson(base));
  EXPECT_NE(text.find(R"("created_at_ms":9007199254740993,)"), std::string::npos);
  const KnowledgeBase read = KnowledgeBaseFromJson(json::parse(text));
  EXPECT_EQ(read.created_at_ms, big);
  EXPECT_EQ(read.updated_at_ms, std::numeric_limits<int64_t>::min());

  // The largest int64 is the other end of the range. Rounded to a double it would become 2^63, one
  // more than the type can hold.
  ImportPackResult result;
  result.applied_revision = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ImportPackResultFromJson(json::parse(DumpKrJson(ImportPackResultToJson(result))))
                .applied_revision,
            std::numeric_limits<int64_t>::max());
}

TEST(RecordCodecs, ReadersGiveTheProtocolDefaultsForAnEmptyObject) {
  // These defaults belong to the readers and cover absent keys only. A key that is present with
  // null is a type error, as the scalar cases below show.
  const json empty = json::object();
  const KnowledgeSource source = KnowledgeSourceFromJson(empty);
  EXPECT_EQ(source.type, "DOCUMENT");
  EXPECT_EQ(source.mode, "INDEXED");
  EXPECT_EQ(source.status, "active");
  EXPECT_EQ(source.version, 1);
  EXPECT_EQ(source.id, "");
  EXPECT_EQ(source.connector_json, "");
  EXPECT_EQ(KnowledgeBaseFromJson(empty).visibility, "private");
  EXPECT_EQ(KnowledgeObjectFromJson(empty).revision, 1);
  const RetrieveResponse response = RetrieveResponseFromJson(empty);
  EXPECT_TRUE(response.evidence.empty());
  EXPECT_EQ(response.trace.returned, 0);
  EXPECT_FALSE(response.trace.adequacy_ok);
}

TEST(RecordCodecs, ChunkCharCountDefaultsToTheByteLengthOfItsText) {
  // "é" takes two bytes in UTF-8, so the five characters of "héllo" count as 6. The next check
  // shows that a count given in the JSON wins, even when it disagrees with the text.
  EXPECT_EQ(ChunkInfoFromJson(json::parse(R"({"text":"héllo"})")).char_count, 6);
  EXPECT_EQ(ChunkInfoFromJson(json::parse(R"({"text":"héllo","char_count":2})")).char_count, 2);
  // Regions must come as an array. An object in their place is skipped without an error, unlike
  // "evidence", whose object form is read value by value.
  EXPECT_TRUE(
      ChunkInfoFromJson(json::parse(R"({"ocr_regions":{"a":{"text":"x"}}})")).ocr_regions.empty());
}

struct ScalarCase {
  const char* name;
  // May hold its own expectations on the value read. The loop below checks only which type error,
  // if any, comes out of it.
  std::function<void()> read;
  int type_error;  // 0: the read succeeds
};

TEST(RecordCodecs, ScalarKeysConvertByTheirFieldType) {
  // Two error ids recur here: 302 means a value has the wrong type for its field, 306 means a key
  // was looked up in something that is not an object.
  const ScalarCase cases[] = {
      {"int32 takes true",
       [] { EXPECT_EQ(KnowledgeSourceFromJson(json::parse(R"({"version":true})")).version, 1); },
       0},
      {"int32 cuts a fraction",
       [] { EXPECT_EQ(IngestJobFromJson(json::parse(R"({"chunk_count":2.9})")).chunk_count, 2); },
       0},
      {"int64 cuts a fraction",
       [] { EXPECT_EQ(SyncStatusFromJson(json::parse(R"({"revision":7.8})")).revision, 7); }, 0},
      {"int32 stops at its limits",
       [] {
         // Converting a floating-point number outside the integer's range is undefined in C++, so
         // the reader has to clamp before it casts. 3e36 is far above the int32 maximum of
         // 2147483647 and ends up there.
         EXPECT_EQ(IngestJobFromJson(json::parse(R"({"chunk_count":3e36})")).chunk_count,
                   std::numeric_limits<int32_t>::max());
         EXPECT_EQ(ChunkInfoFromJson(json::parse(R"({"ordinal":-3e36})")).ordinal,
                   std::numeric_limits<int32_t>::min());
       },
       0},
      {"int64 stops at its limits",
       [] {
         EXPECT_EQ(SyncStatusFromJson(json::parse(R"({"revision":1e300})")).revision,
                   std::numeric_limits<int64_t>::max());
       },
       0},
      {"region numbers stop at their type's limits",
       [] {
         // 1e300 is far beyond the largest float, about 3.4e38. Clamping keeps the coordinate
         // finite; an infinity would be written as null the next time the region is sent.
         const ChunkInfo chunk = ChunkInfoFromJson(
             json::parse(R"({"ocr_regions":[{"left":1e300,"bottom":-1e300,"image_index":1e20}]})"));
         // This assertion leaves only the lambda when it fails, which is enough to protect the
         // indexing below it.
         ASSERT_EQ(chunk.ocr_regions.size(), 1u);
         EXPECT_EQ(chunk.ocr_regions[0].left, std::numeric_limits<float>::max());
         // The lower limit is the negated maximum, because `numeric_limits<float>::min()` is the
         // smallest positive normal value.
         EXPECT_EQ(chunk.ocr_regions[0].bottom, -std::numeric_limits<float>::max());
         EXPECT_EQ(chunk.ocr_regions[0].image_index, std::numeric_limits<int32_t>::max());
       },
       0},
      {"int64 refuses a boolean",
       [] { KnowledgeBaseFromJson(json::parse(R"({"created_at_ms":true})")); }, 302},
      {"double refuses a boolean", [] { EvidenceFromJson(json::parse(R"({"score":false})")); },
       302},
      {"string refuses null", [] { KnowledgeSourceFromJson(json::parse(R"({"status":null})")); },
       302},
      {"string refuses a number", [] { KnowledgeBaseFromJson(json::parse(R"({"name":5})")); }, 302},
      {"bool refuses a number", [] { IngestJobFromJson(json::parse(R"({"idempotent_hit":1})")); },
       302},
      {"a record must be an object", [] { KnowledgeBaseFromJson(json::parse("[]")); }, 306},
      {"null is not a record", [] { ExportPackResultFromJson(json()); }, 306},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeErrorId(c.read), c.type_error);
  }
}

TEST(RecordCodecs, ListKeysAcceptArraysObjectsSingleValuesAndNull) {
  struct Case {
    // Raw JSON text, pasted in as the value of the key, so a string needs its own quotes.
    const char* reasons;
    std::vector<std::string> expected;
    int type_error;
  };
  // A lone string becomes a list of one, and an object gives its values in key order: "a" comes
  // before "z", hence "first" before "last". One element of the wrong type refuses the whole list.
  const Case cases[] = {
      {"null", {}, 0},
      {R"("no_fts")", {"no_fts"}, 0},
      {R"(["a","b"])", {"a", "b"}, 0},
      {R"({"z":"last","a":"first"})", {"first", "last"}, 0},
      {R"(["a",1])", {}, 302},
      {"7", {}, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons);
    const json value = json::parse(std::string(R"({"degraded_reasons":)") + c.reasons + "}");
    RetrieveResponse response;
    const int error = TypeErrorId([&] { response = RetrieveResponseFromJson(value); });
    EXPECT_EQ(error, c.type_error);
    // When the read throws, the assignment never happens and `response` is still empty, so
    // `expected` counts only for cases that succeed.
    if (error == 0) {
      EXPECT_EQ(response.degraded_reasons, c.expected);
    }
  }
  // The lists inside the trace follow the same rules, shown with one bare string and one array.
  const json trace = json::parse(R"({"trace":{"stages":"fts","subqueries":["q1","q2"]}})");
  const RetrieveResponse with_trace = RetrieveResponseFromJson(trace);
  EXPECT_EQ(with_trace.trace.stages, std::vector<std::string>{"fts"});
  EXPECT_EQ(with_trace.trace.subqueries, (std::vector<std::string>{"q1", "q2"}));
}

TEST(RecordCodecs, EvidenceGivenAsAnObjectIsReadInKeyOrder) {
  const RetrieveResponse response = RetrieveResponseFromJson(json::parse(
      R"({"evidence":{"b":{"chunk_id":"second"},"a":{"chunk_id":"first","score":0.5}}})"));
  // The text names "b" first, but the parsed object is sorted by key, so "a" supplies the first
  // item.
  ASSERT_EQ(response.evidence.size(), 2u);
  EXPECT_EQ(response.evidence[0].chunk_id, "first");
  EXPECT_EQ(response.evidence[0].score, 0.5);
  EXPECT_EQ(response.evidence[1].chunk_id, "second");
  EXPECT_EQ(TypeErrorId([] { RetrieveResponseFromJson(json::parse(R"({"evidence":["x"]})")); }),
            306);
}

TEST(RecordCodecs, TraceIsWrittenAlwaysAndNullTraceFailsToRead) {
  const json written = RetrieveResponseToJson(RetrieveResponse());
  ASSERT_TRUE(written["trace"].is_object());
  // The count pins the trace's key set. A field added to or removed from the written trace has to
  // change this number.
  EXPECT_EQ(written["trace"].size(), 18u);
  EXPECT_TRUE(written["evidence"].is_array());
  // A missing trace gives the defaults, but a null one is looked into as a record and fails.
  EXPECT_EQ(TypeErrorId([] { RetrieveResponseFromJson(json::parse(R"({"trace":null})")); }), 306);
}

TEST(RecordCodecs, InvalidUtf8IsWrittenAsReplacementCharacter) {
  KnowledgeBase base;
  // The byte FF cannot occur anywhere in UTF-8, while the description below starts a three-byte
  // character and stops after two bytes.
  base.name = std::string("bad\xFF") + "name";
  base.description = "cut \xE2\x82";  // ends inside a sequence
  // Building the JSON value does not check the bytes. They matter only when the value is turned
  // into text.
  const json written = KnowledgeBaseToJson(base);
  // The strict check the protocol once used refuses the whole text.
  EXPECT_EQ(TypeErrorId([&] { written.dump(-1, ' ', false, json::error_handler_t::strict); }), 316);
  const std::string text = DumpKrJson(written);
  EXPECT_NE(text.find("\"bad\xEF\xBF\xBDname\""), std::string::npos);
  // The two leftover bytes become one replacement character, not two.
  EXPECT_NE(text.find("\"cut \xEF\xBF\xBD\""), std::string::npos);
  EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
}

// Every writer's keys are the keys its reader looks for: a record filled
// with distinct values comes back the same.
TEST(RecordCodecs, EveryRecordRoundTripsThroughItsText) {
  // Compares texts, so the records need no equality operator. A key the reader does not look for
  // comes back as its default, so a new field is covered only if it is given a non-default value
  // below.
  auto again = [](const json& written, const std::function<json(const json&)>& reread) {
    const json parsed = json::parse(DumpKrJson(written));
    EXPECT_EQ(DumpKrJson(reread(parsed)), DumpKrJson(written));
  };

  KnowledgeBase base{};
  base.id = "kb_1", base.tenant_id = "t", base.name = "n", base.description = "d";
  base.visibility = "tenant", base.embedding_model_id = "m", base.status = "active";
  base.created_at_ms = 1, base.updated_at_ms = 2, base.created_by = "u";
  again(KnowledgeBaseToJson(base),
        [](const json& j) { return KnowledgeBaseToJson(KnowledgeBaseFromJson(j)); });

  // Type, mode, status and version all differ from the reader's defaults of "DOCUMENT", "INDEXED",
  // "active" and 1, so a lost key cannot go unnoticed.
  KnowledgeSource source;
  source.id = "src_1", source.knowledge_base_id = "kb_1", source.tenant_id = "t";
  source.name = "s", source.type = "WEB", source.mode = "REMOTE", source.status = "paused";
  // The connector settings are a string that happens to contain JSON. Its quotes must survive
  // being escaped within the outer text.
  source.connector_json = R"({"url":"http://x"})", source.version = 4;
  again(KnowledgeSourceToJson(source),
        [](const json& j) { return KnowledgeSourceToJson(KnowledgeSourceFromJson(j)); });

  DocumentInfo document;
  document.document_id = "d", document.knowledge_base_id = "kb", document.title = "t";
  document.mime = "text/plain", document.uri = "/x", document.byte_size = 9;
  document.content_hash = "h", document.status = "indexed", document.error = "e";
  document.created_at_ms = 3, document.updated_at_ms = 4, document.chunk_count = 5;
  again(DocumentInfoToJson(document),
        [](const json& j) { return DocumentInfoToJson(DocumentInfoFromJson(j)); });

  IngestJob job;
  job.id = "job", job.tenant_id = "t", job.document_id = "d", job.knowledge_base_id = "kb";
  job.phase = "done", job.progress = 0.25, job.error = "e", job.created_at_ms = 5;
  job.updated_at_ms = 6, job.idempotent_hit = true, job.chunk_count = 7;
  again(IngestJobToJson(job), [](const json& j) { return IngestJobToJson(IngestJobFromJson(j)); });

  KnowledgeObject object;
  object.id = "o", object.knowledge_base_id = "kb", object.source_id = "s";
  object.tenant_id = "t", object.type = "chunk", object.title = "ti", object.text = "tx";
  object.document_id = "d", object.chunk_id = "c", object.revision = 3;
  object.quality_score = 0.75, object.created_at_ms = 8;
  again(KnowledgeObjectToJson(object),
        [](const json& j) { return KnowledgeObjectToJson(KnowledgeObjectFromJson(j)); });

  RetrieveResponse response;
  response.request_id = "ret_1", response.strategy_applied = "R2", response.degraded = true;
  response.degraded_reasons = {"embed_failed"};
  Evidence evidence;
  evidence.object_id = "o", evidence.document_id = "d", evidence.chunk_id = "c";
  evidence.knowledge_base_id = "kb", evidence.title = "t", evidence.text = "x";
  evidence.score = 0.125, evidence.cite = "[1]";
  // The same evidence twice checks that the list keeps its length as well as its fields.
  response.evidence = {evidence, evidence};
  response.context_text = "ctx", response.trace_ref = "traces/ret_1.json";
  response.trace.request_id = "ret_1", response.trace.fts_candidates = 3;
  response.trace.total_ms = 12, response.trace.stages = {"fts", "merge"};
  response.trace.adequacy_ok = true;
  response.embedding_model_id = "hash-stub";
  again(RetrieveResponseToJson(response),
        [](const json& j) { return RetrieveResponseToJson(RetrieveResponseFromJson(j)); });

  SyncStatus sync;
  sync.knowledge_base_id = "kb", sync.revision = 2, sync.last_pack_id = "p", sync.updated_at_ms = 9;
  again(SyncStatusToJson(sync),
        [](const json& j) { return SyncStatusToJson(SyncStatusFromJson(j)); });

  ExportPackResult exported;
  exported.pack_id = "p", exported.revision = 3, exported.document_count = 4;
  exported.manifest_path = "m", exported.zip_path = "z";
  again(ExportPackResultToJson(exported),
        [](const json& j) { return ExportPackResultToJson(ExportPackResultFromJson(j)); });

  // Each number is different, so a reader that mixes up two counters, such as `skipped` and
  // `replaced`, changes the text.
  ImportPackResult imported;
  imported.knowledge_base_id = "kb", imported.applied_revision = 5, imported.imported = 1;
  imported.skipped = 2, imported.replaced = 3, imported.stale_rejected = true;
  imported.incomplete = true, imported.resumed_skipped = 4;
  again(ImportPackResultToJson(imported),
        [](const json& j) { return ImportPackResultToJson(ImportPackResultFromJson(j)); });
}

}  // namespace
}  // namespace vexa::modules::knowledge
