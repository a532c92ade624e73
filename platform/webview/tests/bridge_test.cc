/*
 * Tests both directions of the bridge between page script and the native side. Messages from a
 * page are parsed against an invocation key, and events to a page become script text that calls
 * __deliver. The last two tests join the halves: they place the output of BridgeScript in a
 * harness with a fake webkit message channel, let RunNode execute it, and judge the exit status
 * and printed text. Those two are skipped when node is absent.
 */
#include "ondrik/webview/bridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "ondrik/webview/invoke.h"

namespace ondrik::webview {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A message with a missing, mistyped or wrong key is dropped whatever else it holds; only once the
// key fits can a bad cmd or args make it malformed. The wrong key here has the right length and
// differs from kKey in its last character alone, so a comparison that stops early would fail this
// case.
TEST(BridgeMessage, KeyDecidesBeforeShape) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json message;
    BridgeMessageKind kind;
  } cases[] = {
      {"no key", {{"cmd", "downloads_dir"}, {"args", json::object()}}, BridgeMessageKind::kDropped},
      {"wrong key",
       {{"key", "0123456789abcdef0123456789abcdee"}, {"cmd", "x"}, {"args", json::object()}},
       BridgeMessageKind::kDropped},
      {"short key",
       {{"key", "0123"}, {"cmd", "x"}, {"args", json::object()}},
       BridgeMessageKind::kDropped},
      {"key not a string",
       {{"key", 5}, {"cmd", "x"}, {"args", json::object()}},
       BridgeMessageKind::kDropped},
      {"not an object", json::array({kKey, "x"}), BridgeMessageKind::kDropped},
      {"a bare string", json(kKey), BridgeMessageKind::kDropped},
      {"cmd not a string",
       {{"key", kKey}, {"cmd", 5}, {"args", json::object()}},
       BridgeMessageKind::kMalformed},
      {"cmd missing", {{"key", kKey}, {"args", json::object()}}, BridgeMessageKind::kMalformed},
      {"args an array",
       {{"key", kKey}, {"cmd", "x"}, {"args", json::array()}},
       BridgeMessageKind::kMalformed},
      {"args null",
       {{"key", kKey}, {"cmd", "x"}, {"args", nullptr}},
       BridgeMessageKind::kMalformed},
      {"args missing", {{"key", kKey}, {"cmd", "x"}}, BridgeMessageKind::kMalformed},
      {"well formed",
       {{"key", kKey}, {"cmd", "x"}, {"args", {{"a", 1}}}},
       BridgeMessageKind::kCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeMessage parsed = ParseBridgeMessage(c.message, kKey);
    EXPECT_EQ(parsed.kind, c.kind);
    // cmd and args are compared only for a call, since the other kinds promise nothing about those
    // fields here.
    if (c.kind == BridgeMessageKind::kCall) {
      EXPECT_EQ(parsed.cmd, "x");
      EXPECT_EQ(parsed.args, (json{{"a", 1}}));
    }
  }
}

// Both keys are empty and therefore equal, yet the message must be dropped: an unset key must not
// turn into one that any page can match.
TEST(BridgeMessage, EmptyExpectedKeyAdmitsNothing) {
  nlohmann::json message = {{"key", ""}, {"cmd", "x"}, {"args", nlohmann::json::object()}};
  EXPECT_EQ(ParseBridgeMessage(message, "").kind, BridgeMessageKind::kDropped);
}

TEST(InvocationKey, Is128RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string key = NewInvocationKey();
    // 32 hex digits of 4 bits each make 128 bits. The size is asserted first, and the character
    // check then rules out uppercase and separators.
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(key);
  }
  // A set drops duplicates, so 16 entries after 16 draws means that no key came twice.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(EventDelivery, PayloadTravelsAsJsonText) {
  // The byte C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The lone byte becomes
  // U+FFFD (EF BF BD) and the "(" survives, while "</script>" passes through unescaped.
  std::string script = EventDeliveryScript("a:b", {{"n", 1}, {"s", "</script>\xC3("}});
  EXPECT_NE(script.find("__deliver(\"a:b\", {\"n\":1,\"s\":\"</script>\xEF\xBF\xBD(\"})"),
            std::string::npos)
      << script;
}

// "z" is set before "a" and must stay first; a plain nlohmann::json would sort the keys and put
// "a" in front.
TEST(EventDelivery, OrderedPayloadKeepsItsMemberOrder) {
  nlohmann::ordered_json payload;
  payload["z"] = "</script>\xC3(";
  payload["a"] = nullptr;
  // The leading "window.__ONDRIK_SHELL__ &&" makes the delivery do nothing in a page that lacks
  // the bridge object.
  EXPECT_EQ(EventDeliveryScriptOrdered("a:b", payload),
            "window.__ONDRIK_SHELL__ && window.__ONDRIK_SHELL__.__deliver(\"a:b\", "
            "{\"z\":\"</script>\xEF\xBF\xBD(\",\"a\":null});");
}

// Runs a script in Node; the exit status and what it printed.
struct NodeRun {
  // Stays -1 when the pipe cannot be opened, so a caller expecting 0 fails instead of passing on
  // an empty run.
  int status = -1;
  std::string output;
};

// The tag names the temporary folder, so runs that may overlap need different tags. Standard error
// is merged into the output, which lets a failed assertion in the script show up in the test's
// message.
NodeRun RunNode(const std::string& tag, const std::string& script) {
  auto dir = std::filesystem::temp_directory_path() / ("bridge_test_" + tag);
  std::filesystem::create_directories(dir);
  auto file = dir / "harness.js";
  {
    // The inner block closes the stream, and so flushes the script to disk, before node opens the
    // file.
    std::ofstream out(file);
    out << script;
  }
  std::string command = "node " + file.string() + " 2>&1";
  NodeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  // pclose waits for node to end, so the folder can be removed afterwards. The value is a wait
  // status, in which 0 means a normal exit with code 0.
  run.status = pclose(pipe);
  std::filesystem::remove_all(dir);
  return run;
}

