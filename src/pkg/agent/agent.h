// The agent core: the long-lived Agent that keeps its identity certificate
// and every endpoint's certificate valid in serialised reconcile passes, and
// answers the local servers through Interface.
//
//   auto a = agent::New(id, att, kms, stateDir / "state.json", notifier, log,
//                       broadcaster, env, rootReloader, eventWriter);
//   KLEV_TRY(a->initialize(config::NewContext(ctx, cfg)));   // the first pass
//   a->markReadyIfServable(ctx);                             // opens Ready()
//   auto statuses = a->GetEndpointStatuses();
//
// Locks, always taken in this order: reconcileM (one pass at a time), rw
// (validity table, reloaders, identity chain, authorities, endpoint
// timestamps, user runtimes), statusM (the last reports). stateM serialises
// the state file, clientM the management-service client. rw is never held
// across a call to the CA, an endpoint manager, a hook, a reloader, a user
// runtime or the event writer; debug builds check it (AssertRWNotHeld).
//
// Every public operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "crypto/x509/x509.h"
#include "internal/platform/usersession/background.h"
#include "internal/platform/osevent/osevent.h"
#include "pkg/agent/context.h"
#include "pkg/agent/hooks.h"
#include "pkg/agent/interface.h"
#include "pkg/agent/osevents.h"
#include "pkg/agent/reload.h"
#include "pkg/agent/runtime.h"
#include "pkg/agent/unmanaged.h"
#include "pkg/agent/state/state.h"
#include "pkg/agent/usersession.h"
#include "pkg/attester/attester.h"
#include "pkg/broadcast/broadcast.h"
#include "pkg/client/client.h"
#include "pkg/clock/clock.h"
#include "pkg/config/config.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/environment/sysinfo.h"
#include "pkg/notify/notify.h"
#include "pkg/pwrmon/pwrmon.h"
#include "rpc/corvane/corvane.h"
#include "slog/logger.h"

namespace klev::platformkms {
class KMS;
}
namespace klev::usersession {
class SessionSource;
}

