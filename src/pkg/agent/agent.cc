/*
 * Holds the agent's shared state and the operations that read or change it: the readiness gate,
 * control-plane reachability, the configuration snapshot, the state file, and the status sent to
 * listeners. The state file is guarded by stateM_, and its changes go through changeState, which
 * reads, edits and writes under one exclusive hold and tells the caller whether anything changed;
 * only then do the callers broadcast. Status events are built in callbacks that hold the agent
 * weakly. The configuration is read as an atomic snapshot, while validities and the identity chain
 * are guarded by rw_.
 */
#include "pkg/agent/agent.h"

#include <sys/stat.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/time.h"
#include "pkg/agent/context.h"
#include "pkg/agent/identity.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"
#include "vistrolix/grpcware/status.h"

namespace klev::agent {

namespace {

// Counts the holds of this thread over all RWLock objects together, shared and exclusive alike, so
// nested holds of different locks add up.
thread_local int rwHeld = 0;

const base::ContextKey<bool> kSkipClearSSHKey{"agent.skipClearSSHKey"};

}  // namespace

void RWLock::lock() {
  mu_.lock();
  // Counted only once the mutex is held, and uncounted before it is released. Both must happen on
  // the same thread, or the two threads' counts go wrong.
  ++rwHeld;
}
void RWLock::unlock() {
  --rwHeld;
  mu_.unlock();
}
void RWLock::lock_shared() {
  mu_.lock_shared();
  ++rwHeld;
}
void RWLock::unlock_shared() {
  --rwHeld;
  mu_.unlock_shared();
}
bool RWLock::HeldByThisThread() { return rwHeld > 0; }

// Call it just before calling out of the agent: a callee that came back for rw_ on this thread
// could deadlock. The check exists only in builds without NDEBUG; otherwise the function is empty.
void AssertRWNotHeld() {
#ifndef NDEBUG
  if (RWLock::HeldByThisThread()) {
    std::fputs("agent: rw held across an outside call\n", stderr);
    std::abort();
  }
#endif
}

base::Context WithSkipClearSSHKey(const base::Context& ctx) {
  return base::WithValue(ctx, kSkipClearSSHKey, true);
}
bool SkipClearSSHKey(const base::Context& ctx) {
  const bool* v = ctx.Value(kSkipClearSSHKey);
  // A context that never got the key reads as false.
  return v && *v;
}

base::Context SigningContext(const base::Context& ctx, const std::string& session) {
  // Only a machine reloader's session keeps the SSH and VPN key agents found in the context. For
  // others they are shadowed with null in a derived context, and the caller's own context stays as
  // it was.
  if (IsMachineReloader(session)) return ctx;
  base::Context out = ctx;
  if (endpoint::SSHAgentFromContext(out)) out = endpoint::WithSSHAgent(out, nullptr);
  if (endpoint::VPNKeyAgentFromContext(out)) out = endpoint::WithVPNKeyAgent(out, nullptr);
  return out;
}

std::string CacheFileFor(const std::string& statePath) {
  // No state path means no cache path, which cacheConfiguration takes as caching turned off.
  // Otherwise the cache sits beside the state file: "/a/b/state" gives "/a/b/" plus
  // kCacheFileName.
  if (statePath.empty()) return {};
  return (std::filesystem::path(statePath).parent_path() / kCacheFileName).string();
}

AgentPtr New(std::string permanentIdentifier, std::shared_ptr<attester::Attester> att,
             std::shared_ptr<platformkms::KMS> kms, std::string statePath,
             std::shared_ptr<notify::Notifier> notifier, const slog::Logger& logger,
             std::shared_ptr<broadcast::Broadcaster> broadcaster,
             std::shared_ptr<const environment::Environment> env, ReloaderClientPtr rootReloader,
             std::shared_ptr<osevent::Writer> events) {
  // The agent has to be owned by a shared_ptr, because the broadcasts call weak_from_this.
  return std::make_shared<Agent>(Agent::Token{}, std::move(permanentIdentifier), std::move(att),
                                 std::move(kms), std::move(statePath), std::move(notifier), logger,
                                 std::move(broadcaster), std::move(env), std::move(rootReloader),
                                 std::move(events));
}

// Several initializers read members rather than the moved-from parameters: cacheFile_ reads
// stateFile_, and hooks_ reads logger_. Members are initialized in declaration order, so the class
// must declare those sources first.
Agent::Agent(Token, std::string permanentIdentifier, std::shared_ptr<attester::Attester> att,
             std::shared_ptr<platformkms::KMS> kms, std::string statePath,
             std::shared_ptr<notify::Notifier> notifier, const slog::Logger& logger,
             std::shared_ptr<broadcast::Broadcaster> broadcaster,
             std::shared_ptr<const environment::Environment> env, ReloaderClientPtr rootReloader,
             std::shared_ptr<osevent::Writer> events)
    : id_(std::move(permanentIdentifier)),
      att_(std::move(att)),
      kms_(std::move(kms)),
      stateFile_(std::move(statePath)),
      cacheFile_(CacheFileFor(stateFile_)),
      notifier_(notifier ? std::move(notifier) : notify::Noop()),
      logger_(logger.With("logger", "agent")),
      baseLogger_(logger),
      broadcaster_(std::move(broadcaster)),
      env_(std::move(env)),
      clock_(clock::New()),
      powerMonitor_(pwrmon::New(logger.With("logger", "pwrmon"))),
      hooks_(logger_) {
  // Has to exist before reloads_, which is given its raw pointer.
  osEvents_ = std::make_unique<OSEvents>(std::move(events), clock_);
  reloads_ = std::make_unique<Reloads>(ReloadsOptions{
      .logger = logger_, .events = osEvents_.get(), .broadcaster = broadcaster_, .hooks = hooks_});
  // The lookups capture this as a plain pointer, so they must not be called once the agent is
  // gone. They read the configuration at each call and so follow its updates.
  deviceRuntime_ = std::make_shared<DeviceReloader>(DeviceReloaderOptions{
      .logger = logger_,
      .lookup = [this](const std::string& id) { return lookupEndpoint(id); },
      .lookupWorkload = [this](const std::string& id) { return lookupWorkload(id); },
      .reload = reloader::Reload,
      .needUser = nullptr,
  });
  // The root reloader is registered twice: under its own name, and as the device reloader's client
  // for that user.
  if (rootReloader) {
    reloaders_[kRootReloader] = rootReloader;
    deviceRuntime_->SetUser(kRootReloader, rootReloader);
  }
  reloaders_[kDeviceReloader] = deviceRuntime_;
  managerFactory_ = [](const base::Context& ctx, const ::corvane::Endpoint& ep,
                       const ::corvane::CertificateAuthority* ca,
                       const ::corvane::CertificateAuthority* kaCA,
                       std::shared_ptr<attester::Attester> a, std::shared_ptr<platformkms::KMS> k,
                       slog::Logger log, std::shared_ptr<endpoint::ReloaderClient> reloader)
      -> base::Result<EndpointManager> {
    KLEV_ASSIGN_OR_RETURN(auto m, endpoint::New(ctx, ep, ca, kaCA, std::move(a), std::move(k),
                                                std::move(log), std::move(reloader)));
    return DefaultEndpointManager(std::move(m));
  };
  bootstrap_ = bootstrapAuthorities;
  identityObtainer_ = [this](const base::Context& ctx,
                             bool wait) -> base::Result<std::vector<x509::Certificate>> {
    // With wait set, this goes through WaitForCertificate; without it, a manager is made from the
    // KMS for a single Certificate call.
    if (wait) return WaitForCertificate(ctx, baseLogger_, att_, kms_, id_, {});
    auto manager = IdentityManagerOf(kms_);
    return agent::Certificate(ctx, att_, manager.get(), id_, {});
  };
}

// Assigned without a lock, so it belongs before other threads use the agent.
void Agent::SetClock(std::shared_ptr<const clock::Clock> c) { clock_ = std::move(c); }

void Agent::SetClient(std::shared_ptr<client::Client> c) {
  std::unique_lock lock(clientM_);
  client_ = std::move(c);
}

void Agent::SetIdentityChain(std::vector<x509::Certificate> chain) {
  std::unique_lock lock(rw_);
  chain_ = std::move(chain);
}

void Agent::NoteIdentityExpiredAtStart() { identityExpiredAtStart_.store(true); }

void Agent::Shutdown() { stop_.Set(); }

// The returned pointer keeps its snapshot alive even if the configuration is replaced meanwhile.
// Code that replaces config_ has to use the matching atomic store.
config::ConfigurationPtr Agent::Configuration() { return std::atomic_load(&config_); }

// ---------------------------------------------------------------------------
// Readiness gate and reachability.

void Agent::markReady() {
  std::call_once(readyOnce_, [this] { ready_.Set(); });
}

void Agent::markReadyIfServable(const base::Context& ctx) {
  if (ready_.IsSet()) return;
  // An entry with only an Endpoint counts in total but can't be usable. No entries at all means
  // ready, and so does one signer among many; two entries without a signer (total 2, usable 0)
  // keep the gate closed.
  int64_t total = 0, usable = 0;
  {
    std::shared_lock lock(rw_);
    for (const auto& [name, list] : validities_)
      for (const auto& v : list) {
        if (!v.Service && !v.Endpoint) continue;  // kept for a disabled endpoint
        ++total;
        if (v.Service && v.Service->GetSigner()) ++usable;
      }
  }
  if (total == 0 || usable >= 1) {
    markReady();
    return;
  }
  logger_.WarnContext(ctx, "holding PKCS#11 connections: no configured endpoint has a usable key yet",
                      "endpoints", total);
}

void Agent::noteConfigurationPoll(const base::Context& ctx, const base::Error& pollErr) {
  if (!pollErr) {
    markControlPlaneReachable(ctx);
    return;
  }
  // A cancelled poll, or a login that can't succeed, says nothing about whether the control plane
  // can be reached, so offline_ stays as it is.
  if (ctx.IsDone() || base::Is(pollErr, base::Canceled) ||
      grpcware::Code(pollErr) == grpc::StatusCode::CANCELLED ||
      base::Is(pollErr, ErrLoginCannotSucceed))
    return;
  markControlPlaneUnreachable(ctx);
}

void Agent::markControlPlaneUnreachable(const base::Context& ctx) {
  bool expected = false;
  // The exchange succeeds only on the change from reachable to unreachable, so repeated failed
  // polls log a single line, even when threads race.
  if (offline_.compare_exchange_strong(expected, true))
    logger_.InfoContext(ctx,
                        "the control plane is unreachable; serving what is already held until it "
                        "answers");
}

void Agent::markControlPlaneReachable(const base::Context& ctx) {
  bool expected = true;
  if (offline_.compare_exchange_strong(expected, false))
    logger_.InfoContext(ctx, "the control plane answered again");
}

// ---------------------------------------------------------------------------
// Configuration lookups and cache.

std::optional<::corvane::Endpoint> Agent::lookupEndpoint(const std::string& id) {
  // The local pointer keeps the snapshot alive during the search, and the match is returned as a
  // copy, which outlives it. Ids are compared exactly here, unlike in resolveEndpointID.
  auto cfg = Configuration();
  if (!cfg) return std::nullopt;
  for (const auto& ep : cfg->endpoints())
    if (ep.id() == id) return ep;
  return std::nullopt;
}

std::optional<::corvane::Workload> Agent::lookupWorkload(const std::string& id) {
  auto cfg = Configuration();
  if (!cfg) return std::nullopt;
  for (const auto& mw : cfg->workloads())
    if (mw.has_workload() && mw.workload().id() == id) return mw.workload();
  return std::nullopt;
}

void Agent::cacheConfiguration(const base::Context& ctx, const config::ConfigurationPtr& cfg) {
  if (cacheFile_.empty()) return;
  // A failed write is logged and not returned, so the configuration in use isn't affected by it.
  if (base::Error err = config::WriteCache(cacheFile_, *cfg)) {
    logger_.ErrorContext(ctx, "failed caching configuration", "file", cacheFile_, "error", err);
    return;
  }
  logger_.DebugContext(ctx, "cached configuration", "file", cacheFile_);
}

// ---------------------------------------------------------------------------
// State.

base::Result<state::State> Agent::stateLocked() {
  // The caller must hold stateM_ exclusively, since this may write the file.
  auto st = state::Read(stateFile_);
  // Only a malformed file is repaired. Other errors go back to the caller, so a file that merely
  // couldn't be read is not replaced by an empty state.
  if (st.ok() || !base::Is(st.error(), state::ErrMalformed)) return st;
  // Comes first because both ways out below overwrite the malformed file.
  backupStateFile();
  // What the last save wrote beside it comes before a reset: a reset would
  // bring back every endpoint an administrator disabled.
  if (auto good = state::ReadLastGood(stateFile_); good.ok()) {
    logger_.Error("state file is malformed, restoring the last good state", "error", st.error(),
                  "from", state::LastGoodPath(stateFile_).string());
    KLEV_TRY(writeStateLocked(*good));
    return good;
  } else {
    logger_.Error("state file is malformed, resetting state", "error", st.error(),
                  "lastGood", good.error());
  }
  state::State fresh;
  KLEV_TRY(writeStateLocked(fresh));
  return fresh;
}

base::Error Agent::writeStateLocked(const state::State& st) { return state::Write(stateFile_, st); }

base::Result<state::State> Agent::state() {
  {
    // The usual read needs only the shared side, so readers don't block each other.
    std::shared_lock lock(stateM_);
    auto st = state::Read(stateFile_);
    if (st.ok() || !base::Is(st.error(), state::ErrMalformed)) return st;
  }
  // Resetting writes: take the exclusive side and look again, another
  // caller may have reset it already.
  std::unique_lock lock(stateM_);
  return stateLocked();
}

base::Error Agent::writeState(const state::State& st) {
  std::unique_lock lock(stateM_);
  return writeStateLocked(st);
}

base::Result<bool> Agent::changeState(const std::function<bool(state::State&)>& change) {
  // One exclusive hold covers the read, the change and the write, so two callers can't lose each
  // other's edits. The callback must not call state() or writeState(), which take the same mutex.
  std::unique_lock lock(stateM_);
  KLEV_ASSIGN_OR_RETURN(auto st, stateLocked());
  // False from the callback means nothing to change: the file isn't written, and the callers skip
  // their broadcast.
  if (!change(st)) return false;
  KLEV_TRY(writeStateLocked(st));
  return true;
}

void Agent::backupStateFile() {
  if (stateFile_.empty()) return;
  // The name is fixed, so a later backup replaces the earlier one.
  const std::string bak = stateFile_ + ".bak";
  base::Error err;
  auto text = base::ReadFile(stateFile_);
  if (!text.ok()) {
    err = base::Errorf("failed to open state file for backup: %w", text.error());
  } else if (base::Error werr = base::WriteFileAtomic(bak, *text, 0600)) {
    // The backup holds what the state file held: readable by its owner
    // only. The mode is the file's own, never the process's umask, which
    // every other thread's files and sockets would share meanwhile.
    err = base::Errorf("failed creating backup state file: %w", werr);
  }
  if (err) {
    // Logged and not returned: stateLocked goes on with the repair even without a backup.
    logger_.Error("failed to backup malformed state file", "error", err);
    return;
  }
  logger_.Info("created state file backup", "name", bak);
}

// ---------------------------------------------------------------------------
// Disable, enable, runner.

std::optional<std::string> Agent::resolveEndpointID(const std::string& id) {
  // The configuration is looked at too: a pass keeps no manager for a
  // disabled endpoint, which must still be enabled again; and the
  // configured spelling is stored, since the passes compare ids exactly.
  if (auto cfg = Configuration())
    for (const auto& ep : cfg->endpoints())
      if (base::EqualFoldASCII(ep.id(), id))
        return ep.id();
  // Reached when there is no configuration yet or it doesn't list the id; an endpoint with
  // lifetime information can still be found, and its service's own id is used.
  if (auto v = GetLifetimeInfo(id)) return v->Service->GetId();
  return std::nullopt;
}

base::Error Agent::DisableEndpoint(const std::string& asked) {
  auto resolved = resolveEndpointID(asked);
  if (!resolved) return ErrEndpointNotFound;
  const std::string& id = *resolved;
  auto changed = changeState([&](state::State& st) {
    // Disabling twice succeeds without a second entry, a write or a broadcast.
    if (st.IsEndpointDisabled(id)) return false;
    st.DisabledEndpointIDs.push_back(id);
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (*changed) broadcastEndpointStatus(id);
  return {};
}

base::Error Agent::EnableEndpoint(const base::Context& ctx, const std::string& asked) {
  auto resolved = resolveEndpointID(asked);
  if (!resolved) return ErrEndpointNotFound;
  const std::string& id = *resolved;
  auto changed = changeState([&](state::State& st) {
    // The asked spelling too: an older agent stored the caller's.
    if (!st.IsEndpointDisabled(id) && !st.IsEndpointDisabled(asked)) return false;
    // Both spellings are removed, or an entry left under the other one could keep the endpoint
    // disabled.
    st.EnableEndpoint(id);
    st.EnableEndpoint(asked);
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (*changed) broadcastEndpointStatus(id);
  // A pass keeps no manager for a disabled endpoint: one disabled when the
  // agent last started would otherwise stay unserved until the next
  // configuration update.
  return initializeEnabledEndpoint(ctx, id);
}

base::Error Agent::StopRunner() {
  // The stop is kept in the state file, so it outlasts a restart of the agent. A second call
  // writes nothing and sends no event.
  auto changed = changeState([](state::State& st) {
    if (st.IsStopped) return false;
    st.IsStopped = true;
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (*changed) broadcastAgentStatus();
  return {};
}

base::Error Agent::StartRunner() {
  auto changed = changeState([](state::State& st) {
    if (!st.IsStopped) return false;
    st.IsStopped = false;
    return true;
  });
  if (!changed.ok()) return changed.error();
  if (*changed) broadcastAgentStatus();
  return {};
}

base::Result<bool> Agent::IsRunnerStopped() {
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  return st.IsStopped;
}

// ---------------------------------------------------------------------------
// Check-in and agent status.

base::Result<std::optional<base::Time>> Agent::GetLastCheckIn() {
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  // An empty field means no check-in is recorded, which is reported as an empty optional rather
  // than an error.
  if (st.LastCheckIn.empty()) return std::optional<base::Time>();
  KLEV_ASSIGN_OR_RETURN(auto t, base::ParseRFC3339(st.LastCheckIn));
  return std::optional<base::Time>(t);
}

base::Error Agent::UpdateLastCheckIn() {
  // Cut to whole seconds, so a check-in at 12:00:05.9 is stored as 12:00:05.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock_->Now());
  auto changed = changeState([&](state::State& st) {
    st.LastCheckIn = base::FormatRFC3339(now);
    return true;
  });
  if (!changed.ok()) return changed.error();
  broadcastAgentStatus();
  return {};
}

base::Result<::corvane::AgentStatus> Agent::GetAgentStatus() {
  auto cfg = Configuration();
  // An unreadable state fails the whole call, because is_running comes from it. A check-in time
  // that can't be parsed is only logged below, and the status goes out without it.
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  ::corvane::AgentStatus out;
  auto last = GetLastCheckIn();
  if (!last.ok()) {
    logger_.Error("failed to get lastCheckIn", "error", last.error());
  } else if (*last) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((*last)->time_since_epoch()).count();
    // Splits the nanosecond count into the two timestamp fields: 1500000000 gives 1 second and
    // 500000000 nanos.
    out.mutable_last_check_in()->set_seconds(ns / 1000000000);
    out.mutable_last_check_in()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  if (cfg) *out.mutable_config() = *cfg;
  out.set_is_running(!st.IsStopped);
  if (identityExpiredAtStart_.load())
    out.set_notice(
        "the agent identity certificate expired while the agent was stopped; the agent serves what "
        "is valid on disk and keeps trying to log in to the control plane. If the control plane "
        "refuses the spent bootstrap token, write a fresh token to the token file: the next login "
        "attempt takes it");
  auto* device = out.mutable_device_status();
  *device->mutable_certificate() = Certificate();
  *device->mutable_last_status_report() = GetAgentCertificateStatusReport();
  return out;
}

void Agent::broadcastAgentStatus() {
  if (!broadcaster_) return;
  // A weak pointer, so a waiting callback doesn't keep the agent alive; if the agent is gone, it
  // returns an error instead of an event.
  std::weak_ptr<Agent> weak = weak_from_this();
  broadcaster_->Broadcast([weak]() -> base::Result<broadcast::EventPtr> {
    auto self = weak.lock();
    if (!self) return base::New("agent is gone");
    // GetAgentStatus locks stateM_ through state(), so the callers broadcast only after
    // changeState has released it.
    KLEV_ASSIGN_OR_RETURN(auto status, self->GetAgentStatus());
    auto ev = std::make_shared<::corvane::Event>();
    ev->set_kind(::corvane::Event::AGENT_STATUS_CHANGED);
    *ev->mutable_agent_status() = std::move(status);
    return broadcast::EventPtr(ev);
  });
}

void Agent::broadcastEndpointStatus(const std::string& id) {
  if (!broadcaster_) return;
  std::weak_ptr<Agent> weak = weak_from_this();
  // The id is captured by value, because the callers' string may be gone when the callback runs.
  broadcaster_->Broadcast([weak, id]() -> base::Result<broadcast::EventPtr> {
    auto self = weak.lock();
    if (!self) return base::New("agent is gone");
    KLEV_ASSIGN_OR_RETURN(auto status, self->GetEndpointStatus(id));
    auto ev = std::make_shared<::corvane::Event>();
    ev->set_kind(::corvane::Event::ENDPOINT_STATUS_CHANGED);
    *ev->mutable_managed_endpoint_status() = std::move(status);
    return broadcast::EventPtr(ev);
  });
}

::corvane::CertificateStatusReport Agent::agentStatusReport(
    const std::string& agentID, const std::vector<x509::Certificate>& chain) {
  ::corvane::CertificateStatusReport r;
  r.set_id(agentID);
  r.set_status(::corvane::OK);
  auto* c = r.mutable_certificate();
  c->set_type(::corvane::X509);
  // The leaf is the first certificate of the chain. With an empty chain the report still says OK,
  // but has no serial number or dates.
  if (!chain.empty()) {
    const auto& leaf = chain.front();
    c->set_serial_number(SerialString(leaf.SerialNumber));
    c->mutable_not_before()->set_seconds(leaf.NotBefore.Unix());
    c->mutable_not_before()->set_nanos(leaf.NotBefore.Nanosecond());
    c->mutable_not_after()->set_seconds(leaf.NotAfter.Unix());
    c->mutable_not_after()->set_nanos(leaf.NotAfter.Nanosecond());
  }
  return r;
}

// ---------------------------------------------------------------------------
// Reloaders and the operations of later work.

std::shared_ptr<endpoint::ReloaderClient> Agent::reloaderStub(const ReloaderClientPtr& c) {
  // A null client stays null, so callers can still test for a missing reloader instead of getting
  // a stub around nothing.
  if (!c) return nullptr;
  return NewReloaderStub(c);
}


}  // namespace klev::agent
