// The task base that turns the text interface of ITask into JSON requests,
// and the writer of the JSON result report that every answer takes.
#ifndef TRELLAN_SRC_JSON_A2A_TASK_BASE_H_
#define TRELLAN_SRC_JSON_A2A_TASK_BASE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trellan/itask.h"

class JsonA2ATaskBase : public ITask {
 public:
  using Json = nlohmann::json;

  // Longest text an answer buffer holds (the last byte stays zero).
  static constexpr size_t kMaxReportBytes = kTaskOutBufferSize - 1;

  JsonA2ATaskBase() = default;
  ~JsonA2ATaskBase() override = default;

  JsonA2ATaskBase(const JsonA2ATaskBase&) = delete;
  JsonA2ATaskBase& operator=(const JsonA2ATaskBase&) = delete;

  int32_t query_u64(uint64_t* out) override;
  int32_t handle(const char* request, char* out) override;
  bool init(const char* config) override;
  int32_t execute(char* out) override;
  int32_t get_progress() override;
  void interrupt() override;
  int32_t feature_flags() override;
  void info(TaskInfo* out) override;

  // Builds the full report of one request, redacts input and result, keeps
  // the text within kMaxReportBytes by a fixed ladder of fall-backs and
  // copies it into out. A null out means nothing is written.
  static void write_report(char* out, int32_t code, bool success, const std::string& message,
                           const Json& request, double duration_sec, const Json& result);

  // Hides sensitive values and cuts long strings of value in place; depth
  // is 0 for the top value. Anything more than 12 levels down is left alone.
  static void redact_json(Json& value, int32_t depth);

  // Compact text with sorted keys and invalid UTF-8 replaced; a fixed
  // failure text when serialisation fails.
  static std::string dump_report(const Json& report);

  // The short report of an exception that escaped a request.
  static void write_exception_report(char* out, const std::string& message);

  // Copies at most kMaxReportBytes of text into out and zero-fills the rest
  // of the buffer, its last byte included. A null out is ignored.
  static void write_text(char* out, std::string_view text);

  // What dump_report answers when serialisation fails.
  static constexpr std::string_view kDumpFallbackText =
      "{\"version\":\"1.0\",\"code\":-1,\"context\":{\"execution\":{\"success\":false,"
      "\"message\":\"json dump failed\"}},\"result\":{}}";

 protected:
  // Applies a parsed configuration; the base accepts everything.
  virtual bool on_load_config(const Json& config, std::string& error);
  // Answers one JSON request into out (may be null).
  virtual int32_t on_handle_json_request(const Json& request, char* out) = 0;
  // Turns a non-JSON request text into a request; the base understands none.
  virtual bool parse_action_uri(const std::string& request_text, Json& request);

  void set_progress(int32_t percent) { progress_.store(percent, std::memory_order_relaxed); }

  // The interrupted flag as a shared pointer that does not own it, for the
  // runs of this task (the task outlives every run).
  std::shared_ptr<std::atomic<bool>> interrupted_flag() {
    return std::shared_ptr<std::atomic<bool>>(&interrupted_, [](std::atomic<bool>*) {});
  }

 private:
  std::atomic<bool> interrupted_{false};
  std::atomic<int32_t> progress_{0};
  std::string job_params_;
};

#endif  // TRELLAN_SRC_JSON_A2A_TASK_BASE_H_
