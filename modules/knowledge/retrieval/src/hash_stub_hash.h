// The hash stage of the hash-stub embedding, visible to its tests.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_HASH_STUB_HASH_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_HASH_STUB_HASH_H_

#include <cstdint>
#include <string>

namespace vexa::modules::knowledge {

// The standard 64-bit FNV-1a hash of the bytes.
uint64_t Fnv1a64(const std::string& bytes);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_HASH_STUB_HASH_H_
