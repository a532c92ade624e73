// The ingest pipeline: its entry, run by the in-process runtime's
// IngestFile and Reingest in the runtime's pipeline context, its refusal
// checks, and functions that hosts may use on their own. Only
// SelectOcrRegionsForChunk is exported.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/parser_records.h"
#include "vexa/modules/knowledge/core/path_rules.h"
#include "vexa/modules/knowledge/core/pipeline_context.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// How often a running ingest stamps its job row, in every phase.
inline constexpr std::chrono::milliseconds kIngestRefreshInterval{5000};
// A job whose row has gone unstamped for three intervals belongs to no live
// ingest (its process died): the clean-up may take it. A live ingest of
// any process on the same store stamps well within that time.
inline constexpr int64_t kIngestStaleAfterMs = 3 * 5000;

// Copies of the regions, in their order, whose non-empty text occurs byte for
// byte in chunk_text, at most `max` of them; none when regions or chunk_text
// is empty or max is 0.
VEXA_KR_API std::vector<KrOcrRegion> SelectOcrRegionsForChunk(
    const std::vector<KrOcrRegion>& regions, const std::string& chunk_text, size_t max);

// One ingest: identity, access and the daily quota are checked, a job is
// recorded, the content obtained (inline text, inline Base64 or a local
// file), staged, parsed, normalised and hashed; an indexed document with the
// same text is recognised, otherwise the source, document, chunks, objects
// and embeddings are written. Every step is mirrored in the job row. The
// caller holds the runtime's ingest lock for the whole call. No exception
// leaves it. allow_staged_path: the path may name one of the runtime's own
// staged copies (re-ingest only).
KnowledgeStatusOr<IngestJob> RunIngest(const KrPipelineContext& context,
                                       const IngestFileRequest& request,
                                       bool allow_staged_path = false);

// The daily ingest quota: when daily_ingest_quota > 0 and the tenant's
// "ingests" count of today has reached it, counts kr_quota_exceeded, audits
// "ingest_quota_exceeded" {kb_id} and fails quota_exceeded "daily ingest
// quota".
KnowledgeStatusOr<void> CheckIngestQuota(const KrPipelineContext& context,
                                         const Principal& principal,
                                         const std::string& knowledge_base_id);

// Opens `path`, checks the opened file (a regular file whose real path the
// rules allow) and, when read_content is set, reads it whole. A missing,
// non-regular or refused file: not_found "cannot open file: path is not a
// readable local file (...: <path>)"; a file that cannot be opened or read:
// not_found "cannot open file: <path>"; larger than max_bytes (when >= 0):
// resource_exhausted "document too large", without reading it.
KnowledgeStatusOr<std::string> ReadIngestSourceFile(const std::string& path,
                                                    const IngestPathRules& rules, int64_t max_bytes,
                                                    bool read_content);

// The refusals of a path-only ingest that need no parsing (those of
// ReadIngestSourceFile). Re-ingest checks this before it deletes anything.
KnowledgeStatusOr<void> CheckIngestSourceFile(const std::string& path,
                                              const IngestPathRules& rules);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_
