// Helpers for tests that drive real peers: a temporary folder and a child
// process with pipes on its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Runs a peer program for the length of a test and gives it files to work with. Process::Start
// spawns the child, Write feeds its input, and ReadLine cuts its output into lines through a
// buffer kept between calls. Both classes tie clean-up to their destructors, so a test that
// returns early still ends the child and removes the folder.
extern char** environ;

namespace klev::tlsutil::testing {

class TempDir {
 public:
  // mkdtemp fills in the X's within tmpl itself. If it fails, path_ stays empty and the destructor
  // removes nothing.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-tlsutil-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& data) const {
    auto p = path_ / name;
    std::ofstream(p) << data;
    return p;
  }

 private:
  std::filesystem::path path_;
};

class Process {
 public:
  // Starts argv[0] (a full path) with pipes on stdin and stdout; stderr
  // goes to stderr_path when given.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::string& stderr_path = "") {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies dup2 makes on 0 and
    // 1 lack the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!stderr_path.empty())
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: while out[1] stayed open here, ReadLine would not see
    // end of output.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return nullptr;
    }
    auto p = std::unique_ptr<Process>(new Process());
    p->pid_ = pid;
    p->stdin_ = in[1];
    p->stdout_ = out[0];
    return p;
  }

  ~Process() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Up to 100 checks 20 ms apart give the child about two seconds to exit before SIGKILL.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        usleep(20000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // One line of the child's output, without its end; none on time-out or
  // end of output.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline spans all reads, so output that trickles in does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is searched before the clock is checked. If one read brings "a\nb\n", this call
      // returns "a" and the next returns "b" without polling, even with a zero timeout.
      if (auto pos = buf_.find('\n'); pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{stdout_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input.
  bool Write(const std::string& data) {
    // A partial write returns false, though some bytes have already gone out.
    return stdin_ >= 0 && ::write(stdin_, data.data(), data.size()) ==
                              static_cast<ssize_t>(data.size());
  }

 private:
  Process() = default;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

}  // namespace klev::tlsutil::testing
