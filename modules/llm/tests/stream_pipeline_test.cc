/*
 * Feeds hand-made pieces to a StreamPipeline and checks the events that leave it, the text it
 * accumulates and what it queues or drops. Text passes through two holding stages: an unfinished
 * UTF-8 character waits for its remaining bytes, and short text waits until it reaches the
 * configured size or the stream completes. Events then go to the emitter of the calling thread, or
 * into a bounded queue when that thread has none. The last tests cover the emitter scopes
 * themselves, which nest and restore the previous emitter.
 */
#include "vexa/modules/llm/stream_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexa::modules::llm {
namespace {

// Collects the events of the calling thread while alive.
class EventLog {
 public:
  // The emitter captures this, so a log must stay where it was built; a copy or move would leave
  // the emitter writing to the old object.
  EventLog() : scope_([this](const RuntimeEvent& e) { events.push_back(e); }) {}
  std::vector<RuntimeEvent> events;

  std::vector<std::string> Deltas() const {
    std::vector<std::string> out;
    for (const RuntimeEvent& e : events) {
      if (e.type == RuntimeEventType::DELTA) out.push_back(e.delta);
    }
    return out;
  }
  std::vector<RuntimeEventType> Types() const {
    std::vector<RuntimeEventType> out;
    for (const RuntimeEvent& e : events) out.push_back(e.type);
    return out;
  }

 private:
  // Declared after events on purpose: members are destroyed in reverse order, so the emitter is
  // removed before the vector it writes to.
  StreamEmitterScope scope_;
};

// With both aggregate and min_chars at 0, complete text is emitted at once. A nonzero min_chars
// holds short text back even when aggregate is 0.
StreamPipelineConfig Config(int32_t aggregate, int32_t min_chars, uint64_t max_queued = 64) {
  StreamPipelineConfig config;
  config.aggregate = aggregate;
  config.min_aggregate_chars = min_chars;
  config.max_queued_events = max_queued;
  return config;
}

TEST(Utf8Tail, IncompleteTailBytesTable) {
  struct Case {
    std::string text;
    uint64_t tail;
  };
  // The tail counts the last bytes that could belong to an unfinished character. "\xE4" announces
  // three bytes, so with one follower the tail is 2 and with two it is 0. Continuation bytes with
  // no lead byte count as a tail, but five of them give just 4. A surplus continuation byte, as in
  // "a\x80", or the impossible lead "\xFF" gives 0, since waiting for more bytes would not
  // complete it.
  const std::vector<Case> cases = {
      {"", 0},
      {"hello", 0},
      {"\xE4\xB8", 2},
      {"\xE4", 1},
      {"\xE4\xB8\xAD", 0},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"a\x80", 0},
      {"\x80\x80\x80\x80\x80", 4},
      {"\x80\x80", 2},
      {"\xC3\xA9\xA9", 0},
      {"ab\xC3", 1},
      {"\xC3\xA9", 0},
      {"x\xFF", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IncompleteUtf8TailBytes(c.text), c.tail) << "text of " << c.text.size() << " bytes";
  }
}

TEST(Utf8Tail, StripIncompleteTail) {
  EXPECT_EQ(Utf8StripIncompleteTail("\xE4\xB8"), "");
  EXPECT_EQ(Utf8StripIncompleteTail("ab\xE4"), "ab");
  EXPECT_EQ(Utf8StripIncompleteTail("ab\xE4\xB8\xAD"), "ab\xE4\xB8\xAD");
  EXPECT_EQ(Utf8StripIncompleteTail(""), "");
}

TEST(StreamPipeline, CharacterSplitOverThreeDeltasGivesOneEvent) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 0));
  pipeline.OnDelta("\xE4", 0);
  pipeline.OnDelta("\xB8", 1);
  EXPECT_TRUE(log.events.empty());
  pipeline.OnDelta("\xAD", 2);
  EXPECT_EQ(log.Deltas(), std::vector<std::string>{"\xE4\xB8\xAD"});
  EXPECT_EQ(pipeline.AccumulatedText(), "\xE4\xB8\xAD");
}

