#include <gtest/gtest.h>

#include <string>

#include "src/invocation_host.h"
#include "src/runtime_executor.h"

namespace urt {
namespace {

CapManifest Manifest(RuntimeKind kind, Json document = Json::object()) {
  CapManifest manifest;
  manifest.capability_id = "a.b";
  manifest.kind = kind;
  manifest.document = std::move(document);
  return manifest;
}

void ExpectRefusal(const ExecutionResult& result, const std::string& message) {
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.message, message);
  EXPECT_EQ(result.result, Json::object());
  EXPECT_EQ(result.duration_sec, 0.0);
}

TEST(RuntimeExecutorTest, KindsWithoutARuntimeAreRefused) {
  const struct {
    RuntimeKind kind;
    const char* message;
  } cases[] = {
      {RuntimeKind::kWasm, "wasm runtime not enabled in this build"},
      {RuntimeKind::kHttp, "http runtime requires extensions.invocation_binding"},
      {RuntimeKind::kGateway, "gateway runtime requires extensions.invocation_binding"},
      {RuntimeKind::kUnknown, "unsupported runtime kind: unknown"},
      {static_cast<RuntimeKind>(9), "unsupported runtime kind: unknown"},
  };
  RuntimeExecutor executor{RuntimeOptions{}};
  for (const auto& c : cases) {
    bool progressed = false;
    ExecutionContext context;
    context.on_progress = [&](int32_t, const std::string&) { progressed = true; };
    SCOPED_TRACE(c.message);
    ExpectRefusal(executor.Execute(Manifest(c.kind), context), c.message);
    ExpectRefusal(executor.RunByKind(Manifest(c.kind), context), c.message);
    EXPECT_FALSE(progressed);
  }
}

TEST(RuntimeExecutorTest, BindingShapesDecideTheRoute) {
  const struct {
    const char* name;
    Json document;
    const char* message;
  } cases[] = {
      {"binding object goes to the host",
       {{"extensions", {{"invocation_binding", {{"adapter", "HTTP.v1"}}}}}},
       "InvocationHost: unsupported adapter HTTP.v1"},
      {"empty binding object",
       {{"extensions", {{"invocation_binding", Json::object()}}}},
       "InvocationHost: unsupported adapter "},
      {"version suffix differs",
       {{"extensions", {{"invocation_binding", {{"adapter", "http.v2"}}}}}},
       "InvocationHost: unsupported adapter http.v2"},
      {"binding as text",
       {{"extensions", {{"invocation_binding", "http.v1"}}}},
       "http runtime requires extensions.invocation_binding"},
      {"binding as array",
       {{"extensions", {{"invocation_binding", Json::array({1})}}}},
       "http runtime requires extensions.invocation_binding"},
      {"binding null",
       {{"extensions", {{"invocation_binding", nullptr}}}},
       "http runtime requires extensions.invocation_binding"},
      {"extensions as array",
       {{"extensions", Json::array({{{"invocation_binding", Json::object()}}})}},
       "http runtime requires extensions.invocation_binding"},
      {"no extensions", Json::object(), "http runtime requires extensions.invocation_binding"},
      {"document not an object", Json::array(),
       "http runtime requires extensions.invocation_binding"},
  };
  RuntimeExecutor executor{RuntimeOptions{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(executor.Execute(Manifest(RuntimeKind::kHttp, c.document), ExecutionContext{}),
                  c.message);
  }
}

TEST(RuntimeExecutorTest, RunByKindNeverTakesTheBindingRoute) {
  RuntimeExecutor executor{RuntimeOptions{}};
  const Json document = {{"extensions", {{"invocation_binding", {{"adapter", "x"}}}}}};
  ExpectRefusal(executor.RunByKind(Manifest(RuntimeKind::kWasm, document), ExecutionContext{}),
                "wasm runtime not enabled in this build");
  ExpectRefusal(executor.Execute(Manifest(RuntimeKind::kWasm, document), ExecutionContext{}),
                "InvocationHost: unsupported adapter x");
}

TEST(RuntimeExecutorTest, AdapterOfTheWrongTypeRaisesTheTypeError) {
  RuntimeExecutor executor{RuntimeOptions{}};
  const Json document = {{"extensions", {{"invocation_binding", {{"adapter", 7}}}}}};
  EXPECT_THROW(executor.Execute(Manifest(RuntimeKind::kProcess, document), ExecutionContext{}),
               Json::type_error);
}

TEST(HasInvocationBindingTest, OnlyAnObjectUnderAnObjectCounts) {
  EXPECT_TRUE(HasInvocationBinding(
      Manifest(RuntimeKind::kProcess, {{"extensions", {{"invocation_binding", Json::object()}}}})));
  EXPECT_FALSE(HasInvocationBinding(
      Manifest(RuntimeKind::kProcess, {{"extensions", {{"invocation_binding", 1}}}})));
  EXPECT_FALSE(HasInvocationBinding(Manifest(RuntimeKind::kProcess, {{"extensions", "x"}})));
  EXPECT_FALSE(HasInvocationBinding(Manifest(RuntimeKind::kProcess, Json("x"))));
}

}  // namespace
}  // namespace urt
