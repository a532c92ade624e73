// Identifiers, wall-clock time and content hashes.
#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <random>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

namespace {

// Seeded from the operating system's random source with a full seed
// sequence: a single 32-bit seed would give two threads (or two runs) the
// same identifier stream once every few ten thousand seeds.
std::mt19937_64 MakeSeededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

std::mt19937_64& ThreadEngine() {
  thread_local std::mt19937_64 engine = MakeSeededEngine();
  return engine;
}

void AppendHex(std::string& out, uint64_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value, 16);
  out.append(digits, result.ptr);
}

}  // namespace

std::string NewId(const char* prefix) {
  std::mt19937_64& engine = ThreadEngine();
  const uint64_t a = engine();
  const uint64_t b = engine();
  std::string id = prefix != nullptr ? prefix : "id";
  id.push_back('_');
  AppendHex(id, a);
  AppendHex(id, b);
  return id;
}

int64_t NowMs() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace vexa::modules::knowledge
