// The renewal pass of every tick, the renewal of one endpoint with its
// workloads, and the on-demand renewal behind the IPC call.
//
// Endpoint failures never fail a pass: they become ERROR reports, OS events
// and on-error hooks, the old record stays in the table, and the next pass
// tries again. rw is held only for the short reads and single-entry writes.

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/fold.h"
#include "base/format.h"
#include "crypto/sshutil/wire.h"
#include "pkg/agent/agent.h"
#include "trace/trace.h"
#include "vistrolix/grpcware/status.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::agent {

namespace {

const ::corvane::Hook* renewHook(const ::corvane::Endpoint& ep) {
  return ep.has_hooks() && ep.hooks().has_renew() ? &ep.hooks().renew() : nullptr;
}
const ::corvane::Hook* renewHook(const ::corvane::Workload& w) {
  return w.has_hooks() && w.hooks().has_renew() ? &w.hooks().renew() : nullptr;
}

// The id of an entry: its manager's endpoint id, else its endpoint's.
std::string idOf(const endpoint::LifetimeInfo& v) {
  if (v.Service) return v.Service->GetId();
  if (v.Endpoint) return v.Endpoint->id();
  return {};
}

std::vector<slog::Attr> renewEndpointLogArgs(const endpoint::LifetimeInfo& v) {
  if (v.Service)
    return {slog::String("endpointID", v.Service->GetId()),
            slog::String("endpointName", v.Service->GetName())};
  if (v.Endpoint)
    return {slog::String("endpointID", v.Endpoint->id()),
            slog::String("endpointName", v.Endpoint->name())};
  return {slog::String("endpointID", "")};
}

// A sorted copy, earliest NotAfter first; entries with equal NotAfter come
// out in no fixed order. The stored list is not touched.
std::vector<endpoint::LifetimeInfo> sortedByExpiry(std::vector<endpoint::LifetimeInfo> list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.NotAfter < b.NotAfter; });
  return list;
}

::corvane::CertificateStatusReport errorReport(const std::string& id, ::corvane::CertType type,
                                              const base::Error& err) {
  ::corvane::CertificateStatusReport r;
  r.set_id(id);
  r.set_status(::corvane::ERROR);
  r.set_reason(err.Message());
  r.mutable_certificate()->set_type(type);
  return r;
}

bool hasMember(const ::corvane::ManagedWorkload& mw, const std::set<std::string>& ids) {
  for (const auto& me : mw.managed_workload_endpoints())
    if (ids.contains(me.managed_endpoint_id())) return true;
  return false;
}

// Whether the reloader must be told: the platform reloads the others itself.
bool needsReload(const ::corvane::Workload& w) {
  if (!w.has_reload_info()) return false;
  const auto m = w.reload_info().method();
  return m != ::corvane::RELOAD_METHOD_UNSPECIFIED && m != ::corvane::AUTOMATIC;
}

base::Duration between(x509::Time from, x509::Time to) {
  return std::chrono::nanoseconds(saturatingSub(to, from));
}

// The type name an SSH wire form starts with.
std::string wireTypeName(const sshutil::Bytes& wire) {
  return sshutil::WireType(wire).value_or("");
}

base::Result<::corvane::RenewEndpointResponse> responseOf(const endpoint::LifetimeInfo& v) {
  ::corvane::RenewEndpointResponse out;
  switch (v.Type) {
    case ::corvane::X509: {
      if (!v.X509Certificate || v.X509Certificate->Raw.empty())
        return base::Errorf("error encoding certificate: %w", base::New("no certificate was issued"));
      std::string pem = x509::EncodePEM("CERTIFICATE", v.X509Certificate->Raw);
      for (const auto& c : v.Issuers) {
        if (c.Raw.empty())
          return base::Errorf("error encoding certificate: %w", base::New("an issuer has no DER form"));
        pem += x509::EncodePEM("CERTIFICATE", c.Raw);
      }
      out.set_x509_certificate_chain(std::move(pem));
      return out;
    }
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER: {
      if (!v.SSHCertificate) return base::New("no SSH certificate was issued");
      KLEV_ASSIGN_OR_RETURN(auto wire, v.SSHCertificate->Marshal());
      out.set_ssh_certificate(wireTypeName(wire) + " " + base::Base64Encode(wire) + "\n");
      return out;
    }
    default:
      return base::Errorf("certificate type %q is not supported", ::corvane::CertType_Name(v.Type));
  }
}

