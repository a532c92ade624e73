// Reading the local file of a path-only ingest, confined to the folders the
// caller may name. The check is made on the file actually opened (its
// descriptor), so a symbolic link swapped in after a check cannot lead the
// read elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"

namespace vexa::modules::knowledge {

namespace {

namespace fs = std::filesystem;

constexpr size_t kReadPiece = 1u << 16;

KnowledgeError NotFound(std::string message) {
  return KnowledgeError::Make(KnowledgeErrorCode::kNotFound, std::move(message), false);
}

// The text a missing file gets; a refused file gets the same, so nothing
// about the folder behind the path leaks.
KnowledgeError NotReadable(const std::string& path) {
  return NotFound(
      "cannot open file: path is not a readable local file (Console uploads must include "
      "content_base64 or content_override; got path-only: " +
      path + ")");
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path the open descriptor refers to. Through /proc where the system
// has it; otherwise the resolved name, accepted only when it still names the
// very file that was opened.
bool OpenedPath(int fd, const struct stat& opened, const std::string& path, fs::path* out) {
  std::error_code error;
  const fs::path link = fs::path("/proc/self/fd") / std::to_string(fd);
  fs::path target = fs::read_symlink(link, error);
  if (!error && target.is_absolute()) {
    *out = target.lexically_normal();
    return true;
  }
  const fs::path resolved = ResolveHostPath(path);
  struct stat named {};
  if (::stat(resolved.c_str(), &named) != 0) return false;
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
  *out = resolved;
  return true;
}

}  // namespace

KnowledgeStatusOr<std::string> ReadIngestSourceFile(const std::string& path,
                                                    const IngestPathRules& rules, int64_t max_bytes,
                                                    bool read_content) {
  using Result = KnowledgeStatusOr<std::string>;
  // Non-blocking, so naming a FIFO cannot hang the ingest in open().
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) {
      return Result::Fail(NotReadable(path));
    }
    return Result::Fail(NotFound("cannot open file: " + path));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return Result::Fail(NotReadable(path));
  }
  fs::path real;
  if (!OpenedPath(fd.get(), opened, path, &real) || !IngestPathAllowed(real, rules)) {
    return Result::Fail(NotReadable(path));
  }
  if (max_bytes >= 0 && opened.st_size > max_bytes) {
    return Result::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kResourceExhausted, "document too large", false));
  }
  std::string bytes;
  if (!read_content) return Result::Ok(std::move(bytes));
  bytes.reserve(static_cast<size_t>(opened.st_size));
  char piece[kReadPiece];
  while (true) {
    const ssize_t got = ::read(fd.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Result::Fail(NotFound("cannot open file: " + path));
    if (got == 0) break;
    bytes.append(piece, static_cast<size_t>(got));
    if (max_bytes >= 0 && bytes.size() > static_cast<uint64_t>(max_bytes)) {
      return Result::Fail(KnowledgeError::Make(KnowledgeErrorCode::kResourceExhausted,
                                               "document too large", false));
    }
  }
  return Result::Ok(std::move(bytes));
}

KnowledgeStatusOr<void> CheckIngestSourceFile(const std::string& path,
                                              const IngestPathRules& rules) {
  KnowledgeStatusOr<std::string> probe = ReadIngestSourceFile(path, rules, -1, false);
  if (!probe.ok()) return KnowledgeStatusOr<void>::Fail(std::move(probe.error));
  return {};
}

}  // namespace vexa::modules::knowledge
