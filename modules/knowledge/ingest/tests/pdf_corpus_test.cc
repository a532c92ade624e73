// The PDF reader on files that real producers wrote at test time (pdfTeX,
// groff through Ghostscript, LibreOffice, cairo, reportlab, img2pdf scans;
// tests/tools/make_pdf_corpus.py): the unique words of each file's
// reference text (pdftotext -layout, or the words a scan shows) must be
// found in the parsed text. Scans go through the stand-in OCR program with
// Tesseract.
#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ocr_test_support.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"

namespace vexa::modules::knowledge {
namespace {

// The name is the stem of the .pdf and .ref.txt files, the tag looked up in missing.txt and the
// test's name, so it may hold only letters, digits and underscores.
struct CorpusFile {
  const char* name;
  // Least share of the distinct reference words that must be found, from 0 to 1. The bound itself
  // passes: 19 of 20 words meets 0.95.
  double min_recall;
  // Compared with the start of the parser name, so "pdf_native" also accepts "pdf_native+ocr", but
  // not the other way round.
  const char* parser_prefix;
};

// A file that cannot be opened reads as empty. For missing.txt that means no producer is absent;
// for a PDF or its reference the test's assertions stop on it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lower-cased words of two bytes or more: runs of ASCII letters and digits
// and of non-ASCII bytes (any letter of another script). The Latin
// ligatures count as their letters.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&]() {
    if (word.size() >= 2) words.insert(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters: passing a negative char to isalnum or tolower is undefined.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+FB00 to U+FB06 are the bytes EF AC 80 to EF AC 86, so EF AC 81 picks entry 1, "fi". Any
    // other third byte falls through and is kept as part of the word.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xAC) {
      static const char* const kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x80 && third <= 0x86) {
        word += kLetters[third - 0x80];
        // Together with the loop's own step this passes all three bytes.
        i += 2;
        continue;
      }
    }
    if (std::isalnum(c) != 0 || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  // The text may end inside a word, which no separator would have stored.
  flush();
  return words;
}

// Counts in one direction: extra words in the text cost nothing, and repeats count once because
// both sides are sets. An empty reference gives 0 instead of a division by zero. Words that were
// not found are added to missed until it reaches 400 bytes.
double Recall(const std::string& reference, const std::string& text, std::string& missed) {
  const std::set<std::string> want = Words(reference);
  const std::set<std::string> have = Words(text);
  size_t found = 0;
  for (const std::string& w : want) {
    if (have.count(w) != 0) {
      ++found;
    } else if (missed.size() < 400) {
      missed += w + " ";
    }
  }
  return want.empty() ? 0 : static_cast<double>(found) / static_cast<double>(want.size());
}

class PdfCorpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(PdfCorpus, FindsTheWordsOfTheReference) {
  const CorpusFile& file = GetParam();
  const std::string dir = KR_PDF_CORPUS_DIR;
  const std::string missing = ReadAll(dir + "/missing.txt");
  // The colon keeps "reportlab" from matching the entry of "reportlab_ttf".
  const std::string tag = std::string(file.name) + ":";
  const size_t at = missing.find(tag);
  if (at != std::string::npos) {
    // Without a final newline the length is larger than what remains, and substr stops at the end
    // of the text.
    GTEST_SKIP() << "producer absent: " << missing.substr(at, missing.find('\n', at) - at)
                 << " (scripts/setup.sh installs it)";
  }
  const std::string pdf = ReadAll(dir + "/" + file.name + ".pdf");
  const std::string reference = ReadAll(dir + "/" + file.name + ".ref.txt");
  ASSERT_FALSE(pdf.empty()) << file.name;
  ASSERT_FALSE(Words(reference).empty()) << file.name;

  DocumentParseOptions options;
  // Given to every file, though just the scans are expected to name OCR in their parser.
  const KrOcrOptions ocr = ocr_testing::StandInOptions();
  options.executable = ocr.executable;
  options.model_dir = ocr.model_dir;
  options.timeout_ms = ocr.timeout_ms;
  const auto parsed = ParseDocumentBytes(pdf, std::string(file.name) + ".pdf", "", &options);
  ASSERT_TRUE(parsed.ok()) << file.name << ": " << parsed.error.message;
  EXPECT_EQ(parsed.value.parser.rfind(file.parser_prefix, 0), 0u)
      << file.name << ": " << parsed.value.parser;

  std::string missed;
  const double recall = Recall(reference, parsed.value.text, missed);
  // Printed on success too, so a falling recall can be seen before it crosses the bound.
  std::cout << "[corpus] " << file.name << " recall " << recall << "\n";
  EXPECT_GE(recall, file.min_recall) << file.name << " missed: " << missed << "\ntext:\n"
                                     << parsed.value.text.substr(0, 3000);
}

// Scans get a lower bound because recognition misreads some words, and their prefix fails the test
// if OCR did not take part.
INSTANTIATE_TEST_SUITE_P(Producers, PdfCorpus,
                         ::testing::Values(CorpusFile{"latex", 0.95, "pdf_native"},
                                           CorpusFile{"groff", 0.95, "pdf_native"},
                                           CorpusFile{"office", 0.95, "pdf_native"},
                                           CorpusFile{"pango", 0.95, "pdf_native"},
                                           CorpusFile{"reportlab", 0.95, "pdf_native"},
                                           CorpusFile{"reportlab_ttf", 0.95, "pdf_native"},
                                           CorpusFile{"scan_png", 0.8, "pdf_native+ocr"},
                                           CorpusFile{"scan_jpeg", 0.8, "pdf_native+ocr"}),
                         [](const ::testing::TestParamInfo<CorpusFile>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace vexa::modules::knowledge
