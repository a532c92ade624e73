#include "ondrik/platform/calendar.h"

#include <time.h>

#include <mutex>

namespace ondrik::platform {
namespace {

// localtime_r does not promise to read TZ again; tzset does. The lock keeps
// concurrent callers from racing on the time-zone state that tzset writes.
std::mutex& TimeZoneMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<CalendarDay> LocalCalendarDay(int64_t unix_seconds) {
  const time_t seconds = static_cast<time_t>(unix_seconds);
  struct tm local {};
  {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    tzset();
    if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  }
  return CalendarDay{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace ondrik::platform
