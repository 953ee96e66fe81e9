// The two duration types of provisioners.
//
// Duration is a signed count of nanoseconds written in JSON as duration text
// ("1h0m0s", "1.5ms"). TimeDuration is either an absolute time or a duration
// relative to a base time, written in JSON as RFC 3339 text, duration text or
// the empty text; certificate validity (notBefore, notAfter) is set with it.
//
//   auto td = provisioner::ParseTimeDuration("5m");
//   base::Time notAfter = td->RelativeTime(now);   // now + 5m, stored
//
// Thread-safety: Duration is a plain value. A TimeDuration that holds a
// relative duration stores its resolved instant on the first RelativeTime,
// Time, Unix or String, so one value must not be resolved from two threads at
// once; otherwise it is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {

using JSON = x509util::JSON;

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(base::Duration d) : value(d) {}

  base::Duration Value() const { return value; }

  // The arithmetic of the nanosecond count.
  base::Duration Abs() const;  // the most negative value gives the largest positive one
  double Hours() const;
  double Minutes() const;
  double Seconds() const;
  int64_t Milliseconds() const;  // truncated
  int64_t Microseconds() const;  // truncated
  int64_t Nanoseconds() const { return value.count(); }
  // To the nearest multiple of m, halfway values away from zero, saturating;
  // m of zero or less leaves the value unchanged.
  base::Duration Round(base::Duration m) const;
  // Towards zero to a multiple of m; m of zero or less leaves it unchanged.
  base::Duration Truncate(base::Duration m) const;
  // The duration text ("1h0m0s").
  std::string String() const;

  friend bool operator==(const Duration&, const Duration&) = default;

  base::Duration value{0};
};

// The value of an optional Duration; zero when absent.
inline base::Duration Value(const std::optional<Duration>& d) {
  return d ? d->value : base::Duration(0);
}

// A JSON string of the duration text.
JSON MarshalJSON(const Duration& d);
// A JSON string of duration text. No target: "duration cannot be nil".
base::Error UnmarshalJSON(const JSON& j, Duration* d);

class TimeDuration {
 public:
  TimeDuration() = default;

  // Clears the time and sets the duration.
  void SetDuration(base::Duration d);
  // Sets the time, written back with the given offset (seconds east of
  // UTC), and clears the duration.
  void SetTime(base::Time t, int offset_seconds = 0);
  // Neither a time nor a duration is set.
  bool IsZero() const;
  // The same instant, whatever the offset, and the same duration.
  bool Equal(const TimeDuration& other) const;

  // A set time in UTC; else a set duration added to from, which is stored as
  // the value's time so that every later call gives this same instant; else
  // the zero time. A sum beyond the range of base::Time saturates.
  base::Time RelativeTime(base::Time from);
  // RelativeTime of the package clock's now.
  base::Time Time();
  // Seconds since the Unix epoch of Time.
  int64_t Unix();
  // Time in the long form ("2006-01-02 15:04:05.999999999 +0000 UTC").
  std::string String();

  // The parts: the time (the zero instant when unset), its offset, and the
  // duration (zero when unset).
  base::Time time() const { return t_; }
  int offset_seconds() const { return offset_; }
  base::Duration duration() const { return d_; }

 private:
  base::Time t_{};
  int offset_ = 0;
  base::Duration d_{0};
};

// "" gives zero; RFC 3339 text an absolute time in UTC; duration text a
// relative duration; anything else "failed to parse %s".
base::Result<TimeDuration> ParseTimeDuration(std::string_view s);

// A set time as RFC 3339 with its own offset and fractional seconds without
// trailing zeros; else a set duration as duration text; else "".
JSON MarshalJSON(const TimeDuration& td);
// A JSON string: "" and null give zero; RFC 3339 text sets the time keeping
// its offset; duration text sets the duration; anything else fails with
// "failed to parse %s", the raw JSON value quoted.
base::Error UnmarshalJSON(const JSON& j, TimeDuration& td);

// The package clock: the current wall-clock time. Tests set it; nullptr puts
// back the system clock. Safe from any thread.
base::Time Now();
void SetClockForTesting(base::Time (*clock)());

}  // namespace klev::provisioner
