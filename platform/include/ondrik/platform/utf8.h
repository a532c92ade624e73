// UTF-8 rules shared by every deliverable: one place that says what a valid
// sequence is and what replaces an invalid one. Header-only, no system calls;
// deliverables reach it through the ondrik_utf8 target.
//
// The common rule is the Unicode one: a scalar value U+0000..U+10FFFF other
// than a surrogate, in its shortest form. Where text must be repaired, each
// maximal ill-formed subpart (the longest start of a sequence that could
// still have become valid, or else one byte) becomes one U+FFFD, as the
// WHATWG decoder and MultiByteToWideChar do.
//
// Two callers fix rules of their own on bad input, kept here under their own
// names: the knowledge runtime's Latin-1 repair and its characters by
// lead-byte length (RepairAsLatin1, LeadLengthCharStarts), and the language-model
// stream's incomplete tail (IncompleteTailBytes).
#ifndef ONDRIK_PLATFORM_UTF8_H_
#define ONDRIK_PLATFORM_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

inline bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes a lead byte announces by its high bits alone: 2 (110xxxxx),
// 3 (1110xxxx) or 4 (11110xxx); 0 for ASCII, continuation bytes and
// 0xF8..0xFF, which lead no multi-byte sequence. No range checks.
inline std::size_t LeadLength(unsigned char byte) {
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

struct Decoded {
  char32_t code_point = kReplacement;  // U+FFFD when !valid
  std::size_t length = 1;              // bytes taken, at least 1 before the end
  bool valid = false;
};

// Decodes the sequence at text[pos] (pos < text.size()). A valid scalar
// answers itself and its length; otherwise the answer is invalid and its
// length that of the maximal ill-formed subpart.
inline Decoded DecodeOne(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return Decoded{lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte excludes overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Decoded{};
  }
  std::size_t taken = 1;
  for (; taken < length && pos + taken < text.size(); ++taken) {
    const auto next = static_cast<unsigned char>(text[pos + taken]);
    if (next < low || next > high) break;
    code_point = (code_point << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  if (taken < length) return Decoded{kReplacement, taken, false};
  return Decoded{code_point, length, true};
}

inline bool IsValid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeOne(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

// Appends the UTF-8 form of a code point below 0x110000 (no range check, so
// the knowledge runtime's re-encoding of what it decoded round-trips).
inline void AppendEncoded(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text with every maximal ill-formed subpart replaced by U+FFFD. Valid
// text, NUL bytes included, comes back byte for byte.
inline std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeOne(text, pos);
    if (d.valid) {
      out.append(text, pos, d.length);
    } else {
      AppendEncoded(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

// Characters of the text as Sanitize would leave them: each valid scalar and
// each ill-formed subpart counts one.
inline std::size_t CountChars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += DecodeOne(text, pos).length;
  return count;
}

// The largest cut at or before `limit` bytes that does not fall on a
// continuation byte, so no character of the kept part is split: `limit`
// itself when the text is no longer, else moved back over continuation
// bytes (to 0 at worst).
inline std::size_t BoundaryAtOrBefore(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut;
}

// The language-model stream's rule: how many bytes at the end of the text
// (0..4) are an incomplete sequence, by lead-byte lengths alone. A lead
// followed by more continuation bytes than it announces counts as complete;
// up to four trailing continuation bytes without a lead count as incomplete.
inline std::uint64_t IncompleteTailBytes(std::string_view text) {
  const std::uint64_t n = text.size();
  const std::uint64_t k = n < 4 ? n : 4;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const auto byte = static_cast<unsigned char>(text[n - i]);
    if (IsContinuation(byte)) continue;
    const std::uint64_t length = LeadLength(byte);
    return i < length ? i : 0;
  }
  return k;
}

// The knowledge runtime's characters: each one's length is what its lead
// byte announces; a byte that leads no sequence, or a sequence that would run
// past the end, is a character of one byte. Answers the start of every
// character, then the text's length.
inline std::vector<std::size_t> LeadLengthCharStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    std::size_t length = LeadLength(static_cast<unsigned char>(text[pos]));
    if (length == 0 || pos + length > text.size()) length = 1;
    pos += length;
  }
  starts.push_back(text.size());
  return starts;
}

// The knowledge runtime's repair: NUL bytes are dropped; a sequence whose
// announced length fits, whose following bytes are all continuation bytes
// and which is not a two-byte form led by 0xC0/0xC1 is kept as it is (so
// overlong three- and four-byte forms, surrogates and values past U+10FFFF
// stay); every other byte is taken as the Latin-1 character of the same
// value. Never writes U+FFFD, so mostly Latin-1 text stays readable.
inline std::string RepairAsLatin1(std::string text) {
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = LeadLength(lead);
    bool keep =
        lead < 0x80 || (length > 0 && pos + length <= text.size() && !(length == 2 && lead < 0xC2));
    for (std::size_t k = 1; keep && k < length; ++k) {
      keep = IsContinuation(static_cast<unsigned char>(text[pos + k]));
    }
    if (!keep) {
      AppendEncoded(out, lead);
      ++pos;
      continue;
    }
    const std::size_t step = length > 0 ? length : 1;
    out.append(text, pos, step);
    pos += step;
  }
  return out;
}

}  // namespace ondrik::utf8

#endif  // ONDRIK_PLATFORM_UTF8_H_
