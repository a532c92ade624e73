/*
 * Feeds hand-built calls to dispatch_invoke with the shell's command table and checks what comes
 * back through their responders. MakeCall gives a call a responder whose sink records the answer
 * in Answers under a tag, so a test can look up one answer or compare the order of several. Tests
 * install their own bodies with SetBody before dispatching, or leave the table as built to see its
 * default answers. Because answers may come from executor threads, the record is guarded by one
 * mutex and tests wait on it instead of sleeping.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The defaults matter: Run returns a default Answer when none was recorded, and its null payload
// equals none of the expected error texts.
struct Answer {
  bool ok = false;
  json payload;
};

// Collects answers from any thread.
class Answers {
 public:
  // The return type needs its namespace because the method has the same name. Every responder owns
  // its own Sink, which points back here, so this object has to outlive the calls it served.
  webview::Responder Responder(std::string tag) {
    return webview::Responder(std::make_unique<Sink>(this, std::move(tag)));
  }
  // Returns a copy made under the lock, so the caller can read it while other answers arrive. A
  // tag with no answer yet gives nullopt.
  std::optional<Answer> Get(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return std::nullopt;
    return it->second;
  }
  // The count covers answers since construction, not since this call, so it returns true at once
  // if enough have already come. On timeout it returns false.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return order_.size() >= count; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  // As a nested class it may use the private members of Answers, which is how Send writes the
  // record directly.
  class Sink : public webview::ReplySink {
   public:
    Sink(Answers* owner, std::string tag) : owner_(owner), tag_(std::move(tag)) {}
    void Send(bool ok, json payload) override {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      // A repeated tag replaces the stored answer but still adds an entry to order_, so counts
      // keep growing. Both updates share one lock: whoever sees the new count also finds the
      // answer with Get.
      owner_->by_tag_[tag_] = Answer{ok, std::move(payload)};
      owner_->order_.push_back(tag_);
      owner_->cv_.notify_all();
    }

   private:
    Answers* owner_;
    std::string tag_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> by_tag_;
  std::vector<std::string> order_;
};

// An empty tag falls back to the command name, which is enough while a test sends each command
// once. Repeated commands need distinct tags, as Run provides.
webview::Invoke MakeCall(Answers& answers, const std::string& cmd, json args,
                         std::string tag = "") {
  webview::Invoke call;
  call.cmd = cmd;
  call.args = std::move(args);
  // Both labels are "main", the value a later test expects as the first argument of
  // set_shell_chrome.
  call.window_label = "main";
  call.webview_label = "main";
  call.responder = answers.Responder(tag.empty() ? cmd : tag);
  return call;
}

class DispatchTest : public ::testing::Test {
 protected:
  webview::Executor executor{4};
  // GoogleTest builds a new fixture for each test, so bodies set here are set on that test's own
  // table.
  CommandTable table = ShellCommandTable();
  Answers answers;

  // Dispatches and, for asynchronous commands, waits for the answer.
  Answer Run(const std::string& cmd, json args) {
    // The number of earlier answers serves as both tag suffix and wait target. With two answers
    // recorded, a worker_sidecar_status call is tagged worker_sidecar_status2 and waits for a
    // count of 3. This relies on no other call being pending, since its answer would satisfy the
    // count too.
    size_t before = answers.Order().size();
    webview::Invoke call = MakeCall(answers, cmd, std::move(args), cmd + std::to_string(before));
    EXPECT_TRUE(dispatch_invoke(table, executor, call));
    EXPECT_TRUE(answers.WaitFor(before + 1, 5s));
    return answers.Get(cmd + std::to_string(before)).value_or(Answer{});
  }
};

// Names must match exactly: a capital letter, a trailing space, a dotted name and an empty name
// are all declined. A declined call keeps its responder unanswered, so the caller can still reply.
TEST_F(DispatchTest, UnknownNamesAreLeftToTheLayer) {
  for (const char* name : {"Downloads_dir", "downloads_dir ", "window.close", ""}) {
    SCOPED_TRACE(name);
    webview::Invoke call = MakeCall(answers, name, json::object());
    EXPECT_FALSE(dispatch_invoke(table, executor, call));
    EXPECT_FALSE(call.responder.Answered());
  }
}

// No body is set, so valid arguments end in "not found" while bad ones give their own error first.
// The rows also pin the finer rules: reveal_download accepts an empty object, so its keys are
// optional; with two bad values local_cap_invoke names capabilityId, the first; a null url reads
// as missing; and a request array of five values passes indexes 0 to 4, then fails at 5.
TEST_F(DispatchTest, BodiesNotLandedAnswerNotFoundAfterTheirArguments) {
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  } cases[] = {
      {"downloads_dir", json::object(), "Command downloads_dir not found"},
      {"runtime_status", json::object(), "Command runtime_status not found"},
      {"worker_sidecar_status", json::object(), "Command worker_sidecar_status not found"},
      {"reveal_download", json::object(), "Command reveal_download not found"},
      {"set_shell_chrome", {{"theme", "dark"}}, "Command set_shell_chrome not found"},
      {"local_cap_invoke",
       {{"capabilityId", "x"}, {"params", json::object()}},
       "Command local_cap_invoke not found"},
      {"gateway_http_request",
       {{"request", {{"url", "http://127.0.0.1/"}}}},
       "Command gateway_http_request not found"},
      {"set_shell_chrome", json::object(),
       "invalid args `theme` for command `set_shell_chrome`: command set_shell_chrome missing "
       "required key "
       "theme"},
      {"reveal_download",
       {{"path", 5}},
       "invalid args `path` for command `reveal_download`: [json.exception.type_error.302] type "
       "must be "
       "string, but is number"},
      {"reveal_download",
       {{"path", "a"}, {"filename", true}},
       "invalid args `filename` for command `reveal_download`: [json.exception.type_error.302] "
       "type must "
       "be string, but is boolean"},
      {"local_cap_invoke", json::object(),
       "invalid args `capabilityId` for command `local_cap_invoke`: command local_cap_invoke "
       "missing "
       "required key capabilityId"},
      {"local_cap_invoke",
       {{"capabilityId", 1}, {"params", "x"}},
       "invalid args `capabilityId` for command `local_cap_invoke`: "
       "[json.exception.type_error.302] type "
       "must be string, but is number"},
      {"local_cap_invoke",
       {{"capabilityId", "x"}, {"params", json::array()}},
       "invalid args `params` for command `local_cap_invoke`: [json.exception.type_error.302] type "
       "must "
       "be object, but is array"},
      {"gateway_http_request", json::object(),
       "invalid args `request` for command `gateway_http_request`: command gateway_http_request "
       "missing "
       "required key request"},
      {"gateway_http_request",
       {{"request", json::object()}},
       "invalid args `request` for command `gateway_http_request`: "
       "[json.exception.out_of_range.403] key "
       "'url' not found"},
      {"gateway_http_request",
       {{"request", {{"url", nullptr}}}},
       "invalid args `request` for command `gateway_http_request`: "
       "[json.exception.out_of_range.403] key "
       "'url' not found"},
      {"gateway_http_request",
       {{"request", {{"url", 7}}}},
       "invalid args `request` for command `gateway_http_request`: [json.exception.type_error.302] "
       "type must "
       "be string, but is number"},
      {"gateway_http_request",
       {{"request", json::array({"http://127.0.0.1/", nullptr, nullptr, nullptr, nullptr})}},
       "invalid args `request` for command `gateway_http_request`: "
       "[json.exception.out_of_range.401] array "
       "index 5 is out of range"},
      {"gateway_http_request",
       {{"request", {{"url", "http://127.0.0.1/"}, {"responseBase64", "yes"}}}},
       "invalid args `request` for command `gateway_http_request`: [json.exception.type_error.302] "
       "type must "
       "be boolean, but is string"},
      {"gateway_http_request",
       {{"request", {{"url", "http://127.0.0.1/"}, {"headers", {{"a", 1}}}}}},
       "invalid args `request` for command `gateway_http_request`: [json.exception.type_error.302] "
       "type must "
       "be string, but is number"},
      {"gateway_http_request",
       {{"request", "http://127.0.0.1/"}},
       "invalid args `request` for command `gateway_http_request`: expected an object or an array "
       "of 6 "
       "values, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    Answer a = Run(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    // The whole text is compared, including the JSON library's exception wording, so a change in
    // that wording shows up here.
    EXPECT_EQ(a.payload, c.error);
  }
}

TEST_F(DispatchTest, SyncBodiesGetTheirArgumentsAndAnswerBeforeReturning) {
  std::vector<json> seen;
  table.SetBody("reveal_download", [&](const CommandArgs& args) -> webview::Expected<json> {
    seen = args.values;
    return json("/shown");
  });
  table.SetBody("set_shell_chrome", [&](const CommandArgs& args) -> webview::Expected<json> {
    seen = args.values;
    // An error returned by a body reaches the page as it is, without the prefix that a thrown
    // exception gets.
    return webview::MakeError("chrome failed");
  });

  webview::Invoke reveal = MakeCall(answers, "reveal_download", {{"filename", "a.txt"}});
  ASSERT_TRUE(dispatch_invoke(table, executor, reveal));
  // Nothing waits between the dispatch and this check, so it passes only if the answer was sent
  // before the call returned. It also guards the dereference below.
  ASSERT_TRUE(answers.Get("reveal_download").has_value());  // answered synchronously
  EXPECT_EQ(answers.Get("reveal_download")->payload, "/shown");
  // The absent path still takes its slot as null, so filename stays at index 1.
  EXPECT_EQ(seen, (std::vector<json>{nullptr, "a.txt"}));

  webview::Invoke chrome = MakeCall(answers, "set_shell_chrome", {{"theme", "Dark"}});
  ASSERT_TRUE(dispatch_invoke(table, executor, chrome));
  auto answer = answers.Get("set_shell_chrome");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, "chrome failed");
  // The first value comes from the call's label, not from the page's arguments; the theme is
  // handed over with its capital letter intact.
  EXPECT_EQ(seen, (std::vector<json>{"main", "Dark"}));
}

TEST_F(DispatchTest, WrongArgumentStopsTheBody) {
  bool ran = false;
  table.SetBody("reveal_download", [&](const CommandArgs&) -> webview::Expected<json> {
    // A false answer alone could also come from a body that failed; the flag shows that the body
    // was not entered.
    ran = true;
    return json(nullptr);
  });
  EXPECT_FALSE(Run("reveal_download", {{"path", 5}}).ok);
  EXPECT_FALSE(ran);
}

TEST_F(DispatchTest, AsyncCallsReturnAtOnceAndMayAnswerOutOfOrder) {
  std::promise<void> release_first;
  // The lambda below copies this future, which a plain std::future would not allow. If an
  // assertion ends the test early, destroying the promise makes the future ready, so the body is
  // not left waiting.
  std::shared_future<void> first_gate = release_first.get_future().share();
  table.SetBody("runtime_status", [first_gate](const CommandArgs&) -> webview::Expected<json> {
    first_gate.wait();
    return json{{"health", "first"}};
  });
  table.SetBody("worker_sidecar_status", [](const CommandArgs&) -> webview::Expected<json> {
    return json{{"health", "second"}};
  });

  webview::Invoke first = MakeCall(answers, "runtime_status", json::object());
  webview::Invoke second = MakeCall(answers, "worker_sidecar_status", json::object());
  // The gate is still closed here, so a body run inside this call would block it for good.
  // Reaching the next line shows that the work went elsewhere.
  ASSERT_TRUE(dispatch_invoke(table, executor, first));
  ASSERT_TRUE(dispatch_invoke(table, executor, second));
  ASSERT_TRUE(answers.WaitFor(1, 5s));
  // The first body cannot have answered yet, so the order is certain and not a matter of timing.
  EXPECT_EQ(answers.Order(), std::vector<std::string>{"worker_sidecar_status"});
  release_first.set_value();
  ASSERT_TRUE(answers.WaitFor(2, 5s));
  EXPECT_EQ(answers.Order(), (std::vector<std::string>{"worker_sidecar_status", "runtime_status"}));
  EXPECT_EQ(answers.Get("runtime_status")->payload, (json{{"health", "first"}}));
}

TEST_F(DispatchTest, AsyncBodyReceivesArgumentsInTableOrder) {
  // Written on another thread but read without a lock: the answer passes through the mutex in
  // Answers after the body has run, which orders the write before the read.
  std::vector<json> seen;
  table.SetBody("local_cap_invoke", [&](const CommandArgs& args) -> webview::Expected<json> {
    seen = args.values;
    return json{{"ok", true}};
  });
  Answer a = Run("local_cap_invoke", {{"params", {{"k", 1}}}, {"capabilityId", "korvel.x"}});
  EXPECT_TRUE(a.ok);
  // The absent optional key again yields null, so the body gets three values whatever the page
  // sent.
  EXPECT_EQ(seen, (std::vector<json>{"korvel.x", {{"k", 1}}, nullptr}));  // requestId absent
}

// An exception must not leave the page waiting: it becomes an error answer made of the command
// name and what().
TEST_F(DispatchTest, ThrowingBodyStillAnswers) {
  table.SetBody("downloads_dir", [](const CommandArgs&) -> webview::Expected<json> {
    throw std::runtime_error("boom");
  });
  Answer a = Run("downloads_dir", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "command downloads_dir failed: boom");
}

}  // namespace
}  // namespace ondrik::shell