const base::ContextKey<std::shared_ptr<GiveWay>> kGiveWayKey{"agent.giveWay"};

}  // namespace

// ---------------------------------------------------------------------------
// Giving way.

base::Context GiveWay::BeginWait(const base::Context& ctx) {
  auto [wait, cancel] = base::WithCancel(ctx);
  bool off = false;
  {
    std::lock_guard lock(mu_);
    off = calledOff_;
    committed_ = false;
    cancel_ = cancel;
  }
  if (off) cancel();
  return endpoint::WithCommitGuard(wait, [self = shared_from_this()]() -> base::Error {
    std::lock_guard lock(self->mu_);
    if (self->committed_) return {};
    if (self->calledOff_) return ErrCalledOff;
    self->committed_ = true;
    return {};
  });
}

void GiveWay::EndWait() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    committed_ = false;
  }
  if (cancel) cancel();
}

void GiveWay::CallOff() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    calledOff_ = true;
    if (!committed_) cancel = cancel_;
  }
  if (cancel) cancel();
}

bool GiveWay::CalledOff() const {
  std::lock_guard lock(mu_);
  return calledOff_;
}

base::Context WithGiveWay(const base::Context& ctx, std::shared_ptr<GiveWay> way) {
  return base::WithValue(ctx, kGiveWayKey, std::move(way));
}

GiveWay* GiveWayFrom(const base::Context& ctx) {
  const auto* w = ctx.Value(kGiveWayKey);
  return w ? w->get() : nullptr;
}

// ---------------------------------------------------------------------------
// The pass.

base::Error Agent::renewCertificates(const base::Context& ctx, bool waitForGate,
                                     const std::function<void()>& gateTried) {
  bool tried = false;
  auto triedGate = [&] {
    if (!tried && gateTried) gateTried();
    tried = true;
  };
  base::Defer triedOnReturn(triedGate);
  auto cfg = config::FromContext(ctx);
  if (!cfg) return base::New("configuration not found in context");
  auto [chain, now] = chainNow();
  trace::StartOptions opts;
  opts.new_root = true;
  if (auto sc = trace::SpanContextFromContext(ctx); sc.IsValid()) opts.links.push_back({sc, {}});
  opts.attributes = {trace::String("permanentIdentifier", id_), trace::String("hostID", cfg->host_id())};
  if (!chain.empty()) {
    // The chain the pass starts with, before the identity step.
    opts.attributes.push_back(trace::Int64("identity.notBefore", chain.front().NotBefore.Unix()));
    opts.attributes.push_back(trace::Int64("identity.notAfter", chain.front().NotAfter.Unix()));
  }
  auto [spanCtx, span] = trace::GetTracerProvider()->GetTracer("klev/pkg/agent")->Start(
      ctx, "renewCertificates", std::move(opts));
  base::Error err;
  std::optional<std::function<void()>> end;
  std::shared_ptr<GiveWay> way;
  if (const auto* w = ctx.Value(kGiveWayKey)) way = *w;
  if (waitForGate) {
    auto entered = beginReconcile(spanCtx, "renewal", {}, way);
    if (entered.ok())
      end = std::move(*entered);
    else
      err = entered.error();
  } else {
    end = tryBeginReconcile(spanCtx, "renewal", way);
    if (!end) {
      // Skipping it would lose the tick's renewal to any stream of passes
      // (a user logging in over and over holds the gate most of the
      // time): it waits, first in line, for a pass whose waits are
      // bounded, and enters before the passes waiting with it. Only a stop
      // (the context) or a wake (the way's own call-off, which also ends
      // the wait) ends the wait. Once in, it gives way while it waits on
      // the CA, as a pass that found the gate free does, to the passes
      // that ask for the gate after it entered.
      logger_.DebugContext(spanCtx,
                           "this tick's renewal pass waits for another reconcile pass to finish");
      base::Context waitCtx = way ? way->BeginWait(spanCtx) : spanCtx;
      auto entered = beginReconcile(waitCtx, "renewal", {}, way, /*first=*/true, triedGate);
      if (way) way->EndWait();
      if (entered.ok()) {
        end = std::move(*entered);
      } else if (way && way->CalledOff() && !spanCtx.IsDone()) {
        logger_.InfoContext(spanCtx, "renewal pass called off while it waited for the gate");
      } else {
        err = entered.error();
      }
    }
  }
  triedGate();
  if (end) {
    err = renewCertificatesImpl(spanCtx, cfg);
    (*end)();
  }
  otelware::EndSpan(span, &err);
  return err;
}

