/*
 * Decodes the bytes of a PDF stream by running them through the filters its dictionary names,
 * within a byte budget. DecodePdfStream drives the work: it takes the filter names from the
 * dictionary text, feeds each step's output to the next, undoes a predictor after Flate and LZW,
 * and charges the final size to the budget that a document's streams share. The dictionary is
 * searched as plain text, so its keys and names must already be lower case. Once a step marks the
 * budget exceeded, DecodePdfStream and InflateStream refuse further streams.
 */
#include "src/pdf_filters.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "src/reader_limits.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kInflateStep = 16384;
constexpr uint64_t kStreamFloor = uint64_t{16} << 20;  // 16 MiB
constexpr uint64_t kStreamPerFileByte = 2;
constexpr size_t kMaxChainLength = 8;

bool IsDelimiter(char c) {
  return IsPdfWhitespace(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsPdfWhitespace(s[i])) ++i;
  return i;
}

// Reads a name at i (which holds '/'); returns it without the slash.
std::string_view ReadName(std::string_view s, size_t& i) {
  const size_t begin = ++i;
  while (i < s.size() && !IsDelimiter(s[i])) ++i;
  return s.substr(begin, i - begin);
}

// Other names pass through unchanged, so an unknown filter is turned down in DecodePdfStream and
// not here.
std::string FullFilterName(std::string_view name) {
  if (name == "ahx") return "asciihexdecode";
  if (name == "a85") return "ascii85decode";
  if (name == "lzw") return "lzwdecode";
  if (name == "fl") return "flatedecode";
  if (name == "rl") return "runlengthdecode";
  if (name == "ccf") return "ccittfaxdecode";
  if (name == "dct") return "dctdecode";
  return std::string(name);
}

// The integer after key in a dictionary text, or fallback.
int64_t IntAfter(std::string_view dict, std::string_view key, int64_t fallback) {
  const size_t at = dict.find(key);
  if (at == std::string_view::npos) return fallback;
  size_t i = SkipSpace(dict, at + key.size());
  bool negative = false;
  if (i < dict.size() && (dict[i] == '-' || dict[i] == '+')) negative = dict[i++] == '-';
  if (i >= dict.size() || dict[i] < '0' || dict[i] > '9') return fallback;
  int64_t value = 0;
  for (; i < dict.size() && dict[i] >= '0' && dict[i] <= '9'; ++i) {
    // Digits beyond this bound are read but dropped, so a very long number cannot overflow: the
    // value stays below 10 * 2^40.
    if (value < (int64_t{1} << 40)) value = value * 10 + (dict[i] - '0');
  }
  return negative ? -value : value;
}

