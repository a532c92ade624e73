/*
 * Feeds user texts to the router and compares the chosen tool id and its arguments with literal
 * tables. Texts naming a runtime.device command get arguments read from key=value words, and other
 * texts fall to keyword matching, with fake.echo when no keyword fits. The last two tests cover
 * the helpers that cut a value out of a text and turn its leading digits into a number, which
 * explains many of the argument results in the earlier tables.
 */
#include "src/fake_agent_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::modules::llm {
namespace {

using nlohmann::json;

// One input text with the exact tool id and arguments the router must give for it.
struct RouteCase {
  std::string text;
  std::string tool_id;
  std::string args;  // compact JSON
};

void ExpectRoutes(const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    const AgentToolChoice choice = RouteAgentTool(c.text);
    EXPECT_EQ(choice.tool_id, c.tool_id) << "text: " << c.text;
    // nlohmann::json keeps object keys sorted, so the expected text must list keys alphabetically
    // and without spaces, or an equal object would fail the comparison.
    EXPECT_EQ(choice.args.dump(), c.args) << "text: " << c.text;
  }
}

// Keywords match inside longer words: "sometimes" contains "time" and gives the time tool. A
// calculation without an expression, as in "请计算", gets the default (1+2)*3. The list and read
// tools get a fixed path, so "列出 docs" still lists ".". A retrieval query is the text after the
// keyword, where a space is dropped but a full-width colon stays.
TEST(AgentRouter, KeywordTable) {
  ExpectRoutes({
      {"what time is it", "runtime.agent.sys.time", "{}"},
      {"sometimes", "runtime.agent.sys.time", "{}"},
      {"现在几点", "runtime.agent.sys.time", "{}"},
      {"计算 12*7", "runtime.agent.sys.calc", R"({"expression":"12*7"})"},
      {"calc: 2+2", "runtime.agent.sys.calc", R"({"expression":"2+2"})"},
      {"1+1", "runtime.agent.sys.calc", R"({"expression":"1+1"})"},
      {"请计算", "runtime.agent.sys.calc", R"({"expression":"(1+2)*3"})"},
      {"请帮我算一下 3*3", "runtime.agent.sys.calc", R"({"expression":"3*3"})"},
      {"列出 docs", "runtime.agent.fs.list", R"({"path":"."})"},
      {"tools", "runtime.agent.fs.list", R"({"path":"."})"},
      {"ls", "runtime.agent.fs.list", R"({"path":"."})"},
      {"read the file", "runtime.agent.fs.read", R"({"path":"demo/a.txt"})"},
      {"检索知识库 合同条款", "runtime.agent.kb.retrieve", R"({"query":"合同条款"})"},
      {"检索知识库：合同", "runtime.agent.kb.retrieve", R"({"query":"：合同"})"},
      {"kb.retrieve", "runtime.agent.kb.retrieve", R"({"query":"kb.retrieve"})"},
      {"KB_INGEST notes", "runtime.agent.kb.ingest_file",
       R"({"content":"KB_INGEST notes","knowledge_base_id":"auto","title":"agent-ingest"})"},
      {"EDIT_CLIP now", "runtime.universal.media.edit",
       R"({"clip_id":"clip_m7","mode":"auto","text":"VEXA M7 edit"})"},
      {"hello", "fake.echo", R"({"text":"hello"})"},
      {"", "fake.echo", R"({"text":""})"},
  });
}

