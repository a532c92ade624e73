// The OpenAI-compatible engine's requests and whole replies, against a
// scripted loopback peer.
#include "src/openai_compat_engine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/llm_runtime.h"
#include "tests/openai_test_peer.h"
#include "vexa/modules/llm/openai_compat_engine.h"

#include "ondrik/test_support/scoped_env.h"

namespace vexa::modules::llm {
namespace {

using testing::OpenAiTestPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// The keys are in sorted order without spaces, and the same text is later compared with the
// result's raw field. The counts agree with each other: 5 prompt and 3 completion tokens make 8.
constexpr char kReply[] =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hello there","role":"assistant"}}],)"
    R"("usage":{"completion_tokens":3,"prompt_tokens":5,"total_tokens":8}})";

PeerAnswer Json(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

OpenAiCompatConfig ConfigFor(const std::string& base_url) { return testing::PeerConfig(base_url); }

// The default id is sent to the service as "remote-x". An id without such a mapping is sent under
// its own name.
ModelManifest Manifest(const std::string& model_id = "gpt-x") {
  return testing::RemoteManifest(model_id);
}

// The engine must send none of the tools, options or deadline.
LlmRequest Hi() {
  LlmRequest request = testing::HiRequest();
  request.tools_json = R"([{"name":"never_sent"}])";
  request.options = {{"agent_mode", "react"}};
  request.deadline_ms = 123;
  return request;
}

// Sets an environment variable for one test and restores it.
using ScopedEnv = ::ondrik::test_support::ScopedEnv;

TEST(OpenAiBaseUrl, TableOfForms) {
  struct Case {
    std::string url;
    std::string host;
    int32_t port;
    bool tls;
    std::string prefix;
    std::string request_path;
  };
  // Slashes at the end are dropped, and an empty prefix becomes /v1 in the request path. A port
  // that is not a number, or is too large, gives way to the scheme's own: 443 with TLS, otherwise
  // 80. A colon with nothing after it stays in the host. Schemes are matched in lower case only,
  // so the upper-case row is split at its first slash, which leaves "HTTPS:" as the host. A query
  // is kept as part of the prefix.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/", "api.example.com", 443, true, "/v1", "/v1/chat/completions"},
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, false, "", "/v1/chat/completions"},
      {"http://h:81/api", "h", 81, false, "/api", "/api/chat/completions"},
      {"http://h/openai/v2//", "h", 80, false, "/openai/v2", "/openai/v2/chat/completions"},
      {"http://h/", "h", 80, false, "", "/v1/chat/completions"},
      {"myhost:9000/base", "myhost", 9000, false, "/base", "/base/chat/completions"},
      {"https://h:abc/x", "h", 443, true, "/x", "/x/chat/completions"},
      {"http://h:abc", "h", 80, false, "", "/v1/chat/completions"},
      {"http://h:99999999999", "h", 80, false, "", "/v1/chat/completions"},
      {"http://h:", "h:", 80, false, "", "/v1/chat/completions"},
      {"http://h/p?q=1", "h", 80, false, "/p?q=1", "/p?q=1/chat/completions"},
      {"HTTPS://h", "HTTPS:", 80, false, "//h", "//h/chat/completions"},
      {"https://", "", 443, true, "", "/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const OpenAiEndpoint endpoint = ParseOpenAiBaseUrl(c.url);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.use_tls, c.tls);
    EXPECT_EQ(endpoint.path_prefix, c.prefix);
    // The path is settled when the engine is built, so it can be read without a connection.
    OpenAiCompatEngine engine(ConfigFor(c.url));
    EXPECT_EQ(engine.request_path(), c.request_path);
  }
}

TEST(OpenAiBaseUrl, TimeoutsInWholeSecondsAtLeastOne) {
  // The division by 1000 drops the remainder, so 1999 ms gives 1 s and 2000 ms gives 2 s. Zero and
  // negative values are raised to 1 s.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{1500, 1}, {0, 1},    {-5, 1},
                                                          {1999, 1}, {2000, 2}, {30000, 30}};
  for (const auto& [ms, sec] : cases) {
    OpenAiCompatConfig config = ConfigFor("http://h");
    config.timeout_ms = ms;
    EXPECT_EQ(OpenAiCompatEngine(config).timeout_sec(), sec) << ms;
  }
}

TEST(OpenAiBaseUrl, LoopbackHostsByText) {
  // Only the text is judged and no name is resolved. Letter case does not matter, any address in
  // the 127 block counts, and the IPv6 form needs its brackets.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.3.4", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // These are near misses: too few or too many octets, an octet above 255, and host names that
  // merely begin like a loopback host. A plain prefix test would accept several of them, and a key
  // could then leave the machine.
  for (const char* host : {"0.0.0.0", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256",
                           "127.example.com", "localhost.evil", "::1", "10.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(OpenAiCompatEngineBasics, FactoryInfoHealthAndBareScheme) {
  // An empty URL yields no engine at all, so callers of the factory have to check for null. The
  // bare scheme further down is not empty and does yield an engine, which then reports the missing
  // host itself.
  EXPECT_EQ(CreateOpenAiCompatEngine(ConfigFor("")), nullptr);
  auto engine = CreateOpenAiCompatEngine(ConfigFor("http://127.0.0.1:1"));
  ASSERT_NE(engine, nullptr);
  const EngineInfo info = engine->Info();
  EXPECT_EQ(info.name, "OpenAiCompatEngine");
  EXPECT_EQ(info.engine_kind, 4);
  EXPECT_EQ(info.engine_class, 1);
  EXPECT_EQ(info.version, "1.0-httplib");
  // No peer is started for this engine, so Health, Load and Unload have to succeed without asking
  // the service.
  EXPECT_TRUE(engine->Health().ok());
  EXPECT_TRUE(engine->Load(Manifest()).ok());
  EXPECT_TRUE(engine->Unload("gpt-x", "v1").ok());
  EXPECT_EQ(engine->ResourceUsage().ratio, -1.0);

  auto bare = CreateOpenAiCompatEngine(ConfigFor("https://"));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Health().message, "openai_compat base_url invalid");
  EXPECT_EQ(bare->Health().code, LlmErrorCode::INVALID_ARGUMENT);
  CancelToken token;
  // Generate repeats the error that Health gives, so a caller that skipped Health still learns the
  // cause. It is not retryable, because the URL stays the same for the engine's life.
  auto result = bare->Generate(Manifest(), Hi(), token);
  EXPECT_EQ(result.error.message, "openai_compat base_url invalid");
  EXPECT_EQ(result.error.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_FALSE(result.error.retryable);
}

TEST(OpenAiGenerate, SendsExactRequestAndReadsReply) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Json(200, kReply); });
  OpenAiCompatConfig config = ConfigFor(peer.Url());
  config.api_key = "k";
  OpenAiCompatEngine engine(config);
  CancelToken token;
  ModelManifest manifest = Manifest();
  // The reply carries no version, so the v7 expected in the result can only come from the
  // manifest.
  manifest.version = "v7";
  auto result = engine.Generate(manifest, Hi(), token);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.text, "hello there");
  EXPECT_EQ(result.value.finish_reason, "stop");
  EXPECT_EQ(result.value.usage.prompt_tokens, 5);
  EXPECT_EQ(result.value.usage.completion_tokens, 3);
  EXPECT_EQ(result.value.usage.total_tokens, 8);
  // The result keeps the local id, although the request named the model "remote-x".
  EXPECT_EQ(result.value.model_id, "gpt-x");
  EXPECT_EQ(result.value.version, "v7");
  EXPECT_EQ(result.value.raw, kReply);
  EXPECT_TRUE(result.value.tool_calls_json.empty());

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const PeerRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  // Comparing the whole list also rules out a second Content-Type header.
  EXPECT_EQ(sent.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent.Header("Authorization"), "Bearer k");
  // The engine asks for no event stream; the library's own "*/*" remains.
  for (const std::string& accept : sent.Values("Accept")) EXPECT_EQ(accept, "*/*");
  // The body is compared as text, so this also pins the key order and proves that the tools,
  // options and deadline set in Hi are left out. A field added to the request body has to be added
  // here.
  EXPECT_EQ(sent.body,
            R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"remote-x",)"
            R"("stream":false,"temperature":0.5,"top_p":1.0})");
}

