/*
 * Turns the login sessions that logind reports into a list of users, and picks the session a
 * helper is started in. A SessionSource yields raw records; LoggedOn drops those without a user to
 * act for, groups the rest by SID and sorts the result. The function NewLauncher returns repeats
 * that listing on each call, finds its user and hands the preferred session's id to Launch, so a
 * user who logged on or off since the last call is seen correctly.
 */
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "base/account.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/platform/usersession/usersession.h"
#include "internal/windows/securityid/securityid.h"

namespace klev::usersession {
namespace {

// sd-login reports failure as a negative errno, so the sign is flipped back: -2 becomes errno 2,
// ENOENT.
base::Error SdErr(const char* op, int negative_errno) {
  return base::Errorf("%s: %w", op, base::MakeError<base::ErrnoError>(-negative_errno));
}

// Frees what sd-login hands out.
struct Freed {
  char* p = nullptr;
  ~Freed() { std::free(p); }
};

class Logind final : public SessionSource {
 public:
  base::Result<std::vector<SessionRecord>> List() const override {
    // sd_get_sessions allocates the array and each string in it, so the loop frees the ids one by
    // one and the array goes last.
    char** ids = nullptr;
    int n = sd_get_sessions(&ids);
    if (n == -ENOENT) return std::vector<SessionRecord>{};  // no logind: nobody
    if (n < 0) return SdErr("sd_get_sessions", n);
    std::vector<SessionRecord> out;
    for (int i = 0; i < n; ++i) {
      auto rec = Read(ids[i]);
      // A session can end between the enumeration and this read, so a record that fails to read is
      // left out and the rest of the list still stands.
      if (rec.ok()) out.push_back(std::move(*rec));
      std::free(ids[i]);
    }
    std::free(ids);
    return out;
  }

  base::Result<SessionRecord> Get(std::string_view id) const override { return Read(std::string(id)); }

 private:
  static base::Result<SessionRecord> Read(const std::string& id) {
    SessionRecord rec;
    rec.id = id;
    if (int r = sd_session_get_uid(id.c_str(), &rec.uid); r < 0) return SdErr("sd_session_get_uid", r);
    // Both owners exist before the first call, so the class string is freed even when reading the
    // state returns early.
    Freed cls, state;
    if (int r = sd_session_get_class(id.c_str(), &cls.p); r < 0)
      return SdErr("sd_session_get_class", r);
    if (int r = sd_session_get_state(id.c_str(), &state.p); r < 0)
      return SdErr("sd_session_get_state", r);
    rec.session_class = cls.p ? cls.p : "";
    rec.state = state.p ? state.p : "";
    // The call gives a negative value on failure; that counts as inactive here and does not fail
    // the record.
    rec.active = sd_session_is_active(id.c_str()) > 0;
    return rec;
  }
};

}  // namespace

base::Result<SessionRecord> SessionSource::Get(std::string_view id) const {
  KLEV_ASSIGN_OR_RETURN(auto all, List());
  for (auto& s : all)
    if (s.id == id) return std::move(s);
  return base::Errorf("no session %q", id);
}

std::string SessionSource::RuntimeDir(uid_t uid) const { return base::Sprintf("/run/user/%d", uid); }

std::string StaticSessions::RuntimeDir(uid_t uid) const {
  return base::Sprintf("%s/%d", runtime_root_, uid);
}

std::shared_ptr<const SessionSource> LogindSessions() {
  static const auto source = std::make_shared<const Logind>();
  return source;
}

// Sessions without a user to act for (greeters, lock screens, the
// per-user manager) and sessions on their way out are skipped.
static bool IsUserSession(const SessionRecord& s) {
  return s.session_class == "user" && s.state != "closing";
}

base::Result<std::vector<User>> LoggedOn(const SessionSource& source) {
  auto sessions = source.List();
  if (!sessions.ok()) return base::Errorf("failed enumerating sessions: %w", sessions.error());
  std::map<std::string, User> by_sid;
  for (const auto& s : *sessions) {
    if (!IsUserSession(s)) continue;
    std::string sid = securityid::FromUID(s.uid).String();
    // Sessions that share a uid meet under one key; SID and name are filled in only when the first
    // of them creates the entry.
    auto [it, added] = by_sid.try_emplace(base::ToLowerASCII(sid));
    if (added) {
      it->second.SID = sid;
      // "alice (uid 1000)", as a person reads an account. The name keys the
      // user's runtime, so no host name, which may change between runs.
      std::string account = base::AccountName(s.uid);
      it->second.Name = account.empty() ? sid : base::AccountText(account, s.uid);
    }
    // Appending keeps the enumeration order, which PreferredSession relies on when no session is
    // active.
    it->second.Sessions.push_back({s.id, s.active});
  }
  std::vector<User> users;
  for (auto& [key, user] : by_sid) users.push_back(std::move(user));
  // Byte order, not numeric: "S-1-22-1-1000" comes before "S-1-5-18" because '2' sorts below '5'.
  std::sort(users.begin(), users.end(), [](const User& a, const User& b) { return a.SID < b.SID; });
  return users;
}

base::Result<std::vector<User>> LoggedOn() { return LoggedOn(*LogindSessions()); }

std::optional<Session> User::PreferredSession() const {
  for (const auto& s : Sessions)
    if (s.Active) return s;
  if (Sessions.empty()) return std::nullopt;
  return Sessions.front();
}

LaunchFunc NewLauncher(std::string sid, LaunchOptions options) {
  // Filled in before the capture, so the returned function can dereference Sessions without a
  // check.
  if (!options.Sessions) options.Sessions = LogindSessions();
  return [sid = std::move(sid), options = std::move(options)](
             const base::Context& ctx) -> base::Result<HelperPtr> {
    KLEV_ASSIGN_OR_RETURN(auto users, LoggedOn(*options.Sessions));
    for (const auto& u : users) {
      if (base::ToLowerASCII(u.SID) != base::ToLowerASCII(sid)) continue;
      auto session = u.PreferredSession();
      if (!session) break;
      return Launch(ctx, session->ID, options);
    }
    return base::Errorf("user %s is not logged on", sid);
  };
}

}  // namespace klev::usersession
