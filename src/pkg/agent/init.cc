// The reconcile gate, the initialization pass, the application of a new
// configuration, the initialization of one endpoint and the validity table.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sys/stat.h>
#include <set>
#include <strings.h>

#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/percent.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/context.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"
#include "trace/trace.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::agent {

namespace {

// Null when no sign hook is configured. The pointer leads into the endpoint's message, so it is
// valid only while the configuration that holds the message is kept.
const ::corvane::Hook* signHook(const ::corvane::Endpoint& ep) {
  return ep.has_hooks() && ep.hooks().has_sign() ? &ep.hooks().sign() : nullptr;
}
const ::corvane::Hook* signHook(const ::corvane::Workload& w) {
  return w.has_hooks() && w.hooks().has_sign() ? &w.hooks().sign() : nullptr;
}

// The id of an entry: its manager's endpoint id, else its endpoint's; a
// type-only entry has none.
std::string entryID(const endpoint::LifetimeInfo& v) {
  if (v.Service) return v.Service->GetId();
  if (v.Endpoint) return v.Endpoint->id();
  return {};
}

base::Duration lifetimeOf(x509::Time notBefore, x509::Time notAfter) {
  return std::chrono::nanoseconds(saturatingSub(notAfter, notBefore));
}

CertificateFacts factsOf(const endpoint::LifetimeInfo& v) {
  return CertificateFacts{v.Type, v.SerialNumber, v.NotBefore, v.NotAfter};
}

trace::TracerPtr tracer() { return trace::GetTracerProvider()->GetTracer("klev/pkg/agent"); }

// A new root span linked to the caller's span.
std::pair<base::Context, trace::SpanPtr> rootSpan(const base::Context& ctx, std::string name,
                                                  const std::string& id,
                                                  const config::ConfigurationPtr& cfg) {
  trace::StartOptions opts;
  // A trace of its own, so a pass is not buried in the caller's trace; the link keeps the
  // connection when the caller has a valid span.
  opts.new_root = true;
  if (auto sc = trace::SpanContextFromContext(ctx); sc.IsValid()) opts.links.push_back({sc, {}});
  // The configuration may be null, as applyConfiguration does not check it before asking for a
  // span; the host id is then empty.
  opts.attributes = {trace::String("permanentIdentifier", id),
                     trace::String("hostID", cfg ? cfg->host_id() : std::string())};
  return tracer()->Start(ctx, std::move(name), std::move(opts));
}

}  // namespace

// The ids of the endpoints a pass initialises: none while the runner is
// stopped, else every endpoint that is not disabled.
std::set<std::string> enabledEndpoints(const ::corvane::Configuration& cfg,
                                       const state::State& st) {
  std::set<std::string> out;
  // An empty set does not shorten the validity lists: initializeSession still adds a type-only
  // entry for each endpoint of the session.
  if (st.IsStopped) return out;
  for (const auto& ep : cfg.endpoints())
    if (!st.IsEndpointDisabled(ep.id())) out.insert(ep.id());
  return out;
}

// The workloads with at least one enabled endpoint, in configuration order.
std::vector<const ::corvane::Workload*> matchedWorkloads(const ::corvane::Configuration& cfg,
                                                         const std::set<std::string>& enabled) {
  // These point into cfg, and initializeSession later compares them by address, so the same
  // configuration object must stay alive and be passed on.
  std::vector<const ::corvane::Workload*> out;
  for (const auto& mw : cfg.workloads()) {
    if (!mw.has_workload()) continue;
    bool any = false;
    // One enabled endpoint suffices: a workload with e1 disabled and e2 enabled is taken, and its
    // hooks run.
    for (const auto& me : mw.managed_workload_endpoints())
      any = any || enabled.contains(me.managed_endpoint_id());
    if (any) out.push_back(&mw.workload());
  }
  return out;
}

bool isIdentityUnavailable(const base::Error& err) {
  // A null error is not a match, and the sentinel is found when it is wrapped in other errors.
  return err && base::Is(err, ErrIdentityNotYetAvailable);
}

EndpointManager DefaultEndpointManager(std::shared_ptr<endpoint::Manager> m) {
  EndpointManager out;
  out.manager = m;
  // Both functions hold a share of the manager, so it lives as long as either of them, even if the
  // manager member is dropped.
  out.sign = [m](const base::Context& ctx, const endpoint::Chain& chain,
                 std::shared_ptr<keys::Signer> signer) {
    return m->SignCertificate(ctx, chain, std::move(signer));
  };
  out.renew = [m](const base::Context& ctx, const endpoint::Chain& chain,
                  std::shared_ptr<keys::Signer> signer) {
    return m->RenewCertificate(ctx, chain, std::move(signer));
  };
  return out;
}

// ---------------------------------------------------------------------------
// The gate.

base::Result<std::function<void()>> Agent::beginReconcile(const base::Context& ctx,
                                                          const std::string& pass,
                                                          std::vector<slog::Attr> extra,
                                                          std::shared_ptr<GiveWay> way,
                                                          bool first,
                                                          const std::function<void()>& queued) {
  // On success the result is the function that leaves the gate; the caller has to call it, or
  // later passes wait until their contexts end. The time is taken before any waiting so that
  // enteredReconcile can report how long the gate was closed.
  const auto start = std::chrono::steady_clock::now();
  // Subscribed before the lock is taken: the callback runs at once for a
  // context that has already ended.
  base::Event done = ctx.Done();
  // Taking the lock before notifying closes a gap: without it the context could end after a waiter
  // had tested its condition but before it slept, and the wake-up would be lost.
  const uint64_t woken = done.Subscribe([this] {
    std::lock_guard lock(reconcileM_);
    reconcileFree_.notify_all();
  });
  // Runs on each way out, after the inner scope has released reconcileM_, which the callback
  // itself takes.
  base::Defer unsubscribe([&] { done.Unsubscribe(woken); });
  bool giveWayNow = false;
  {
    std::unique_lock lock(reconcileM_);
    // A pass that goes first (the tick's renewal) is let in before the
    // others that wait, so that a stream of them cannot hold it off.
    auto mayEnter = [&] { return !reconciling_ && (first || firstWaiters_ == 0); };
    // Tested under the same lock that sets reconciling_, so two passes cannot both find the gate
    // free.
    if (!mayEnter()) {
      // A holder that gives way ends its wait on the CA rather than have
      // this pass wait for it. Called outside the lock: a cancelled wait
      // runs its context's callbacks.
      ++gateWaiters_;
      // While this is above zero, passes that do not go first are kept out even when the gate is
      // free.
      if (first) ++firstWaiters_;
      // The tick's renewal (first) does not: it renews what the holder may
      // be renewing, and waits its turn before the others instead.
      if (std::shared_ptr<GiveWay> holder = first ? nullptr : givingWay_) {
        // The copied pointer keeps the holder's GiveWay alive although the holder may leave while
        // the lock is open. Whatever else changes meanwhile is tested again by the wait below.
        lock.unlock();
        holder->CallOff();
        lock.lock();
      }
      // Called once this pass is counted as a waiter, and without the lock, so the callback may
      // itself use the gate's state.
      if (queued) {
        lock.unlock();
        queued();
        lock.lock();
      }
      // A free gate is entered whatever the context: the pass itself
      // decides what an ended context leaves undone.
      reconcileFree_.wait(lock, [&] { return mayEnter() || ctx.IsDone(); });
      // The counts drop under the lock before entry is decided, so a pass does not count itself
      // among those it should give way to.
      --gateWaiters_;
      if (first) --firstWaiters_;
    }
    // The wait ends with the gate still shut only when the context has ended. The gate is tested
    // and not the context, so a free gate wins when both hold.
    if (!mayEnter()) {
      std::vector<slog::Attr> attrs{slog::String("pass", pass)};
      attrs.insert(attrs.end(), extra.begin(), extra.end());
      logger_.LogAttrs(ctx, slog::LevelDebug,
                       "gave up waiting for another reconcile pass to finish", attrs);
      return ctx.Err();
    }
    // From here until the returned function runs, this pass owns the gate, and newcomers find its
    // GiveWay in givingWay_.
    reconciling_ = true;
    givingWay_ = way;
    // A pass that went first does not give way to those it went before.
    giveWayNow = way && gateWaiters_ > 0 && !first;
  }
  // Those still queued called off the previous holder, not this one, so the pass does it for them.
  // With B and C waiting, B enters while one waiter is left and starts with its CA waits called
  // off. Done outside the lock for the same reason as above.
  if (giveWayNow) way->CallOff();
  return enteredReconcile(ctx, pass, std::move(extra), start);
}

