// The guards around a GGUF load of the llama.cpp engine: where the file is,
// whether the machine has the memory for it, and the process-wide circuit
// that stops loading for a while after repeated failures.
#ifndef VEXA_MODULES_LLM_SRC_LLAMA_LOAD_GUARDS_H_
#define VEXA_MODULES_LLM_SRC_LLAMA_LOAD_GUARDS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

// A failed load: code 4, not retryable.
LlmError LoadFailed(std::string message);

// Where the kernel reports physical memory.
inline constexpr const char* kProcMemInfoPath = "/proc/meminfo";

struct PhysicalMemory {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

// "MemTotal" and "MemAvailable" of a meminfo file (kB, times 1024). Nothing
// when the file cannot be read or lacks either line. A memory limit of the
// process's cgroup is not seen here; see ReadCgroupMemory.
std::optional<PhysicalMemory> ReadPhysicalMemory(const std::string& meminfo_path);

// Where the process's cgroup memory limits are read: the process's cgroup
// list and the mount point of the cgroup file systems. Empty paths: none.
struct CgroupPaths {
  std::string self_cgroup;
  std::string root;
};
inline CgroupPaths SystemCgroupPaths() { return {"/proc/self/cgroup", "/sys/fs/cgroup"}; }

// The tightest cgroup memory limit over the process's cgroup and its
// ancestors, with what is left under it: cgroup v2 ("memory.max",
// "memory.current") under the unified hierarchy, and v1
// ("memory.limit_in_bytes", "memory.usage_in_bytes") under "memory/". The
// inactive file cache ("inactive_file", v1 "total_inactive_file" of
// "memory.stat") counts as free, as the kernel reclaims it first. Nothing
// when no limit is set or none can be read.
std::optional<PhysicalMemory> ReadCgroupMemory(const CgroupPaths& paths);

// The figures of `meminfo_path` narrowed by the cgroup limit: the smaller
// total and the smaller available. Nothing when meminfo cannot be read.
std::optional<PhysicalMemory> ReadUsableMemory(const std::string& meminfo_path,
                                               const CgroupPaths& cgroup);

// The GGUF file of a manifest: its artifact path, else the configured path
// of its model id, else empty; a relative path is taken under `model_root`
// when that is set.
std::string ResolveGgufPath(const LlamaCppConfig& config, const ModelManifest& manifest);

// The context length a model is loaded with: at least 512 and the
// configured n_ctx, the manifest's context_length when that is larger.
uint32_t ContextLengthFor(const LlamaCppConfig& config, const ModelManifest& manifest);

// The thread count of every context: `n_threads` when positive, else the
// hardware thread count, at least 1.
int32_t ThreadCountFor(const LlamaCppConfig& config);

// Whether the memory reported in `meminfo_path`, narrowed by the process's
// cgroup limit, holds the file at `path`, a fixed reserve and 160 KiB per
// context token, on top of the configured headroom. Passes at once when
// meminfo cannot be read; code 4 when the file cannot be sized; code 6
// (retryable) when memory is short.
LlmError CheckRamReservation(const LlamaCppConfig& config, const std::string& path,
                             uint32_t context_tokens, const std::string& meminfo_path,
                             const CgroupPaths& cgroup = {});

// Consecutive failed loads of every llama.cpp engine of the process. After
// the configured number of failures the circuit stays open for the
// configured time; the count survives that time, so the next failure opens
// it again at once, and one successful load closes it and clears the count.
// Engines with `circuit_enabled` false neither consult nor feed it.
class LoadCircuitBreaker {
 public:
  // The one breaker of the process.
  static LoadCircuitBreaker& Shared();

  // True, with "LLM load circuit OPEN; retry in <s>s" in *message, while the
  // circuit is open and `config` has the circuit enabled.
  bool IsOpen(const LlamaCppConfig& config, std::string* message);
  // Counts one load result; call only when `config` has the circuit enabled.
  void Record(const LlamaCppConfig& config, const LlmError& result);
  // Back to closed with no failures counted. Tests only: nothing else resets
  // process-wide state.
  void ResetForTesting();

 private:
  std::mutex mu_;
  int32_t failures_ = 0;
  int64_t open_until_ms_ = 0;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLAMA_LOAD_GUARDS_H_