TEST(StreamPipeline, HeldBackTailJoinsTheNextPiece) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 0));
  pipeline.OnDelta("ab\xE4\xB8", 0);
  // "\xAD" completes the character begun in the previous piece and goes out with "xy", while
  // "\xF0\x9F" starts a four-byte character and is held in turn.
  pipeline.OnDelta("\xADxy\xF0\x9F", 1);
  pipeline.OnDelta("\x98\x80", 2);
  EXPECT_EQ(log.Deltas(), (std::vector<std::string>{"ab", "\xE4\xB8\xADxy", "\xF0\x9F\x98\x80"}));
}

TEST(StreamPipeline, StrayContinuationBytesAreNeverEmitted) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 0));
  // Six bytes exceed the largest tail in the table above, 4, so cutting off one tail would still
  // leave stray bytes to emit.
  pipeline.OnDelta(std::string(6, '\x80'), 0);
  pipeline.OnCompleted("stop", TokenUsage{});
  EXPECT_TRUE(log.Deltas().empty());
  EXPECT_EQ(pipeline.AccumulatedText(), "");
}

TEST(StreamPipeline, EmptyDeltaEmitsNothing) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 0));
  pipeline.OnDelta("", 7);
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(pipeline.AccumulatedText(), "");
}

TEST(StreamPipeline, IncompleteTailAtTheEndIsDropped) {
  // Both ways of ending a stream must discard the two held bytes, from the events and from the
  // accumulated text alike.
  for (bool error : {false, true}) {
    EventLog log;
    StreamPipeline pipeline(Config(0, 0));
    pipeline.OnStarted("m", "v1");
    pipeline.OnDelta("ab\xE4\xB8", 0);
    if (error) {
      pipeline.OnError(LlmError::Make(LlmErrorCode::INTERNAL, "boom", false));
    } else {
      pipeline.OnCompleted("stop", TokenUsage{1, 2, 3});
    }
    EXPECT_EQ(log.Deltas(), std::vector<std::string>{"ab"});
    EXPECT_EQ(pipeline.AccumulatedText(), "ab");
  }
}

TEST(StreamPipeline, QueueWithoutEmitterKeepsFirstEventsAndCountsDrops) {
  StreamPipeline pipeline(Config(0, 0, 2));
  pipeline.OnStarted("m", "v1");
  pipeline.OnDelta("one", 0);
  pipeline.OnDelta("two", 1);
  pipeline.OnCompleted("stop", TokenUsage{1, 2, 3});
  EXPECT_EQ(pipeline.QueueDepth(), 2u);
  // Five events arise: started, two deltas, usage and completed. The queue keeps the first two and
  // the other three are counted as dropped. Accumulated text does not depend on the queue, so it
  // stays whole.
  EXPECT_EQ(pipeline.DropTotal(), 3u);
  EXPECT_EQ(pipeline.AccumulatedText(), "onetwo");
}

TEST(StreamPipeline, ZeroQueueDropsEveryEventWithoutEmitter) {
  StreamPipeline pipeline(Config(0, 0, 0));
  pipeline.OnStarted("m", "v1");
  pipeline.OnDelta("a", 0);
  pipeline.OnError(LlmError::Make(LlmErrorCode::TIMEOUT, "t", true));
  EXPECT_EQ(pipeline.QueueDepth(), 0u);
  // An error ends the stream with a single event and no usage event, hence 3 and not 4.
  EXPECT_EQ(pipeline.DropTotal(), 3u);
}

TEST(StreamPipeline, EventsGoToTheEmitterOfTheCallingThread) {
  EventLog log;  // installed on this thread only
  StreamPipeline pipeline(Config(0, 0, 8));
  std::thread producer([&] {
    pipeline.OnStarted("m", "v1");
    pipeline.OnDelta("a", 0);
  });
  // Joining first makes the reads below free of races. The producer thread has no emitter, so its
  // two events stay in the queue although this thread has one.
  producer.join();
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(pipeline.QueueDepth(), 2u);
}

