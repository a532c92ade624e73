/*
 * Converts between raw bytes and text: Base64 both ways, and HTTP bodies in legacy encodings to
 * UTF-8. DecodeBodyText is the top of the decoding path: a byte order mark decides first, then the
 * charset of the content type, then UTF-8. A charset passes from MediaTypeCharset through
 * EncodingForLabel, which turns a label into an encoding name, to DecodeAs, which picks a decoder
 * by that name. The encoding table is the shared state, built once and then only read. Malformed
 * text becomes U+FFFD, whereas malformed Base64 is an error.
 */
#include "lib/text_codecs.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "lib/ascii.h"
#include "ondrik/platform/utf8.h"

namespace ondrik::shell {

namespace {

// The position of a character is its six-bit value; Sextet computes the inverse and must agree
// with it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet. That includes '=', so Base64Decode leaves the
// padding out of its loop.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsHttpSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Form feed counts as space around an encoding label, but not inside a media type.
bool IsAsciiSpace(char c) { return IsHttpSpace(c) || c == '\f'; }

// Returns a view into the caller's bytes, empty when the text is nothing but space.
std::string_view TrimWith(std::string_view text, bool (*space)(char)) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An HTTP token needs at least one character, so "/html" and "text/" are both refused as media
// types.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The Encoding Standard's encodings with their labels. The iconv name is
// the glibc converter that decodes it (empty: decoded here).
struct EncodingRow {
  // The exact spelling that EncodingForLabel returns and DecodeAs compares, case included.
  std::string_view name;
  std::string_view iconv;
  // Must be written in lower case, because the wanted label is lowered before the comparison.
  std::vector<std::string_view> labels;
};

// Built on first use and never changed, so pointers to rows stay valid. Name and converter may
// differ from the label: "latin1" gives the name "windows-1252", which is decoded with "CP1252".
const std::vector<EncodingRow>& Encodings() {
  static const std::vector<EncodingRow> rows = {
      {"UTF-8",
       "",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
        "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3",
       "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
        "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4",
       "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
        "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5",
       "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6",
       "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
        "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15",
       "ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874",
       "CP874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       "CP1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       "CP1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      // GBK is decoded as its superset GB18030, as the Encoding Standard does.
      {"GBK",
       "GB18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk"}},
      {"gb18030", "GB18030", {"gb18030"}},
      {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      // Shift_JIS as the Windows code page, whose extensions pages meet.
      {"Shift_JIS",
       "CP932",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {"EUC-KR",
       "CP949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement",
       "",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
        "replacement"}},
      {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       "",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", "", {"x-user-defined"}},
  };
  return rows;
}

const EncodingRow* RowNamed(std::string_view name) {
  for (const EncodingRow& row : Encodings()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void AppendReplacement(std::string& out) { utf8::AppendEncoded(out, utf8::kReplacement); }

// Reads two bytes at a time and joins surrogate pairs. The caller has already removed any byte
// order mark.
std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::string out;
  // Needs `at + 1` to be inside the input; both callers check that first.
  auto unit = [&](size_t at) -> std::uint16_t {
    auto a = static_cast<unsigned char>(bytes[at]);
    auto b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<std::uint16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  size_t i = 0;
  // Adding to `i` instead of subtracting from the size keeps the test right for empty input, where
  // the unsigned size would wrap.
  while (i + 1 < bytes.size()) {
    std::uint16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        std::uint16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half of the pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
          // 0x200 = U+1F600.
          utf8::AppendEncoded(
              out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner. The unit after it has not been consumed, so the next
      // round decodes it on its own.
      AppendReplacement(out);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendReplacement(out);
    } else {
      utf8::AppendEncoded(out, u);
    }
  }
  if (i < bytes.size()) AppendReplacement(out);  // an odd byte at the end
  return out;
}

// glibc's converter; a byte it cannot decode becomes U+FFFD and is skipped,
// an incomplete sequence at the end becomes one U+FFFD.
std::string DecodeWithIconv(std::string_view bytes, const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // Without a converter for this name the bytes are read as UTF-8, so the caller still gets text.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::Sanitize(bytes);
  std::string out;
  std::array<char, 4096> buffer{};
  // iconv takes a non-const pointer for the input but only reads through it.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (true) {
    char* to = buffer.data();
    size_t to_left = buffer.size();
    size_t done = in_left > 0 ? iconv(cd, &in, &in_left, &to, &to_left)
                              : iconv(cd, nullptr, nullptr, &to, &to_left);
    // Saved at once, because the append below may allocate and overwrite errno.
    const int error = errno;
    // Done before looking at the result: a call that fails may have converted part of the input
    // first, and the next round reuses the buffer.
    out.append(buffer.data(), buffer.size() - to_left);
    if (done != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    // Only the output buffer was full. It has been emptied above, and `in` and `in_left` already
    // point past what was converted.
    if (error == E2BIG) continue;
    if (error == EILSEQ) {
      AppendReplacement(out);
      // iconv stops at the start of the bad sequence, so without this step the loop would meet the
      // same byte again for ever.
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: the input ends inside a sequence.
    AppendReplacement(out);
    break;
  }
  iconv_close(cd);
  return utf8::Sanitize(out);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: a signed char of 0x80 or more would be sign-extended and
    // spoil the higher bits.
    std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over. They fill the group from the top, the missing ones count as
  // zero, and '=' replaces the characters that would carry none of their bits. The single byte
  // 0x4D gives 19 and 16, so "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict decoding: line breaks, spaces, missing padding and '=' anywhere but at the end are
// errors. Empty text gives an empty result.
webview::Expected<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return webview::MakeError("invalid Base64: length " + std::to_string(text.size()) +
                              " is not a multiple of 4");
  }
  size_t padding = 0;
  // The length check above guarantees at least four characters here, so the index `size - 2` is
  // valid.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = Sextet(text[i]);
    if (v < 0) {
      return webview::MakeError("invalid Base64: byte " +
                                std::to_string(static_cast<unsigned char>(text[i])) +
                                " at offset " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    // Four characters have filled 24 bits, which are three bytes. After the loop `acc` holds only
    // the characters of a padded last group.
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
    }
  }
  if (padding == 2) {
    // Two characters carry 12 bits but only one byte, so the low four must be zero. "TQ==" leaves
    // 0x4D0 and gives 0x4D, while "TR==" leaves 0x4D1 and is refused; each byte string thus has
    // one accepted spelling.
    if ((acc & 0xF) != 0) return webview::MakeError("invalid Base64: non-zero trailing bits");
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (padding == 1) {
    // Three characters carry 18 bits for two bytes, which leaves the low two unused.
    if ((acc & 0x3) != 0) return webview::MakeError("invalid Base64: non-zero trailing bits");
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

// Walks the parameters from left to right and returns the first charset value as written, without
// checking that it names a known encoding. A malformed type or subtype gives nothing, even if a
// charset follows.
std::optional<std::string> MediaTypeCharset(std::string_view media_type) {
  std::string_view s = TrimWith(media_type, IsHttpSpace);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || !IsToken(s.substr(0, slash))) return std::nullopt;
  s.remove_prefix(slash + 1);
  size_t end = s.find(';');
  // With no ";" the end is npos and substr takes the whole rest, so a bare "text/html" passes here
  // and leaves on the next line.
  if (!IsToken(TrimWith(s.substr(0, end), IsHttpSpace))) return std::nullopt;
  if (end == std::string_view::npos) return std::nullopt;
  s.remove_prefix(end);
  while (!s.empty()) {
    // At the top of the loop `s` starts with ";": each path that comes back here has cut the text
    // at one.
    s.remove_prefix(1);  // the ";"
    while (!s.empty() && IsHttpSpace(s.front())) s.remove_prefix(1);
    // A name that ends at ";" has no value and is skipped; one that runs to the end of the text
    // finishes the search.
    size_t stop = s.find_first_of(";=");
    std::string name = AsciiLower(s.substr(0, stop));
    if (stop == std::string_view::npos) return std::nullopt;
    s.remove_prefix(stop);
    if (s.front() == ';') continue;
    s.remove_prefix(1);  // the "="
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() != '"') {
        // A backslash makes the next character literal, so \" does not close the string. As the
        // very last character it is kept itself.
        if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
        value.push_back(s.front());
        s.remove_prefix(1);
      }
      // Whatever stands between the closing quote and the next ";" is dropped.
      size_t next = s.find(';');
      s = next == std::string_view::npos ? std::string_view() : s.substr(next);
    } else {
      size_t next = s.find(';');
      value = std::string(TrimWith(s.substr(0, next), IsHttpSpace));
      s = next == std::string_view::npos ? std::string_view() : s.substr(next);
      // An empty unquoted value is passed over, so a later charset can still count. An empty
      // quoted one is returned, and EncodingForLabel then finds no label for it.
      if (value.empty()) continue;
    }
    if (name == "charset") return value;
  }
  return std::nullopt;
}

// Ignores case and surrounding space: " UTF8 " gives "UTF-8". An unknown label gives nothing,
// which leaves the default to the caller.
std::optional<std::string> EncodingForLabel(std::string_view label) {
  const std::string wanted = AsciiLower(TrimWith(label, IsAsciiSpace));
  for (const EncodingRow& row : Encodings()) {
    for (std::string_view l : row.labels) {
      if (l == wanted) return std::string(row.name);
    }
  }
  return std::nullopt;
}

// Expects a name from the table, not a label: "latin1" matches no row and would be read as UTF-8.
// The encodings without a converter are handled before the lookup, except UTF-8.
std::string DecodeAs(std::string_view bytes, const std::string& encoding) {
  if (encoding == "UTF-16LE") return DecodeUtf16(bytes, false);
  if (encoding == "UTF-16BE") return DecodeUtf16(bytes, true);
  // One U+FFFD stands for the whole input, whatever its length.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined") {
    std::string out;
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // The upper half maps to private-use characters, 0x80 to U+F780 and 0xFF to U+F7FF, so the
      // original byte can be recovered from the text.
      utf8::AppendEncoded(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
    }
    return out;
  }
  const EncodingRow* row = RowNamed(encoding);
  if (row == nullptr || row->iconv.empty()) return utf8::Sanitize(bytes);
  return DecodeWithIconv(bytes, std::string(row->iconv));
}

std::string DecodeBodyText(std::string_view body, std::optional<std::string_view> content_type) {
  // The marks come before the content type, so a body starting with one ignores the declared
  // charset. The mark itself is not part of the text.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return utf8::Sanitize(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return DecodeUtf16(body.substr(2), false);
  if (body.substr(0, 2) == "\xFE\xFF") return DecodeUtf16(body.substr(2), true);
  std::string encoding = "UTF-8";
  if (content_type) {
    if (auto charset = MediaTypeCharset(*content_type)) {
      // A label that is not in the table leaves UTF-8 in place.
      if (auto named = EncodingForLabel(*charset)) encoding = *named;
    }
  }
  return DecodeAs(body, encoding);
}

}  // namespace ondrik::shell
