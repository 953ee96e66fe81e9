// Signing and renewal of an endpoint's certificate: the chain on disk
// reused, a one-time token at the CA's sign endpoint, or an attested ACME
// order; the chain then stored, recorded as trust anchors, written and
// published as key-manager URIs. A hardware-attested endpoint whose CA
// cannot be reached while it is being initialised keeps serving its chain
// on disk, marked stale.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "pkg/attester/klev.h"
#include "pkg/attester/tpm.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"
#include "pkg/klev/klev.h"
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

namespace fs = std::filesystem;

namespace {

// Converts by way of DER, keeping the order the CA answered in. An empty result is an error rather
// than an empty chain, because signCertificateImpl takes the front of the chain without looking at
// its size.
base::Result<Chain> parseChain(const klevca::Chain& in) {
  Chain out;
  for (const auto& c : in) {
    // Called with a null pointer, i2d_X509 allocates the buffer itself, so it must go back through
    // OPENSSL_free. The bytes are copied and the buffer released before parsing, so a certificate
    // that fails to parse leaks nothing.
    unsigned char* der = nullptr;
    int n = i2d_X509(c.get(), &der);
    if (n <= 0) return base::New("failed encoding a certificate of the signed chain");
    std::vector<uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    KLEV_ASSIGN_OR_RETURN(x509::Certificate cert, x509::ParseCertificate(bytes));
    out.push_back(std::move(cert));
  }
  if (out.empty()) return base::New("the CA answered an empty certificate chain");
  return out;
}

std::string serialText(const x509::Certificate& leaf) {
  return leaf.SerialNumber ? leaf.SerialNumber->String() : "<nil>";
}

// The libcurl codes of an exchange that never reached a CA able to
// answer: no name, no connection, a connection that broke, a time-out, or
// a server whose certificate we cannot trust.
bool unreachableCurlCode(int code) {
  // Codes outside this list fall to the default and do not count as an absent CA. A caller then
  // sees the failure itself instead of a stale certificate.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    default:
      return false;
  }
}

// As gives null when err holds no ErrnoError, and then no code matches.
bool isErrno(const base::Error& err, int code) {
  const auto* e = base::As<base::ErrnoError>(err);
  return e && e->errnum() == code;
}

}  // namespace

// Passing false lets the signing reuse an active chain on disk and, when the CA is unreachable,
// fall back to a stale one.
base::Result<LifetimeInfo> Manager::SignCertificate(const base::Context& ctx,
                                                    const Chain& agentChain,
                                                    std::shared_ptr<keys::Signer> agentSigner) {
  return signCertificateImpl(ctx, agentChain, std::move(agentSigner), false);
}

// Passing true skips both the active chain and the stale fallback: a renewal either gets a new
// certificate or returns its error, and the caller keeps what it already serves.
base::Result<LifetimeInfo> Manager::RenewCertificate(const base::Context& ctx,
                                                     const Chain& agentChain,
                                                     std::shared_ptr<keys::Signer> agentSigner) {
  return signCertificateImpl(ctx, agentChain, std::move(agentSigner), true);
}

slog::Logger Manager::log() const {
  return logger ? logger : logware::Logger(logware::WithName("endpoint"));
}