TEST(OpenAiGenerate, PathPrefixOptionalMessageFieldsAndOwnModelName) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Json(200, kReply); });
  // A prefix in the base URL replaces the default /v1 and is not put in front of it.
  OpenAiCompatEngine engine(ConfigFor(peer.Url("/api/")));
  LlmRequest request = Hi();
  // The fields are role, content, name and tool call id, and then one that is not sent: "host" is
  // missing from the body below. An empty name or tool call id leaves its key out, so the system
  // message has two keys and the tool message four.
  request.messages = {{"system", "be brief", "", "", "host"},
                      {"tool", "42", "calc", "call_1", ""},
                      {"user", "ünï", "ann", "", ""}};
  // A negative limit is passed on unchanged, so judging it is left to the service.
  request.max_tokens = -3;
  CancelToken token;
  ASSERT_TRUE(engine.Generate(Manifest("unmapped"), request, token).ok());
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/chat/completions");
  // Without a key there is no Authorization header at all, not one with an empty value.
  EXPECT_TRUE(requests[0].Values("Authorization").empty());
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":-3,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"42","name":"calc","role":"tool","tool_call_id":"call_1"},)"
            R"({"content":"ünï","name":"ann","role":"user"}],"model":"unmapped",)"
            R"("stream":false,"temperature":0.5,"top_p":1.0})");
}

