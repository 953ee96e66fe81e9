/*
 * Checks the system clock by bracketing its readings between two direct ones, and the fake clock
 * by exact values.
 */
#include "pkg/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/clock/clock_testing.h"

namespace klev::clock {
namespace {

TEST(Clock, NowIsTheSystemTime) {
  auto c = New();
  auto before = std::chrono::system_clock::now();
  base::Time now = c->Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Prints as a UTC wall-clock time.
  EXPECT_TRUE(base::FormatRFC3339(now).ends_with("Z"));
}

TEST(Clock, BackdateIsOneMinuteEarlier) {
  auto c = New();
  auto before = std::chrono::system_clock::now();
  base::Time back = c->Backdate();
  auto after = std::chrono::system_clock::now();
  // Both bounds move back by the same minute, so the reading behind back must lie between before
  // and after.
  EXPECT_LE(before - std::chrono::minutes(1), back);
  EXPECT_LE(back, after - std::chrono::minutes(1));

  auto start = base::ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(start.ok());
  testing::Fake fake(*start);
  EXPECT_EQ(fake.Now() - fake.Backdate(), std::chrono::seconds(60));
  // Backdate follows the advanced time: 10:20 less one minute is 10:19.
  fake.Advance(std::chrono::minutes(20));
  EXPECT_EQ(base::FormatRFC3339(fake.Now()), "2024-05-01T10:20:00Z");
  EXPECT_EQ(base::FormatRFC3339(fake.Backdate()), "2024-05-01T10:19:00Z");
}

}  // namespace
}  // namespace klev::clock
