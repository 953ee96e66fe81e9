// Reloader logins and logouts: the admission gate with its refusal log, the
// "login" pass, and the retry of device reloads deferred while nobody was
// logged on.

#include <utility>

#include "base/format.h"
#include "pkg/agent/agent.h"

namespace klev::agent {

namespace {

// The registry's handle on a client: every copy keeps the client alive, and
// the last one to go closes its connection. A replaced or deleted reloader
// is thus released once no pass still works with it.
ReloaderClientPtr closingHandle(ReloaderClientPtr client) {
  ReloaderClient* raw = client.get();
  return ReloaderClientPtr(raw, [c = std::move(client)](ReloaderClient*) mutable {
    (void)c->Close();
    c.reset();
  });
}

}  // namespace

base::Error Agent::AddReloader(const base::Context& ctx, const std::string& name,
                               ReloaderClientPtr client) {
  if (name == kDeviceReloader)
    return base::Errorf("%q is reserved for the device runtime", name);
  if (!client) return base::Errorf("reloader %q has no client", name);
  const bool wasOffline = offline();
  const bool wasInitialized = initialized();
  if (!HasIdentity() && (!wasOffline || !wasInitialized)) {
    noteReloaderRefused(ctx, name, wasOffline, wasInitialized);
    return ErrAgentNotReady;
  }
  // A user runtime is closed by the user-session reconcile, on a task of
  // its own, never by the registry on the reconcile's task.
  if (!dynamic_cast<SessionReloader*>(client.get())) client = closingHandle(std::move(client));
  return initializeSessionPass(ctx, name, client, wasOffline);
}

void Agent::noteReloaderRefused(const base::Context& ctx, const std::string& name,
                                bool wasOffline, bool wasInitialized) {
  {
    std::unique_lock lock(rw_);
    if (!refusedReloaders_.insert(name).second) return;
  }
  std::string reason = "no identity certificate yet";
  if (!wasOffline) {
    reason += ", and the control plane is reachable";
  } else if (!wasInitialized) {
    reason += ", and the boot pass has not built the authorities map";
  }
  logger_.InfoContext(ctx,
                      "refusing reloader login until the agent can initialize endpoints; the "
                      "reloader retries",
                      slog::String("reloader", name), slog::String("reason", reason));
}

void Agent::noteReloaderAdmitted(const base::Context& ctx, const std::string& name) {
  std::set<std::string> refused;
  {
    std::unique_lock lock(rw_);
    refused.swap(refusedReloaders_);
  }
  for (const auto& n : refused) {
    if (n == name) {
      logger_.InfoContext(ctx, "admitting reloader login after refusing it",
                          slog::String("reloader", n));
    } else {
      logger_.InfoContext(ctx,
                          "the gate that refused this reloader has opened; a later refusal is "
                          "logged again",
                          slog::String("reloader", n), slog::String("admitted", name));
    }
  }
}

ReloaderClientPtr Agent::getReloader(const std::string& name) {
  std::shared_lock lock(rw_);
  auto it = reloaders_.find(name);
  return it == reloaders_.end() ? nullptr : it->second;
}

base::Error Agent::initializeSessionPass(const base::Context& ctxIn, const std::string& session,
                                         const ReloaderClientPtr& client, bool wasOffline) {
  // Every caller stores the configuration; one that does not gets an error
  // instead of a pass over nothing.
  auto cfg = config::FromContext(ctxIn);
  if (!cfg) return base::Errorf("reloader %q: the context carries no configuration", session);
  // Gives way while it waits on a CA, as every pass does: what it leaves
  // the next renewal pass initialises.
  auto way = std::make_shared<GiveWay>();
  auto entered = beginReconcile(ctxIn, "login", {slog::String("reloader", session)}, way);
  if (!entered.ok()) return entered.error();
  std::function<void()> end = std::move(*entered);
  struct Ender {
    std::function<void()>& f;
    ~Ender() { f(); }
  } ender{end};
  // A reload service that does not answer fails this pass for its own
  // endpoints (after one bound, not one per endpoint); they keep their
  // entries and the renewal passes initialise them again.
  base::Context ctx = endpoint::WithReloaderPass(
      WithGiveWay(wasOffline ? endpoint::NewOfflineContext(ctxIn) : ctxIn, way));

  auto st = state();
  if (!st.ok()) return st.error();
  noteReloaderAdmitted(ctx, session);

  {
    std::unique_lock lock(rw_);
    reloaders_[session] = client;
  }
  AssertRWNotHeld();
  if (deviceRuntime_) deviceRuntime_->SetUser(session, client);

  clearSSHIdentities(ctx, {session});

  const auto enabled = enabledEndpoints(*cfg, *st);
  const auto matched = matchedWorkloads(*cfg, enabled);
  auto work = initializeSession(ctx, *cfg, enabled, matched, session, client);
  auto reports = std::move(work.failures);
  for (const auto& item : work.reloads) {
    AssertRWNotHeld();
    if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/false, /*hookSync=*/false,
                                            item.session, item.validity))
      reports.push_back(std::move(*r));
  }
  auto retried = retryDeferredDeviceReloads(ctx, *st);
  reports.insert(reports.end(), retried.begin(), retried.end());
  pushStatuses(ctx, agentStatusReport(cfg->agent().id(), chainNow().first), reports);
  logger_.DebugContext(ctx, "completed adding reloader", slog::String("reloader", session));
  return {};
}

std::vector<::corvane::CertificateStatusReport> Agent::retryDeferredDeviceReloads(
    const base::Context& ctx, const state::State& st) {
  if (!deviceRuntime_) return {};
  std::vector<endpoint::LifetimeInfo> device;
  {
    std::shared_lock lock(rw_);
    auto it = validities_.find(kDeviceReloader);
    if (it != validities_.end()) device = it->second;
  }
  std::vector<::corvane::CertificateStatusReport> out;
  for (const auto& info : device) {
    if (!info.Service) continue;
    const std::string& id = info.Service->GetId();
    if (st.IsEndpointDisabled(id) || !reloads_->IsReloadPending(id)) continue;
    if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/true, /*hookSync=*/false,
                                            kDeviceReloader, info))
      out.push_back(std::move(*r));
  }
  return out;
}

void Agent::DeleteReloader(const std::string& name) {
  if (name == kDeviceReloader) return;
  osEvents_->ForgetOSEventsForSession(name);
  ReloaderClientPtr old;  // released here, outside rw
  {
    std::unique_lock lock(rw_);
    refusedReloaders_.erase(name);
    validities_.erase(name);
    auto it = reloaders_.find(name);
    if (it != reloaders_.end()) {
      old = std::move(it->second);
      reloaders_.erase(it);
    }
  }
  if (deviceRuntime_) deviceRuntime_->DeleteUser(name);
}

}  // namespace klev::agent
