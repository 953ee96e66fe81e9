// Helpers for tests that run programs as other users: a temporary folder, a
// real user made with useradd (the tests run as root), and a child process
// with its output captured. Header-only; tests link nothing more.
#pragma once

#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace klev::platform::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/klev-platform-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Output {
  int status = -1;  // as waitpid reports it
  std::string out;
  bool Exited0() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Spawns argv (argv[0] a path or a name on PATH) with the termination
// signals unblocked, and collects its standard output; standard error goes
// to the test's.
inline pid_t Spawn(const std::vector<std::string>& argv, int* out_fd = nullptr,
                   bool with_stderr = false, char** envp = environ) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (out_fd) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out_fd) {
    ::close(pipefd[1]);
    *out_fd = pipefd[0];
  }
  if (rc != 0) {
    if (out_fd) ::close(*out_fd);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs argv to its end; with_stderr collects its standard error too.
inline Output Run(const std::vector<std::string>& argv, bool with_stderr = false) {
  int fd = -1;
  pid_t pid = Spawn(argv, &fd, with_stderr);
  Output o;
  o.out = ReadAll(fd);
  while (::waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  return o;
}

// "key=value" lines; a key given more than once collects its values.
inline std::multimap<std::string, std::string> ParseLines(const std::string& text) {
  std::multimap<std::string, std::string> m;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(i, nl - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) m.emplace(line.substr(0, eq), line.substr(eq + 1));
    i = nl + 1;
  }
  return m;
}

inline std::vector<std::string> Values(const std::multimap<std::string, std::string>& m,
                                       const std::string& key) {
  std::vector<std::string> out;
  auto [a, b] = m.equal_range(key);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

inline std::string Value(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<none>" : it->second;
}

// A real unprivileged user for the life of the object, without a home
// folder of its own: useradd on construction, userdel on destruction.
class TestUser {
 public:
  TestUser() : TestUser("klevt") {}
  // A second or third user of one test process: the prefix "klevta" or
  // "klevth", followed by the process id.
  explicit TestUser(const std::string& prefix) {
    name_ = prefix + std::to_string(::getpid());
    // The password files are locked while another useradd runs: try again.
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
      made = Run({"useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name_})
                 .Exited0();
      if (!made) ::usleep(100 * 1000);
    }
    if (!made) throw std::runtime_error("useradd " + name_ + " failed");
    Output id = Run({"id", "-u", name_});
    uid_ = static_cast<uid_t>(std::stoul(id.out));
  }
  ~TestUser() {
    for (int i = 0; i < 50 && !Run({"userdel", name_}).Exited0(); ++i) ::usleep(100 * 1000);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
};

// Copies a program into dir with mode 0755 (and dir to 0755), so that any
// user can run it whatever the modes of the build folder.
inline std::string InstallForAll(const std::string& program, const TempDir& dir) {
  std::string to = dir.Path(std::filesystem::path(program).filename());
  std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  return to;
}

}  // namespace klev::platform::testing
