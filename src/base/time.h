// Durations and times in the system's text forms: durations as "1h0m0s",
// "1m30s", "1.5s", "500ms", "0s"; times in RFC 3339 with and without
// fractional seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "-1.5h", "2h45m"); units ns, us, µs, ms, s,
// m, h. Errors name the value and what is wrong with it in plain words:
// "invalid duration \"x\": a duration is a number with a unit, such as
// \"30s\"", and likewise for a number without a unit and an unknown unit.
Result<Duration> ParseDuration(std::string_view s);

// The offset of the local time zone at t, in seconds east of UTC.
int LocalOffsetSeconds(Time t);

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for UTC.
std::string FormatRFC3339(Time t, int offset_seconds = 0);
// The same with the fraction of the second, trailing zeros removed.
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// Accepts both forms, any offset; the result is the instant.
Result<Time> ParseRFC3339(std::string_view s);

// A parsed RFC 3339 time with the offset it was written with, in seconds
// east of UTC ("Z" gives 0).
struct TimeWithOffset {
  Time time;
  int offset_seconds = 0;
};
// As ParseRFC3339, keeping the offset. Field widths are exact (four-digit
// year, two-digit month to second, "+hh:mm" offsets) and every field is
// range-checked, the day against its month.
Result<TimeWithOffset> ParseRFC3339WithOffset(std::string_view s);
// "2006-01-02 15:04:05.999999999 -0700 MST" in UTC: the %v form of a time.
std::string FormatTimeDefault(Time t);

// Civil date and time of a instant shifted by an offset.
struct CivilTime {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
};
CivilTime ToCivil(Time t, int offset_seconds = 0);
// The instant of a civil time at an offset; fields outside their range
// carry over as in a calendar.
Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
               int offset_seconds = 0);

}  // namespace klev::base
