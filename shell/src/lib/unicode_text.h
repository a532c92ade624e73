// Text rules of the shell's page-facing inputs: Unicode white space (the
// White_Space property, as in trimming and splitting) over the shared UTF-8
// rules of ondrik/platform/utf8.h.
#ifndef ONDRIK_SHELL_LIB_UNICODE_TEXT_H_
#define ONDRIK_SHELL_LIB_UNICODE_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ondrik::shell {

// True for the 25 code points with the White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsUnicodeWhiteSpace(char32_t c);

// `text` without white space at either end.
std::string TrimUnicodeWhiteSpace(std::string_view text);

// The non-empty pieces of `text` between runs of white space.
std::vector<std::string> SplitUnicodeWhiteSpace(std::string_view text);

// `bytes` as UTF-8, every maximal ill-formed subpart replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_UNICODE_TEXT_H_
