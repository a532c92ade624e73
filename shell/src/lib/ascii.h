// ASCII-only text helpers the shell's commands and services share.
#ifndef ONDRIK_SHELL_LIB_ASCII_H_
#define ONDRIK_SHELL_LIB_ASCII_H_

#include <string>
#include <string_view>

namespace ondrik::shell {

// Letters A-Z lowered; every other byte unchanged.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Without surrounding space, tab, line feed, carriage return, form feed and
// vertical tab.
inline std::string TrimAsciiSpace(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_ASCII_H_
