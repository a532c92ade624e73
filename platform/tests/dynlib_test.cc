/*
 * Runs the library loading wrappers against a small shared object whose path the build supplies,
 * then against inputs that must fail. Error text is read right after the failing call, because a
 * later call can replace it.
 */
#include "ondrik/platform/dynlib.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

namespace ondrik::platform {
namespace {

using AnswerFn = int (*)();

TEST(DynlibTest, OpensFindsAndCloses) {
  LibraryHandle library = OpenLibrary(ONDRIK_DYNLIB_FIXTURE_PATH);
  // A null handle ends the test here, since the lookup and call below need an open library.
  ASSERT_NE(library, nullptr) << LastLibraryError();
  auto answer =
      reinterpret_cast<AnswerFn>(FindLibrarySymbol(library, "ondrik_dynlib_fixture_answer"));
  ASSERT_NE(answer, nullptr) << LastLibraryError();
  EXPECT_EQ(answer(), 42);
  // Opened locally: the symbol is not reachable through the global scope.
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "ondrik_dynlib_fixture_answer"), nullptr);
  EXPECT_EQ(FindLibrarySymbol(library, "no_such_symbol"), nullptr);
  // The raw dlsym above failed as well, so the text must come from the later lookup, which names
  // its own symbol.
  EXPECT_NE(LastLibraryError().find("no_such_symbol"), std::string::npos) << LastLibraryError();
  EXPECT_EQ(FindLibrarySymbol(library, nullptr), nullptr);
  CloseLibrary(library);
}

TEST(DynlibTest, FailuresGiveNullAndTheLoaderText) {
  EXPECT_EQ(FindLibrarySymbol(nullptr, "ondrik_dynlib_fixture_answer"), nullptr);
  CloseLibrary(nullptr);
  const std::string missing = "/nonexistent/ondrik/libnothing.so";
  EXPECT_EQ(OpenLibrary(missing), nullptr);
  EXPECT_NE(LastLibraryError().find(missing), std::string::npos) << LastLibraryError();
  // A text file is no library.
  EXPECT_EQ(OpenLibrary(__FILE__), nullptr);
  EXPECT_FALSE(LastLibraryError().empty());
}

}  // namespace
}  // namespace ondrik::platform
