#include "internal/cli/internal/command/diag/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"

extern char** environ;

namespace klev::diag {

ProgramResult RunProgram(const base::Context& ctx, const std::vector<std::string>& argv,
                         int stdout_fd) {
  ProgramResult r;
  if (argv.empty()) {
    r.err = base::New("no program");
    return r;
  }
  if (base::Error err = ctx.Err()) {
    r.err = err;
    return r;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.err = base::ErrnoErr(errno);
    return r;
  }
  base::UniqueFd rd(p[0]), wr(p[1]);
  // Set from whatever thread cancels the context; the callback keeps the
  // descriptor alive until it is dropped.
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) {
    r.err = base::ErrnoErr(errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The process blocks its termination signals for the signal thread; a
  // child must not inherit that, nor an ignored SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.Reset();
  if (rc != 0) {
    // The report names the program in plain words; the errno stays matchable.
    if (rc == ENOENT)
      r.err = base::MakeError<base::WrapError>(base::Sprintf("%s is not installed", argv[0]),
                                               std::vector<base::Error>{base::ErrnoErr(rc)});
    else
      r.err = base::Errorf("failed starting %s: %w", argv[0], base::ErrnoErr(rc));
    return r;
  }

  uint64_t sub = ctx.Done().Subscribe([wake] {
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  bool canceled = false;
  char buf[8192];
  // Whether the program has ended, leaving it unreaped: its pid, and so
  // its process group's id, stays ours until the group has been killed.
  auto ended = [&](bool block) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    return rc == 0 && info.si_pid == pid;
  };
  for (;;) {
    pollfd fds[2] = {{rd.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
    // The output ends when the program and whatever it left running have
    // closed it; the program's own exit is checked now and then, so that a
    // child it left behind cannot hold the section.
    int n = ::poll(fds, 2, 200);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      canceled = true;
      break;
    }
    if (n == 0) {
      if (ended(false)) {
        // Take what is already written, then stop listening.
        ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = ::read(rd.get(), buf, sizeof buf)) > 0)
          r.output.append(buf, static_cast<size_t>(got));
        break;
      }
      continue;
    }
    ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  ctx.Done().Unsubscribe(sub);
  if (!canceled) ended(true);
  // What the program left running goes too: it holds no pipe open and
  // outlives no command.
  ::kill(-pid, SIGKILL);
  rd.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (canceled)
    r.err = ctx.Err() ? ctx.Err() : base::Canceled;
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    r.err = base::Errorf("exit status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    r.err = base::Errorf("signal: %d", WTERMSIG(status));
  return r;
}

}  // namespace klev::diag