// The end of the dictionary that opens at i ("<<"), or npos.
size_t DictEnd(std::string_view s, size_t i) {
  int depth = 0;
  // Depth counts nested dictionaries: in "<< /a << >> >>" the first ">>" only brings it from 2 to
  // 1, and the second ends the search. The result lies just past the closing pair.
  while (i + 1 < s.size()) {
    if (s[i] == '<' && s[i + 1] == '<') {
      ++depth;
      i += 2;
    } else if (s[i] == '>' && s[i + 1] == '>') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The /DecodeParms dictionary text that belongs to the filter at index.
std::string_view DecodeParmsFor(std::string_view dict, size_t index) {
  const size_t at = dict.find("/decodeparms");
  if (at == std::string_view::npos) return {};
  size_t i = SkipSpace(dict, at + 12);
  if (i + 1 < dict.size() && dict[i] == '<' && dict[i + 1] == '<') {
    const size_t end = DictEnd(dict, i);
    return dict.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  }
  if (i >= dict.size() || dict[i] != '[') return {};
  ++i;
  // Elements are counted to line up with the filter array: in "[null <</predictor 12>>]" null is
  // element 0 and the dictionary element 1. IntAfter finds no key in null and returns its
  // fallback.
  for (size_t element = 0; i < dict.size() && dict[i] != ']'; ++element) {
    i = SkipSpace(dict, i);
    if (i >= dict.size() || dict[i] == ']') break;
    size_t end = i;
    if (i + 1 < dict.size() && dict[i] == '<' && dict[i + 1] == '<') {
      end = DictEnd(dict, i);
      if (end == std::string_view::npos) return {};
    } else {
      while (end < dict.size() && !IsDelimiter(dict[end])) ++end;
      // A lone delimiter must still use up one character, or the loop would never advance.
      if (end == i) ++end;
    }
    if (element == index) return dict.substr(i, end - i);
    i = end;
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One inflate pass: window_bits 15 for the zlib wrapper, -15 for raw deflate.
// Fails on any error or an early end of input; output beyond limit marks the
// budget exceeded.
bool InflatePass(std::string_view data, int window_bits, uint64_t limit, InflateBudget& budget,
                 std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  std::array<unsigned char, kInflateStep> chunk{};
  bool done = false;
  while (true) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Input that runs out early ends here too: with no progress possible zlib reports Z_BUF_ERROR,
    // so a cut-off stream counts as broken.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = chunk.size() - zs.avail_out;
    if (out.size() + produced > limit) {
      budget.exceeded = true;
      break;
    }
    // Growing by doubling would hold twice the limit while copying.
    if (out.capacity() < out.size() + produced) {
      out.reserve(static_cast<size_t>(std::min<uint64_t>(
          limit, std::max<uint64_t>(out.capacity() * 2, out.size() + produced))));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (rc == Z_STREAM_END) {
      done = true;
      break;
    }
  }
  inflateEnd(&zs);
  // Partial output is dropped, which also gives the raw deflate retry in Inflate an empty buffer
  // to start from.
  if (!done) out.clear();
  return done;
}

uint64_t StepLimit(const InflateBudget& budget) {
  return std::min(budget.bytes_left, budget.stream_limit);
}

// Sets stream_too_large only if the per-stream limit was the smaller one. The comparison relies on
// bytes_left not having been charged for this stream yet.
PdfDecodeResult TooLarge(InflateBudget& budget) {
  budget.exceeded = true;
  budget.stream_too_large = budget.stream_limit < budget.bytes_left;
  return PdfDecodeResult::kTooLarge;
}

// Tries the zlib wrapper first, then raw deflate. The second pass is skipped when the first ran
// into the limit, since the output was then too big and the format not in doubt.
bool Inflate(std::string_view data, InflateBudget& budget, std::string& out) {
  out.clear();
  if (data.empty()) return false;
  const uint64_t limit = StepLimit(budget);
  if (InflatePass(data, 15, limit, budget, out)) return true;
  if (budget.exceeded) return false;
  return InflatePass(data, -15, limit, budget, out);
}

}  // namespace

InflateBudget InflateBudget::ForDocument() {
  InflateBudget budget;
  budget.bytes_left = CurrentReaderLimits().pdf_inflate_bytes;
  return budget;
}

InflateBudget InflateBudget::ForFile(uint64_t file_size) {
  InflateBudget budget = ForDocument();
  // A file of 10 MiB gets 16 + 2 * 10 = 36 MiB for each stream.
  budget.stream_limit = kStreamFloor + kStreamPerFileByte * file_size;
  return budget;
}

std::string InflateStream(std::string_view data) {
  InflateBudget budget = InflateBudget::ForDocument();
  return InflateStream(data, budget);
}

std::string InflateStream(std::string_view data, InflateBudget& budget) {
  std::string out;
  if (budget.exceeded || !Inflate(data, budget, out)) return "";
  // Cannot wrap below zero, since Inflate held the size to at most bytes_left. A failed stream is
  // not charged.
  budget.bytes_left -= out.size();
  return out;
}

std::vector<std::string> PdfFilterChain(std::string_view dict) {
  std::vector<std::string> chain;
  size_t at = dict.find("/filter");
  // "/filter" must be the whole key, not the start of a longer name.
  while (at != std::string_view::npos && at + 7 < dict.size() && !IsDelimiter(dict[at + 7])) {
    at = dict.find("/filter", at + 7);
  }
  if (at == std::string_view::npos) return chain;
  size_t i = SkipSpace(dict, at + 7);
  if (i < dict.size() && dict[i] == '/') {
    chain.push_back(FullFilterName(ReadName(dict, i)));
    return chain;
  }
  // A value that is neither a name nor an array gives an empty chain, and DecodePdfStream then
  // passes the raw bytes on unchanged.
  if (i >= dict.size() || dict[i] != '[') return chain;
  ++i;
  while (chain.size() < kMaxChainLength) {
    i = SkipSpace(dict, i);
    if (i >= dict.size() || dict[i] != '/') break;
    chain.push_back(FullFilterName(ReadName(dict, i)));
  }
  return chain;
}

bool DecodeAsciiHex(std::string_view data, std::string& out) {
  out.clear();
  int high = -1;
  for (char c : data) {
    if (c == '>') break;
    if (IsPdfWhitespace(c)) continue;
    const int digit = HexValue(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>((high << 4) | digit));
      high = -1;
    }
  }
  // An odd last digit counts as the high half, so "4A7>" gives the bytes 4A and 70.
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return true;
}

bool DecodeAscii85(std::string_view data, std::string& out) {
  out.clear();
  size_t i = 0;
  if (data.size() >= 2 && data[0] == '<' && data[1] == '~') i = 2;
  uint32_t group = 0;
  int count = 0;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '~') break;
    if (IsPdfWhitespace(c)) continue;
    // The letter z stands for four zero bytes, but only between groups; inside a group it lies
    // above 'u' and fails the range test below.
    if (c == 'z' && count == 0) {
      out.append(4, '\0');
      continue;
    }
    if (c < '!' || c > 'u') return false;
    const uint64_t next = uint64_t{group} * 85 + static_cast<uint64_t>(c - '!');
    if (next > UINT32_MAX) return false;
    group = static_cast<uint32_t>(next);
    if (++count == 5) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(group >> shift));
      group = 0;
      count = 0;
    }
  }
  // One leftover character carries fewer than eight bits, so it cannot stand for a byte.
  if (count == 1) return false;
  if (count > 1) {
    // A short final group is padded with the highest digit.
    uint64_t padded = group;
    // A group of n characters gives n - 1 bytes. For "5l" the digits 20 and 75 make 1775, padding
    // three times gives 1090685999, and its top byte is 0x41, the letter A.
    for (int k = count; k < 5; ++k) padded = padded * 85 + 84;
    if (padded > UINT32_MAX) return false;
    for (int k = 0; k < count - 1; ++k) {
      out.push_back(static_cast<char>(padded >> (24 - 8 * k)));
    }
  }
  return true;
}