std::optional<std::function<void()>> Agent::tryBeginReconcile(const base::Context& ctx,
                                                              const std::string& pass,
                                                              std::shared_ptr<GiveWay> way) {
  const auto start = std::chrono::steady_clock::now();
  bool giveWayNow = false;
  {
    std::lock_guard lock(reconcileM_);
    // A held gate is reported at once, with nothing queued and the holder left undisturbed.
    if (reconciling_) return std::nullopt;
    reconciling_ = true;
    givingWay_ = way;
    // Waiters can exist although the gate is free: they have been notified but have not taken the
    // lock yet. This pass got in before them and gives way.
    giveWayNow = way && gateWaiters_ > 0;
  }
  if (giveWayNow) way->CallOff();
  return enteredReconcile(ctx, pass, {}, start);
}

std::function<void()> Agent::enteredReconcile(const base::Context& ctx, const std::string& pass,
                                              std::vector<slog::Attr> extra,
                                              std::chrono::steady_clock::time_point start) {
  const auto waited = std::chrono::steady_clock::now() - start;
  std::vector<slog::Attr> attrs{slog::String("pass", pass)};
  // Only a long wait is worth an Info line; the start of the pass is logged at Debug level either
  // way.
  if (waited >= kReconcileWaitReport) {
    auto a = attrs;
    a.push_back(slog::Duration("waited", waited));
    a.insert(a.end(), extra.begin(), extra.end());
    logger_.LogAttrs(ctx, slog::LevelInfo, "waited for another reconcile pass to finish", a);
  }
  {
    auto a = attrs;
    a.insert(a.end(), extra.begin(), extra.end());
    logger_.LogAttrs(ctx, slog::LevelDebug, "reconcile pass started", a);
  }
  // Captures copies because it outlives this call and its arguments; only the agent itself is held
  // by pointer and must outlive it.
  return [this, ctx, attrs, extra, start, waited]() mutable {
    auto a = attrs;
    // Counts the work without the wait: asked at 0 s, entered at 3 s and left at 10 s gives 10 - 3
    // = 7 s.
    a.push_back(slog::Duration("duration", std::chrono::steady_clock::now() - start - waited));
    a.insert(a.end(), extra.begin(), extra.end());
    logger_.LogAttrs(ctx, slog::LevelDebug, "reconcile pass finished", a);
    {
      // The flag and the GiveWay are cleared together, so a newcomer cannot call off a pass that
      // has already left.
      std::lock_guard lock(reconcileM_);
      reconciling_ = false;
      givingWay_ = nullptr;
    }
    // All are woken because waiters have different conditions; a single wake-up could go to one
    // that must still stand back for a pass that goes first.
    reconcileFree_.notify_all();
  };
}

// ---------------------------------------------------------------------------
// The initialization pass.

base::Error Agent::initialize(const base::Context& ctx) {
  auto cfg = config::FromContext(ctx);
  // Checked before the gate, so a context without a configuration does not disturb the pass that
  // holds it.
  if (!cfg) return base::New("configuration not found in context");
  auto [spanCtx, span] = rootSpan(ctx, "initialize", id_, cfg);
  base::Error err;
  // The pass gives way as the tick's does: a configuration update, a
  // login or an on-demand renewal that asks for the gate is not held
  // behind its wait on a CA; what it leaves is initialised by the next
  // renewal pass.
  auto way = std::make_shared<GiveWay>();
  // A wait that was given up becomes the pass's error and is recorded on the span like any other
  // failure.
  if (auto end = beginReconcile(spanCtx, "initialization", {}, way); !end.ok()) {
    err = end.error();
  } else {
    // Tied to this block, so the gate is already open again when the span ends.
    base::Defer leave([&] { (*end)(); });
    err = initializeImpl(WithGiveWay(spanCtx, way), cfg);
  }
  otelware::EndSpan(span, &err);
  return err;
}