base::Error Agent::renewCertificatesImpl(const base::Context& ctxIn,
                                         const config::ConfigurationPtr& cfg) {
  // A reload service that does not answer fails the pass for its own
  // endpoints alone, after one bound.
  const base::Context ctx = endpoint::WithReloaderPass(ctxIn);
  logger_.DebugContext(ctx, "starting certificate renewal");
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  if (st.IsStopped) return {};
  GiveWay* way = GiveWayFrom(ctx);
  auto calledOff = [way] { return way && way->CalledOff(); };
  if (base::Error err = renewIdentityIfNecessary(ctx)) {
    if (!base::Is(err, ErrCalledOff)) return err;
    logger_.InfoContext(ctx, "renewal pass called off: another reconcile pass asked for the gate; "
                             "the next tick renews what it left");
    return {};
  }
  const auto [chain, now] = chainNow();

  std::vector<::corvane::CertificateStatusReport> reports;
  const auto table = snapshotValidities();
  for (const auto& [name, list] : table) {
    const ReloaderClientPtr client = getReloader(name);
    const bool device = name == kDeviceReloader;
    std::vector<endpoint::LifetimeInfo> candidates;
    std::set<std::string> candidateIDs;
    for (const auto& v : sortedByExpiry(list)) {
      auto attrs = renewEndpointLogArgs(v);
      const std::string id = idOf(v);
      if (v.NeedsInitialization() && client) {
        // A retry signs at the CA: not once the pass was called off.
        if (calledOff()) continue;
        const auto& ep = *v.Endpoint;
        const bool attested = endpoint::IsHardwareAttested(&ep);
        if (device != attested) {
          logger_.LogAttrs(ctx, slog::LevelDebug,
                           "skipping endpoint initialization retry: endpoint belongs to another "
                           "runtime",
                           attrs);
          continue;
        }
        if (st.IsEndpointDisabled(id)) {
          logger_.LogAttrs(ctx, slog::LevelDebug,
                           "skipping endpoint initialization retry: endpoint disabled", attrs);
          continue;
        }
        logger_.LogAttrs(ctx, slog::LevelInfo, "retrying endpoint initialization", attrs);
        auto [info, err] = initializeEndpoint(ctx, ep, client, name);
        // Left as it was, for the next pass.
        if (base::Is(err, ErrCalledOff)) continue;
        if (err) {
          reports.push_back(errorReport(id, ep.certificate_info().type(), err));
        } else if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/false, /*hookSync=*/false,
                                                       name, info)) {
          reports.push_back(std::move(*r));
        }
        storeValidity(name, id, info);
        continue;
      }
      if (!v.Service || st.IsEndpointDisabled(id)) {
        logger_.LogAttrs(ctx, slog::LevelDebug, "skipping endpoint certificate renewal", attrs);
        continue;
      }
      // An old key's naming is moved to the current one only with the
      // control plane at hand, so that renewal is tried while online. A
      // certificate served stale (its CA could not be reached) is asked
      // for again at every pass, so that it is renewed once the CA is back.
      if ((!offline() && v.LegacyKey) || v.Stale || shouldRenew(now, v)) {
        candidates.push_back(v);
        candidateIDs.insert(id);
        continue;
      }
      if (reloads_->IsReloadPending(id))
        if (auto r = reloads_->DoReloadEndpoint(ctx, /*retry=*/true, /*hookSync=*/false, name, v))
          reports.push_back(std::move(*r));
      attrs.push_back(slog::Duration("remaining", between(now, v.NotAfter)));
      logger_.LogAttrs(ctx, slog::LevelDebug, "skipping endpoint certificate renewal", attrs);
    }
    if (candidates.empty() || calledOff()) continue;

    // The workload batch: each workload's renew hook around all of its
    // members' renewals of this reloader.
    std::vector<const ::corvane::ManagedWorkload*> selected;
    for (const auto& mw : cfg->workloads())
      if (mw.has_workload() && hasMember(mw, candidateIDs)) selected.push_back(&mw);
    for (const auto* mw : selected)
      hooks_.RunHook(mw->workload().name(), renewHook(mw->workload()), HookType::Before);
    std::set<std::string> failed, succeeded;
    for (const auto& v : candidates) {
      const std::string id = idOf(v);
      // Not started once the pass was called off; its workloads' hooks
      // still end as for a failed member.
      if (calledOff()) {
        failed.insert(id);
        continue;
      }
      auto out = renewCertificate(ctx, chain, /*hookSync=*/true, name, v);
      if (out.report) reports.push_back(std::move(*out.report));
      if (out.err) {
        failed.insert(id);
        // The consumers still hold the old certificate: have them load it.
        if (reloads_->IsReloadPending(id))
          (void)reloads_->DoReloadEndpoint(ctx, /*retry=*/true, /*hookSync=*/true, name, v);
        continue;
      }
      succeeded.insert(id);
      storeValidity(name, id, out.validity);
    }
    std::vector<const ::corvane::Workload*> reload;
    for (const auto* mw : selected)
      if (needsReload(mw->workload()) && hasMember(*mw, succeeded)) reload.push_back(&mw->workload());
    reloadWorkloads(ctx, name, reload);
    for (const auto* mw : selected) {
      const auto* hook = renewHook(mw->workload());
      if (hasMember(*mw, failed)) hooks_.RunOnErrorHook(mw->workload().name(), hook, ErrWorkloadBatchFailure);
      hooks_.RunHook(mw->workload().name(), hook, HookType::After);
    }
  }

  if (calledOff())
    logger_.InfoContext(ctx, "renewal pass called off: another reconcile pass asked for the gate; "
                             "the next tick renews what it left");
  restoreSSHIdentities(ctx, st);

  std::vector<std::string> names;
  {
    std::shared_lock lock(rw_);
    for (const auto& [n, c] : reloaders_) names.push_back(n);
  }
  auto unmanaged = unmanaged_.Report(ctx, logger_, *cfg, st, names, snapshotValidities(),
                                     sessionHelpers() != nullptr, now.ToBase());
  reports.insert(reports.end(), unmanaged.begin(), unmanaged.end());
  pushStatuses(ctx, agentStatusReport(cfg->agent().id(), chain), reports);
  logger_.DebugContext(ctx, "completed certificate renewal");
  return {};
}

