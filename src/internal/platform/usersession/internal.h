// The package's building blocks, declared for its own tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/platform/usersession/usersession.h"

namespace klev::usersession::internal {

// The value of the first "KEY=VALUE" entry whose key equals key ignoring
// letter case.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view key);

// Drops every entry whose key equals key ignoring letter case and appends
// "key=value" last.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);

// A user's password-database entry, as the launch uses it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// The helper's environment: HOME, USER, LOGNAME, SHELL, PATH, and
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS when the runtime folder is
// given (non-empty) and has a "bus" socket (bus_exists).
std::vector<std::string> UserEnvironment(const Account& account, const std::string& runtime_dir,
                                         bool bus_exists);

// LOCALAPPDATA, else an absolute XDG_DATA_HOME, else "<HOME>/.local/share"
// of an absolute HOME; none otherwise.
std::optional<std::string> LocalAppData(const std::vector<std::string>& env);

// A copy of args followed by "--log-dir" and "<agent_path>/logs".
std::vector<std::string> HelperArgs(const std::vector<std::string>& args,
                                    const std::string& agent_path);

// Keeps the last limit bytes written to it. Safe from any thread.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  // Always takes all of data.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
};

// Hands the helper's connection to the gRPC runtime once, as a duplicate
// of its socket; a second hand-out fails with "the session helper's
// connection was already used".
class ConnectionHandOut {
 public:
  explicit ConnectionHandOut(stdioconn::ConnPtr conn) : conn_(std::move(conn)) {}
  base::Result<base::UniqueFd> Take();

 private:
  stdioconn::ConnPtr conn_;
  std::atomic<bool> used_{false};
};

// Shortens the exit grace of helpers launched afterwards (tests only).
void SetExitGraceForTesting(std::chrono::milliseconds grace);

// How many times the helper's process group was released (a helper made by
// Launch; -1 for any other).
int ReleaseCountForTesting(const Helper& helper);

}  // namespace klev::usersession::internal
