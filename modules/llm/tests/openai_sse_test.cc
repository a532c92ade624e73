// The OpenAI-compatible engine's streamed replies: the event receiver on
// scripted byte streams, and Stream against a loopback peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/openai_compat_engine.h"
#include "src/openai_sse_receiver.h"
#include "tests/openai_test_peer.h"
#include "tests/recording_sink.h"

namespace vexa::modules::llm {
namespace {

using testing::DeltaEvent;
using testing::OpenAiTestPeer;
using testing::PeerAnswer;
using testing::PeerRequest;
using testing::RecordingSink;
using Kind = RecordingSink::Kind;

// What a receiver made of a whole byte stream: deltas (text and index),
// finish reason, usage, error message and whether it asked to stop.
struct Outcome {
  std::vector<std::pair<std::string, int64_t>> deltas;
  std::string finish;
  TokenUsage usage;
  std::string error;
  // True once the receiver returns false for a piece; the pieces after it are then not fed.
  bool stopped = false;

  // Usage is compared count by count. The error text takes part in full, so two outcomes are equal
  // only if a failure also reads the same, parser details included.
  bool operator==(const Outcome& other) const {
    return deltas == other.deltas && finish == other.finish &&
           usage.prompt_tokens == other.usage.prompt_tokens &&
           usage.completion_tokens == other.usage.completion_tokens &&
           usage.total_tokens == other.usage.total_tokens && error == other.error &&
           stopped == other.stopped;
  }
};

// Runs the pieces in order through one receiver, so a line begun in one piece can be finished by a
// later one. There is no closing step after the last piece: text still waiting for its newline
// yields no delta. Deltas come from the sink, while finish reason, usage and error are read from
// the shared state afterwards.
Outcome Feed(const std::vector<std::string>& pieces) {
  CancelToken token;
  OpenAiStreamState state;
  RecordingSink sink;
  OpenAiSseReceiver receiver(token, state, sink);
  Outcome out;
  for (const std::string& piece : pieces) {
    if (!receiver(piece.data(), piece.size())) {
      out.stopped = true;
      break;
    }
  }
  // The filter keeps delta calls only, so calls of other kinds would not show up in an Outcome.
  for (const auto& call : sink.CallsOf(Kind::kDelta))
    out.deltas.emplace_back(call.text, call.index);
  out.finish = state.finish_reason;
  out.usage = state.usage;
  out.error = state.error.message;
  return out;
}

// A usage event as its own line with empty choices, ended by a blank line. It carries counts but
// no text, so it must add no delta.
std::string Usage(int prompt, int completion, int total) {
  return "data: {\"choices\":[],\"usage\":{\"completion_tokens\":" + std::to_string(completion) +
         ",\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"total_tokens\":" + std::to_string(total) + "}}\n\n";
}

// Feeds each stream once in one piece to check the expected values, then again at each possible
// two-piece cut, where the outcome must equal the uncut one.
TEST(OpenAiSseReceiver, StreamsTable) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<std::string, int64_t>> deltas;
    std::string finish;
    TokenUsage usage;
    std::string error_prefix;
  };
  // Rows whose result is less plain: "Data:" and " data:" are not the field name, so their
  // payloads are never parsed, though the first is broken JSON. In the usage row 5/7/12 replaces
  // 1/1/2, the zeros change nothing, and the last event has no total, so 3 + 4 gives 7. With
  // carriage returns alone no line ever ends, hence no delta. A stream that gives no finish
  // reason, or an empty one, reads "stop", and this holds for the error rows too.
  const std::vector<Case> cases = {
      {"lf and crlf, with and without blanks after the colon",
       "data:{\"choices\":[{\"delta\":{\"content\":\"ab\"}}]}\n"
       "data:    {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\r\n" +
           DeltaEvent("dé") + "data: [DONE]\n",
       {{"ab", 0}, {"c", 1}, {"dé", 2}},
       "stop",
       {},
       ""},
      {"comments, event and id lines change nothing",
       ": keep-alive\nevent: message\nid: 7\nretry: 10\n\n" + DeltaEvent("x") +
           "Data: {\"bad\":\n data: {}\n",
       {{"x", 0}},
       "stop",
       {},
       ""},
      {"empty contents give no call, indexes stay dense",
       DeltaEvent("abc") + DeltaEvent("de") + DeltaEvent("") +
           "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{}]}}]}\n" +
           "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n",
       {{"abc", 0}, {"de", 1}},
       "stop",
       {},
       ""},
      {"finish reason null until the last event",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n",
       {{"a", 0}},
       "length",
       {},
       ""},
      {"a later positive usage wins, a zero total is ignored",
       Usage(1, 1, 2) + Usage(5, 7, 12) + Usage(0, 0, 0) +
           "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n",
       {},
       "stop",
       {3, 4, 7},
       ""},
      {"event after the end marker in the same piece is not delivered",
       DeltaEvent("a") + "data: [DONE]\n" + DeltaEvent("late"),
       {{"a", 0}},
       "stop",
       {},
       ""},
      {"carriage returns alone never split a line",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\rdata: [DONE]\r",
       {},
       "stop",
       {},
       ""},
      {"tab before the payload is JSON white space",
       "data:\t{\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n",
       {{"t", 0}},
       "stop",
       {},
       ""},
      {"data: alone",
       DeltaEvent("a") + "data:\n" + DeltaEvent("b"),
       {{"a", 0}},
       "stop",
       {},
       "sse json parse: "},
      {"not json", "data: {oops}\n", {}, "stop", {}, "sse json parse: "},
      {"content of the wrong type",
       "data: {\"choices\":[{\"delta\":{\"content\":3}}]}\n",
       {},
       "stop",
       {},
       "sse json parse: "},
      {"usage count of the wrong type",
       "data: {\"usage\":{\"total_tokens\":\"9\"}}\n",
       {},
       "stop",
       {},
       "sse json parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Feed({c.stream});
    EXPECT_EQ(whole.deltas, c.deltas);
    EXPECT_EQ(whole.finish, c.finish);
    EXPECT_EQ(whole.usage.prompt_tokens, c.usage.prompt_tokens);
    EXPECT_EQ(whole.usage.completion_tokens, c.usage.completion_tokens);
    EXPECT_EQ(whole.usage.total_tokens, c.usage.total_tokens);
    // rfind with position 0 matches only at the start of the text. An empty prefix matches every
    // string, which is why the rows without an error need the separate emptiness check below.
    EXPECT_EQ(whole.error.rfind(c.error_prefix, 0), 0u) << whole.error;
    // Only an error makes the receiver ask to stop. Rows that contain [DONE] expect false here, so
    // the end marker by itself does not end the feeding.
    EXPECT_EQ(whole.stopped, !c.error_prefix.empty());
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(whole.error.empty());
    }
    // The same calls whatever the cut: inside "data:", inside a multi-byte
    // character, between CR and LF. The end-marker case differs by design
    // once "late" arrives in a piece of its own.
    if (std::string(c.name).find("end marker") != std::string::npos) continue;
    // Both pieces are non-empty: a stream of n bytes is tried at n - 1 cuts. Error rows are cut as
    // well, so an error must neither appear early on half a line nor change its wording.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      const Outcome split = Feed({c.stream.substr(0, cut), c.stream.substr(cut)});
      EXPECT_TRUE(split == whole) << "cut at " << cut;
    }
  }
}

