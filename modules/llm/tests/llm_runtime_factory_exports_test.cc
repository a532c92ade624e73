// Links only the deliverable: runtimes built by the exported factories
// stream from a loopback OpenAI-compatible peer and from a tiny GGUF model
// into a stream pipeline, and a program holding the shared runtime with a
// loaded model exits cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/openai_test_peer.h"
#include "tests/recording_sink.h"
#include "tests/temp_dir.h"
#include "vexa/modules/llm/llm_runtime_factory.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace vexa::modules::llm {
namespace {

using testing::DeltaEvent;
using testing::OpenAiTestPeer;
using testing::PeerAnswer;
using testing::PeerRequest;
using testing::RecordingSink;

// Drives whole streams from a lease to the events of a pipeline. StreamEvents is the common path:
// it leases a model, streams into a sink built on a StreamPipeline and collects what the pipeline
// emits through the scope's callback. The remote test feeds it from a peer on loopback, the local
// one from a model file that an external command writes. The shared runtime belongs to the whole
// process, so the test using it resets it before and after. Behaviour at exit can only be seen
// from outside, hence the separate program in the last test.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs the generator through the shell, with its output discarded, so the exit status is the only
// sign of success. The path is returned even after a failure, which is then already recorded.
std::string WriteTinyModel(const testing::TempDir& dir) {
  const std::string model = dir.File("tiny.gguf");
  const std::string command = Quoted(ONDRIK_MK_TINY_GGUF) + " --vocab " +
                              Quoted(ONDRIK_LLAMA_VOCAB_DIR "/ggml-vocab-llama-spm.gguf") +
                              " --out " + Quoted(model) + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return model;
}

LlmRuntimeConfig Enabled() {
  LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = 4;
  config.max_in_flight_per_caller = 4;
  config.default_timeout_ms = 60000;
  return config;
}

// Runs one stream of `model_id` through the runtime into a pipeline and
// answers the pipeline's events.
std::vector<RuntimeEvent> StreamEvents(ILlmRuntime& runtime, const std::string& model_id,
                                       LlmError* error) {
  std::vector<RuntimeEvent> events;
  // The callback writes to events by reference, so events is declared before the scope and
  // outlives it. The pipeline comes after the scope and is destroyed while the callback is still
  // in place.
  StreamEmitterScope scope([&events](const RuntimeEvent& event) { events.push_back(event); });
  StreamPipeline pipeline(StreamPipelineConfig{});
  RecordingSink sink(&pipeline);
  ModelRequest request;
  request.model_id = model_id;
  auto lease = runtime.Acquire(request);
  // The ASSERT macros need a function returning void, so a failed lease is only recorded here and
  // the stream is still attempted.
  EXPECT_TRUE(lease.ok()) << lease.error.message;
  LlmRequest chat;
  chat.messages = {{"user", "Hello", "", "", ""}};
  chat.max_tokens = 6;
  chat.top_p = 1.0;
  CancelToken token;
  *error = runtime.Stream(lease.value, chat, sink, token);
  runtime.Release(lease.value);
  return events;
}

bool Has(const std::vector<RuntimeEvent>& events, RuntimeEventType type) {
  for (const RuntimeEvent& event : events) {
    if (event.type == type) return true;
  }
  return false;
}

TEST(LlmRuntimeFactoryShared, RemoteModelStreamsIntoAPipeline) {
  OpenAiTestPeer peer([](const PeerRequest&) {
    PeerAnswer answer;
    // The second chunk holds two events, so the reader has to split at the blank line between
    // events and not at chunk borders.
    answer.chunks = {DeltaEvent("Hi "), DeltaEvent("th") + DeltaEvent("ere"),
                     "data: {\"choices\":[],\"usage\":{\"completion_tokens\":3,"
                     "\"prompt_tokens\":2,\"total_tokens\":5}}\n\ndata: [DONE]\n\n"};
    return answer;
  });
  LlmRuntimeConfig config = Enabled();
  config.openai.base_url = peer.Url();
  config.openai.timeout_ms = 5000;
  // The left name is what callers ask for, the right one what goes over the wire; the body check
  // below looks for remote-x.
  config.openai.models = {{"gpt-x", "remote-x"}};
  auto runtime = CreateLlmRuntime(config);
  LlmError error;
  const auto events = StreamEvents(*runtime, "gpt-x", &error);
  ASSERT_TRUE(error.ok()) << error.message;
  std::string text;
  for (const RuntimeEvent& event : events) {
    if (event.type == RuntimeEventType::DELTA) text += event.delta;
  }
  // Only the joined text is compared, so the test does not depend on how the text is divided among
  // DELTA events.
  EXPECT_EQ(text, "Hi there");
  EXPECT_TRUE(Has(events, RuntimeEventType::USAGE));
  ASSERT_EQ(peer.RequestCount(), 1u);
  const PeerRequest sent = peer.Requests()[0];
  EXPECT_NE(sent.body.find("\"model\":\"remote-x\""), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("\"stream\":true"), std::string::npos) << sent.body;
  EXPECT_EQ(sent.Header("Accept"), "text/event-stream");
}

TEST(LlmRuntimeFactoryShared, LocalModelStreamsThroughTheSharedRuntime) {
  testing::TempDir dir;
  LlmRuntimeConfig config = Enabled();
  config.llama.n_threads = 2;
  config.llama.models = {{"tiny", WriteTinyModel(dir)}};
  // The first configuration wins until a reset, so a runtime left over from elsewhere would ignore
  // this one and not know "tiny".
  ResetSharedLlmRuntimeForTests();
  ILlmRuntime* runtime = EnsureSharedLlmRuntime(config);
  ASSERT_NE(runtime, nullptr);
  ASSERT_EQ(GetSharedLlmRuntime(), runtime);

  LlmError error;
  const auto events = StreamEvents(*runtime, "tiny", &error);
  ASSERT_TRUE(error.ok()) << error.message;
  EXPECT_TRUE(Has(events, RuntimeEventType::DELTA));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, RuntimeEventType::COMPLETED);
  EXPECT_EQ(events.back().finish_reason, "stop");
  // Drops the runtime while the directory with its model file still exists.
  ResetSharedLlmRuntimeForTests();
  EXPECT_EQ(GetSharedLlmRuntime(), nullptr);
}

TEST(LlmRuntimeFactoryShared, ProgramHoldingTheSharedRuntimeExitsCleanly) {
  testing::TempDir dir;
  const std::string model = WriteTinyModel(dir);
  const std::string command = Quoted(ONDRIK_LLM_SHARED_EXIT) + " " + Quoted(model);
  const int status = std::system(command.c_str());
  // system() answers a wait status, and WEXITSTATUS has a meaning only after a normal exit. A
  // crash fails either way: as a signal here, or as the shell's 128 plus the signal number below,
  // 139 for signal 11.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexa::modules::llm
