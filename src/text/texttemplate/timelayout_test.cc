/*
 * Checks formatting, parsing, error texts and zone loading, mostly against one fixed reading,
 * 2024-03-05 09:07:03, that Sample builds. Its one-digit month, day, hour, minute and second make
 * padded and unpadded elements give different output. The zone test reads the system's zone
 * database, so it needs Europe/Berlin to be installed there.
 */
#include "text/texttemplate/timelayout.h"

#include <gtest/gtest.h>

namespace klev::texttemplate {
namespace {

// Keeps the wall-clock reading the same for any offset, so a test can vary the zone and still
// expect 09:07:03.
Time Sample(int offset = 0, std::string zone = "UTC") {
  return Time{CivilSeconds(2024, 3, 5, 9, 7, 3, offset), 0, offset, std::move(zone)};
}

TEST(TimeLayout, FormatsKeywordLayouts) {
  // In "002 __2" the day of the year is 31 + 29 + 5 = 65: the first form pads it with a zero, the
  // second with a space.
  struct Case {
    std::string_view layout;
    std::string want;
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Tue Mar  5 09:07:03 2024"},
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Mar  5 09:07:03 UTC 2024"},
      {"Mon Jan 02 15:04:05 -0700 2006", "Tue Mar 05 09:07:03 +0000 2024"},
      {"02 Jan 06 15:04 MST", "05 Mar 24 09:07 UTC"},
      {"02 Jan 06 15:04 -0700", "05 Mar 24 09:07 +0000"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Tuesday, 05-Mar-24 09:07:03 UTC"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "Tue, 05 Mar 2024 09:07:03 UTC"},
      {kRFC3339, "2024-03-05T09:07:03Z"},
      {kRFC3339Nano, "2024-03-05T09:07:03Z"},
      {"3:04PM", "9:07AM"},
      {"Jan _2 15:04:05.000", "Mar  5 09:07:03.000"},
      {"01/02 03:04:05PM '06 -0700", "03/05 09:07:03AM '24 +0000"},
      {"2006-01-02 15:04:05", "2024-03-05 09:07:03"},
      {"002 __2", "065  65"},
      {"January pm", "March am"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(Sample(), c.layout), c.want) << c.layout;
}

TEST(TimeLayout, FormatsOffsetsAndFractions) {
  Time t = Sample(2 * 3600 + 30 * 60, "");
  EXPECT_EQ(FormatLayout(t, kRFC3339), "2024-03-05T09:07:03+02:30");
  // With an empty zone name the abbreviation element falls back to the numeric offset.
  EXPECT_EQ(FormatLayout(t, "MST"), "+0230");
  EXPECT_EQ(FormatLayout(Sample(-3600, "X"), "Z07 -07:00:00"), "-01 -01:00:00");
  Time half = Sample();
  half.nsec = 500000000;
  EXPECT_EQ(FormatLayout(half, kRFC3339Nano), "2024-03-05T09:07:03.5Z");
  EXPECT_EQ(FormatLayout(half, "05.000000"), "03.500000");
  // The comma of the layout is kept, and the 9 form trims "500" to "5".
  EXPECT_EQ(FormatLayout(half, "05,999"), "03,5");
}

TEST(TimeLayout, ParsesAndKeepsOffsets) {
  auto t = ParseLayout(kRFC3339, "2024-03-05T09:07:03+02:00");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->offset, 7200);
  EXPECT_EQ(FormatLayout(*t, kRFC3339), "2024-03-05T09:07:03+02:00");
  // 09:07:03 at two hours east of UTC is the instant 07:07:03 UTC.
  EXPECT_EQ(t->sec, CivilSeconds(2024, 3, 5, 7, 7, 3));

  // This layout has no fraction element; the seconds element picks up ".25" by itself.
  auto frac = ParseLayout(kRFC3339, "2024-03-05T09:07:03.25Z");
  ASSERT_TRUE(frac.ok()) << frac.error().Message();
  EXPECT_EQ(FormatLayout(*frac, kRFC3339Nano), "2024-03-05T09:07:03.25Z");

  EXPECT_EQ(FormatLayout(Time{}, kDefaultLayout), "0001-01-01 00:00:00 +0000 UTC");
  auto kitchen = ParseLayout("3:04PM", "9:07PM");
  ASSERT_TRUE(kitchen.ok());
  // Fields that the layout lacks default to year 0, January 1.
  EXPECT_EQ(FormatLayout(*kitchen, "2006-01-02 15:04"), "0000-01-01 21:07");

  auto ansic = ParseLayout("Mon Jan _2 15:04:05 2006", "Tue Mar  5 09:07:03 2024");
  ASSERT_TRUE(ansic.ok()) << ansic.error().Message();
  EXPECT_EQ(ansic->sec, Sample().sec);
}

TEST(TimeLayout, ParseErrors) {
  // The bad month is reported while its element is read, but February 30 only after the loop, once
  // month and year are known.
  struct Case {
    std::string_view layout, value, want;
  } cases[] = {
      {kRFC3339, "2024-13-05T09:07:03Z",
       "parsing time \"2024-13-05T09:07:03Z\": month out of range"},
      {kRFC3339, "2024-02-30T09:07:03Z", "parsing time \"2024-02-30T09:07:03Z\": day out of range"},
      {kRFC3339, "nope",
       "parsing time \"nope\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"nope\" as \"2006\""},
      {"2006-01-02", "2024-03-05x", "parsing time \"2024-03-05x\": extra text: \"x\""},
  };
  for (const auto& c : cases) {
    auto t = ParseLayout(c.layout, c.value);
    ASSERT_FALSE(t.ok()) << c.value;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(TimeLayout, Zones) {
  auto berlin = LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().Message();
  // Berlin is on summer time in July, two hours ahead, so noon UTC reads 14:00.
  Time summer = InZone(Time{CivilSeconds(2024, 7, 1, 12, 0, 0)}, **berlin);
  EXPECT_EQ(FormatLayout(summer, "15:04 MST -07:00"), "14:00 CEST +02:00");
  // A value without zone information is read in the zone passed in: 08:00 in winter is 07:00 UTC.
  auto parsed = ParseLayout("2006-01-02 15:04", "2024-01-10 08:00", berlin->get());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->sec, CivilSeconds(2024, 1, 10, 7, 0, 0));
  EXPECT_EQ(parsed->zone, "CET");

  // These are refused for their spelling, before any file is read, hence a different message from
  // the unknown zone below.
  for (std::string_view bad : {"../etc/passwd", "/etc/passwd", "Europe/../../x", "a b"}) {
    auto z = LoadZone(bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.error().Message(), "invalid time zone name \"" + std::string(bad) + "\"");
  }
  auto missing = LoadZone("Mars/Olympus");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "unknown time zone Mars/Olympus");
  EXPECT_TRUE(LoadZone("UTC").ok());
  EXPECT_TRUE(LoadZone("Local").ok());
}

}  // namespace
}  // namespace klev::texttemplate
