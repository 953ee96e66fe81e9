// Status reports, the status views, signers, certificates and the identity,
// with the renewal rule and the identity step they rely on.
#include <limits>
#include <unordered_map>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/agent/agent.h"

namespace klev::agent {

namespace {

::google::protobuf::Timestamp timestampOf(x509::Time t) {
  ::google::protobuf::Timestamp ts;
  ts.set_seconds(t.Unix());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

::corvane::KeyType keyTypeOf(const keys::PublicKey& pub) {
  switch (pub.Type()) {
    case keys::KeyType::kRSA:
      switch (pub.Bits()) {
        case 2048: return ::corvane::RSA_2048;
        case 3072: return ::corvane::RSA_3072;
        case 4096: return ::corvane::RSA_4096;
        default: return ::corvane::KEY_TYPE_UNSPECIFIED;
      }
    case keys::KeyType::kECDSA: {
      const std::string curve = pub.Curve();
      if (curve == "P-256") return ::corvane::ECDSA_P256;
      if (curve == "P-384") return ::corvane::ECDSA_P384;
      if (curve == "P-521") return ::corvane::ECDSA_P521;
      return ::corvane::KEY_TYPE_UNSPECIFIED;
    }
    case keys::KeyType::kEd25519: return ::corvane::ED25519;
    default: return ::corvane::KEY_TYPE_UNSPECIFIED;
  }
}

::corvane::KeyProtection protectionOf(const ::corvane::KeyInfo* keyInfo,
                                      const attester::Attester* att) {
  // The fallback values say what was asked for; the attester decides what is reported. Without a
  // DeviceAttester the answer is NONE whatever keyInfo says, and a null att ends there too,
  // because dynamic_cast of null is null. With one, HARDWARE_WITH_FALLBACK becomes HARDWARE, and a
  // value without a fallback passes unchanged.
  if (!keyInfo || !dynamic_cast<const attester::DeviceAttester*>(att)) return ::corvane::NONE;
  switch (keyInfo->protection()) {
    case ::corvane::HARDWARE_WITH_FALLBACK: return ::corvane::HARDWARE;
    case ::corvane::HARDWARE_ATTESTED_WITH_FALLBACK: return ::corvane::HARDWARE_ATTESTED;
    default: return keyInfo->protection();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The renewal rule.

int64_t saturatingSub(x509::Time a, x509::Time b) {
  // Nanoseconds in an int64 reach about 292 years and certificate dates can lie further apart, so
  // the sum is formed in 128 bits and then clamped. The nanosecond part may be negative: 5 s 0 ns
  // less 3 s 1 ns is 2000000000 - 1 = 1999999999.
  const __int128 d = static_cast<__int128>(a.Unix() - b.Unix()) * 1000000000 +
                     (static_cast<__int128>(a.Nanosecond()) - b.Nanosecond());
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  if (d > hi) return hi;
  if (d < lo) return lo;
  return static_cast<int64_t>(d);
}

namespace {
// t + d nanoseconds, compared against u without overflow: whether t + d > u.
bool afterShift(x509::Time t, int64_t d, x509::Time u) {
  const __int128 lhs = static_cast<__int128>(t.Unix()) * 1000000000 + t.Nanosecond() + d;
  const __int128 rhs = static_cast<__int128>(u.Unix()) * 1000000000 + u.Nanosecond();
  return lhs > rhs;
}
int64_t saturatingSub64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
}  // namespace

// Renews once no more than a third of the lifetime is left. For 90 days the third is 30: on day
// 59, 31 days remain, margin is 1 day and the answer is false; on day 60 margin is 0 and it is
// true. The last test catches a negative third, from a notAfter before notBefore: margin is then
// larger than the time remaining, so now + margin passes notAfter.
bool shouldRenew(x509::Time now, x509::Time notBefore, x509::Time notAfter) {
  const int64_t lifetime = saturatingSub(notAfter, notBefore);
  const int64_t third = lifetime / 3;  // truncated toward zero
  const int64_t margin = saturatingSub64(saturatingSub(notAfter, now), third);
  if (margin <= 0) return true;
  return afterShift(now, margin, notAfter);
}

bool shouldRenew(x509::Time now, const endpoint::LifetimeInfo& info) {
  return shouldRenew(now, info.NotBefore, info.NotAfter);
}

// The first certificate, the leaf, decides alone; the expiry of the issuers behind it plays no
// part. An empty chain counts as due, so a first identity is obtained by the same path as a
// renewal.
bool shouldRenewChain(x509::Time now, const std::vector<x509::Certificate>& chain) {
  if (chain.empty()) return true;
  return shouldRenew(now, chain.front().NotBefore, chain.front().NotAfter);
}

// Copying the chain and reading the clock under one shared lock means that no new chain can be
// installed between the two.
std::pair<std::vector<x509::Certificate>, x509::Time> Agent::chainNow() {
  std::shared_lock lock(rw_);
  return {chain_, x509::Time::From(clock_->Now())};
}

// identityM_ is held to the end, so one renewal runs at a time. The chain is read after it is
// taken: a caller that waited here sees the chain the other one installed and can skip its own
// request. rw_ is taken just for the copy and the final swap, so readers go on while the CA is
// asked.
base::Error Agent::renewIdentityIfNecessary(const base::Context& ctx) {
  std::lock_guard idLock(identityM_);
  std::vector<x509::Certificate> chain;
  {
    std::shared_lock lock(rw_);
    chain = chain_;
  }
  const auto now = x509::Time::From(clock_->Now());
  if (!shouldRenewChain(now, chain)) {
    logger_.DebugContext(ctx, "skipping agent certificate renewal", "remaining",
                         base::Duration(std::chrono::nanoseconds(
                             saturatingSub(chain.front().NotAfter, now))));
    return {};
  }
  logger_.InfoContext(ctx, "renewing certificate", "service", kAgentService);
  AssertRWNotHeld();
  auto [signCtx, cancel] = base::WithTimeout(ctx, kIdentitySignTimeout);
  // way is null when the context carries none, and the call then runs under signCtx alone.
  // CalledOff is looked at after EndWait and on failure alone: a chain that was issued is kept
  // even if the pass was called off meanwhile.
  GiveWay* way = GiveWayFrom(ctx);
  auto issued = identityObtainer_(way ? way->BeginWait(signCtx) : signCtx, false);
  if (way) way->EndWait();
  cancel();
  if (!issued.ok() && way && way->CalledOff()) {
    // The chain in use stays; the next pass renews it.
    logger_.InfoContext(ctx, "certificate renewal called off: another reconcile pass asked for the "
                             "gate; the next renewal pass renews it",
                        "service", kAgentService);
    return ErrCalledOff;
  }
  // An empty chain taken as success would replace the one in use and make HasIdentity false.
  // Turned into an error, it leaves the old chain in place.
  if (issued.ok() && issued->empty()) issued = base::New("the CA issued no certificate");
  if (!issued.ok()) {
    const base::Error err = issued.error();
    logger_.Log(ctx, isIdentityUnavailable(err) ? slog::LevelWarn : slog::LevelError,
                "certificate renewal failed", "service", kAgentService, "error", err);
    osEvents_->OSEventIdentity(osevent::ID::IdentityRenewFailed, {osevent::Err(err)});
    // Without a configuration there is no agent id to report under, so nothing is pushed or
    // stored. With one, pushStatuses also keeps the report for GetAgentCertificateStatusReport.
    if (auto cfg = config::FromContext(ctx)) {
      ::corvane::CertificateStatusReport r;
      r.set_id(cfg->agent().id());
      r.set_status(::corvane::ERROR);
      r.set_reason(err.Message());
      r.mutable_certificate()->set_type(::corvane::X509);
      pushStatuses(ctx, r, {});
    }
    return err;
  }
  // The event reads *issued, so it must come before the move below.
  osEvents_->OSEventIdentity(osevent::ID::IdentityRenewed, IdentityFields(*issued));
  std::unique_lock lock(rw_);
  chain_ = std::move(*issued);
  return {};
}

// ---------------------------------------------------------------------------
// Pushing and keeping reports.

std::pair<std::shared_ptr<client::Client>, bool> Agent::controlClient(const base::Context& ctx) {
  // A client carried by the context goes before the agent's own. The shared_ptr handed out keeps
  // the client alive after clientM_ is released, even if client_ is replaced meanwhile.
  if (auto [c, ok] = client::FromContext(ctx); ok && c) return {c, true};
  std::shared_lock lock(clientM_);
  return {client_, client_ != nullptr};
}

void Agent::storeStatus(const std::string& key, const ::corvane::CertificateStatusReport& report) {
  std::unique_lock lock(statusM_);
  statuses_[key] = report;
}

// The push is best effort: with no client, or when it fails, the reports are still stored at the
// end, so the status views show them. The last check-in is updated only after a push without
// error.
void Agent::pushStatuses(const base::Context& ctx,
                         const std::optional<::corvane::CertificateStatusReport>& agentReport,
                         const std::vector<::corvane::CertificateStatusReport>& endpointReports) {
  auto cfg = config::FromContext(ctx);
  if (auto [c, ok] = controlClient(ctx); ok) {
    ::corvane::PushStatusRequest req;
    if (cfg) req.set_host_id(cfg->host_id());
    if (agentReport) *req.mutable_agent_status() = *agentReport;
    for (const auto& r : endpointReports) *req.add_endpoint_statuses() = r;
    *req.mutable_runtime() = environment::Proto(env_.get());
    req.mutable_runtime()->set_agent_version(buildinfo::Version());
    AssertRWNotHeld();
    if (base::Error err = c->PushStatus(ctx, req))
      logger_.ErrorContext(ctx, "push status failed", "error", err);
    else
      (void)UpdateLastCheckIn();
  }
  if (agentReport) storeStatus(kAgentStatusKey, *agentReport);
  for (const auto& r : endpointReports) storeStatus(r.id(), r);
}

::corvane::CertificateStatusReport Agent::GetAgentCertificateStatusReport() {
  std::shared_lock lock(statusM_);
  auto it = statuses_.find(kAgentStatusKey);
  return it == statuses_.end() ? ::corvane::CertificateStatusReport() : it->second;
}

base::Result<::corvane::DeviceData> Agent::GetDeviceData(const base::Context& ctx) {
  // Copied out so that clientM_ is not held during the request. A client in ctx is not looked at,
  // unlike in controlClient.
  std::shared_ptr<client::Client> c;
  {
    std::shared_lock lock(clientM_);
    c = client_;
  }
  if (!c) return ErrClientNotAvailable;
  return c->GetDeviceData(ctx);
}

// ---------------------------------------------------------------------------
// Endpoint statuses.

::corvane::ManagedEndpointStatus Agent::endpointStatus(
    const endpoint::LifetimeInfo& info, const state::State& st,
    const ::corvane::EndpointHealthReport* health) {
  ::corvane::ManagedEndpointStatus out;
  // The caller must hold statusM_, since statuses_ is read below with no lock taken here, and must
  // pass an info whose Service is set. Both callers skip entries without one.
  const auto& ep = info.Service->GetEndpoint();
  out.set_is_enabled(!st.IsEndpointDisabled(ep.id()));
  // A copy: the manager's own record is shared with the configuration.
  auto* copy = out.mutable_endpoint();
  *copy = ep;
  *copy->mutable_certificate_info() = endpoint::GetCertificateInfo(&ep);
  if (info.X509Certificate)
    if (auto c = x509ToCertificate(&*info.X509Certificate, ep.has_key_info() ? &ep.key_info() : nullptr,
                                   att_.get()))
      *out.mutable_certificate() = std::move(*c);
  if (auto it = statuses_.find(ep.id()); it != statuses_.end())
    *out.mutable_last_status_report() = it->second;
  if (health) *out.mutable_last_health_report() = *health;
  return out;
}

base::Result<::corvane::ManagedEndpointStatus> Agent::GetEndpointStatus(const std::string& id) {
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  auto table = snapshotValidities();
  for (const auto& [session, list] : table)
    for (const auto& v : list) {
      if (!v.Service || v.Service->GetId() != id) continue;
      std::optional<::corvane::EndpointHealthReport> health;
      if (auto h = std::atomic_load(&health_))
        if (auto reports = h->GetReports())
          for (const auto& r : *reports)
            if (r.id() == id) {
              // Copied, because reports goes out of scope before health is used.
              health = r;
              break;
            }
      std::shared_lock lock(statusM_);
      return endpointStatus(v, st, health ? &*health : nullptr);
    }
  return ErrEndpointNotFound;
}

base::Result<StatusesBySession> Agent::GetEndpointStatusesBySession() {
  KLEV_ASSIGN_OR_RETURN(auto st, state());
  std::unordered_map<std::string, ::corvane::EndpointHealthReport> health;
  // h keeps the loaded object alive while its reports are read, even if health_ is replaced.
  // Indexing them once by id spares a search through the reports for each endpoint.
  if (auto h = std::atomic_load(&health_))
    if (auto reports = h->GetReports())
      for (const auto& r : *reports) health[r.id()] = r;
  StatusesBySession out;
  // Built from a copy: building a thousand statuses under rw would hold up
  // a pass's writes (and the readers queued behind them) for milliseconds.
  const auto table = snapshotValidities();
  // Held over the whole loop, so the statuses all come from one state of statuses_.
  std::shared_lock statusLock(statusM_);
  for (const auto& [session, list] : table)
    for (const auto& v : list) {
      if (!v.Service) continue;
      auto it = health.find(v.Service->GetId());
      out[session].push_back(endpointStatus(v, st, it == health.end() ? nullptr : &it->second));
    }
  return out;
}

base::Result<std::vector<::corvane::ManagedEndpointStatus>> Agent::GetEndpointStatuses() {
  KLEV_ASSIGN_OR_RETURN(auto bySession, GetEndpointStatusesBySession());
  std::vector<::corvane::ManagedEndpointStatus> out;
  for (auto& [session, list] : bySession)
    for (auto& s : list) out.push_back(std::move(s));
  return out;
}

// An id held in several sessions gives the first one met; GetSessionSigner picks by session.
std::shared_ptr<keys::Signer> Agent::GetSigner(const std::string& id) {
  std::shared_lock lock(rw_);
  for (const auto& [session, list] : validities_)
    for (const auto& v : list)
      if (v.Service && v.Service->GetId() == id) return v.Service->GetSigner();
  return nullptr;
}

std::shared_ptr<keys::Signer> Agent::GetSessionSigner(const std::string& session,
                                                      const std::string& id) {
  std::shared_lock lock(rw_);
  auto it = validities_.find(session);
  if (it == validities_.end()) return nullptr;
  for (const auto& v : it->second)
    if (v.Service && v.Service->GetId() == id) return v.Service->GetSigner();
  return nullptr;
}

namespace {
// Each certificate is copied into an object of its own, so the result stays valid after the caller
// drops rw_ and validities_ changes. Without a certificate, leaf stays null.
X509Certificate x509Of(const endpoint::LifetimeInfo& v) {
  X509Certificate out;
  if (v.X509Certificate) out.leaf = std::make_shared<const x509::Certificate>(*v.X509Certificate);
  for (const auto& c : v.Issuers) out.issuers.push_back(std::make_shared<const x509::Certificate>(c));
  return out;
}
}  // namespace

X509Certificate Agent::GetX509Certificate(const std::string& id) {
  auto v = GetLifetimeInfo(id);
  return v ? x509Of(*v) : X509Certificate{};
}

X509Certificate Agent::GetSessionX509Certificate(const std::string& session,
                                                 const std::string& id) {
  std::shared_lock lock(rw_);
  auto it = validities_.find(session);
  if (it == validities_.end()) return {};
  for (const auto& v : it->second)
    if (v.Service && v.Service->GetId() == id) return x509Of(v);
  return {};
}

::corvane::Certificate Agent::Certificate() {
  std::shared_lock lock(rw_);
  if (chain_.empty()) return {};
  ::corvane::KeyInfo ki;
  // Asking with a fallback lets protectionOf decide by the attester: HARDWARE_ATTESTED with a
  // DeviceAttester, NONE otherwise.
  ki.set_protection(::corvane::HARDWARE_ATTESTED_WITH_FALLBACK);
  return x509ToCertificate(&chain_.front(), &ki, att_.get()).value_or(::corvane::Certificate());
}

bool Agent::HasIdentity() {
  std::shared_lock lock(rw_);
  return !chain_.empty();
}

// A failed renewal is not passed on: the caller gets the chain in use, which may be expired or
// empty. The renewal must return before rw_ is taken here, because it locks rw_ itself and would
// deadlock. The signer is set even when the chain is empty.
IdentityChain Agent::Identity(const base::Context& ctx) {
  (void)renewIdentityIfNecessary(ctx);
  IdentityChain out;
  std::shared_lock lock(rw_);
  for (const auto& c : chain_) out.chain.push_back(std::make_shared<const x509::Certificate>(c));
  out.signer = att_;
  return out;
}

std::optional<::corvane::Certificate> x509ToCertificate(const x509::Certificate* cert,
                                                        const ::corvane::KeyInfo* keyInfo,
                                                        const attester::Attester* att) {
  if (!cert) return std::nullopt;
  ::corvane::Certificate out;
  out.set_type(::corvane::X509);
  out.set_serial_number(SerialString(cert->SerialNumber));
  out.set_issuer(cert->Issuer.CommonName);
  *out.mutable_not_before() = timestampOf(cert->NotBefore);
  *out.mutable_not_after() = timestampOf(cert->NotAfter);
  out.set_common_name(cert->Subject.CommonName);
  auto add = [&](const char* type, const std::string& value) {
    auto* san = out.add_sans();
    san->set_type(type);
    san->set_value(value);
  };
  for (const auto& d : cert->DNSNames) add("dns", d);
  for (const auto& e : cert->EmailAddresses) add("email", e);
  for (const auto& ip : cert->IPAddresses) add("ip", ip.String());
  for (const auto& u : cert->URIs) add("uri", u.String());
  auto* ki = out.mutable_key_info();
  ki->set_type(keyTypeOf(cert->PublicKey));
  // The type comes from the certificate's own key, but the certificate does not tell the
  // protection: that follows from keyInfo and the attester passed in.
  ki->set_protection(protectionOf(keyInfo, att));
  out.set_raw(std::string(cert->Raw.begin(), cert->Raw.end()));
  return out;
}

}  // namespace klev::agent
