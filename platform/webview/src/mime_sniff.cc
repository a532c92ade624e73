// A small magic-byte detector for the binary formats a web UI ships. Text
// formats are decided by extension before this is consulted.
#include <array>
#include <cstring>

#include "ondrik/webview/asset_protocol.h"

namespace ondrik::webview {
namespace {

struct Magic {
  size_t offset;
  std::string_view bytes;
  const char* type;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins.
constexpr std::array kMagics = {
    Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Magic{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Magic{0, "GIF87a"sv, "image/gif"},
    Magic{0, "GIF89a"sv, "image/gif"},
    Magic{0, "BM"sv, "image/bmp"},
    Magic{0, "%PDF-"sv, "application/pdf"},
    Magic{0, "PK\x03\x04"sv, "application/zip"},
    Magic{0, "\x1F\x8B"sv, "application/gzip"},
    Magic{0, "\0asm"sv, "application/wasm"},
    Magic{0, "wOFF"sv, "font/woff"},
    Magic{0, "wOF2"sv, "font/woff2"},
    Magic{0, "OTTO"sv, "font/otf"},
    Magic{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Magic{0, "OggS"sv, "audio/ogg"},
    Magic{0, "ID3"sv, "audio/mpeg"},
    Magic{0, "fLaC"sv, "audio/flac"},
    Magic{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Magic{4, "ftyp"sv, "video/mp4"},
};

bool HasAt(std::string_view data, size_t offset, std::string_view bytes) {
  return data.size() >= offset + bytes.size() && data.substr(offset, bytes.size()) == bytes;
}

}  // namespace

std::optional<std::string> SniffMediaType(std::string_view data) {
  // RIFF containers name their form at byte 8.
  if (HasAt(data, 0, "RIFF")) {
    if (HasAt(data, 8, "WEBP")) return "image/webp";
    if (HasAt(data, 8, "WAVE")) return "audio/wav";
    if (HasAt(data, 8, "AVI ")) return "video/x-msvideo";
    return std::nullopt;
  }
  for (const Magic& magic : kMagics) {
    if (HasAt(data, magic.offset, magic.bytes)) return std::string(magic.type);
  }
  return std::nullopt;
}

}  // namespace ondrik::webview