void Agent::reloadWorkloads(const base::Context& ctx, const std::string& session,
                            const std::vector<const ::corvane::Workload*>& workloads) {
  if (workloads.empty()) return;
  // Looked up now: the runtime may have gone during the pass, and then
  // there is nobody to reload for.
  ReloaderClientPtr client = getReloader(session);
  if (!client) {
    logger_.DebugContext(ctx, "skipping workload reload: the reloader is gone", "reloader", session);
    return;
  }
  for (const auto* w : workloads) {
    ::corvane::ReloadWorkloadRequest req;
    req.set_workload_id(w->id());
    ::corvane::ReloadWorkloadResponse resp;
    AssertRWNotHeld();
    grpc::Status status = endpoint::callReloaderWith(
        ctx, client.get(),
        [&](const base::Context& wctx) { return client->ReloadWorkload(wctx, req, &resp); });
    if (!status.ok())
      logger_.ErrorContext(ctx, "workload reload failed", "workload", w->name(), "error",
                           base::MakeError<grpcware::StatusError>(status.error_code(), status.error_message()));
  }
}

// ---------------------------------------------------------------------------
// One endpoint.

Agent::RenewOutcome Agent::renewCertificate(const base::Context& ctx,
                                            const std::vector<x509::Certificate>& chain,
                                            bool hookSync, const std::string& session,
                                            const endpoint::LifetimeInfo& v) {
  const std::shared_ptr<endpoint::Manager> m = v.Service;
  const ::corvane::Endpoint& ep = m->GetEndpoint();
  const auto* hook = renewHook(ep);
  logger_.InfoContext(ctx, "renewing certificate", "service", ep.name());
  hooks_.RunHook(ep.name(), hook, HookType::Before);
  AssertRWNotHeld();
  auto [renewCtx, cancelRenew] =
      base::WithTimeout(SigningContext(ctx, session), kEndpointSignTimeout);
  GiveWay* way = GiveWayFrom(ctx);
  auto renewed = renewer_(way ? way->BeginWait(renewCtx) : renewCtx, m, chain, att_);
  if (way) way->EndWait();
  cancelRenew();
  if (!renewed.ok() && way && way->CalledOff()) {
    // Not a failure of the CA's: no event and no report; the old record
    // stays and the next pass renews it.
    logger_.InfoContext(ctx, "certificate renewal called off: another reconcile pass asked for "
                             "the gate; the next renewal pass renews it",
                        "service", ep.name(), "endpointID", ep.id());
    hooks_.RunOnErrorHook(ep.name(), hook, ErrCalledOff);
    RenewOutcome out;
    out.validity = v;
    out.err = ErrCalledOff;
    return out;
  }
  if (!renewed.ok()) {
    const base::Error err = renewed.error();
    logger_.Log(ctx, isIdentityUnavailable(err) ? slog::LevelWarn : slog::LevelError,
                "certificate renewal failed", "service", ep.name(), "endpointID", ep.id(), "error",
                err);
    hooks_.RunOnErrorHook(ep.name(), hook, err);
    osEvents_->OSEventEndpoint(osevent::ID::CertificateRenewFailed, ep, session, {osevent::Err(err)});
    RenewOutcome out;
    out.report = errorReport(ep.id(), ep.certificate_info().type(), err);
    out.validity.Service = m;
    out.validity.Type = ep.certificate_info().type();
    out.err = err;
    return out;
  }
  endpoint::LifetimeInfo info = std::move(*renewed);
  if (!info.Service) info.Service = m;
  logger_.InfoContext(ctx, "certificate renewed", "service", ep.name(), "endpointID", ep.id(),
                      "lifetime", between(info.NotBefore, info.NotAfter));
  osEvents_->OSEventEndpoint(osevent::ID::CertificateRenewed, ep, session,
                             CertificateFields({info.Type, info.SerialNumber, info.NotBefore,
                                                info.NotAfter}));
  ::corvane::CertificateStatusReport ok;
  ok.set_id(ep.id());
  ok.set_status(::corvane::OK);
  *ok.mutable_certificate() = info.CertificateReport();
  broadcast::Broadcast(broadcaster_, [ok]() -> base::Result<broadcast::EventPtr> {
    auto ev = std::make_shared<::corvane::Event>();
    ev->set_kind(::corvane::Event::ENDPOINT_CERTIFICATE_RENEWED);
    *ev->mutable_certificate_status_report() = ok;
    return broadcast::EventPtr(ev);
  });
  RenewOutcome out;
  out.report = reloads_->DoReloadEndpoint(ctx, /*retry=*/false, hookSync, session, info);
  out.validity = std::move(info);
  return out;
}

