// Metrics, counters, daily quotas, day keys and trace files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime_test_support.h"
#include "vexa/modules/knowledge/runtime/runtime_metrics.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The thirty counters, in the order the runtime documents them.
const char* const kCounterNames[] = {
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

// Reads the bytes unchanged, so the comparison also covers line ends and invalid UTF-8. A file
// that can't be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RuntimeMetrics, NewRuntimeReportsThirtyFourKeysWithTheirTypes) {
  // Declared before the fixture and so destroyed after it: the runtime is gone before its folder's
  // owner. The other tests here keep the same order.
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const json metrics = fx.runtime().Metrics();
  ASSERT_TRUE(metrics.is_object());
  // The thirty counters plus abi_version, kr_store_backend, kr_fts_available and
  // kr_vector_hnsw_available. The exact size also catches a key that was added without being
  // listed here.
  EXPECT_EQ(metrics.size(), 34u) << metrics.dump();
  // The type needs its own check because the JSON library compares numbers by value: 1.0 would
  // equal 1 too.
  EXPECT_TRUE(metrics.at("abi_version").is_number_integer());
  EXPECT_EQ(metrics.at("abi_version"), 1);
  EXPECT_EQ(metrics.at("kr_store_backend"), "sqlite");
  EXPECT_TRUE(metrics.at("kr_fts_available").is_boolean());
  EXPECT_EQ(metrics.at("kr_fts_available"), true) << "Debian's SQLite has FTS5 trigram";
  EXPECT_TRUE(metrics.at("kr_vector_hnsw_available").is_number_integer())
      << "an integer, not a boolean";
  EXPECT_EQ(metrics.at("kr_vector_hnsw_available"), 1);
  for (const char* name : kCounterNames) {
    // Must stop the test on a missing name, since at() throws for an absent key.
    ASSERT_TRUE(metrics.contains(name)) << name;
    EXPECT_TRUE(metrics.at(name).is_number_integer()) << name;
    EXPECT_EQ(metrics.at(name), 0) << name;
  }
  // Keys come out sorted, like every JSON text of the runtime.
  const std::string text = metrics.dump();
  EXPECT_LT(text.find("\"abi_version\""), text.find("\"kr_agentic_retrieve\""));
}

TEST(RuntimeMetrics, BackendNameIsNormalisedAndSqliteWhenEmpty) {
  struct Case {
    std::string configured;
    std::string reported;
  };
  // An unknown name is reported in lower case, yet the schema set-up still succeeds for it, as it
  // does for the empty name.
  const Case cases[] = {{"", "sqlite"}, {"SQLite", "sqlite"}, {"Foo", "foo"}};
  for (const Case& c : cases) {
    ScratchFolder scratch;
    KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
    config.kr_store_backend = c.configured;
    KnowledgeRuntimeImpl runtime(config, KnowledgeRuntimeDependencies());
    ASSERT_TRUE(runtime.EnsureSchema().ok()) << "[" << c.configured << "] uses SQLite";
    EXPECT_EQ(runtime.Metrics().at("kr_store_backend"), c.reported);
  }
  // Only Metrics() is called on this runtime, without schema set-up. Lower-casing alone would give
  // "postgresql", so this case shows that the alias is mapped as well.
  KnowledgeRuntimeConfig config;
  config.kr_store_backend = "PostgreSQL";
  KnowledgeRuntimeImpl postgres(config, KnowledgeRuntimeDependencies());
  EXPECT_EQ(postgres.Metrics().at("kr_store_backend"), "postgres");
}

TEST(RuntimeMetrics, CountersMoveWithTheOperationsThatCountThem) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "u1");
  const KnowledgeBase base = fx.CreateBase(owner, "one");
  fx.CreateBase(owner, "two");
  EXPECT_EQ(fx.Counter("kr_bases_created"), 2);
  EXPECT_EQ(fx.Counter("kr_sources_registered"), 0) << "default sources are not counted";

  RegisterSourceRequest source;
  source.principal = owner;
  source.knowledge_base_id = base.id;
  source.name = "extra";
  ASSERT_TRUE(fx.runtime().RegisterSource(source).ok());
  EXPECT_EQ(fx.Counter("kr_sources_registered"), 1);

  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  update.name = "renamed";
  ASSERT_TRUE(fx.runtime().UpdateBase(update).ok());
  // Two bases and a source were created before this, so a count of 1 means that only the update
  // added an audit event.
  EXPECT_EQ(fx.Counter("kr_audit_events"), 1);

  // Count takes an amount, so twelve chunks are added in one call rather than twelve.
  fx.runtime().Count(KrCounter::kChunks, 12);
  EXPECT_EQ(fx.Counter("kr_chunks"), 12);
}

