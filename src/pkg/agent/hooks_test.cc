/*
 * Runs real shell commands through HookRunner and RunShellCommand and judges them by their
 * effects: the marker files they write, the errors returned and the "hook failed" entries a
 * capturing logger collects. RunHook has waited for its commands when it returns, so its results
 * are read at once. On-error and async runs happen on detached threads, so their results are
 * polled with WaitFor, and a fixed sleep comes before a check that nothing more was logged.
 */
#include "pkg/agent/hooks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/platform_testing.h"
#include "pkg/agent/hooks_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace hooks_test {
namespace {

using grpcware::testing::Capture;
using platform::testing::TempDir;
using namespace agent::testing;
using namespace std::chrono_literals;

::corvane::Hook MakeHook(std::initializer_list<std::string> before,
                         std::initializer_list<std::string> after = {},
                         std::initializer_list<std::string> onError = {},
                         std::string shell = "/bin/sh") {
  ::corvane::Hook h;
  h.set_shell(shell);
  for (const auto& c : before) h.add_before(c);
  for (const auto& c : after) h.add_after(c);
  for (const auto& c : onError) h.add_on_error(c);
  return h;
}

class Hooks : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_.Path(name); }
  std::vector<grpcware::testing::Entry> Failed() const { return capture_->Named("hook failed"); }

  TempDir dir_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  // Has to stay below capture_: members are initialized in declaration order, and the logger is
  // built from that pointer.
  HookRunner runner_{slog::Logger(capture_)};
};

TEST_F(Hooks, ListStopsAtFirstFailureAndStartsOnError) {
  // The second command writes its line before it exits 1, so "one\ntwo\n" shows that it ran and
  // failed while the third was not started.
  auto hook = MakeHook({"echo one >> " + Q(P("order")), "echo two >> " + Q(P("order")) + "; exit 1",
                        "echo three >> " + Q(P("order"))},
                       {}, {"printf '%s' <error> > " + Q(P("onerror"))});
  runner_.RunHook("web", &hook, HookType::Before);
  EXPECT_EQ(ReadFile(P("order")), "one\ntwo\n");
  auto failed = Failed();
  // ASSERT, not EXPECT: the lines below index failed[0], which must not happen on an empty vector.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, slog::LevelError.value());
  EXPECT_EQ(failed[0].Get("service"), "web");
  EXPECT_EQ(failed[0].Get("shell"), "/bin/sh");
  EXPECT_EQ(failed[0].Get("command"), hook.before(1));
  EXPECT_EQ(failed[0].Get("error"), "exit status 1");
  // Waits for the content, not for the file: the shell creates the file for the redirection before
  // printf fills it.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(P("onerror")) == "exit status 1"; }))
      << ReadFile(P("onerror"));
  // The on-error run succeeded: nothing more is logged.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Failed().size(), 1u);
}

TEST_F(Hooks, KindsSelectTheirList) {
  auto hook = MakeHook({}, {"echo after >> " + Q(P("out"))}, {"echo onerror >> " + Q(P("out"))});
  runner_.RunHook("web", &hook, HookType::Before);  // an empty list
  // 7 matches no case in ListOf, which then returns null, and RunList ends without running a
  // command.
  runner_.RunHook("web", &hook, static_cast<HookType>(7));
  EXPECT_FALSE(Exists(P("out")));
  runner_.RunHook("web", &hook, HookType::After);
  EXPECT_EQ(ReadFile(P("out")), "after\n");
  // The on-error list run as a kind of its own: no placeholder, no failure.
  runner_.RunHook("web", &hook, HookType::OnError);
  // Both commands append, so a second "after" line would show if the wrong list had run again.
  EXPECT_EQ(ReadFile(P("out")), "after\nonerror\n");
  runner_.RunHook("web", nullptr, HookType::After);
  runner_.RunAsyncHook("web", nullptr, HookType::After);
  runner_.RunOnErrorHook("web", nullptr, base::New("x"));
  // Needs no wait: with a null hook the three calls above return before a thread is started.
  EXPECT_TRUE(capture_->Entries().empty());
}

