// Fixtures of the library runtimes' tests: the load log that the package
// libraries of tests/child append to, and package folders holding them.
#ifndef TRELLAN_TESTS_LIBRARY_SUPPORT_H_
#define TRELLAN_TESTS_LIBRARY_SUPPORT_H_

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "trellan/itask.h"

namespace trellan_test {

// Points URT_TEST_LOAD_LOG at a fresh file for the fixture's lifetime.
class LoadLog {
 public:
  LoadLog() : path_(dir_.path() / "load.log") { ::setenv("URT_TEST_LOAD_LOG", path_.c_str(), 1); }
  ~LoadLog() { ::unsetenv("URT_TEST_LOAD_LOG"); }
  LoadLog(const LoadLog&) = delete;
  LoadLog& operator=(const LoadLog&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  long Count(const std::string& line) const {
    const std::vector<std::string> lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }

 private:
  TempDir dir_;
  fs::path path_;
};

// Copies a built library into a package folder under a chosen name.
inline fs::path InstallLibrary(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

// A library of task modules opened the way the worker opens libTrellan.so.
class TaskLibrary {
 public:
  explicit TaskLibrary(const char* path) {
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    create_ = reinterpret_cast<ITask* (*)()>(::dlsym(handle_, "create_task"));
    destroy_ = reinterpret_cast<void (*)(ITask*)>(::dlsym(handle_, "destroy_task"));
  }
  ~TaskLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  TaskLibrary(const TaskLibrary&) = delete;
  TaskLibrary& operator=(const TaskLibrary&) = delete;

  bool ok() const { return create_ != nullptr && destroy_ != nullptr; }
  ITask* Create() const { return create_(); }
  void Destroy(ITask* task) const { destroy_(task); }

 private:
  void* handle_ = nullptr;
  ITask* (*create_)() = nullptr;
  void (*destroy_)(ITask*) = nullptr;
};

}  // namespace trellan_test

#endif  // TRELLAN_TESTS_LIBRARY_SUPPORT_H_
