// A nested task module for the task-module runtime's tests. Its mode is
// the "mode" in its init configuration (the request's input.params.mode):
//   echo (any other text)  execute writes {"config": <init text>,
//                          "interrupted": <interrupt called before execute>}
//   init_false             init returns false
//   init_throws            init throws std::runtime_error
//   fail                   execute returns 5
//   progress100/progress0  execute succeeds; get_progress reports 100 or 0
//   interrupt              execute throws TaskInterruptedException
//   boom                   execute throws std::runtime_error("boom")
//   int                    execute throws an int
// The library's load and every destroy_task ("destroy <mode>") go to the
// load log. Besides create_task/destroy_task it exports create_null, a
// factory that returns null.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "load_log.h"
#include "trellan/itask.h"

#define URT_TEST_EXPORT __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void ItaskLoaded() { urt_test_log_line("itask"); }

void PutText(char* out, const std::string& text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(kTaskOutBufferSize - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

class FixtureTask final : public ITask {
 public:
  const char* name() override { return "urt_test_itask"; }
  const char* description() override { return "test task module"; }
  int32_t interface_version() override { return 0x10000; }
  int32_t query_u64(uint64_t* out) override {
    if (out != nullptr) *out = 0;
    return 0;
  }
  int32_t handle(const char* /*request*/, char* /*out*/) override { return -404; }

  bool init(const char* config) override {
    config_ = config != nullptr ? config : "";
    char mode[32];
    urt_test_find_mode(config_.c_str(), mode, sizeof mode);
    mode_ = mode;
    if (mode_ == "init_false") return false;
    if (mode_ == "init_throws") throw std::runtime_error("init boom");
    return true;
  }

  int32_t execute(char* out) override {
    const bool interrupted_before = interrupted_;
    if (mode_ == "fail") return 5;
    if (mode_ == "progress100") progress_ = 100;
    if (mode_ == "progress100" || mode_ == "progress0") return 0;
    if (mode_ == "interrupt") throw TaskInterruptedException();
    if (mode_ == "boom") throw std::runtime_error("boom");
    if (mode_ == "int") throw 7;
    PutText(out, "{\"config\":" + config_ +
                     ",\"interrupted\":" + (interrupted_before ? "true" : "false") + "}");
    return 0;
  }

  int32_t get_progress() override { return progress_; }
  void interrupt() override { interrupted_ = true; }
  int32_t feature_flags() override { return 0; }
  void info(TaskInfo* out) override {
    if (out != nullptr) *out = TaskInfo{"1.0", "", "{}"};
  }

  const std::string& mode() const { return mode_; }

 private:
  std::string config_;
  std::string mode_;
  bool interrupted_ = false;
  int32_t progress_ = 0;
};

}  // namespace

extern "C" {

URT_TEST_EXPORT ITask* create_task() { return new FixtureTask(); }

URT_TEST_EXPORT void destroy_task(ITask* task) {
  auto* fixture = static_cast<FixtureTask*>(task);
  if (fixture == nullptr) return;
  urt_test_log_line(("destroy " + fixture->mode()).c_str());
  delete fixture;
}

URT_TEST_EXPORT ITask* create_null() { return nullptr; }

}  // extern "C"