TEST_F(Hooks, ErrorTextReachesOnErrorVerbatimAndRunsNothing) {
  const std::string pwned = P("pwned");
  // The first five texts would create the pwned file if the shell read them as code in a fitting
  // quote context. The last would come out changed by variable expansion or globbing.
  const std::string texts[] = {
      "$(touch " + pwned + ")", "'; touch " + pwned + "; '", "\"; touch " + pwned + "; \"",
      "`touch " + pwned + "`",  "a\nb; touch " + pwned,      "${PATH} $HOME * ?",
  };
  int i = 0;
  for (const auto& text : texts) {
    const std::string out = P("out" + std::to_string(i++));
    // The placeholder bare, inside double quotes, inside single quotes.
    auto hook = MakeHook({}, {},
                         {"printf '%s' <error> > " + Q(out),
                          "printf '%s|%s|%s' \"<error>\" <error> 'x<error>y' > " + Q(out + ".2")});
    runner_.RunOnErrorHook("svc", &hook, base::New(text));
    // The second file holds the text three times plus four characters: two bars, x and y. For the
    // 17-character last text that is 3 * 17 + 4 = 55. The list runs in order, so once this file is
    // full the first one is complete too.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out + ".2").size() == 3 * text.size() + 4; }))
        << text;
    EXPECT_EQ(ReadFile(out), text);
    EXPECT_EQ(ReadFile(out + ".2"), text + "|" + text + "|x" + text + "y");
  }
  EXPECT_FALSE(Exists(pwned));
  EXPECT_TRUE(Failed().empty());
  EXPECT_EQ(OnErrorCommand("a <error> b<error>"),
            "a \"${KLEV_HOOK_ERROR}\" b\"${KLEV_HOOK_ERROR}\"");
  // Inside single quotes the opening quote is already copied when the placeholder is met, so
  // closing and reopening around the reference leaves an empty '' on both sides. The escaped \'
  // opens no quote, so the placeholder after it counts as bare.
  EXPECT_EQ(OnErrorCommand("\"<error>\" '<error>' \\'<error>"),
            "\"${KLEV_HOOK_ERROR}\" ''\"${KLEV_HOOK_ERROR}\"'' \\'\"${KLEV_HOOK_ERROR}\"");
}

TEST_F(Hooks, FailingOnErrorIsLoggedAndStartsNothing) {
  auto hook = MakeHook({}, {}, {"echo <error>; exit 3", "touch " + Q(P("second"))});
  runner_.RunOnErrorHook("svc", &hook, base::New("renewal failed"));
  ASSERT_TRUE(WaitFor([&] { return !Failed().empty(); }));
  auto failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  // The command as it was run.
  EXPECT_EQ(failed[0].Get("command"), "echo \"${KLEV_HOOK_ERROR}\"; exit 3");
  EXPECT_EQ(failed[0].Get("error"), "exit status 3");
  // Absence cannot be polled for, so this gives a second command or another on-error run time to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Failed().size(), 1u);
  EXPECT_FALSE(Exists(P("second")));
}

TEST_F(Hooks, StartFailuresAndSignals) {
  // An empty shell cannot start anything; its on-error run fails the same
  // way and ends there.
  auto empty = MakeHook({"touch " + Q(P("x"))}, {}, {"touch " + Q(P("y"))}, "");
  runner_.RunHook("svc", &empty, HookType::Before);
  // One entry comes from the before list on this thread, the other from the on-error run on its
  // own thread. RunShellCommand refuses the empty shell before it spawns anything.
  ASSERT_TRUE(WaitFor([&] { return Failed().size() == 2; }));
  for (const auto& f : Failed()) {
    EXPECT_EQ(f.Get("shell"), "");
    EXPECT_NE(f.Get("error"), "<none>");
  }
  EXPECT_FALSE(Exists(P("x")));
  EXPECT_FALSE(Exists(P("y")));

  EXPECT_NE(RunShellCommand("/nonexistent/shell", "true").Message().find("/nonexistent/shell"),
            std::string::npos);
  // $$ is the shell's own pid, so the shell itself dies by the signal and ExitError takes the
  // WIFSIGNALED branch. SignalText lowers the first letter of the system's "Killed".
  EXPECT_EQ(RunShellCommand("/bin/sh", "kill -KILL $$").Message(), "signal: killed");
  EXPECT_EQ(RunShellCommand("sh", "exit 0").Message(), "<nil>");  // looked up in PATH
  EXPECT_EQ(RunShellCommand("/bin/sh", "exit 255").Message(), "exit status 255");
}