TEST(OpenAiGenerate, KeyFromEnvironmentReadOnceAtConstruction) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Json(200, kReply); });
  OpenAiCompatConfig config = ConfigFor(peer.Url());
  config.api_key_env = "VEXA_TEST_OPENAI_KEY";
  CancelToken token;
  {
    ScopedEnv unset("VEXA_TEST_OPENAI_KEY", nullptr);
    OpenAiCompatEngine engine(config);
    // The variable is set only after the engine was built. The first request still goes out
    // without a key, which shows that Generate does not read the environment again.
    ScopedEnv later("VEXA_TEST_OPENAI_KEY", "too-late");
    ASSERT_TRUE(engine.Generate(Manifest(), Hi(), token).ok());
  }
  {
    ScopedEnv set("VEXA_TEST_OPENAI_KEY", "from-env");
    OpenAiCompatEngine engine(config);
    ASSERT_TRUE(engine.Generate(Manifest(), Hi(), token).ok());
    // The variable is still set here, so this engine shows that a key in the config wins over the
    // environment.
    config.api_key = "explicit";
    OpenAiCompatEngine explicit_key(config);
    ASSERT_TRUE(explicit_key.Generate(Manifest(), Hi(), token).ok());
  }
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].Values("Authorization").empty());
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer from-env");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer explicit");
}

TEST(OpenAiGenerate, StatusTable) {
  // 600 bytes is more than the 512 that an error message keeps of a body, so the 400 row is cut.
  // The 503 row has exactly 512 and stays whole.
  const std::string long_body(600, 'e');
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool retryable;
  };
  // An empty body leaves out the colon as well. Only 429 and the 5xx rows are retryable, since
  // those may pass with time. The 302 is reported as an error like the rest.
  const std::vector<Case> cases = {
      {400, long_body, "openai_compat HTTP 400: " + std::string(512, 'e'), false},
      {401, "", "openai_compat HTTP 401", false},
      {404, "nope", "openai_compat HTTP 404: nope", false},
      {429, "slow", "openai_compat HTTP 429: slow", true},
      {503, std::string(512, 'x'), "openai_compat HTTP 503: " + std::string(512, 'x'), true},
      {500, "", "openai_compat HTTP 500", true},
      {302, "", "openai_compat HTTP 302", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The lambda holds a reference to the row. That works because the peer is destroyed at the end
    // of the same loop pass.
    OpenAiTestPeer peer([&c](const PeerRequest&) {
      PeerAnswer answer = Json(c.status, c.body);
      // The body is copied into the message even when it is not labelled as JSON.
      answer.content_type = "text/plain";
      return answer;
    });
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    CancelToken token;
    auto result = engine.Generate(Manifest(), Hi(), token);
    EXPECT_EQ(result.error.code, LlmErrorCode::INTERNAL);
    EXPECT_EQ(result.error.message, c.message);
    EXPECT_EQ(result.error.retryable, c.retryable);
  }
}

