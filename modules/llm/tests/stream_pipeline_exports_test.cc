// Links only the deliverable: the pipeline, the emitter scope and the fake
// engine factory are reachable through what the library exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/recording_sink.h"
#include "vexa/modules/llm/fake_engine.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace vexa::modules::llm {
namespace {

// Two tests drive a pipeline, once by direct calls and once through the fake engine and a
// recording sink, while an emitter scope on the test's thread collects what comes out. The scope
// is set up before any call, because events are delivered to the emitter current at that moment.
TEST(StreamPipelineShared, ExportedScopeReceivesPipelineEvents) {
  std::vector<RuntimeEvent> events;
  StreamEmitterScope scope([&](const RuntimeEvent& event) { events.push_back(event); });
  StreamPipelineConfig config;
  config.max_queued_events = 4;
  StreamPipeline pipeline(config);
  pipeline.OnStarted("m", "v1");
  // These are the first two bytes of a three-byte character. They are held until the next piece
  // brings the third, so two deltas give one event.
  pipeline.OnDelta("\xE4\xB8", 0);
  pipeline.OnDelta("\xAD!", 1);
  pipeline.OnCompleted("stop", TokenUsage{1, 1, 2});

  // The four events are started, one joined delta, usage and completed.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].delta, "\xE4\xB8\xAD!");
  EXPECT_EQ(events[3].type, RuntimeEventType::COMPLETED);
  EXPECT_EQ(pipeline.QueueDepth(), 0u);
  EXPECT_TRUE(GetCurrentStreamEmitter());
  EXPECT_EQ(IncompleteUtf8TailBytes("\xF0\x9F"), 2u);
}

TEST(StreamPipelineShared, FakeEngineStreamsIntoAPipeline) {
  std::vector<std::string> deltas;
  StreamEmitterScope scope([&](const RuntimeEvent& event) {
    if (event.type == RuntimeEventType::DELTA) deltas.push_back(event.delta);
  });
  StreamPipeline pipeline(StreamPipelineConfig{});
  testing::RecordingSink sink(&pipeline);
  std::shared_ptr<IInferenceEngine> engine = CreateFakeEngine();
  ModelManifest manifest;
  manifest.model_id = "fake-chat";
  LlmRequest request;
  request.options["fake_stream_chunk_ms"] = "1";
  CancelToken token;
  ASSERT_TRUE(engine->Stream(manifest, request, sink, token).ok());
  // The reply "[fake] hello" has 12 bytes and arrives as three pieces of four.
  EXPECT_EQ(deltas, (std::vector<std::string>{"[fak", "e] h", "ello"}));
  EXPECT_EQ(pipeline.LastFinishReason(), "stop");
}

}  // namespace
}  // namespace vexa::modules::llm