// [DONE] ends the work on the current piece but does not discard what follows it. That text stays
// buffered and is read when the receiver is called again, so a delta can still arrive after the
// marker.
TEST(OpenAiSseReceiver, EndMarkerLeavesTheRestForTheNextPiece) {
  const Outcome one = Feed({DeltaEvent("a") + "data: [DONE]\n" + DeltaEvent("b")});
  EXPECT_EQ(one.deltas.size(), 1u);
  // The extra "\n" holds no event of its own. It merely gives the receiver another call, in which
  // the buffered "b" comes out as the second delta.
  const Outcome two = Feed({DeltaEvent("a") + "data: [DONE]\n" + DeltaEvent("b"), "\n"});
  ASSERT_EQ(two.deltas.size(), 2u);
  EXPECT_EQ(two.deltas[1].first, "b");
}

// With the flag set before the first call, the piece must leave no trace: the receiver returns
// false, reports CANCELLED, calls no sink method and holds nothing in its buffer.
TEST(OpenAiSseReceiver, CancelledTokenDropsThePiece) {
  std::atomic<bool> flag{true};
  CancelToken token;
  // The token holds a pointer to the flag, not its value, so the flag has to outlive the token and
  // a later change to it is seen.
  token.flags[0] = &flag;
  OpenAiStreamState state;
  RecordingSink sink;
  OpenAiSseReceiver receiver(token, state, sink);
  const std::string piece = DeltaEvent("a");
  EXPECT_FALSE(receiver(piece.data(), piece.size()));
  EXPECT_EQ(state.error.message, "stream cancelled");
  EXPECT_EQ(state.error.code, LlmErrorCode::CANCELLED);
  EXPECT_TRUE(sink.Calls().empty());
  EXPECT_TRUE(state.buffer.empty());
}

