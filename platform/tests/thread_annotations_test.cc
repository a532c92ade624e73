// The lock annotations only help when clang's analysis really sees them: a
// macro that expands to nothing, or a mutex wrapper without its capability
// attributes, would let every violation through silently. Each case here is
// a small translation unit compiled by clang with -Wthread-safety -Werror as
// a child process (through popen, which tests may call directly); the
// planted violations must fail with the analysis's own message and their
// correct twins must compile.
#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct Case {
  const char* name;
  const char* body;
  // Empty: the unit must compile. Otherwise a text the failure must show.
  const char* failure;
};

constexpr const char* kPrelude = R"(
#include "ondrik/platform/ignore_result.h"
#include "ondrik/platform/thread_annotations.h"
#include <mutex>

class Counter {
 public:
  void Add() EXCLUDES(mu_);
  void AddLocked() REQUIRES(mu_) { ++value_; }
  ondrik::Mutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

class Nested {
 public:
  ondrik::RecursiveMutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

struct [[nodiscard]] Outcome {
  bool ok = true;
};
Outcome Try();
)";

constexpr std::array<Case, 10> kCases = {{
    {"WriteUnderLock", "void F(Counter& c) { ondrik::MutexLock lock(c.mu_); c.value_ = 1; }", ""},
    {"WriteWithoutLock", "void F(Counter& c) { c.value_ = 1; }", "requires holding mutex"},
    {"ReadAfterScopeEnds",
     "int F(Counter& c) { { ondrik::MutexLock lock(c.mu_); c.value_ = 1; } return c.value_; }",
     "requires holding mutex"},
    {"RequiresCalledUnderLock",
     "void F(Counter& c) { ondrik::MutexLock lock(c.mu_); c.AddLocked(); }", ""},
    {"RequiresCalledWithoutLock", "void F(Counter& c) { c.AddLocked(); }",
     "requires holding mutex"},
    {"ExcludesCalledUnderLock", "void F(Counter& c) { ondrik::MutexLock lock(c.mu_); c.Add(); }",
     "while mutex"},
    {"RecursiveWriteUnderLock",
     "void F(Nested& n) { ondrik::RecursiveMutexLock lock(n.mu_); n.value_ = 1; }", ""},
    {"RecursiveWriteWithoutLock", "void F(Nested& n) { n.value_ = 1; }", "requires holding mutex"},
    {"UniqueLockWithAssertHeld",
     "void F(Counter& c) { std::unique_lock<ondrik::Mutex> lock(c.mu_); c.mu_.AssertHeld(); "
     "c.value_ = 1; }",
     ""},
    {"DroppedResultThroughIgnoreResult", "void F() { ondrik::IgnoreResult(Try(), \"why\"); }", ""},
}};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs the compiler on one unit, given on its standard input through the
// shell; the exit status and the compiler's output.
struct Compiled {
  int status = -1;
  std::string output;
};

Compiled CompileUnit(const Case& c) {
  const std::string unit = std::string(kPrelude) + c.body + "\n";
  // The unit travels inside single quotes, so it must hold none.
  EXPECT_EQ(unit.find('\''), std::string::npos);
  const std::string command = "printf '%s' '" + unit + "' | '" + ONDRIK_TSA_CLANG +
                              "' -x c++ -std=c++20 -fsyntax-only -Wthread-safety -Werror -I'" +
                              ONDRIK_PLATFORM_INCLUDE + "' - 2>&1";
  Compiled compiled;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return compiled;
  std::array<char, 4096> buffer{};
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    compiled.output.append(buffer.data(), got);
  }
  compiled.status = pclose(pipe);
  return compiled;
}

class ThreadAnnotationsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (std::string(ONDRIK_TSA_CLANG).empty()) GTEST_SKIP() << "no clang to run the analysis";
  }
};

TEST_P(ThreadAnnotationsTest, AnalysisAcceptsOrRefusesTheUnit) {
  const Case& c = GetParam();
  const Compiled compiled = CompileUnit(c);
  if (std::string(c.failure).empty()) {
    EXPECT_EQ(compiled.status, 0) << compiled.output;
  } else {
    EXPECT_NE(compiled.status, 0) << "the planted violation compiled";
    EXPECT_NE(compiled.output.find(c.failure), std::string::npos) << compiled.output;
    EXPECT_NE(compiled.output.find("-Wthread-safety"), std::string::npos) << compiled.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Units, ThreadAnnotationsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Without IgnoreResult the same dropped result is refused, so the helper is
// what makes the case above compile.
TEST(IgnoreResultTest, DroppedResultWithoutTheHelperIsRefused) {
  if (std::string(ONDRIK_TSA_CLANG).empty()) GTEST_SKIP() << "no clang to run the analysis";
  const Compiled compiled = CompileUnit(Case{"Dropped", "void F() { Try(); }", ""});
  EXPECT_NE(compiled.status, 0);
  EXPECT_NE(compiled.output.find("nodiscard"), std::string::npos) << compiled.output;
}

}  // namespace
