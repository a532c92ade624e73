#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {

bool HnswAvailable() { return true; }

}  // namespace vexa::modules::knowledge
