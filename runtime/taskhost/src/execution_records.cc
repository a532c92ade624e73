/*
 * Converts runtime kinds between manifest text and enum value. Parsing walks a table that includes
 * aliases, while naming uses a switch that gives one canonical text per kind, so "native" parses
 * to kNativeDll and is named "native_dll". A new kind needs an entry in both.
 */
#include "trellan/execution_records.h"

#include <array>
#include <utility>

namespace urt {

namespace {

struct KindText {
  const char* text;
  RuntimeKind kind;
};

// Accepted manifest texts, aliases included.
constexpr std::array<KindText, 8> kKindTexts = {{
    {"process", RuntimeKind::kProcess},
    {"native_dll", RuntimeKind::kNativeDll},
    {"native", RuntimeKind::kNativeDll},
    {"itask_module", RuntimeKind::kItaskModule},
    {"itask", RuntimeKind::kItaskModule},
    {"wasm", RuntimeKind::kWasm},
    {"http", RuntimeKind::kHttp},
    {"gateway", RuntimeKind::kGateway},
}};

}  // namespace

RuntimeKind ParseRuntimeKind(const std::string& text) {
  for (const KindText& entry : kKindTexts) {
    // Compares contents, since the left side is a std::string; an empty text matches no entry.
    if (text == entry.text) return entry.kind;
  }
  return RuntimeKind::kUnknown;
}

std::string RuntimeKindName(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::kProcess:
      return "process";
    case RuntimeKind::kNativeDll:
      return "native_dll";
    case RuntimeKind::kItaskModule:
      return "itask_module";
    case RuntimeKind::kWasm:
      return "wasm";
    case RuntimeKind::kHttp:
      return "http";
    case RuntimeKind::kGateway:
      return "gateway";
    // Covers kUnknown and integers cast to the enum that match no enumerator.
    default:
      return "unknown";
  }
}

}  // namespace urt