TEST(StreamPipeline, AggregatedDeltasFlushAtTheThreshold) {
  EventLog log;
  StreamPipeline pipeline(Config(1, 10));
  pipeline.OnDelta("abc", 0);
  pipeline.OnDelta("defg", 1);
  EXPECT_TRUE(log.events.empty());
  // The buffer held 3 + 4 = 7 characters, below 10. These five make 12, and the whole buffer
  // leaves as one event, not cut at 10.
  pipeline.OnDelta("hijkl", 2);
  EXPECT_EQ(log.Deltas(), std::vector<std::string>{"abcdefghijkl"});

  pipeline.OnDelta("mn", 3);
  EXPECT_EQ(log.events.size(), 1u);
  // Completion flushes the short rest "mn" before the usage and completed events, so no text
  // follows the end of the stream.
  pipeline.OnCompleted("stop", TokenUsage{});
  EXPECT_EQ(log.Deltas(), (std::vector<std::string>{"abcdefghijkl", "mn"}));
  EXPECT_EQ(log.Types(),
            (std::vector<RuntimeEventType>{RuntimeEventType::DELTA, RuntimeEventType::DELTA,
                                           RuntimeEventType::USAGE, RuntimeEventType::COMPLETED}));
}

TEST(StreamPipeline, AggregateWithoutSizeFlushesEveryDelta) {
  EventLog log;
  StreamPipeline pipeline(Config(1, 0));
  pipeline.OnDelta("a", 0);
  pipeline.OnDelta("bc", 1);
  EXPECT_EQ(log.Deltas(), (std::vector<std::string>{"a", "bc"}));
}

TEST(StreamPipeline, NoAggregationEmitsEachDeltaAtOnce) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 0));
  // All three pieces carry index 0, and none is discarded as a repeat.
  for (const char* piece : {"a", "bb", "ccc"}) pipeline.OnDelta(piece, 0);
  EXPECT_EQ(log.Deltas(), (std::vector<std::string>{"a", "bb", "ccc"}));
}

// A short delta waits in the buffer; a long one that follows must not
// overtake it.
TEST(StreamPipeline, LongDeltaAfterShortOnesKeepsTextOrder) {
  EventLog log;
  StreamPipeline pipeline(Config(0, 4));
  pipeline.OnDelta("ab", 0);
  pipeline.OnDelta("c", 1);
  EXPECT_TRUE(log.events.empty());
  // "abc" is still below the threshold of 4 when these five characters arrive. The buffer is
  // flushed first as its own event and "defgh" follows separately; "ij" then waits for completion.
  pipeline.OnDelta("defgh", 2);
  pipeline.OnDelta("ij", 3);
  pipeline.OnCompleted("stop", TokenUsage{});
  EXPECT_EQ(log.Deltas(), (std::vector<std::string>{"abc", "defgh", "ij"}));
  // Numbering starts at 0 and runs without gaps through the deltas, usage and completed.
  for (size_t i = 0; i < log.events.size(); ++i) {
    EXPECT_EQ(log.events[i].seq, i);
  }
  EXPECT_EQ(pipeline.AccumulatedText(), "abcdefghij");
}

// An emitter may read the pipeline whose events it receives, also for an
// aggregated delta.
TEST(StreamPipeline, EmitterMayReadThePipeline) {
  StreamPipeline pipeline(Config(1, 3));
  std::vector<uint64_t> depths;
  std::vector<std::string> texts;
  // Both getters are called from inside the pipeline's own callback. If the pipeline held a
  // non-recursive lock that they need while emitting, this test would hang.
  StreamEmitterScope scope([&](const RuntimeEvent&) {
    depths.push_back(pipeline.QueueDepth());
    texts.push_back(pipeline.AccumulatedText());
  });
  pipeline.OnStarted("m", "v1");
  pipeline.OnDelta("ab", 0);
  pipeline.OnDelta("cd", 1);
  pipeline.OnDelta("e", 2);
  pipeline.OnCompleted("stop", TokenUsage{});
  // "ab" is below the threshold of 3 and causes no event. "cd" triggers a flush, by which time the
  // accumulated text is already "abcd". Completion then emits the held "e", usage and completed,
  // each seeing "abcde".
  EXPECT_EQ(texts, (std::vector<std::string>{"", "abcd", "abcde", "abcde", "abcde"}));
  EXPECT_EQ(depths.size(), 5u);
}

