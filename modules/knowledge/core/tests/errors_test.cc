/*
 * Pins down how knowledge errors and the result wrapper around them behave. An error carries a
 * code, a message, a retry flag and detail lines; the wrapper pairs such an error with a value,
 * and success is read from the code alone. The tests build failures with Make, pass them through
 * Fail into wrappers of other value types, and check that the value beside a failure holds its
 * defaults. The last tests cover moving a value in and reading it back through Value(), which
 * stops the process on a failure in debug builds.
 */
#include "vexa/modules/knowledge/core/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "vexa/modules/knowledge/core/records.h"

namespace vexa::modules::knowledge {
namespace {

TEST(KnowledgeErrorCodeNameTest, NamesEveryCodeAndUnknownOutsideTheRange) {
  // The codes are written as plain numbers, so reordering the enumerators breaks this test even if
  // each name still follows its enumerator. 11 is the first number past the last named code.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "ok"},
      {1, "invalid_argument"},
      {2, "not_found"},
      {3, "permission_denied"},
      {4, "quota_exceeded"},
      {5, "conflict"},
      {6, "failed_precondition"},
      {7, "resource_exhausted"},
      {8, "unavailable"},
      {9, "unimplemented"},
      {10, "internal"},
      {11, "unknown"},
      {-1, "unknown"},
      {INT32_MAX, "unknown"},
      {INT32_MIN, "unknown"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(KnowledgeErrorCodeName(static_cast<KnowledgeErrorCode>(value)), name)
        << "value " << value;
  }
}

TEST(KnowledgeErrorTest, MakeSetsCodeMessageFlagAndNoDetails) {
  KnowledgeError error = KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "missing", false);
  EXPECT_EQ(static_cast<int32_t>(error.code), 2);
  EXPECT_EQ(error.message, "missing");
  EXPECT_FALSE(error.retryable);
  EXPECT_TRUE(error.details.empty());
  EXPECT_FALSE(error.ok());

  KnowledgeError retry = KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "down", true);
  EXPECT_TRUE(retry.retryable);
}

TEST(KnowledgeErrorTest, MoveAssignmentTakesDetailsAndEmptiesTheSource) {
  // Make is called without its third argument here; the retry flag has a default.
  KnowledgeError source = KnowledgeError::Make(KnowledgeErrorCode::kInternal, "db: locked");
  source.details = {"line one", "line two"};
  KnowledgeError target;
  target = std::move(source);
  EXPECT_EQ(target.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(target.message, "db: locked");
  EXPECT_EQ(target.details, (std::vector<std::string>{"line one", "line two"}));
  // Proves that the assignment moved the vector: a copy would leave the two lines in source as
  // well.
  EXPECT_TRUE(source.details.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(KnowledgeStatusOrTest, FailedResultsHoldDefaultValues) {
  // A failure still has a readable value member, so reading it directly gives the record's
  // defaults, not leftovers.
  auto source = KnowledgeStatusOr<KnowledgeSource>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "source not found"));
  EXPECT_FALSE(source.ok());
  EXPECT_EQ(source.value.type, "DOCUMENT");
  EXPECT_EQ(source.value.mode, "INDEXED");
  EXPECT_EQ(source.value.status, "active");
  EXPECT_EQ(source.value.version, 1);

  auto object = KnowledgeStatusOr<KnowledgeObject>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "object not found"));
  EXPECT_FALSE(object.ok());
  EXPECT_EQ(object.value.revision, 1);
  EXPECT_EQ(object.value.quality_score, 0.0);

  auto count =
      KnowledgeStatusOr<int64_t>::Fail(KnowledgeError::Make(KnowledgeErrorCode::kInternal, "x"));
  EXPECT_EQ(count.value, 0);
  auto list = KnowledgeStatusOr<std::vector<FtsHit>>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kInternal, "x"));
  EXPECT_TRUE(list.value.empty());
}

