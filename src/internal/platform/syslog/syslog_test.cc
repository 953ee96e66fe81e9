#include "internal/platform/syslog/syslog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/platform/eventlog/fake_journal.h"
#include "vistrolix/logware/logware.h"

namespace klev::syslog {
namespace {

using eventlog::testing::FakeJournal;

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-syslog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    journal_ = std::make_unique<FakeJournal>(dir_ + "/journal");
    unsetenv(kIgnoreVar);
  }
  void TearDown() override {
    journal_.reset();
    std::filesystem::remove_all(dir_);
    unsetenv(kIgnoreVar);
  }
  Options Opts(const getenv::Setting<bool>* ignore) {
    return {.eventlog = {.journal_socket = journal_->path(), .syslog_socket = dir_ + "/none"},
            .ignore = ignore};
  }
  static constexpr const char* kIgnoreVar = "KLEV_SYSLOG_TEST_IGNORE";
  std::string dir_;
  std::unique_ptr<FakeJournal> journal_;
};

TEST_F(Mirror, OnlyErrorRecordsAsIndentedJSON) {
  getenv::Setting<bool> ignore(kIgnoreVar, false);
  auto [log, cleanup] = Logger(slog::LevelInfo, Opts(&ignore));
  ASSERT_FALSE(logware::IsDiscard(log));
  EXPECT_FALSE(log.Enabled(base::Background(), slog::LevelWarn));
  EXPECT_TRUE(log.Enabled(base::Background(), 9));

  auto named = log.With("logger", "agent").WithGroup("g");
  log.Warn("warn is not mirrored");
  log.Log(base::Background(), 9, "nine is not mirrored either");
  named.Error("failed renewing", "time", "own", "level", "mine",
              slog::Group("inner", slog::String("time", "kept")),
              logware::Error(base::New("boom")));
  auto entries = journal_->Drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "kestrilon-agent");
  EXPECT_EQ(entries[0]["EVENT_ID"], "1");
  EXPECT_EQ(entries[0]["PRIORITY"], "3");
  // The handler's attributes come first; a top-level "time" and "level" are
  // gone (inside the group they stay).
  EXPECT_EQ(entries[0]["MESSAGE"],
            "{\n"
            "\t\"msg\": \"failed renewing\",\n"
            "\t\"logger\": \"agent\",\n"
            "\t\"g\": {\n"
            "\t\t\"time\": \"own\",\n"
            "\t\t\"level\": \"mine\",\n"
            "\t\t\"inner\": {\n"
            "\t\t\t\"time\": \"kept\"\n"
            "\t\t},\n"
            "\t\t\"error\": \"boom\"\n"
            "\t}\n"
            "}\n");
  log.Error("top", "time", "x", "level", "y", "k", 1);
  entries = journal_->Drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["MESSAGE"], "{\n\t\"msg\": \"top\",\n\t\"k\": 1\n}\n");
  cleanup(base::Background());
  log.Error("after cleanup");  // dropped, without harm
  EXPECT_TRUE(journal_->Drain().empty());
}

TEST_F(Mirror, SwitchedOff) {
  struct Case {
    const char* text;
    bool off;
  } cases[] = {{"true", true}, {"True", true}, {"1", true}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    setenv(kIgnoreVar, c.text, 1);
    getenv::Setting<bool> ignore(kIgnoreVar, false);
    auto [log, cleanup] = Logger(slog::LevelInfo, Opts(&ignore));
    EXPECT_EQ(logware::IsDiscard(log), c.off) << c.text;
    log.Error("x");
    EXPECT_EQ(journal_->Drain().size(), c.off ? 0u : 1u) << c.text;
    cleanup(base::Background());
  }
}

TEST_F(Mirror, NoEventLogGivesTheDiscardLogger) {
  getenv::Setting<bool> ignore(kIgnoreVar, false);
  Options o{.eventlog = {.journal_socket = dir_ + "/a", .syslog_socket = dir_ + "/b"},
            .ignore = &ignore};
  auto [log, cleanup] = Logger(slog::LevelInfo, o);
  EXPECT_TRUE(logware::IsDiscard(log));
  cleanup(base::Background());
}