// Signs by certificate type and turns the result into lifetime info. Log attributes gather along
// the way for the single debug record at the end, which the early error returns never reach.
base::Result<LifetimeInfo> Manager::signCertificateImpl(const base::Context& ctx,
                                                        const Chain& agentChain,
                                                        std::shared_ptr<keys::Signer> agentSigner,
                                                        bool renew) {
  std::error_code ec;
  // An existing directory is no error here. The overload with an error code reports through ec
  // instead of throwing.
  fs::create_directories(endpointDir(), ec);
  if (ec) {
    return base::Errorf("error creating directory: %w",
                        base::PathErr("mkdir", endpointDir(), ec.value()));
  }

  const ::corvane::CertType type = endpoint.certificate_info().type();
  std::vector<slog::Attr> attrs{slog::String("service", endpoint.name()),
                                slog::String("certificate.type", ::corvane::CertType_Name(type))};
  if (attest) {
    auto att = deviceAttester();
    attrs.push_back(slog::String("protocol", "ACME"));
    attrs.push_back(slog::String("attester.uri", att ? att->URI() : std::string()));
  } else {
    attrs.push_back(slog::String("protocol", "X5C"));
  }

  // Unlike shared_from_this, this gives null instead of throwing when no shared_ptr owns the
  // manager.
  auto self = weak_from_this().lock();
  // A placeholder, since a Result must hold something: both certificate cases overwrite it and the
  // default case returns before it is read.
  base::Result<LifetimeInfo> outcome = base::New("unset");
  switch (type) {
    case ::corvane::X509: {
      auto signedChain = signX509Certificate(ctx, agentChain, agentSigner, renew);
      Chain chain;
      bool reused = false;
      base::Error staleCause;
      if (!signedChain.ok()) {
        base::Error signErr = signedChain.error();
        // Only a first signing may fall back to the disk, and only when the CA could not be
        // reached. A refusal by the CA is returned as it stands, so it is not hidden behind an old
        // certificate.
        if (renew || !isUnreachable(signErr)) return signErr;
        auto stale = loadStaleCertificateChain(ctx);
        // ErrNotImplemented from the first loader means that way of loading does not apply to this
        // endpoint, so the software chain is tried. Any other failure ends the search.
        if (!stale.ok() && base::Is(stale.error(), apiv1::ErrNotImplemented))
          stale = loadStaleSoftwareChain(ctx);
        // The signing error is returned, not the loader's: it is the reason a certificate was
        // needed from disk at all.
        if (!stale.ok()) return signErr;
        chain = std::move(stale).value();
        logStaleCertificate(ctx, chain);
        staleCause = signErr;
      } else {
        chain = std::move(signedChain->first);
        reused = signedChain->second;
      }
      const x509::Certificate& leaf = chain.front();
      attrs.push_back(slog::String("certificate.serial", serialText(leaf)));
      attrs.push_back(slog::String("certificate.issuer.cn", leaf.Issuer.CommonName));
      attrs.push_back(slog::Bool("certificate.reused", reused));
      // An expired chain served stale signs nothing there.
      if (VPNKeyAgent* vpn = VPNKeyAgentFromContext(ctx);
          vpn && ServesVPNKey(endpoint, leaf) &&
          std::chrono::system_clock::now() < leaf.NotAfter.ToBase()) {
        // The certificate stays good without it: the next renewal pass
        // adds the key again.
        if (auto added = vpn->AddKey(ctx, endpoint, leaf, signer); !added.ok())
          log().WarnContext(ctx, "failed to add the endpoint's key to the SSH agent for VPN keys",
                            "service", endpoint.name(), logware::Error(added.error()));
      }
      outcome = newLifeTimeInfo(self, chain);
      if (outcome.ok()) {
        outcome->Reused = reused;
        // The resumedLegacyKey flag counts only together with a reused chain, so a freshly signed
        // certificate is not reported as using a legacy key.
        outcome->LegacyKey = reused && resumedLegacyKey;
        // Stale and StaleCause come from the same error, so they agree: a null cause gives false,
        // a set one gives true. A stale chain has Reused false, since only an active chain sets
        // that.
        outcome->Stale = static_cast<bool>(staleCause);
        outcome->StaleCause = staleCause;
      }
      break;
    }
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER: {
      auto signedCert = signSSHCertificate(ctx, agentChain, agentSigner);
      base::Error staleCause;
      if (!signedCert.ok()) {
        // As for X.509: while the CA cannot be reached, the certificate on
        // disk that is still valid is served with its key.
        base::Error signErr = signedCert.error();
        if (renew || !isUnreachable(signErr)) return signErr;
        auto stale = loadStaleSSHCertificate(ctx);
        if (!stale.ok()) {
          log().InfoContext(ctx, "no ssh certificate on disk to serve while the CA cannot be reached",
                            "service", endpoint.name(), logware::Error(stale.error()));
          return signErr;
        }
        log().WarnContext(ctx, "serving the ssh certificate on disk: the CA could not be reached",
                          "service", endpoint.name(), "certificate.serial", stale->serial,
                          logware::Error(signErr));
        // The loaded certificate takes the place of the failed result, so the code below handles a
        // new and a stale certificate alike. The reference to it must be bound after this swap.
        signedCert = std::move(stale);
        staleCause = signErr;
      }
      const sshutil::SSHCertificate& cert = *signedCert;
      attrs.push_back(slog::Uint64("certificate.serial", cert.serial));
      attrs.push_back(slog::String("certificate.signatureKey", sshFingerprint(cert.signature_key)));
      outcome = newLifeTimeInfo(self, cert);
      if (outcome.ok()) {
        outcome->Stale = static_cast<bool>(staleCause);
        outcome->StaleCause = staleCause;
      }
      break;
    }
    default:
      return base::Errorf("unexpected service type %q", ::corvane::CertType_Name(type));
  }
  log().LogAttrs(ctx, slog::LevelDebug, "signed endpoint certificate", attrs);
  return outcome;
}

