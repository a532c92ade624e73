// The OpenAI-compatible engine: runs generations on a remote service that
// speaks the chat-completions protocol, over plain HTTP or HTTPS, whole
// (Generate) or streamed as server-sent events (Stream).
//
// Every request opens its own connection with connection, read and write
// time-outs of timeout_ms / 1000 seconds (at least 1). HTTPS checks the
// server's certificate and host name against OpenSSL's default store.
// The key ("Authorization: Bearer ...") is sent only over HTTPS or to a
// loopback host ("localhost", 127.0.0.0/8, "[::1]"); with a key and any other
// plain-HTTP host every request fails, unless the environment variable
// VEXA_LLM_ALLOW_PLAIN_HTTP_KEY is "1" when the engine is made.
// One request runs per engine at a time; a stream sink's OnDelta and OnError
// run with the engine's lock held, so they must not call back into the same
// engine.
#ifndef VEXA_MODULES_LLM_OPENAI_COMPAT_ENGINE_H_
#define VEXA_MODULES_LLM_OPENAI_COMPAT_ENGINE_H_

#include <memory>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// A new engine working from a copy of `config`; empty when `base_url` is
// empty. The key and the environment are read here, once.
VEXA_LLM_API std::shared_ptr<IInferenceEngine> CreateOpenAiCompatEngine(
    const OpenAiCompatConfig& config);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_OPENAI_COMPAT_ENGINE_H_
