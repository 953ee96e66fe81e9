// Shared pieces of the package's tests: real users made with useradd, a
// folder other users can enter, the helper program copied into it, and
// small /proc readers.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "internal/testenv/paths.h"

extern char** environ;

namespace klev::usersession::testing {

// Runs a program with arguments (no shell); its exit status, -1 when it
// could not start.
inline int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user made for the test and removed with its home afterwards.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;

  static TestUser Create(const std::string& name, bool with_home = true) {
    TestUser u;
    u.name = name;
    Run({"userdel", "-r", name});  // a leftover of an aborted run
    std::vector<std::string> cmd = {"useradd", "-s", "/bin/sh", "-G", "users"};
    if (with_home) {
      cmd.push_back("-m");
    } else {
      cmd.insert(cmd.end(), {"-M", "-d", "/nonexistent/klev-" + name});
    }
    cmd.push_back(name);
    // Tests run in parallel, and useradd refuses while another holds the
    // password file's lock: try again for a while.
    int rc = -1;
    for (int i = 0; i < 50 && (rc = Run(cmd)) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (rc != 0) return u;
    if (passwd* pw = getpwnam(name.c_str())) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
      u.home = pw->pw_dir;
    }
    return u;
  }
  void Remove() const {
    if (name.empty()) return;
    for (int i = 0; i < 50 && Run({"userdel", "-r", name}) != 0 && getpwnam(name.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool ok() const { return uid != 0; }
};

// A temporary folder that other users may enter (mode 0755).
inline std::string OpenTempDir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  char* made = mkdtemp(templ.data());
  if (!made) return {};
  chmod(made, 0755);
  return made;
}

#ifdef USERSESSION_TEST_HELPER
// The helper program copied where any user can run it; for the tests that
// are built with it.
inline std::string CopyHelper(const std::string& dir) {
  auto dst = std::filesystem::path(dir) / "helper";
  std::filesystem::copy_file(USERSESSION_TEST_HELPER, dst,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(dst.c_str(), 0755);
  return dst.string();
}
#endif

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of one "Key:\t..." line of /proc/<pid>/status.
inline std::string StatusField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll(base::Sprintf("/proc/%d/status", pid)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      size_t b = v.find_first_not_of(" \t");
      return b == std::string::npos ? "" : v.substr(b);
    }
  return {};
}

// NUL-separated entries of /proc/<pid>/environ or cmdline.
inline std::vector<std::string> ProcList(pid_t pid, const char* file) {
  std::string all = ReadAll(base::Sprintf("/proc/%d/%s", pid, file));
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Gone, or a zombie nobody reaped.
inline bool ProcessGone(pid_t pid) {
  std::string stat = ReadAll(base::Sprintf("/proc/%d/stat", pid));
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

inline int OpenFdCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace klev::usersession::testing