// Tries the active chain on disk, then an attested order, then a token. The bool in the result is
// true only for the chain from disk.
base::Result<std::pair<Chain, bool>> Manager::signX509Certificate(
    const base::Context& ctx, const Chain& agentChain, std::shared_ptr<keys::Signer> agentSigner,
    bool renew) {
  if (!renew) {
    auto active = loadActiveCertificateChain(ctx);
    if (active.ok()) {
      log().InfoContext(ctx, "loaded active certificate", "endpoint.name", endpoint.name());
      // The commit guard is asked on reuse too, before the identities are updated. Nothing is
      // stored or written here, because the chain was just read back.
      KLEV_TRY(Commit(ctx));
      KLEV_TRY(updateEndpointIdentities(ctx, *active));
      return std::pair<Chain, bool>{std::move(active).value(), true};
    }
    // ErrNotImplemented is passed over in silence. Either way the code goes on to sign a new
    // certificate.
    if (!base::Is(active.error(), apiv1::ErrNotImplemented))
      log().InfoContext(ctx, "active certificate not found", "endpoint.name", endpoint.name(),
                        logware::Error(active.error()));
  }

  if (attest) {
    auto att = deviceAttester();
    // The cast of a null or other attester gives null, so everything but a KlevAttester takes the
    // TPM path, which does its own checks for a TPM and an ACME client.
    base::Result<Chain> chain = std::dynamic_pointer_cast<attester::KlevAttester>(att)
                                    ? signAttestedOther(ctx)
                                    : signAttestedTPM(ctx);
    if (!chain.ok()) return chain.error();
    return std::pair<Chain, bool>{std::move(chain).value(), false};
  }

  if (renew) {
    // This runs before the token is made, so a failure here costs no request to the CA's sign
    // endpoint.
    if (base::Error err = refreshReloaderCertificateRequest(ctx))
      return base::Errorf("failed to create certificate request for %q: %w", endpoint.name(), err);
  }

  KLEV_ASSIGN_OR_RETURN(std::string token, generateToken(agentChain, agentSigner));

  std::vector<klevca::SignOption> opts;
  opts.push_back(klevca::WithTemplateData(templateData()));
  // At most one validity option is added, a relative duration or an absolute end. Without a
  // requested validity neither is sent.
  if (auto v = requestedValidity(ctx, agentChain, "notAfter"))
    opts.push_back(v->duration ? klevca::WithX509Duration(base::FormatDuration(*v->duration))
                               : klevca::WithX509NotAfter(v->notAfter));

  std::string csrPEM = csr ? x509::EncodePEM("CERTIFICATE REQUEST", csr->Raw) : std::string();
  auto signedChain = klevca::Sign(ctx, authority, csrPEM, token, opts);
  if (!signedChain.ok())
    return base::Errorf("failed to generate x509 certificate for %q: %w", endpoint.name(),
                        signedChain.error());
  KLEV_ASSIGN_OR_RETURN(Chain chain, parseChain(*signedChain));

  // One root fetch for the store and the files; when it fails, each of
  // them reports the failure in its own words.
  auto root = fetchRoot(ctx);
  // The pointer refers into root, which must outlive the calls below. Null tells them that the
  // fetch failed.
  const x509::Certificate* rootPtr = root.ok() ? &*root : nullptr;
  // The last point at which a caller can call the signing off: the CA has signed, but the store,
  // the identities and the files are still untouched. Moving any of those steps above it would
  // break that promise.
  KLEV_TRY(Commit(ctx));
  KLEV_TRY(storeCertificateChain(ctx, "", chain, rootPtr));
  KLEV_TRY(updateEndpointIdentities(ctx, chain));
  if (base::Error err = writeChain(ctx, chain, rootPtr))
    return base::Errorf("failed to write certificate files: %w", err);
  // The URIs are published last, once the chain is stored and its files are written, so they do
  // not announce a certificate that failed to reach the disk.
  updateEndpointURIs(endpoint.name());
  return std::pair<Chain, bool>{std::move(chain), false};
}

