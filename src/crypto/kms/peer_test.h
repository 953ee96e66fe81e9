// Helpers for the key-manager tests that drive real programs (openssl,
// ssh-keygen, ssh-add, ssh-agent): a temporary folder and programs started
// without a shell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace klev::kmstest {

// Owns one folder for its lifetime. When mkdtemp fails, path_ stays empty and the destructor
// removes nothing.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-kms-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, hence the writable local string.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& data) const {
    // The temporary stream closes at the end of this statement, so the data is on file before a
    // program is given the path.
    std::ofstream(path_ / name, std::ios::binary) << data;
    return File(name);
  }
  // A missing file reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  // Stays -1 when the program could not be started.
  int exit_code = -1;
  std::string out;  // standard output and standard error
};

inline std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that extra also names are left out, so the child sees one value per
    // overridden key.
    if (!extra.count(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts argv (looked up on PATH) with standard input from /dev/null and
// its output into out_file; the child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_file,
                   const std::map<std::string, std::string>& env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order added: descriptor 1 must be open before 2 is made its duplicate.
  // Sharing one file offset keeps the two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_list = Environment(env);
  std::vector<char*> envp;
  // These pointers lead into env_list, which must not change until the spawn returns.
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, with 0 for success.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs argv to its end.
inline RunResult Run(const TempDir& dir, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {}) {
  RunResult r;
  // Each run truncates this same file, so runs in one folder must follow one another.
  std::string out = dir.File(".run-output");
  pid_t pid = Spawn(argv, out, env);
  if (pid < 0) {
    r.out = "cannot start " + argv[0];
    return r;
  }
  int status = 0;
  // A signal can interrupt the wait; the child is then still unreaped, so wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: a child killed by signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = dir.Read(".run-output");
  return r;
}

}  // namespace klev::kmstest
