// A host that builds the shared runtime with one GGUF model, generates once
// (so the model stays loaded) and returns from main without a reset: the
// library's static teardown must then destroy the runtime cleanly.
// Usage: llm_shared_exit <model.gguf>. Exit code 0 on success.
#include <cstdio>

#include "vexa/modules/llm/llm_runtime_factory.h"

int main(int argc, char** argv) {
  using namespace vexa::modules::llm;
  if (argc != 2) {
    std::fprintf(stderr, "usage: llm_shared_exit <model.gguf>\n");
    return 2;
  }
  LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = 1;
  config.max_in_flight_per_caller = 1;
  config.llama.n_threads = 2;
  config.llama.models["tiny"] = argv[1];
  ILlmRuntime* runtime = EnsureSharedLlmRuntime(config);
  ModelRequest request;
  request.model_id = "tiny";
  const LlmStatusOr<ModelLease> lease = runtime->Acquire(request);
  if (!lease.ok()) {
    std::fprintf(stderr, "acquire: %s\n", lease.error.message.c_str());
    return 3;
  }
  LlmRequest chat;
  chat.messages.push_back({"user", "Hello", "", "", ""});
  chat.max_tokens = 4;
  CancelToken token;
  const LlmStatusOr<LlmResult> result = runtime->Generate(lease.value, chat, token);
  if (!result.ok()) {
    std::fprintf(stderr, "generate: %s\n", result.error.message.c_str());
    return 4;
  }
  return 0;
}
