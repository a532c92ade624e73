// Calendar dates under the process's time zone. The POSIX implementation is
// calendar_posix.cc.
#ifndef ONDRIK_PLATFORM_CALENDAR_H_
#define ONDRIK_PLATFORM_CALENDAR_H_

#include <cstdint>
#include <optional>

namespace ondrik::platform {

struct CalendarDay {
  int year = 0;   // e.g. 2026
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// The local calendar day that `unix_seconds` falls on. The time-zone rules
// are read afresh on every call, so a changed TZ takes effect; calls from
// several threads are safe. Nothing when the system cannot convert the time.
std::optional<CalendarDay> LocalCalendarDay(int64_t unix_seconds);

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_CALENDAR_H_