TEST(RuntimeQuota, LimitOfTwoRefusesTheThirdUseButNotAnotherTenant) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  config.daily_ingest_quota = 2;
  RuntimeFixture fx(config);
  KnowledgeRuntimeImpl& rt = fx.runtime();
  const Principal a = MakePrincipal("tenant-a", "u1");
  const Principal b = MakePrincipal("tenant-b", "u1");

  // Checking and using are separate steps: the check alone doesn't consume quota. The two checks
  // here see 0 and 1 uses and pass; the third sees 2, which reaches the limit.
  for (int use = 0; use < 2; ++use) {
    ASSERT_TRUE(KnowledgeRuntimeTestAccess::CheckIngestQuota(rt, a, "kb_a").ok()) << use;
    KnowledgeRuntimeTestAccess::UseDailyQuota(rt, a.tenant_id, "ingests");
  }
  const KnowledgeStatusOr<void> third = KnowledgeRuntimeTestAccess::CheckIngestQuota(rt, a, "kb_a");
  EXPECT_EQ(third.error.code, KnowledgeErrorCode::kQuotaExceeded);
  EXPECT_EQ(third.error.message, "daily ingest quota");
  EXPECT_FALSE(third.error.retryable);
  EXPECT_EQ(fx.Counter("kr_quota_exceeded"), 1);
  const std::vector<std::string> lines = fx.AuditLines();
  // Exactly one line: the two checks that passed wrote nothing to the audit log, only the refusal
  // did.
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_EQ(line.at("event"), "ingest_quota_exceeded");
  EXPECT_EQ(line.at("detail"), (json{{"kb_id", "kb_a"}}));
  EXPECT_EQ(line.at("tenant_id"), "tenant-a");

  // Uses are kept per tenant, so tenant-b starts from zero, and a check that passes leaves the
  // refusal counter at 1.
  EXPECT_TRUE(KnowledgeRuntimeTestAccess::CheckIngestQuota(rt, b, "kb_b").ok());
  EXPECT_EQ(fx.Counter("kr_quota_exceeded"), 1);
}

TEST(RuntimeQuota, NoLimitNeverRefusesButUsesStillCount) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  // Zero means no limit, not a limit of no uses.
  config.daily_ingest_quota = 0;
  RuntimeFixture fx(config);
  const Principal a = MakePrincipal("tenant-a", "u1");
  for (int use = 0; use < 3; ++use) {
    ASSERT_TRUE(KnowledgeRuntimeTestAccess::CheckIngestQuota(fx.runtime(), a, "kb").ok());
    KnowledgeRuntimeTestAccess::UseDailyQuota(fx.runtime(), a.tenant_id, "ingests");
  }
  // A use is stored under tenant, local day and kind, so three ingests leave the "retrieves" count
  // of the same day at 0.
  EXPECT_EQ(fx.seed().GetQuota(a.tenant_id, LocalDayKey(), "ingests"), 3);
  EXPECT_EQ(fx.seed().GetQuota(a.tenant_id, LocalDayKey(), "retrieves"), 0);
}

// Runs `body` with TZ set to `zone`, then restores the previous setting.
template <typename Body>
void WithTimeZone(const char* zone, Body body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `old` serves
  // only to tell an unset TZ from an empty one.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", zone, 1);
  body();
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library reread TZ, so later local times in this process follow the restored
  // setting.
  tzset();
}

TEST(LocalDayKey, FollowsTheProcessTimeZone) {
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    const char* key;
  };
  // Tokyo is nine hours ahead of UTC, so 15:30 UTC is 00:30 on the next day there, while New York,
  // five hours behind in January, is at 10:30 on the same day.
  constexpr int64_t k20240101T1530Z = 1704123000;
  constexpr int64_t k20240101T1500Z = 1704121200;
  const Case cases[] = {
      {"Asia/Tokyo", k20240101T1530Z, "20240102"},
      {"UTC", k20240101T1530Z, "20240101"},
      {"America/New_York", k20240101T1530Z, "20240101"},
      {"Asia/Tokyo", k20240101T1500Z, "20240102"},      // 00:00 local, just after midnight
      {"Asia/Tokyo", k20240101T1500Z - 1, "20240101"},  // 23:59:59 local
      {"UTC", 0, "19700101"},
  };
  for (const Case& c : cases) {
    WithTimeZone(c.zone, [&] { EXPECT_EQ(LocalDayKeyAt(c.unix_seconds), c.key) << c.zone; });
  }
  WithTimeZone("UTC", [] {
    // The value depends on the clock, so only its shape is checked: eight digits.
    const std::string today = LocalDayKey();
    ASSERT_EQ(today.size(), 8u);
    EXPECT_EQ(today.find_first_not_of("0123456789"), std::string::npos);
  });
}