// Builds one session's list from scratch and puts it in place of the old one. It gets one entry
// per endpoint of the session's kind, in configuration order, whatever became of the endpoint;
// initializeEnabledEndpoint finds entries by that position. Reloads and failures are returned for
// the caller to handle after the last session.
Agent::SessionWork Agent::initializeSession(const base::Context& ctx,
                                            const ::corvane::Configuration& cfg,
                                            const std::set<std::string>& enabled,
                                            const std::vector<const ::corvane::Workload*>& matched,
                                            const std::string& session,
                                            const ReloaderClientPtr& client) {
  SessionWork work;
  std::set<std::string> failed;
  // Once per workload and session, before the first endpoint, however many of the workload's
  // endpoints are enabled.
  for (const auto* w : matched) hooks_.RunHook(w->name(), signHook(*w), HookType::Before);
  std::vector<endpoint::LifetimeInfo> list;
  const bool device = session == kDeviceReloader;
  for (const auto& ep : cfg.endpoints()) {
    const bool attested = ep.has_key_info() && ep.key_info().protection() == ::corvane::HARDWARE_ATTESTED;
    // The device session takes the hardware-attested endpoints and the other sessions take the
    // rest, so an endpoint is not handled by both kinds.
    if (device != attested) continue;
    if (!enabled.contains(ep.id())) {
      logger_.DebugContext(ctx, "skipping certificate issuance", "endpointID", ep.id(),
                           "endpointName", ep.name());
      // Holds the endpoint's place in the list with neither manager nor endpoint, so a renewal has
      // nothing to work on.
      endpoint::LifetimeInfo typeOnly;
      typeOnly.Type = ep.certificate_info().type();
      list.push_back(std::move(typeOnly));
      continue;
    }
    if (ctx.IsDone()) {
      // The pass was called off (the agent stops): the endpoints still to
      // come keep an entry that the next pass initialises.
      endpoint::LifetimeInfo pending;
      // A copy of the endpoint, since the entry can outlive the configuration it came from.
      pending.Endpoint = std::make_shared<const ::corvane::Endpoint>(ep);
      pending.Type = ep.certificate_info().type();
      list.push_back(std::move(pending));
      continue;
    }
    auto [info, err] = initializeEndpoint(ctx, ep, client, session);
    if (err) {
      // Remembered by id for the workloads' error hooks after the loop, and reported separately
      // with the reason.
      failed.insert(ep.id());
      ::corvane::CertificateStatusReport r;
      r.set_id(ep.id());
      r.set_status(::corvane::ERROR);
      r.set_reason(err.Message());
      r.mutable_certificate()->set_type(ep.certificate_info().type());
      work.failures.push_back(std::move(r));
    } else {
      // Copied here before the entry is moved into the list below.
      work.reloads.push_back({info, session});
    }
    list.push_back(std::move(info));
  }
  for (const auto* w : matched) {
    const auto* hook = signHook(*w);
    bool anyFailed = false;
    // The workload alone does not know its endpoints, so the managed workload around it is found
    // again by address.
    for (const auto& cfgW : cfg.workloads())
      if (cfgW.has_workload() && &cfgW.workload() == w)
        for (const auto& me : cfgW.managed_workload_endpoints())
          anyFailed = anyFailed || failed.contains(me.managed_endpoint_id());
    // One error stands for the batch, since several endpoints may have failed for different
    // reasons. The After hook still runs next.
    if (anyFailed) hooks_.RunOnErrorHook(w->name(), hook, ErrWorkloadBatchFailure);
    hooks_.RunHook(w->name(), hook, HookType::After);
  }
  {
    // The finished list goes in with one assignment. Until then readers see the previous pass's
    // list, and the lock is not held while certificates are requested.
    std::unique_lock lock(rw_);
    validities_[session] = std::move(list);
  }
  return work;
}

// Runs with the gate held. The order matters: roots first, then the agent's identity, then the
// authorities and the endpoints that are signed with them, then reloads and the status reports.
// Failures of the roots, the identity or single endpoints do not end the pass; an unreadable state
// or an ended context does.
base::Error Agent::initializeImpl(const base::Context& ctxIn, const config::ConfigurationPtr& cfg) {
  // Atomic because other threads can ask for the configuration without holding the gate.
  std::atomic_store(&config_, cfg);
  // One record of the reload services that did not answer, for the pass.
  base::Context ctx = endpoint::WithReloaderPass(offline() ? endpoint::NewOfflineContext(ctxIn) : ctxIn);
  const bool isOffline = offline();
  reloads_->ResetReloadPending();

  if (base::Error err = bootstrap_(ctx, cfg->certificate_authorities())) {
    // A CA that cannot be reached is no reason to stop serving: the roots
    // on disk serve, and the next configuration installs the rest.
    logger_.WarnContext(ctx,
                        isOffline ? "could not bootstrap every certificate authority while "
                                    "offline; continuing with the roots already on disk"
                                  : "could not bootstrap every certificate authority; continuing "
                                    "with the roots already on disk",
                        "error", err);
  } else {
    // Cached only once the bootstrap of its authorities has succeeded, not after a partial one.
    cacheConfiguration(ctx, cfg);
  }

  // Must come before the sessions are initialised: the identities to take out are found in the
  // lists of the previous pass, which the new ones replace. The empty list stands for all of the
  // machine's sessions.
  if (!SkipClearSSHKey(ctx)) clearSSHIdentities(ctx, {});

  // The identity certificate, serialised with every other caller of the
  // identity step.
  std::vector<x509::Certificate> identity;
  bool identityFailed = false;
  {
    std::lock_guard idLock(identityM_);
    // Read after the lock is taken, so an identity that another caller obtained during the wait is
    // seen and not requested a second time.
    auto [chain, now] = chainNow();
    // An empty chain must count as due for renewal, since the branch below reads its first
    // certificate.
    if (!shouldRenewChain(now, chain)) {
      logger_.DebugContext(ctx, "skipping certificate issuance: certificate still valid", "service",
                           kAgentService, "lifetime",
                           lifetimeOf(chain.front().NotBefore, chain.front().NotAfter));
      identity = std::move(chain);
    } else if (!chain.empty() && now < chain.front().NotAfter) {
      // Due but valid: the endpoints are served with it now, and the tick's
      // renewal pass, which gives way, renews it; a CA that is down or
      // slow does not hold up what is valid on disk.
      logger_.InfoContext(ctx, "the agent identity certificate is due for renewal; the renewal "
                               "pass renews it",
                          "service", kAgentService, "notAfter", chain.front().NotAfter.ToBase());
      identity = std::move(chain);
    } else {
      // The request may block on the network, and its result is stored under rw_ afterwards, so
      // holding that lock here would stall readers and then deadlock.
      AssertRWNotHeld();
      GiveWay* way = GiveWayFrom(ctx);
      // Only the exchange with the CA runs on the context that a waiting pass can end; everything
      // after EndWait uses the ordinary one.
      auto issued = identityObtainer_(way ? way->BeginWait(ctx) : ctx, true);
      if (way) way->EndWait();
      // Turned into a failure so that the code below can read the first certificate without
      // testing for an empty chain.
      if (issued.ok() && issued->empty()) issued = base::New("the CA issued no certificate");
      if (issued.ok()) {
        identity = *issued;
        {
          // Only the assignment is locked; the log line, the event and the report follow without
          // the lock.
          std::unique_lock lock(rw_);
          chain_ = *issued;
        }
        logger_.InfoContext(ctx, "certificate issued", "service", kAgentService, "lifetime",
                            lifetimeOf(identity.front().NotBefore, identity.front().NotAfter));
        osEvents_->OSEventIdentity(osevent::ID::IdentityRenewed, IdentityFields(identity));
        pushStatuses(ctx, agentStatusReport(cfg->agent().id(), identity), {});
      } else if (way && way->CalledOff()) {
        // Marks the identity as missing but sends neither an event nor an ERROR report, because
        // the request was postponed and not refused.
        identityFailed = true;
        logger_.InfoContext(ctx, "certificate issuance called off: another reconcile pass asked "
                                 "for the gate; the next renewal pass retries it",
                            "service", kAgentService);
      } else {
        const base::Error err = issued.error();
        logger_.ErrorContext(ctx, "certificate issuance failed", "service", kAgentService, "error",
                             err);
        osEvents_->OSEventIdentity(osevent::ID::IdentityRenewFailed, {osevent::Err(err)});
        ::corvane::CertificateStatusReport r;
        r.set_id(cfg->agent().id());
        r.set_status(::corvane::ERROR);
        r.set_reason(err.Message());
        r.mutable_certificate()->set_type(::corvane::X509);
        // Sent at once and not with the reports at the end of the pass, which leave the agent's
        // own entry out after a failure.
        pushStatuses(ctx, r, {});
        // Never a reason to stop: what is valid on disk is served, and the
        // renewal pass asks the CA again at every tick.
        identityFailed = true;
        logger_.WarnContext(ctx,
                            "continuing without an agent identity certificate; renewals wait for "
                            "the control plane",
                            "service", kAgentService);
      }
    }
  }

  {
    std::map<std::string, ::corvane::CertificateAuthority> auths;
    // When an id occurs twice the later entry overwrites the earlier one.
    for (const auto& ca : cfg->certificate_authorities()) auths[ca.id()] = ca;
    std::unique_lock lock(rw_);
    authorities_ = std::move(auths);
  }
  // Set before any endpoint is handled and whatever became of the identity, so it does not mean
  // that the endpoints are ready.
  initialized_.store(true);

  // Returns before the lists are touched when the state cannot be read, so those of the previous
  // pass stay in use.
  KLEV_ASSIGN_OR_RETURN(auto st, state());

  const auto enabled = enabledEndpoints(*cfg, st);
  const auto matched = matchedWorkloads(*cfg, enabled);

  std::map<std::string, ReloaderClientPtr> sessions;
  {
    // A copy, so sessions can come and go while certificates are requested. One that is added
    // later is not part of this pass.
    std::shared_lock lock(rw_);
    sessions = reloaders_;
  }

  {
    std::set<std::string, std::less<>> ids, names;
    // Ids come from the whole configuration, not from the enabled set, so a disabled endpoint
    // stays among those retained.
    for (const auto& ep : cfg->endpoints()) ids.insert(ep.id());
    for (const auto& [name, c] : sessions) names.insert(name);
    osEvents_->RetainOSEvents(ids, names);
  }

  std::vector<::corvane::CertificateStatusReport> failures, reloaded;
  std::vector<SessionValidity> items;
  // An endpoint is initialised once for each session of its kind: two ordinary sessions and one
  // ordinary endpoint mean two calls to initializeEndpoint.
  for (const auto& [session, client] : sessions) {
    auto work = initializeSession(ctx, *cfg, enabled, matched, session, client);
    failures.insert(failures.end(), work.failures.begin(), work.failures.end());
    items.insert(items.end(), work.reloads.begin(), work.reloads.end());
  }

  // Called off: no reloads and no pushes on an ended context; the gate is
  // left at once.
  if (base::Error err = ctx.Err()) return err;

  // Reloads start only after every session's list is in place, so a reload cannot meet a
  // half-initialised pass.
  for (const auto& item : items) {
    AssertRWNotHeld();
    // A report comes back only when there is something to tell; it joins the failures from
    // issuance in one push.
    if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/false, /*hookSync=*/false, item.session,
                                            item.validity))
      reloaded.push_back(std::move(*r));
  }

  failures.insert(failures.end(), reloaded.begin(), reloaded.end());
  // After a failed identity step the ERROR report stands: an OK report
  // without a certificate would tell the service all is well.
  std::optional<::corvane::CertificateStatusReport> agentReport;
  if (!identityFailed) agentReport = agentStatusReport(cfg->agent().id(), identity);
  pushStatuses(ctx, agentReport, failures);
  logger_.DebugContext(ctx, "completed agent initialization");
  return {};
}

