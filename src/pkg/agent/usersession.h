// User-session runtimes: when the agent runs as the system service, each
// logged-on user gets a runtime of their own, a session-helper client that
// starts the agent's program as that user on demand. The runtime is that
// user's reloader, registered under the user's name, so the user's
// endpoints are issued, stored and reloaded in the user's session.
//
//   a->UseSessionHelpers({.Executable = exe, .Args = {"session-helper"},
//                         .Events = sessionChanges});          // before Run
//   a->reconcileUserSessions(ctx);   // the run loop: once ready, on each
//                                    // session change, after each renewal
//   auto sids = a->UserSessionSIDs();  // user name -> SID
//   a->closeSessionClients();          // when Run returns
//
// Without UseSessionHelpers nothing here does anything, and users log in
// through the IPC server instead. The operations themselves are the Agent's
// (agent.h); this header holds the types they share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "pkg/agent/interface.h"

namespace klev::usersession {
class Client;
}

namespace klev::agent {

struct SessionHelperConfig {
  // The program started as the helper, and its arguments.
  std::string Executable;
  std::vector<std::string> Args;
  // Where the service announces changes of the logged-on sessions; the run
  // loop takes it once when it starts. May be null.
  std::shared_ptr<base::Channel<std::monostate>> Events;
};

// A user's runtime as the agent holds it: the user's reloader, and the SID
// of the user it runs as.
class SessionReloader : public ReloaderClient {
 public:
  virtual std::string UserSID() const = 0;
};
using SessionReloaderPtr = std::shared_ptr<SessionReloader>;

// The session-helper client as a user runtime.
SessionReloaderPtr NewSessionReloader(std::shared_ptr<usersession::Client> client);

// One logged-on user as the reconcile sees them.
struct loggedOnUser {
  std::string SID;
  std::string Name;
};

// Makes the runtime of one user from (SID, name).
using SessionClientFactory =
    std::function<SessionReloaderPtr(const std::string& sid, const std::string& name)>;

}  // namespace klev::agent
