// The logged-on users and the session helpers the service starts as them.
//
// Some endpoint work has to run as the logged-on user: user-scoped keys and
// certificate stores. The service (root) does it through a session helper, a
// copy of the agent's own program started as the user, that serves the
// endpoint-reloader service over its standard input and output (one
// socketpair). This file lists the users with a session (from logind), starts
// a helper in a chosen session and owns the running helper process; the
// Client (client.h) decides when to start and retire helpers.
//
//   KLEV_ASSIGN_OR_RETURN(auto users, usersession::LoggedOn());
//   auto launch = usersession::NewLauncher(users[0].SID, {exe, {"session-helper"}, log});
//   KLEV_ASSIGN_OR_RETURN(auto helper, launch(ctx));
//   ... gRPC over helper->Conn() ...
//   helper->Close();   // end of input, 10 s to leave, then SIGKILL
//
// A helper runs in a session and process group of its own, which stands in
// for a job: terminating or releasing the helper kills the group. It gets
// SIGKILL when the service dies (the parent-death signal, bound to the
// package's one launcher thread, which never ends).
//
// LoggedOn, Launch and NewLauncher's function are safe from any thread; a
// Helper's calls are safe from any thread and may race each other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/stdioconn/stdioconn.h"
#include "slog/logger.h"

namespace klev::usersession {

// How long Close and terminate wait for the helper to end.
inline constexpr std::chrono::seconds kExitGrace{10};
// How much of the helper's standard error is kept for its exit record.
inline constexpr size_t kStderrTail = 16384;
// The search path of every helper: the service's own is never passed on.
inline constexpr std::string_view kHelperPath = "/usr/local/bin:/usr/bin:/bin";
// The environment variable that gives the helper its base folder.
inline constexpr std::string_view kAgentPathEnv = "KLEV_AGENT_PATH";

// One login session of a user. ID is the session manager's id ("3", "c2").
struct Session {
  std::string ID;
  // A user is attached to it (logind's active session of its seat, or a
  // remote session).
  bool Active = false;
  bool operator==(const Session&) const = default;
};

struct User {
  // "S-1-5-18" for uid 0, "S-1-22-1-<uid>" for any other.
  std::string SID;
  // The account name with its uid, "alice (uid 1000)"; the SID text when the
  // password database has no entry. It keys the user's runtime in the agent.
  std::string Name;
  // In the order of the session enumeration.
  std::vector<Session> Sessions;

  // The first active session, else the first; none without sessions.
  std::optional<Session> PreferredSession() const;
};

// What the session manager says of one session.
struct SessionRecord {
  std::string id;
  uid_t uid = 0;
  std::string session_class;  // "user", "greeter", "lock-screen", "background", ...
  std::string state;          // "online", "active", "closing"
  bool active = false;
};

// Where sessions come from: logind on a real machine, a fixed list in tests.
// Implementations are safe from any thread.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // Every session, in the manager's order. An error only when the list
  // itself cannot be read.
  virtual base::Result<std::vector<SessionRecord>> List() const = 0;
  // One session; by default looked up in List.
  virtual base::Result<SessionRecord> Get(std::string_view id) const;
  // The user's runtime folder (logind's /run/user/<uid>); it is passed on
  // only when it exists and belongs to the user.
  virtual std::string RuntimeDir(uid_t uid) const;
};

// logind through sd-login. Without logind (no /run/systemd/sessions) it
// lists nobody.
std::shared_ptr<const SessionSource> LogindSessions();

// A fixed list of sessions, and runtime folders below runtime_root
// ("<runtime_root>/<uid>"), for tests and for callers that know their users.
class StaticSessions final : public SessionSource {
 public:
  explicit StaticSessions(std::vector<SessionRecord> sessions, std::string runtime_root = "/run/user")
      : sessions_(std::move(sessions)), runtime_root_(std::move(runtime_root)) {}
  base::Result<std::vector<SessionRecord>> List() const override { return sessions_; }
  std::string RuntimeDir(uid_t uid) const override;

 private:
  std::vector<SessionRecord> sessions_;
  std::string runtime_root_;
};

// Every user with at least one session of class "user" that is not
// closing, sorted by SID (byte order), each with its sessions. Only a
// failed enumeration fails: "failed enumerating sessions: %w".
base::Result<std::vector<User>> LoggedOn(const SessionSource& source);
base::Result<std::vector<User>> LoggedOn();

// A running helper as its client sees it.
class Helper {
 public:
  virtual ~Helper() = default;
  // Ends the connection, waits up to kExitGrace for the helper to exit,
  // then kills its process group and waits as long again. Success when the
  // process ended, whatever its exit status; "session helper (pid %d) did
  // not exit" when it is still there.
  virtual base::Error Close() = 0;
  // The connection to the helper (its standard input and output).
  virtual stdioconn::ConnPtr Conn() const = 0;
  // Raised once the process has exited.
  virtual base::Event Done() const = 0;
  // Kills the process group and ends the connection at once.
  virtual void Kill() = 0;
  virtual pid_t Pid() const = 0;
};

using HelperPtr = std::shared_ptr<Helper>;
using LaunchFunc = std::function<base::Result<HelperPtr>(const base::Context&)>;

struct LaunchOptions {
  std::string Executable;
  std::vector<std::string> Args;
  // None logs nothing.
  std::optional<slog::Logger> Logger;
  // None is logind.
  std::shared_ptr<const SessionSource> Sessions;
};

// Starts one helper as the user of the session: the user's groups and ids
// with no way back to root, an environment built for the user (never the
// service's), the home folder as working folder, and the arguments
// followed by "--log-dir" and "<LocalAppData>/Kestrilon/logs". The caller's
// context only stops a launch that has not begun; it never ends the helper.
base::Result<HelperPtr> Launch(const base::Context& ctx, std::string_view session_id,
                               const LaunchOptions& options);

// A launch function for the user with the SID (any letter case): each call
// lists the users afresh and launches in that user's preferred session;
// "user %s is not logged on" when the user has no session.
LaunchFunc NewLauncher(std::string sid, LaunchOptions options);

}  // namespace klev::usersession
