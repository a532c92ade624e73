/*
 * Checks the mapping between runtime kind texts and the RuntimeKind enum in both directions, then
 * the state of execution records that nobody has filled in. The mapping tests walk small tables
 * through ParseRuntimeKind and RuntimeKindName, and the record tests read default-constructed
 * objects. The tests share no state, so their order does not matter.
 */
#include "trellan/execution_records.h"

#include <gtest/gtest.h>

namespace urt {
namespace {

TEST(RuntimeKindTest, ParsesExactTextsOnly) {
  const struct {
    const char* text;
    RuntimeKind kind;
  } cases[] = {
      {"process", RuntimeKind::kProcess},   {"native_dll", RuntimeKind::kNativeDll},
      {"native", RuntimeKind::kNativeDll},  {"itask_module", RuntimeKind::kItaskModule},
      {"itask", RuntimeKind::kItaskModule}, {"wasm", RuntimeKind::kWasm},
      {"http", RuntimeKind::kHttp},         {"gateway", RuntimeKind::kGateway},
      {"PROCESS", RuntimeKind::kUnknown},   {"Process", RuntimeKind::kUnknown},
      {"process ", RuntimeKind::kUnknown},  {" process", RuntimeKind::kUnknown},
      {"", RuntimeKind::kUnknown},          {"unknown", RuntimeKind::kUnknown},
  };
  // The quotes in the failure text make stray spaces visible, as in 'process '.
  for (const auto& c : cases) EXPECT_EQ(ParseRuntimeKind(c.text), c.kind) << "'" << c.text << "'";
}

TEST(RuntimeKindTest, NamesAreCanonicalAndAliasesAreNotKept) {
  EXPECT_EQ(RuntimeKindName(ParseRuntimeKind("native")), "native_dll");
  EXPECT_EQ(RuntimeKindName(ParseRuntimeKind("itask")), "itask_module");
  const char* names[] = {"unknown", "process", "native_dll", "itask_module",
                         "wasm",    "http",    "gateway"};
  // The table is indexed by the enum's number, so inserting or reordering enumerators breaks this
  // loop.
  for (int value = 0; value <= 6; ++value) {
    EXPECT_EQ(RuntimeKindName(static_cast<RuntimeKind>(value)), names[value]);
  }
  // 7 and -1 lie just outside the range on either side.
  EXPECT_EQ(RuntimeKindName(static_cast<RuntimeKind>(7)), "unknown");
  EXPECT_EQ(RuntimeKindName(static_cast<RuntimeKind>(-1)), "unknown");
}

TEST(ExecutionRecordsTest, FreshResultIsARefusedRun) {
  const ExecutionResult result;
  EXPECT_FALSE(result.success);
  // With -1, an unfilled result cannot pass for a child that exited with 0.
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(result.result, Json::object());
  EXPECT_EQ(result.duration_sec, 0.0);
}

TEST(ExecutionRecordsTest, FreshContextHasDefaultTimeoutAndNoHooks) {
  const ExecutionContext context;
  EXPECT_EQ(context.timeout_ms, 300000);
  EXPECT_EQ(context.cancelled, nullptr);
  EXPECT_FALSE(context.on_progress);
  EXPECT_EQ(context.params, Json::object());
  EXPECT_EQ(context.job_id, 0);
}

}  // namespace
}  // namespace urt