namespace klev::agent {

// The key of the agent's own last report among the kept statuses.
inline constexpr const char* kAgentStatusKey = "agent";
// The service name of log records about the agent identity certificate.
inline constexpr const char* kAgentService = "klev-agent";
// The configuration cache beside the state file.
inline constexpr const char* kCacheFileName = "configuration.json";
// A pass that waited this long for another logs it.
inline constexpr base::Duration kReconcileWaitReport = std::chrono::seconds(5);

// Handed to a workload's on-error hook when one of its endpoints failed.
inline const base::Error ErrWorkloadBatchFailure =
    base::New("workload batch had at least one endpoint failure");
// Token signing needs the agent's identity chain, which the management
// service has not handed out yet; logged as a warning, not an error.
inline const base::Error& ErrIdentityNotYetAvailable = endpoint::ErrAgentIdentityUnavailable;
bool isIdentityUnavailable(const base::Error& err);
// The ids of the endpoints a pass initialises: none while the runner is
// stopped, else every endpoint that is not disabled.
std::set<std::string> enabledEndpoints(const ::corvane::Configuration& cfg, const state::State& st);
// The workloads with at least one enabled endpoint, in configuration order.
std::vector<const ::corvane::Workload*> matchedWorkloads(const ::corvane::Configuration& cfg,
                                                         const std::set<std::string>& enabled);

// KLEV_AGENT_TICKER_DURATION as the process found it at start: 60 seconds
// when it is unset, does not parse, or is not positive.
base::Duration TickerDuration();
// One endpoint's signing or renewal in a pass is given this long: the pass
// holds the reconcile gate, and a CA that never answers must not hold every
// other pass with it.
inline constexpr base::Duration kEndpointSignTimeout = std::chrono::minutes(10);
// The agent identity's renewal in a pass is given as long, for the same
// reason.
inline constexpr base::Duration kIdentitySignTimeout = kEndpointSignTimeout;
// The login back-off never grows beyond this.
inline constexpr base::Duration kMaxLoginDelay = std::chrono::minutes(30);

// GetDeviceData without a connected management-service client.
inline const base::Error ErrClientNotAvailable = base::New("corvane client not available");

// "configuration.json" in the directory of the state path; "" for "".
std::string CacheFileFor(const std::string& statePath);

// What the passes use of one endpoint's credential manager: the manager
// (held by the validity table; its endpoint and signer are what lookups and
// the PKCS#11 provider read) and its two signing operations. sign may keep
// the certificate on disk; renew always asks the CA.
struct EndpointManager {
  using SignFunc = std::function<base::Result<endpoint::LifetimeInfo>(
      const base::Context&, const endpoint::Chain& agentChain,
      std::shared_ptr<keys::Signer> agentSigner)>;
  std::shared_ptr<endpoint::Manager> manager;
  SignFunc sign;
  SignFunc renew;
};

// The folder of a user session's endpoint files: "users/<session>/" and
// the default endpoint directory's name, beside that directory, with every
// character of the name but letters, digits, ".", "_" and "-" written as
// "%XX"; the machine's sessions ("root", the device runtime) use the
// directory itself. "", "." and ".." fail.
base::Result<std::string> userSessionPath(const std::string& session);

// The manager's own operations around a built manager.
EndpointManager DefaultEndpointManager(std::shared_ptr<endpoint::Manager> m);

// Builds the manager of an endpoint for a session's reloader. ca is the
// endpoint's authority, kaCA its key-attestation authority or null.
using ManagerFactory = std::function<base::Result<EndpointManager>(
    const base::Context& ctx, const ::corvane::Endpoint& endpoint,
    const ::corvane::CertificateAuthority* ca, const ::corvane::CertificateAuthority* kaCA,
    std::shared_ptr<attester::Attester> att, std::shared_ptr<platformkms::KMS> kms,
    slog::Logger logger, std::shared_ptr<endpoint::ReloaderClient> reloader)>;

// What the identity step obtains the agent's chain with (WaitForCertificate
// by default; tests script it).
using IdentityObtainer = std::function<base::Result<std::vector<x509::Certificate>>(
    const base::Context& ctx, bool wait)>;

// Leaves the SSH agent's identities in place for the pass (after a wake).
// The SSH agent itself is the endpoint package's (endpoint::WithSSHAgent).
base::Context WithSkipClearSSHKey(const base::Context& ctx);
bool SkipClearSSHKey(const base::Context& ctx);
// The context a session's endpoints are signed in: the machine's reloaders
// keep the built-in SSH agent and the SSH agent for VPN keys, a user's
// session signs without them. Both are root's, and every key in them signs
// for root's SSH clients or root's strongSwan; a user's SSH certificate
// stays in the user's own files.
base::Context SigningContext(const base::Context& ctx, const std::string& session);

// The renewal rule on one record: due when no more than a third of its
// lifetime is left, or when its NotBefore is after its NotAfter. Time
// differences are signed 64-bit nanoseconds that saturate.
bool shouldRenew(x509::Time now, const endpoint::LifetimeInfo& info);
bool shouldRenew(x509::Time now, x509::Time notBefore, x509::Time notAfter);
// An empty chain is due; else the rule on its leaf.
bool shouldRenewChain(x509::Time now, const std::vector<x509::Certificate>& chain);
// a - b in nanoseconds, saturated to the 64-bit range.
int64_t saturatingSub(x509::Time a, x509::Time b);

// The Certificate record of a certificate; null in, null out. keyInfo may
// be null. Protection is the given one (the fallback forms reported as
// their hardware forms) only when att can attest keys; else NONE.
std::optional<::corvane::Certificate> x509ToCertificate(const x509::Certificate* cert,
                                                        const ::corvane::KeyInfo* keyInfo,
                                                        const attester::Attester* att);

// How the run loop's renewal pass gives way to the other passes: while it
// waits on the CA, a pass that asks for the reconcile gate calls that wait
// off instead of waiting behind it, and the renewal pass leaves what it
// has not renewed to the next tick. A signing that reached its commit
// point (endpoint::Commit) is not called off: it finishes what it stores,
// which the next pass then finds. Passes stay one at a time; only their
// waits on the CA end sooner. Safe from any thread.
class GiveWay : public std::enable_shared_from_this<GiveWay> {
 public:
  // The context of one wait on the CA under ctx: it ends with ctx, and
  // with a call-off until the signing commits. Ended by EndWait.
  base::Context BeginWait(const base::Context& ctx);
  void EndWait();
  // Ends the current wait unless it committed; every later wait begins
  // called off.
  void CallOff();
  bool CalledOff() const;