TEST(StreamPipeline, CompletedStoresUsageAndErrorDoesNot) {
  {
    EventLog log;
    StreamPipeline pipeline(Config(0, 0));
    pipeline.OnStarted("m", "v1");
    pipeline.OnCompleted("length", TokenUsage{3, 4, 7});
    EXPECT_TRUE(pipeline.HasTerminalUsage());
    EXPECT_EQ(pipeline.LastFinishReason(), "length");
    EXPECT_EQ(pipeline.LastUsage().total_tokens, 7);
    // Usage travels twice: in its own event at position 1 and again in the completed event at
    // position 2.
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[1].usage.prompt_tokens, 3);
    EXPECT_EQ(log.events[2].finish_reason, "length");
    EXPECT_EQ(log.events[2].usage.completion_tokens, 4);
  }
  {
    EventLog log;
    StreamPipeline pipeline(Config(0, 0));
    LlmError error = LlmError::Make(LlmErrorCode::TIMEOUT, "slow", true);
    error.details = {"d1", "d2"};
    pipeline.OnStarted("m", "v1");
    pipeline.OnError(error);
    EXPECT_FALSE(pipeline.HasTerminalUsage());
    EXPECT_EQ(pipeline.LastFinishReason(), "");
    ASSERT_EQ(log.events.size(), 2u);
    const RuntimeEvent& e = log.events[1];
    EXPECT_EQ(e.type, RuntimeEventType::ERROR);
    EXPECT_EQ(e.error.code, LlmErrorCode::TIMEOUT);
    EXPECT_EQ(e.error.message, "slow");
    EXPECT_TRUE(e.error.retryable);
    EXPECT_EQ(e.error.details, (std::vector<std::string>{"d1", "d2"}));
  }
}

TEST(StreamPipeline, EveryEventCarriesTheFiveContextTexts) {
  EventLog log;
  StreamPipeline pipeline(Config(1, 4));
  // Set before OnStarted so that the started event carries these texts too. Model id and version
  // come from OnStarted and are repeated on the later events.
  pipeline.SetContext("tenant", "session", "request");
  pipeline.OnStarted("fake-chat", "v1");
  pipeline.OnDelta("ab", 0);
  pipeline.OnDelta("cd", 1);
  pipeline.OnCompleted("stop", TokenUsage{});
  // "ab" and "cd" together reach the threshold of 4 and form one delta, which gives four events in
  // all.
  ASSERT_EQ(log.events.size(), 4u);
  for (const RuntimeEvent& e : log.events) {
    EXPECT_EQ(e.context_a, "tenant");
    EXPECT_EQ(e.context_b, "session");
    EXPECT_EQ(e.context_c, "request");
    EXPECT_EQ(e.model_id, "fake-chat");
    EXPECT_EQ(e.version, "v1");
  }
  EXPECT_EQ(log.events[0].type, RuntimeEventType::STARTED);
}

TEST(StreamEmitterScope, NestedScopesRestoreInOrder) {
  std::vector<std::string> seen;
  RuntimeEvent event;
  EXPECT_FALSE(GetCurrentStreamEmitter());
  {
    StreamEmitterScope a([&](const RuntimeEvent&) { seen.push_back("A"); });
    {
      StreamEmitterScope b([&](const RuntimeEvent&) { seen.push_back("B"); });
      EmitRuntimeEvent(event);
      {
        // An empty emitter hides the outer one instead of falling back to it. The braces matter:
        // with parentheses this line would declare a function and install nothing.
        StreamEmitterScope none{StreamEmitter()};
        EXPECT_FALSE(GetCurrentStreamEmitter());
        EmitRuntimeEvent(event);
      }
      EmitRuntimeEvent(event);
    }
    EmitRuntimeEvent(event);
    ASSERT_TRUE(GetCurrentStreamEmitter());
  }
  EXPECT_FALSE(GetCurrentStreamEmitter());
  EmitRuntimeEvent(event);
  // Of the five emissions, those under the empty scope and after the last scope reach nobody.
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "B", "A"}));
}

// An emitter that removes itself while running finishes its call.
TEST(StreamEmitterScope, EmitterMayReplaceItselfWhileRunning) {
  int calls = 0;
  std::unique_ptr<StreamEmitterScope> own;
  // The pointer is declared beforehand so that the lambda can capture it by reference and destroy
  // the scope that installed it.
  own = std::make_unique<StreamEmitterScope>([&](const RuntimeEvent&) {
    ++calls;
    own.reset();
    // This still uses a capture after the scope is gone, so the emitting code must keep the
    // callable alive until it returns.
    ++calls;
  });
  EmitRuntimeEvent(RuntimeEvent());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(GetCurrentStreamEmitter());
}

}  // namespace
}  // namespace vexa::modules::llm
