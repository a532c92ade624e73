// Embedding vectors that carry meaning without a model, for the retrieval
// tests and the retrieval benchmark: lower-cased ASCII words (letters and
// digits; anything else separates), each hashed (FNV-1a, 64 bits) into one of
// `dims` buckets, +1 per occurrence. Texts that share words get a high cosine.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_BAG_OF_WORDS_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_BAG_OF_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::modules::knowledge::testing {

inline uint64_t BagOfWordsHash(const std::string& word) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

inline std::vector<float> BagOfWordsVector(const std::string& text, int dims) {
  std::vector<float> vector(static_cast<size_t>(dims), 0.0f);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) vector[BagOfWordsHash(word) % static_cast<uint64_t>(dims)] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else {
      flush();
    }
  }
  flush();
  return vector;
}

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_BAG_OF_WORDS_H_
