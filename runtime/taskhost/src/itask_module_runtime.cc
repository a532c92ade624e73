/*
 * Runs one nested task from a package's library and turns its outcome into an ExecutionResult. Run
 * opens the library through the module manager, resolves the factory and destroyer, then calls
 * init, an optional interrupt, execute and get_progress in that order. A guard destroys the task
 * on every way out after its creation. The task's output comes back through a fixed buffer, which
 * is parsed once execute has returned.
 */
#include "src/itask_module_runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <vector>

#include "src/json_path.h"
#include "src/native_dll_runtime.h"
#include "trellan/itask.h"

namespace urt {

namespace {

using CreateFn = ITask* (*)();
using DestroyFn = void (*)(ITask*);

// Reported progress stops here: a task at 40 is passed on as 40 "running", one at 100 as 99
// "finalizing", and 0 or less is not reported.
constexpr int32_t kProgressCap = 99;
constexpr int32_t kProgressComplete = 100;

// Whether the exception being handled is a TaskInterruptedException by its
// type name: a module built apart throws its own class of that name, which
// need not share this module's type identity.
bool HandlingInterruptedByName() {
  // Gives a type only while an exception is being handled, so this has to be called from inside a
  // catch block.
  const std::type_info* current = abi::__cxa_current_exception_type();
  return current != nullptr &&
         std::strcmp(current->name(), typeid(TaskInterruptedException).name()) == 0;
}

// Destroys the nested task when the run leaves by any path, exceptions
// included: the task must not outlive its run (or its library).
class TaskGuard {
 public:
  TaskGuard(ITask* task, DestroyFn destroy) : task_(task), destroy_(destroy) {}
  ~TaskGuard() { destroy_(task_); }
  // A copy would destroy the same task twice.
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ITask* get() const { return task_; }

 private:
  ITask* task_;
  DestroyFn destroy_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ItaskModuleRuntime::ItaskModuleRuntime(RuntimeOptions options) : options_(std::move(options)) {}

std::string ItaskModuleRuntime::LibraryPath(const CapManifest& manifest,
                                            const ExecutionContext& context) {
  return JoinRuntimePath(manifest, context, "library");
}

std::string ItaskModuleRuntime::DependencyDir(const CapManifest& manifest,
                                              const ExecutionContext& context) {
  std::string dir = JoinRuntimePath(manifest, context, "deps_dir");
  return dir.empty() ? NativeDepsUnderRoot(context) : dir;
}

std::pair<std::string, std::string> ItaskModuleRuntime::ExportNames(const CapManifest& manifest) {
  std::pair<std::string, std::string> names{"create_task", "destroy_task"};
  // Each name falls back on its own: exports holding only "create": "mk" gives "mk" and
  // "destroy_task".
  if (const Json* exports = FindObject(manifest.runtime, {"exports"})) {
    names.first = FindString(*exports, {"create"}).value_or(names.first);
    names.second = FindString(*exports, {"destroy"}).value_or(names.second);
  }
  return names;
}

ExecutionResult ItaskModuleRuntime::Run(const CapManifest& manifest,
                                        const ExecutionContext& context) {
  ExecutionResult result;
  const std::string library = LibraryPath(manifest, context);
  // The path is part of the key, so the same capability and version installed elsewhere gets its
  // own entry.
  const std::string key = manifest.capability_id + "@" + manifest.version + ":itask:" + library;
  // The handle is declared before the task guard. Locals go in reverse order, so the destroyer,
  // which is code in that library, runs while the handle still exists.
  ModuleManager::ModuleHandle module = OpenPackageLibrary(
      modules_, library, key, "itask module library not found",
      [&] { return DependencyDir(manifest, context); }, result);
  if (module == nullptr) return result;
  const auto [create_name, destroy_name] = ExportNames(manifest);
  auto create = reinterpret_cast<CreateFn>(ModuleManager::Resolve(module, create_name.c_str()));
  auto destroy = reinterpret_cast<DestroyFn>(ModuleManager::Resolve(module, destroy_name.c_str()));
  // Both exports are checked before anything is created, since a task without a destroyer could
  // not be released.
  if (create == nullptr || destroy == nullptr) {
    result.message = "create_task/destroy_task exports missing";
    return result;
  }
  ITask* created = create();
  if (created == nullptr) {
    result.message = "create_task returned null";
    return result;
  }
  // Set up before init so that a failed init also destroys the task.
  TaskGuard task(created, destroy);

  const auto started = std::chrono::steady_clock::now();
  // A named local, because init gets a bare pointer and the text then stays valid through execute.
  const std::string config = context.request.dump();
  if (!task.get()->init(config.c_str())) {
    result.message = "nested itask init failed";
    return result;
  }

  // execute receives no length, so kTaskOutBufferSize is the limit that both sides must share.
  std::vector<char> out(static_cast<size_t>(kTaskOutBufferSize), '\0');
  try {
    // The flag is read once, before the run. execute is called even then, and only an exception
    // from it is reported as an interruption.
    if (context.cancelled && context.cancelled->load()) task.get()->interrupt();
    const int32_t rc = task.get()->execute(out.data());
    if (context.on_progress) {
      // Read once, after execute has returned. The success fields are set after this block, so an
      // exception thrown here leaves the run unsuccessful.
      const int32_t progress = task.get()->get_progress();
      if (progress > 0) {
        context.on_progress(std::min(progress, kProgressCap),
                            progress < kProgressComplete ? "running" : "finalizing");
      }
    }
    result.duration_sec = SecondsSince(started);
    result.exit_code = rc;
    result.success = rc == 0;
  } catch (const TaskInterruptedException&) {
    result.message = "nested itask interrupted";
    return result;
  } catch (const std::exception& e) {
    result.message = HandlingInterruptedByName()
                         ? "nested itask interrupted"
                         : std::string("nested itask exception: ") + e.what();
    return result;
  } catch (...) {
    // Other exceptions that do not derive from std::exception leave Run, and the guard still
    // destroys the task on the way.
    if (!HandlingInterruptedByName()) throw;
    result.message = "nested itask interrupted";
    return result;
  }

  // The length is bounded by the buffer, so output without a terminating zero is not read past its
  // end.
  result.stdout = std::string(out.data(), strnlen(out.data(), out.size()));
  // Also done for a non-zero return code, so a failed task keeps its output and parsed result.
  if (!result.stdout.empty()) result.result = ParseLibraryOutput(result.stdout);
  if (!result.success && result.message.empty()) result.message = "nested itask execute failed";
  return result;
}

}  // namespace urt
