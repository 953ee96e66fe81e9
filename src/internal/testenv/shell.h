// Shell command lines for tests that drive the peers' own tools (openssl,
// ssh-keygen, the built programs): what a command printed and how it
// ended. The caller quotes the arguments and adds " 2>&1" where it wants
// the errors too.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace klev::testenv {

struct ShellRun {
  int code = -1;    // the exit code; -1 when it did not start or did not exit
  std::string out;  // its standard output
};

inline ShellRun RunShell(const std::string& command) {
  ShellRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A command's standard output without its last line ends ("" when it did
// not start).
inline std::string ShellOutput(const std::string& command) {
  std::string out = RunShell(command).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace klev::testenv