// Values picked to strain the writer; degraded_reasons is left unset so that an empty list gets
// written too.
RetrievalTrace SampleTrace() {
  RetrievalTrace trace;
  trace.request_id = "ret_abc";
  // The last byte is not valid UTF-8, so the writer has to replace it instead of failing.
  trace.strategy_applied = "R1\xff";
  trace.fts_candidates = 10;
  trace.vec_candidates = 6;
  trace.merged_candidates = 12;
  trace.after_min_score = 4;
  trace.after_rerank = 3;
  trace.returned = 2;
  trace.fts_ms = 5;
  trace.embed_ms = 7;
  trace.merge_ms = 1;
  trace.rerank_ms = 0;
  // Above 4294967295, the largest unsigned 32-bit value, so a narrower integer on the way to the
  // file would show.
  trace.total_ms = 9000000000;
  trace.degraded = true;
  trace.adequacy_ok = true;
  trace.stages = {"fts", "vec"};
  trace.subqueries = {"\xE6\x97\xA5\xE6\x9C\xAC"};
  return trace;
}

TEST(TraceFile, HasItsFormat) {
  ScratchFolder scratch;
  // The file name comes from request_id. The test creates neither "kb" nor "traces", so
  // WriteTraceFile has to make both.
  const fs::path file = scratch.path() / "kb" / "traces" / "ret_abc.json";
  RetrievalTrace longer = SampleTrace();
  // Fifty long stages make the first file longer than the second. If the second write didn't
  // truncate, the old tail would remain and the comparison would fail.
  longer.stages.assign(50, "padding so the first file is longer");
  WriteTraceFile((scratch.path() / "kb").string(), longer);
  ASSERT_TRUE(fs::exists(file));

  WriteTraceFile((scratch.path() / "kb").string(), SampleTrace());
  const std::string expected =
      "{\n"
      "  \"adequacy_ok\": true,\n"
      "  \"after_min_score\": 4,\n"
      "  \"after_rerank\": 3,\n"
      "  \"degraded\": true,\n"
      "  \"degraded_reasons\": [],\n"
      "  \"embed_ms\": 7,\n"
      "  \"fts_candidates\": 10,\n"
      "  \"fts_ms\": 5,\n"
      "  \"merge_ms\": 1,\n"
      "  \"merged_candidates\": 12,\n"
      "  \"request_id\": \"ret_abc\",\n"
      "  \"rerank_ms\": 0,\n"
      "  \"returned\": 2,\n"
      "  \"stages\": [\n"
      "    \"fts\",\n"
      "    \"vec\"\n"
      "  ],\n"
      "  \"strategy_applied\": \"R1\xEF\xBF\xBD\",\n"
      "  \"subqueries\": [\n"
      "    \"\xE6\x97\xA5\xE6\x9C\xAC\"\n"
      "  ],\n"
      "  \"total_ms\": 9000000000,\n"
      "  \"vec_candidates\": 6\n"
      "}";
  EXPECT_EQ(ReadFile(file), expected) << "truncated, sorted, U+FFFD, raw UTF-8, no final newline";
}

TEST(TraceFile, EmptyRequestIdOrUnusableFolderWritesNothing) {
  ScratchFolder scratch;
  RetrievalTrace trace = SampleTrace();
  // The id names the file, so without one there is nothing to write; even the traces folder must
  // not appear.
  trace.request_id.clear();
  WriteTraceFile(scratch.path().string(), trace);
  EXPECT_FALSE(fs::exists(scratch.path() / "traces"));

  const fs::path blocker = scratch.path() / "file";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next call meets it.
  std::ofstream(blocker) << "x";
  WriteTraceFile(blocker.string(), SampleTrace());  // no folder can be made under a file
  // Reaching this line also shows that the failed write threw nothing.
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
