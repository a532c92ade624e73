/*
 * Calls a package's C entry point inside the current process and turns its return code and two
 * text buffers into an ExecutionResult. Run finds the library path in the manifest, gets the
 * module through OpenPackageLibrary, resolves the export and makes the call. A failure before the
 * call returns early with a message and without timing or output. Loaded modules stay in modules_,
 * so later runs with the same key skip loading.
 */
#include "src/native_dll_runtime.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "src/json_path.h"
#include "trellan/urt_native.h"

namespace urt {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutSize = URT_NATIVE_OUT_SIZE;
constexpr size_t kErrSize = URT_NATIVE_ERR_SIZE;
constexpr const char* kDefaultExport = "urt_execute";

// Text of a buffer up to its first zero byte, never past its end.
std::string BufferText(const std::vector<char>& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace

std::string JoinPackagePath(const std::string& root, const std::string& text) {
  // Root "/p" with "lib/a.so" gives "/p/lib/a.so", while "/x/a.so" stays as it is. An empty text
  // gives "/p/", not an empty path.
  if (root.empty() || (!text.empty() && text.front() == '/')) return text;
  return root.back() == '/' ? root + text : root + "/" + text;
}

ModuleManager::ModuleHandle OpenPackageLibrary(ModuleManager& modules, const std::string& library,
                                               const std::string& key, const char* not_found,
                                               const std::function<std::string()>& dependency_dir,
                                               ExecutionResult& result) {
  // Tested before the cache, so a library whose file has gone is reported as not found even while
  // its module is still loaded.
  if (!PathExists(library)) {
    result.message = not_found;
    return nullptr;
  }
  if (ModuleManager::ModuleHandle cached = modules.Find(key)) return cached;
  std::string error;
  ModuleManager::ModuleHandle module = modules.Load(key, library, dependency_dir(), &error);
  if (module == nullptr) result.message = error;
  return module;
}

std::string JoinRuntimePath(const CapManifest& manifest, const ExecutionContext& context,
                            const char* key) {
  std::optional<std::string> text = FindString(manifest.runtime, {key});
  if (!text) return {};
  return JoinPackagePath(context.cap_root, *text);
}

std::string NativeDepsUnderRoot(const ExecutionContext& context) {
  const std::string native_deps = JoinPackagePath(context.cap_root, "native/deps");
  return PathExists(native_deps) ? native_deps : std::string();
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

Json ParseLibraryOutput(const std::string& text) {
  if (text.empty()) return Json::object();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // An unparsable answer is not an error: the text is kept under "raw" and success still depends
  // on the return code alone.
  if (parsed.is_discarded()) return Json{{"raw", text}};
  return parsed;
}

NativeDllRuntime::NativeDllRuntime(RuntimeOptions options) : options_(std::move(options)) {}

std::string NativeDllRuntime::LibraryPath(const CapManifest& manifest,
                                          const ExecutionContext& context) {
  std::string path = JoinRuntimePath(manifest, context, "library");
  if (path.empty()) path = JoinRuntimePath(manifest, context, "entry");
  return path;
}

std::string NativeDllRuntime::DependencyDir(const CapManifest& manifest,
                                            const ExecutionContext& context) {
  std::string dir = JoinRuntimePath(manifest, context, "deps_dir");
  // A configured folder is returned without an existence test; PreloadDependencies does nothing
  // when it is missing. The two default folders are tested here because the choice between them
  // depends on it.
  if (!dir.empty()) return dir;
  dir = NativeDepsUnderRoot(context);
  if (!dir.empty()) return dir;
  const std::string deps = JoinPackagePath(context.cap_root, "deps");
  return PathExists(deps) ? deps : std::string();
}

std::string NativeDllRuntime::ExportName(const CapManifest& manifest) {
  return FindString(manifest.runtime, {"export"}).value_or(kDefaultExport);
}

ExecutionResult NativeDllRuntime::Run(const CapManifest& manifest,
                                      const ExecutionContext& context) {
  ExecutionResult result;
  const std::string library = LibraryPath(manifest, context);
  const std::string key = manifest.capability_id + "@" + manifest.version + ":" + library;
  ModuleManager::ModuleHandle module = OpenPackageLibrary(
      modules_, library, key, "native library not found under cap_root",
      [&] { return DependencyDir(manifest, context); }, result);
  if (module == nullptr) return result;
  const std::string export_name = ExportName(manifest);
  // The symbol carries no type, so nothing here can check its signature: whatever name "export"
  // gives must be a function of type urt_execute_fn.
  auto entry =
      reinterpret_cast<urt_execute_fn>(ModuleManager::Resolve(module, export_name.c_str()));
  if (entry == nullptr) {
    result.message = "urt_execute export not found";
    return result;
  }

  // Fresh zero-filled buffers for each call: a library that writes nothing yields empty texts, and
  // concurrent runs do not share output.
  std::vector<char> out(kOutSize, '\0');
  std::vector<char> err(kErrSize, '\0');
  const std::string params = context.params.dump();
  // Started after loading, so the duration covers the entry call alone; the steady clock is not
  // moved by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  const int32_t rc =
      entry(context.action.c_str(), params.c_str(), out.data(), out.size(), err.data(), err.size());
  result.duration_sec =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  result.exit_code = rc;
  result.success = rc == 0;
  result.stderr = BufferText(err);
  result.stdout = BufferText(out);
  // Parsed whatever the return code, so a failing library can still deliver structured details.
  result.result = ParseLibraryOutput(result.stdout);
  if (!result.success && result.message.empty()) {
    result.message = result.stderr.empty() ? "urt_execute failed" : result.stderr;
  }
  return result;
}

}  // namespace urt
