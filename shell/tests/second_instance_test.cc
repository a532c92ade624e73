/*
 * Checks what happens in the running application when a second copy is started. The callback
 * passes the second copy's whole argument list on as an event, then shows and focuses the main
 * window if there is one. A fake target writes each request into one list, so the tests compare
 * both the content and the order.
 */
#include "lib/second_instance.h"

#include <gtest/gtest.h>

namespace ondrik::shell {
namespace {

// Records what the callback asks of the application, in order.
class FakeTarget : public SecondInstanceTarget {
 public:
  explicit FakeTarget(bool has_main) : has_main_(has_main) {}
  void Emit(const std::string& event, nlohmann::json payload) override {
    calls.push_back("emit " + event + " " + payload.dump());
  }
  bool HasWindow(const std::string& label) const override { return has_main_ && label == "main"; }
  void Show(const std::string& label) override { calls.push_back("show " + label); }
  void Focus(const std::string& label) override { calls.push_back("focus " + label); }
  std::vector<std::string> calls;

 private:
  bool has_main_;
};

TEST(SecondInstanceTest, EmitsTheArgumentsThenShowsAndFocusesMain) {
  FakeTarget target(true);
  on_second_instance(target, {"/usr/bin/quarn_desktop", "sorvi://open?id=1"}, "/home");
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{
                R"(emit quarn:deep-link ["/usr/bin/quarn_desktop","sorvi://open?id=1"])",
                "show main",
                "focus main",
            }));
}

// The event must go out even with no window to raise, and no show or focus may be asked for.
TEST(SecondInstanceTest, WithoutMainOnlyTheEvent) {
  FakeTarget target(false);
  on_second_instance(target, {"/usr/bin/quarn_desktop"}, "/");
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{R"(emit quarn:deep-link ["/usr/bin/quarn_desktop"])"}));
}

}  // namespace
}  // namespace ondrik::shell
