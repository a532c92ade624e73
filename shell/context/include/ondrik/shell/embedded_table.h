// The shape of a compiled-in file table, as the build's asset generator
// writes it (one generated .cpp per table).
#ifndef ONDRIK_SHELL_EMBEDDED_TABLE_H_
#define ONDRIK_SHELL_EMBEDDED_TABLE_H_

#include <cstddef>

namespace ondrik::shell {

struct EmbeddedFile {
  const char* path;           // "/index.html"
  const unsigned char* data;  // one complete Brotli stream
  size_t size;                // bytes of the stream
};

struct EmbeddedHash {
  const char* kind;  // "script" or "style"
  const char* text;  // "'sha256-<base64>'"
};

struct EmbeddedTable {
  const EmbeddedFile* files;
  size_t file_count;
  const EmbeddedHash* hashes;
  size_t hash_count;
};

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_EMBEDDED_TABLE_H_
