/*
 * Translates counter values into their kr_ metric names by indexing a table with the enum's
 * integer value. The names must stay in the enum's order, or counts are reported under the wrong
 * name.
 */
#include "vexa/modules/knowledge/core/counters.h"

namespace vexa::modules::knowledge {

namespace {

// The explicit size makes a surplus name a compile error, but a missing one would only leave a
// null pointer at the end.
constexpr const char* kCounterNames[kKrCounterCount] = {
    "kr_bases_created",     "kr_sources_registered", "kr_ingest_ok",
    "kr_ingest_idempotent", "kr_ingest_rejected",    "kr_chunks",
    "kr_retrieve",          "kr_retrieve_degraded",  "kr_rerank_ok",
    "kr_rerank_fail",       "kr_agentic_retrieve",   "kr_graph_expand",
    "kr_remote_ok",         "kr_remote_fail",        "kr_cloud_proxy_ok",
    "kr_cloud_proxy_fail",  "kr_vector_scale_warn",  "kr_vector_scan_capped",
    "kr_vector_ann_hits",   "kr_vector_ann_rebuild", "kr_quota_exceeded",
    "kr_audit_events",      "kr_audit_upload_ok",    "kr_audit_upload_fail",
    "kr_sync_export",       "kr_sync_import",        "kr_sync_stale",
    "kr_sync_zip",          "kr_sync_unzip",         "kr_sync_resume",
};

}  // namespace

const char* KrCounterName(KrCounter counter) {
  const int index = static_cast<int>(counter);
  if (index < 0 || index >= kKrCounterCount) return "";
  return kCounterNames[index];
}

}  // namespace vexa::modules::knowledge