// The kind is cast so that the JSON carries its number and not its name.
nlohmann::json Manager::templateData() const {
  return nlohmann::json{{"endpointId", endpoint.id()},
                        {"kind", static_cast<int>(endpoint.kind())}};
}

// Gives no value for an absent, malformed, zero or negative duration, and the request then carries
// no validity at all. For example, -60 seconds is a well-formed Duration but ends as nullopt.
std::optional<base::Duration> Manager::requestedDuration() const {
  const auto& info = endpoint.certificate_info();
  if (!info.has_duration()) return std::nullopt;
  const auto& d = info.duration();
  // A google.protobuf.Duration is valid within ±10000 years with seconds
  // and nanos of one sign.
  constexpr int64_t kMaxSeconds = 315576000000;
  // The limit is 10000 years of 365.25 days: 10000 × 31557600 seconds.
  if (d.seconds() < -kMaxSeconds || d.seconds() > kMaxSeconds) return std::nullopt;
  if (d.nanos() <= -1000000000 || d.nanos() >= 1000000000) return std::nullopt;
  if ((d.seconds() < 0 && d.nanos() > 0) || (d.seconds() > 0 && d.nanos() < 0))
    return std::nullopt;
  if (d.seconds() < 0 || (d.seconds() == 0 && d.nanos() <= 0)) return std::nullopt;
  // Durations beyond what the clock holds are capped; they end up at the
  // agent's own NotAfter anyway.
  constexpr int64_t kClockSeconds = base::Duration::max().count() / 1000000000 - 1;
  // The bound is the clock's whole seconds less one, which leaves room for up to 999999999 nanos
  // in the sum below without overflow.
  if (d.seconds() >= kClockSeconds) return base::Duration(base::Duration::max());
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(d.seconds()) +
                                                    std::chrono::nanoseconds(d.nanos()));
}

