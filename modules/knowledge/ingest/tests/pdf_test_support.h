// PDFs written as strings for the reader tests: objects, streams (raw or
// deflated by zlib) and a ToUnicode map.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace vexa::modules::knowledge::pdf_testing {

// zlib-wrapped (window_bits 15) or raw deflate (-15) of the data.
inline std::string Deflate(const std::string& data, int window_bits = 15) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// "n 0 obj" with a stream of the given dictionary entries and data.
inline std::string StreamObject(int n, const std::string& entries, const std::string& data) {
  return std::to_string(n) + " 0 obj\n<< " + entries + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

inline std::string FlateObject(int n, const std::string& entries, const std::string& data) {
  return StreamObject(n, "/Filter /FlateDecode " + entries, Deflate(data));
}

inline std::string Pdf(const std::string& body) {
  return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

}  // namespace vexa::modules::knowledge::pdf_testing

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_