// A line may be at most the bound long, whether it arrives in one piece or
// in many; a longer one, ended or not, stops the stream with a clear error.
TEST(OpenAiSseReceiver, StreamLineIsBounded) {
  // The frame around empty content gives the fixed cost of an event, from which the padding is
  // worked out. The bound therefore covers the whole line, "data: " and JSON included, and not the
  // content alone.
  const std::string event_frame = DeltaEvent("");
  // The event line without its "\n\n" is exactly the bound.
  const size_t pad = kOpenAiMaxStreamLineBytes - (event_frame.size() - 2);
  // An 'x' needs no JSON escape, so each one lengthens the line by exactly one byte.
  const std::string at_bound = DeltaEvent(std::string(pad, 'x'));
  const std::string over_bound = DeltaEvent(std::string(pad + 1, 'x'));
  // The prefix puts this 6 bytes over the bound, and there is no newline at all. The error must
  // come from the length of the unfinished line, since no line end will ever trigger a check.
  const std::string endless = "data: " + std::string(kOpenAiMaxStreamLineBytes, 'y');
  auto in_pieces = [](const std::string& text) {
    std::vector<std::string> pieces;
    // The bound is 256 pieces of 4096 bytes. The line at the bound thus fills 256 pieces and its
    // "\n\n" comes alone in the 257th, so a full buffer without a newline must still be accepted
    // at that point. substr shortens the last piece by itself.
    for (size_t at = 0; at < text.size(); at += 4096) pieces.push_back(text.substr(at, 4096));
    return pieces;
  };
  const std::string too_long = "openai_compat stream line exceeds 1048576 bytes";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t deltas;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at the bound, one piece", {at_bound}, 1, ""},
      {"at the bound, many pieces", in_pieces(at_bound), 1, ""},
      {"one byte over, one piece", {over_bound}, 0, too_long},
      {"one byte over, many pieces", in_pieces(over_bound), 0, too_long},
      {"never ends", in_pieces(endless), 0, too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Feed(c.pieces);
    // A line that is too long gives no delta, not even for the part that would have fitted.
    EXPECT_EQ(out.deltas.size(), c.deltas);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.stopped, !c.error.empty());
  }
}

OpenAiCompatConfig ConfigFor(const std::string& url) { return testing::PeerConfig(url); }
ModelManifest Manifest() { return testing::RemoteManifest(); }
LlmRequest Hi() { return testing::HiRequest(); }

// Only the chunks and the delay are set. The status keeps its default, which the failure table
// below relies on being 200.
PeerAnswer Sse(std::vector<std::string> chunks, int delay_ms = 0) {
  PeerAnswer answer;
  answer.chunks = std::move(chunks);
  answer.chunk_delay_ms = delay_ms;
  return answer;
}