// Runs the injected script in Node against a fake message channel, to prove
// the page-side contract: promises resolve with the value, reject with the
// error text itself, listen() registers and delivers, and the key never
// reaches page hooks such as Object.prototype.toJSON.
TEST(BridgeScript, BehavesInAJavaScriptEngine) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string key = NewInvocationKey();
  // The raw string is split around BridgeScript so that the fake channel and the toJSON hook are
  // in place when the injected text runs. Requests land in posted in call order: 0 is good, 1 is
  // bad, 2 is event.listen and 3 is event.unlisten. Index 1 thus shows that an invoke without
  // arguments sends {}, and index 3 that the id 7 answered by listen comes back as eventId.
  const std::string harness = R"JS(
const assert = require('assert');
const posted = [];
let leaked = false;
Object.prototype.toJSON = function () { if (this && this.key) leaked = true; return this; };
global.window = global;
window.webkit = { messageHandlers: { ondrik: { postMessage(msg) {
  posted.push(msg);
  if (msg.cmd === 'event.listen') return Promise.resolve('{"ok":true,"value":7}');
  if (msg.cmd === 'event.unlisten') return Promise.resolve('{"ok":true,"value":null}');
  if (msg.cmd === 'good') return Promise.resolve('{"ok":true,"value":{"a":[1,2]}}');
  return Promise.resolve('{"ok":false,"error":"Command bad not allowed by ACL"}');
} } } };
)JS" + BridgeScript(key) + R"JS(
delete Object.prototype.toJSON;
const shell = window.__ONDRIK_SHELL__;
window.__ONDRIK_SHELL__ = null;
assert.strictEqual(window.__ONDRIK_SHELL__, shell, 'the global is read-only');
(async () => {
  assert.deepStrictEqual(await shell.invoke('good', { x: 1 }), { a: [1, 2] });
  let reason;
  try { await shell.invoke('bad'); } catch (e) { reason = e; }
  assert.strictEqual(reason, 'Command bad not allowed by ACL');
  const got = [];
  const unlisten = await shell.listen('probe:tick', (e) => got.push(e));
  shell.__deliver('probe:tick', { n: 1 });
  shell.__deliver('other', { n: 2 });
  assert.deepStrictEqual(got, [{ event: 'probe:tick', id: 7, payload: { n: 1 } }]);
  await unlisten();
  shell.__deliver('probe:tick', { n: 3 });
  assert.strictEqual(got.length, 1);
  assert.deepStrictEqual(posted[1].args, {});
  assert.deepStrictEqual(posted[3], { key: KEY_EXPECTED, cmd: 'event.unlisten', args: { event: 'probe:tick', eventId: 7 } });
  assert.ok(posted.every((m) => m.key === KEY_EXPECTED));
  assert.strictEqual(leaked, false);
  console.log('bridge ok');
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  NodeRun run = RunNode(key.substr(0, 8), "const KEY_EXPECTED = '" + key + "';\n" + harness);
  EXPECT_EQ(run.status, 0) << run.output;
  // Node can exit with 0 while a promise is still pending, so the printed line is what proves that
  // the async body reached its end.
  EXPECT_NE(run.output.find("bridge ok"), std::string::npos) << run.output;
}

// Records built in declared order reach page script in that order, as the
// answer of a call and as an event payload; nulls stay.
TEST(BridgeScript, DeclaredOrderReachesPageScript) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string key = NewInvocationKey();
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["outputUri"] = "file:///o.mp4";
  answer["error"] = nullptr;
  nlohmann::ordered_json progress;
  progress["percent"] = 5;
  progress["message"] = "worker edge invoke";
  progress["requestId"] = nullptr;
  // The answer is wrapped in an envelope here and then quoted by ToJsonText below, which makes
  // REPLY a JavaScript string literal. The page side therefore receives text to parse, as it does
  // from the other fake replies.
  const std::string reply = ReplyEnvelopeText(true, ToJsonTextOrdered(answer));
  const std::string harness = R"JS(
const assert = require('assert');
global.window = global;
window.webkit = { messageHandlers: { ondrik: { postMessage(msg) {
  if (msg.cmd === 'event.listen') return Promise.resolve('{"ok":true,"value":1}');
  return Promise.resolve(REPLY);
} } } };
)JS" + BridgeScript(key) + R"JS(
const shell = window.__ONDRIK_SHELL__;
(async () => {
  const value = await shell.invoke('local_cap_invoke', {});
  const got = [];
  await shell.listen('local-cap:progress', (e) => got.push(e.payload));
  eval(DELIVERY);
  console.log('answer ' + JSON.stringify(value));
  console.log('event ' + JSON.stringify(got[0]));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  NodeRun run = RunNode(key.substr(0, 8),
                        "const REPLY = " + ToJsonText(reply) + ";\nconst DELIVERY = " +
                            ToJsonText(EventDeliveryScriptOrdered("local-cap:progress", progress)) +
                            ";\n" + harness);
  ASSERT_EQ(run.status, 0) << run.output;
  // JSON.stringify writes such keys in insertion order, so the printed text reveals the order the
  // page saw. Sorted keys would have put "error" before "ok".
  EXPECT_NE(run.output.find(R"(answer {"ok":true,"outputUri":"file:///o.mp4","error":null})"),
            std::string::npos)
      << run.output;
  EXPECT_NE(
      run.output.find(R"(event {"percent":5,"message":"worker edge invoke","requestId":null})"),
      std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace ondrik::webview
