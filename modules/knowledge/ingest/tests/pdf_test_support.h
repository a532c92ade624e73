// PDFs written as strings for the reader tests: objects, streams (raw or
// deflated by zlib) and a ToUnicode map.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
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

// "n 0 obj" holding a plain object (a dictionary, an array, a number).
inline std::string PlainObject(int n, const std::string& value) {
  return std::to_string(n) + " 0 obj\n" + value + "\nendobj\n";
}

inline std::string AsciiHex(const std::string& data) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
    if (out.size() % 60 == 0) out += '\n';
  }
  return out + ">";
}

inline std::string Ascii85(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 4) {
    const size_t n = std::min<size_t>(4, data.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    if (n == 4 && group == 0) {
      out += 'z';
      continue;
    }
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + group % 85);
      group /= 85;
    }
    out.append(digits, n + 1);
  }
  return out + "~>";
}

// LZW with the PDF's defaults (early change 1): a clear code first and
// whenever the table fills, the end code last.
inline std::string Lzw(const std::string& data) {
  std::string out;
  uint64_t bits = 0;
  int held = 0;
  int width = 9;
  auto put = [&](int code) {
    bits = (bits << width) | static_cast<uint64_t>(code);
    held += width;
    while (held >= 8) {
      out.push_back(static_cast<char>((bits >> (held - 8)) & 0xFF));
      held -= 8;
    }
  };
  std::map<std::string, int> table;
  auto reset = [&]() {
    table.clear();
    for (int k = 0; k < 256; ++k) table[std::string(1, static_cast<char>(k))] = k;
  };
  reset();
  int next = 258;
  put(256);
  std::string w;
  for (char c : data) {
    const std::string wc = w + c;
    if (table.count(wc) != 0) {
      w = wc;
      continue;
    }
    put(table[w]);
    table[wc] = next++;
    if (next >= 4094) {
      put(256);
      reset();
      next = 258;
      width = 9;
    } else if (next >= (1 << width) && width < 12) {
      ++width;
    }
    w = std::string(1, c);
  }
  if (!w.empty()) {
    put(table[w]);
    // The reader adds an entry for this code too before it reads the end.
    if (next + 1 >= (1 << width) && width < 12) ++width;
  }
  put(257);
  if (held > 0) out.push_back(static_cast<char>((bits << (8 - held)) & 0xFF));
  return out;
}

// RunLengthDecode's input: literal runs of up to 128 bytes, then the end mark.
inline std::string RunLength(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 128) {
    const size_t n = std::min<size_t>(128, data.size() - i);
    out.push_back(static_cast<char>(n - 1));
    out += data.substr(i, n);
  }
  out.push_back(static_cast<char>(128));
  return out;
}

// Rows of `columns` bytes, each after a PNG filter byte (0 None, 1 Sub,
// 2 Up); bpp is the bytes per pixel that Sub looks back.
inline std::string PngPredicted(const std::string& data, size_t columns, int type, size_t bpp = 1) {
  std::string out;
  std::string prior(columns, '\0');
  for (size_t at = 0; at < data.size(); at += columns) {
    std::string row = data.substr(at, columns);
    row.resize(columns, '\0');
    out.push_back(static_cast<char>(type));
    for (size_t k = 0; k < columns; ++k) {
      const int left = k >= bpp ? static_cast<unsigned char>(row[k - bpp]) : 0;
      const int up = static_cast<unsigned char>(prior[k]);
      const int predicted = type == 1 ? left : (type == 2 ? up : 0);
      out.push_back(static_cast<char>(static_cast<unsigned char>(row[k]) - predicted));
    }
    prior = row;
  }
  return out;
}

inline std::string Pdf(const std::string& body) {
  return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

}  // namespace vexa::modules::knowledge::pdf_testing

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PDF_TEST_SUPPORT_H_