bool DecodeRunLength(std::string_view data, uint64_t limit, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < data.size()) {
    // A length byte up to 127 copies the next length + 1 bytes, one from 129 on repeats the next
    // byte 257 - length times (254 gives three copies), and 128 ends the data.
    const auto length = static_cast<unsigned char>(data[i++]);
    if (length == 128) return true;
    if (length < 128) {
      const size_t n = size_t{length} + 1;
      if (data.size() - i < n) return false;
      out.append(data.substr(i, n));
      i += n;
    } else {
      if (i >= data.size()) return false;
      out.append(257 - size_t{length}, data[i++]);
    }
    // Tested after each run, so out may end up slightly over the limit. DecodePdfStream uses that
    // overshoot to tell too much output from broken data.
    if (out.size() > limit) return false;
  }
  return true;
}

bool DecodeLzw(std::string_view data, bool early_change, uint64_t limit, std::string& out) {
  out.clear();
  // Each entry is its prefix entry plus one byte; entries 0-255 are the bytes.
  std::vector<int32_t> prefix(4096, -1);
  std::vector<unsigned char> last(4096, 0);
  std::vector<uint32_t> length(4096, 1);
  for (int k = 0; k < 256; ++k) last[static_cast<size_t>(k)] = static_cast<unsigned char>(k);
  int next = 258;
  int width = 9;
  int previous = -1;
  uint32_t bits = 0;
  int held = 0;
  std::string entry;
  // Writes the entry back to front, because each prefix link leads to the byte before; the length
  // table gives the size up front.
  auto emit = [&](int code) {
    entry.resize(length[static_cast<size_t>(code)]);
    for (int c = code, k = static_cast<int>(entry.size()) - 1; k >= 0; --k) {
      entry[static_cast<size_t>(k)] = static_cast<char>(last[static_cast<size_t>(c)]);
      c = prefix[static_cast<size_t>(c)];
    }
    out += entry;
  };
  for (char byte : data) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
    held += 8;
    while (held >= width) {
      const int code = static_cast<int>((bits >> (held - width)) & ((1u << width) - 1));
      held -= width;
      if (code == 256) {
        next = 258;
        width = 9;
        previous = -1;
        continue;
      }
      if (code == 257) return true;
      if (previous < 0) {
        if (code > 255) return false;
        emit(code);
      } else {
        // A code may equal next, one ahead of the table: it names the previous entry plus that
        // entry's own first byte. After a clear, codes 97 and 258 thus give "a" and then "aa".
        // Higher codes name entries that cannot exist yet.
        if (code > next) return false;
        const bool known = code < next;
        unsigned char first = 0;
        if (known) {
          int c = code;
          while (prefix[static_cast<size_t>(c)] >= 0) c = prefix[static_cast<size_t>(c)];
          first = last[static_cast<size_t>(c)];
        } else {
          int c = previous;
          while (prefix[static_cast<size_t>(c)] >= 0) c = prefix[static_cast<size_t>(c)];
          first = last[static_cast<size_t>(c)];
        }
        // A full table keeps its entries until a clear code. The new entry must be stored before
        // emit, as the code just read may be that very entry.
        if (next < 4096) {
          prefix[static_cast<size_t>(next)] = previous;
          last[static_cast<size_t>(next)] = first;
          length[static_cast<size_t>(next)] = length[static_cast<size_t>(previous)] + 1;
          ++next;
        }
        emit(code);
      }
      if (out.size() > limit) return false;
      previous = code;
      // With early change the width grows one entry sooner: from 9 to 10 bits when next reaches
      // 511 instead of 512. It stops at 12 bits, matching the 4096 table slots.
      const int grow_at = early_change ? next + 1 : next;
      if (grow_at >= (1 << width) && width < 12) ++width;
    }
  }
  return true;
}

