// Points in time for certificate validity. Certificates name dates from the
// year 1 ("no value", the zero time) to 9999 ("no expiry"), which a
// nanosecond clock cannot hold, so the count starts at 0001-01-01 UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace klev::x509 {

class Time {
 public:
  Time() = default;  // 0001-01-01T00:00:00Z, the zero time
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time From(base::Time t);
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t Unix() const;
  int32_t Nanosecond() const { return nanos_; }
  // The same instant on the system clock, clamped to the clock's range.
  base::Time ToBase() const;
  Time Truncate() const;  // whole seconds

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  // RFC 3339 in UTC; the fraction is written only when present.
  std::string FormatRFC3339Nano() const;
  // Accepts any offset; years 0000 to 9999.
  static base::Result<Time> ParseRFC3339(std::string_view s);

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
};

}  // namespace klev::x509
