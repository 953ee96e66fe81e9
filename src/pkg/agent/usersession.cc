// User-session runtimes: one session-helper client per logged-on user,
// registered as that user's reloader and dropped when the user has gone.

#include "pkg/agent/usersession.h"

#include <map>
#include <utility>

#include "base/fold.h"

#include "pkg/agent/agent.h"
#include "internal/platform/usersession/client.h"
#include "internal/platform/usersession/usersession.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"

namespace klev::agent {

namespace {

// Adapter from the session-helper client to the agent's reloader interface. It adds no logic of
// its own: each status and error comes back just as the client gave it. The pointer is shared and
// const, so whoever still holds the runtime, such as a close running in the background, keeps the
// client alive.
class ClientRuntime final : public SessionReloader {
 public:
  explicit ClientRuntime(std::shared_ptr<usersession::Client> client) : client_(std::move(client)) {}

  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp) override {
    return client_->Reload(ctx, req, resp);
  }
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp) override {
    return client_->Check(ctx, req, resp);
  }
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp) override {
    return client_->CreateCertificateRequest(ctx, req, resp);
  }
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override {
    return client_->StoreCertificate(ctx, req, resp);
  }
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp) override {
    return client_->ReloadWorkload(ctx, req, resp);
  }
  base::Error Close() override { return client_->Close(); }
  std::string UserSID() const override { return client_->UserSID(); }

 private:
  const std::shared_ptr<usersession::Client> client_;
};

}  // namespace

// The client must not be null, because the runtime dereferences it on every call without a check.
SessionReloaderPtr NewSessionReloader(std::shared_ptr<usersession::Client> client) {
  return std::make_shared<ClientRuntime>(std::move(client));
}

// Stores a copy behind an atomic pointer. A reconcile that has already loaded the old
// configuration finishes with it, and later changes to the caller's struct don't reach the agent.
// Only the Events channel is shared with the caller.
void Agent::UseSessionHelpers(const SessionHelperConfig& helpers) {
  std::atomic_store(&sessionHelpers_,
                    std::shared_ptr<const SessionHelperConfig>(
                        std::make_shared<SessionHelperConfig>(helpers)));
}

std::shared_ptr<const SessionHelperConfig> Agent::sessionHelpers() const {
  return std::atomic_load(&sessionHelpers_);
}

// Setting null goes back to the logind sessions, which the next reconcile picks when it finds no
// source.
void Agent::SetSessionSource(std::shared_ptr<const usersession::SessionSource> source) {
  std::atomic_store(&sessionSource_, std::move(source));
}

// Returns a snapshot by value, so the reconcile can walk it while it changes sessionClients_.
// UserSID is called with rw_ held and therefore must not take that lock itself.
std::map<std::string, std::string> Agent::UserSessionSIDs() {
  std::map<std::string, std::string> out;
  std::shared_lock lock(rw_);
  for (const auto& [name, client] : sessionClients_) out[name] = client->UserSID();
  return out;
}

void Agent::reconcileUserSessions(const base::Context& ctx) {
  auto helpers = sessionHelpers();
  if (!helpers) return;
  auto source = std::atomic_load(&sessionSource_);
  if (!source) source = usersession::LogindSessions();
  auto listed = usersession::LoggedOn(*source);
  // A failed listing must not be treated as an empty one: going on with no users would drop every
  // runtime.
  if (!listed.ok()) {
    logger_.WarnContext(ctx, "failed listing logged-on users", "error", listed.error());
    return;
  }
  std::vector<loggedOnUser> users;
  users.reserve(listed->size());
  for (const auto& u : *listed) users.push_back({u.SID, u.Name});

  // The factory takes its own references to the configuration and source loaded above, so all
  // runtimes made in this pass agree even if a setter is called meanwhile. Capturing this is fine
  // because the factory is used only within the call below.
  auto factory = [this, helpers, source](const std::string& sid,
                                         const std::string& name) -> SessionReloaderPtr {
    slog::Logger log = baseLogger_.With("logger", "session-helper", "user", name);
    usersession::LaunchOptions options{.Executable = helpers->Executable,
                                       .Args = helpers->Args,
                                       .Logger = log,
                                       .Sessions = source};
    auto client = usersession::Client::New(sid, usersession::NewLauncher(sid, std::move(options)),
                                           {usersession::WithLogger(log)});
    return NewSessionReloader(std::move(client));
  };
  reconcileUserSessionsWith(ctx, users, factory);
}