bool UndoPredictor(int64_t predictor, int64_t colors, int64_t bits, int64_t columns,
                   std::string& data) {
  if (predictor <= 1) return true;
  // These bounds keep the row arithmetic from overflowing: at most 32 * 16 bits per pixel times
  // 2^24 columns is 2^33.
  if (colors < 1 || colors > 32 || columns < 1 || columns > (int64_t{1} << 24)) return false;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return false;
  const auto pixel_bits = static_cast<uint64_t>(colors * bits);
  // Rows are rounded up to whole bytes, and bpp is the distance to the matching byte of the pixel
  // on the left, at least 1 for packed pixels. Three colors of 8 bits in 100 columns give a row of
  // 300 and a bpp of 3.
  const size_t row = static_cast<size_t>((pixel_bits * static_cast<uint64_t>(columns) + 7) / 8);
  const size_t bpp = static_cast<size_t>(std::max<uint64_t>(1, pixel_bits / 8));
  if (predictor == 2) {
    if (bits != 8) return bits == 8;  // only 8-bit TIFF differencing is undone
    // Each byte is a difference to the pixel on its left, which must be restored first, so the
    // order is left to right. An incomplete last row is left unchanged.
    for (size_t start = 0; start + row <= data.size(); start += row) {
      for (size_t k = bpp; k < row; ++k) {
        data[start + k] = static_cast<char>(data[start + k] + data[start + k - bpp]);
      }
    }
    return true;
  }
  // The values 10 to 15 are treated alike, because each PNG row begins with a byte naming its own
  // filter.
  if (predictor < 10 || predictor > 15) return false;
  std::string out;
  out.reserve(data.size() / (row + 1) * row);
  std::string prior(row, '\0');
  std::string current(row, '\0');
  for (size_t at = 0; at < data.size(); at += row + 1) {
    const auto type = static_cast<unsigned char>(data[at]);
    // A short last row is padded with zeros for the arithmetic, but only the bytes it had are
    // appended.
    const size_t have = std::min(row, data.size() - at - 1);
    std::fill(current.begin(), current.end(), '\0');
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at + 1), have, current.begin());
    for (size_t k = 0; k < row; ++k) {
      const int a = k >= bpp ? static_cast<unsigned char>(current[k - bpp]) : 0;
      const int b = static_cast<unsigned char>(prior[k]);
      const int c = k >= bpp ? static_cast<unsigned char>(prior[k - bpp]) : 0;
      int predicted = 0;
      switch (type) {
        case 0:
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4: {
          // Picks the neighbor closest to a + b - c, with ties going to a, then b. For a = 10, b =
          // 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c is chosen.
          const int p = a + b - c;
          const int pa = std::abs(p - a);
          const int pb = std::abs(p - b);
          const int pc = std::abs(p - c);
          predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return false;
      }
      current[k] = static_cast<char>(static_cast<unsigned char>(current[k]) + predicted);
    }
    out.append(current, 0, have);
    prior.swap(current);
  }
  data.swap(out);
  return true;
}