Agent::RenewOutcome Agent::renewMember(
    const base::Context& ctx, const std::vector<x509::Certificate>& chain,
    const google::protobuf::RepeatedPtrField<::corvane::ManagedWorkload>& workloads,
    const SessionValidity& sv) {
  const std::set<std::string> member{sv.validity.Service->GetId()};
  std::vector<const ::corvane::Workload*> selected;
  for (const auto& mw : workloads)
    if (mw.has_workload() && hasMember(mw, member)) selected.push_back(&mw.workload());
  for (const auto* w : selected) hooks_.RunHook(w->name(), renewHook(*w), HookType::Before);
  auto out = renewCertificate(ctx, chain, /*hookSync=*/!selected.empty(), sv.session, sv.validity);
  if (!out.err) {
    std::vector<const ::corvane::Workload*> reload;
    for (const auto* w : selected)
      if (needsReload(*w)) reload.push_back(w);
    reloadWorkloads(ctx, sv.session, reload);
  }
  for (const auto* w : selected) {
    if (out.err) hooks_.RunOnErrorHook(w->name(), renewHook(*w), out.err);
    hooks_.RunHook(w->name(), renewHook(*w), HookType::After);
  }
  return out;
}

// ---------------------------------------------------------------------------
// On demand.

base::Result<::corvane::RenewEndpointResponse> Agent::RenewEndpoint(const base::Context& ctx,
                                                                    const ::corvane::Endpoint& endpoint) {
  return renewEndpointIn(ctx, endpoint, {});
}

