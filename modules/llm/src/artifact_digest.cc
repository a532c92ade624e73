// SHA-256 of artifact files through libcrypto's EVP digest interface.
#include "vexa/modules/llm/artifact_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace vexa::modules::llm {

namespace {

constexpr size_t kReadBufferBytes = 65536;
constexpr const char* kSha256Prefix = "sha256:";
constexpr size_t kSha256PrefixLength = 7;

// Frees the context on every return path of Sha256FileHex, including the early failure ones.
struct EvpContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpContextDeleter>;

// Writes two digits per byte, high half first, so 0x0a becomes "0a". Lower case matters because
// VerifyArtifactSha256 compares against text lowered by NormalizeSha256Hex.
std::string ToLowerHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// Returns an empty string when the file cannot be opened or libcrypto fails. An empty file still
// has a digest, so an empty result means failure only.
std::string Sha256FileHex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return {};

  EvpContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::vector<char> buffer(kReadBufferBytes);
  // A read failure after the open ends the loop; the digest then covers the
  // bytes read so far.
  while (in.good()) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last chunk is usually short: read() then sets the end and fail bits, but gcount() still
    // reports its bytes, which must be hashed before the loop ends.
    const std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
      return {};
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) {
    return {};
  }
  return ToLowerHex(digest, digest_length);
}

// The prefix is matched as written, before letters are lowered: "sha256:AB12" becomes "ab12".
std::string NormalizeSha256Hex(std::string digest) {
  if (digest.size() >= kSha256PrefixLength &&
      digest.compare(0, kSha256PrefixLength, kSha256Prefix) == 0) {
    digest.erase(0, kSha256PrefixLength);
  }
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

bool VerifyArtifactSha256(const std::string& path, const std::string& expected) {
  // No expected digest means nothing to compare, so the file is not even opened.
  if (expected.empty()) return true;
  const std::string wanted = NormalizeSha256Hex(expected);
  // A bare "sha256:" normalizes to nothing and is refused before the file is read.
  if (wanted.empty()) return false;
  const std::string actual = Sha256FileHex(path);
  return !actual.empty() && actual == wanted;
}

}  // namespace vexa::modules::llm
