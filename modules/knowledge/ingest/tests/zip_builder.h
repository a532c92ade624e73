// Builds small zip archives in memory for the reader tests, through the zip
// library's writing side (the archive passes through a scratch file).
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_ZIP_BUILDER_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_ZIP_BUILDER_H_

#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexa::modules::knowledge::zip_testing {

// One archive member to write. Setting declared_size forces the member to be stored, whatever
// `deflate` says.
struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data, bool use_deflate = true,
           std::optional<uint32_t> lie = std::nullopt)
      : name(std::move(entry_name)),
        data(std::move(entry_data)),
        deflate(use_deflate),
        declared_size(lie) {}

  std::string name;
  std::string data;
  bool deflate = true;
  // Stored entries only: the uncompressed size written into the headers in
  // place of the true one.
  std::optional<uint32_t> declared_size;
};

// Returns the file's bytes unchanged; a path that cannot be opened gives an empty string.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the entries in order to a scratch file, reads it back and deletes it. Failure to create
// the file, open the archive or start an entry throws.
inline std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string path = "/tmp/kr_zip_XXXXXX";
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    path = std::string(dir) + "/kr_zip_XXXXXX";
  }
  // Replaces the X's in place and creates the file, so from here on path holds the real, unique
  // name.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The descriptor is not needed, since zipOpen opens the file by its path.
  close(fd);
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) throw std::runtime_error("zipOpen failed");
  for (const ZipEntry& entry : entries) {
    zip_fileinfo info{};
    const bool raw = entry.declared_size.has_value();
    const int method = (entry.deflate && !raw) ? Z_DEFLATED : 0;
    if (zipOpenNewFileInZip2(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                             method, Z_DEFAULT_COMPRESSION, raw ? 1 : 0) != ZIP_OK) {
      throw std::runtime_error("zipOpenNewFileInZip2 failed");
    }
    // Written in pieces: the writing side takes an unsigned count.
    for (size_t at = 0; at < entry.data.size(); at += 1u << 20) {
      // A 2.5 MiB entry goes in as 1, 1 and 0.5 MiB; an empty one skips the loop but still gets
      // its headers.
      const size_t n = std::min<size_t>(entry.data.size() - at, 1u << 20);
      zipWriteInFileInZip(zip, entry.data.data() + at, static_cast<unsigned>(n));
    }
    if (raw) {
      // In raw mode the library takes size and checksum from the caller. The checksum is the true
      // one, so the declared size is the only false value: 5 bytes may claim 5000.
      const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()),
                              static_cast<uInt>(entry.data.size()));
      zipCloseFileInZipRaw(zip, *entry.declared_size, crc);
    } else {
      zipCloseFileInZip(zip);
    }
  }
  // Closing writes the central directory, so it must come before the file is read back.
  zipClose(zip, nullptr);
  std::string bytes = ReadWholeFile(path);
  std::remove(path.c_str());
  return bytes;
}

}  // namespace vexa::modules::knowledge::zip_testing

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_ZIP_BUILDER_H_
