// The model-client contracts live in the ground of the knowledge runtime
// (kr_core); this header is kept for code that includes them from here.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_MODEL_CLIENTS_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_MODEL_CLIENTS_H_

#include "vexa/modules/knowledge/core/model_clients.h"

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_MODEL_CLIENTS_H_
