// Helpers of the hook, reload and device-runtime tests: marker files that
// hook commands write, and waits with generous bounds.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace klev::agent::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Polls until cond holds or the bound passes; true when it held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The children of this process that exist now, zombies included, or only
// the zombies. A sanitizer's symbolizer, which its runtime starts as a child
// and keeps, is not one of ours.
inline int ChildCount(bool zombiesOnly = false) {
  int n = 0;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (stat.find("(llvm-symbolizer)") != std::string::npos ||
        stat.find("(addr2line)") != std::string::npos)
      continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && (!zombiesOnly || state == "Z")) ++n;
  }
  ::closedir(d);
  return n;
}

// A shell word for a path made by the test (no quote inside).
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace klev::agent::testing