TEST(OpenAiGenerate, ReplyTable) {
  struct Case {
    std::string body;
    std::string error_prefix;  // empty: success
    std::string text;
    std::string finish;
    TokenUsage usage;
  };
  // A reply without a first choice counts as empty, whether choices is missing, has no entries, or
  // the top level is not an object. Absent fields are forgiven: no finish_reason means "stop", and
  // no total is summed, so 2 and 4 give 6. Only the first choice is read. A usage that is not an
  // object is ignored, but a wrong type inside it is an error. Null is accepted for content, yet
  // not for finish_reason.
  const std::vector<Case> cases = {
      {R"({"choices":[]})", "empty openai_compat response", "", "", {}},
      {R"({})", "empty openai_compat response", "", "", {}},
      {R"([1,2])", "empty openai_compat response", "", "", {}},
      {R"({"choices":[{}]})", "", "", "stop", {}},
      {R"({"choices":[{"message":{"role":"assistant"},"finish_reason":"length"}]})",
       "",
       "",
       "length",
       {}},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],)"
       R"("usage":{"prompt_tokens":2,"completion_tokens":4}})",
       "",
       "a",
       "stop",
       {2, 4, 6}},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":"lots"})", "", "x", "stop", {}},
      // A null content beside tool calls counts as no text.
      {R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[]}}]})",
       "",
       "",
       "tool_calls",
       {}},
      {"not json", "json parse: ", "", "", {}},
      {"", "json parse: ", "", "", {}},
      {R"({"choices":[7]})", "json parse: ", "", "", {}},
      {R"({"choices":[{"message":{"content":5}}]})", "json parse: ", "", "", {}},
      {R"({"choices":[{"finish_reason":null,"message":{"content":"t"}}]})",
       "json parse: ",
       "",
       "",
       {}},
      {R"({"choices":[{"message":{"content":"t"}}],"usage":{"prompt_tokens":"2"}})",
       "json parse: ",
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    OpenAiTestPeer peer([&c](const PeerRequest&) { return Json(200, c.body); });
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    CancelToken token;
    auto result = engine.Generate(Manifest(), Hi(), token);
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(result.error.code, LlmErrorCode::INTERNAL);
      // Only the prefix is compared, because the rest of a parse error is the JSON library's own
      // wording.
      EXPECT_EQ(result.error.message.rfind(c.error_prefix, 0), 0u) << result.error.message;
      EXPECT_FALSE(result.error.retryable);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(result.value.text, c.text);
    EXPECT_EQ(result.value.finish_reason, c.finish);
    EXPECT_EQ(result.value.usage.prompt_tokens, c.usage.prompt_tokens);
    EXPECT_EQ(result.value.usage.completion_tokens, c.usage.completion_tokens);
    // A missing usage leaves all three counts at zero and does not fail the reply.
    EXPECT_EQ(result.value.usage.total_tokens, c.usage.total_tokens);
  }
}