// A duration shorter than the agent chain allows is asked for as it is; otherwise the agent's own
// end is asked for. With an agent certificate of 240 hours, 24 hours goes out as a duration, while
// 30 days becomes an absolute notAfter.
std::optional<Manager::RequestedValidity> Manager::requestedValidity(
    const base::Context& ctx, const Chain& agentChain, const char* bound) const {
  auto d = requestedDuration();
  if (!d) return std::nullopt;
  base::Time now = x509::Time::From(std::chrono::system_clock::now()).Truncate().ToBase();
  auto [notAfter, maxLifetime] = getMaximumLifetime(now, agentChain);
  if (*d < maxLifetime) return RequestedValidity{*d, {}};
  // An excess of up to 60 seconds is capped without a warning, so a duration that about equals the
  // agent's lifetime does not log on every signing.
  if (*d - maxLifetime > std::chrono::seconds(60)) {
    // The bound argument only names the log group. In that group, want is the end the endpoint's
    // duration would give and ask is the end sent to the CA.
    log().WarnContext(
        ctx, "cannot request certificate duration", "service", endpoint.name(),
        slog::Duration("duration", *d),
        slog::Group(bound,
                    slog::Time("want", now + std::chrono::duration_cast<base::Time::duration>(*d)),
                    slog::Time("ask", notAfter.ToBase())));
  }
  return RequestedValidity{std::nullopt, notAfter.ToBase()};
}

base::Result<std::string> Manager::generateToken(const Chain& agentChain,
                                                 std::shared_ptr<keys::Signer> agentSigner) const {
  // Checked first, because this error counts as unreachable in isUnreachable: an endpoint started
  // before the agent has its identity may then serve its chain from disk.
  if (agentChain.empty()) return ErrAgentIdentityUnavailable;
  if (!x5c) return base::New("endpoint has no token builder");
  const ::corvane::CertType type = endpoint.certificate_info().type();
  switch (type) {
    case ::corvane::X509: {
      std::vector<std::string> sans;
      // Missing details are no error; the token is then made with no names.
      if (x509Details) sans.assign(x509Details->sans().begin(), x509Details->sans().end());
      return x5c->GenerateX509Token(sans, agentChain, agentSigner);
    }
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER: {
      std::string keyID;
      std::vector<std::string> principals;
      if (sshDetails) {
        keyID = sshDetails->key_id();
        principals.assign(sshDetails->principals().begin(), sshDetails->principals().end());
      }
      return x5c->GenerateSSHToken(type == ::corvane::SSH_USER ? x5c::kUserCert : x5c::kHostCert,
                                   keyID, principals, agentChain, agentSigner);
    }
    default:
      return base::Errorf("unexpected certificate cerType %q", ::corvane::CertType_Name(type));
  }
}

base::Result<Chain> Manager::signAttestedTPM(const base::Context& ctx) {
  std::shared_ptr<tpm::TPM> t = kms ? kms->TPM() : nullptr;
  if (!t) return base::New("failed to get the TPM");
  if (!acme) return base::New("endpoint has no ACME client");
  KLEV_ASSIGN_OR_RETURN(AttestedSign res, acme->Sign(ctx, endpoint.id()));
  // The key itself is not used further. The lookup proves that the TPM holds the key the
  // certificate was issued for, before anything is stored or written.
  auto key = t->GetKey(ctx, res.keyName);
  if (!key.ok()) return base::Errorf("failed to get attested key: %w", key.error());
  KLEV_TRY(finishAttested(ctx, res));
  // Superseded keys go only after the new chain is stored and written. If an earlier step fails,
  // the keys behind the previous certificate are still there.
  sweepSupersededEndpointKeys(ctx, res.keyName);
  return std::move(res.chain);
}

base::Result<Chain> Manager::signAttestedOther(const base::Context& ctx) {
  if (!acme) return base::New("endpoint has no ACME client");
  KLEV_ASSIGN_OR_RETURN(AttestedSign res, acme->Sign(ctx, endpoint.id()));
  KLEV_TRY(finishAttested(ctx, res));
  return std::move(res.chain);
}

