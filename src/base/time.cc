/*
 * Converts durations and instants to text and back. Durations are handled as unsigned nanosecond
 * counts, with the sign kept apart. Instants go through a day count since 1970-01-01: ToCivil
 * splits an instant into day and time of day, FromCivil joins them again, and the RFC 3339
 * functions add the text on top. Divisions round down rather than towards zero, so that instants
 * before 1970 work like later ones. The parsers return an error for values out of range, while
 * FromCivil saturates.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace klev::base {

namespace {

// Writes v's fraction of 10^prec with trailing zeros removed, after a point;
// returns v / 10^prec.
uint64_t FracTo(std::string& rev, uint64_t v, int prec) {
  // Turns true at the first nonzero digit, counted from the right, which is what drops trailing
  // zeros. With v 1500 and prec 3 the two zeros are skipped, "5." is appended and 1 is returned,
  // which flips to "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void IntTo(std::string& rev, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// For 90500000000 ns the reversed text grows as "s", "5.", "03", "m", "1" and flips to "1m30.5s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as an unsigned value, because the smallest int64_t has no positive counterpart; it
  // becomes 2^63 here.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  // Built in reverse, then flipped; "µ" is pushed reversed too.
  std::string rev;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    rev += 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FracTo(rev, u, prec);
    IntTo(rev, u);
  } else {
    rev += 's';
    u = FracTo(rev, u, 9);
    // Smaller units are written even when zero once a larger one follows, so an hour reads
    // "1h0m0s".
    IntTo(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntTo(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        IntTo(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return {rev.rbegin(), rev.rend()};
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  // Plain words, with the form a reader can copy: the value came from a flag,
  // a variable or a file the reader wrote.
  auto invalid = [&] {
    return New("invalid duration " + Quote(orig) +
               ": a duration is a number with a unit, such as \"30s\"");
  };
  auto too_long = [&] { return New("invalid duration " + Quote(orig) + ": longer than 2562047h"); };
  // One more than the largest positive count, since a negative duration can reach 2^63; the
  // positive case is narrowed at the end.
  constexpr uint64_t kLimit = 1ULL << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Each round takes one number with its unit and adds it, so "1h30m" is 3600 s plus 1800 s.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > (kLimit - 1) / 10) return too_long();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return too_long();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond the precision are consumed but ignored. The scale stops growing together
        // with f, so their ratio stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0)
      return New("invalid duration " + Quote(orig) +
                 ": a number without a unit; a duration is a number with a unit, such as \"30s\"");
    // The unit is everything up to the next digit or point, so in "1h-30m" it is "h-", which is
    // refused as unknown.
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ULL;
    else if (unit_text == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1000000000ULL;
    else
      return New("invalid duration " + Quote(orig) + ": unknown unit " + Quote(unit_text) +
                 " (the units are ns, us, ms, s, m and h)");
    // Dividing the limit finds an overflow before the multiplication could cause it.
    if (v > kLimit / unit) return too_long();
    v *= unit;
    if (f > 0) {
      // For "0.5h" f is 5 and scale 10, so 5 times a tenth of an hour gives 30 minutes. The cast
      // cuts off any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return too_long();
    }
    d += v;
    if (d > kLimit) return too_long();
  }
  // Negating as unsigned lets 2^63 become the smallest int64_t.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return too_long();
  return Duration(static_cast<int64_t>(d));
}

int LocalOffsetSeconds(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Asks for the offset in force at t itself, so summer and winter instants can give different
  // answers in the same zone.
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last and does not
  // shift the other months. Day 0 becomes 719468: era 4, year 369 of the era and day 306 of that
  // year, which is 1 January 1970.
  z += 719468;
  // Eras are 400 years, or 146097 days; the adjustment makes the division round down for negative
  // days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February belong to the year that began the March before, the reverse of the last
  // step above.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds towards minus infinity: one second before the epoch, -1 over 86400, gives day -1 where
// plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void AppendOffset(std::string& out, int offset, bool z) {
  if (offset == 0 && z) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // Split from the absolute value, so the sign appears once: -12600 gives "-03:30".
  int a = offset < 0 ? -offset : offset;
  out += Sprintf("%02d:%02d", a / 3600, (a / 60) % 60);
}

std::string FormatRFC(Time t, int offset, bool nano) {
  CivilTime c = ToCivil(t, offset);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                            c.minute, c.second);
  if (nano && c.nanosecond != 0) {
    // Padded to nine digits before the zeros are trimmed, so that leading zeros keep their place:
    // 5000 ns gives ".000005".
    std::string frac = Sprintf("%09d", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  AppendOffset(out, offset, true);
  return out;
}

}  // namespace

CivilTime ToCivil(Time t, int offset_seconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1000000000) + offset_seconds;
  // Lies between 0 and 999999999 also before 1970: -1 ns is second -1 with 999999999 ns.
  int nanos = static_cast<int>(ns - FloorDiv(ns, 1000000000) * 1000000000);
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos;
  // The remainder can be as low as -6, so 11 is added, which is 4 modulo 7. Sunday is 0, and day 0
  // gives 4.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
               int offset_seconds) {
  // Normalise the month first so that month 13 is January of the next year.
  int64_t m0 = month - 1;
  // Month 0 works the same way backwards: it gives December of the year before.
  int64_t y = year + FloorDiv(m0, 12);
  int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // The day is added to the count for the first of the month, so day 0 or 32 runs over into the
  // neighbouring month.
  int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  // Saturates at Time::min() or Time::max() where nanoseconds since the
  // epoch no longer fit, rather than overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is a second short of what 64-bit nanoseconds hold, which leaves room for a
  // nanosecond part below one second.
  if (secs > kLimit) return Time::max();
  if (secs < -kLimit) return Time::min();
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanosecond)));
}

std::string FormatRFC3339(Time t, int offset_seconds) { return FormatRFC(t, offset_seconds, false); }
std::string FormatRFC3339Nano(Time t, int offset_seconds) {
  return FormatRFC(t, offset_seconds, true);
}

Result<Time> ParseRFC3339(std::string_view s) {
  KLEV_ASSIGN_OR_RETURN(TimeWithOffset t, ParseRFC3339WithOffset(s));
  return t.time;
}

Result<TimeWithOffset> ParseRFC3339WithOffset(std::string_view s) {
  const std::string orig(s);
  auto fail = [&](std::string_view why) {
    return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": %s", orig, why);
  };
  size_t pos = 0;
  // Takes exactly that many digits and moves pos only on success, so a failure leaves pos at the
  // piece to be reported.
  auto num = [&](int digits, int& out) -> bool {
    if (pos + digits > s.size()) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += digits;
    return true;
  };
  auto lit = [&](char c) -> bool {
    // A lower-case t may separate date and time; the other literals must match exactly.
    if (pos < s.size() && (s[pos] == c || (c == 'T' && s[pos] == 't'))) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T') ||
      !num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second))
    return fail(Sprintf("cannot parse %q as the layout", s.substr(std::min(pos, s.size()))));
  int nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits the
      // scale is 0, and further digits are read but dropped.
      if (scale > 0) nanos += static_cast<int>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("missing fractional digits");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The sign is kept apart from the hours, so that "-00:30" gives -1800 although its hours are
    // zero.
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59)
      return fail("bad time zone offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail(Sprintf("extra text: %q", s.substr(pos)));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Must come before the day test, which uses the month as an index into the table. February has
  // 29 days there, and the leap test refuses the 29th in ordinary years.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap))
    return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return fail("second out of range");
  // The years a Time holds whole, at any offset (it spans 1677-09-21 to
  // 2262-04-11); outside them FromCivil would saturate.
  if (year < 1678 || year > 2261) return fail("time out of range");
  // The offset goes back with the instant, so that a caller can show the time as it was written.
  return TimeWithOffset{FromCivil(year, month, day, hour, minute, second, nanos, offset), offset};
}

std::string FormatTimeDefault(Time t) {
  // Uses offset 0, to agree with the fixed "+0000 UTC" at the end.
  CivilTime c = ToCivil(t, 0);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                            c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = Sprintf("%09d", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace klev::base
