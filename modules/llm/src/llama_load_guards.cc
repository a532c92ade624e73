// Path resolution, the memory reservation check and the load circuit
// breaker of the llama.cpp engine.
#include "src/llama_load_guards.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace vexa::modules::llm {

namespace {

// Used twice: as the shortest length ContextLengthFor gives and as the smallest token count
// CheckRamReservation prices. At 160 KiB a token, 512 tokens come to 80 MiB, the least a context
// adds to the estimate.
constexpr uint32_t kMinContextTokens = 512;
constexpr uint64_t kBytesPerMiB = 1024ull * 1024ull;
// The key/value memory and scratch a context needs per token, estimated.
constexpr uint64_t kBytesPerContextToken = 160ull * 1024ull;
// A larger configured percentage is cut to this, so 80 counts as 50 and the headroom is at most
// half of the total.
constexpr int32_t kMaxHeadroomPct = 50;
constexpr int64_t kMsPerSecond = 1000;

// The kB figure of a meminfo line "<key>:   <number> kB", in bytes.
std::optional<uint64_t> MemInfoBytes(std::string_view line, std::string_view key) {
  // The size test comes before the index, so line[key.size()] stays in range. Asking for the colon
  // keeps a key from matching a longer name that starts the same way.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = line.substr(key.size() + 1);
  const std::size_t digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(digits);
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  // from_chars stops at the first byte that is no digit, so the " kB" after the number is left
  // unread and the unit is not checked.
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  // A figure whose product with 1024 would wrap is dropped here; wrapped, it would pass for a
  // small amount of memory.
  if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
  return kib * 1024;
}

// The whole first line of a file as a number; nothing for "max", for text
// that is not a number, or when the file cannot be read.
std::optional<uint64_t> ReadNumberFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "12x" gives nothing. A value too large for 64 bits
  // gives nothing too, which NarrowByFolder takes as no limit in that folder.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of the line "<key> <number>" of a memory.stat file; 0 when absent.
uint64_t ReadStatValue(const std::filesystem::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view view(line);
    // The space after the key is required, so a longer key with the same beginning is passed over;
    // the size test keeps that index in range.
    if (view.size() <= key.size() || !view.starts_with(key) || view[key.size()] != ' ') continue;
    const std::string_view digits = view.substr(key.size() + 1);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A matching line whose number does not parse does not end the search; the loop goes on to the
    // next line.
    if (ec == std::errc()) return value;
  }
  return 0;
}

// The file names of one cgroup version's memory controller.
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* inactive_key;
};
constexpr CgroupFiles kCgroupV2Files = {"memory.max", "memory.current", "inactive_file"};
constexpr CgroupFiles kCgroupV1Files = {"memory.limit_in_bytes", "memory.usage_in_bytes",
                                        "total_inactive_file"};

// Narrows `tightest` by the limit of one cgroup folder, when it has one.
void NarrowByFolder(const std::filesystem::path& folder, const CgroupFiles& files,
                    std::optional<PhysicalMemory>& tightest) {
  const std::optional<uint64_t> limit = ReadNumberFile(folder / files.limit);
  if (!limit) return;
  // A usage that cannot be read counts as 0, which leaves the whole limit as available.
  const uint64_t usage = ReadNumberFile(folder / files.usage).value_or(0);
  const uint64_t inactive = ReadStatValue(folder / "memory.stat", files.inactive_key);
  // Both subtractions stop at 0, as unsigned values would wrap to huge ones. The figures come from
  // separate reads, so the inactive cache can exceed the usage. With limit 1000, usage 700 and
  // inactive 200, used is 500 and 500 are left.
  const uint64_t used = usage > inactive ? usage - inactive : 0;
  const uint64_t left = *limit > used ? *limit - used : 0;
  if (!tightest) {
    tightest = PhysicalMemory{*limit, left};
    return;
  }
  // The two minima are taken separately and may come from different folders: a parent with limit 8
  // and 1 left and a child with limit 4 and 3 left give total 4, available 1.
  tightest->total_bytes = std::min(tightest->total_bytes, *limit);
  tightest->available_bytes = std::min(tightest->available_bytes, left);
}

// Narrows `tightest` by every limit from the hierarchy's `top` down to the
// process's cgroup `path` in it. Folders that do not exist (a container sees
// its own cgroup as the top) and files without a number ("max") add nothing.
void NarrowByHierarchy(const std::filesystem::path& top, const std::string& path,
                       const CgroupFiles& files, std::optional<PhysicalMemory>& tightest) {
  std::filesystem::path folder = top;
  NarrowByFolder(folder, files, tightest);
  // relative_path drops the leading slash; appending an absolute part would replace `folder`
  // instead of extending it. For "/a/b" the folders read are top, top/a and top/a/b; for "/" it is
  // top alone.
  for (const auto& part : std::filesystem::path(path).relative_path()) {
    // The limits gathered up to this point stay in `tightest`.
    if (part == "..") return;  // never outside the hierarchy
    folder /= part;
    NarrowByFolder(folder, files, tightest);
  }
}