// The part both attested paths share. It mirrors the token path, except that the chain is stored
// and published under the attested key's name.
base::Error Manager::finishAttested(const base::Context& ctx, const AttestedSign& res) {
  auto root = fetchRoot(ctx);
  const x509::Certificate* rootPtr = root.ok() ? &*root : nullptr;
  KLEV_TRY(Commit(ctx));
  // Replaced only after the commit guard agrees, so a refused renewal leaves the manager with the
  // key of its current certificate.
  signer = res.signer;
  KLEV_TRY(storeCertificateChain(ctx, res.keyName, res.chain, rootPtr));
  KLEV_TRY(updateEndpointIdentities(ctx, res.chain));
  if (base::Error err = writeChain(ctx, res.chain, rootPtr))
    return base::Errorf("failed to write attested certificate: %w", err);
  updateEndpointURIs(res.keyName);
  return nullptr;
}

// Orders a certificate but writes only service.crt, with the file attributes given. The manager's
// signer, store, identities and URIs are left alone; the caller gets the signer and key name to
// act on.
base::Result<std::pair<std::shared_ptr<keys::Signer>, std::string>> Manager::orderAttestedKey(
    const base::Context& ctx, const fileInfo& attrs) {
  if (!acme) return base::New("endpoint has no ACME client");
  KLEV_ASSIGN_OR_RETURN(AttestedSign res, acme->Sign(ctx, endpoint.id()));
  KLEV_TRY(Commit(ctx));
  std::string path = (fs::path(endpointDir()) / "service.crt").string();
  // The qualified name picks the free function; unqualified, it would find the member of the same
  // name.
  if (base::Error err = endpoint::writeChain(path, res.chain, attrs))
    return base::Errorf("failed to write attested certificate: %w", err);
  return std::pair{res.signer, res.keyName};
}

// Applies to a TPM attester only. A failed cleanup is logged and not returned, since the new
// certificate is already in place.
void Manager::sweepSupersededEndpointKeys(const base::Context& ctx, const std::string& keyName) {
  auto tpmAtt = std::dynamic_pointer_cast<attester::TPMAttester>(deviceAttester());
  if (!tpmAtt) return;
  auto removed = tpmAtt->CleanupSupersededAttestedKeys(ctx, endpoint.name(), keyName);
  if (!removed.ok()) {
    log().WarnContext(ctx, "endpoint key cleanup failed", "endpoint.name", endpoint.name(),
                      logware::Error(removed.error()));
    return;
  }
  if (!removed->empty())
    log().InfoContext(ctx, "removed superseded endpoint keys", "endpoint.name", endpoint.name(),
                      "names", *removed);
}

void Manager::logStaleCertificate(const base::Context& ctx, const Chain& chain) const {
  if (chain.empty()) return;
  const x509::Certificate& leaf = chain.front();
  log().WarnContext(ctx,
                    "serving an expired certificate: it could not be renewed and withholding it "
                    "would leave clients unable to recover",
                    "service", endpoint.name(), "certificate.serial", serialText(leaf),
                    slog::Time("certificate.notAfter", leaf.NotAfter.ToBase()));
}

// Decides whether a failed signing may fall back to the disk. Cancellation is tested before the
// rest, so an error that is both cancelled and a transport failure counts as cancelled.
bool isUnreachable(const base::Error& err) {
  if (!err) return false;
  // A cancelled context is the caller's own stop, never the CA's absence.
  if (base::Is(err, base::Canceled)) return false;
  if (base::Is(err, ErrAgentIdentityUnavailable)) return true;
  if (base::Is(err, base::DeadlineExceeded)) return true;
  if (const auto* t = base::As<httpware::TransportError>(err)) {
    // A transport code outside the list does not settle the matter: the errno checks below still
    // run.
    if (unreachableCurlCode(t->code())) return true;
  }
  if (isErrno(err, ECONNREFUSED) || isErrno(err, ETIMEDOUT) || isErrno(err, EHOSTUNREACH) ||
      isErrno(err, ENETUNREACH) || isErrno(err, ECONNRESET))
    return true;
  // What remains, such as a token the CA refused, does not count as an absent CA.
  return false;
}

}  // namespace klev::endpoint
