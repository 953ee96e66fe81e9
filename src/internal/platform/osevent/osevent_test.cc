/*
 * Checks the names and texts of events, and then the writers against a fake journal on a socket in
 * a temporary folder. The fixture gives each test its own journal and a logger whose entries are
 * captured, so a test can compare what reached the journal with what was logged. Failures are
 * brought about by pointing Open at paths without a socket, by destroying the journal under an
 * open writer, and by leaving its queue unread.
 */
#include "internal/platform/osevent/osevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/platform_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::osevent {
namespace {

using platform::testing::TempDir;
using Capture = grpcware::testing::Capture;

// The ids are given as numbers, so renumbering an event fails here. The last three rows are
// outside the list; 4294967295 is the largest uint32_t and shows that the number is printed
// unsigned.
TEST(OsEvent, IDNames) {
  struct Case {
    uint32_t id;
    const char* name;
  } cases[] = {
      {100, "BootstrapFailed"},        {200, "Bootstrapped"},
      {300, "Shutdown"},               {400, "CertificateIssued"},
      {401, "CertificateIssueFailed"}, {500, "CertificateRenewed"},
      {501, "CertificateRenewFailed"}, {600, "EndpointReloaded"},
      {601, "EndpointReloadFailed"},   {700, "IdentityRenewed"},
      {701, "IdentityRenewFailed"},    {800, "KeyFileDamaged"},       {42, "ID(42)"},
      {0, "ID(0)"},                    {4294967295u, "ID(4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<ID>(c.id)), c.name);
}

// Empty values alone, in front of and between filled ones show that they leave no trace, not even
// the blank line. The last row shows that a newline inside a value is kept as it is, so a value
// can span lines.
TEST(OsEvent, MessageLayout) {
  const std::string text = "The agent bootstrapped and is managing endpoints.";
  struct Case {
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {{}, text},
      {{{"error", ""}}, text},
      {{{"error", ""}, {"team", ""}}, text},
      {{{"team", "blue"}}, text + "\n\nteam=blue"},
      {{{"error", ""}, {"team", "blue"}}, text + "\n\nteam=blue"},
      {{{"team", "blue"}, {"skip", ""}, {"endpoint", "web"}}, text + "\n\nteam=blue\nendpoint=web"},
      {{{"error", "a\nb"}}, text + "\n\nerror=a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(text, c.fields), c.want);
  EXPECT_EQ(Message(""), "");
}

TEST(OsEvent, TimeAndErrorFields) {
  Field zero = Time("expires", base::Time{});
  EXPECT_EQ(zero.Key, "expires");
  EXPECT_EQ(zero.Value, "");
  // An offset of two hours and a fraction of a second: 12:00:00.75+02:00 must come out as
  // 10:00:00Z, converted to UTC and cut to the second.
  auto t = base::ParseRFC3339("2024-05-01T12:00:00.75+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Time("at", *t).Value, "2024-05-01T10:00:00Z");
  // The zero time drops out of the text, so the second field is the one that follows the blank
  // line.
  EXPECT_EQ(Message("x", {Time("at", base::Time{}), Time("b", *t)}), "x\n\nb=2024-05-01T10:00:00Z");

  Field e = Err(base::Errorf("renewing: %w", base::New("denied")));
  EXPECT_EQ(e.Key, "error");
  EXPECT_EQ(e.Value, "renewing: denied");
  EXPECT_EQ(Err({}).Value, "");
}

// Members are destroyed in reverse order, so the journal goes before the folder that holds its
// socket.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = std::make_unique<eventlog::testing::FakeJournal>(dir_.Path("journal"));
  }
  eventlog::Config Config() const {
    // Nothing is set up at the syslog path, so no second log can take the events when the journal
    // is gone.
    return {.journal_socket = dir_.Path("journal"), .syslog_socket = dir_.Path("no-syslog")};
  }
  slog::Logger Log() const { return slog::Logger(capture_); }

  TempDir dir_;
  std::unique_ptr<eventlog::testing::FakeJournal> journal_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(Journal, EventsReadBack) {
  auto w = Open(Log(), Config());
  ASSERT_FALSE(IsDiscarding(w.get()));
  std::string text = Message("The agent bootstrapped.", {{"team", "blue"}});
  w->Info(ID::Bootstrapped, text);
  // The priority follows the method called and not the id: BootstrapFailed sent as a warning is
  // expected with priority 4.
  w->Warning(ID::BootstrapFailed, "still waiting");
  w->Error(ID::Shutdown, "ended without a stop request");
  w->Info(static_cast<ID>(42), "other");
  struct Want {
    const char* priority;
    const char* id;
    std::string message;
  } want[] = {{"6", "200", text},
              {"4", "100", "still waiting"},
              {"3", "300", "ended without a stop request"},
              {"6", "42", "other"}};
  for (const auto& wnt : want) {
    // The events are expected in the order they were written, so the rows of want must match the
    // order of the calls above.
    auto e = journal_->Receive();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["PRIORITY"], wnt.priority);
    EXPECT_EQ((*e)["EVENT_ID"], wnt.id);
    EXPECT_EQ((*e)["SYSLOG_IDENTIFIER"], "KestrilonAgent");
    EXPECT_EQ((*e)["MESSAGE"], wnt.message);
  }
  EXPECT_FALSE(w->Close());
  // Opening again finds nothing to register and logs nothing.
  auto again = Open(Log(), Config());
  EXPECT_FALSE(IsDiscarding(again.get()));
  // Covers both calls of Open and the four writes: none of them may warn.
  EXPECT_TRUE(capture_->Entries().empty());
}

TEST_F(Journal, NoEventLogDiscards) {
  auto w = Open(Log(), {.journal_socket = dir_.Path("none"), .syslog_socket = dir_.Path("none2")});
  EXPECT_TRUE(IsDiscarding(w.get()));
  EXPECT_TRUE(IsDiscarding(nullptr));
  w->Info(ID::Bootstrapped, "dropped");
  w->Error(ID::Shutdown, "dropped");
  EXPECT_FALSE(w->Close());
  auto logged = capture_->Entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "not writing OS events: could not open the event source");
  EXPECT_EQ(logged[0].level, 4);
  EXPECT_EQ(logged[0].Get("source"), "KestrilonAgent");
  EXPECT_NE(logged[0].Get("error"), "<none>");
  // The fixture's journal is running all the while, but the writer was opened with other paths;
  // nothing may turn up there within 50 ms.
  EXPECT_FALSE(journal_->Receive(std::chrono::milliseconds(50)));
}

TEST_F(Journal, FailedWritesWarnOnce) {
  auto w = Open(Log(), Config());
  journal_.reset();  // the socket goes away
  w->Info(ID::CertificateIssued, "one");
  w->Error(ID::CertificateIssueFailed, "two");
  auto logged = capture_->Named(
      "failed writing to the system log; further failures will not be logged");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, 4);
  // The one warning names the first lost event, 400 for CertificateIssued; the loss of 401 leaves
  // no entry.
  EXPECT_EQ(logged[0].Get("eventID"), "400");
  EXPECT_NE(logged[0].Get("error"), "<none>");
  EXPECT_EQ(capture_->Entries().size(), 1u);
}

TEST_F(Journal, RacingFailuresWarnOnce) {
  auto w = Open(Log(), Config());
  journal_.reset();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) w->Warning(ID::EndpointReloadFailed, "x");
    });
  // All 400 writes, 50 from each of 8 threads, are over before the entries are counted. The join
  // also keeps w alive for the threads, which hold it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture_->Entries().size(), 1u);
}

TEST_F(Journal, AFullSocketNeverHoldsTheWriter) {
  // Nobody reads the journal: its queue fills and writes fail at once.
  auto w = Open(Log(), Config());
  auto start = std::chrono::steady_clock::now();
  // Stops at the first warning, the sign that a write has failed, or after 5000 writes. The 100
  // writes that follow must add neither a second warning nor a noticeable delay.
  for (int i = 0; i < 5000 && capture_->Entries().empty(); ++i) w->Info(ID::EndpointReloaded, "x");
  for (int i = 0; i < 100; ++i) w->Info(ID::EndpointReloaded, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto logged = capture_->Entries();
  ASSERT_EQ(logged.size(), 1u);
  // This is the text of EAGAIN, which a nonblocking socket gives when its queue is full, so the
  // write failed for that reason and not for a missing socket.
  EXPECT_NE(logged[0].Get("error").find("resource temporarily unavailable"), std::string::npos)
      << logged[0].Get("error");
  // What was queued before is intact.
  auto e = journal_->Receive();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["EVENT_ID"], "600");
}

}  // namespace
}  // namespace klev::osevent