// ---------------------------------------------------------------------------
// An endpoint enabled again.

base::Error Agent::initializeEnabledEndpoint(const base::Context& ctxIn, const std::string& id) {
  // Without a configuration there is no endpoint to look up, and the call succeeds with nothing
  // done.
  auto cfg = Configuration();
  if (!cfg) return {};
  // The pointer leads into c, so it is good only while that configuration pointer is held. cfg is
  // replaced further down, and the lookup is repeated there.
  auto configured = [&](const config::ConfigurationPtr& c) -> const ::corvane::Endpoint* {
    for (const auto& ep : c->endpoints())
      if (ep.id() == id) return &ep;
    return nullptr;
  };
  auto isDevice = [](const ::corvane::Endpoint& ep) {
    return ep.has_key_info() && ep.key_info().protection() == ::corvane::HARDWARE_ATTESTED;
  };
  // The entries a pass kept for the disabled endpoint carry nothing but
  // its type; they become entries to initialise, found by the endpoint's
  // place among the session's endpoints in the configuration the lists
  // were built from. The renewal pass retries such an entry when this
  // call cannot.
  auto markPending = [&](const config::ConfigurationPtr& c) {
    const ::corvane::Endpoint* ep = configured(c);
    if (!ep) return;
    std::unique_lock lock(rw_);
    for (auto& [session, list] : validities_) {
      const bool device = session == kDeviceReloader;
      if (device != isDevice(*ep)) continue;
      // The place counts endpoints of the same kind only. With A and C ordinary and B attested, C
      // has place 1 of 2 in an ordinary session's list, although it is third in the configuration.
      size_t at = 0, count = 0;
      for (const auto& e : c->endpoints()) {
        if (device != isDevice(e)) continue;
        if (&e == ep) at = count;
        ++count;
      }
      // A different length means the list was built from another configuration, where the place
      // could belong to another endpoint.
      if (list.size() != count) continue;
      auto& entry = list[at];
      // Only a type-only entry is changed; one that has a manager or is already pending is left as
      // it is.
      if (entry.Service || entry.Endpoint) continue;
      entry.Endpoint = std::make_shared<const ::corvane::Endpoint>(*ep);
      entry.Type = ep->certificate_info().type();
    }
  };
  if (!configured(cfg)) return {};
  // Done before waiting for the gate, so the entry is there for a renewal pass even if the wait is
  // given up.
  markPending(cfg);

  // The pass gives way as the tick's renewal does: a configuration update
  // or a login never waits behind its wait on the CA; what it leaves is an
  // entry the renewal pass initialises.
  auto way = std::make_shared<GiveWay>();
  KLEV_ASSIGN_OR_RETURN(auto end, beginReconcile(ctxIn, "enable-endpoint",
                                                 {slog::String("endpointID", id)}, way));
  // Leaves the gate on each of the returns below.
  base::Defer leave([&] { end(); });
  // What the gate's last holder left: the configuration and the lists are
  // a pass's, and the endpoint may have been disabled again meanwhile.
  cfg = Configuration();
  const ::corvane::Endpoint* ep = cfg ? configured(cfg) : nullptr;
  if (!ep) return {};
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  // Success, not an error: a newer decision to stop the runner or disable the endpoint wins over
  // this call.
  if (st.IsStopped || st.IsEndpointDisabled(id)) return {};
  // Repeated because a pass that ran during the wait may have rebuilt the lists while the endpoint
  // still counted as disabled.
  markPending(cfg);
  base::Context ctx = WithGiveWay(offline() ? endpoint::NewOfflineContext(ctxIn) : ctxIn, way);

  std::vector<std::pair<std::string, ReloaderClientPtr>> sessions;
  {
    std::shared_lock lock(rw_);
    for (const auto& [name, list] : validities_) {
      const bool device = name == kDeviceReloader;
      if (device != isDevice(*ep)) continue;
      // A list can remain for a session whose client is gone; there is nobody to serve, so it is
      // passed over.
      auto client = reloaders_.find(name);
      if (client == reloaders_.end()) continue;
      for (const auto& v : list)
        if (v.NeedsInitialization() && v.Endpoint->id() == id) {
          sessions.emplace_back(name, client->second);
          break;
        }
    }
  }
  // Nothing is pending any more, for example because the pass that held the gate has initialised
  // the endpoint.
  if (sessions.empty()) return {};

  // The workloads' sign hooks around the endpoint, as the pass runs them.
  std::vector<const ::corvane::Workload*> matched;
  for (const auto& mw : cfg->workloads()) {
    if (!mw.has_workload()) continue;
    for (const auto& me : mw.managed_workload_endpoints())
      if (me.managed_endpoint_id() == id) {
        matched.push_back(&mw.workload());
        break;
      }
  }
  std::vector<::corvane::CertificateStatusReport> reports;
  base::Error unbuilt;
  bool calledOff = false;
  for (const auto& [session, client] : sessions) {
    // Asked before each session, so that no new hooks or requests start once another pass wants
    // the gate. The sessions not reached keep their pending entries.
    if (way->CalledOff()) {
      calledOff = true;
      break;
    }
    for (const auto* w : matched) hooks_.RunHook(w->name(), signHook(*w), HookType::Before);
    logger_.InfoContext(ctx, "initializing an endpoint enabled again", "endpointID", id,
                        "endpointName", ep->name(), "reloader", session);
    auto [info, err] = initializeEndpoint(ctx, *ep, client, session);
    const bool off = base::Is(err, ErrCalledOff);
    for (const auto* w : matched) {
      // The workload's hook gets the call-off itself where there was one, so it can tell a
      // postponed request from a failed one.
      if (err) hooks_.RunOnErrorHook(w->name(), signHook(*w), off ? err : ErrWorkloadBatchFailure);
      hooks_.RunHook(w->name(), signHook(*w), HookType::After);
    }
    // Stored whatever the outcome: a success brings its certificate, and a call-off or a failed
    // construction leaves a pending entry to be retried.
    storeValidity(session, id, info);
    if (off) {
      calledOff = true;
      continue;
    }
    if (err) {
      ::corvane::CertificateStatusReport r;
      r.set_id(id);
      r.set_status(::corvane::ERROR);
      r.set_reason(err.Message());
      r.mutable_certificate()->set_type(ep->certificate_info().type());
      reports.push_back(std::move(r));
      // Only an endpoint whose manager could not be built makes this call fail. A signing failure
      // has a manager that later passes can renew with, so it is reported but not returned.
      if (!info.Service) unbuilt = err;
      continue;
    }
    if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/false, /*hookSync=*/false, session, info))
      reports.push_back(std::move(*r));
  }
  // Also sent after a call-off, since earlier sessions may have results to report.
  pushStatuses(ctx, agentStatusReport(cfg->agent().id(), chainNow().first), reports);
  // Comes before the construction error: if one session could not be built and the next was called
  // off, the caller is told of the call-off.
  if (calledOff)
    return base::Errorf("the endpoint is enabled; its initialization gave way to another reconcile "
                        "pass, and the next renewal pass initializes it: %w",
                        ErrCalledOff);
  if (unbuilt)
    return base::Errorf("the endpoint is enabled, but it could not be initialized (the next "
                        "renewal pass tries again): %w",
                        unbuilt);
  return {};
}