// A period or comma after the command is not part of its name. A count that is no number, or that
// exceeds 32 bits like 99999999999, is left out, while -3 is kept. Tap, find and launch fill in a
// default target or package when none is given; verify and type leave their argument out instead.
TEST(AgentRouter, DeviceCommands) {
  ExpectRoutes({
      {"runtime.device.ui.home", "runtime.device.ui.home", "{}"},
      {"press runtime.device.ui.back.", "runtime.device.ui.back", "{}"},
      // Nothing after the prefix: the keyword table decides ("runtime"
      // contains "time").
      {"runtime.device.", "runtime.agent.sys.time", "{}"},
      {"runtime.device.ui.tap text=OK inject_fail_count=2", "runtime.device.ui.tap",
       R"({"inject_fail_count":2,"target":{"text":"OK"}})"},
      {"runtime.device.ui.tap text=OK inject_fail_count=x", "runtime.device.ui.tap",
       R"({"target":{"text":"OK"}})"},
      {"runtime.device.ui.tap inject_fail_count=-3", "runtime.device.ui.tap",
       R"({"inject_fail_count":-3,"target":{"text":"登录"}})"},
      {"runtime.device.ui.tap inject_fail_count=99999999999", "runtime.device.ui.tap",
       R"({"target":{"text":"登录"}})"},
      {"please run runtime.device.ui.observe, include_elements=false", "runtime.device.ui.observe",
       R"({"include_elements":false})"},
      {"runtime.device.ui.observe", "runtime.device.ui.observe", R"({"include_elements":true})"},
      {"runtime.device.app.launch package_name=com.example.app now", "runtime.device.app.launch",
       R"({"package_name":"com.example.app"})"},
      {"runtime.device.app.launch", "runtime.device.app.launch",
       R"({"package_name":"com.android.settings"})"},
      {"runtime.device.ui.find", "runtime.device.ui.find", R"({"target":{"text":"WLAN"}})"},
      {"runtime.device.ui.verify expect=Saved", "runtime.device.ui.verify",
       R"({"expect_text":"Saved"})"},
      // A quote ends a value, so a quoted value reads as empty.
      {"runtime.device.ui.verify expect='Saved'", "runtime.device.ui.verify", "{}"},
      {"runtime.device.ui.verify text=Done", "runtime.device.ui.verify",
       R"({"expect_text":"Done"})"},
      {"runtime.device.ui.verify", "runtime.device.ui.verify", "{}"},
      {"runtime.device.ui.type text=hi", "runtime.device.ui.type", R"({"text":"hi"})"},
      {"runtime.device.ui.type", "runtime.device.ui.type", "{}"},
  });
}

// The target capability defaults to app.launch and brings its own default arguments, so observe
// adds include_elements while back and home add nothing. The labels key appears when a label word
// such as lab-7 is present. The scope is also accepted without an equals sign, and with both
// labels and device_ids given the result is device_ids.
TEST(AgentRouter, FleetRun) {
  ExpectRoutes({
      {"runtime.device.fleet.run scope=device_ids", "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.app.launch","package_name":"com.android.settings","scope":"device_ids"})"},
      {"runtime.device.fleet.run", "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.app.launch","package_name":"com.android.settings","scope":"all_online"})"},
      {"runtime.device.fleet.run scope=labels lab-7 runtime.device.ui.observe",
       "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.ui.observe","include_elements":true,"labels":["lab-7"],"scope":"labels"})"},
      {"runtime.device.fleet.run scope=labels "
       "capability_id=runtime.device.ui.back",
       "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.ui.back","scope":"labels"})"},
      {"runtime.device.fleet.run scope labels lab-7 runtime.device.ui.home",
       "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.ui.home","labels":["lab-7"],"scope":"labels"})"},
      {"runtime.device.fleet.run capability_id=runtime.device.ui.back "
       "scope=labels scope=device_ids",
       "runtime.device.fleet.run",
       R"({"capability_id":"runtime.device.ui.back","scope":"device_ids"})"},
  });
}

// The key is found as plain text, not as a whole word: in "context=a text=b" the first "text" sits
// inside "context", so the value is "a". Colons, equals signs and spaces after the key are
// skipped, and a space, comma, quote or line break ends the value.
TEST(AgentRouter, ExtractValueAfterKey) {
  struct Case {
    std::string text, key, value;
  };
  const std::vector<Case> cases = {
      {"context=a text=b", "text", "a"},
      {"launch package_name=com.android.settings now", "package_name", "com.android.settings"},
      {"k: = v,w", "k", "v"},
      {"k=\"quoted\"", "k", ""},
      {"k=one\ntwo", "k", "one"},
      {"k=a'b", "k", "a"},
      {"nothing here", "k", ""},
      {"k=", "k", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractValueAfterKey(c.text, c.key), c.value) << c.text << " / " << c.key;
  }
}

// Leading spaces and one sign are accepted, and reading stops at the first non-digit, so "12abc"
// gives 12. A value outside the 32-bit range gives nullopt rather than the nearest limit. The
// minimum is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
TEST(AgentRouter, ParseInt32Prefix) {
  struct Case {
    std::string text;
    std::optional<int32_t> value;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"12abc", 12},
      {"  +7", 7},
      {"-3", -3},
      {"0", 0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt32Prefix(c.text), c.value) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace vexa::modules::llm
