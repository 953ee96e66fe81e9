// Which endpoints a caller is offered, and with which session's key.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/account.h"
#include "base/error.h"
#include "internal/windows/securityid/securityid.h"
#include "pkg/pkcs11server/pkcs11server.h"
#include "rpc/corvane/keylocation.h"

namespace klev::pkcs11server {
namespace {

bool hardwareAttested(const ::corvane::ManagedEndpointStatus& s) {
  return corvane::IsHardwareAttested(s.endpoint());
}

}  // namespace

base::Result<std::vector<Provider::Served>> Provider::visibleStatuses(const Caller& caller) {
  // Every session holds a key and certificate of its own for the endpoints
  // it serves, so each endpoint is offered once, with the caller's own:
  // root and the agent's own uid get the machine's (the device runtime's
  // for a hardware-attested endpoint, else "root"'s) before those of
  // sessions they logged in themselves; another user gets the device's for
  // a hardware-attested endpoint and its own runtimes' (a reloader whose SID
  // is the caller's, or named after its account) for the rest. Nobody gets
  // another user's.
  bool admin = caller.uid && (*caller.uid == 0 || *caller.uid == ::getuid());
  KLEV_ASSIGN_OR_RETURN(auto bySession, agent_->GetEndpointStatusesBySession());
  std::vector<std::string> own;
  if (caller.uid) {
    std::string sid = securityid::FromUID(*caller.uid).String();
    for (const auto& [name, s] : agent_->UserSessionSIDs())
      if (securityid::EqualText(s, sid)) own.push_back(name);
    if (std::string account = base::AccountName(*caller.uid);
        !account.empty() && std::find(own.begin(), own.end(), account) == own.end())
      own.push_back(account);
  }
  std::erase_if(own, [](const std::string& name) {
    return name == agent::kDeviceReloader || name == agent::kRootReloader;
  });
  const auto sessionsFor = [&](bool attested) {
    std::vector<std::string> out;
    if (attested) out.push_back(agent::kDeviceReloader);
    if (attested && !admin) return out;
    if (!attested && admin) out.push_back(agent::kRootReloader);
    out.insert(out.end(), own.begin(), own.end());
    return out;
  };
  const auto held = [&](const std::string& session,
                        const std::string& id) -> const ::corvane::ManagedEndpointStatus* {
    auto it = bySession.find(session);
    if (it == bySession.end()) return nullptr;
    for (const auto& s : it->second)
      if (s.endpoint().id() == id) return &s;
    return nullptr;
  };
  // The endpoints in the agent's order; for a user the machine's first.
  std::vector<const ::corvane::ManagedEndpointStatus*> order;
  std::vector<::corvane::ManagedEndpointStatus> all;
  if (admin) {
    KLEV_ASSIGN_OR_RETURN(all, agent_->GetEndpointStatuses());
    for (const auto& s : all) order.push_back(&s);
  } else {
    for (bool attested : {true, false})
      for (const auto& [name, statuses] : bySession)
        for (const auto& s : statuses)
          if (hardwareAttested(s) == attested) order.push_back(&s);
  }
  std::vector<Served> out;
  std::set<std::string> seen;
  for (const auto* s : order) {
    const std::string& id = s->endpoint().id();
    if (seen.count(id)) continue;
    for (const auto& session : sessionsFor(hardwareAttested(*s))) {
      if (const auto* found = held(session, id)) {
        seen.insert(id);
        out.push_back({session, *found});
        break;
      }
    }
  }
  return out;
}

}  // namespace klev::pkcs11server
