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

constexpr uint32_t kMinContextTokens = 512;
constexpr uint64_t kBytesPerMiB = 1024ull * 1024ull;
// The key/value memory and scratch a context needs per token, estimated.
constexpr uint64_t kBytesPerContextToken = 160ull * 1024ull;
constexpr int32_t kMaxHeadroomPct = 50;
constexpr int64_t kMsPerSecond = 1000;

// The kB figure of a meminfo line "<key>:   <number> kB", in bytes.
std::optional<uint64_t> MemInfoBytes(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = line.substr(key.size() + 1);
  const std::size_t digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(digits);
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
  return kib * 1024;
}

}  // namespace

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
  if (!std::filesystem::path(path).is_absolute() && !config.model_root.empty()) {
    return (std::filesystem::path(config.model_root) / path).string();
  }
  return path;
}

uint32_t ContextLengthFor(const LlamaCppConfig& config, const ModelManifest& manifest) {
  uint32_t length = kMinContextTokens;
  if (config.n_ctx > 0) length = std::max(length, static_cast<uint32_t>(config.n_ctx));
  if (manifest.context_length > 0) {
    length = std::max(length, static_cast<uint32_t>(manifest.context_length));
  }
  return length;
}

int32_t ThreadCountFor(const LlamaCppConfig& config) {
  if (config.n_threads >= 1) return config.n_threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned capped = std::min<unsigned>(hardware, std::numeric_limits<int32_t>::max());
  return std::max(1, static_cast<int32_t>(capped));
}

LlmError CheckRamReservation(const LlamaCppConfig& config, const std::string& path,
                             uint32_t context_tokens, const std::string& meminfo_path) {
  const std::optional<PhysicalMemory> memory = ReadPhysicalMemory(meminfo_path);
  if (!memory) return {};
  std::error_code ec;
  const uint64_t file = std::filesystem::file_size(path, ec);
  if (ec) return LoadFailed("gguf size query failed: " + path);

  const uint64_t reserve =
      static_cast<uint64_t>(std::max(0, config.extra_reserve_mb)) * kBytesPerMiB;
  const uint64_t tokens = std::max(kMinContextTokens, context_tokens);
  const uint64_t need = file + reserve + tokens * kBytesPerContextToken;
  uint64_t headroom = 0;
  if (config.ram_headroom_pct >= 1) {
    // total * pct / 100 without the product overflowing.
    const auto pct = static_cast<uint64_t>(std::min(config.ram_headroom_pct, kMaxHeadroomPct));
    headroom = memory->total_bytes / 100 * pct + memory->total_bytes % 100 * pct / 100;
  }
  if (memory->available_bytes >= need + headroom) return {};
  return LlmError::Make(
      LlmErrorCode::RESOURCE_EXHAUSTED,
      "LLM_MEMORY_RESERVATION_FAILED avail_mb=" + std::to_string(memory->available_bytes >> 20) +
          " need_mb=" + std::to_string(need >> 20) + " headroom_mb=" +
          std::to_string(headroom >> 20) + " file_mb=" + std::to_string(file >> 20),
      true);
}

LoadCircuitBreaker& LoadCircuitBreaker::Shared() {
  static LoadCircuitBreaker breaker;
  return breaker;
}

bool LoadCircuitBreaker::IsOpen(const LlamaCppConfig& config, std::string* message) {
  if (!config.circuit_enabled) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = SteadyNowMs();
  if (now >= open_until_ms_) return false;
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
  if (failures_ < std::numeric_limits<int32_t>::max()) ++failures_;
  const int32_t threshold = std::max(1, config.circuit_threshold);
  spdlog::warn("LlamaCppEngine: load failure #{}/{} ({})", failures_, threshold, result.message);
  if (failures_ < threshold) return;
  const int32_t open_sec = std::max(1, config.circuit_open_sec);
  open_until_ms_ = SteadyNowMs() + int64_t{open_sec} * kMsPerSecond;
  spdlog::error("LlamaCppEngine: load circuit OPEN for {}s after {} failures", open_sec, failures_);
}

void LoadCircuitBreaker::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = 0;
  open_until_ms_ = 0;
}

}  // namespace vexa::modules::llm
