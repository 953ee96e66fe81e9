/*
 * Checks the duration and time text forms against fixed tables and known instants: formatting,
 * parsing, exact error texts and the ends of the 64-bit nanosecond range. In the table loops an
 * ASSERT on the outcome comes before the value or the error is read, so a wrong outcome ends the
 * test there, while the comparisons use EXPECT and let the later rows run. The time tests build
 * their expected instants with FromCivil, so a mistake in that function shows up in the formatting
 * and parsing tests as well.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace klev::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Once a larger unit is present the smaller ones are written even when zero, while a value below
// one second takes a single unit: 1100ns becomes "1.1µs". INT64_MIN has a magnitude one larger
// than INT64_MAX, which is why its text ends in 808, and negating it as int64_t would overflow.
TEST(Duration, Format) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1µs"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4), "2h3m0.004s"},
      {-seconds(90), "-1m30s"},
      {-nanoseconds(5), "-5ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The two non-ASCII micro signs in the first table are different code points and both must be read
// as microseconds. The row with nineteen threes lies about 1.2e-7ns below 1200s; cutting it to
// whole nanoseconds would give 1199.999999999s, so this row requires rounding.
TEST(Duration, Parse) {
  struct {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-1.5h", -minutes(90)},
      {"1h30m", minutes(90)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1µs", microseconds(1)},
      {"1μs", microseconds(1)},
      {"10ns", nanoseconds(10)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"0.3333333333333333333h", seconds(1200)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "invalid duration \"\": a duration is a number with a unit, such as \"30s\""},
      {"-", "invalid duration \"-\": a duration is a number with a unit, such as \"30s\""},
      {"s", "invalid duration \"s\": a duration is a number with a unit, such as \"30s\""},
      {".s", "invalid duration \".s\": a duration is a number with a unit, such as \"30s\""},
      {"1",
       "invalid duration \"1\": a number without a unit; a duration is a number with a unit, such "
       "as \"30s\""},
      {"1d", "invalid duration \"1d\": unknown unit \"d\" (the units are ns, us, ms, s, m and h)"},
      {"1h2",
       "invalid duration \"1h2\": a number without a unit; a duration is a number with a unit, "
       "such as \"30s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\": longer than 2562047h"},
      {"3000000h", "invalid duration \"3000000h\": longer than 2562047h"},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\": longer than 2562047h"},
  };
  // The magnitude 9223372036854775808ns fails here but parses above with a minus sign, since only
  // the negative side reaches 2^63. The row of twenty nines does not fit in 64 bits even before
  // its unit is applied, so the digits themselves need an overflow check.
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Time, RFC3339) {
  Time t = FromCivil(2026, 12, 15, 3, 23, 0, 120000000);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T03:23:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T03:23:00.12Z");
  // The offset moves the printed clock fields, not the instant: 5400 seconds turn 03:23 into
  // 04:53, and minus eight hours crosses midnight back to the 14th.
  EXPECT_EQ(FormatRFC3339(t, 3600 + 1800), "2026-12-15T04:53:00+01:30");
  EXPECT_EQ(FormatRFC3339(t, -8 * 3600), "2026-12-14T19:23:00-08:00");
  EXPECT_EQ(FormatTimeDefault(t), "2026-12-15 03:23:00.12 +0000 UTC");

  // Three spellings of the instant t. The comparison includes the fraction, so ".12" and ".120"
  // must both give 120000000ns.
  for (const char* s : {"2026-12-15T03:23:00.12Z", "2026-12-15T04:53:00.12+01:30",
                        "2026-12-14T19:23:00.120-08:00"}) {
    auto r = ParseRFC3339(s);
    ASSERT_TRUE(r.ok()) << s << r.error().Message();
    EXPECT_EQ(*r, t) << s;
  }
  auto leap = ParseRFC3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(leap.ok());
  EXPECT_EQ(FormatRFC3339(*leap), "2024-02-29T00:00:00Z");
  for (const char* s : {"", "2026-12-15", "2026-12-15T03:23:00", "2026-13-01T00:00:00Z",
                        "2023-02-29T00:00:00Z", "2026-12-15T03:23:00Zjunk", "2026-12-15T25:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(s).ok()) << s;
  // Before the epoch.
  EXPECT_EQ(FormatRFC3339Nano(FromCivil(1969, 12, 31, 23, 59, 59, 500000000)),
            "1969-12-31T23:59:59.5Z");
}

// Years a Time cannot hold are refused, not overflowed; the limits parse.
TEST(Time, RFC3339OutOfRange) {
  for (const char* s : {"9999-12-31T00:00:00Z", "2262-04-12T00:00:00Z", "1677-09-20T00:00:00Z",
                        "0000-01-01T00:00:00Z", "2261-12-31T23:59:59-23:59"}) {
    auto r = ParseRFC3339(s);
    // This row is the one in the list that must parse. Its offset of -23:59 is added to reach UTC,
    // which carries 2261-12-31T23:59:59 to 2262-01-01T23:58:59Z, still below the upper limit in
    // April 2262.
    if (std::string(s).starts_with("2261")) {
      ASSERT_TRUE(r.ok()) << s << ": " << r.error().Message();
      EXPECT_EQ(FormatRFC3339(*r), "2262-01-01T23:58:59Z");
      continue;
    }
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().Message(), std::string("parsing time \"") + s +
                                       "\" as \"2006-01-02T15:04:05Z07:00\": time out of range");
  }
  // The mirror case near the lower limit: subtracting +23:59 moves the start of 1678 back to
  // 1677-12-31T00:01:00Z, which a Time can still hold.
  auto first = ParseRFC3339("1678-01-01T00:00:00+23:59");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(FormatRFC3339(*first), "1677-12-31T00:01:00Z");
  // FromCivil returns a plain Time and has no way to report an error, so instants beyond the range
  // are clamped to the nearest limit.
  EXPECT_EQ(FromCivil(9999, 12, 31, 0, 0, 0, 0), Time::max());
  EXPECT_EQ(FromCivil(1, 1, 1, 0, 0, 0, 0), Time::min());
}

TEST(Time, RFC3339KeepsTheOffset) {
  struct {
    const char* in;
    int offset;
  } ok[] = {
      {"2026-12-15T05:23:00+02:00", 7200},
      {"2026-12-14T19:23:00-08:00", -8 * 3600},
      {"2026-12-15T03:23:00Z", 0},
      {"2026-12-15T03:53:00.000+00:30", 1800},
  };
  // The rows all name one instant: 05:23 less two hours, 19:23 on the 14th plus eight hours, and
  // 03:53 less thirty minutes each give 03:23 UTC on the 15th. One expected time therefore serves
  // the whole table and only the offset varies.
  for (const auto& c : ok) {
    auto r = ParseRFC3339WithOffset(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->time, FromCivil(2026, 12, 15, 3, 23, 0, 0)) << c.in;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.in;
  }
  // Widths and ranges are exact.
  for (const char* s : {"2026-1-15T03:23:00Z", "2026-12-15T3:23:00Z", "26-12-15T03:23:00Z",
                        "2026-12-15T03:23:00+2:00", "2026-12-15T03:23:00+0200",
                        "2026-12-15T03:23:00+24:00", "2026-12-15T03:23:00+01:60",
                        "2026-12-15T03:60:00Z", "2026-12-15T03:23:60Z", "2026-04-31T00:00:00Z",
                        "2026-12-15T03:23:00.Z", "2026-00-10T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339WithOffset(s).ok()) << s;
}

}  // namespace
}  // namespace klev::base
