/*
 * Checks the event names and the life of the monitor: silent while its context lives, then a
 * closed channel and no error. The log capture stands in for a real sink so that the single record
 * and its fields can be compared.
 */
#include "pkg/pwrmon/pwrmon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "vistrolix/grpcware/testlog.h"

namespace klev::pwrmon {
namespace {

using Capture = grpcware::testing::Capture;

TEST(Pwrmon, EventNames) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{1, "sleep"},       {2, "wake"},          {0, "unknown(0)"},
               {3, "unknown(3)"},  {-1, "unknown(-1)"},  {INT_MAX, "unknown(2147483647)"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Event>(c.value)), c.text);
}

TEST(Pwrmon, EndedContextReturnsAtOnce) {
  auto capture = std::make_shared<Capture>();
  auto mon = New(slog::Logger(capture));
  auto events = mon->Events();
  EXPECT_EQ(events->Capacity(), 10u);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling first lets Start run on the test's own thread without blocking.
  cancel();
  EXPECT_FALSE(mon->Start(ctx));
  EXPECT_TRUE(events->Closed());
  auto got = events->Receive(base::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrClosedChannel));
  auto logged = capture->Entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "power event monitoring not supported on this platform");
  EXPECT_EQ(logged[0].level, 0);
  EXPECT_EQ(logged[0].Get("logger"), "pwrmon");
}

TEST(Pwrmon, RunsUntilContextEnds) {
  auto mon = New(slog::Logger(std::make_shared<Capture>()));
  auto events = mon->Events();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts out as an error, so the final check passes only if Start really returned and overwrote
  // it. The join comes before that check because the thread writes this variable.
  base::Error result = base::New("not returned");
  std::thread t([&, ctx = ctx] { result = mon->Start(ctx); });
  // Nothing arrives while it runs.
  auto [wait, stop] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto none = events->Receive(wait);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), base::DeadlineExceeded));
  EXPECT_FALSE(events->Closed());
  cancel();
  t.join();
  stop();
  EXPECT_FALSE(result);
  EXPECT_TRUE(events->Closed());
}

}  // namespace
}  // namespace klev::pwrmon