// "<id>:<controllers>:<path>" of /proc/self/cgroup.
struct CgroupLine {
  std::string controllers;
  std::string path;
};

std::optional<CgroupLine> SplitCgroupLine(const std::string& line) {
  const std::size_t first = line.find(':');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // Only the first two colons split the line, so a path may hold more of them. "0::/a" gives empty
  // controllers and the path "/a".
  return CgroupLine{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

bool HasController(const std::string& controllers, std::string_view name) {
  std::string_view rest(controllers);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Whole names are compared, so "memory" is found in "cpu,memory" but not in "cpu,memoryx". For
    // the last name `comma` is npos and substr takes all that is left.
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<PhysicalMemory> ReadCgroupMemory(const CgroupPaths& paths) {
  // CheckRamReservation passes empty paths by default; its check then rests on meminfo alone.
  if (paths.self_cgroup.empty() || paths.root.empty()) return std::nullopt;
  std::ifstream in(paths.self_cgroup);
  if (!in) return std::nullopt;
  const std::filesystem::path root(paths.root);
  std::optional<PhysicalMemory> tightest;
  std::string line;
  while (std::getline(in, line)) {
    const std::optional<CgroupLine> entry = SplitCgroupLine(line);
    if (!entry) continue;
    // An entry with no controllers belongs to the v2 hierarchy. On a host that mounts both
    // versions, the v2 and v1 entries narrow the same `tightest`.
    if (entry->controllers.empty()) {
      NarrowByHierarchy(root, entry->path, kCgroupV2Files, tightest);
    } else if (HasController(entry->controllers, "memory")) {
      NarrowByHierarchy(root / "memory", entry->path, kCgroupV1Files, tightest);
    }
  }
  return tightest;
}

std::optional<PhysicalMemory> ReadUsableMemory(const std::string& meminfo_path,
                                               const CgroupPaths& cgroup) {
  std::optional<PhysicalMemory> memory = ReadPhysicalMemory(meminfo_path);
  if (!memory) return std::nullopt;
  // A v1 cgroup without a limit reports a number near 2^63: min keeps meminfo.
  if (const std::optional<PhysicalMemory> limited = ReadCgroupMemory(cgroup)) {
    memory->total_bytes = std::min(memory->total_bytes, limited->total_bytes);
    memory->available_bytes = std::min(memory->available_bytes, limited->available_bytes);
  }
  return memory;
}

LlmError LoadFailed(std::string message) {
  return LlmError::Make(LlmErrorCode::LOAD_FAILED, std::move(message), false);
}

std::optional<PhysicalMemory> ReadPhysicalMemory(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  if (!in) return std::nullopt;
  std::optional<uint64_t> total;
  std::optional<uint64_t> available;
  std::string line;
  while (std::getline(in, line)) {
    // The first figure found for a key is kept, and later lines cannot replace it.
    if (!total) total = MemInfoBytes(line, "MemTotal");
    if (!available) available = MemInfoBytes(line, "MemAvailable");
  }
  if (!total || !available) return std::nullopt;
  return PhysicalMemory{*total, *available};
}

std::string ResolveGgufPath(const LlamaCppConfig& config, const ModelManifest& manifest) {
  std::string path = manifest.artifact_path;
  if (path.empty()) {
    const auto it = config.models.find(manifest.model_id);
    if (it == config.models.end()) return "";
    path = it->second;
  }
  // A relative path without a `model_root` is returned as it stands, so the file system takes it
  // from the working directory. Whether the file exists is not checked here.
  if (!std::filesystem::path(path).is_absolute() && !config.model_root.empty()) {
    return (std::filesystem::path(config.model_root) / path).string();
  }
  return path;
}

uint32_t ContextLengthFor(const LlamaCppConfig& config, const ModelManifest& manifest) {
  uint32_t length = kMinContextTokens;
  // The sign is tested before the cast, as a negative number turned into uint32_t would be huge
  // and win the max. An n_ctx of 4096 and a manifest length of 8192 give 8192; with neither set
  // the result is 512.
  if (config.n_ctx > 0) length = std::max(length, static_cast<uint32_t>(config.n_ctx));
  if (manifest.context_length > 0) {
    length = std::max(length, static_cast<uint32_t>(manifest.context_length));
  }
  return length;
}

int32_t ThreadCountFor(const LlamaCppConfig& config) {
  if (config.n_threads >= 1) return config.n_threads;
  // The library may report 0 when the count is unknown; the max below turns that into 1. The cap
  // comes before the cast so that the result cannot turn negative.
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned capped = std::min<unsigned>(hardware, std::numeric_limits<int32_t>::max());
  return std::max(1, static_cast<int32_t>(capped));
}

LlmError CheckRamReservation(const LlamaCppConfig& config, const std::string& path,
                             uint32_t context_tokens, const std::string& meminfo_path,
                             const CgroupPaths& cgroup) {
  const std::optional<PhysicalMemory> memory = ReadUsableMemory(meminfo_path, cgroup);
  if (!memory) return {};
  std::error_code ec;
  // The overload with an error code is used so that a missing file becomes a LoadFailed result
  // instead of an exception.
  const uint64_t file = std::filesystem::file_size(path, ec);
  if (ec) return LoadFailed("gguf size query failed: " + path);

  const uint64_t reserve =
      static_cast<uint64_t>(std::max(0, config.extra_reserve_mb)) * kBytesPerMiB;
  const uint64_t tokens = std::max(kMinContextTokens, context_tokens);
  // A 4096 MiB file, no extra reserve and 8192 tokens need 4096 + 1280 = 5376 MiB. With 10 percent
  // headroom on a 16384 MiB total, about 7014 MiB must be available.
  const uint64_t need = file + reserve + tokens * kBytesPerContextToken;
  uint64_t headroom = 0;
  if (config.ram_headroom_pct >= 1) {
    // total * pct / 100 without the product overflowing.
    const auto pct = static_cast<uint64_t>(std::min(config.ram_headroom_pct, kMaxHeadroomPct));
    // The hundreds and the remainder are scaled apart: a total of 1050 at 10 percent gives 10 * 10
    // + 50 * 10 / 100 = 105.
    headroom = memory->total_bytes / 100 * pct + memory->total_bytes % 100 * pct / 100;
  }
  if (memory->available_bytes >= need + headroom) return {};
  // The shifts by 20 give whole MiB rounded down, so the figures can look sufficient when memory
  // is short by less than a few MiB.
  return LlmError::Make(
      LlmErrorCode::RESOURCE_EXHAUSTED,
      "LLM_MEMORY_RESERVATION_FAILED avail_mb=" + std::to_string(memory->available_bytes >> 20) +
          " need_mb=" + std::to_string(need >> 20) + " headroom_mb=" +
          std::to_string(headroom >> 20) + " file_mb=" + std::to_string(file >> 20),
      true);
}

LoadCircuitBreaker& LoadCircuitBreaker::Shared() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together.
  static LoadCircuitBreaker breaker;
  return breaker;
}

bool LoadCircuitBreaker::IsOpen(const LlamaCppConfig& config, std::string* message) {
  if (!config.circuit_enabled) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = SteadyNowMs();
  // No timer closes the circuit: it counts as closed once the clock reaches the stored time, while
  // `failures_` keeps its value. *message is left untouched on this path.
  if (now >= open_until_ms_) return false;
  // Rounds up, so an open circuit never reports 0s: 1 ms left gives 1 and 1500 ms give 2.
  const int64_t seconds = (open_until_ms_ - now + kMsPerSecond - 1) / kMsPerSecond;
  *message = "LLM load circuit OPEN; retry in " + std::to_string(seconds) + "s";
  return true;
}

void LoadCircuitBreaker::Record(const LlamaCppConfig& config, const LlmError& result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (result.ok()) {
    failures_ = 0;
    open_until_ms_ = 0;
    return;
  }
  // The count stops at the maximum, as signed overflow is undefined.
  if (failures_ < std::numeric_limits<int32_t>::max()) ++failures_;
  const int32_t threshold = std::max(1, config.circuit_threshold);
  spdlog::warn("LlamaCppEngine: load failure #{}/{} ({})", failures_, threshold, result.message);
  // With a threshold of 3, two failures leave the circuit closed and the third opens it. A fourth
  // after the pause makes the count 4, which opens it again. A threshold of 0 or less acts as 1.
  if (failures_ < threshold) return;
  const int32_t open_sec = std::max(1, config.circuit_open_sec);
  // The time runs from this failure, so a further one at or past the threshold starts it anew.
  // Widening before the product keeps a long configured time from overflowing 32 bits.
  open_until_ms_ = SteadyNowMs() + int64_t{open_sec} * kMsPerSecond;
  spdlog::error("LlamaCppEngine: load circuit OPEN for {}s after {} failures", open_sec, failures_);
}

void LoadCircuitBreaker::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = 0;
  open_until_ms_ = 0;
}

}  // namespace vexa::modules::llm
