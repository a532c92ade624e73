// SHA-256 digests of model artifact files.
#ifndef VEXA_MODULES_LLM_ARTIFACT_DIGEST_H_
#define VEXA_MODULES_LLM_ARTIFACT_DIGEST_H_

#include <string>

#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// The lower-case hexadecimal SHA-256 (64 characters) of the file's bytes,
// or an empty text when the file cannot be opened. A read failure after the
// open ends the digest at the bytes read so far.
VEXA_LLM_API std::string Sha256FileHex(const std::string& path);

// The digest without a leading lower-case "sha256:" and with every ASCII
// letter lowered. Nothing else is checked.
VEXA_LLM_API std::string NormalizeSha256Hex(std::string digest);

// True when `expected` is empty (nothing to check) or the file's digest
// equals the normalised expected digest.
VEXA_LLM_API bool VerifyArtifactSha256(const std::string& path, const std::string& expected);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_ARTIFACT_DIGEST_H_
