// The standard-output line protocol of package children: progress, log and
// event lines ("# VEXA_PROGRESS ", "# VEXA_LOG ", "# VEXA_EVENT ") are acted
// on and kept out of the collected output; every other non-blank line is
// collected.
#ifndef TRELLAN_SRC_LINE_PROTOCOL_H_
#define TRELLAN_SRC_LINE_PROTOCOL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace urt {

// The callbacks a protocol line may reach; either may be empty.
struct LineCallbacks {
  std::function<void(int32_t percent, const std::string& message)> on_progress;
  std::function<void(const std::string& level, const std::string& message)> on_log;
};

// Without leading and trailing blank, tab, line feed, vertical tab, form
// feed and carriage return.
std::string TrimSpace(std::string_view text);

// Splits a child's standard output into lines as it arrives.
class StdoutLineSplitter {
 public:
  // Adds bytes and handles every completed line (one trailing carriage
  // return is removed from each).
  void Append(std::string_view bytes, LineCallbacks& callbacks);

  // Handles the unfinished last line, if any, with empty callbacks (so a
  // final unterminated protocol line has no effect), and hands over the
  // collected output.
  std::string Finish();

  // The line protocol for one line.
  void HandleLine(const std::string& line, LineCallbacks& callbacks);

 private:
  std::string pending_;
  std::string output_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_LINE_PROTOCOL_H_