// ---------------------------------------------------------------------------
// One endpoint.

void Agent::logEndpointFailure(const base::Context& ctx, const ::corvane::Endpoint& ep,
                               const std::string& session, const base::Error& err) {
  logger_.ErrorContext(ctx, "failed initializing endpoint", "endpointID", ep.id(), "endpointName",
                       ep.name(), "error", err);
  osEvents_->OSEventEndpoint(osevent::ID::CertificateIssueFailed, ep, session, {osevent::Err(err)});
}

// Puts a user's session beside the machine's folder and keeps the last component: with a default
// of /x/endpoints, the session "alice" gets /x/users/alice/endpoints.
base::Result<std::string> userSessionPath(const std::string& session) {
  // The name becomes a folder that root writes: nothing may climb out, and
  // two names never share one ("host\\alice" gives "host%5Calice").
  if (session.empty() || session == "." || session == "..")
    return base::Errorf("the session name %q cannot name a folder", session);
  // "~" is escaped too: the folders of existing sessions keep their names.
  std::string folder = base::PercentEncodeUnless(session, [](unsigned char c) {
    // "%" is not in the set, so it is escaped itself and a name that already contains "%5C" cannot
    // collide with one containing a backslash. Dots are kept, which is why "." and ".." have to be
    // refused beforehand.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  const std::filesystem::path machine = endpoint::DefaultPath();
  if (machine.empty()) return base::New("the default endpoint directory is not set");
  return (machine.parent_path() / "users" / folder / machine.filename()).string();
}

// The entry returned beside the error can be stored in every case. It holds the endpoint without a
// manager when construction failed or the request was called off, the manager without a
// certificate when signing failed, and both manager and certificate on success.
std::pair<endpoint::LifetimeInfo, base::Error> Agent::initializeEndpoint(
    const base::Context& ctx, const ::corvane::Endpoint& ep, const ReloaderClientPtr& reload,
    const std::string& session) {
  // Copied under the lock, because a later pass replaces the map while these are still in use.
  std::optional<::corvane::CertificateAuthority> ca, kaCA;
  {
    std::shared_lock lock(rw_);
    if (auto it = authorities_.find(ep.authority_id()); it != authorities_.end()) ca = it->second;
    if (ep.has_key_attestation_authority() && !ep.key_attestation_authority().id().empty())
      if (auto it = authorities_.find(ep.key_attestation_authority().id()); it != authorities_.end())
        kaCA = it->second;
  }
  auto notConstructed = [&](const base::Error& err) {
    // No hook of the endpoint has run yet at this point, so a failure here is logged and raised as
    // an event but runs no error hook.
    logEndpointFailure(ctx, ep, session, err);
    endpoint::LifetimeInfo info;
    info.Endpoint = std::make_shared<const ::corvane::Endpoint>(ep);
    info.Type = ep.certificate_info().type();
    return std::pair<endpoint::LifetimeInfo, base::Error>{std::move(info), err};
  };
  if (!ca)
    return notConstructed(base::Errorf("authority %q for endpoint %q not found in configuration",
                                       ep.authority_id(), ep.name()));

  AssertRWNotHeld();
  // A key attestation authority that is named but not configured is passed as null, while a
  // missing issuing authority has already ended the call.
  auto built = managerFactory_(ctx, ep, &*ca, kaCA ? &*kaCA : nullptr, att_, kms_, baseLogger_,
                               reloaderStub(reload));
  if (!built.ok()) return notConstructed(built.error());
  EndpointManager em = std::move(*built);
  if (em.manager && !IsMachineReloader(session)) {
    auto dir = userSessionPath(session);
    if (!dir.ok()) return notConstructed(dir.error());
    // Set before the folder is asked for and before anything is signed, so that the user's files
    // do not mix with the machine's.
    em.manager->defaultPath = *dir;
    std::error_code ec;
    const std::filesystem::path own = em.manager->endpointDir();
    // True only when a folder was created, so the mode of an existing one is left alone. The chmod
    // is needed because the umask may have narrowed the mode at creation.
    if (std::filesystem::create_directories(own, ec)) ::chmod(own.c_str(), 0755);
    if (ec)
      return notConstructed(base::PathErr("mkdir", own.string(), ec.value()));
  }

  const auto* hook = signHook(ep);
  const int64_t seconds = ep.has_updated_at() ? ep.updated_at().seconds() : 0;
  // A newer updated_at means that the service asks for a new certificate even though the one on
  // disk is still valid. Without the field the time is 0.
  const bool forced = shouldForceRenewal(ep.id(), seconds);
  // Runs only once the manager exists and its folder is ready.
  hooks_.RunHook(ep.name(), hook, HookType::Before);

  auto [chain, now] = chainNow();
  std::shared_ptr<keys::Signer> signer = att_;
  // Bounds one endpoint's request, so a slow CA cannot hold the pass and its gate for longer than
  // this per endpoint.
  auto [signCtx, cancelSign] =
      base::WithTimeout(SigningContext(ctx, session), kEndpointSignTimeout);
  // Every pass gives way (GiveWay) while it waits on the CA.
  GiveWay* way = GiveWayFrom(ctx);
  base::Context waitCtx = way ? way->BeginWait(signCtx) : signCtx;
  // sign may answer with the certificate on disk, as the Reused flag shows; a forced renewal goes
  // through renew instead.
  auto signed_ = forced ? em.renew(waitCtx, chain, signer) : em.sign(waitCtx, chain, signer);
  if (way) way->EndWait();
  cancelSign();
  // Tested only after a failure: a certificate that arrived just as the pass was called off is
  // kept and used.
  if (!signed_.ok() && way && way->CalledOff()) {
    logger_.InfoContext(ctx, "certificate issuance called off: another reconcile pass asked for "
                             "the gate; the next renewal pass retries it",
                        "service", ep.name(), "endpointID", ep.id());
    hooks_.RunOnErrorHook(ep.name(), hook, ErrCalledOff);
    // Stored without the manager built above, which makes the entry pending, so the next renewal
    // pass starts from the beginning.
    endpoint::LifetimeInfo info;
    info.Endpoint = std::make_shared<const ::corvane::Endpoint>(ep);
    info.Type = ep.certificate_info().type();
    return {std::move(info), ErrCalledOff};
  }
  if (!signed_.ok()) {
    const base::Error err = signed_.error();
    // A missing agent identity is a state the agent expects to get over, so it is a warning; other
    // causes are errors.
    const auto level = isIdentityUnavailable(err) ? slog::LevelWarn : slog::LevelError;
    logger_.Log(ctx, level, forced ? "certificate renewal failed" : "certificate issuance failed",
                "service", ep.name(), "error", err);
    hooks_.RunOnErrorHook(ep.name(), hook, err);
    osEvents_->OSEventEndpoint(forced ? osevent::ID::CertificateRenewFailed
                                      : osevent::ID::CertificateIssueFailed,
                               ep, session, {osevent::Err(err)});
    endpoint::LifetimeInfo info;
    // Keeps the manager although there is no certificate, so the endpoint stays known by id and
    // can be signed later.
    info.Service = em.manager;
    info.Type = ep.certificate_info().type();
    return {std::move(info), err};
  }
  endpoint::LifetimeInfo info = std::move(*signed_);
  // Fills in the manager when the signing function did not name one, since the lookups skip
  // entries that have none.
  if (!info.Service) info.Service = em.manager;
  // Recorded only after success. With 100 on record and an updated_at of 200, a failed attempt
  // leaves 100, so the next pass forces the renewal again; a success stores 200.
  if (forced) setEndpointTimestamp(ep.id(), seconds);
  // Kept from disk past its renewal point (valid suffices while the agent
  // counts itself offline, which includes a restart on a spent token):
  // renewed by a pass right after this one, not at a tick that may come
  // after its end. Only a reused certificate: a new one that is due at
  // once (the CA's lifetime too short) waits for the tick.
  if (info.Reused && shouldRenew(now, info)) {
    logger_.InfoContext(ctx, "the certificate on disk is past its renewal point; renewing it "
                             "right after this pass",
                        "endpointID", ep.id(), "endpointName", ep.name(),
                        slog::Time("notAfter", info.NotAfter.ToBase()));
    (void)renewSoon_->TrySend(std::monostate{});
  }

  logger_.InfoContext(ctx, "endpoint initialized", "endpointID", ep.id(), "endpointName", ep.name(),
                      "certificateReused", info.Reused, "certificateStale", info.Stale, "lifetime",
                      lifetimeOf(info.NotBefore, info.NotAfter), "legacyKeyResumed",
                      info.LegacyKey);

  auto fields = CertificateFields(factsOf(info));
  if (info.Stale) {
    // The chain on disk is served because signing failed; call it expired
    // only once it is.
    const bool expired = !(now < info.NotAfter);
    // The moment of NotAfter itself counts as expired. Each wording says why signing failed and
    // whether the certificate still works.
    std::string text;
    if (isIdentityUnavailable(info.StaleCause))
      text = expired ? "the agent has no identity certificate yet; serving the certificate already "
                       "on disk, which has expired"
                     : "the agent has no identity certificate yet; serving the certificate already "
                       "on disk, which is still valid";
    else
      text = expired ? "the certificate authority could not be reached; serving the certificate "
                       "already on disk, which has expired"
                     : "the certificate authority could not be reached; serving the certificate "
                       "already on disk, which is still valid";
    fields.push_back({"error", text});
    // Stale is tested before the other cases, because the failure behind it must be shown even
    // though the endpoint is served and no error is returned.
    osEvents_->OSEventEndpoint(osevent::ID::CertificateIssueFailed, ep, session, fields);
  } else if (forced) {
    osEvents_->OSEventEndpoint(osevent::ID::CertificateRenewed, ep, session, fields);
  } else if (info.Reused) {
    // Nothing was issued, so there is no event to raise; an earlier problem recorded for this
    // endpoint and session is settled instead.
    osEvents_->ResolveOSEvent(OSEventTopic::Certificate, ep.id(), session);
  } else {
    osEvents_->OSEventEndpoint(osevent::ID::CertificateIssued, ep, session, fields);
  }

  if (broadcaster_) {
    ::corvane::CertificateStatusReport r;
    r.set_id(ep.id());
    r.set_status(::corvane::OK);
    *r.mutable_certificate() = info.CertificateReport();
    // The report is captured by value, so the event can be built after this call has returned.
    broadcaster_->Broadcast([r]() -> base::Result<broadcast::EventPtr> {
      auto ev = std::make_shared<::corvane::Event>();
      ev->set_kind(::corvane::Event::ENDPOINT_CERTIFICATE_RENEWED);
      *ev->mutable_certificate_status_report() = r;
      return broadcast::EventPtr(ev);
    });
  }
  return {std::move(info), {}};
}

void Agent::clearSSHIdentities(const base::Context& ctx, const std::vector<std::string>& sessions) {
  // Only the machine's reloaders put keys into the SSH agents: a pass of
  // users' sessions alone has nothing there to take out.
  if (!sessions.empty() && std::none_of(sessions.begin(), sessions.end(), [](const auto& s) {
        return IsMachineReloader(s);
      }))
    return;
  // A missing SSH agent is logged, a missing agent for VPN keys is not. Either one alone is enough
  // to go on.
  endpoint::SSHAgent* ssh = endpoint::SSHAgentFromContext(ctx);
  endpoint::VPNKeyAgent* vpn = endpoint::VPNKeyAgentFromContext(ctx);
  if (!ssh)
    logger_.WarnContext(ctx, "failed to remove SSH identities", "error",
                        base::New("agent is not in context"));
  if (!ssh && !vpn) return;
  // Copied under the lock, removed outside it.
  std::vector<std::pair<std::shared_ptr<endpoint::Manager>, sshutil::SSHCertificate>> certs;
  std::vector<std::pair<std::shared_ptr<endpoint::Manager>, x509::Certificate>> leaves;
  {
    std::shared_lock lock(rw_);
    for (const auto& [name, list] : validities_) {
      if (!IsMachineReloader(name)) continue;
      if (!sessions.empty() && std::find(sessions.begin(), sessions.end(), name) == sessions.end())
        continue;
      for (const auto& v : list) {
        if (!v.Service) continue;
        if (v.SSHCertificate) certs.emplace_back(v.Service, *v.SSHCertificate);
        // An entry can contribute to both lists, and a leaf is taken only if its endpoint serves a
        // VPN key with it.
        if (v.X509Certificate && endpoint::ServesVPNKey(v.Service->GetEndpoint(), *v.X509Certificate))
          leaves.emplace_back(v.Service, *v.X509Certificate);
      }
    }
  }
  for (const auto& [m, cert] : certs) {
    // Certificates are gathered whether or not there is an SSH agent, so this loop may have
    // entries but nobody to ask.
    if (!ssh) break;
    if (base::Error err = ssh->Remove(cert))
      logger_.WarnContext(ctx, "failed to remove SSH identity", "name", m->GetName(), "endpointId",
                          m->GetId(), "error", err);
    // The plain key is removed as well as the certificate, because an SSH agent holds them as
    // separate identities. A failure of either is logged and the loop goes on.
    if (base::Error err = ssh->Remove(cert.key))
      logger_.WarnContext(ctx, "failed to remove SSH key", "name", m->GetName(), "endpointId",
                          m->GetId(), "error", err);
  }
  for (const auto& [m, leaf] : leaves) {
    if (!vpn) break;
    if (base::Error err = vpn->RemoveKey(leaf.PublicKey))
      logger_.WarnContext(ctx, "failed to remove VPN key", "name", m->GetName(), "endpointId",
                          m->GetId(), "error", err);
  }
}

void Agent::restoreSSHIdentities(const base::Context& ctx, const state::State& st) {
  endpoint::SSHAgent* ssh = endpoint::SSHAgentFromContext(ctx);
  endpoint::VPNKeyAgent* vpn = endpoint::VPNKeyAgentFromContext(ctx);
  if (!ssh && !vpn) return;
  // Carries either a certificate for the SSH agent or a leaf for the VPN one, not both; an
  // endpoint that serves both gets two entries.
  struct held {
    std::shared_ptr<endpoint::Manager> m;
    std::optional<sshutil::SSHCertificate> cert;
    std::optional<x509::Certificate> leaf;
  };
  // Copied under the lock, checked and added outside it.
  std::vector<held> entries;
  {
    std::shared_lock lock(rw_);
    for (const auto& [name, list] : validities_) {
      if (!IsMachineReloader(name)) continue;
      for (const auto& v : list) {
        if (!v.Service || st.IsEndpointDisabled(v.Service->GetId())) continue;
        // Adding an identity needs its private key, so an entry without a signer cannot be
        // restored.
        if (ssh && v.SSHCertificate && v.Service->GetSigner())
          entries.push_back({v.Service, *v.SSHCertificate, std::nullopt});
        if (vpn && v.X509Certificate &&
            endpoint::ServesVPNKey(v.Service->GetEndpoint(), *v.X509Certificate))
          entries.push_back({v.Service, std::nullopt, *v.X509Certificate});
      }
    }
  }
  const auto nowTime = std::chrono::system_clock::now();
  // SSH certificates state their validity in whole seconds since 1970, while the X.509 leaf
  // further down is compared as a time point.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(nowTime.time_since_epoch()).count());
  for (const auto& [m, cert, leaf] : entries) {
    if (cert) {
      // The end is exclusive: a certificate valid before 1000 is passed over when the clock reads
      // 1000.
      if (cert->valid_before <= now) continue;
      auto holds = ssh->Holds(*cert);
      // A locked keyring refuses every add: it is its user's to unlock.
      if (!holds.ok() || *holds) continue;
      logger_.InfoContext(ctx, "restoring SSH identity missing from the SSH agent", "name",
                          m->GetName(), "endpointId", m->GetId());
      if (base::Error err = ssh->AddCertificate(ctx, *cert, m->GetSigner(), m->GetName()))
        logger_.WarnContext(ctx, "failed to restore SSH identity", "name", m->GetName(),
                            "endpointId", m->GetId(), "error", err);
      continue;
    }
    if (!(nowTime < leaf->NotAfter.ToBase())) continue;
    auto holds = vpn->HoldsKey(leaf->PublicKey);
    // An agent that cannot answer is treated like one that already has the key, and nothing is
    // added.
    if (!holds.ok() || *holds) continue;
    // Success can also carry false, meaning that no key was added; then nothing is logged.
    auto added = vpn->AddKey(ctx, m->GetEndpoint(), *leaf, m->GetSigner());
    if (!added.ok())
      logger_.WarnContext(ctx, "failed to restore VPN key", "name", m->GetName(), "endpointId",
                          m->GetId(), "error", added.error());
    else if (*added)
      logger_.InfoContext(ctx, "restored VPN key missing from the SSH agent for VPN keys", "name",
                          m->GetName(), "endpointId", m->GetId());
  }
}

// ---------------------------------------------------------------------------
// The validity table and its lookups.

Agent::Validities Agent::snapshotValidities() {
  std::shared_lock lock(rw_);
  // Returned by value, so the caller can work through it, and call managers, after the lock is
  // released.
  return validities_;
}

void Agent::storeValidity(const std::string& session, const std::string& id,
                          const endpoint::LifetimeInfo& info) {
  // Type-only entries have an empty id as well, so an empty one would overwrite the place of a
  // disabled endpoint.
  if (id.empty()) return;
  std::unique_lock lock(rw_);
  auto it = validities_.find(session);
  // Neither a session nor an entry is created here: if the session has gone or its list no longer
  // has the id, the result is dropped.
  if (it == validities_.end()) return;
  for (auto& v : it->second)
    if (entryID(v) == id) {
      v = info;
      return;
    }
}

bool Agent::shouldForceRenewal(const std::string& id, int64_t seconds) {
  std::unique_lock lock(rw_);
  // The first sight of an endpoint only records its time and does not force: 100 is stored and
  // gives false, 100 again gives false, and 200 gives true. The stored value then stays 100 until
  // setEndpointTimestamp moves it.
  auto [it, inserted] = endpointTimestamps_.try_emplace(id, seconds);
  if (inserted) return false;
  return it->second < seconds;
}

void Agent::setEndpointTimestamp(const std::string& id, int64_t seconds) {
  std::unique_lock lock(rw_);
  endpointTimestamps_[id] = seconds;
}

bool Agent::IsEndpointReady(const std::string& id) {
  const auto now = x509::Time::From(clock_->Now()).Truncate();
  std::shared_lock lock(rw_);
  // One session with a current certificate is enough, even if the endpoint has expired or failed
  // in others.
  for (const auto& [name, list] : validities_)
    for (const auto& v : list)
      if (v.Service && v.Service->GetId() == id && now < v.NotAfter) return true;
  return false;
}

std::optional<endpoint::LifetimeInfo> Agent::GetLifetimeInfo(const std::string& id) {
  std::shared_lock lock(rw_);
  // With several sessions the first one in the map's order that has the id answers. Case is
  // ignored here, unlike in IsEndpointReady.
  for (const auto& [name, list] : validities_)
    for (const auto& v : list)
      if (v.Service && base::EqualFoldASCII(v.Service->GetId(), id)) return v;
  return std::nullopt;
}

std::optional<::corvane::Endpoint> Agent::GetEndpoint(const std::string& id) {
  auto v = GetLifetimeInfo(id);
  if (!v) return std::nullopt;
  // The manager can be used unchecked, as GetLifetimeInfo returns only entries that have one.
  return v->Service->GetEndpoint();
}

std::optional<::corvane::Endpoint> Agent::GetEndpointByName(const std::string& name) {
  // Held until the return value is copied, so the caller's endpoint does not depend on the table.
  std::shared_lock lock(rw_);
  for (const auto& [session, list] : validities_)
    for (const auto& v : list)
      if (v.Service && v.Service->GetName() == name) return v.Service->GetEndpoint();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Wake and configuration updates.

void Agent::restoreEndpointsIdentities(const base::Context& ctx) {
  logger_.DebugContext(ctx, "starting endpoints identities restore");
  auto st = state();
  // Stays at its default when the state cannot be read, so the restore goes on instead of leaving
  // the endpoints without their identities.
  state::State disabled;
  if (!st.ok())
    logger_.ErrorContext(ctx, "failed to read agent state, continuing with permissive defaults",
                         "error", st.error());
  else
    disabled = *st;
  const auto now = x509::Time::From(std::chrono::system_clock::now());
  // The managers are called on a copy: rw is never held across them.
  auto table = snapshotValidities();
  for (const auto& [session, list] : table)
    for (const auto& v : list) {
      if (!v.Service) {
        logger_.WarnContext(ctx, "skipping endpoint identities restore: no service");
        continue;
      }
      auto log = logger_.With("endpointID", v.Service->GetId(), "endpointName",
                              v.Service->GetName());
      if (disabled.IsEndpointDisabled(v.Service->GetId())) {
        log.DebugContext(ctx, "skipping endpoint identities restore: endpoint disabled");
        continue;
      }
      // Entries of other types, such as SSH, are left to restoreSSHIdentities.
      if (v.Type != ::corvane::X509) {
        log.DebugContext(ctx, "skipping endpoint identities restore: not an X509 endpoint", "type",
                         ::corvane::CertType_Name(v.Type));
        continue;
      }
      if (!(now < v.NotAfter)) {
        log.DebugContext(ctx, "skipping endpoint identities restore: certificate expired",
                         "notAfter", v.NotAfter.ToBase());
        continue;
      }
      log.DebugContext(ctx, "starting endpoint identities restore");
      // Leaf first, then the issuers in their stored order. The chain is put together again
      // because the table keeps the leaf apart from its issuers.
      endpoint::Chain chain;
      if (v.X509Certificate) chain.push_back(*v.X509Certificate);
      chain.insert(chain.end(), v.Issuers.begin(), v.Issuers.end());
      // A failure concerns this endpoint alone; the loop goes on with the next.
      if (base::Error err = v.Service->UpdateEndpointIdentities(ctx, chain))
        log.ErrorContext(ctx, "failed to restore endpoint identities", "error", err);
      else
        log.DebugContext(ctx, "completed endpoint identities restore", "notAfter",
                         v.NotAfter.ToBase());
    }
  logger_.InfoContext(ctx, "completed endpoints identities restore");
}

void Agent::applyConfiguration(const base::Context& ctx) {
  // May be null. Nothing is broadcast then, and initialize returns an error that is logged below.
  auto cfg = config::FromContext(ctx);
  logger_.InfoContext(ctx, "updating configuration");
  auto [spanCtx, span] = rootSpan(config::NewContext(ctx, cfg), "updateConfiguration", id_, cfg);
  // Paired with Ready below, which is sent after a failed pass too, so the service manager is not
  // left waiting for the reload to end.
  notifier_->Notify(notify::State::Reloading);
  if (broadcaster_ && cfg)
    broadcaster_->Broadcast([cfg]() -> base::Result<broadcast::EventPtr> {
      auto ev = std::make_shared<::corvane::Event>();
      ev->set_kind(::corvane::Event::CONFIGURATION_UPDATED);
      *ev->mutable_configuration() = *cfg;
      return broadcast::EventPtr(ev);
    });
  // Takes the gate itself, so this function must not be called by a pass that already holds it.
  base::Error err = initialize(spanCtx);
  if (err)
    logger_.ErrorContext(spanCtx, "failed to reinitialize agent with fresh configuration", "error",
                         err);
  notifier_->Notify(notify::State::Ready);
  // Loaded atomically into a local pointer, so the health object stays alive during the update
  // even if it is replaced meanwhile.
  if (auto h = std::atomic_load(&health_)) h->Update(cfg);
  logger_.DebugContext(spanCtx, "agent configuration updated");
  otelware::EndSpan(span, &err);
}

}  // namespace klev::agent
