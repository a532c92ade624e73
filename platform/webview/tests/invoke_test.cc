/*
 * Tests the handling of one command call: reading typed arguments from its JSON, answering it
 * once, and turning answers into text. The Arg functions return a value or an error whose exact
 * wording is fixed here. A Responder owns a ReplySink and passes on only its first answer; two
 * sinks stand in for the page, one keeping JSON values and the other the envelope text. Both write
 * to objects owned by the test, so results can be read while the Responder holds the sink.
 */
#include "ondrik/webview/invoke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrik::webview {
namespace {

struct Recorded {
  int count = 0;
  bool ok = false;
  nlohmann::json payload;
};

// Overrides Send alone and leaves SendText to the base class, which the last test relies on. The
// Recorded object is not owned and must outlive the sink.
class RecordingSink : public ReplySink {
 public:
  explicit RecordingSink(Recorded* out) : out_(out) {}
  void Send(bool ok, nlohmann::json payload) override {
    ++out_->count;
    out_->ok = ok;
    out_->payload = std::move(payload);
  }

 private:
  Recorded* out_;
};

Invoke CallWith(const char* cmd, nlohmann::json args) {
  Invoke call;
  call.cmd = cmd;
  call.args = std::move(args);
  return call;
}

TEST(InvokeArgs, ErrorTextsPagesSee) {
  Invoke chrome = CallWith("set_shell_chrome", nlohmann::json::object());
  auto theme = ArgString(chrome, "theme");
  ASSERT_FALSE(theme.Ok());
  EXPECT_EQ(theme.ErrorText(),
            "invalid args `theme` for command `set_shell_chrome`: command set_shell_chrome missing "
            "required key theme");

  // Optional covers a missing or null argument, not one of the wrong type: the number 5 is still
  // an error.
  Invoke reveal = CallWith("reveal_download", {{"path", 5}});
  auto path = ArgOptionalString(reveal, "path");
  ASSERT_FALSE(path.Ok());
  EXPECT_EQ(
      path.ErrorText(),
      "invalid args `path` for command `reveal_download`: [json.exception.type_error.302] type "
      "must be string, but is number");

  Invoke local = CallWith("local_cap_invoke", {{"capabilityId", "x"}, {"params", "text"}});
  auto params = ArgObject(local, "params");
  ASSERT_FALSE(params.Ok());
  EXPECT_EQ(params.ErrorText(),
            "invalid args `params` for command `local_cap_invoke`: [json.exception.type_error.302] "
            "type must be object, but is string");
}

TEST(InvokeArgs, OptionalStringsAndValues) {
  Invoke call = CallWith("reveal_download", {{"path", nullptr}, {"filename", "a.txt"}});
  auto path = ArgOptionalString(call, "path");
  ASSERT_TRUE(path.Ok());
  EXPECT_FALSE(path->has_value());
  auto name = ArgOptionalString(call, "filename");
  ASSERT_TRUE(name.Ok());
  EXPECT_EQ(name->value_or(""), "a.txt");
  auto missing = ArgOptionalString(call, "other");
  ASSERT_TRUE(missing.Ok());
  EXPECT_FALSE(missing->has_value());
  // ArgValue tells a null argument from an absent one, whereas ArgOptionalString returns no value
  // for both.
  EXPECT_TRUE(ArgValue(call, "path").Ok());  // present as null
  EXPECT_FALSE(ArgValue(call, "request").Ok());
  // Keys match case-sensitively.
  EXPECT_FALSE(ArgString(CallWith("c", {{"Theme", "dark"}}), "theme").Ok());
}

TEST(Responder, AnswersExactlyOnce) {
  Recorded recorded;
  Responder responder(std::make_unique<RecordingSink>(&recorded));
  EXPECT_FALSE(responder.Answered());
  // The first answer wins, whichever kind it is: the later Resolve and Reject are ignored, so the
  // count stays 1 and the payload stays "first".
  responder.Reject("first");
  responder.Resolve(1);
  responder.Reject("third");
  EXPECT_TRUE(responder.Answered());
  EXPECT_EQ(recorded.count, 1);
  EXPECT_FALSE(recorded.ok);
  EXPECT_EQ(recorded.payload, "first");

  Responder moved_from(std::make_unique<RecordingSink>(&recorded));
  Responder moved = std::move(moved_from);
  moved.Resolve({{"a", 1}});
  // The count goes from 1 to 2, so the move itself sent nothing and the new owner could still
  // answer.
  EXPECT_EQ(recorded.count, 2);
  EXPECT_TRUE(recorded.ok);
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  // FF cannot occur in UTF-8 and becomes U+FFFD. The literal is split because "b" is a hex digit
  // and would otherwise be read as part of the escape.
  EXPECT_EQ(ToJsonText(nlohmann::json("a\xFF"
                                      "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(ToJsonTextOrdered(nlohmann::ordered_json{{"z", "a\xFF"}, {"a", 1}}),
            "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
}

// A record in declared order, with a null member.
nlohmann::ordered_json DeclaredRecord() {
  nlohmann::ordered_json record;
  record["ok"] = false;
  record["outputUri"] = nullptr;
  record["error"] = "boom";
  return record;
}

// Keeps the text a sink is handed, as the page's sink does.
class TextSink : public ReplySink {
 public:
  explicit TextSink(std::vector<std::string>* out) : out_(out) {}
  // Sends plain values through SendText too, so both routes end in the same envelope and can be
  // compared as text.
  void Send(bool ok, nlohmann::json payload) override { SendText(ok, ToJsonText(payload)); }
  void SendText(bool ok, std::string payload_text) override {
    out_->push_back(ReplyEnvelopeText(ok, payload_text));
  }

 private:
  std::vector<std::string>* out_;
};

TEST(Responder, OrderedValueReachesTheSinkAsWritten) {
  std::vector<std::string> texts;
  Responder responder(std::make_unique<TextSink>(&texts));
  // Only the first of these three calls may leave a text, which also shows that ordered answers
  // obey the answer-once rule.
  responder.ResolveOrdered(DeclaredRecord());
  responder.ResolveOrdered(DeclaredRecord());
  responder.Reject("late");
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"ok":true,"value":{"ok":false,"outputUri":null,"error":"boom"}})"}));

  // The json entry points are unchanged: keys sorted, errors as strings.
  Responder plain(std::make_unique<TextSink>(&texts));
  // Converting to nlohmann::json sorts the keys, so "error" moves ahead of "ok" in the expected
  // text.
  plain.Resolve(nlohmann::json(DeclaredRecord()));
  Responder failing(std::make_unique<TextSink>(&texts));
  failing.Reject("no \"such\" thing");
  // Stops the test here if a text is missing, since the next lines index into the vector.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], R"({"ok":true,"value":{"error":"boom","ok":false,"outputUri":null}})");
  EXPECT_EQ(texts[2], R"({"ok":false,"error":"no \"such\" thing"})");
}

TEST(Responder, SinksThatOnlyTakeValuesStillGetOrderedAnswers) {
  Recorded recorded;
  Responder responder(std::make_unique<RecordingSink>(&recorded));
  responder.ResolveOrdered(DeclaredRecord());
  EXPECT_EQ(recorded.count, 1);
  EXPECT_TRUE(recorded.ok);
  // Compared as parsed values, so member order plays no part; what counts is that the null
  // survives and that Send was reached once.
  EXPECT_EQ(recorded.payload,
            nlohmann::json::parse(R"({"ok":false,"outputUri":null,"error":"boom"})"));
}

}  // namespace
}  // namespace ondrik::webview