 private:
  mutable std::mutex mu_;
  bool calledOff_ = false;
  bool committed_ = false;
  base::CancelFunc cancel_;  // of the current wait
};
// The renewal pass that runs with this context gives way (the run loop's).
base::Context WithGiveWay(const base::Context& ctx, std::shared_ptr<GiveWay> way);
GiveWay* GiveWayFrom(const base::Context& ctx);

// The reconcile read-write lock: it knows whether the calling thread holds
// it, so calls that must never run under it can be checked.
class RWLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Whether this thread holds either side of some RWLock.
  static bool HeldByThisThread();

 private:
  std::shared_mutex mu_;
};
// Aborts a debug build when the thread holds rw.
void AssertRWNotHeld();

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

// env and broadcaster may be null; notifier null means the no-op notifier;
// rootReloader null registers no "root".
AgentPtr New(std::string permanentIdentifier, std::shared_ptr<attester::Attester> att,
             std::shared_ptr<platformkms::KMS> kms, std::string statePath,
             std::shared_ptr<notify::Notifier> notifier, const slog::Logger& logger,
             std::shared_ptr<broadcast::Broadcaster> broadcaster,
             std::shared_ptr<const environment::Environment> env, ReloaderClientPtr rootReloader,
             std::shared_ptr<osevent::Writer> events);

class Agent final : public Interface, public std::enable_shared_from_this<Agent> {
 public:
  struct Token {};  // only New constructs an Agent
  Agent(Token, std::string permanentIdentifier, std::shared_ptr<attester::Attester> att,
        std::shared_ptr<platformkms::KMS> kms, std::string statePath,
        std::shared_ptr<notify::Notifier> notifier, const slog::Logger& logger,
        std::shared_ptr<broadcast::Broadcaster> broadcaster,
        std::shared_ptr<const environment::Environment> env, ReloaderClientPtr rootReloader,
        std::shared_ptr<osevent::Writer> events);
  ~Agent() override;