// The whole path over a real connection: the order of the sink calls, what each one carries, and
// the exact request the peer received.
TEST(OpenAiStream, DeltasUsageAndFinishFromThePeer) {
  OpenAiTestPeer peer([](const PeerRequest&) {
    // Split lines across chunks: "data:" cut, a multi-byte character cut.
    const std::string all =
        DeltaEvent("Hel") + DeltaEvent("lö") +
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n" + Usage(4, 2, 6) +
        "data: [DONE]\n\n";
    // "ö" takes two bytes in UTF-8, so one past its start is its second byte. The second chunk
    // ends with the first half of the character and the third begins with the other half.
    const size_t umlaut = all.find("ö") + 1;
    return Sse({all.substr(0, 3), all.substr(3, umlaut - 3), all.substr(umlaut)});
  });
  OpenAiCompatConfig config = ConfigFor(peer.Url());
  config.api_key = "k";
  OpenAiCompatEngine engine(config);
  RecordingSink sink;
  CancelToken token;
  const LlmError error = engine.Stream(Manifest(), Hi(), sink, token);
  ASSERT_TRUE(error.ok()) << error.message;
  EXPECT_EQ(sink.Kinds(),
            (std::vector<Kind>{Kind::kStarted, Kind::kDelta, Kind::kDelta, Kind::kCompleted}));
  const auto calls = sink.Calls();
  // The started call carries "gpt-x@v1", whereas the request body below asks for "remote-x": the
  // sink and the peer see different names for the model.
  EXPECT_EQ(calls[0].text, "gpt-x@v1");
  EXPECT_EQ(calls[1].text, "Hel");
  EXPECT_EQ(calls[2].text, "lö");
  EXPECT_EQ(calls[2].index, 1);
  // The completed call carries the finish reason as its text, together with the final usage.
  EXPECT_EQ(calls[3].text, "length");
  EXPECT_EQ(calls[3].usage.total_tokens, 6);

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer k");
  // The body is compared as text, so key order, spacing and number format count: keys are sorted,
  // and top_p is written 1.0 rather than 1.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"remote-x",)"
            R"("stream":true,"temperature":0.5,"top_p":1.0})");
}

// The peer sends neither usage, finish reason nor [DONE]; the stream simply ends, and that still
// counts as completed with "stop". The 7 + 3 = 10 bytes of content are reported as 3 completion
// tokens. The prompt is not estimated and stays 0, so the total is 3 as well.
TEST(OpenAiStream, NoUsageGivesByteEstimate) {
  OpenAiTestPeer peer(
      [](const PeerRequest&) { return Sse({DeltaEvent("abcdefg") + DeltaEvent("hij")}); });
  OpenAiCompatEngine engine(ConfigFor(peer.Url()));
  RecordingSink sink;
  CancelToken token;
  ASSERT_TRUE(engine.Stream(Manifest(), Hi(), sink, token).ok());
  const auto completed = sink.CallsOf(Kind::kCompleted);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].text, "stop");
  EXPECT_EQ(completed[0].usage.prompt_tokens, 0);
  EXPECT_EQ(completed[0].usage.completion_tokens, 3);
  EXPECT_EQ(completed[0].usage.total_tokens, 3);
}