// journald that stops reading: every logger goes on at once, what does
// not fit the queue is dropped, and the count reaches the journal once it
// reads again, so that every record is either there or counted.
TEST_F(Mirror, AStalledJournalHoldsNoLoggerAndCountsTheDrops) {
  using namespace std::chrono_literals;
  getenv::Setting<bool> ignore(kIgnoreVar, false);
  auto [log, cleanup] = Logger(slog::LevelInfo, Opts(&ignore));
  constexpr int kRecords = 300;
  std::atomic<bool> done{false};
  std::thread logging([&, log = log] {
    for (int i = 0; i < kRecords; ++i) log.Error("stalled", "n", i);
    done = true;
  });
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done) << "a logger waited for the journal";
  auto entries = journal_->Drain(500ms);  // the journal reads again
  logging.join();
  int errors = 0, reports = 0;
  uint64_t reported = 0;
  for (auto& e : entries) {
    if (e["PRIORITY"] == "3") {
      ++errors;
      continue;
    }
    ++reports;
    EXPECT_EQ(e["PRIORITY"], "4");
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(e["MESSAGE"].c_str(), "kestrilon-agent dropped %llu error records", &n), 1)
        << e["MESSAGE"];
    reported += n;
  }
  EXPECT_GT(errors, 0);
  EXPECT_GT(reported, 0u);
  // A report is shorter than a record and may fit what room a stalled
  // journal's socket still has, so a later gap gets a report of its own;
  // together they count every record dropped.
  EXPECT_GE(reports, 1);
  EXPECT_EQ(errors + static_cast<int>(reported), kRecords);
  EXPECT_EQ(Dropped(log), reported);
  cleanup(base::Background());
}

// The cleanup gives up on a journal that never reads when its context
// ends, and counts what it could not send.
TEST_F(Mirror, TheCleanupEndsWithItsContextWhenTheJournalStalls) {
  using namespace std::chrono_literals;
  getenv::Setting<bool> ignore(kIgnoreVar, false);
  auto [log, cleanup] = Logger(slog::LevelInfo, Opts(&ignore));
  for (int i = 0; i < 50; ++i) log.Error("stalled", "n", i);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  cleanup(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel();
  EXPECT_GT(Dropped(log), 0u);
  log.Error("after cleanup");
  EXPECT_LE(journal_->Drain().size(), 50u);
}

TEST(IndentJSON, Forms) {
  EXPECT_EQ(*IndentJSON("{\"a\":[1,2],\"b\":{},\"c\":[],\"d\":\"x,y:{z}\"}\n"),
            "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\": {},\n\t\"c\": [],\n\t\"d\": "
            "\"x,y:{z}\"\n}\n");
  EXPECT_EQ(*IndentJSON("{\"q\":\"a\\\"b\"}"), "{\n\t\"q\": \"a\\\"b\"\n}");
  EXPECT_FALSE(IndentJSON("{\"a\":"));
  EXPECT_FALSE(IndentJSON("{\"a\":tru}"));
  EXPECT_FALSE(IndentJSON("not json"));
  EXPECT_EQ(*IndentJSON("{\"e\":\"\\u0001\\n\\\\\",\"n\":-1.5e-07}"),
            "{\n\t\"e\": \"\\u0001\\n\\\\\",\n\t\"n\": -1.5e-07\n}");
  // A repeated key would lose a value: the caller mirrors the text as it is.
  EXPECT_FALSE(IndentJSON("{\"msg\":\"a\",\"g\":{\"k\":1,\"k\":2}}"));
  EXPECT_TRUE(IndentJSON("{\"k\":{\"k\":1},\"g\":{\"k\":2}}"));
}

}  // namespace
}  // namespace klev::syslog
