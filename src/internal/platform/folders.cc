#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/account.h"
#include "base/file.h"
#include "base/pathclean.h"
#include "internal/platform/platform.h"
#include "internal/windows/securityid/securityid.h"

namespace klev::platform {

namespace {

bool IsAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

class Resolver {
 public:
  explicit Resolver(const FolderSources& s) : s_(s) {
    // The user profile: USERPROFILE, else HOME, else the password database.
    // Without any, "/" keeps per-user files out of every shared folder:
    // writing there fails instead of landing somewhere another user owns.
    profile_ = Raw("USERPROFILE");
    if (!IsAbsolute(profile_)) profile_ = Raw("HOME");
    if (!IsAbsolute(profile_)) profile_ = s.passwd_home;
    if (!IsAbsolute(profile_)) profile_ = "/";
    profile_ = base::CleanPath(profile_);
  }

  // An environment value that counts: non-empty and absolute once a leading
  // "%USERPROFILE%" is replaced; "" otherwise.
  std::string Env(std::string_view name) const {
    std::string v = Raw(name);
    constexpr std::string_view kProfile = "%USERPROFILE%";
    if (v.size() >= kProfile.size() && v.compare(0, kProfile.size(), kProfile) == 0)
      v = profile_ + v.substr(kProfile.size());
    return IsAbsolute(v) ? base::CleanPath(v) : std::string();
  }

  std::string First(std::initializer_list<std::string_view> names, std::string fallback) const {
    for (auto n : names)
      if (auto v = Env(n); !v.empty()) return v;
    return base::CleanPath(fallback);
  }

  const std::string& profile() const { return profile_; }

 private:
  std::string Raw(std::string_view name) const {
    if (!s_.getenv) return {};
    return s_.getenv(name).value_or(std::string());
  }

  const FolderSources& s_;
  std::string profile_;
};

void AddOnce(std::vector<std::string>& list, std::string v) {
  for (const auto& e : list)
    if (e == v) return;
  list.push_back(std::move(v));
}

std::string Join(std::string_view a, std::string_view b) { return base::JoinPath(a, b); }

}  // namespace

FolderSources FolderSources::Process() {
  FolderSources s;
  s.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.uid = ::getuid();
  s.euid = ::geteuid();
  s.passwd_home = base::AccountHome(s.uid);
  return s;
}

Folders Folders::Resolve(const FolderSources& s) {
  Resolver r(s);
  Folders f;
  f.program_data_ = r.First({"PROGRAMDATA"}, "/var/lib");
  f.local_app_data_ = r.First({"LOCALAPPDATA", "XDG_DATA_HOME"}, Join(r.profile(), ".local/share"));
  f.roaming_app_data_ = r.First({"APPDATA", "XDG_CONFIG_HOME"}, Join(r.profile(), ".config"));

  f.data_home_ = r.First({"XDG_DATA_HOME"}, f.local_app_data_);

  std::string list = s.getenv ? s.getenv("XDG_CONFIG_DIRS").value_or("") : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + start, end - start);
    if (IsAbsolute(entry)) AddOnce(f.config_dirs_, base::CleanPath(entry));
    start = end + 1;
  }
  if (f.config_dirs_.empty()) {
    AddOnce(f.config_dirs_, f.program_data_);
    AddOnce(f.config_dirs_, f.roaming_app_data_);
  }

  // Never a folder of the shared temporary directory: another user could
  // create it first.
  f.runtime_dir_ = r.Env("XDG_RUNTIME_DIR");
  if (f.runtime_dir_.empty()) f.runtime_dir_ = s.uid == 0 ? "/run" : f.local_app_data_;

  f.system_user_ = s.euid == 0 || securityid::FromUID(s.uid) == *securityid::LocalSystem();
  return f;
}

namespace {
// Resolved during static initialisation, so before the program's entry can
// change the environment.
[[maybe_unused]] const Folders& process_folders = Folders::Process();
}  // namespace

const Folders& Folders::Process() {
  static const Folders folders = Resolve(FolderSources::Process());
  return folders;
}

std::string Folders::StateDir() const {
  return Join(system_user_ ? config_dirs_.front() : data_home_, kProductFolder);
}

std::string Folders::ConfigDir() const { return StateDir(); }

std::vector<std::string> Folders::LogDirs() const {
  std::vector<std::string> dirs{Join(Join(data_home_, kProductFolder), "logs")};
  AddOnce(dirs, Join(Join(config_dirs_.front(), kProductFolder), "logs"));
  return dirs;
}

std::string Folders::RunDir() const { return Join(runtime_dir_, kProductFolder); }

std::string StateDir() { return Folders::Process().StateDir(); }
std::string ConfigDir() { return Folders::Process().ConfigDir(); }
std::vector<std::string> LogDirs() { return Folders::Process().LogDirs(); }
std::string RunDir() { return Folders::Process().RunDir(); }
bool IsSystemUser() { return Folders::Process().system_user(); }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error TightenOwnFolder(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  const mode_t now = st.st_mode & 07777;
  if ((now & ~mode) == 0) return {};
  if (::chmod(path.c_str(), now & mode) != 0) return base::PathErr("chmod", path, errno);
  return {};
}

base::Error CreateRunDir() {
  std::string dir = RunDir();
  // Only root's folder is for every user to reach (its pipe folder holds
  // the service's sockets); anyone else's holds its own lock, PID file and
  // sockets, and for a user without XDG_RUNTIME_DIR it is the state folder
  // itself.
  const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
  if (IsDirectory(dir)) return TightenOwnFolder(dir, mode);
  // Parents first, private to the user, as a fresh ~/.local/share would be.
  std::string parent;
  size_t pos = 0;
  while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
    parent = dir.substr(0, pos);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return base::PathErr("mkdir", parent, errno);
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && IsDirectory(dir)) return {};
    return base::PathErr("mkdir", dir, errno);
  }
  // The umask may have taken bits away.
  if (::chmod(dir.c_str(), mode) != 0) return base::PathErr("chmod", dir, errno);
  return {};
}

base::Result<bool> RemoveLegacyUserTask(const base::Context&) { return false; }

}  // namespace klev::platform
