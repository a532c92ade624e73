// Lower bounds for the fuzz targets, so that one input stays within the
// fuzzer's memory limit however much it claims to inflate to.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_FUZZ_FUZZ_LIMITS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_FUZZ_FUZZ_LIMITS_H_

#include "src/reader_limits.h"

namespace vexa::modules::knowledge {

inline void UseFuzzLimits() {
  static const bool once = [] {
    ReaderLimits limits;
    limits.zip_entry_bytes = uint64_t{8} << 20;
    limits.pdf_inflate_bytes = uint64_t{64} << 20;
    limits.tounicode_entries = uint64_t{1} << 16;
    limits.tounicode_range_codes = uint64_t{1} << 18;
    SetReaderLimitsForTesting(limits);
    return true;
  }();
  (void)once;
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_FUZZ_FUZZ_LIMITS_H_
