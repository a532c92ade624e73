// The in-process runtime's Retrieve: the retrieval pipeline run over the
// runtime's store, clients, configuration, counters and audit log. No
// runtime lock is taken, so retrievals run alongside each other and
// alongside an ingest.
#include "src/retrieve_pipeline.h"
#include "vexa/modules/knowledge/core/runtime_impl.h"
#include "vexa/modules/knowledge/core/runtime_metrics.h"

namespace vexa::modules::knowledge {

namespace {

// Runs one retrieval by giving the shared pipeline the runtime's parts and a set of callbacks, so
// that RunRetrieve can count, audit and trace without knowing the runtime class. Counts leave the
// pipeline as RetrievalCounter values and pass through ToKrCounter into the runtime's own
// counters. The switch has no default label, so a compiler can warn about an unhandled enumerator;
// its last case breaks to the final return, which also takes any unlisted value.
KrCounter ToKrCounter(RetrievalCounter counter) {
  switch (counter) {
    case RetrievalCounter::kRetrieve:
      return KrCounter::kRetrieve;
    case RetrievalCounter::kRetrieveDegraded:
      return KrCounter::kRetrieveDegraded;
    case RetrievalCounter::kQuotaExceeded:
      return KrCounter::kQuotaExceeded;
    case RetrievalCounter::kRerankOk:
      return KrCounter::kRerankOk;
    case RetrievalCounter::kRerankFail:
      return KrCounter::kRerankFail;
    case RetrievalCounter::kAgenticRetrieve:
      return KrCounter::kAgenticRetrieve;
    case RetrievalCounter::kCloudProxyFail:
      return KrCounter::kCloudProxyFail;
    case RetrievalCounter::kVectorScaleWarn:
      return KrCounter::kVectorScaleWarn;
    case RetrievalCounter::kVectorScanCapped:
      return KrCounter::kVectorScanCapped;
    case RetrievalCounter::kVectorAnnHits:
      return KrCounter::kVectorAnnHits;
    case RetrievalCounter::kVectorAnnRebuild:
      break;
  }
  return KrCounter::kVectorAnnRebuild;
}

}  // namespace

KnowledgeStatusOr<RetrieveResponse> KnowledgeRuntimeImpl::Retrieve(const RetrieveRequest& request) {
  // The callbacks capture `this` and the bundle is a local of this call, so neither may be kept
  // after the runtime is gone.
  const RetrievalServices services{
      config_,
      *store_,
      deps_.embedding_client.get(),
      deps_.rerank_client.get(),
      audit_enabled_,
      audit_retrieve_every_,
      [this](RetrievalCounter counter) { Count(ToKrCounter(counter)); },
      [this] { return CounterValue(KrCounter::kRetrieve); },
      [] { return LocalDayKey(); },
      [this](const char* event, const Principal& principal, nlohmann::json detail) {
        Audit(event, principal, std::move(detail));
      },
      [this](const RetrievalTrace& trace) { WriteTraceFile(config_.data_dir, trace); },
  };
  return RunRetrieve(services, request);
}

}  // namespace vexa::modules::knowledge
