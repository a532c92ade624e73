// The embedded UI files: an exact-match map from absolute path to one Brotli
// stream per file, and the script hashes. The streams are static data of the
// program and are never copied; each Get() decodes into a new buffer.
#ifndef ONDRIK_SHELL_ASSET_TABLE_H_
#define ONDRIK_SHELL_ASSET_TABLE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ondrik/shell/embedded_table.h"
#include "ondrik/webview/asset_protocol.h"

namespace ondrik::shell {

struct ScriptHash {
  std::string kind;  // "script" or "style"
  std::string text;  // "'sha256-<base64>'"
};

class AssetTable : public webview::AssetProvider {
 public:
  explicit AssetTable(const EmbeddedTable& table);

  // Decoded bytes of the file at path (exact match), or nullopt when absent
  // or when its stream does not decode completely.
  std::optional<std::string> Get(std::string_view path) const override;

  // The global hashes followed by the page's own (none in this build).
  std::vector<ScriptHash> ScriptHashesFor(std::string_view page_path) const;
  const std::vector<ScriptHash>& ScriptHashes() const { return script_hashes_; }

  // Every (path, stored stream) pair, in path order.
  std::vector<std::pair<std::string_view, std::string_view>> Entries() const;

 private:
  std::unordered_map<std::string_view, std::string_view> files_;
  std::vector<ScriptHash> script_hashes_;
  std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes_;
};

// Decodes one complete Brotli stream through 4,096-byte windows; nullopt for
// a corrupt or truncated stream.
std::optional<std::string> DecodeBrotliStream(std::string_view stream);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_ASSET_TABLE_H_
