// The task interface that the worker drives through create_task/destroy_task.
//
// This header is the contract between separately built modules: the worker,
// this plug-in and any nested task module a package ships. Every party must
// compile this same header with the same compiler family, so the order of the
// virtual operations below is part of the binary interface. Do not reorder,
// insert or remove operations.
#ifndef TRELLAN_ITASK_H_
#define TRELLAN_ITASK_H_

#include <cstdint>
#include <exception>

// Size of every answer buffer handed to handle() and execute(): at most
// kTaskOutBufferSize - 1 bytes of text followed by zero bytes.
inline constexpr int kTaskOutBufferSize = 65536;

// The three texts that ITask::info() hands out. Each points at a constant,
// NUL-terminated string that lives as long as the module is loaded.
struct TaskInfo {
  const char* version;
  const char* detail;
  const char* meta_json;
};

// Thrown by code running inside a request (for example a nested task module)
// to abandon that request. The task catches it by this exact class name
// (libstdc++ matches exception types across modules by their mangled name),
// so a module built apart must use a class of this name. Handlers catch it
// before std::exception.
class TaskInterruptedException : public std::exception {
 public:
  const char* what() const noexcept override { return "task interrupted"; }
};

class ITask {
 public:
  virtual ~ITask() = default;

  virtual const char* name() = 0;
  virtual const char* description() = 0;
  virtual int32_t interface_version() = 0;
  // Writes a 64-bit value into *out when out is not null; returns 0.
  virtual int32_t query_u64(uint64_t* out) = 0;
  // Answers one request (a JSON text or an action URI). out is a buffer of
  // kTaskOutBufferSize bytes or null (no answer wanted). Returns 0 on
  // success, the failed run's code, -404 for an unsupported text, -1 for an
  // internal error and 1 when the request was interrupted.
  virtual int32_t handle(const char* request, char* out) = 0;
  // Configures the task; keeps the job parameters for execute().
  virtual bool init(const char* config) = 0;
  // Runs the job parameters kept by init(); returns as handle() does.
  virtual int32_t execute(char* out) = 0;
  // Safe to call from another thread while a request runs.
  virtual int32_t get_progress() = 0;
  // Safe to call from another thread while a request runs; sticky.
  virtual void interrupt() = 0;
  virtual int32_t feature_flags() = 0;
  // Fills *out when out is not null.
  virtual void info(TaskInfo* out) = 0;
};

extern "C" {
// Creates one task; null when memory runs out. The caller owns the task
// until it hands it to destroy_task.
ITask* create_task();
// Destroys a task made by create_task of the same module; null is ignored.
void destroy_task(ITask* task);
}

#endif  // TRELLAN_ITASK_H_
