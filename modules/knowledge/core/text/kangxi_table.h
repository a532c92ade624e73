// The Kangxi radicals U+2F00..U+2FD5 and the unified ideographs they stand
// for (their compatibility decompositions). Internal to the library.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_KANGXI_TABLE_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_KANGXI_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace vexa::modules::knowledge {

inline constexpr uint32_t kKangxiRadicalFirst = 0x2F00;
inline constexpr uint32_t kKangxiRadicalLast = 0x2FD5;
inline constexpr size_t kKangxiRadicalCount = kKangxiRadicalLast - kKangxiRadicalFirst + 1;

// Entry i is the ideograph of radical kKangxiRadicalFirst + i.
extern const uint32_t kKangxiRadicalTargets[kKangxiRadicalCount];

// The ideograph for a radical; any other code point unchanged.
inline uint32_t MapKangxiRadical(uint32_t cp) {
  if (cp < kKangxiRadicalFirst || cp > kKangxiRadicalLast) return cp;
  return kKangxiRadicalTargets[cp - kKangxiRadicalFirst];
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_KANGXI_TABLE_H_
