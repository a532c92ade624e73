// The readers on files that Debian's own tools wrote (python-docx, openpyxl,
// zip, reportlab, qpdf, pango-view), with pdftotext's text as the reference
// for word recall. The files are made by a CTest fixture step before these
// tests run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/document_readers.h"
#include "tests/ingest_test_fixture.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;

const std::string kNoText =
    "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
    "convert to txt/md / content_override";

fs::path FixturePath(const std::string& name) { return fs::path(KR_READER_FIXTURE_DIR) / name; }

// Reads in binary mode so that archives and PDFs arrive byte for byte. A file that cannot be
// opened fails the test but still returns an empty string to the caller.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Decodes the UTF-8 character at i and moves i past it; i must be below text.size(). The bytes E4
// B8 AD give 0x4000 + 0xE00 + 0x2D = 0x4E2D and move i by 3. Continuation bytes are not checked,
// and a sequence cut off by the end of the text falls through to a shorter form, at worst a single
// byte, so i moves forward on every call.
uint32_t NextCodePoint(const std::string& text, size_t& i) {
  const auto byte = [&text](size_t at) {
    // Going through unsigned char prevents sign extension where char is signed; 0xE4 would
    // otherwise become 0xFFFFFFE4 and pass as a four-byte lead.
    return static_cast<uint32_t>(static_cast<unsigned char>(text[at]));
  };
  const uint32_t lead = byte(i);
  size_t length = 1;
  uint32_t cp = lead;
  if (lead >= 0xF0 && i + 3 < text.size()) {
    length = 4;
    cp = ((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
         (byte(i + 3) & 0x3F);
  } else if (lead >= 0xE0 && i + 2 < text.size()) {
    length = 3;
    cp = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  } else if (lead >= 0xC0 && i + 1 < text.size()) {
    length = 2;
    cp = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  }
  i += length;
  return cp;
}

// Covers the main and Extension A ideographs, the compatibility ideographs, and hiragana with
// katakana. Hangul is outside these ranges, so Words gathers it into runs like other letters.
bool IsCjk(uint32_t cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x3040 && cp <= 0x30FF);
}

// Lower-cased runs of letters and digits (any non-ASCII letter counts as a
// letter); each CJK character is a word of its own.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.insert(current);
    current.clear();
  };
  // "Café 42中文" yields café, 42, 中 and 文: the space ends the first run, and each CJK character
  // first closes the run before it.
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const uint32_t cp = NextCodePoint(text, i);
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        current += c;
      } else if (c >= 'A' && c <= 'Z') {
        current += static_cast<char>(c - 'A' + 'a');
      } else {
        flush();
      }
    } else if (IsCjk(cp)) {
      flush();
      words.insert(text.substr(start, i - start));
    } else if (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7 && !(cp >= 0x2000 && cp <= 0x206F) &&
               !(cp >= 0x3000 && cp <= 0x303F) && !(cp >= 0xFF00 && cp <= 0xFF0F)) {
      // The original bytes are kept without case folding, so É and é stay different. The condition
      // above leaves out the signs × and ÷, general and CJK punctuation and the first full-width
      // signs; these end a word, as does anything from 0x80 to 0xBF.
      current += text.substr(start, i - start);
    } else {
      flush();
    }
  }
  // Without this, a word that runs to the end of the text would be lost.
  flush();
  return words;
}

// Gives the share of distinct reference words that also occur in our text. Order, repeats and
// extra words of ours do not count. With 10 reference words and 9 found the result is 0.9, just
// enough for the test below.
double Recall(const std::string& ours, const std::string& reference) {
  const std::set<std::string> want = Words(reference);
  const std::set<std::string> got = Words(ours);
  // An empty reference scores zero, so an empty or unreadable reference file fails the threshold
  // instead of dividing by zero.
  if (want.empty()) return 0.0;
  size_t found = 0;
  for (const std::string& word : want) found += got.count(word);
  return static_cast<double>(found) / static_cast<double>(want.size());
}

TEST(ToolFixturesTest, PdfWordRecallAgainstPdftotext) {
  struct Case {
    const char* file;
    const char* parser;
  };
  // The expected parser name is part of each case, so good text that came by another decoding
  // route still fails.
  const std::vector<Case> cases = {
      {"helvetica.pdf", "pdf_native"},           {"dejavu.pdf", "pdf_native_tounicode"},
      {"qpdf_objstreams.pdf", "pdf_native"},     {"pango_latin.pdf", "pdf_native_tounicode"},
      {"pango_cjk.pdf", "pdf_native_tounicode"},
  };
  for (const Case& c : cases) {
    auto result = ParseDocumentBytes(ReadFixture(c.file), c.file, "", nullptr);
    ASSERT_TRUE(result.ok()) << c.file << ": " << result.error.message;
    EXPECT_EQ(result.value.parser, c.parser) << c.file;
    // The reference sits beside the PDF with .txt appended to the full name, as in
    // helvetica.pdf.txt.
    const double recall = Recall(result.value.text, ReadFixture(std::string(c.file) + ".txt"));
    std::printf("recall %-22s %.3f\n", c.file, recall);
    EXPECT_GE(recall, 0.9) << c.file << "\n" << result.value.text;
  }
}

