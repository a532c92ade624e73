// Byte and text codecs of the gateway command: strict Base64 (RFC 4648,
// standard alphabet, "=" padding), the charset parameter of a media type,
// the Encoding Standard's labels and the decoding of a body to UTF-8 (a
// byte-order mark wins over the label; malformed input becomes U+FFFD).
#ifndef ONDRIK_SHELL_LIB_TEXT_CODECS_H_
#define ONDRIK_SHELL_LIB_TEXT_CODECS_H_

#include <optional>
#include <string>
#include <string_view>

#include "ondrik/webview/expected.h"

namespace ondrik::shell {

std::string Base64Encode(std::string_view bytes);

// Accepts only canonical input: a length that is a multiple of 4, the
// alphabet, one or two "=" at the end only, and zero bits after the last
// byte. The error text says what was wrong and where.
webview::Expected<std::string> Base64Decode(std::string_view text);

// The value of the "charset" parameter of a media type such as
// `text/plain; charset="gbk"`: nothing when the text is no valid media type
// or holds no such parameter. The first charset parameter counts.
std::optional<std::string> MediaTypeCharset(std::string_view media_type);

// The Encoding Standard's name for a label ("latin1" -> "windows-1252"),
// after removing surrounding ASCII white space and ignoring letter case;
// nothing when the label names no encoding.
std::optional<std::string> EncodingForLabel(std::string_view label);

// Decodes body to UTF-8: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// decides and is removed; else the encoding named by the Content-Type
// value's charset; else UTF-8. Malformed sequences become U+FFFD.
std::string DecodeBodyText(std::string_view body, std::optional<std::string_view> content_type);

// Decodes bytes in the named encoding (an Encoding Standard name).
std::string DecodeAs(std::string_view bytes, const std::string& encoding);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_TEXT_CODECS_H_
