/*
 * Checks the text and JSON forms, rounding and clock handling of the two duration types.
 * Table-driven cases cover values in both directions, exact error messages and the ends of the
 * int64 range. Failure cases start from a preset value to show that a rejected input leaves the
 * target alone. The last test replaces the package-wide clock and puts the system clock back
 * before it ends.
 */
#include "certificates/authority/provisioner/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace klev::provisioner {
namespace duration_test {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, TextBothWays) {
  struct {
    base::Duration d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {hours(1), "1h0m0s"},
      {-minutes(90), "-1h30m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.d).String(), c.text);
    EXPECT_EQ(MarshalJSON(Duration(c.d)), JSON(c.text));
    Duration back;
    ASSERT_FALSE(UnmarshalJSON(JSON(c.text), &back)) << c.text;
    EXPECT_EQ(back.Value(), c.d) << c.text;
  }
  // These inputs are accepted but are not the form String writes, so they are checked in the
  // reading direction only: "-1.5h" would come back as "-1h30m0s".
  struct {
    JSON in;
    base::Duration want;
  } reads[] = {{"0", nanoseconds(0)}, {"-1.5h", -minutes(90)}, {"1us", microseconds(1)},
               {"2h45m", hours(2) + minutes(45)}};
  for (const auto& c : reads) {
    Duration d;
    ASSERT_FALSE(UnmarshalJSON(c.in, &d)) << c.in;
    EXPECT_EQ(d.Value(), c.want) << c.in;
  }
  struct {
    JSON in;
    const char* err;
  } bad[] = {
      {"1",
       "error parsing 1 as duration: invalid duration \"1\": a number without a unit; a duration "
       "is a number with a unit, such as \"30s\""},
      {"1d",
       "error parsing 1d as duration: invalid duration \"1d\": unknown unit \"d\" (the units are "
       "ns, us, ms, s, m and h)"},
      {5, "error unmarshaling 5: cannot decode JSON number 5 into a value of type string"},
      {JSON::array({1}),
       "error unmarshaling [1]: cannot decode JSON array into a value of type string"},
  };
  for (const auto& c : bad) {
    // Seven seconds is neither the default nor the result of an input below, so a write on the
    // error path would show.
    Duration d(seconds(7));
    base::Error err = UnmarshalJSON(c.in, &d);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(d.Value(), seconds(7));
  }
  EXPECT_EQ(UnmarshalJSON(JSON("1s"), nullptr).Message(), "duration cannot be nil");
  EXPECT_EQ(Value(std::optional<Duration>()), nanoseconds(0));
}

TEST(Duration, Arithmetic) {
  Duration d(hours(1) + minutes(30) + microseconds(1500));
  EXPECT_DOUBLE_EQ(Duration(minutes(90)).Hours(), 1.5);
  EXPECT_DOUBLE_EQ(Duration(seconds(90)).Minutes(), 1.5);
  EXPECT_DOUBLE_EQ(Duration(milliseconds(1500)).Seconds(), 1.5);
  // The total is 5400001.5 ms, and the fraction is cut off.
  EXPECT_EQ(d.Milliseconds(), 5400001);
  // Truncation goes towards zero: -1.5 ms gives -1, where rounding down would give -2.
  EXPECT_EQ(Duration(-microseconds(1500)).Milliseconds(), -1);
  EXPECT_EQ(d.Microseconds(), 5400001500);
  EXPECT_EQ(d.Nanoseconds(), 5400001500000);

  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Duration(-seconds(3)).Abs(), seconds(3));
  EXPECT_EQ(Duration(nanoseconds(kMin)).Abs(), nanoseconds(kMax));

  // The first four rows sit at and just below the halfway point on both sides of zero, and the
  // next two use a multiple that is not positive. In the last two, the int64 limits are about
  // 2562047.79 hours from zero, so rounding away from zero would need 2562048 hours, which does
  // not fit, and Round saturates. Truncate moves towards zero and stays in range.
  struct {
    base::Duration d, m, round, truncate;
  } cases[] = {
      {milliseconds(1500), seconds(1), seconds(2), seconds(1)},
      {milliseconds(1499), seconds(1), seconds(1), seconds(1)},
      {-milliseconds(1500), seconds(1), -seconds(2), -seconds(1)},
      {-milliseconds(1499), seconds(1), -seconds(1), -seconds(1)},
      {seconds(7), nanoseconds(0), seconds(7), seconds(7)},
      {seconds(7), -seconds(1), seconds(7), seconds(7)},
      {nanoseconds(kMax), hours(1), nanoseconds(kMax), nanoseconds(kMax - kMax % 3600000000000)},
      {nanoseconds(kMin), hours(1), nanoseconds(kMin), nanoseconds(kMin - kMin % 3600000000000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.d).Round(c.m), c.round) << Duration(c.d).String();
    EXPECT_EQ(Duration(c.d).Truncate(c.m), c.truncate) << Duration(c.d).String();
  }
}

TEST(TimeDuration, Parse) {
  auto rel = ParseTimeDuration("5m");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->duration(), minutes(5));
  EXPECT_EQ(rel->time(), base::Time{});

  auto abs = ParseTimeDuration("2026-03-01T12:00:00+02:00");
  ASSERT_TRUE(abs.ok());
  // 12:00 at two hours east of UTC is 10:00 UTC.
  EXPECT_EQ(abs->time(), base::FromCivil(2026, 3, 1, 10, 0, 0, 0));
  // ParseTimeDuration keeps the instant but not the offset, so the JSON below ends in Z.
  EXPECT_EQ(abs->offset_seconds(), 0);
  EXPECT_EQ(MarshalJSON(*abs), JSON("2026-03-01T10:00:00Z"));

  auto zero = ParseTimeDuration("");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());

  EXPECT_EQ(ParseTimeDuration("tomorrow").error().Message(), "failed to parse tomorrow");
}

