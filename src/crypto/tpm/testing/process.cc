/*
 * Starts programs with fork and exec, either to their end with output captured (Run) or in the
 * background with output in a log (Spawn). Both go through Start, which merges the environment and
 * wires the descriptors.
 */
#include "crypto/tpm/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

extern char** environ;

namespace klev::tpmtest {

namespace {

std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Entries that extra overrides are left out here, so each of its names appears once in the
    // result.
    if (!extra.count(name)) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers borrow the strings' buffers, so the strings must stay alive and unchanged until
  // exec.
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and execs; the child's stdout and stderr go to the given fds.
base::Result<pid_t> Start(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int outFd, int errFd) {
  if (argv.empty()) return base::New("no program to run");
  // Copies and pointer arrays are made before the fork, so the child allocates nothing here while
  // another thread's lock may be frozen in its memory.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(envs);
  pid_t pid = fork();
  if (pid < 0) return base::ErrnoErr(errno);
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // dup2 leaves 1 and 2 open across exec, while the callers' close-on-exec originals vanish.
    dup2(outFd, 1);
    dup2(errFd, 2);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

base::Result<ProcessResult> Run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::ErrnoErr(errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::ErrnoErr(errno);
  }
  auto pid = Start(argv, env, out[1], err[1]);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  if (pid.ok()) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are drained together: a program blocked on a full stderr pipe would never finish
    // its stdout.
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as a shell does: signal 9 gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  if (!pid.ok()) return pid.error();
  // The child exits with 127 and prints nothing when exec fails; a program that exits with 127 but
  // wrote to stderr is returned as a normal result.
  if (result.exitCode == 127 && result.err.empty())
    return base::Errorf("failed running %s", argv[0]);
  return result;
}

base::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::string& logFile) {
  int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return base::PathErr("open", logFile, errno);
  // A failed exec is not seen here: the child just exits with 127. The caller owns the pid and has
  // to reap it with waitpid.
  auto pid = Start(argv, env, log, log);
  close(log);
  return pid;
}

}  // namespace klev::tpmtest
