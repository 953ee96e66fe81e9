// Reuse of the chain on disk: whether the endpoint's certificate from an
// earlier run may be served again, the attested key that belongs to it,
// and the manager prepared as if the chain had just been signed. Every
// refusal is a key manager's not-found error, so that signing tells "no
// chain to reuse" from other failures; endpoints that cannot be resumed
// at all answer the not-implemented kind.
#include <filesystem>
#include <variant>

#include "base/file.h"
#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/x509util/certificate_request.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/klev/klev.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

namespace fs = std::filesystem;

namespace {

// 64 bits of nanoseconds reach only about 292 years from 1970, and a certificate may be valid
// until the year 9999, so the sum is kept in 128 bits.
__int128 nanosOf(const x509::Time& t) {
  return static_cast<__int128>(t.Unix()) * 1000000000 + t.Nanosecond();
}


}  // namespace

// With allowExpired no date is looked at, so a certificate that is not yet valid passes too. The
// remaining refusals are all not-found errors.
base::Error checkReusable(const x509::Certificate& leaf, bool allowExpired, bool offline,
                          base::Time now) {
  if (allowExpired) return nullptr;
  // Certificate times are whole seconds. Without the truncation a leaf would count as expired
  // during the very second its NotAfter names.
  x509::Time t = x509::Time::From(now).Truncate();
  if (leaf.NotBefore > t) return apiv1::NotFound("certificate is not yet valid");
  if (leaf.NotAfter < t) return apiv1::NotFound("certificate is expired");
  if (!offline) {
    // A leaf is refused once less than a third of its lifetime remains. For 90 days the third is
    // 30: with 31 days left it is served, with 29 it is not, and exactly 30 still passes because
    // the comparison is strict. Offline this rule is skipped, but the two checks above still hold.
    __int128 third = (nanosOf(leaf.NotAfter) - nanosOf(leaf.NotBefore)) / 3;
    if (nanosOf(t) + third > nanosOf(leaf.NotAfter))
      return apiv1::NotFound("certificate will expire soon");
  }
  return nullptr;
}

// A chain that is returned has at least one certificate, which is what lets the callers use
// front() and back() without checking.
base::Result<Chain> Manager::diskCertificateChain() const {
  // A configured file takes precedence; otherwise the chain is looked for as service.crt in the
  // endpoint's directory.
  const std::string& crt = endpoint.certificate_info().crt_file();
  std::string path = crt.empty() ? (fs::path(endpointDir()) / "service.crt").lexically_normal().string()
                                 : fs::path(crt).lexically_normal().string();
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist))
      return apiv1::NotFound(base::Sprintf("no certificate at %q", path));
    return apiv1::NotFound(base::Sprintf("cannot read %q: %v", path, text.error()));
  }
  // Blank text is caught before the parser sees it, so an empty file is reported as holding no
  // certificates and not as unreadable.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos)
    return apiv1::NotFound(base::Sprintf("no certificates in %q", path));
  auto chain = pemutil::ParseCertificateBundle(*text);
  if (!chain.ok()) return apiv1::NotFound(base::Sprintf("cannot read %q: %v", path, chain.error()));
  if (chain->empty()) return apiv1::NotFound(base::Sprintf("no certificates in %q", path));
  return std::move(chain).value();
}

// This never reports an error: a missing attester or a failed lookup gives a result with found
// unset, and the log messages say that a device-attestation order follows. The expected case, no
// key to resume, is logged at debug level, and other failures as warnings.
resumedKey Manager::resumeAttestedKey(const base::Context& ctx, const keys::PublicKey* pub) {
  const std::string& name = endpoint.name();
  auto att = deviceAttester();
  if (!att) return {};
  // Without a public key to look for, an empty one is passed.
  auto resumed = att->ResumeEndpointCredential(ctx, endpoint.id(), name, pub ? *pub : keys::PublicKey());
  if (!resumed.ok()) {
    if (base::Is(resumed.error(), attester::ErrNoResumableEndpointKey)) {
      logger.DebugContext(ctx, "no resumable attested key, running a device-attestation order",
                          "service", name);
    } else {
      logger.WarnContext(ctx, "attested key lookup failed, running a device-attestation order",
                         "service", name, logware::Error(resumed.error()));
    }
    return {};
  }
  // The flag is written on each successful lookup, so a key under the current name also clears an
  // earlier mark.
  resumedLegacyKey = resumed->key_name != stableKeyName();
  logger.InfoContext(ctx, "reusing existing attested key", "service", name, "key.name",
                     resumed->key_name);
  return {.signer = resumed->signer, .keyName = resumed->key_name, .found = true};
}

