// Format and utility dependencies: nlohmann JSON, pugixml, spdlog, OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <string>

namespace ondrik::deps_test {
namespace {

TEST(Deps, NlohmannParsesAndRejectsMalformedJson) {
  const auto doc = nlohmann::json::parse(
      R"({"kb_id":"kb-1","top_k":5,"scores":[0.5,1e-3],"name":"caf\u00e9","ok":true})");
  EXPECT_EQ(doc.at("kb_id").get<std::string>(), "kb-1");
  EXPECT_EQ(doc.at("top_k").get<int>(), 5);
  EXPECT_DOUBLE_EQ(doc.at("scores").at(1).get<double>(), 0.001);
  EXPECT_EQ(doc.at("name").get<std::string>(), "caf\xc3\xa9");
  EXPECT_EQ(nlohmann::json::parse(doc.dump()), doc);

  // Parsing without exceptions, the way failures travel as values here.
  for (const char* bad : {"{\"a\":", "[1,2,]", "{'a':1}", "", "\"\xff\""}) {
    // With exceptions off, a failed parse returns a discarded value instead of throwing. The last
    // input is a lone 0xFF byte, which is never valid UTF-8, so encoding is checked as well as
    // syntax.
    EXPECT_TRUE(nlohmann::json::parse(bad, nullptr, /*allow_exceptions=*/false).is_discarded())
        << bad;
  }
}

TEST(Deps, PugixmlParsesAndReportsErrors) {
  pugi::xml_document doc;
  const pugi::xml_parse_result ok = doc.load_string(
      "<?xml version='1.0'?><w:document xmlns:w='urn:w'><w:p id='1'>first</w:p>"
      "<w:p id='2'>second &amp; last</w:p></w:document>");
  ASSERT_TRUE(ok) << ok.description();
  EXPECT_STREQ(doc.select_node("//w:p[@id='2']").node().text().get(), "second & last");
  // The parser does not resolve namespaces: the prefix is simply part of the element name, and
  // xmlns:w reads like any other attribute.
  EXPECT_EQ(doc.child("w:document").attribute("xmlns:w").value(), std::string("urn:w"));

  pugi::xml_document broken;
  const pugi::xml_parse_result bad = broken.load_string("<a><b></a>");
  EXPECT_FALSE(bad);
  // The closing tag for a arrives while b is still open.
  EXPECT_EQ(bad.status, pugi::status_end_element_mismatch);
}

TEST(Deps, SpdlogWritesTaggedLinesToASink) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, so `out` must outlive both the sink and the logger.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("kr-embed", sink);
  // Name, level and message only: without a timestamp the output can be compared exactly.
  logger.set_pattern("[%n] %l %v");
  logger.set_level(spdlog::level::info);
  logger.info("embedded {} chunks in {:.2f} ms", 12, 3.25);
  logger.debug("not shown below the level");
  logger.flush();
  EXPECT_EQ(out.str(), "[kr-embed] info embedded 12 chunks in 3.25 ms\n");
}

// Feeds `data` to the digest in pieces of `chunk` bytes and returns lowercase hex. `chunk` must
// not be zero, or the loop would never advance on non-empty data.
std::string Sha256Hex(const std::string& data, size_t chunk) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t at = 0; at < data.size(); at += chunk) {
    // The last piece may be short: a million bytes in sevens is 142857 full pieces and then 1
    // byte.
    EVP_DigestUpdate(ctx, data.data() + at, std::min(chunk, data.size() - at));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xba becomes "ba".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// The FIPS 180-2 test vectors, hashed in one piece and in odd-sized chunks
// (the way files are hashed while they stream in).
TEST(Deps, OpenSslSha256KnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Size plus one covers the whole input in one update and stays above zero for the empty
    // string.
    EXPECT_EQ(Sha256Hex(c.input, c.input.size() + 1), c.digest) << c.input.substr(0, 10);
    EXPECT_EQ(Sha256Hex(c.input, 7), c.digest) << c.input.substr(0, 10);
  }
}

}  // namespace
}  // namespace ondrik::deps_test
