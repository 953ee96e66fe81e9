// Where the agent keeps its files and who the process runs as.
//
// Every folder of the agent ends in "Kestrilon". A process of the system
// user (uid 0, or euid 0 as an elevated one) keeps its state and
// configuration in the machine-wide folder (ProgramData, /var/lib by
// default); any other user below its data home (~/.local/share). The base
// folders are resolved once when the process starts; later changes of the
// environment have no effect.
//
//   auto state = platform::StateDir();       // "/var/lib/Kestrilon" for root
//   if (platform::IsSystemUser()) ...        // machine scope
//
// Every call here is safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace klev::platform {

inline const base::Error ErrNoop = base::New("platform: noop");
inline const base::Error ErrUnimplemented = base::New("platform: unimplemented");
inline const base::Error ErrUnsupported = base::New("platform: unsupported");

// The element every folder of the agent ends in.
inline constexpr std::string_view kProductFolder = "Kestrilon";

// What the base folders are resolved from: the environment and the
// process's user.
struct FolderSources {
  // The value of an environment variable, nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  uid_t uid = 0;
  uid_t euid = 0;
  // The user's home folder from the password database, for an unset HOME.
  std::string passwd_home;

  // The process's own environment and ids.
  static FolderSources Process();
};

// The base folders and the agent folders derived from them. Values are
// fixed once resolved.
class Folders {
 public:
  static Folders Resolve(const FolderSources& sources);
  // The process's folders, resolved at start.
  static const Folders& Process();

  // XDG_DATA_HOME, else LocalAppData.
  const std::string& data_home() const { return data_home_; }
  // XDG_CONFIG_DIRS (":"-separated, absolute entries, each once), else
  // ProgramData and Roaming AppData; never empty.
  const std::vector<std::string>& config_dirs() const { return config_dirs_; }
  // XDG_RUNTIME_DIR, else /run for uid 0, else LocalAppData.
  const std::string& runtime_dir() const { return runtime_dir_; }
  // LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share.
  const std::string& local_app_data() const { return local_app_data_; }
  // PROGRAMDATA, else /var/lib.
  const std::string& program_data() const { return program_data_; }
  // APPDATA, else XDG_CONFIG_HOME, else ~/.config.
  const std::string& roaming_app_data() const { return roaming_app_data_; }
  bool system_user() const { return system_user_; }

  std::string StateDir() const;
  std::string ConfigDir() const;
  std::vector<std::string> LogDirs() const;
  std::string RunDir() const;

 private:
  std::string data_home_;
  std::vector<std::string> config_dirs_;
  std::string runtime_dir_;
  std::string local_app_data_;
  std::string program_data_;
  std::string roaming_app_data_;
  bool system_user_ = false;
};

// Agent state, key records and the software-key records file. The same
// folder as ConfigDir.
std::string StateDir();
// The configuration file's folder.
std::string ConfigDir();
// The per-user log folder, then the machine-wide one; one entry when both
// are the same path.
std::vector<std::string> LogDirs();
// Run-time files: the single-instance lock, the PID file, sockets and the
// pipe folder. Never a folder of the shared temporary directory.
std::string RunDir();

// Creates RunDir (and missing parents) when it is missing. Made by root,
// the folder itself gets mode 0755 so that its pipe folder stays reachable
// by every local user; any other user's gets 0700, as do the parents the
// call creates. An existing folder of this user that allows more loses the
// extra bits (TightenOwnFolder); its parents are left as they are.
base::Error CreateRunDir();

// Whether the path exists and is a directory (a final symbolic link is
// followed); any failure gives false.
bool IsDirectory(const std::string& path);

// A folder that this process's user owns and that allows more than mode
// (a folder an earlier version made more open) loses the extra bits: the
// agent's folders get the mode they would be created with. A folder of
// another owner, a link, or one that allows no more is left as it is.
base::Error TightenOwnFolder(const std::string& path, mode_t mode);

// uid 0 (LocalSystem) or euid 0 (an elevated process).
bool IsSystemUser();

// Earlier versions on another platform started the agent from a per-user
// scheduled task; nothing of the kind exists here, so this runs nothing and
// returns false with no error.
base::Result<bool> RemoveLegacyUserTask(const base::Context& ctx);

}  // namespace klev::platform