// Refuses in two kinds: not implemented when the endpoint is not attested, which no later attempt
// changes, and not found when no usable key turned up.
base::Result<std::pair<std::shared_ptr<keys::Signer>, std::string>> Manager::resumeEndpointSigner(
    const base::Context& ctx, const x509::Certificate& cert) {
  if (!attest) return apiv1::NotImplemented("the daemon does not resume reloader-store endpoints");
  resumedKey k = resumeAttestedKey(ctx, &cert.PublicKey);
  if (!k.found || !k.signer) return apiv1::NotFound("no resumable attested key");
  return std::pair{k.signer, k.keyName};
}

base::Error Manager::confirmStoredCertificate(const base::Context& ctx, const x509::Certificate& cert) {
  // Only attested endpoints that use the platform store have a stored copy to confirm; for the
  // others this counts as confirmed.
  if (!attest || !usePlatformStore) return nullptr;
  // The manager's own store is used when it has one. A store opened here serves this one check and
  // is not kept in the manager.
  std::shared_ptr<platformkms::KMS> store = kms;
  if (!store) {
    auto opened = openKMS ? openKMS(ctx, "kms:") : platformkms::New(ctx, "kms:");
    if (!opened.ok())
      return apiv1::NotFound(
          base::Sprintf("cannot confirm certificate in the machine store: %v", opened.error()));
    store = std::move(opened).value();
  }
  auto found = store->HasStoredCertificate(&cert, "machine", "My");
  if (!found.ok()) {
    // A back end that cannot search cannot say the certificate is gone.
    if (base::Is(found.error(), apiv1::ErrNotImplemented)) return nullptr;
    return apiv1::NotFound(
        base::Sprintf("cannot confirm certificate in the machine store: %v", found.error()));
  }
  if (!*found) return apiv1::NotFound("certificate is no longer in the machine store");
  return nullptr;
}

// The signer is replaced first because the certificate request is then built and signed with it.
// Request and key bytes thus belong to the same key afterwards.
base::Error Manager::adoptSigner(const base::Context& ctx, std::shared_ptr<keys::Signer> s) {
  signer = std::move(s);
  const std::string& name = endpoint.name();
  if (endpoint.has_x509_certificate()) {
    const auto& d = endpoint.x509_certificate();
    std::vector<std::string> sans(d.sans().begin(), d.sans().end());
    auto req = x509util::CreateCertificateRequest(d.common_name(), sans, *signer);
    if (!req.ok())
      return base::Errorf("error rebuilding certificate request for %q: %w", name, req.error());
    csr = std::move(req).value();
  }
  // Not every signer can give out its key. For one that cannot, privateKey is emptied, so bytes of
  // a previous key do not remain beside the new signer.
  auto [m, ok] = cryptoutil::AsSignerMarshaller(signer);
  if (ok && m) {
    auto bytes = m->Marshal(ctx, endpoint.certificate_info().type(), endpoint.key_info().format());
    if (!bytes.ok()) return base::Errorf("error encoding private key for %q: %w", name, bytes.error());
    privateKey = std::move(bytes).value();
  } else {
    privateKey = base::SecretBytes();
  }
  return nullptr;
}

// Needs a non-empty chain, as diskCertificateChain returns it. The last certificate is the one
// checked, which in a file with a single certificate is the leaf itself.
base::Error Manager::chainsToLocalRoot(const Chain& chain) const {
  auto local = klevca::LocalRoot(authority);
  if (!local.ok())
    return apiv1::NotFound(base::Sprintf("no local root for %q: %v", authority, local.error()));
  auto root = fromOpenSSL(local->get());
  if (!root.ok())
    return apiv1::NotFound(base::Sprintf("no local root for %q: %v", authority, root.error()));
  // Only this one signature: the chain's names, times and inner links are
  // not checked here.
  if (base::Error err = chain.back().CheckSignatureFrom(*root))
    return apiv1::NotFound(base::Sprintf("certificate does not chain to the local root: %v", err));
  return nullptr;
}

