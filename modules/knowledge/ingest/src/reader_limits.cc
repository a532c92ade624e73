/*
 * Keeps the reader limits for the whole process, one atomic per limit, each starting at its named
 * constant. CurrentReaderLimits copies them into a plain struct, so a caller's copy does not
 * follow later changes. The values are stored and loaded one by one, not as a group, so limits
 * should be replaced only while no reader is fetching them.
 */
#include "src/reader_limits.h"

#include <atomic>

namespace vexa::modules::knowledge {

namespace {

// Read on every call, written only by tests: relaxed atomics are enough.
std::atomic<uint64_t> g_zip_entry_bytes{kMaxZipEntryBytes};
std::atomic<uint64_t> g_pdf_inflate_bytes{kMaxPdfInflateBytes};
std::atomic<uint64_t> g_tounicode_entries{kMaxToUnicodeEntries};
std::atomic<uint64_t> g_tounicode_range_codes{kMaxToUnicodeRangeCodes};

}  // namespace

ReaderLimits CurrentReaderLimits() {
  ReaderLimits limits;
  limits.zip_entry_bytes = g_zip_entry_bytes.load(std::memory_order_relaxed);
  limits.pdf_inflate_bytes = g_pdf_inflate_bytes.load(std::memory_order_relaxed);
  limits.tounicode_entries = g_tounicode_entries.load(std::memory_order_relaxed);
  limits.tounicode_range_codes = g_tounicode_range_codes.load(std::memory_order_relaxed);
  return limits;
}

void SetReaderLimitsForTesting(const ReaderLimits& limits) {
  g_zip_entry_bytes.store(limits.zip_entry_bytes, std::memory_order_relaxed);
  g_pdf_inflate_bytes.store(limits.pdf_inflate_bytes, std::memory_order_relaxed);
  g_tounicode_entries.store(limits.tounicode_entries, std::memory_order_relaxed);
  g_tounicode_range_codes.store(limits.tounicode_range_codes, std::memory_order_relaxed);
}

}  // namespace vexa::modules::knowledge