// Only the encrypted file has to be refused, and with this exact message; the ASCII85 file has to
// parse.
TEST(ToolFixturesTest, RefusedPdfs) {
  auto encrypted = ParseDocumentBytes(ReadFixture("qpdf_encrypted.pdf"), "x.pdf", "", nullptr);
  EXPECT_EQ(
      encrypted.error.message,
      "pdf: encrypted documents are not supported; export unlocked PDF or use content_override");
  // ASCII85 over Flate, reportlab's default, is decoded like any chain.
  auto a85 = ParseDocumentBytes(ReadFixture("ascii85.pdf"), "x.pdf", "", nullptr);
  ASSERT_TRUE(a85.ok()) << a85.error.message;
  EXPECT_NE(a85.value.text.find("harbour pilots reported northerly gales"), std::string::npos)
      << a85.value.text;
}

TEST(ToolFixturesTest, OfficeFiles) {
  auto docx = ParseDocumentBytes(ReadFixture("features.docx"), "features.docx", "", nullptr);
  ASSERT_TRUE(docx.ok()) << docx.error.message;
  EXPECT_EQ(docx.value.parser, "docx_native");
  const std::string& text = docx.value.text;
  EXPECT_NE(text.find("Zephyrine inventory\n"), std::string::npos);
  EXPECT_NE(text.find("bold normal\n"), std::string::npos);  // the lone space run survives
  EXPECT_NE(text.find("before tab\tafter tab\nafter break\n"), std::string::npos);
  EXPECT_NE(text.find("Quillwort\nSaxifrage\n\nBladderwrack\nSamphire\n\n"), std::string::npos)
      << text;

  const std::string xlsx_bytes = ReadFixture("features.xlsx");
  // The second round passes no file name, so the workbook has to be recognised from its bytes
  // alone and give the same text.
  for (const std::string name : {"features.xlsx", ""}) {
    auto xlsx = ParseDocumentBytes(xlsx_bytes, name, "", nullptr);
    ASSERT_TRUE(xlsx.ok()) << name << ": " << xlsx.error.message;
    EXPECT_EQ(xlsx.value.parser, "xlsx_native");
    // Comparing the whole text fixes the layout: a heading for each sheet, its first row as the
    // table header, and a separator line even when no rows follow, as in Crew.
    EXPECT_EQ(xlsx.value.text,
              "## Ledger\n\n| Item | Qty | Paid |\n| --- | --- | --- |\n| Marmalade | 42 | TRUE |\n"
              "| Linseed | 17 | FALSE |\n| Astrolabe | 1.5 | TRUE |\n\n"
              "## Crew\n\n| Quartermaster | Boatswain |\n| --- | --- |\n\n");
  }

  // Calls the docx reader directly. Both archives hold entries that cannot be opened, and both
  // must end in the same error rather than in empty text.
  for (const char* name : {"encrypted.docx", "bzip2.docx"}) {
    auto refused = ParseDocx(ReadFixture(name));
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(refused.error.message, "zip: cannot open entry") << name;
  }
}

TEST(ToolFixturesTest, IngestedAndRetrieved) {
  struct Case {
    const char* file;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"features.docx", "Bladderwrack"},
      {"features.xlsx", "Astrolabe"},
      {"helvetica.pdf", "Skerryvore"},
      {"dejavu.pdf", "kedgeree"},
  };
  // One fixture serves all cases, so documents pile up and each query also searches those ingested
  // earlier.
  ingest_testing::IngestFixture fx;
  for (const Case& c : cases) {
    IngestFileRequest request = fx.Request();
    request.path = FixturePath(c.file).string();
    auto job = fx.runtime().IngestFile(request);
    ASSERT_TRUE(job.ok()) << c.file << ": " << job.error.message;
    EXPECT_EQ(job.value.phase, "succeeded") << c.file;

    RetrieveRequest query;
    query.principal = fx.owner();
    query.knowledge_base_ids = {fx.base_id()};
    query.query = c.query;
    auto found = fx.runtime().Retrieve(query);
    ASSERT_TRUE(found.ok()) << found.error.message;
    bool hit = false;
    for (const Evidence& evidence : found.value.evidence) {
      // One piece of evidence must both belong to the document just ingested and contain the query
      // word; evidence from other documents is allowed.
      hit = hit || (evidence.document_id == job.value.document_id &&
                    evidence.text.find(c.query) != std::string::npos);
    }
    EXPECT_TRUE(hit) << c.file << " / " << c.query;
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