// Serves a chain for an endpoint without attestation, provided that it is valid now, its key is at
// hand and its last certificate is signed by the local root. No member of the manager is changed.
base::Result<Chain> Manager::loadStaleSoftwareChain(const base::Context&) {
  if (attest) return apiv1::NotImplemented("an attested endpoint's chain is resumed with its key");
  KLEV_ASSIGN_OR_RETURN(Chain chain, diskCertificateChain());
  const x509::Certificate& leaf = chain.front();
  // Valid now suffices, as while offline; an expired one is not served.
  KLEV_TRY(checkReusable(leaf, false, true));
  // The key must be at hand: the one the reload service or the key storage
  // keeps for the endpoint (the request names it), else the key file.
  bool held = (csr && csr->PublicKey && leaf.PublicKey.Equal(csr->PublicKey)) ||
              (signer && leaf.PublicKey.Equal(signer->Public()));
  // The key file is read only when neither the request nor the signer already matches the leaf.
  if (!held) {
    const std::string keyFile = x509FilePaths().key;
    auto text = base::ReadFile(keyFile);
    if (!text.ok())
      return apiv1::NotFound(base::Sprintf("the certificate's key is not at hand: %v", text.error()));
    base::SecretBytes secret{std::string_view(*text)};
    // The plain buffer is wiped before parsing, which reads from secret, so it is cleared on the
    // failing path as well.
    base::WipeMemory(text->data(), text->size());
    auto key = pemutil::ParseKey(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    if (!key.ok()) return apiv1::NotFound(base::Sprintf("cannot read %q: %v", keyFile, key.error()));
    // The parsed key may be a signer or a bare public key, and either is compared with the leaf.
    // Another kind leaves held false and is refused below.
    if (const auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&*key); s && *s)
      held = leaf.PublicKey.Equal((*s)->Public());
    else if (const auto* p = std::get_if<keys::PublicKey>(&*key))
      held = leaf.PublicKey.Equal(*p);
    if (!held)
      return apiv1::NotFound(base::Sprintf("the key in %q is not the certificate's", keyFile));
  }
  KLEV_TRY(chainsToLocalRoot(chain));
  // The consumers hold this key with the chain; the manager keeps the
  // request it has, so that the next signing is for the key it names.
  return chain;
}

// The checks run from the file to the key, the dates, the root and the machine store. The signer,
// the request and the endpoint's URIs are changed only after all of them have passed, so a refused
// chain leaves those as they were.
base::Result<Chain> Manager::loadCertificateChainFromDisk(const base::Context& ctx, bool allowExpired) {
  KLEV_ASSIGN_OR_RETURN(Chain chain, diskCertificateChain());
  const x509::Certificate& leaf = chain.front();
  KLEV_ASSIGN_OR_RETURN(auto resumed, resumeEndpointSigner(ctx, leaf));
  auto& [s, keyName] = resumed;
  // The key found for the endpoint need not be the one this chain was issued for, so the two are
  // compared here before the signer is adopted.
  if (!leaf.PublicKey.Equal(s->Public()))
    return apiv1::NotFound("certificate public key and signer do not match");
  bool offline = OfflineFromContext(ctx);
  KLEV_TRY(checkReusable(leaf, allowExpired, offline));
  KLEV_TRY(chainsToLocalRoot(chain));
  KLEV_TRY(confirmStoredCertificate(ctx, leaf));
  KLEV_TRY(adoptSigner(ctx, s));
  updateEndpointURIs(keyName);
  // Set last, once the URIs for the resumed key name are in place.
  keyURIResolved = true;
  return chain;
}

base::Result<Chain> Manager::loadActiveCertificateChain(const base::Context& ctx) {
  return loadCertificateChainFromDisk(ctx, false);
}

// Only the date rules are dropped. A stale chain must still match its resumed key, lead to the
// local root and pass the store check.
base::Result<Chain> Manager::loadStaleCertificateChain(const base::Context& ctx) {
  return loadCertificateChainFromDisk(ctx, true);
}

}  // namespace klev::endpoint