// Cancels in the middle of a reply. The sink must get an error call in place of the completed one,
// with the same message that Stream returns.
TEST(OpenAiStream, CancelWhileTricklingEndsWithoutCompleted) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(DeltaEvent("p" + std::to_string(i)));
  // The delay spreads 40 chunks over roughly 800 ms, so later ones are still to come when the flag
  // is set. The lambda refers to chunks, which is declared before the peer and so outlives it.
  OpenAiTestPeer peer([&chunks](const PeerRequest&) { return Sse(chunks, 20); });
  OpenAiCompatEngine engine(ConfigFor(peer.Url()));
  std::atomic<bool> flag{false};
  CancelToken token;
  // A different slot from the other cancel tests, which use 0: a flag in this one has to be
  // honoured too.
  token.flags[2] = &flag;
  // Cancels from inside the second delta, as a watchdog would meanwhile.
  class CancellingSink : public RecordingSink {
   public:
    explicit CancellingSink(std::atomic<bool>& f) : flag_(f) {}
    void OnDelta(const std::string& piece, int64_t index) override {
      // Recording comes before the flag is set, so the delta that triggers the cancel is itself on
      // record. That makes the expected order started, delta, delta, error.
      RecordingSink::OnDelta(piece, index);
      if (index == 1) flag_ = true;
    }

   private:
    std::atomic<bool>& flag_;
  } sink(flag);
  const LlmError error = engine.Stream(Manifest(), Hi(), sink, token);
  EXPECT_EQ(error.code, LlmErrorCode::CANCELLED);
  EXPECT_EQ(error.message, "stream cancelled");
  EXPECT_EQ(sink.Kinds(),
            (std::vector<Kind>{Kind::kStarted, Kind::kDelta, Kind::kDelta, Kind::kError}));
  EXPECT_EQ(sink.CallsOf(Kind::kError)[0].text, "stream cancelled");
  // Fewer than 40 shows that the cancel ended the transfer itself and did not just mute the sink
  // while the peer sent everything.
  EXPECT_LT(peer.ChunksSent(), 40);
}

// Each failure must be returned and also reach the sink as its last call, after a started call and
// with no completed call. The table fixes the code and whether a retry makes sense: true for 503,
// false for 401, a bad event and an overlong line.
TEST(OpenAiStream, FailuresTable) {
  struct Case {
    const char* name;
    PeerAnswer answer;
    std::string message_prefix;
    LlmErrorCode code;
    bool retryable;
  };
  PeerAnswer unauthorized;
  unauthorized.status = 401;
  // A well-formed event on purpose: if the body of a 401 were read as a stream, its text would
  // turn up as a delta.
  unauthorized.chunks = {DeltaEvent("must not show") + "data: [DONE]\n"};
  PeerAnswer overloaded;
  overloaded.status = 503;
  overloaded.body = "busy";
  // The endless line holds 3 << 20 = 3145728 bytes, three times the bound, so the limit is passed
  // well before the peer has sent it all.
  const std::vector<Case> cases = {
      {"401 with an event body", unauthorized, "openai_compat HTTP 401", LlmErrorCode::INTERNAL,
       false},
      {"503", overloaded, "openai_compat HTTP 503", LlmErrorCode::INTERNAL, true},
      {"bad event", Sse({DeltaEvent("a") + "data: {x}\n"}),
       "sse json parse: ", LlmErrorCode::INTERNAL, false},
      {"a line that never ends",
       Sse({DeltaEvent("a"), "data: " + std::string(size_t{3} << 20, 'z')}),
       "openai_compat stream line exceeds 1048576 bytes", LlmErrorCode::INTERNAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiTestPeer peer([&c](const PeerRequest&) { return c.answer; });
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    RecordingSink sink;
    CancelToken token;
    const LlmError error = engine.Stream(Manifest(), Hi(), sink, token);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.message.rfind(c.message_prefix, 0), 0u) << error.message;
    const auto kinds = sink.Kinds();
    // At least two calls, so that the first and the last are different ones. The exact count is
    // left open because the stream rows may deliver "a" before they fail.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), Kind::kStarted);
    EXPECT_EQ(kinds.back(), Kind::kError);
    EXPECT_TRUE(sink.CallsOf(Kind::kCompleted).empty());
    if (c.answer.status != 200) {
      // For a bad status the prefix is the whole message, so neither "busy" nor the event text may
      // be appended to it.
      EXPECT_EQ(error.message, c.message_prefix);  // no body text
      EXPECT_TRUE(sink.CallsOf(Kind::kDelta).empty());
    }
  }
}

