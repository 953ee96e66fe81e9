// Helpers of the pemutil tests: a temporary folder and peer commands.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testenv/shell.h"

namespace klev::pemutil::peer {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/klev-pemutil-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using RunResult = testenv::ShellRun;  // out: standard output and error

// Runs a shell command line; the peers' own tools, never ours.
inline RunResult Sh(const std::string& cmd) { return testenv::RunShell(cmd + " 2>&1"); }

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Debian's interpreter, which has python3-cryptography and python3-jwt.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace klev::pemutil::peer