  // ---- Interface ----
  base::Error AddReloader(const base::Context& ctx, const std::string& name,
                          ReloaderClientPtr client) override;
  ::corvane::Certificate Certificate() override;
  config::ConfigurationPtr Configuration() override;
  void DeleteReloader(const std::string& name) override;
  base::Error DisableEndpoint(const std::string& id) override;
  base::Error EnableEndpoint(const base::Context& ctx, const std::string& id) override;
  ::corvane::CertificateStatusReport GetAgentCertificateStatusReport() override;
  base::Result<::corvane::AgentStatus> GetAgentStatus() override;
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context& ctx) override;
  std::optional<::corvane::Endpoint> GetEndpoint(const std::string& id) override;
  std::optional<::corvane::Endpoint> GetEndpointByName(const std::string& name) override;
  base::Result<::corvane::ManagedEndpointStatus> GetEndpointStatus(const std::string& id) override;
  base::Result<std::vector<::corvane::ManagedEndpointStatus>> GetEndpointStatuses() override;
  base::Result<StatusesBySession> GetEndpointStatusesBySession() override;
  std::shared_ptr<keys::Signer> GetSigner(const std::string& id) override;
  std::shared_ptr<keys::Signer> GetSessionSigner(const std::string& session,
                                                 const std::string& id) override;
  X509Certificate GetX509Certificate(const std::string& id) override;
  X509Certificate GetSessionX509Certificate(const std::string& session,
                                            const std::string& id) override;
  bool HasIdentity() override;
  IdentityChain Identity(const base::Context& ctx) override;
  bool IsEndpointReady(const std::string& id) override;
  base::Result<bool> IsRunnerStopped() override;
  base::Result<::corvane::RenewEndpointResponse> RenewEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint) override;
  base::Result<::corvane::RenewEndpointResponse> RenewSessionEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint,
      const std::vector<std::string>& sessions) override;
  base::Error StartRunner() override;
  base::Error StopRunner() override;
  std::map<std::string, std::string> UserSessionSIDs() override;

  // ---- The rest of the agent's surface ----
  // Closed once, when the readiness gate opens.
  base::Event Ready() const { return ready_; }
  bool IsReady() const { return ready_.IsSet(); }
  // Asks the run loop to stop; a second call is ignored.
  void Shutdown();
  base::Event Stopping() const { return stop_; }
  std::optional<endpoint::LifetimeInfo> GetLifetimeInfo(const std::string& id);
  // The last successful push, if any.
  base::Result<std::optional<base::Time>> GetLastCheckIn();
  base::Error UpdateLastCheckIn();

  // ---- The run loop (run.cc) ----
  // Runs the agent until Shutdown (no error) or the end of ctx (its error);
  // the first initialization pass's error, or the first subscription to
  // the management service's configuration, ends it early. ctx carries the
  // start context's configuration, and a client or a pending login.
  base::Error Run(const base::Context& ctx);
  // Fetches the configuration once (from the management service, else the
  // configuration file again) and has the run loop apply it; the outcome
  // of that pass, ErrAgentStopped once the loop has stopped, or ctx's error.
  base::Error Reload(const base::Context& ctx);
  // The tick of the loop, the poll interval and the first login back-off
  // (KLEV_AGENT_TICKER_DURATION by default); set before Run.
  void SetTick(base::Duration d) { tick_ = d; }
  base::Duration Tick() const { return tick_; }
  // Replaces the platform's power monitor; set before Run.
  void SetPowerMonitor(std::unique_ptr<pwrmon::PowerMonitor> m) { powerMonitor_ = std::move(m); }

  // ---- Operations of the run loop and the passes ----
  void markReadyIfServable(const base::Context& ctx);
  void cacheConfiguration(const base::Context& ctx, const config::ConfigurationPtr& cfg);
  base::Result<state::State> state();
  base::Error writeState(const state::State& st);
  void noteConfigurationPoll(const base::Context& ctx, const base::Error& pollErr);
  void markControlPlaneReachable(const base::Context& ctx);
  void markControlPlaneUnreachable(const base::Context& ctx);
  bool offline() const { return offline_.load(); }
  void setOffline(bool v) { offline_.store(v); }
  bool initialized() const { return initialized_.load(); }
  static ::corvane::CertificateStatusReport agentStatusReport(
      const std::string& agentID, const std::vector<x509::Certificate>& chain);
  std::optional<::corvane::Endpoint> lookupEndpoint(const std::string& id);
  std::optional<::corvane::Workload> lookupWorkload(const std::string& id);

  // The reconcile gate: waits until no other pass holds it, or gives up
  // with ctx's error when ctx ends first (a stop does not wait behind a
  // pass that waits on the network); a holder that gives way is called off
  // first. The returned function ends the pass and must be called exactly
  // once. A pass entering with a way gives way itself, at once when
  // another pass is already waiting. A pass that goes first enters before
  // every other waiting pass; queued runs once it has to wait.
  base::Result<std::function<void()>> beginReconcile(const base::Context& ctx,
                                                     const std::string& pass,
                                                     std::vector<slog::Attr> extra = {},
                                                     std::shared_ptr<GiveWay> way = nullptr,
                                                     bool first = false,
                                                     const std::function<void()>& queued = nullptr);
  // The same without waiting: none while another pass holds the gate.
  std::optional<std::function<void()>> tryBeginReconcile(const base::Context& ctx,
                                                         const std::string& pass,
                                                         std::shared_ptr<GiveWay> way = nullptr);
  std::function<void()> enteredReconcile(const base::Context& ctx, const std::string& pass,
                                         std::vector<slog::Attr> extra,
                                         std::chrono::steady_clock::time_point start);
  base::Error initialize(const base::Context& ctx);
  base::Error initializeImpl(const base::Context& ctx, const config::ConfigurationPtr& cfg);
  void restoreEndpointsIdentities(const base::Context& ctx);
  void applyConfiguration(const base::Context& ctx);
  // The entry is filled on every way out, the error tells how it went.
  std::pair<endpoint::LifetimeInfo, base::Error> initializeEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint, const ReloaderClientPtr& reload,
      const std::string& session);
  // Takes the machine's reloaders' SSH identities and VPN keys (of the
  // named sessions only, when any are named) out of the context's SSH
  // agent and SSH agent for VPN keys.
  void clearSSHIdentities(const base::Context& ctx, const std::vector<std::string>& sessions);
  // Adds again the machine's SSH identities and VPN keys that the
  // context's agents no longer hold (a client removed them, or adding
  // failed at signing) while their certificates are valid; endpoints
  // disabled in st are left out.
  void restoreSSHIdentities(const base::Context& ctx, const state::State& st);

  using Validities = std::map<std::string, std::vector<endpoint::LifetimeInfo>>;
  Validities snapshotValidities();
  void storeValidity(const std::string& session, const std::string& id,
                     const endpoint::LifetimeInfo& info);
  bool shouldForceRenewal(const std::string& id, int64_t seconds);
  void setEndpointTimestamp(const std::string& id, int64_t seconds);

  std::pair<std::vector<x509::Certificate>, x509::Time> chainNow();
  // Obtains a new identity chain when the current one is due. Serialised:
  // two callers never order two identities at once.
  base::Error renewIdentityIfNecessary(const base::Context& ctx);

  void pushStatuses(const base::Context& ctx,
                    const std::optional<::corvane::CertificateStatusReport>& agentReport,
                    const std::vector<::corvane::CertificateStatusReport>& endpointReports);
  std::pair<std::shared_ptr<client::Client>, bool> controlClient(const base::Context& ctx);
  void storeStatus(const std::string& key, const ::corvane::CertificateStatusReport& report);

  // One endpoint initialised without error, and the session serving it.
  struct SessionValidity {
    endpoint::LifetimeInfo validity;
    std::string session;
  };
  struct SessionWork {
    std::vector<::corvane::CertificateStatusReport> failures;
    std::vector<SessionValidity> reloads;
  };
  // The sign hooks around the session's endpoints, each initialised or
  // skipped; the session's list replaced whole.
  SessionWork initializeSession(const base::Context& ctx, const ::corvane::Configuration& cfg,
                                const std::set<std::string>& enabled,
                                const std::vector<const ::corvane::Workload*>& matched,
                                const std::string& session, const ReloaderClientPtr& client);
  // The pass ("enable-endpoint") that initialises an endpoint enabled
  // again where the passes kept no manager for it; the error of an
  // endpoint that is left without one.
  base::Error initializeEnabledEndpoint(const base::Context& ctx, const std::string& id);
  // A newly admitted reloader's pass ("login") over its own endpoints; the
  // reloader is registered only once the state has been read (login.cc).
  base::Error initializeSessionPass(const base::Context& ctx, const std::string& session,
                                    const ReloaderClientPtr& client, bool wasOffline);
  void noteReloaderRefused(const base::Context& ctx, const std::string& name, bool wasOffline,
                           bool wasInitialized);
  void noteReloaderAdmitted(const base::Context& ctx, const std::string& name);
  // The registered client of that name, or null.
  ReloaderClientPtr getReloader(const std::string& name);
  // ---- Renewal (renew.cc) ----
  // waitForGate false (the run loop's tick): while another pass holds the
  // gate the pass waits for it ahead of every other waiting pass, and then
  // does not give way (it waited its turn); a pass that finds the gate free
  // gives way as its context says.
  // gateTried runs once the pass has entered the gate or given up on it
  // (and on every early way out).
  base::Error renewCertificates(const base::Context& ctx, bool waitForGate = true,
                                const std::function<void()>& gateTried = nullptr);
  base::Error renewCertificatesImpl(const base::Context& ctx, const config::ConfigurationPtr& cfg);
  // One endpoint's renewal and its outcome: the report (may be absent),
  // the record to keep and the error.
  struct RenewOutcome {
    std::optional<::corvane::CertificateStatusReport> report;
    endpoint::LifetimeInfo validity;
    base::Error err;
  };
  RenewOutcome renewCertificate(const base::Context& ctx, const std::vector<x509::Certificate>& chain,
                                bool hookSync, const std::string& session,
                                const endpoint::LifetimeInfo& v);
  // RenewEndpoint over the named sessions' entries, in that order; every
  // session when none is named.
  base::Result<::corvane::RenewEndpointResponse> renewEndpointIn(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint,
      const std::vector<std::string>& sessions);
  RenewOutcome renewMember(
      const base::Context& ctx, const std::vector<x509::Certificate>& chain,
      const google::protobuf::RepeatedPtrField<::corvane::ManagedWorkload>& workloads,
      const SessionValidity& sv);
  // Renews one endpoint through its manager (RenewCertificate by default;
  // tests script it).
  using EndpointRenewer = std::function<base::Result<endpoint::LifetimeInfo>(
      const base::Context&, const std::shared_ptr<endpoint::Manager>&, const endpoint::Chain&,
      std::shared_ptr<keys::Signer>)>;
  void SetEndpointRenewer(EndpointRenewer f) { renewer_ = std::move(f); }

  // Reloads of device endpoints deferred earlier and still pending.
  std::vector<::corvane::CertificateStatusReport> retryDeferredDeviceReloads(
      const base::Context& ctx, const state::State& st);

  // ---- User-session runtimes (usersession.cc) ----
  // Stores a copy; called once, after New and before Run.
  void UseSessionHelpers(const SessionHelperConfig& helpers);
  // The configuration in use, or null.
  std::shared_ptr<const SessionHelperConfig> sessionHelpers() const;
  // One reconcile of the runtimes against the logged-on users; the run
  // loop's task only.
  void reconcileUserSessions(const base::Context& ctx);
  void reconcileUserSessionsWith(const base::Context& ctx, const std::vector<loggedOnUser>& users,
                                 const SessionClientFactory& factory);
  // Takes the user's runtime out and closes it on a task of its own;
  // removeSessionRuntime also deletes the user's reloader.
  void dropSessionClient(const std::string& name);
  void removeSessionRuntime(const std::string& name);
  // Takes every runtime out and closes them on this task (end of Run).
  void closeSessionClients();
  // Where logged-on users come from (logind when unset; tests script it).
  void SetSessionSource(std::shared_ptr<const usersession::SessionSource> source);

  // ---- Wiring, set before the first pass ----
  void SetManagerFactory(ManagerFactory f) { managerFactory_ = std::move(f); }
  void SetIdentityObtainer(IdentityObtainer f) { identityObtainer_ = std::move(f); }
  // Installs the CA roots of the configuration's authorities, in order
  // (bootstrapAuthorities by default).
  using AuthorityBootstrap = std::function<base::Error(
      const base::Context&, const google::protobuf::RepeatedPtrField<::corvane::CertificateAuthority>&)>;
  void SetAuthorityBootstrap(AuthorityBootstrap f) { bootstrap_ = std::move(f); }
  void SetClock(std::shared_ptr<const clock::Clock> c);
  void SetClient(std::shared_ptr<client::Client> c);
  void SetHealthChecker(std::shared_ptr<health::Checker> h) { std::atomic_store(&health_, h); }
  // Replaces the chain (the run loop's offline boot, tests).
  void SetIdentityChain(std::vector<x509::Certificate> chain);
  // The boot found the stored identity expired: until a login succeeds,
  // the status says so, and what the administrator can do.
  void NoteIdentityExpiredAtStart();
  std::shared_ptr<DeviceReloader> deviceRuntime() const { return deviceRuntime_; }
  OSEvents& osEvents() { return *osEvents_; }
  Reloads& reloads() { return *reloads_; }

 private:
  void markReady();
  base::Result<state::State> stateLocked();
  base::Error writeStateLocked(const state::State& st);
  void backupStateFile();
  // Runs change on the state under the exclusive state lock; writes only
  // when change returns true.
  base::Result<bool> changeState(const std::function<bool(state::State&)>& change);
  // The id as the configuration in force spells it (letter case aside),
  // else as a managed entry does; none when neither knows it.
  std::optional<std::string> resolveEndpointID(const std::string& id);
  void broadcastAgentStatus();
  void broadcastEndpointStatus(const std::string& id);
  ::corvane::ManagedEndpointStatus endpointStatus(
      const endpoint::LifetimeInfo& info, const state::State& st,
      const ::corvane::EndpointHealthReport* health);
  base::Result<std::vector<x509::Certificate>> obtainIdentity(const base::Context& ctx);
  void logEndpointFailure(const base::Context& ctx, const ::corvane::Endpoint& ep,
                          const std::string& session, const base::Error& err);
  std::shared_ptr<endpoint::ReloaderClient> reloaderStub(const ReloaderClientPtr& c);
  // The run loop's parts (run.cc).
  struct LoginAttempt;
  base::Result<std::shared_ptr<client::ConfigurationChannel>> connectControlPlane(
      const base::Context& ctx, const std::shared_ptr<client::Client>& c);
  LoginAttempt retryLogin(const base::Context& ctx, const PendingLogin& login);
  void close();
  void startNotifier(const base::Context& ctx);
  void stopHealthChecker();
  void reloadWorkloads(const base::Context& ctx, const std::string& session,
                       const std::vector<const ::corvane::Workload*>& workloads);

  const std::string id_;
  const std::shared_ptr<attester::Attester> att_;
  const std::shared_ptr<platformkms::KMS> kms_;
  const std::string stateFile_;
  const std::string cacheFile_;
  std::shared_ptr<notify::Notifier> notifier_;
  const slog::Logger logger_;
  const slog::Logger baseLogger_;
  const std::shared_ptr<broadcast::Broadcaster> broadcaster_;
  const std::shared_ptr<const environment::Environment> env_;
  std::shared_ptr<const clock::Clock> clock_;
  std::unique_ptr<pwrmon::PowerMonitor> powerMonitor_;
  std::unique_ptr<OSEvents> osEvents_;
  std::unique_ptr<Reloads> reloads_;
  HookRunner hooks_;
  std::shared_ptr<DeviceReloader> deviceRuntime_;
  ManagerFactory managerFactory_;
  IdentityObtainer identityObtainer_;
  AuthorityBootstrap bootstrap_;

  base::Event stop_;
  base::Event ready_;
  std::once_flag readyOnce_;
  std::atomic<bool> offline_{false};
  // Set by NoteIdentityExpiredAtStart, cleared by the first login.
  std::atomic<bool> identityExpiredAtStart_{false};
  std::atomic<bool> initialized_{false};
  std::shared_ptr<const ::corvane::Configuration> config_;  // atomic access only
  std::shared_ptr<health::Checker> health_;                 // atomic access only

  // The reconcile gate: held for the length of a pass.
  std::mutex reconcileM_;
  std::condition_variable reconcileFree_;
  bool reconciling_ = false;  // guarded by reconcileM_
  int gateWaiters_ = 0;       // guarded by reconcileM_: passes waiting for the gate
  int firstWaiters_ = 0;      // guarded by reconcileM_: of them, those that go first
  std::shared_ptr<GiveWay> givingWay_;  // guarded by reconcileM_: the holder's way, if it gives way
  std::mutex identityM_;  // serialises obtaining the identity chain
  RWLock rw_;
  std::vector<x509::Certificate> chain_;
  std::map<std::string, ::corvane::CertificateAuthority> authorities_;
  std::map<std::string, ReloaderClientPtr> reloaders_;
  std::set<std::string> refusedReloaders_;  // refused since the gate last opened
  std::map<std::string, std::shared_ptr<endpoint::ReloaderClient>> stubs_;
  Validities validities_;
  std::map<std::string, int64_t> endpointTimestamps_;

  std::shared_mutex statusM_;
  std::map<std::string, ::corvane::CertificateStatusReport> statuses_;

  std::shared_mutex stateM_;

  std::shared_mutex clientM_;
  std::shared_ptr<client::Client> client_;

  // The run loop's (run.cc).
  base::Duration tick_ = TickerDuration();
  std::shared_ptr<base::Channel<base::Context>> reloadCh_ =
      std::make_shared<base::Channel<base::Context>>(1);
  // Signalled by a pass that served a certificate from disk already due
  // for renewal; the run loop starts a renewal pass at once.
  std::shared_ptr<base::Channel<std::monostate>> renewSoon_ =
      std::make_shared<base::Channel<std::monostate>>(1);
  base::Event loopDone_;  // set when a run of the loop has ended
  std::once_flag runNotifier_;
  std::once_flag runHealthChecker_;
  std::mutex tasksM_;  // guards the two threads below
  std::thread notifierThread_;
  std::thread healthThread_;
  std::shared_ptr<std::atomic<bool>> healthDone_ = std::make_shared<std::atomic<bool>>(false);
  EndpointRenewer renewer_ = [](const base::Context& ctx,
                                const std::shared_ptr<endpoint::Manager>& m,
                                const endpoint::Chain& chain, std::shared_ptr<keys::Signer> s) {
    return m->RenewCertificate(ctx, chain, std::move(s));
  };
  UnmanagedReport unmanaged_;  // the renewal pass's, under the reconcile gate

  std::shared_ptr<const SessionHelperConfig> sessionHelpers_;        // atomic access only
  std::shared_ptr<const usersession::SessionSource> sessionSource_;  // atomic access only
  std::map<std::string, SessionReloaderPtr> sessionClients_;         // under rw
  // Closes dropped runtimes on threads of their own. Declared last:
  // destroyed first, joining the closes before the rest goes.
  usersession::BackgroundTasks sessionCloses_;
};

}  // namespace klev::agent
