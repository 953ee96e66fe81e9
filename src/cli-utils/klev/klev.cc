/*
 * Works out where the command-line configuration lives and resolves file names against that place.
 * ComputeBasePaths and AbsFrom work on what they are given; State, Getenv, AccountHome and
 * WorkingDir supply them with the real process. The first call that needs the paths fixes them, so
 * a later change of HOME or KLEVPATH has no effect, while the working folder is read anew on each
 * Abs call.
 */
#include "cli-utils/klev/klev.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/pathclean.h"

namespace klev::cliutils {

namespace {

std::optional<std::string> NonEmpty(const GetenvFunc& getenv, std::string_view name) {
  auto v = getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

const BasePaths& State() {
  static std::once_flag once;
  static BasePaths paths;
  std::call_once(once, [] { paths = ComputeBasePaths(Getenv, AccountHome); });
  return paths;
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (true) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    // ERANGE means the buffer was too small, so it doubles and tries again. Any other error gives
    // "", which AbsFrom reads as an unknown folder.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string AccountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!result || !result->pw_dir) return "";
  // pw_dir points into buf, so it must be copied into the returned string before buf is freed.
  return result->pw_dir;
}

BasePaths ComputeBasePaths(const GetenvFunc& getenv, const HomeLookupFunc& home) {
  BasePaths p;
  std::string h;
  if (auto env = NonEmpty(getenv, "HOME")) {
    h = *env;
  } else if (home) {
    h = home();
  }
  // Checked before KLEVPATH is read, so a set KLEVPATH does not make up for a missing home.
  if (h.empty()) {
    p.error = base::Errorf("error obtaining home directory, please define environment variable %s",
                           "HOME");
    return p;
  }
  p.home = base::CleanPath(h);
  if (auto env = NonEmpty(getenv, "KLEVPATH")) {
    p.base = base::CleanPath(*env);
  } else {
    p.base = base::JoinPath(p.home, ".klev");
  }
  return p;
}

std::string AbsFrom(const BasePaths& paths, std::string_view path, std::string_view cwd) {
  // Returned before the backslash swap below, so an absolute path keeps its backslashes.
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.rfind("~/", 0) == 0) return base::JoinPath(paths.home, std::string_view(p).substr(2));
  if (p.rfind("./", 0) == 0 || p.rfind("../", 0) == 0) {
    if (cwd.empty()) return p;
    return base::JoinPath(cwd, p);
  }
  return base::JoinPath(paths.base, p);
}

base::Error Init() { return State().error; }
std::string Path() { return State().base; }
std::string HomePath() { return State().home; }

std::string IdentityPath() { return base::JoinPath(Path(), "identity"); }

std::string IdentityFile() {
  return base::JoinPath(base::JoinPath(Path(), "config"), "identity.json");
}

std::string Abs(std::string_view path) { return AbsFrom(State(), path, WorkingDir()); }

}  // namespace klev::cliutils