// A set token ends the exchange at once, whether the service is silent or
// trickles its reply byte by byte (the runtime's watchdog sets the token at a
// deadline or time-out), although the engine's lock is held meanwhile.
TEST(OpenAiGenerate, CancelEndsTheExchangeWhileTheReplyIsSilentOrTrickles) {
  struct Case {
    const char* name;
    PeerAnswer answer;
  };
  PeerAnswer silent = Json(200, kReply);
  // The delay is far above the 1500 ms allowed below, so a Generate that waited for the reply
  // would fail the time check.
  silent.delay_ms = 4000;
  PeerAnswer trickling;
  // Each byte is a chunk of its own. The 40 ms gaps are well under the engine's shortest time-out
  // of one second, so a limit that starts again at each read would not end this exchange.
  for (char c : std::string(kReply)) trickling.chunks.emplace_back(1, c);
  trickling.chunk_delay_ms = 40;  // about 8 s for the whole reply
  const std::vector<Case> cases = {{"silent", silent}, {"trickling", trickling}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiTestPeer peer([&c](const PeerRequest&) { return c.answer; });
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    std::atomic<bool> flag{false};
    CancelToken token;
    // Only the middle slot is used, so the engine has to look past the empty first one.
    token.flags[1] = &flag;
    // The thread waits until the peer has the request and then 200 ms more, so the flag is set
    // during the exchange. Set earlier, it would test the check on entry instead.
    std::thread canceller([&] {
      while (peer.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      flag = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.Generate(Manifest(), Hi(), token);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread uses the flag and the peer by reference, so it has to end before either goes out
    // of scope.
    canceller.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.error.code, LlmErrorCode::CANCELLED);
    EXPECT_EQ(result.error.message, "cancelled");

    // Cancelled on entry: nothing is sent.
    auto before = engine.Generate(Manifest(), Hi(), token);
    EXPECT_EQ(before.error.message, "cancelled before generate");
    // The flag is still set from the first call. The count stays at that call's single request, so
    // the second one did not reach the peer.
    EXPECT_EQ(peer.RequestCount(), 1u);
  }
}

// Through the runtime: its watchdog ends a non-streamed Generate against a
// service that trickles its reply at the request's deadline, and at the
// runtime's time-out, although the engine's lock is held meanwhile.
TEST(OpenAiGenerate, TheRuntimeEndsATricklingGenerateAtTheDeadlineOrTimeOut) {
  PeerAnswer trickling;
  for (char c : std::string(kReply)) trickling.chunks.emplace_back(1, c);
  trickling.chunk_delay_ms = 40;  // about 8 s for the whole reply
  // One peer serves both rows, because its answer does not depend on the row.
  OpenAiTestPeer peer([&trickling](const PeerRequest&) { return trickling; });
  struct Case {
    const char* name;
    int64_t deadline_in_ms;  // 0: none
    int64_t default_timeout_ms;
    LlmErrorCode code;
    const char* message;
  };
  // Each row sets one limit and turns the other off with 0, so the expected code shows which of
  // the two ended the call.
  const Case cases[] = {
      {"deadline", 300, 0, LlmErrorCode::DEADLINE_EXCEEDED, "request deadline exceeded"},
      {"time-out", 0, 300, LlmErrorCode::TIMEOUT, "model inference timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<OpenAiCompatEngine>(ConfigFor(peer.Url()));
    // The engine goes in the second slot, and the test manifest routes to it. The other slots are
    // empty, so no fallback engine could answer in its place.
    std::unique_ptr<IModelManager> models = CreateModelManager(nullptr, engine, nullptr);
    ASSERT_TRUE(models->RegisterManifest(Manifest()).ok());
    LlmRuntimeConfig config;
    config.enabled = true;
    config.max_in_flight = 4;
    config.max_in_flight_per_caller = 4;
    config.default_timeout_ms = c.default_timeout_ms;
    // The manager moves into the runtime here and models is empty afterwards, which is why the
    // manifest is registered first.
    LlmRuntime runtime(config, std::move(models));
    ModelRequest wanted;
    wanted.model_id = "gpt-x";
    LlmStatusOr<ModelLease> lease = runtime.Acquire(wanted);
    ASSERT_TRUE(lease.ok()) << lease.error.message;
    LlmRequest request = testing::HiRequest();
    if (c.deadline_in_ms > 0) {
      // The deadline is a point in wall-clock time, in milliseconds since the epoch, so it comes
      // from the system clock. The elapsed time below uses the steady clock, which clock changes
      // do not affect.
      request.deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            c.deadline_in_ms;
    }
    // The caller's token has no flags, so the stop can only come from the runtime, and the result
    // has to name the limit that was hit instead of CANCELLED.
    CancelToken token;
    const auto start = std::chrono::steady_clock::now();
    const LlmStatusOr<LlmResult> out = runtime.Generate(lease.value, request, token);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.error.code, c.code) << out.error.message;
    EXPECT_EQ(out.error.message, c.message);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

// A whole reply past the bound ends with a clear error instead of being read
// into memory; a reply of exactly the bound is still read.
TEST(OpenAiGenerate, WholeReplyIsBounded) {
  const std::string head =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok","role":"assistant"}}],"pad":")";
  const std::string tail = R"("})";
  // The padding fills what the fixed parts leave, so head, fill and tail together come to exactly
  // the bound. One more byte in the second body puts it just past.
  const size_t fill = kOpenAiMaxReplyBytes - head.size() - tail.size();
  const std::string at_bound = head + std::string(fill, 'x') + tail;
  const std::string over = head + std::string(fill + 1, 'x') + tail;
  ASSERT_EQ(at_bound.size(), kOpenAiMaxReplyBytes);
  // Pointers avoid another copy of each 64 MiB body and let the check below tell the two cases
  // apart by address.
  for (const std::string* body : {&at_bound, &over}) {
    OpenAiTestPeer peer([body](const PeerRequest&) { return Json(200, *body); });
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    CancelToken token;
    auto result = engine.Generate(Manifest(), Hi(), token);
    if (body == &at_bound) {
      ASSERT_TRUE(result.ok()) << result.error.message;
      EXPECT_EQ(result.value.text, "ok");
    } else {
      EXPECT_EQ(result.error.code, LlmErrorCode::INTERNAL);
      // The number is kOpenAiMaxReplyBytes written out, 64 times 1024 times 1024, so a new bound
      // needs a new text here.
      EXPECT_EQ(result.error.message, "openai_compat reply exceeds 67108864 bytes");
      // The same request would probably draw the same oversized reply, so a retry is not offered.
      EXPECT_FALSE(result.error.retryable);
    }
  }
}

TEST(OpenAiGenerate, RefusedPortIsRetryable) {
  OpenAiCompatEngine engine(
      ConfigFor("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort())));
  CancelToken token;
  auto result = engine.Generate(Manifest(), Hi(), token);
  EXPECT_EQ(result.error.code, LlmErrorCode::INTERNAL);
  EXPECT_EQ(result.error.message.rfind("openai_compat request failed: ", 0), 0u)
      << result.error.message;
  // Text has to follow the prefix, so the cause of the failure is passed on. The wording is left
  // open because it comes from below the engine.
  EXPECT_GT(result.error.message.size(), std::string("openai_compat request failed: ").size());
  EXPECT_TRUE(result.error.retryable);
}

TEST(OpenAiGenerate, TextThatIsNotUtf8IsRefusedBeforeSending) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Json(200, kReply); });
  OpenAiCompatEngine engine(ConfigFor(peer.Url()));
  LlmRequest request = Hi();
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in the "b" of "byte".
  request.messages[0].content = "bad \xff byte";
  CancelToken token;
  auto result = engine.Generate(Manifest(), request, token);
  EXPECT_EQ(result.error.code, LlmErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error.message.rfind("openai_compat request body: ", 0), 0u)
      << result.error.message;
  EXPECT_NE(result.error.message.find("UTF-8"), std::string::npos) << result.error.message;
  // The body is built before the connection is opened, so a text that cannot be encoded leaves the
  // peer untouched.
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// A key bound for plain HTTP goes only to loopback hosts. 0.0.0.0 is not one
// by the rule, though Linux connects it to the local peer: it proves that
// nothing is sent, not just that the connection fails.
TEST(OpenAiKeySafety, PlainHttpKeyOnlyToLoopbackUnlessAllowed) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Json(200, kReply); });
  // The peer really listens on this port, so a request that got past the rule would show up in its
  // count.
  OpenAiCompatConfig config = ConfigFor("http://0.0.0.0:" + std::to_string(peer.port()));
  config.api_key = "sk-secret-key";
  CancelToken token;
  {
    // Unsetting the variable keeps a value from the developer's own shell from changing the
    // outcome.
    ScopedEnv off("VEXA_LLM_ALLOW_PLAIN_HTTP_KEY", nullptr);
    OpenAiCompatEngine engine(config);
    const std::string refusal = "openai_compat api key requires https for host 0.0.0.0";
    // Health already gives the refusal, so a wrong setup can be noticed before the first request.
    EXPECT_EQ(engine.Health().message, refusal);
    auto result = engine.Generate(Manifest(), Hi(), token);
    EXPECT_EQ(result.error.code, LlmErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(result.error.message, refusal);
    EXPECT_FALSE(result.error.retryable);
    EXPECT_EQ(peer.RequestCount(), 0u);

    // Without a key the same address is served.
    OpenAiCompatConfig keyless = config;
    keyless.api_key.clear();
    ASSERT_TRUE(OpenAiCompatEngine(keyless).Generate(Manifest(), Hi(), token).ok());
    ASSERT_EQ(peer.RequestCount(), 1u);
  }
  {
    // The value "1" lifts the rule. The block below sets "yes", which does not.
    ScopedEnv on("VEXA_LLM_ALLOW_PLAIN_HTTP_KEY", "1");
    OpenAiCompatEngine engine(config);
    EXPECT_TRUE(engine.Health().ok());
    ASSERT_TRUE(engine.Generate(Manifest(), Hi(), token).ok());
    ASSERT_EQ(peer.RequestCount(), 2u);
    // Index 1 is this request, because the keyless engine above sent the first one.
    EXPECT_EQ(peer.Requests()[1].Header("Authorization"), "Bearer sk-secret-key");
  }
  {
    // A scheme-less URL is plain HTTP: a dropped "https://" sends no key.
    ScopedEnv off("VEXA_LLM_ALLOW_PLAIN_HTTP_KEY", "yes");
    // The config still holds the key, and without a scheme the URL counts as plain HTTP. Only
    // Health is asked, so the test does not contact that host.
    config.base_url = "api.example.com/v1";
    EXPECT_EQ(OpenAiCompatEngine(config).Health().message,
              "openai_compat api key requires https for host api.example.com");
  }
}

