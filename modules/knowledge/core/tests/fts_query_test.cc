/*
 * Checks how free text becomes an FTS5 MATCH expression of quoted terms joined by OR. Fixed
 * examples compare exact output, while random and malformed input is held to the general shape and
 * then run against a real in-memory trigram table, so that both the text and its acceptance by
 * SQLite are covered. The bounded variant is tested last: it must report whether it cut anything
 * and still give valid UTF-8 between quotes.
 */
#include "vexa/modules/knowledge/core/text/fts_query.h"

#include "ondrik/platform/utf8.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vexa::modules::knowledge {
namespace {

// The expected output for a list of terms.
std::string Quoted(const std::vector<std::string>& terms) {
  // No terms still gives an expression, a quoted empty string, since a fully empty MATCH text
  // would be a syntax error.
  if (terms.empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " OR ";
    out += "\"" + terms[i] + "\"";
  }
  return out;
}

TEST(EscapeFtsQueryTest, Examples) {
  // Builds 42 words, w100 to w141, but expects only the first 40, w100 to w139: the cap on terms
  // keeps the earliest ones.
  std::vector<std::string> forty_two_words;
  std::string many_words;
  for (int i = 0; i < 42; ++i) {
    const std::string word = "w" + std::to_string(100 + i);
    if (forty_two_words.size() < 40) forty_two_words.push_back(word);
    many_words += word + " ";
  }
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  // A Chinese run gives the whole run if short, then its pairs, then its triples, without stop
  // words. Seven characters give 1 + 5 + 5 terms, as the pair 如何 is a stop word; nine characters
  // give 8 pairs and 7 triples but no whole run. Single ASCII letters are dropped beside longer
  // terms, as b and c are in the NEAR example, yet "x" alone is kept. Cyrillic words are kept when
  // alone but not beside "hello". Repeats are removed with case respected, so abc and ABC both
  // stay.
  const std::vector<Case> cases = {
      {"", {}},
      {"?!,;:()[]{}|~^*\"", {}},
      {"“”‘’。、《》【】！（），：；？", {}},
      {"什么", {}},
      {"如何", {}},
      {"什么 如何 是否", {}},
      {"hello, world", {"hello", "world"}},
      {"x", {"x"}},
      {"A+", {"A+"}},
      {"1.2.3.", {"1.2.3"}},
      {"--", {"--"}},
      {"如何配置数据库",
       {"如何配置数据库", "何配", "配置", "置数", "数据", "据库", "如何配", "何配置", "配置数",
        "置数据", "数据库"}},
      {"一二三四五六七八九",
       {"一二", "二三", "三四", "四五", "五六", "六七", "七八", "八九", "一二三", "二三四",
        "三四五", "四五六", "五六七", "六七八", "七八九"}},
      {"API密钥", {"API", "密钥"}},
      {"привет мир", {"привет", "мир"}},
      {"こんにちは せかい", {"こんにちは", "せかい"}},
      {"привет hello", {"hello"}},
      {many_words, forty_two_words},
      {"abc abc ABC", {"abc", "ABC"}},
      {"user@example.com.", {"user@example.com"}},
      {"_x __", {"_x", "__"}},
      {"文", {"文"}},
      {"中", {}},  // a stop word alone
      {"say \"hi\" OR title:x*", {"say", "hi", "OR", "titlex"}},
      {"NEAR(a b) AND c*", {"NEARa", "AND"}},
      // Punctuation goes before tokenising, so the two words join into one run.
      {"配置（数据库）",
       {"配置数据库", "配置", "置数", "数据", "据库", "配置数", "置数据", "数据库"}},
      {std::string("ab\0cd", 5), {"abcd"}},  // NUL bytes are dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeFtsQuery(c.query), Quoted(c.terms)) << c.query;
  }
}

// Checks the escaped form: "" alone, or 1..40 quoted non-empty terms
// without inner quotes, joined by " OR ".
::testing::AssertionResult HasEscapedForm(const std::string& out) {
  // The empty expression needs its own exit, because the loop below rejects an empty term.
  if (out == "\"\"") return ::testing::AssertionSuccess();
  size_t pos = 0;
  int terms = 0;
  // Each pass reads one term and the separator after it. For "a" OR "bc" the first term closes at
  // 2, the separator covers 3 to 6, the second term runs from 7 to 10, and pos 11 equals the size,
  // which ends the walk.
  while (true) {
    if (pos >= out.size() || out[pos] != '"') {
      return ::testing::AssertionFailure() << "no opening quote at " << pos;
    }
    const size_t close = out.find('"', pos + 1);
    if (close == std::string::npos) return ::testing::AssertionFailure() << "unclosed term";
    if (close == pos + 1) return ::testing::AssertionFailure() << "empty term";
    ++terms;
    pos = close + 1;
    if (pos == out.size()) break;
    // A quote inside a term would close it early, and the text after it then has to pass as a
    // separator. A trailing " OR " passes here but fails at the next opening quote.
    if (out.compare(pos, 4, " OR ") != 0) {
      return ::testing::AssertionFailure() << "no separator at " << pos;
    }
    pos += 4;
  }
  if (terms > 40) return ::testing::AssertionFailure() << terms << " terms";
  return ::testing::AssertionSuccess();
}

// An in-memory FTS5 trigram table, the kind the SQLite store searches.
class TrigramTable {
 public:
  TrigramTable() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // The trigram tokenizer indexes sequences of three characters, so a term shorter than that
    // finds no row. In a Chinese query it is the triples and longer runs that match.
    Exec("CREATE VIRTUAL TABLE chunk_fts USING fts5(text, tokenize='trigram')");
    Exec(
        "INSERT INTO chunk_fts(text) VALUES ('如何配置数据库连接池'), "
        "('hello world from the knowledge base'), ('API密钥轮换说明'), ('\"quoted\" OR *star*')");
    // One statement is prepared here and reused by each Count call with a new expression bound to
    // it.
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM chunk_fts WHERE chunk_fts MATCH ?", -1,
                                 &match_, nullptr),
              SQLITE_OK);
  }
  ~TrigramTable() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(match_);
    sqlite3_close(db_);
  }

  // Number of matching rows, or -1 with the SQLite message on an error.
  int Count(const std::string& expression, std::string* error) {
    // The previous call left the statement on a row or an error, and SQLite does not accept a new
    // binding until it is reset.
    sqlite3_reset(match_);
    // The length is passed explicitly so the text does not end at a NUL byte, and SQLITE_TRANSIENT
    // makes SQLite copy it, since the binding outlives the caller's string.
    sqlite3_bind_text(match_, 1, expression.data(), static_cast<int>(expression.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(match_);
    // count(*) yields a row even when nothing matches, so any other result is an error, such as an
    // expression FTS5 cannot parse.
    if (rc != SQLITE_ROW) {
      *error = sqlite3_errmsg(db_);
      return -1;
    }
    return sqlite3_column_int(match_, 0);
  }

 private:
  void Exec(const char* sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
    // message stays null when the statement succeeds, and sqlite3_free accepts null.
    sqlite3_free(message);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* match_ = nullptr;
};

TEST(EscapeFtsQueryTest, OutputFindsTheTextItNamesInARealTrigramTable) {
  TrigramTable table;
  std::string error;
  const std::vector<std::pair<std::string, int>> cases = {
      {"如何配置数据库?", 1},      {"hello", 1}, {"API密钥是什么", 1},
      {"\"quoted\" OR *star*", 1},  // the operators are words now, not syntax
      {"missing words", 0},        {"", 0},
  };
  // The counts are rows of the four stored texts. For the quoted example, the term quoted finds
  // the last row, while OR has only two characters and finds nothing by itself.
  for (const auto& [query, rows] : cases) {
    EXPECT_EQ(table.Count(EscapeFtsQuery(query), &error), rows) << query << ": " << error;
  }
}

TEST(EscapeFtsQueryTest, RandomQueriesGiveTheEscapedFormAndValidFts5) {
  // The pieces mix FTS5 syntax, operator words, whitespace, control bytes, several scripts and
  // broken UTF-8. Joining them at random also creates sequences no single piece holds, such as a
  // cut lead byte followed by a quote.
  const std::vector<std::string> pieces = {"\"",
                                           "\"\"",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\v",
                                           "(",
                                           ")",
                                           "*",
                                           "^",
                                           ":",
                                           "-",
                                           "+",
                                           "NEAR",
                                           "AND",
                                           "OR",
                                           "NOT",
                                           "a",
                                           "ab",
                                           "x1",
                                           "title:",
                                           "{a b}",
                                           "\\",
                                           "'",
                                           "_",
                                           ".",
                                           "@",
                                           "%",
                                           "中",
                                           "文",
                                           "数据库",
                                           "如何",
                                           "什么",
                                           "⼀",
                                           "。",
                                           "（",
                                           "“",
                                           "　",
                                           "привет",
                                           "かな",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           "\x80",
                                           "\xC0",
                                           "\xC1\x81",
                                           "\xE2",
                                           "\xE4\xB8",
                                           "\xE0\x41",
                                           "\xF0\x9F",
                                           "\xF8",
                                           "\xFF",
                                           "\xED\xA0\x80"};
  TrigramTable table;
  // The seed is fixed and the generator's output is defined by the standard, so a failing round
  // comes back on the next run. Plain modulo keeps it so, as the library's distributions may
  // differ between implementations.
  std::mt19937 rng(424242);
  for (int round = 0; round < 5000; ++round) {
    std::string query;
    // Gives 0 to 11 pieces, so the empty query is drawn too.
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) query += pieces[rng() % pieces.size()];
    const std::string out = EscapeFtsQuery(query);
    ASSERT_TRUE(HasEscapedForm(out))
        << testing::PrintToString(query) << " -> " << testing::PrintToString(out);
    std::string error;
    // Zero rows are fine here; only -1, an expression SQLite rejects, fails.
    ASSERT_GE(table.Count(out, &error), 0)
        << testing::PrintToString(query) << " -> " << testing::PrintToString(out) << ": " << error;
  }
}

TEST(EscapeFtsQueryTest, QuoteBytesInsideMalformedSequencesNeverReachATerm) {
  // A lead byte makes the character walk take the following quote bytes into
  // one character; they must still not survive.
  const std::vector<std::string> queries = {"\xE2\"x", "\xE4\"\"", "\xE0\x41\"", "\xF0\"\"\"",
                                            "ab\xE4\"\" OR \"x"};
  // 0xE2, 0xE4 and 0xE0 announce three-byte characters and 0xF0 a four-byte one, so the bytes
  // after them, quotes included, fall inside the announced length.
  for (const std::string& query : queries) {
    EXPECT_TRUE(HasEscapedForm(EscapeFtsQuery(query))) << testing::PrintToString(query);
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge

namespace vexa::modules::knowledge {
namespace {

TEST(EscapeBoundedFtsQuery, CutsOnlyWhatIsOverTheBounds) {
  // The long inputs are sized from the constants, so they stay over the bounds if those change:
  // four times the input bound, and one byte more than a term may have.
  const struct {
    const char* name;
    std::string query;
    bool truncated;
  } cases[] = {
      {"a real question", "harbour ferry timetable", false},
      {"one giant word", std::string(kFtsQueryInputBytes * 4, 'a'), true},
      {"a long term", std::string(kFtsQueryTermBytes + 1, 'b'), true},
      {"a long CJK-free term of multi-byte letters",
       [] {
         std::string text;
         // Each letter takes two bytes, so the text is twice the term bound. A cut after an odd
         // number of bytes would leave a lone 0xC3, which the UTF-8 check below catches.
         for (size_t i = 0; i < kFtsQueryTermBytes; ++i) text += "\xC3\xA9";  // é
         return text;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected answer, so the call has to write the flag in both
    // cases.
    bool truncated = !c.truncated;
    const std::string bounded = EscapeBoundedFtsQuery(c.query, &truncated);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_LE(bounded.size(), kFtsQueryExpressionBytes);
    if (!c.truncated) {
      EXPECT_EQ(bounded, EscapeFtsQuery(c.query));
    }
    // Still an expression of quoted terms, each cut at a character boundary.
    ASSERT_GE(bounded.size(), 2u);
    EXPECT_EQ(bounded.front(), '"');
    EXPECT_EQ(bounded.back(), '"');
    EXPECT_TRUE(ondrik::utf8::IsValid(bounded));
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
