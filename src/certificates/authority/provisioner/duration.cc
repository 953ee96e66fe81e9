/*
 * Does arithmetic on signed nanosecond counts and converts two duration types to and from JSON
 * text. Intermediate sums that could leave the int64 range go through a 128-bit value and Clamp,
 * so they saturate at the ends instead of wrapping. A TimeDuration starts as either an instant or
 * a relative duration; RelativeTime turns the latter into a stored instant, and Time, Unix and
 * String all go through it with the clock read by Now. That clock is one process-wide atomic
 * function pointer, which tests can swap.
 */
#include "certificates/authority/provisioner/duration.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "base/format.h"

namespace klev::provisioner {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Requires x and y to be non-negative. Doubling happens in uint64_t because 2 * x can pass the
// int64 maximum but not 2^64. With y = 1000, x = 499 gives 998 < 1000, true; x = 500 gives false,
// which sends halfway values away from zero in Round.
bool LessThanHalf(int64_t x, int64_t y) {
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}

base::Duration Clamp(__int128 v) {
  if (v < kMin) return base::Duration(kMin);
  if (v > kMax) return base::Duration(kMax);
  return base::Duration(static_cast<int64_t>(v));
}

// The raw text of a JSON value, for messages.
std::string Raw(const JSON& j) { return j.dump(-1, ' ', false, JSON::error_handler_t::replace); }

base::Error NotAString(const JSON& j) {
  return base::Errorf("error unmarshaling %s: %w", Raw(j),
                      x509util::jsonutil::TypeError(j, "string"));
}

base::Time SystemNow() { return std::chrono::system_clock::now(); }

std::atomic<base::Time (*)()> clock_fn{&SystemNow};

}  // namespace

// --- Duration ------------------------------------------------------------

base::Duration Duration::Abs() const {
  int64_t v = value.count();
  if (v >= 0) return value;
  // Negating the minimum would overflow, as its magnitude is one more than the maximum.
  if (v == kMin) return base::Duration(kMax);
  return base::Duration(-v);
}

double Duration::Hours() const {
  int64_t v = value.count();
  // Whole hours and the remainder are converted separately, so a large count loses less precision
  // than one conversion of all its nanoseconds. For 90 minutes this is 1 + 0.5 = 1.5.
  return static_cast<double>(v / kHour) + static_cast<double>(v % kHour) / (60 * 60 * 1e9);
}

double Duration::Minutes() const {
  int64_t v = value.count();
  return static_cast<double>(v / kMinute) + static_cast<double>(v % kMinute) / (60 * 1e9);
}

double Duration::Seconds() const {
  int64_t v = value.count();
  return static_cast<double>(v / kSecond) + static_cast<double>(v % kSecond) / 1e9;
}

int64_t Duration::Milliseconds() const { return value.count() / 1000000; }
int64_t Duration::Microseconds() const { return value.count() / 1000; }

base::Duration Duration::Round(base::Duration m) const {
  int64_t d = value.count(), n = m.count();
  if (n <= 0) return value;
  int64_t r = d % n;
  if (d < 0) {
    // C++ gives the remainder the sign of d, so it is flipped to lie in 0 to n - 1. For d = -1500
    // ms and n = 1 s, r becomes 500 ms, not less than half, and the result is -1500 - 1000 + 500 =
    // -2000 ms.
    r = -r;
    if (LessThanHalf(r, n)) return base::Duration(d + r);
    return Clamp(static_cast<__int128>(d) - n + r);
  }
  if (LessThanHalf(r, n)) return base::Duration(d - r);
  return Clamp(static_cast<__int128>(d) + n - r);
}

base::Duration Duration::Truncate(base::Duration m) const {
  int64_t n = m.count();
  if (n <= 0) return value;
  // The remainder carries the sign of the value, so subtracting it moves towards zero and cannot
  // overflow.
  return base::Duration(value.count() - value.count() % n);
}

std::string Duration::String() const { return base::FormatDuration(value); }

