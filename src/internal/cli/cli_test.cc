/*
 * Drives the command runner from arguments to exit code with in-memory streams, then the watchdog
 * along both of its paths. The runner tests share RunArgs, which captures what a command wrote,
 * and compare it with exact error texts or with parts of the help. The forced exit ends the
 * process, so that path runs as a death test, in a child process.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vistrolix/logware/logware.h"

namespace klev::cli {
namespace {

struct Result {
  int code;
  std::string out, err;
};

// Runs one command line with empty input and a context that is never cancelled; the arguments
// leave out the program name, as Run expects.
Result RunArgs(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  int code = Run(base::Background(), in, out, err, args);
  return {code, out.str(), err.str()};
}

TEST(RunTest, ExitCodesAndTexts) {
  // A failing case gives the whole error text and expects nothing on standard output; a passing
  // one gives only a telling part of its output and expects standard error to stay empty.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has;  // a part of standard output ("" for none at all)
    std::string err;      // the whole of standard error
  } cases[] = {
      {{}, 0, "klev-agent is the kestrilon certificate propagation agent.", ""},
      {{"nope"}, 2, "", "Error: unknown command \"nope\" for \"klev-agent\"\n"},
      {{"--nope"}, 2, "", "Error: unknown flag: --nope\n"},
      {{"version", "--bad"}, 2, "", "Error: unknown flag: --bad\n"},
      {{"wait", "--wait"}, 2, "", "Error: flag needs an argument: --wait\n"},
      {{"wait", "--wait", "soon"},
       2,
       "",
       "Error: invalid argument \"soon\" for \"--wait\" flag: invalid duration \"soon\": a "
       "duration is a number with a unit, such as \"30s\"\n"},
      {{"wait"}, 2, "", "Error: flag --id or --name is required\n"},
      {{"wait", "--id", "a", "--name", "b"}, 2, "", "Error: flags --id, --name are incompatible\n"},
      {{"wait", "--id", "a", "--ipc", ""}, 2, "", "Error: flag --ipc is required\n"},
      {{"config", "--workload-id", "a", "--workload-name", "b"},
       2,
       "",
       "Error: flags --workload-id, --workload-name are incompatible\n"},
      {{"config", "--ipc="}, 2, "", "Error: flag --ipc is required\n"},
      {{"stop", "--pidfile", ""}, 2, "", "Error: flag --pidfile is required\n"},
      {{"start", "--token", "x", "--certificate", "y"},
       2,
       "",
       "Error: if any flags in the group [certificate token token-file] are set none of the others "
       "can be; [certificate token] were all set\n"},
      {{"help", "wait"}, 0, "Waits for a certificate to be available and valid.", ""},
      {{"keys", "--help"}, 0, "Observe TPM key-management state for debugging.", ""},
      {{"wait", "--help"}, 0, "--wait duration", ""},
      {{"version"}, 0, "Release Date: ", ""},
      {{"env"}, 0, "CONFIGURATION_DIRECTORY=", ""},
      {{"completion", "bash"}, 0, "complete -o default -F __klev_agent_complete klev-agent", ""},
  };
  for (const auto& c : cases) {
    Result r = RunArgs(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << name << " " << r.err;
    EXPECT_EQ(r.err, c.err) << name;
    // Needs its own check because find("") succeeds in any text, so unexpected output would go
    // unnoticed.
    if (c.out_has.empty())
      EXPECT_EQ(r.out, "") << name;
    else
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << name << ":\n" << r.out;
  }
}

TEST(RunTest, RootHelpListsLandedCommandsInOrder) {
  Result r = RunArgs({});
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> order = {"start",  "stop",   "reset",    "token",  "wait",   "config",
                                    "sign",   "tpm",    "version",  "env",    "register", "status",
                                    "renew",  "doctor",   "proxy",  "logs",  "completion", "help"};
  // The search starts at this heading, so a command named in the text above it does not count.
  size_t at = r.out.find("Available Commands:");
  ASSERT_NE(at, std::string::npos) << r.out;
  for (const auto& name : order) {
    // The line break and indent before the name and the space after it match a whole list entry,
    // not a word inside a description. Each search begins at the previous match, so a command that
    // is listed but out of order is not found: with "stop" printed before "start", the search for
    // "stop" would begin after it and fail.
    size_t next = r.out.find("\n  " + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name << " after " << at << ":\n" << r.out;
    at = next;
  }
  EXPECT_NE(r.out.find("  stop         Stop the agent\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n  keys "), std::string::npos) << "keys is hidden:\n" << r.out;
  EXPECT_EQ(r.out.find("\n  mcp "), std::string::npos) << "mcp is hidden:\n" << r.out;
}

TEST(RunTest, EnvPrintsThreeQuotedLinesAndAnEmptyLine) {
  Result r = RunArgs({"env"});
  ASSERT_EQ(r.code, 0);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // getline yields a fourth, empty string only when the output ends with two line breaks; with a
  // single one there would be three lines.
  ASSERT_EQ(got.size(), 4u) << r.out;
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this prefix.
  EXPECT_EQ(got[0].rfind("RUNTIME_DIRECTORY=\"", 0), 0u);
  EXPECT_EQ(got[1].rfind("STATE_DIRECTORY=\"", 0), 0u);
  EXPECT_EQ(got[2].rfind("CONFIGURATION_DIRECTORY=\"", 0), 0u);
  EXPECT_EQ(got[3], "");
}

TEST(WatchdogTest, ReturnsWhenTheCommandHasReturned) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> done{true};
  // Comes before the call because Watchdog first blocks until the context ends, whatever done
  // says.
  cancel();
  // The hour makes a mistake visible: if done were ignored, the test would hang here instead of
  // returning at once.
  Watchdog(ctx, logware::Discard(), done, std::chrono::hours(1));
}

// The body of the death test below: done stays false, so Watchdog logs, sleeps 50 ms in place of
// the default 30 seconds and ends the process without returning.
void CancelledWhileRunning() {
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  std::atomic<bool> done{false};
  cancel(base::New("received signal: interrupt"));
  Watchdog(ctx, logware::Logger(logware::WithLevel(slog::LevelDebug)), done,
           std::chrono::milliseconds(50));
}

TEST(WatchdogDeathTest, ForcesExit17AfterTheTimeout) {
  // The pattern is matched against the child's standard error. It requires the cancellation record
  // with its cause first and the forced exit after it, and timeout=50ms shows that the value
  // passed in was used and logged.
  EXPECT_EXIT(CancelledWhileRunning(), ::testing::ExitedWithCode(17),
      "root context canceled.*received signal: interrupt.*agent forced exit: clean shutdown did "
      "not complete within exit timeout.*timeout=50ms");
}

}  // namespace
}  // namespace klev::cli