base::Result<::corvane::RenewEndpointResponse> Agent::RenewSessionEndpoint(
    const base::Context& ctx, const ::corvane::Endpoint& endpoint,
    const std::vector<std::string>& sessions) {
  // No session names every session: the caller must name at least one.
  if (sessions.empty()) return ErrEndpointNotFound;
  return renewEndpointIn(ctx, endpoint, sessions);
}

base::Result<::corvane::RenewEndpointResponse> Agent::renewEndpointIn(
    const base::Context& ctxIn, const ::corvane::Endpoint& endpoint,
    const std::vector<std::string>& sessions) {
  auto cfg = config::FromContext(ctxIn);
  if (!cfg) return base::New("configuration not found in context");
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  if (st.IsStopped) return ErrAgentStopped;

  // The renewal gives way while it waits on the CA: a configuration
  // update or a check-in is not held behind it. The caller is told, and
  // may ask again.
  auto way = std::make_shared<GiveWay>();
  KLEV_ASSIGN_OR_RETURN(auto end, beginReconcile(ctxIn, "renew-endpoint",
                                                 {slog::String("endpointID", endpoint.id())}, way));
  base::Defer leave([&] { end(); });
  const base::Context ctx = endpoint::WithReloaderPass(WithGiveWay(ctxIn, way));
  auto gaveWay = [&](const base::Error& err) {
    return base::Wrap(err, "the renewal gave way to another reconcile pass; it may be asked for again");
  };
  logger_.DebugContext(ctx, "renewing endpoint on request", "endpointID", endpoint.id(),
                       "endpointName", endpoint.name());
  if (base::Error err = renewIdentityIfNecessary(ctx))
    return base::Is(err, ErrCalledOff) ? gaveWay(err) : err;

  std::optional<SessionValidity> found;
  bool uninitialized = false;
  {
    std::shared_lock lock(rw_);
    auto search = [&](const std::string& name, const std::vector<endpoint::LifetimeInfo>& list) {
      for (const auto& v : list) {
        if (!base::EqualFoldASCII(idOf(v), endpoint.id()) || (!v.Service && !v.Endpoint)) continue;
        if (!v.Service) {
          uninitialized = true;
          continue;
        }
        found = SessionValidity{v, name};
        return true;
      }
      return false;
    };
    if (sessions.empty()) {
      for (const auto& [name, list] : validities_)
        if (search(name, list)) break;
    } else {
      for (const auto& name : sessions)
        if (auto it = validities_.find(name); it != validities_.end() && search(name, it->second))
          break;
    }
  }
  if (!found) return uninitialized ? ErrEndpointNotInitialized : ErrEndpointNotFound;
  const std::string id = found->validity.Service->GetId();
  if (st.IsEndpointDisabled(id)) return ErrEndpointDisabled;

  const auto chain = chainNow().first;
  auto out = renewMember(ctx, chain, cfg->workloads(), *found);
  if (out.report) pushStatuses(ctx, agentStatusReport(cfg->agent().id(), chain), {*out.report});
  if (out.err) return base::Is(out.err, ErrCalledOff) ? gaveWay(out.err) : out.err;
  storeValidity(found->session, id, out.validity);
  return responseOf(out.validity);
}

}  // namespace klev::agent
