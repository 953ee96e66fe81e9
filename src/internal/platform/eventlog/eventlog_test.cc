/*
 * Drives a real source against sockets in a temporary directory and checks what arrives at the
 * other end. A fake journal stands in for journald and, read raw, for the syslog daemon as well.
 * Remaining cases cover missing sockets, a listener that disappears and a closed source.
 */
#include "internal/platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/platform/eventlog/fake_journal.h"

namespace klev::eventlog {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/klev-eventlog-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(EventLog, JournalFields) {
  // Declared first and so destroyed last, after the source and the fake journal whose socket lies
  // in it.
  TempDir dir;
  testing::FakeJournal journal(dir.Path("journal"));
  auto src = Source::Open("kestrilon-agent",
                          {.journal_socket = journal.path(), .syslog_socket = dir.Path("missing")});
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_EQ((*src)->backend(), Backend::Journal);

  // Report returns an error that tests true on failure, so ASSERT_FALSE means the event was sent.
  ASSERT_FALSE((*src)->Report(EventType::Error, 1, "one line"));
  auto e = journal.Receive();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["PRIORITY"], "3");
  EXPECT_EQ((*e)["SYSLOG_IDENTIFIER"], "kestrilon-agent");
  EXPECT_EQ((*e)["EVENT_ID"], "1");
  EXPECT_EQ((*e)["MESSAGE"], "one line");

  // Text with newlines takes the length-prefixed form.
  ASSERT_FALSE((*src)->Report(EventType::Warning, 204, "{\n\t\"msg\": \"x=y\"\n}\n"));
  e = journal.Receive();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["PRIORITY"], "4");
  EXPECT_EQ((*e)["EVENT_ID"], "204");
  EXPECT_EQ((*e)["MESSAGE"], "{\n\t\"msg\": \"x=y\"\n}\n");

  ASSERT_FALSE((*src)->Report(EventType::Information, 7, "i"));
  EXPECT_EQ((*journal.Receive())["PRIORITY"], "6");
}

TEST(EventLog, LargeEntriesGoThroughAMemoryFile) {
  TempDir dir;
  testing::FakeJournal journal(dir.Path("journal"));
  auto src = Source::Open("s", {.journal_socket = journal.path()});
  ASSERT_TRUE(src.ok());
  std::string big(4 << 20, 'x');  // larger than any datagram
  ASSERT_FALSE((*src)->Report(EventType::Error, 1, big));
  auto e = journal.Receive();
  ASSERT_TRUE(e);
  // The full 4,194,304 bytes arrive only if the write loop filled the memory file completely.
  EXPECT_EQ((*e)["MESSAGE"].size(), big.size());
}

TEST(EventLog, SyslogWhenThereIsNoJournal) {
  TempDir dir;
  // Syslog is also a Unix datagram socket, so the same fake can receive it; ReceiveRaw skips the
  // field parsing.
  testing::FakeJournal syslog(dir.Path("log"));
  auto src = Source::Open("kestrilon-agent",
                          {.journal_socket = dir.Path("none"), .syslog_socket = syslog.path()});
  ASSERT_TRUE(src.ok());
  EXPECT_EQ((*src)->backend(), Backend::Syslog);
  ASSERT_FALSE((*src)->Report(EventType::Error, 1, "failed"));
  auto raw = syslog.ReceiveRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->substr(0, 4), "<11>");
  EXPECT_NE(raw->find(" kestrilon-agent[" + std::to_string(getpid()) + "]: failed"),
            std::string::npos)
      << *raw;
}

TEST(EventLog, NothingWhereNeitherExists) {
  TempDir dir;
  // Neither path is ever created, so stat fails for both and Open gives up before making a socket.
  auto src = Source::Open("s", {.journal_socket = dir.Path("a"), .syslog_socket = dir.Path("b")});
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().Message(), "no journal and no syslog: neither " + dir.Path("a") + " nor " +
                                       dir.Path("b") + " is a socket");
}

TEST(EventLog, ReportsFailuresAndClose) {
  TempDir dir;
  auto journal = std::make_unique<testing::FakeJournal>(dir.Path("journal"));
  auto src = Source::Open("s", {.journal_socket = journal->path()});
  ASSERT_TRUE(src.ok());
  journal.reset();  // the journal goes away
  // The source's own descriptor is still open; the send fails because nothing answers at the path
  // any more.
  EXPECT_TRUE((*src)->Report(EventType::Error, 1, "lost"));
  (*src)->Close();
  // The closed error carries no errno, so SendJournal wraps it once and does not try the memory
  // file.
  EXPECT_EQ((*src)->Report(EventType::Error, 1, "x").Message(),
            "failed writing to the journal: log source is closed");
}

}  // namespace
}  // namespace klev::eventlog
