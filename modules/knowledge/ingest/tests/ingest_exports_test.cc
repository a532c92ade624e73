// Linked only against libvexa_knowledge_runtime.so: the text utilities, the
// parser, the OCR region selection and the local embedding clients must be
// reachable through the library's exports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/text/chunking.h"
#include "vexa/modules/knowledge/core/text/preprocess.h"
#include "vexa/modules/knowledge/core/text/text_blocks.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge {
namespace {

// A function that the library does not export already stops this program from linking, before any
// expectation runs. The values below are a light check that the calls also work across the library
// boundary.
TEST(IngestExportsTest, FunctionsAndClassesAreReachable) {
  EXPECT_EQ(ParseTextBlocks("# A\nb").size(), 2u);
  EXPECT_TRUE(IsListItemLine("- x"));
  // If no chunk came back, at() would throw and fail the test, where operator[] would read past
  // the end.
  EXPECT_EQ(ChunkText("# A\n\nBody.", ChunkOptions()).at(0).section_path, "A");
  EXPECT_EQ(SplitSentences("a. b").size(), 2u);
  EXPECT_EQ(NormalizeText("a \t b"), "a b");
  PreprocessOptions options;
  // With default options a form feed becomes a rule of three dashes with a blank line on either
  // side.
  EXPECT_EQ(PreprocessForIngest("X\fY", options), "X\n\n---\n\nY");
  EXPECT_EQ(StripHtmlTags("<b>x</b>"), "x");
  EXPECT_EQ(ParseDocumentBytes("t", "a.md", "", nullptr).value.content_type, "text/markdown");
  EXPECT_TRUE(SelectOcrRegionsForChunk({}, "text", 48).empty());

  auto stub = std::make_shared<HashStubEmbeddingClient>(4);
  // There is no primary client, so the request must be answered by the stub; the 4 dimensions come
  // from its constructor argument.
  FallbackEmbeddingClient client(nullptr, stub);
  EmbedRequest request;
  request.text = "abc";
  EXPECT_EQ(client.Embed(request).value.dims, 4);
  EXPECT_STREQ(stub->BackendName(), "hash_stub");
}

}  // namespace
}  // namespace vexa::modules::knowledge