// Four requests that must fail before anything is sent. Only the token already cancelled on entry
// returns without a sink call; the other three report started and then error.
TEST(OpenAiStream, EntryChecksAndUnsendableRequests) {
  OpenAiTestPeer peer([](const PeerRequest&) { return Sse({DeltaEvent("a")}); });
  {
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    std::atomic<bool> flag{true};
    CancelToken token;
    token.flags[0] = &flag;
    RecordingSink sink;
    EXPECT_EQ(engine.Stream(Manifest(), Hi(), sink, token).message, "cancelled before stream");
    EXPECT_TRUE(sink.Calls().empty());
  }
  {
    OpenAiCompatEngine engine(ConfigFor(peer.Url()));
    LlmRequest request = Hi();
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it. Such text cannot be written as
    // JSON, so building the body fails and the caller gets INVALID_ARGUMENT.
    request.messages[0].content = "\xc3";
    RecordingSink sink;
    CancelToken token;
    const LlmError error = engine.Stream(Manifest(), request, sink, token);
    EXPECT_EQ(error.code, LlmErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(error.message.rfind("openai_compat request body: ", 0), 0u);
    EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  }
  {
    // A scheme with no host after it.
    OpenAiCompatEngine engine(ConfigFor("https://"));
    RecordingSink sink;
    CancelToken token;
    EXPECT_EQ(engine.Stream(Manifest(), Hi(), sink, token).message,
              "openai_compat base_url invalid");
    EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  }
  {
    // The key together with plain http to a host that is not loopback is what gets refused. The
    // earlier test sends its key to the loopback peer and is allowed to.
    OpenAiCompatConfig config = ConfigFor("http://10.1.2.3:9");
    config.api_key = "sk-abcdefgh";
    OpenAiCompatEngine engine(config);
    RecordingSink sink;
    CancelToken token;
    EXPECT_EQ(engine.Stream(Manifest(), Hi(), sink, token).message,
              "openai_compat api key requires https for host 10.1.2.3");
    EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  }
  // Covers the first two blocks, whose engines point at this peer. The last two use other
  // addresses and are judged by their messages.
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// Two ways to fail before an HTTP answer exists: nobody listens on the port, or the TLS peer's
// certificate is not accepted. Both give the same message prefix.
TEST(OpenAiStream, RefusedPortAndUntrustedCertificate) {
  {
    OpenAiCompatEngine engine(
        ConfigFor("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort())));
    RecordingSink sink;
    CancelToken token;
    const LlmError error = engine.Stream(Manifest(), Hi(), sink, token);
    EXPECT_EQ(error.message.rfind("openai_compat stream request failed: ", 0), 0u) << error.message;
    // A refused connection may be retried, unlike the 401 in the failure table.
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(sink.Kinds(), (std::vector<Kind>{Kind::kStarted, Kind::kError}));
  }
  {
    OpenAiTestPeer tls_peer([](const PeerRequest&) { return Sse({DeltaEvent("a")}); },
                            /*tls=*/true);
    OpenAiCompatConfig config = ConfigFor(tls_peer.Url());
    // With an https address the key check passes, so the failure has to come from the connection.
    config.api_key = "sk-never-leaves";
    OpenAiCompatEngine engine(config);
    RecordingSink sink;
    CancelToken token;
    const LlmError error = engine.Stream(Manifest(), Hi(), sink, token);
    EXPECT_EQ(error.message.rfind("openai_compat stream request failed: ", 0), 0u) << error.message;
    CancelToken generate_token;
    auto generated = engine.Generate(Manifest(), Hi(), generate_token);
    // Generate has its own prefix without the word "stream", which tells the two calls apart in a
    // message.
    EXPECT_EQ(generated.error.message.rfind("openai_compat request failed: ", 0), 0u)
        << generated.error.message;
    // Checked after both calls: the handler saw no request from Stream or Generate, so the
    // Authorization header with the key was not delivered either.
    EXPECT_EQ(tls_peer.RequestCount(), 0u);
  }
}

}  // namespace
}  // namespace vexa::modules::llm
