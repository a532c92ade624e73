// Host tool of the build: turns a folder of built UI files into a C++ source
// of Brotli streams (the asset table) and a JSON manifest of what it holds.
//
//   embed_assets --dir DIR --cpp OUT.cpp --manifest OUT.json --symbol NAME
//
// Every regular file under DIR becomes one entry keyed "/" + its relative
// path with "/" separators, compressed as one Brotli stream (quality 11,
// 22-bit window). Each ".js" file also gets a script hash: SHA-256 over its
// text with CRLF turned into LF, written "'sha256-<base64>'"; the hashes are
// sorted in ascending byte order.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;

struct Options {
  fs::path dir;
  fs::path cpp;
  fs::path manifest;
  std::string symbol;
};

bool ParseOptions(int argc, char** argv, Options* out) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  out->dir = values["--dir"];
  out->cpp = values["--cpp"];
  out->manifest = values["--manifest"];
  out->symbol = values["--symbol"];
  return !out->dir.empty() && !out->cpp.empty() && !out->manifest.empty() && !out->symbol.empty();
}

bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

bool Compress(const std::string& input, std::string* out) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out->resize(size);
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out->data()))) {
    return false;
  }
  out->resize(size);
  return true;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Hex(const std::string& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string LfForm(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string CString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

struct Entry {
  std::string key;
  std::string raw;
  std::string stored;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << "usage: embed_assets --dir DIR --cpp OUT --manifest OUT --symbol NAME\n";
    return 2;
  }
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(options.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.key = "/" + fs::relative(it->path(), options.dir).generic_string();
    if (!ReadFile(it->path(), &entry.raw) || !Compress(entry.raw, &entry.stored)) {
      std::cerr << "embed_assets: cannot read or compress " << it->path() << "\n";
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (ec) {
    std::cerr << "embed_assets: cannot list " << options.dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<std::string> hashes;
  for (const Entry& entry : entries) {
    if (entry.key.size() >= 3 && entry.key.compare(entry.key.size() - 3, 3, ".js") == 0) {
      hashes.push_back("'sha256-" + Base64(Sha256(LfForm(entry.raw))) + "'");
    }
  }
  std::sort(hashes.begin(), hashes.end());

  std::ofstream cpp(options.cpp, std::ios::binary);
  cpp << "// Generated by embed_assets from the UI folder; do not edit.\n"
      << "#include \"ondrik/shell/embedded_table.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    cpp << "const unsigned char kData" << i << "[] = {";
    const std::string& stored = entries[i].stored;
    for (size_t b = 0; b < stored.size(); ++b) {
      if (b % 24 == 0) cpp << "\n";
      cpp << static_cast<unsigned>(static_cast<unsigned char>(stored[b])) << ",";
    }
    cpp << "\n};\n";
  }
  cpp << "const ondrik::shell::EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    cpp << "  {" << CString(entries[i].key) << ", kData" << i << ", sizeof kData" << i << "},\n";
  }
  if (entries.empty()) cpp << "  {nullptr, nullptr, 0},\n";
  cpp << "};\nconst ondrik::shell::EmbeddedHash kHashes[] = {\n";
  for (const std::string& hash : hashes) cpp << "  {\"script\", " << CString(hash) << "},\n";
  if (hashes.empty()) cpp << "  {nullptr, nullptr},\n";
  cpp << "};\n}  // namespace\n\nnamespace ondrik::shell {\n"
      << "const EmbeddedTable& " << options.symbol << "() {\n"
      << "  static const EmbeddedTable table{kFiles, " << entries.size() << ", kHashes, "
      << hashes.size() << "};\n  return table;\n}\n}  // namespace ondrik::shell\n";
  if (!cpp) {
    std::cerr << "embed_assets: cannot write " << options.cpp << "\n";
    return 1;
  }

  nlohmann::json manifest = {{"files", nlohmann::json::array()}, {"script_hashes", hashes}};
  for (const Entry& entry : entries) {
    manifest["files"].push_back({{"path", entry.key},
                                 {"size", entry.raw.size()},
                                 {"stored", entry.stored.size()},
                                 {"sha256", Hex(Sha256(entry.raw))}});
  }
  std::ofstream out(options.manifest, std::ios::binary);
  out << manifest.dump(2) << "\n";
  return out ? 0 : 1;
}
