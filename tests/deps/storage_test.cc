// Storage-side dependencies: SQLite with FTS5, minizip, Brotli, hnswlib and
// libpqxx, each used the way the knowledge and task modules use it.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>
#include <unzip.h>
#include <zip.h>

#include <pqxx/pqxx>
#include <random>
#include <string>
#include <vector>

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::deps_test {
namespace {

using test_support::TempDir;

// Runs `sql`, failing the test with SQLite's message on error.
void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  // `message` stays null on success, and streaming a null char pointer is not allowed, hence the
  // fallback. sqlite3_free accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// Returns the rowids matching an FTS5 expression, in ascending order so that callers can compare
// against a fixed list. The expression is bound as a parameter, so its double quotes are FTS5
// phrase syntax and not part of the SQL.
std::vector<int64_t> MatchingRows(sqlite3* db, const std::string& query) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rowid", -1,
                               &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
  sqlite3_bind_text(stmt, 1, query.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<int64_t> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
  // The loop stops on anything that is not a row; only SQLITE_DONE means that the results ended
  // without an error.
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rows;
}

TEST(Deps, SqliteFileWithFts5TrigramAnswersMatch) {
  TempDir dir;
  const std::string path = dir.File("kb.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // The trigram tokenizer indexes every run of three characters, which is what allows matches
  // inside words and in text without spaces.
  Exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='trigram')");
  Exec(db,
       "INSERT INTO docs(rowid, body) VALUES"
       " (1, 'Hello Ondrik, a local knowledge runtime'),"
       " (2, 'The quick brown fox'),"
       " (3, '知识库检索与引用')");
  // Closed before the reopening below, which reuses the same pointer.
  sqlite3_close(db);

  // Reopen: the index lives in the file, not in the connection.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  struct Case {
    const char* query;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {"\"ndri\"", {1}},    // a substring inside a word
      {"\"HELLO\"", {1}},   // case-insensitive by default
      {"\"own fo\"", {2}},  // across a word boundary
      {"\"库检索\"", {3}},  // CJK text without spaces
      {"\"knowledge\" OR \"quick\"", {1, 2}},
      {"\"zebra\"", {}},
      {"\"fo\"", {}},  // shorter than a trigram: matches nothing
  };
  // For example, "ndri" is looked up as the adjacent trigrams "ndr" and "dri", both found in
  // "Ondrik", while "库检索" is exactly one trigram.
  for (const Case& c : cases) EXPECT_EQ(MatchingRows(db, c.query), c.rows) << c.query;
  sqlite3_close(db);
}

// Writes each entry with the given zip method and reads it back by name.
TEST(Deps, MinizipWritesAndReadsBackAZip) {
  TempDir dir;
  const std::string path = dir.File("bundle.zip");
  struct Entry {
    std::string name;
    std::string body;
    int method;
  };
  // A long repetitive body, a stored one and an empty one, so that both methods and the
  // zero-length case are covered.
  const std::vector<Entry> entries = {
      {"cap.manifest.json", std::string(2000, 'x') + "{\"name\":\"demo\"}", Z_DEFLATED},
      {"bin/run.sh", "#!/bin/sh\necho hi\n", 0},  // stored
      {"empty.txt", "", Z_DEFLATED},
  };

  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    // Only one entry can be open at a time, so each is opened, written and closed in turn. The
    // final 0 leaves out the zip64 fields, which is enough for entries under 4 GiB.
    ASSERT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    e.method, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, e.body.data(), static_cast<unsigned>(e.body.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  // Closing writes the central directory; until then the archive cannot be opened for reading.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  unzFile uf = unzOpen64(path.c_str());
  ASSERT_NE(uf, nullptr);
  unz_global_info64 global{};
  ASSERT_EQ(unzGetGlobalInfo64(uf, &global), UNZ_OK);
  EXPECT_EQ(global.number_entry, entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {  // any order works
    // The 1 asks for a case-sensitive name comparison. Locating an entry makes it the current
    // file, which the calls below work on.
    ASSERT_EQ(unzLocateFile(uf, it->name.c_str(), 1), UNZ_OK) << it->name;
    unz_file_info64 info{};
    ASSERT_EQ(unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_EQ(info.uncompressed_size, it->body.size());
    EXPECT_EQ(static_cast<int>(info.compression_method), it->method) << it->name;
    ASSERT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
    // The 16 spare bytes would reveal an entry that unpacks longer than expected, and they keep
    // the buffer non-empty for empty.txt.
    std::string body(it->body.size() + 16, '\0');
    // Returns the number of bytes read, 0 at the end of the entry, or a negative error code.
    const int n = unzReadCurrentFile(uf, body.data(), static_cast<unsigned>(body.size()));
    ASSERT_GE(n, 0);
    body.resize(static_cast<size_t>(n));
    EXPECT_EQ(body, it->body) << it->name;
    EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK);  // also checks the CRC
  }
  EXPECT_EQ(unzLocateFile(uf, "missing.txt", 1), UNZ_END_OF_LIST_OF_FILE);
  unzClose(uf);
}

TEST(Deps, BrotliRoundTripsAndRejectsCorruptInput) {
  std::string input;
  // The number cycles through 0 to 16, so the text repeats heavily and compresses well.
  for (int i = 0; i < 500; ++i) input += "chunk " + std::to_string(i % 17) + " of the document\n";

  std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(input.size()));
  // Holds the buffer's capacity going in and the number of bytes written coming out; output_size
  // below works the same way.
  size_t compressed_size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    input.size(), reinterpret_cast<const uint8_t*>(input.data()),
                                    &compressed_size, compressed.data()));
  // The input is 12203 bytes, so the compressed form must stay below 1220.
  EXPECT_LT(compressed_size, input.size() / 10);

  std::string output(input.size(), '\0');
  size_t output_size = output.size();
  ASSERT_EQ(BrotliDecoderDecompress(compressed_size, compressed.data(), &output_size,
                                    reinterpret_cast<uint8_t*>(output.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  output.resize(output_size);
  EXPECT_EQ(output, input);

  // A truncated stream is reported, not silently accepted.
  output_size = input.size();
  // The output size was reset to full capacity above, so the missing half of the stream is the
  // only reason left for failure.
  EXPECT_NE(BrotliDecoderDecompress(compressed_size / 2, compressed.data(), &output_size,
                                    reinterpret_cast<uint8_t*>(output.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
}

TEST(Deps, HnswlibFindsTheNearestNeighbour) {
  constexpr size_t kDim = 16;
  constexpr size_t kPoints = 300;
  // The fixed seed makes the points, and so the result, repeatable from run to run.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::vector<float>> points(kPoints, std::vector<float>(kDim));
  for (auto& p : points) {
    for (float& v : p) v = uniform(rng);
  }

  // The index relies on data held by `space`, so `space` is declared first and destroyed last.
  hnswlib::L2Space space(kDim);
  // kPoints is the capacity: adding one more point would throw. The last two numbers are the links
  // per node and the candidate list size while building.
  hnswlib::HierarchicalNSW<float> index(&space, kPoints, 16, 100);
  // The label is the point's position, which lets a hit be compared directly with `target`.
  for (size_t i = 0; i < kPoints; ++i) index.addPoint(points[i].data(), i);
  // Sets how many candidates a search keeps; the search is approximate, and a larger value finds
  // true neighbours more reliably at the cost of time.
  index.setEf(50);

  for (size_t target : {0u, 17u, 299u}) {
    std::vector<float> query = points[target];
    for (float& v : query) v += 0.01f;  // close to the target, far from the rest
    // Gives pairs of distance and label, nearest first.
    const auto hits = index.searchKnnCloserFirst(query.data(), 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].second, target);
    // Each of the 16 coordinates is off by 0.01, so the distance is 16 * 0.0001 = 0.0016; no
    // square root is taken. The tolerance absorbs float rounding.
    EXPECT_NEAR(hits[0].first, kDim * 0.01f * 0.01f, 1e-4);  // squared L2 distance
    EXPECT_LE(hits[0].first, hits[1].first);
    EXPECT_LE(hits[1].first, hits[2].first);
  }
}

// No PostgreSQL server runs in the tests: this proves that libpqxx and libpq
// are linked and report a refused connection string as an error.
TEST(Deps, PqxxLinksAndReportsABadConnectionString) {
  EXPECT_EQ(pqxx::to_string(12345), "12345");
  int parsed = 0;
  pqxx::from_string("-42", parsed);
  EXPECT_EQ(parsed, -42);
  try {
    // libpq rejects the unknown option while parsing the string, before it tries to reach any
    // server.
    pqxx::connection conn("no_such_option=1");
    FAIL() << "connected with a bad connection string";
  } catch (const pqxx::broken_connection& e) {
    // The message must name the option, which shows that the parser refused it and that this was
    // not some other connection failure. An exception of another type would fail the test.
    EXPECT_NE(std::string(e.what()).find("no_such_option"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ondrik::deps_test