// Compares a snapshot of the held runtimes with the logged-on users, first dropping and then
// registering. A user whose SID changed goes through both: alice held as S-1-22-1-1000 but listed
// as S-1-22-1-2000 is dropped, then registered with a new client.
void Agent::reconcileUserSessionsWith(const base::Context& ctx,
                                      const std::vector<loggedOnUser>& users,
                                      const SessionClientFactory& factory) {
  if (!HasIdentity()) return;
  auto cfg = Configuration();
  if (!cfg) return;

  std::map<std::string, std::string> loggedOn;  // name -> SID, in byte order
  // If a name is listed twice, the first entry's SID wins.
  for (const auto& u : users) loggedOn.try_emplace(u.Name, u.SID);
  const auto existing = UserSessionSIDs();

  for (const auto& [name, sid] : existing) {
    auto it = loggedOn.find(name);
    // SIDs are compared without regard to ASCII case, so s-1-22-1-1000 and S-1-22-1-1000 are the
    // same user and the runtime stays.
    if (it != loggedOn.end() && base::EqualFoldASCII(it->second, sid)) continue;
    logger_.InfoContext(ctx, "user is no longer logged on; dropping the user's runtime", "user",
                        name);
    removeSessionRuntime(name);
  }

  // The registration's login pass runs without the built-in SSH agents: a
  // user who has just logged on holds none of their keys.
  const base::Context loginCtx = endpoint::WithVPNKeyAgent(
      endpoint::WithSSHAgent(config::NewContext(ctx, cfg), nullptr), nullptr);
  for (const auto& [name, sid] : loggedOn) {
    auto it = existing.find(name);
    if (it != existing.end() && base::EqualFoldASCII(it->second, sid)) continue;
    logger_.InfoContext(ctx, "user is logged on; registering the user's runtime", "user", name,
                        "sid", sid);
    AssertRWNotHeld();
    SessionReloaderPtr client = factory(sid, name);
    if (!client) {
      logger_.WarnContext(ctx, "failed registering the user's runtime; it will be retried",
                          "user", name, "error", base::New("no session client was made"));
      continue;
    }
    // The snapshot showed no client in this slot, or the loop above emptied it, so a replaced one
    // can only have been put there since. It is closed after the lock is released.
    SessionReloaderPtr replaced;
    {
      std::unique_lock lock(rw_);
      auto& slot = sessionClients_[name];
      replaced = std::exchange(slot, client);
    }
    if (replaced) sessionCloses_.Go([replaced] { (void)replaced->Close(); });
    if (auto err = AddReloader(loginCtx, name, client)) {
      logger_.WarnContext(ctx, "failed registering the user's runtime; it will be retried",
                          "user", name, "error", err);
      // Taking the client out again is what makes the retry work: the next pass finds the name
      // missing and makes a new client.
      dropSessionClient(name);
    }
  }
}

// Undoes a registration that AddReloader refused, so unlike removeSessionRuntime it leaves the
// reloader registry alone. The close runs in the background and doesn't hold up the pass.
void Agent::dropSessionClient(const std::string& name) {
  SessionReloaderPtr client;
  {
    std::unique_lock lock(rw_);
    auto it = sessionClients_.find(name);
    if (it == sessionClients_.end()) return;
    client = std::move(it->second);
    sessionClients_.erase(it);
  }
  sessionCloses_.Go([client] { (void)client->Close(); });
}

void Agent::removeSessionRuntime(const std::string& name) {
  SessionReloaderPtr client;
  {
    std::unique_lock lock(rw_);
    auto it = sessionClients_.find(name);
    if (it != sessionClients_.end()) {
      client = std::move(it->second);
      sessionClients_.erase(it);
    }
  }
  // Runs after the lock is released and even if no client was held. The reloader is deleted before
  // the close is started, so it is out of the registry by then.
  DeleteReloader(name);
  if (client) sessionCloses_.Go([client] { (void)client->Close(); });
}

// Call this once reconciling has ended, since a client added after the swap would stay open. The
// swap keeps the lock short; the closes then run on the caller's thread.
void Agent::closeSessionClients() {
  std::map<std::string, SessionReloaderPtr> clients;
  {
    std::unique_lock lock(rw_);
    clients.swap(sessionClients_);
  }
  for (auto& [name, client] : clients) (void)client->Close();
  // Waits for the background closes that earlier drops started.
  sessionCloses_.Join();
}

}  // namespace klev::agent
