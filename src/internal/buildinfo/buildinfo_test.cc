/*
 * Checks how version and release date stamps are cleaned, shown to people and replaced in tests.
 * Normalize and HumanTime are tested with chosen inputs, while Version, ReleasedAt and BootedAt
 * return what this very executable carries, so their tests check the form or compare with the
 * stamp.txt of the build tree.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "internal/buildinfo/testing.h"
#include "internal/testenv/paths.h"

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
  // Central European rules: on 24 September summer time holds, so the local offset is +02:00 and
  // gets the name CEST, while -05:00 does not match and prints as -0500. The tzset call makes the
  // C library take up the new zone.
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

// The values this build's tree stamped (cmake/buildstamp.cmake).
std::map<std::string, std::string> BuildStamp() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(KLEV_BINARY_DIR) + "/src/internal/buildinfo/stamp/stamp.txt");
  // Splits at the first "=", so a value may itself contain one. A missing file gives an empty map,
  // which the caller's ASSERT reports.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

TEST(BuildInfo, CarriesTheBuildTreesStamp) {
  auto stamp = BuildStamp();
  ASSERT_TRUE(stamp.count("source")) << "no stamp.txt in " << KLEV_BINARY_DIR;
  if (stamp["source"] == "development") {
    EXPECT_EQ(Version(), kDevVersion);
  } else {
    // A release build: stamped, dated by its commit, not by the process.
    EXPECT_NE(Version(), kDevVersion);
    EXPECT_EQ(Version(), stamp["version"]);
    EXPECT_EQ(ReleasedAt(), stamp["released_at"]);
  }
}

TEST(BuildInfo, TestsChooseTheKindOfBuild) {
  // A copy, not a reference: ScopedVersion overwrites the string that Version returns, and a
  // reference would end up compared with itself.
  const std::string built = Version();
  {
    testing::ScopedVersion dev(kDevVersion);
    EXPECT_EQ(Version(), kDevVersion);
    {
      testing::ScopedVersion release(" 1.4.2\n");
      EXPECT_EQ(Version(), "1.4.2");
    }
    EXPECT_EQ(Version(), kDevVersion);
    // An empty version normalises to kDevVersion too. At the closing brace this object is
    // destroyed before dev, so the saved values return in reverse order: first kDevVersion, then
    // the built version.
    testing::ScopedVersion empty("");
    EXPECT_EQ(Version(), kDevVersion);
  }
  EXPECT_EQ(Version(), built);
}

}  // namespace
}  // namespace klev::buildinfo
