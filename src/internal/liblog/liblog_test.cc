/*
 * Makes protobuf and gRPC log for real, routes the lines into an in-memory text logger and checks
 * level, budget, summary and destination. The fixture installs the hooks before each test; a
 * malformed request then costs one protobuf line per parse, and gpr_log calls supply the gRPC
 * lines. The counters span the whole process, so the budget test compares two readings of Seen()
 * instead of absolute values.
 */
#include "internal/liblog/liblog.h"

#include <gtest/gtest.h>
#include <grpc/support/log.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "corvane/ipc.pb.h"
#include "slog/text_handler.h"
#include "slog/writer.h"

namespace klev::liblog {
namespace {

using namespace std::chrono_literals;

// buf is declared before logger because members are initialised in declaration order and the
// handler is built from buf. Colour is off so that the tests can match plain text such as " DBG ".
struct Captured {
  std::shared_ptr<slog::BufferWriter> buf = std::make_shared<slog::BufferWriter>();
  slog::Logger logger;
  explicit Captured(slog::Level level)
      : logger(slog::NewTextHandler(buf, {.level = slog::LevelerFor(level), .no_color = true})) {}
  std::string Text() const { return buf->String(); }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One request whose string field is not UTF-8, as a peer may send it: its
// parse fails and protobuf logs one line about it.
bool ParseBadRequest() {
  corvane::BootstrapRequest req;
  // On the wire 0x0a is field 1 with a length, 0x05 the length, then five bytes of text. 0xE9
  // opens a multi-byte UTF-8 sequence that "s" cannot continue. The literal is split because "c",
  // "a" and "f" are hex digits and would otherwise extend the \x05 escape.
  return req.ParseFromString(std::string("\x0a\x05" "caf\xE9s", 7));
}

class LibLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Install();
    // What gRPC's start does: its errors are logged (GRPC_VERBOSITY).
    gpr_log_verbosity_init();
  }
};

TEST_F(LibLog, CallerCausedLinesGoToDebugUnderTheBudget) {
  Captured c(slog::LevelDebug);
  {
    // The window is short so that its summary comes during the test, and the counts below hold
    // when all thousand parses fall inside it: 3 lines are written and 1000 - 3 = 997 suppressed.
    Route route(c.logger, {.lines = 3, .window = 300ms});
    const Counts before = Seen();
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(ParseBadRequest());
    const Counts after = Seen();
    EXPECT_EQ(after.lines - before.lines, 1000u);
    EXPECT_EQ(after.callerCaused - before.callerCaused, 1000u);
    EXPECT_EQ(after.suppressed - before.suppressed, 997u);
    std::string text = c.Text();
    EXPECT_EQ(Count(text, "\n"), 3u) << text;
    EXPECT_EQ(Count(text, " DBG String field 'corvane.BootstrapRequest.team' contains invalid "
                          "UTF-8 data when parsing a protocol buffer."),
              3u)
        << text;
    EXPECT_EQ(Count(text, "logger=protobuf source="), 3u) << text;
    // The window's end brings the one summary.
    for (int i = 0; i < 100 && Count(c.Text(), "library log lines suppressed") == 0; ++i)
      std::this_thread::sleep_for(50ms);
    text = c.Text();
    EXPECT_EQ(Count(text, " WRN library log lines suppressed library=protobuf suppressed=997"), 1u)
        << text;
    // A fresh window has its own budget.
    EXPECT_FALSE(ParseBadRequest());
    // Five lines in total: three from the first window, its summary, and the one the new window
    // just let through.
    EXPECT_EQ(Count(c.Text(), "\n"), 5u) << c.Text();
  }
}

TEST_F(LibLog, LinesBelowTheLevelCostNothing) {
  Captured c(slog::LevelInfo);
  // An hour-long window cannot end during the test, so neither a fresh budget nor a summary can
  // disturb the checks.
  Route route(c.logger, {.lines = 2, .window = 1h});
  for (int i = 0; i < 50; ++i) ParseBadRequest();
  EXPECT_EQ(c.Text(), "");
  // gRPC's own errors keep the whole budget, and have one of their own.
  gpr_log(GPR_ERROR, "first %d", 1);
  gpr_log(GPR_ERROR, "second");
  // The third error exceeds the budget of two; the fifty protobuf lines before it took nothing
  // from that budget.
  gpr_log(GPR_ERROR, "third");
  std::string text = c.Text();
  EXPECT_NE(text.find(" ERR first 1 logger=grpc source="), std::string::npos) << text;
  EXPECT_NE(text.find(" ERR second logger=grpc"), std::string::npos) << text;
  EXPECT_EQ(text.find("third"), std::string::npos) << text;
}

TEST_F(LibLog, TheNewestLivingRouteTakesTheLines) {
  Captured a(slog::LevelDebug), b(slog::LevelDebug);
  auto first = std::make_unique<Route>(a.logger);
  {
    Route second(b.logger);
    gpr_log(GPR_ERROR, "to b");
  }
  // The second route has ended with its scope, so the line falls back to the first one, which is
  // still alive.
  gpr_log(GPR_ERROR, "to a");
  auto third = std::make_unique<Route>(b.logger);
  // Dropping an older route must leave the newest in place, so the next line still goes to b.
  first.reset();  // ends while not the newest
  gpr_log(GPR_ERROR, "to b again");
  third.reset();
  EXPECT_EQ(Count(a.Text(), "\n"), 1u) << a.Text();
  EXPECT_NE(a.Text().find(" ERR to a logger=grpc"), std::string::npos) << a.Text();
  EXPECT_NE(b.Text().find(" ERR to b logger=grpc"), std::string::npos) << b.Text();
  EXPECT_NE(b.Text().find(" ERR to b again logger=grpc"), std::string::npos) << b.Text();
  // With no route left, gRPC's own function writes again.
  gpr_log(GPR_ERROR, "to standard error");
}

TEST(CallerCaused, ParseFailuresOnly) {
  EXPECT_TRUE(CallerCaused("String field 'x.y' contains invalid UTF-8 data when parsing a "
                           "protocol buffer. Use the 'bytes' type if you intend to send raw bytes. "));
  EXPECT_TRUE(CallerCaused("Error parsing text-format x.Y: 1:1: Expected identifier."));
  // Differs from the first message only in "serializing": the data is then the process's own, so
  // the common beginning is not enough to decide.
  EXPECT_FALSE(CallerCaused("String field 'x.y' contains invalid UTF-8 data when serializing a "
                            "protocol buffer."));
  EXPECT_FALSE(CallerCaused("File already exists in database: a.proto"));
}

}  // namespace
}  // namespace klev::liblog