TEST(TimeDuration, JSON) {
  TimeDuration td;
  ASSERT_FALSE(UnmarshalJSON(JSON("2026-03-01T12:00:00.500+02:00"), td));
  EXPECT_EQ(td.time(), base::FromCivil(2026, 3, 1, 10, 0, 0, 500000000));
  // The offset survives the round trip, and the fraction .500 is written without its trailing
  // zeros.
  EXPECT_EQ(MarshalJSON(td), JSON("2026-03-01T12:00:00.5+02:00"));

  TimeDuration utc;
  utc.SetTime(base::FromCivil(2026, 3, 1, 10, 0, 0, 0));
  EXPECT_TRUE(utc.Equal(td) == false);  // half a second apart
  ASSERT_FALSE(UnmarshalJSON(JSON("2026-03-01T10:00:00.5Z"), utc));
  EXPECT_TRUE(utc.Equal(td));  // one instant, two offsets

  // td still holds the time read above. Reading a duration has to clear it, or MarshalJSON would
  // go on writing the time.
  ASSERT_FALSE(UnmarshalJSON(JSON("-1.5h"), td));
  EXPECT_EQ(td.duration(), -minutes(90));
  EXPECT_EQ(MarshalJSON(td), JSON("-1h30m0s"));

  for (const JSON& zero : {JSON(""), JSON(nullptr)}) {
    TimeDuration z;
    // The value starts non-zero, so IsZero below proves that empty text and null reset it.
    z.SetDuration(seconds(1));
    ASSERT_FALSE(UnmarshalJSON(zero, z));
    EXPECT_TRUE(z.IsZero());
    EXPECT_EQ(MarshalJSON(z), JSON(""));
  }

  TimeDuration kept;
  kept.SetDuration(seconds(3));
  // The message quotes the raw JSON value, so the word appears in quotation marks here but not in
  // the ParseTimeDuration error.
  EXPECT_EQ(UnmarshalJSON(JSON("tomorrow"), kept).Message(), "failed to parse \"tomorrow\"");
  EXPECT_EQ(UnmarshalJSON(JSON(12), kept).Message(),
            "error unmarshaling 12: cannot decode JSON number 12 into a value of type "
            "string");
  EXPECT_EQ(kept.duration(), seconds(3));
}

// The clock hook is a plain function pointer and cannot capture state, so the instant FixedNow
// returns lives at namespace scope.
base::Time fixed_now;
base::Time FixedNow() { return fixed_now; }

TEST(TimeDuration, RelativeTimeStoresItsFirstResult) {
  base::Time b = base::FromCivil(2026, 1, 1, 0, 0, 0, 0);
  base::Time c = base::FromCivil(2027, 6, 1, 0, 0, 0, 0);
  auto td = *ParseTimeDuration("5m");
  EXPECT_EQ(td.RelativeTime(b), b + minutes(5));
  // The second base is ignored, because the first call stored its result in td.
  EXPECT_EQ(td.RelativeTime(c), b + minutes(5));
  // Once resolved it is written as that time.
  EXPECT_EQ(MarshalJSON(td), JSON("2026-01-01T00:05:00Z"));

  // Time, Unix and String read the package clock.
  fixed_now = base::FromCivil(2026, 1, 1, 0, 0, 0, 250000000);
  SetClockForTesting(&FixedNow);
  auto later = *ParseTimeDuration("1h");
  // 2026-01-01T00:00:00Z is 1767225600; the hour adds 3600, and the quarter second is dropped.
  EXPECT_EQ(later.Unix(), 1767229200);
  EXPECT_EQ(later.String(), "2026-01-01 01:00:00.25 +0000 UTC");
  auto before = *ParseTimeDuration("-1ns");
  // The clock moves after "-1ns" was parsed, which shows that the base is read when the value is
  // resolved. One second less one nanosecond is 0.999999999 s after the epoch, so Unix gives 0.
  fixed_now = base::FromCivil(1970, 1, 1, 0, 0, 0, 0) + seconds(1);
  EXPECT_EQ(before.Unix(), 0);
  // The clock is shared by the whole process; left in place, the fixed instant would leak into
  // later tests.
  SetClockForTesting(nullptr);

  // An absolute time is given in UTC, whatever the base.
  TimeDuration abs;
  ASSERT_FALSE(UnmarshalJSON(JSON("2026-03-01T12:00:00+02:00"), abs));
  EXPECT_EQ(abs.RelativeTime(c), base::FromCivil(2026, 3, 1, 10, 0, 0, 0));
  EXPECT_EQ(TimeDuration().RelativeTime(c), base::Time{});

  // A sum beyond the clock's range saturates instead of overflowing.
  auto far = *ParseTimeDuration("2562047h");
  // 2562047 hours is the largest whole number of hours an int64 nanosecond count holds, so the
  // text parses and the overflow arises only when the 2027 base is added.
  EXPECT_EQ(far.RelativeTime(c), base::Time(base::Time::duration::max()));
}

}  // namespace
}  // namespace duration_test
}  // namespace klev::provisioner
