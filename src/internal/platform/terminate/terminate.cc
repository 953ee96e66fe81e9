#include "internal/platform/terminate/terminate.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/format.h"

namespace klev::terminate {

namespace {

// Owns a descriptor for a scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// A zombie has no executable left; it has ended all but its reaping.
bool IsZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

}  // namespace

base::Error Process(pid_t pid) {
  if (pid <= 0) return base::Errorf("invalid process id %d", pid);
  Fd pidfd(PidfdOpen(pid));
  if (pidfd.fd < 0) {
    if (errno == ESRCH) return {};  // gone
    return base::Errorf("opening process %d: %w", pid, base::ErrnoErr(errno));
  }
  struct stat self {}, target {};
  if (::stat("/proc/self/exe", &self) != 0)
    return base::PathErr("stat", "/proc/self/exe", errno);
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  int stat_errno = ::stat(exe.c_str(), &target) == 0 ? 0 : errno;
  // The pidfd still names the process that was opened: if it has ended
  // since, the id may belong to another process by now, and what was read
  // above is not about it.
  if (PidfdSendSignal(pidfd.fd, 0) != 0) {
    if (errno == ESRCH) return {};
    return base::Errorf("signalling process %d: %w", pid, base::ErrnoErr(errno));
  }
  if (stat_errno != 0) {
    if (stat_errno == ENOENT && IsZombie(pid)) return {};
    if (stat_errno == ENOENT) return base::Errorf("process %d: %w", pid, ErrNotAgent);
    return base::Errorf("checking process %d: %w", pid, base::PathErr("stat", exe, stat_errno));
  }
  if (self.st_dev != target.st_dev || self.st_ino != target.st_ino)
    return base::Errorf("process %d: %w", pid, ErrNotAgent);
  if (PidfdSendSignal(pidfd.fd, SIGINT) != 0) {
    if (errno == ESRCH) return {};
    return base::Errorf("signalling process %d: %w", pid, base::ErrnoErr(errno));
  }
  return {};
}

}  // namespace klev::terminate
