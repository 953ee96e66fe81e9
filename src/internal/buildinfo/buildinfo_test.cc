#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace klev::buildinfo {
namespace {

const base::Time kNow = base::Time(std::chrono::seconds(1790283809));  // 2026-09-24T21:03:29Z

TEST(BuildInfo, Normalize) {
  struct Case {
    const char* version;
    const char* date;
    const char* want_version;
    const char* want_date;
  } cases[] = {
      {"", "", "0000000-dev", "2026-09-24T21:03:29Z"},
      {" \t\n", "  ", "0000000-dev", "2026-09-24T21:03:29Z"},
      {" 0.70.0\n", " 2026-01-02T03:04:05Z ", "0.70.0", "2026-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    Info got = Normalize(c.version, c.date, kNow);
    EXPECT_EQ(got.version, c.want_version);
    EXPECT_EQ(got.released_at, c.want_date);
    EXPECT_EQ(got.booted_at, kNow);
  }
}

TEST(BuildInfo, HumanTime) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(HumanTime("2026-09-24T21:03:29Z"), "2026-09-24 21:03 UTC");
  // The local zone's offset at that date gets its name; any other offset
  // its numeric form.
  EXPECT_EQ(HumanTime("2026-09-24T23:03:29+02:00"), "2026-09-24 23:03 CEST");
  EXPECT_EQ(HumanTime("2026-09-24T16:03:29-05:00"), "2026-09-24 16:03 -0500");
  EXPECT_EQ(HumanTime("not a date"), "not a date");
  unsetenv("TZ");
  tzset();
}

TEST(BuildInfo, ProcessValues) {
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(Version().find_first_of(" \t\n"), std::string::npos);
  EXPECT_TRUE(base::ParseRFC3339(ReleasedAt()).ok());
  EXPECT_LE(BootedAt(), std::chrono::system_clock::now());
  EXPECT_EQ(HumanReleasedAt(), HumanReleasedAt());
  EXPECT_EQ(kOS, "linux");
}

}  // namespace
}  // namespace klev::buildinfo