TEST(KnowledgeStatusOrTest, ForwardingAFailureKeepsEveryField) {
  KnowledgeError error =
      KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "embed: timeout", true);
  error.details = {"attempt 1", "attempt 2"};
  // error is passed as an lvalue and keeps its own details, which the loop below uses as the
  // reference.
  auto inner = KnowledgeStatusOr<std::string>::Fail(error);

  // The error moves from a string result into a job result, then is copied into a void one.
  // outer.error is passed on without a move because the loop still reads it.
  auto outer = KnowledgeStatusOr<IngestJob>::Fail(std::move(inner.error));
  auto outermost = KnowledgeStatusOr<void>::Fail(outer.error);
  for (const KnowledgeError* forwarded : {&outer.error, &outermost.error}) {
    EXPECT_EQ(forwarded->code, KnowledgeErrorCode::kUnavailable);
    EXPECT_EQ(forwarded->message, "embed: timeout");
    EXPECT_TRUE(forwarded->retryable);
    EXPECT_EQ(forwarded->details, error.details);
  }
  EXPECT_FALSE(outermost.ok());
}

TEST(KnowledgeStatusOrTest, SuccessIsDecidedByTheCodeAlone) {
  KnowledgeStatusOr<void> nothing;
  EXPECT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing.error.message.empty());
  EXPECT_FALSE(nothing.error.retryable);
  EXPECT_TRUE(nothing.error.details.empty());

  // Fail does not force a failure: with kOk and the message "note" the result counts as a success,
  // for void and for value types alike.
  KnowledgeError ok_with_message = KnowledgeError::Make(KnowledgeErrorCode::kOk, "note");
  EXPECT_TRUE(KnowledgeStatusOr<void>::Fail(ok_with_message).ok());
  EXPECT_TRUE(KnowledgeStatusOr<int32_t>::Fail(ok_with_message).ok());

  KnowledgeStatusOr<std::string> text;
  EXPECT_TRUE(text.ok());
  EXPECT_TRUE(text.value.empty());
}

TEST(KnowledgeStatusOrTest, OkMovesTheValueIn) {
  std::vector<KnowledgeBase> bases(2);
  bases[1].name = "second";
  auto result = KnowledgeStatusOr<std::vector<KnowledgeBase>>::Ok(std::move(bases));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kOk);
  EXPECT_TRUE(result.error.message.empty());
  ASSERT_EQ(result.value.size(), 2u);
  EXPECT_EQ(result.value[1].name, "second");

  // The inner braces form a key and value pair, so this builds the object {"ok": true} and
  // at("ok") finds the key.
  auto json_result = KnowledgeStatusOr<nlohmann::json>::Ok(nlohmann::json{{"ok", true}});
  EXPECT_EQ(json_result.value.at("ok"), true);
  EXPECT_TRUE(KnowledgeStatusOr<nlohmann::json>().value.is_null());
}

TEST(KnowledgeStatusOrTest, ValueGivesTheValueOfASuccess) {
  auto text = KnowledgeStatusOr<std::string>::Ok("kept");
  EXPECT_EQ(text.Value(), "kept");
  // On an lvalue, Value() returns a reference to the stored string, so the appended text shows up
  // in the value member.
  text.Value() += " and changed";
  EXPECT_EQ(text.value, "kept and changed");
  const std::string moved = std::move(text).Value();
  EXPECT_EQ(moved, "kept and changed");
}

// The DeathTest suffix makes googletest run this suite before the others, ahead of tests that may
// start threads.
TEST(KnowledgeStatusOrDeathTest, ValueOfAFailureStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is part of debug builds only";
#else
  const auto failed = KnowledgeStatusOr<KnowledgeBase>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "knowledge base not found"));
  // The statement runs in a child process whose stderr must match the pattern. The pattern ends
  // with the error's own message, so that text has to reach the output.
  EXPECT_DEATH(static_cast<void>(failed.Value().name.size()),
               "value of a failed KnowledgeStatusOr read: knowledge base not found");
#endif
}

}  // namespace
}  // namespace vexa::modules::knowledge
