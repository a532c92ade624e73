// Bounds that keep the Office and PDF readers' memory and time in proportion
// to their input: a zip entry's inflated size, the total that a PDF's Flate
// streams may inflate to, and the size of a PDF's ToUnicode map. The defaults
// are the named constants; tests and the fuzz targets lower them.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_LIMITS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace vexa::modules::knowledge {

inline constexpr uint64_t kMaxZipEntryBytes = uint64_t{64} << 20;    // 64 MiB
inline constexpr uint64_t kMaxPdfInflateBytes = uint64_t{1} << 30;   // 1 GiB per document
inline constexpr uint64_t kMaxToUnicodeEntries = uint64_t{1} << 20;  // per document
inline constexpr uint64_t kMaxToUnicodeRangeCodes = uint64_t{1}
                                                    << 22;  // bfrange codes per document

struct ReaderLimits {
  uint64_t zip_entry_bytes = kMaxZipEntryBytes;
  uint64_t pdf_inflate_bytes = kMaxPdfInflateBytes;
  uint64_t tounicode_entries = kMaxToUnicodeEntries;
  uint64_t tounicode_range_codes = kMaxToUnicodeRangeCodes;
};

// The limits in force (the defaults unless a test changed them).
ReaderLimits CurrentReaderLimits();
// For tests and fuzz targets only: replaces the limits for every later call.
void SetReaderLimitsForTesting(const ReaderLimits& limits);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_LIMITS_H_
