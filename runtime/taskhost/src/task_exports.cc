// The library's only exports: the task factory and its destroyer.
#include <new>

#include "Trellan_export.h"
#include "src/trellan_task.h"

extern "C" TRELLAN_EXPORT ITask* create_task() {
  try {
    return new (std::nothrow) TrellanTask();
  } catch (...) {
    // The task's own members could not be allocated.
    return nullptr;
  }
}

extern "C" TRELLAN_EXPORT void destroy_task(ITask* task) { delete task; }
