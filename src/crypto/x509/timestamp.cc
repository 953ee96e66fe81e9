/*
 * Converts instants between calendar dates, Unix seconds, the system clock and RFC 3339 text. A
 * value is a count of seconds from year 1 plus a nanosecond part from 0 to 999999999; FromUnix
 * establishes that form, and the other conversions into a Time pass through it. Calendar work runs
 * on whole days relative to 1970, with a pair of helpers that undo each other. Those helpers check
 * nothing, so the parser validates its fields before calling them.
 */
#include "crypto/x509/timestamp.h"

#include <chrono>

#include "base/format.h"

namespace klev::x509 {

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so that a leap day is the last day of its year and January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down. This
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The month term gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 1532 / 5 = 306 for January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For the latter, era is 4 and doe is 135080, and
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096 gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // A negative part borrows a second: 0 seconds and -1 nanoseconds become -1 and 999999999. The
  // defaulted comparison looks at seconds first, so it orders instants correctly only in this
  // form.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.seconds_ = seconds + kUnixToInternal;
  t.nanos_ = nanos;
  return t;
}

Time Time::From(base::Time bt) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bt.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  // Negative before 1970, as the division truncates; FromUnix then borrows a second.
  int64_t rem = ns % 1000000000;
  return FromUnix(sec, static_cast<int32_t>(rem));
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second,
                     int32_t nanos) {
  int64_t days = DaysFromCivil(year, month, day);
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

int64_t Time::Unix() const { return seconds_ - kUnixToInternal; }

base::Time Time::ToBase() const {
  using namespace std::chrono;
  // The system clock counts nanoseconds in 64 bits: about ±292 years.
  constexpr int64_t kLimit = 9000000000;  // seconds, well inside that range
  int64_t u = Unix();
  // Beyond the limit the fraction is dropped too. The zero time takes the lower bound and year
  // 9999 the upper.
  if (u > kLimit) return base::Time(duration_cast<system_clock::duration>(seconds(kLimit)));
  if (u < -kLimit) return base::Time(duration_cast<system_clock::duration>(seconds(-kLimit)));
  return base::Time(duration_cast<system_clock::duration>(seconds(u) + nanoseconds(nanos_)));
}

Time Time::Truncate() const {
  Time t = *this;
  t.nanos_ = 0;
  return t;
}

Time::Civil Time::ToCivil() const {
  int64_t u = Unix();
  // Rounds down so that secs stays within 0 to 86399. For u = -1, days is -1 and secs is 86399,
  // which is 23:59:59 on 1969-12-31.
  int64_t days = u >= 0 ? u / 86400 : (u - 86399) / 86400;
  int64_t secs = u - days * 86400;
  Civil c{};
  int64_t y;
  CivilFromDays(days, y, c.month, c.day);
  c.year = static_cast<int>(y);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
  if (nanos_) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value; trailing
    // ones are cut, so 50000000 becomes ".05".
    std::string frac = base::Sprintf("%09d", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

base::Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return base::Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s);
  };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index into s, since only num checks its own
  // bounds.
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Month is tested before day because DaysIn uses it as an array index. A leap second, written as
  // 60, is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 59)
    return base::Errorf("parsing time %q: field out of range", s);
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded. Shorter fractions are scaled up
      // below: ".5" gives 5, then 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59)
      return base::Errorf("parsing time %q: time zone offset out of range", s);
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return base::Errorf("parsing time %q: extra text", s);
  Time t = FromCivil(y, mo, d, h, mi, sec, nanos);
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 is 10:00Z.
  t.seconds_ -= offset;
  return t;
}

}  // namespace klev::x509