PdfDecodeResult DecodePdfStream(std::string_view dict, std::string_view raw, InflateBudget& budget,
                                std::string& out) {
  out.clear();
  if (budget.exceeded) return PdfDecodeResult::kTooLarge;
  const std::vector<std::string> chain = PdfFilterChain(dict);
  std::string current(raw);
  std::string next;
  for (size_t index = 0; index < chain.size(); ++index) {
    const std::string& name = chain[index];
    // An image codec ends the walk: the bytes decoded so far go out without a charge to the
    // budget.
    if (name == "dctdecode" || name == "jpxdecode" || name == "ccittfaxdecode" ||
        name == "jbig2decode") {
      out.swap(current);
      return PdfDecodeResult::kImageData;
    }
    const uint64_t limit = StepLimit(budget);
    bool ok = false;
    bool predicted = false;
    if (name == "asciihexdecode") {
      ok = DecodeAsciiHex(current, next);
    } else if (name == "ascii85decode") {
      ok = DecodeAscii85(current, next);
    } else if (name == "runlengthdecode") {
      ok = DecodeRunLength(current, limit, next);
      if (!ok && next.size() > limit) budget.exceeded = true;
    } else if (name == "flatedecode") {
      ok = Inflate(current, budget, next);
      predicted = true;
    } else if (name == "lzwdecode") {
      const std::string_view parms = DecodeParmsFor(dict, index);
      ok = DecodeLzw(current, IntAfter(parms, "/earlychange", 1) != 0, limit, next);
      if (!ok && next.size() > limit) budget.exceeded = true;
      predicted = true;
    } else if (name == "crypt") {
      ok = true;  // the identity crypt filter: encrypted files are refused before
      next = current;
    }
    // Must come before the ok test: a filter that stopped at the limit also returns false and
    // would be reported as broken. It also covers the two ASCII filters, which take no limit.
    if (budget.exceeded || next.size() > limit) return TooLarge(budget);
    if (!ok) return PdfDecodeResult::kFailed;
    if (predicted) {
      const std::string_view parms = DecodeParmsFor(dict, index);
      if (!UndoPredictor(IntAfter(parms, "/predictor", 1), IntAfter(parms, "/colors", 1),
                         IntAfter(parms, "/bitspercomponent", 8), IntAfter(parms, "/columns", 1),
                         next)) {
        return PdfDecodeResult::kFailed;
      }
    }
    current.swap(next);
    // After the swap next holds the old input; left there, it could fail the size test of a later
    // step that writes nothing.
    next.clear();
  }
  // Only an empty chain can fail here, since each filter step was already held to bytes_left. The
  // final size alone is charged, not that of the steps between.
  if (current.size() > budget.bytes_left) return TooLarge(budget);
  budget.bytes_left -= current.size();
  out.swap(current);
  return PdfDecodeResult::kDecoded;
}

}  // namespace vexa::modules::knowledge
