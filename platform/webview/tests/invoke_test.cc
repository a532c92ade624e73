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

class RecordingSink : public ReplySink {
 public:
  explicit RecordingSink(Recorded* out) : out_(out) {}
  void send(bool ok, nlohmann::json payload) override {
    ++out_->count;
    out_->ok = ok;
    out_->payload = std::move(payload);
  }

 private:
  Recorded* out_;
};

Invoke call_with(const char* cmd, nlohmann::json args) {
  Invoke call;
  call.cmd = cmd;
  call.args = std::move(args);
  return call;
}

TEST(InvokeArgs, ErrorTextsPagesSee) {
  Invoke chrome = call_with("set_shell_chrome", nlohmann::json::object());
  auto theme = arg_string(chrome, "theme");
  ASSERT_FALSE(theme.ok());
  EXPECT_EQ(theme.error(),
            "invalid args `theme` for command `set_shell_chrome`: command set_shell_chrome missing "
            "required key theme");

  Invoke reveal = call_with("reveal_download", {{"path", 5}});
  auto path = arg_optional_string(reveal, "path");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(),
            "invalid args `path` for command `reveal_download`: [json.exception.type_error.302] type "
            "must be string, but is number");

  Invoke local = call_with("local_cap_invoke", {{"capabilityId", "x"}, {"params", "text"}});
  auto params = arg_object(local, "params");
  ASSERT_FALSE(params.ok());
  EXPECT_EQ(params.error(),
            "invalid args `params` for command `local_cap_invoke`: [json.exception.type_error.302] "
            "type must be object, but is string");
}

TEST(InvokeArgs, OptionalStringsAndValues) {
  Invoke call = call_with("reveal_download", {{"path", nullptr}, {"filename", "a.txt"}});
  auto path = arg_optional_string(call, "path");
  ASSERT_TRUE(path.ok());
  EXPECT_FALSE(path->has_value());
  auto name = arg_optional_string(call, "filename");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->value_or(""), "a.txt");
  auto missing = arg_optional_string(call, "other");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(arg_value(call, "path").ok());  // present as null
  EXPECT_FALSE(arg_value(call, "request").ok());
  // Keys match case-sensitively.
  EXPECT_FALSE(arg_string(call_with("c", {{"Theme", "dark"}}), "theme").ok());
}

TEST(Responder, AnswersExactlyOnce) {
  Recorded recorded;
  Responder responder(std::make_unique<RecordingSink>(&recorded));
  EXPECT_FALSE(responder.answered());
  responder.reject("first");
  responder.resolve(1);
  responder.reject("third");
  EXPECT_TRUE(responder.answered());
  EXPECT_EQ(recorded.count, 1);
  EXPECT_FALSE(recorded.ok);
  EXPECT_EQ(recorded.payload, "first");

  Responder moved_from(std::make_unique<RecordingSink>(&recorded));
  Responder moved = std::move(moved_from);
  moved.resolve({{"a", 1}});
  EXPECT_EQ(recorded.count, 2);
  EXPECT_TRUE(recorded.ok);
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(to_json_text(nlohmann::json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(to_json_text_ordered(nlohmann::ordered_json{{"z", "a\xFF"}, {"a", 1}}),
            "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
}

// A record in declared order, with a null member.
nlohmann::ordered_json declared_record() {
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
  void send(bool ok, nlohmann::json payload) override { send_text(ok, to_json_text(payload)); }
  void send_text(bool ok, std::string payload_text) override {
    out_->push_back(reply_envelope_text(ok, payload_text));
  }

 private:
  std::vector<std::string>* out_;
};

TEST(Responder, OrderedValueReachesTheSinkAsWritten) {
  std::vector<std::string> texts;
  Responder responder(std::make_unique<TextSink>(&texts));
  responder.resolve_ordered(declared_record());
  responder.resolve_ordered(declared_record());
  responder.reject("late");
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"ok":true,"value":{"ok":false,"outputUri":null,"error":"boom"}})"}));

  // The json entry points are unchanged: keys sorted, errors as strings.
  Responder plain(std::make_unique<TextSink>(&texts));
  plain.resolve(nlohmann::json(declared_record()));
  Responder failing(std::make_unique<TextSink>(&texts));
  failing.reject("no \"such\" thing");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], R"({"ok":true,"value":{"error":"boom","ok":false,"outputUri":null}})");
  EXPECT_EQ(texts[2], R"({"ok":false,"error":"no \"such\" thing"})");
}

TEST(Responder, SinksThatOnlyTakeValuesStillGetOrderedAnswers) {
  Recorded recorded;
  Responder responder(std::make_unique<RecordingSink>(&recorded));
  responder.resolve_ordered(declared_record());
  EXPECT_EQ(recorded.count, 1);
  EXPECT_TRUE(recorded.ok);
  EXPECT_EQ(recorded.payload, nlohmann::json::parse(R"({"ok":false,"outputUri":null,"error":"boom"})"));
}

}  // namespace
}  // namespace ondrik::webview