JSON MarshalJSON(const Duration& d) { return JSON(d.String()); }

// A JSON null goes to the parser as empty text. The target is written only after parsing succeeds,
// so a failure keeps its old value.
base::Error UnmarshalJSON(const JSON& j, Duration* d) {
  if (d == nullptr) return base::New("duration cannot be nil");
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (!j.is_null()) {
    return NotAString(j);
  }
  auto parsed = base::ParseDuration(text);
  if (!parsed.ok()) return base::Errorf("error parsing %s as duration: %w", text, parsed.error());
  d->value = *parsed;
  return {};
}

// --- TimeDuration --------------------------------------------------------

void TimeDuration::SetDuration(base::Duration d) {
  // Each setter clears the other part, since RelativeTime and MarshalJSON look at the time first
  // and would otherwise ignore a new duration.
  t_ = {};
  offset_ = 0;
  d_ = d;
}

void TimeDuration::SetTime(base::Time t, int offset_seconds) {
  t_ = t;
  offset_ = offset_seconds;
  d_ = base::Duration(0);
}

bool TimeDuration::IsZero() const { return t_ == base::Time{} && d_.count() == 0; }

bool TimeDuration::Equal(const TimeDuration& other) const {
  return t_ == other.t_ && d_ == other.d_;
}

base::Time TimeDuration::RelativeTime(base::Time from) {
  // The zero instant means "not set". Once resolved, t_ wins here on later calls, while d_ keeps
  // the original duration.
  if (t_ != base::Time{}) return t_;
  if (d_.count() == 0) return {};
  int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch())
                      .count();
  base::Duration sum = Clamp(static_cast<__int128>(since) + d_.count());
  t_ = base::Time(std::chrono::duration_cast<base::Time::duration>(sum));
  offset_ = 0;
  return t_;
}

base::Time TimeDuration::Time() { return RelativeTime(Now()); }

int64_t TimeDuration::Unix() {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Time().time_since_epoch()).count();
  // Division truncates towards zero, so a negative remainder takes off one more to round down:
  // -1500000000 ns gives -1 - 1 = -2.
  return ns / kSecond - (ns % kSecond < 0 ? 1 : 0);
}

std::string TimeDuration::String() { return base::FormatTimeDefault(Time()); }

base::Result<TimeDuration> ParseTimeDuration(std::string_view s) {
  TimeDuration td;
  if (s.empty()) return td;
  if (auto t = base::ParseRFC3339WithOffset(s); t.ok()) {
    // The parsed offset is dropped here, unlike in UnmarshalJSON, so the value is written back in
    // UTC.
    td.SetTime(t->time);
    return td;
  }
  if (auto d = base::ParseDuration(s); d.ok()) {
    td.SetDuration(*d);
    return td;
  }
  return base::Errorf("failed to parse %s", s);
}

JSON MarshalJSON(const TimeDuration& td) {
  if (td.time() != base::Time{})
    return JSON(base::FormatRFC3339Nano(td.time(), td.offset_seconds()));
  if (td.duration().count() != 0) return JSON(base::FormatDuration(td.duration()));
  return JSON("");
}

base::Error UnmarshalJSON(const JSON& j, TimeDuration& td) {
  if (j.is_null()) {
    td = TimeDuration();
    return {};
  }
  if (!j.is_string()) return NotAString(j);
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) {
    td = TimeDuration();
    return {};
  }
  if (auto t = base::ParseRFC3339WithOffset(s); t.ok()) {
    td.SetTime(t->time, t->offset_seconds);
    return {};
  }
  if (auto d = base::ParseDuration(s); d.ok()) {
    td.SetDuration(*d);
    return {};
  }
  return base::Errorf("failed to parse %s", Raw(j));
}

base::Time Now() { return clock_fn.load()(); }

// A null pointer is replaced before the store, so Now can call whatever it loads.
void SetClockForTesting(base::Time (*clock)()) { clock_fn.store(clock ? clock : &SystemNow); }

}  // namespace klev::provisioner
