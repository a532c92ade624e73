/*
 * Creates a new folder for each run at root/order/job/ticks, where the last element is a time
 * stamp. The order id is first made into a single folder name. The file system decides who owns a
 * folder, so concurrent runs need no lock.
 */
#include "src/job_workspace.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace urt {

namespace fs = std::filesystem;

namespace {

// Attempts at a fresh last element before giving up; each takes a later tick.
constexpr int kMaxFolderAttempts = 1000;

// Separators would add path levels, and a zero byte would cut the name short in system calls.
bool IsReplacedInFolderName(char c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '\0':
      return true;
    default:
      return false;
  }
}

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

int64_t SystemTicks100ns() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Different ids can share a name: "a/b" and "a:b" both give "a_b". "." and ".." become "_" and
// "__", as they would otherwise name the current or parent folder.
std::string SafeOrderFolderName(const std::string& order_id) {
  if (order_id.empty()) return "order";
  if (order_id == "." || order_id == "..") return std::string(order_id.size(), '_');
  std::string name = order_id;
  for (char& c : name) {
    if (IsReplacedInFolderName(c)) c = '_';
  }
  return name;
}

JobWorkspace::JobWorkspace(std::string root) : root_(std::move(root)) {}

std::string JobWorkspace::CreateJobDir(const std::string& request_root, const std::string& order_id,
                                       int64_t job_id, std::string* error) const {
  const std::string& base = request_root.empty() ? root_ : request_root;
  if (base.empty()) {
    SetError(error, "workspace root not configured");
    return {};
  }
  const fs::path job_dir = fs::path(base) / SafeOrderFolderName(order_id) / std::to_string(job_id);
  std::error_code ec;
  fs::create_directories(job_dir, ec);
  // Existing folders are no error, so ec is tested and not the return value.
  if (ec) {
    SetError(error, "create workspace failed: " + ec.message());
    return {};
  }
  int64_t ticks = SystemTicks100ns();
  for (int attempt = 0; attempt < kMaxFolderAttempts; ++attempt) {
    const fs::path folder = job_dir / std::to_string(ticks);
    // True only for the caller that made the folder; false without an error means it already
    // existed.
    if (fs::create_directory(folder, ec)) return folder.string();
    if (ec) {
      SetError(error, "create workspace failed: " + ec.message());
      return {};
    }
    // Someone made this folder already (a run within the same tick).
    ticks = std::max(ticks + 1, SystemTicks100ns());
  }
  // ec is clear after the last attempt, so the reason is built by hand.
  SetError(error,
           "create workspace failed: " + std::make_error_code(std::errc::file_exists).message());
  return {};
}

}  // namespace urt
