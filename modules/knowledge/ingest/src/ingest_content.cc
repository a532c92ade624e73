/*
 * Turns uploaded text into bytes and builds the strings that are stored beside a document and its
 * chunks. Base64 input passes through a fixed chain: blanks are dropped, the length and then the
 * alphabet are checked, and only after that does OpenSSL see it, so a refusal and a failed
 * allocation both come back as an empty string. For chunk rows, the OCR regions whose text occurs
 * in the chunk can be picked out and then written as JSON with the other metadata. The functions
 * share no state and do not depend on each other's order.
 */
#include "src/ingest_content.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"

namespace vexa::modules::knowledge {

namespace {

using json = nlohmann::json;

// The largest signed 32-bit value minus 4: the decoder takes an int length.
constexpr size_t kMaxBase64Chars = static_cast<size_t>(INT_MAX) - 4;
constexpr int kDecodePiece = 65536;

bool IsBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Alphabet bytes only, then at most two "=" of final padding.
bool IsStrictBase64(const std::string& text) {
  // After the loop below, end is the count of characters before the trailing padding. "QQ==" gives
  // end 2 and passes with two "="; "Q===" gives end 1 and fails with three. In "QQ=A" nothing is
  // stripped, so the alphabet loop refuses the inner "=".
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (end == 0 || text.size() - end > 2) return false;
  for (size_t i = 0; i < end; ++i) {
    if (!IsBase64Alphabet(text[i])) return false;
  }
  return true;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

// Expects text already filtered and bounded by DecodeBase64Content, since the length is cast to
// int. The memory BIO reads the caller's buffer in place, so text must outlive the chain.
std::string DecodeWithOpenSsl(const std::string& text) {
  BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (memory == nullptr) return "";
  BIO* base64 = BIO_new(BIO_f_base64());
  if (base64 == nullptr) {
    // Until BIO_push links the two, each BIO has to be freed by itself; afterwards BIO_free_all on
    // the head frees both.
    BIO_free(memory);
    return "";
  }
  // Without this flag the filter expects input broken into lines, but the blanks are gone and the
  // data is one long line.
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  std::unique_ptr<BIO, BioFree> chain(BIO_push(base64, memory));
  std::string out;
  std::string piece(kDecodePiece, '\0');
  while (true) {
    const int got = BIO_read(chain.get(), piece.data(), kDecodePiece);
    if (got <= 0) break;
    out.append(piece.data(), static_cast<size_t>(got));
  }
  return out;
}

bool IsUnsafeNameChar(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

json RegionJson(const KrOcrRegion& region) {
  return json{{"text", SanitizeUtf8(region.text)},
              {"left", static_cast<double>(region.left)},
              {"top", static_cast<double>(region.top)},
              {"right", static_cast<double>(region.right)},
              {"bottom", static_cast<double>(region.bottom)},
              {"confidence", static_cast<double>(region.confidence)},
              {"image_index", region.image_index}};
}

}  // namespace

std::string DecodeBase64Content(const std::string& text) {
  std::string filtered;
  filtered.reserve(text.size());
  for (char c : text) {
    if (!IsBase64Blank(c)) filtered += c;
  }
  // The limit applies after filtering, so line breaks in the upload do not count towards it.
  if (filtered.empty() || filtered.size() > kMaxBase64Chars) return "";
  if (!IsStrictBase64(filtered)) return "";
  return DecodeWithOpenSsl(filtered);
}

std::string StagingFileName(const std::string& job_id, const std::string& path,
                            const std::string& title) {
  // Title is used only when path is empty: a path of "docs/" leaves an empty name and ends as
  // "upload.bin", whatever the title says.
  const std::string& hint = path.empty() ? title : path;
  const size_t slash = hint.find_last_of("/\\");
  std::string name = slash == std::string::npos ? hint : hint.substr(slash + 1);
  for (char& c : name) {
    if (IsUnsafeNameChar(c)) c = '_';
  }
  if (name.empty()) name = "upload.bin";
  return job_id + "_" + name;
}

std::string ChunkMetadataJson(const std::string& strategy, const std::string& semantic_type,
                              const std::string& section_path,
                              const std::vector<KrOcrRegion>& regions) {
  json metadata = json::object();
  metadata["strategy"] = SanitizeUtf8(strategy);
  metadata["semantic_type"] = SanitizeUtf8(semantic_type);
  metadata["section_path"] = SanitizeUtf8(section_path);
  if (!regions.empty()) {
    json list = json::array();
    for (const KrOcrRegion& region : regions) list.push_back(RegionJson(region));
    metadata["ocr_regions"] = std::move(list);
    metadata["source"] = "ocr";
  }
  return metadata.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies, in input order, up to max regions whose whole text occurs literally in the chunk. A
// region whose text the chunk splits or reformats does not match.
std::vector<KrOcrRegion> SelectOcrRegionsForChunk(const std::vector<KrOcrRegion>& regions,
                                                  const std::string& chunk_text, size_t max) {
  std::vector<KrOcrRegion> selected;
  if (regions.empty() || chunk_text.empty() || max == 0) return selected;
  for (const KrOcrRegion& region : regions) {
    if (region.text.empty() || chunk_text.find(region.text) == std::string::npos) continue;
    selected.push_back(region);
    if (selected.size() >= max) break;
  }
  return selected;
}

}  // namespace vexa::modules::knowledge