TEST_F(Hooks, ChildGetsEnvironmentNullStreamsAndNoDescriptors) {
  ::setenv("KLEV_HOOK_TEST_MARK", "mark value", 1);
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the new descriptor, and the fixed number 7 lies within the 3
  // to 9 that the third command probes.
  ASSERT_EQ(::dup2(leaked, 7), 7);
  // A signal the agent blocks is unblocked in the command.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A child inherits the signal mask. Without the empty mask set in Prepare, the SIGTERM of the
  // last command would stay pending and the shell would exit 0.
  pthread_sigmask(SIG_BLOCK, &term, &old);

  // The command that kills its own shell must come last, because the list stops at the first
  // failure.
  auto hook = MakeHook(
      {"printf '%s|%s|%s' \"$KLEV_HOOK_TEST_MARK\" \"$0\" \"$PWD\" > " + Q(P("env")),
       // Read before the redirection, while the shell's own streams are set.
       "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > " + Q(P("streams")),
       "{ for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo $n; done; echo end; } > " +
           Q(P("fds")),
       "kill -TERM $$"});
  runner_.RunHook("svc", &hook, HookType::Before);
  // Restored before the assertions below, which can leave the test early and would otherwise keep
  // SIGTERM blocked in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ::close(7);
  ::unsetenv("KLEV_HOOK_TEST_MARK");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ReadFile(P("env")), std::string("mark value|/bin/sh|") + cwd);
  EXPECT_EQ(ReadFile(P("streams")), "/dev/null\n/dev/null\n/dev/null\n");
  // The closing "echo end" shows that the loop ran and found nothing. It also gives the group
  // status 0: a last probe that finds no descriptor ends with 1, which would stop the list here.
  EXPECT_EQ(ReadFile(P("fds")), "end\n");
  auto failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("error"), "signal: terminated");
}

TEST_F(Hooks, AsyncRunsOutliveTheirRunnerAndLeaveNoZombies) {
  const int baseline = ChildCount();
  constexpr int kRuns = 40;
  {
    HookRunner scoped{slog::Logger(capture_)};
    for (int i = 0; i < kRuns; ++i) {
      auto hook =
          MakeHook({}, {"sleep 0.1; touch " + Q(P("a" + std::to_string(i)))}, {}, "/bin/sh");
      // Runs 0, 4, ... 36 get a failing second command, which makes the 40 / 4 = 10 log entries
      // awaited below. It follows the touch, so these runs leave their marker file as well.
      if (i % 4 == 0) hook.add_after("exit 2");
      scoped.RunAsyncHook("svc" + std::to_string(i), &hook, HookType::After);
      // The hook, the name and the runner are gone before the runs end.
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < kRuns; ++i)
      if (!Exists(P("a" + std::to_string(i)))) return false;
    return true;
  }));
  // A wait of its own, since the marker files appear before "exit 2" has run and been logged. The
  // ten failures carry the same error, so their order does not matter.
  ASSERT_TRUE(WaitFor([&] { return Failed().size() == kRuns / 4; }));
  EXPECT_EQ(Failed()[0].Get("error"), "exit status 2");
  // Every child is reaped: none is left, zombie or not (children of
  // earlier tests may still end meanwhile).
  EXPECT_TRUE(WaitFor([&] { return ChildCount() <= baseline && ChildCount(true) == 0; }))
      << ChildCount() << " children, " << ChildCount(true) << " zombies";
}

}  // namespace
}  // namespace hooks_test
}  // namespace klev::agent