TEST(OpenAiKeySafety, KeyNeverInErrorsOrLogs) {
  const std::string key = "sk-live-0123456789";
  OpenAiTestPeer peer([](const PeerRequest& request) {
    // Echoes the header back, as some proxies do in their error pages.
    return Json(401, "{\"error\":\"bad credentials " + request.Header("Authorization") + "\"}");
  });
  OpenAiCompatConfig config = ConfigFor(peer.Url());
  config.api_key = key;

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", sink);
  // Trace is the lowest level, so a key logged in a debug message would be caught as well.
  capture->set_level(spdlog::level::trace);
  // The default logger is global to the process. It is replaced before the engine is built, so
  // messages from the constructor are captured too, and it is put back right after the call so
  // that later tests do not write to this stream.
  spdlog::set_default_logger(capture);

  OpenAiCompatEngine engine(config);
  CancelToken token;
  auto result = engine.Generate(Manifest(), Hi(), token);
  spdlog::set_default_logger(previous);

  EXPECT_EQ(result.error.message,
            "openai_compat HTTP 401: {\"error\":\"bad credentials Bearer <redacted>\"}");
  // This shows that the capture worked. With an empty log the two checks below would pass without
  // proving anything.
  EXPECT_NE(captured.str().find("[llm-openai] POST"), std::string::npos) << captured.str();
  EXPECT_EQ(captured.str().find(key), std::string::npos);
  EXPECT_EQ(captured.str().find("Bearer"), std::string::npos);

  // A key in a reply that is not JSON does not reach the parser's message.
  EXPECT_EQ(RedactSecret("x " + key + " y " + key, key), "x <redacted> y <redacted>");
  // A one-character secret is left in place. Replacing each "k" would garble ordinary text and
  // hide little.
  EXPECT_EQ(RedactSecret("short k", "k"), "short k");
  // The key is replaced before the text is cut to 512 bytes: 508 letters and the first four
  // characters of the marker make up the limit. Cutting first would leave the key's first four
  // characters, which no longer match the whole key and would stay in the message.
  EXPECT_EQ(MakeOpenAiHttpError(400, std::string(508, 'a') + key, key).message,
            "openai_compat HTTP 400: " + std::string(508, 'a') + "<red");
}

}  // namespace
}  // namespace vexa::modules::llm
