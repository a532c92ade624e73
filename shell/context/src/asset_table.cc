/*
 * Serves embedded files from views of their compressed streams. The constructor indexes an
 * EmbeddedTable, Get() finds a path and passes its stream to DecodeBrotliStream, and Entries()
 * lists the streams still compressed. Nothing is cached, so a repeated Get() pays for the full
 * decode again.
 */
#include "ondrik/shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace ondrik::shell {

namespace {
constexpr size_t kWindow = 4096;
}  // namespace

std::optional<std::string> DecodeBrotliStream(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  uint8_t buffer[kWindow];
  size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // A 10,000-byte stream is fed as 4,096, 4,096 and 1,808 bytes.
    size_t chunk = std::min(kWindow, stream.size() - offset);
    size_t available_in = chunk;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data()) + offset;
    // One input window can expand to many output windows, so the inner loop empties the buffer
    // until the decoder stops asking for room.
    do {
      size_t available_out = sizeof buffer;
      uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only consumed bytes. Extra bytes after the stream's end leave offset below the size,
    // which the final check rejects.
    offset += chunk - available_in;
    // An empty or truncated stream leaves here still wanting input, and so yields nullopt.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= stream.size()) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Success only for a stream that ended exactly at its last byte.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || offset != stream.size()) return std::nullopt;
  return out;
}

AssetTable::AssetTable(const EmbeddedTable& table) {
  for (size_t i = 0; i < table.file_count; ++i) {
    const EmbeddedFile& file = table.files[i];
    if (file.path == nullptr) continue;
    // The keys are views too, so the path strings must outlive this object. For a duplicate path,
    // emplace keeps the first file.
    files_.emplace(file.path,
                   std::string_view(reinterpret_cast<const char*>(file.data), file.size));
  }
  for (size_t i = 0; i < table.hash_count; ++i) {
    if (table.hashes[i].text == nullptr) continue;
    script_hashes_.push_back(ScriptHash{table.hashes[i].kind, table.hashes[i].text});
  }
}

std::optional<std::string> AssetTable::Get(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return DecodeBrotliStream(it->second);
}

std::vector<ScriptHash> AssetTable::ScriptHashesFor(std::string_view page_path) const {
  std::vector<ScriptHash> out = script_hashes_;
  auto page = page_hashes_.find(page_path);
  if (page != page_hashes_.end()) out.insert(out.end(), page->second.begin(), page->second.end());
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> AssetTable::Entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out(files_.begin(), files_.end());
  // The hash map has no useful order. Paths are unique, so they alone decide the sort.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ondrik::shell
