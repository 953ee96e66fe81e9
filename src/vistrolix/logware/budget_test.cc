/*
 * Exercises a per-uid limit on log records: loggers made from one budget write through to an
 * output logger until their uid has used its share of the window, and the number dropped is
 * reported later through a second logger. The first two tests keep the two streams in separate
 * memory buffers, so suppressed records and their summaries can be checked apart.
 */
#include "vistrolix/logware/budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "vistrolix/logware/logware.h"

namespace klev::logware {
namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search resumes one character after a match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Logs {
  std::shared_ptr<slog::BufferWriter> w = std::make_shared<slog::BufferWriter>();
  slog::Logger log =
      logware::Logger(WithWriter(w), WithoutColor(), WithLevel(slog::LevelInfo));
};

TEST(CallerBudget, EachUidHasItsRecordsPerWindowThenOneSummary) {
  Logs out, summary;
  CallerBudget budget(summary.log, 5, 300ms);
  slog::Logger a = budget.Logger(out.log, 1000).With("conn", "a");
  slog::Logger b = budget.Logger(out.log, 1001);
  slog::Logger none = budget.Logger(out.log, std::nullopt);
  // 50 Info calls against a budget of 5 leave 45 suppressed. If the Debug calls were charged as
  // well, uid 1000 would show 95.
  for (int i = 0; i < 50; ++i) {
    a.Info("call by a");
    a.Debug("below the level: costs nothing");
    none.Info("call without credentials");
  }
  b.Info("call by b");
  EXPECT_EQ(Count(out.w->String(), "call by a conn=a"), 5u);
  EXPECT_EQ(Count(out.w->String(), "call without credentials"), 5u);
  EXPECT_EQ(Count(out.w->String(), "call by b"), 1u);
  EXPECT_EQ(summary.w->String(), "");

  // The window's end brings one summary per uid that lost records, and a
  // fresh budget.
  std::this_thread::sleep_for(500ms);
  std::string s = summary.w->String();
  EXPECT_EQ(Count(s, "caller records suppressed"), 2u) << s;
  EXPECT_NE(s.find("uid=1000 suppressed=45"), std::string::npos) << s;
  // A caller without credentials has a budget of its own, reported as uid -1.
  EXPECT_NE(s.find("uid=-1 suppressed=45"), std::string::npos) << s;
  a.Info("next window");
  EXPECT_EQ(Count(out.w->String(), "next window"), 1u);
}

TEST(CallerBudget, ManyThreadsStayWithinTheBudget) {
  Logs out, summary;
  std::optional<CallerBudget> budget;
  // The optional lets the test end the budget while a logger made from it is still alive.
  budget.emplace(summary.log, 100, 60s);
  slog::Logger log = budget->Logger(out.log, 65534);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) log.Info("flood");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count(out.w->String(), "flood"), 100u);
  // A budget that ends writes what it still owed.
  budget.reset();
  // 4 threads times 5000 calls is 20000, less the 100 written.
  EXPECT_NE(summary.w->String().find("uid=65534 suppressed=19900"), std::string::npos)
      << summary.w->String();
  // The logger outlives its budget here: the call must be harmless and write nothing.
  log.Info("after the end");
  EXPECT_EQ(Count(out.w->String(), "after the end"), 0u);
}

TEST(CallerBudget, AllowCounts) {
  Logs summary;
  CallerBudget budget(summary.log, 2, 60s);
  EXPECT_TRUE(budget.Allow(7));
  EXPECT_TRUE(budget.Allow(7));
  EXPECT_FALSE(budget.Allow(7));
  // The exhausted share of uid 7 leaves uid 8 untouched.
  EXPECT_TRUE(budget.Allow(8));
}

}  // namespace
}  // namespace klev::logware
