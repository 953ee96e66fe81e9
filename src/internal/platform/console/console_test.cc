#include "internal/platform/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace klev::console {
namespace {

// A pseudo-terminal whose slave side is the controlling terminal of a
// child process in its own session, so that the child is its foreground.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  tcflag_t OFlag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_oflag;
  }
  void SetOFlag(tcflag_t flags) const {
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_oflag = flags;
    ::tcsetattr(slave, TCSANOW, &t);
  }
};

// Runs fn in a child that owns the terminal; the child's exit status is
// fn's result.
int InSession(const Pty& pty, int (*fn)(int slave)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(pty.slave, TIOCSCTTY, 0);
    ::_exit(fn(pty.slave));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Console, SetsNewlineTranslation) {
  struct Case {
    const char* name;
    tcflag_t before;
    bool written;
  } cases[] = {
      {"both missing", 0, true},
      {"processing missing", ONLCR, true},
      {"translation missing", OPOST, true},
      {"already right", OPOST | ONLCR, false},
      {"already right with other flags", OPOST | ONLCR | OCRNL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    pty.SetOFlag(c.before);
    int rc = InSession(pty, [](int slave) { return EnsureConsoleNewlineMode(slave) ? 1 : 0; });
    EXPECT_EQ(rc, c.written ? 1 : 0);
    EXPECT_EQ(pty.OFlag(), c.before | OPOST | ONLCR);
  }
}

TEST(Console, FixesStandardOutputAndError) {
  Pty pty;
  pty.SetOFlag(0);
  int rc = InSession(pty, [](int slave) {
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    FixConsoleIfNeeded();
    // stdout and stderr are one terminal: the second finds it fixed.
    return EnsureConsoleNewlineMode(STDERR_FILENO) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pty.OFlag() & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR));
  // Output now reaches the terminal with CR LF line ends.
  rc = InSession(pty, [](int slave) { return ::write(slave, "a\n", 2) == 2 ? 0 : 1; });
  ASSERT_EQ(rc, 0);
  char buf[8] = {};
  ASSERT_EQ(::read(pty.master, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "a\r\n");
}

TEST(Console, LeavesFilesPipesAndBackgroundJobsAlone) {
  char path[] = "/tmp/klev-console-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(EnsureConsoleNewlineMode(file));
  ::close(file);
  ::unlink(path);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(EnsureConsoleNewlineMode(p[1]));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(EnsureConsoleNewlineMode(-1));

  // A terminal that is not this process's controlling one in the
  // foreground: not written.
  Pty pty;
  pty.SetOFlag(0);
  EXPECT_FALSE(EnsureConsoleNewlineMode(pty.slave));
  EXPECT_EQ(pty.OFlag(), 0u);
}

}  // namespace
}  // namespace klev::console
