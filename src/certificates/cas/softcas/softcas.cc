/*
 * Issues, renews and revokes certificates, signs revocation lists and creates new authorities. An
 * issuing call checks its request, copies the template, fetches chain and signer once, and hands
 * them to createCertificate, which settles the signature algorithm. Creating an authority takes
 * another path: it needs no issuer of its own, gets a new key from the key manager, and signs with
 * that key or with the parent's signer from the request. The key manager is the one member changed
 * under the lock; failures come back as error results.
 */
#include "certificates/cas/softcas/softcas.h"

#include "base/format.h"
#include "crypto/kms/kms.h"
#include "crypto/x509util/certificate.h"

namespace klev::softcas {

namespace {

using Chain = std::vector<x509::Certificate>;

// Chain and signer travel together, so one operation can't pair the certificate of one issuer with
// the key of the next when the certificate signer rotates them.
struct Issuer {
  Chain chain;
  std::shared_ptr<keys::Signer> signer;
};

// The chain and signer in use; the first certificate is required by every
// operation that signs or names the issuer.
base::Result<Issuer> IssuerOf(const SoftCAS& cas) {
  // The function wins over the stored members when both are set. It runs anew on every call, so an
  // operation should call this once and keep the result.
  if (cas.CertificateSigner) {
    auto got = cas.CertificateSigner();
    if (!got.ok()) return got.error();
    return Issuer{std::move(got->first), std::move(got->second)};
  }
  return Issuer{cas.CertificateChain, cas.Signer};
}

// Adds the checks that signing needs: front() on an empty chain and a null signer's dereference
// are both undefined behaviour. They can't be left to New, because a creator may have neither and
// a certificate signer's result is known only when it is called.
base::Result<Issuer> SigningIssuerOf(const SoftCAS& cas) {
  KLEV_ASSIGN_OR_RETURN(Issuer is, IssuerOf(cas));
  if (is.chain.empty()) return base::New("softCAS: the certificate chain is empty");
  if (!is.signer) return base::New("softCAS: the signer is nil");
  return is;
}

// ECDSA, unknown and other RSA algorithms fall to the default and are not inherited from the
// parent.
bool RSASignatureToPassOn(x509::SignatureAlgorithm a) {
  switch (a) {
    case x509::SignatureAlgorithm::kSHA256WithRSA:
    case x509::SignatureAlgorithm::kSHA384WithRSA:
    case x509::SignatureAlgorithm::kSHA512WithRSA:
    case x509::SignatureAlgorithm::kSHA256WithRSAPSS:
    case x509::SignatureAlgorithm::kSHA384WithRSAPSS:
    case x509::SignatureAlgorithm::kSHA512WithRSAPSS:
      return true;
    default:
      return false;
  }
}

// Signs the template: an unset signature algorithm is the signer's choice,
// else an RSA parent's SHA-2 algorithm (PKCS #1 v1.5 or PSS), else the
// builder's default for the key.
base::Result<x509::Certificate> createCertificate(x509::Certificate tmpl,
                                                  const x509::Certificate& parent,
                                                  const keys::PublicKey& pub,
                                                  keys::Signer& signer) {
  // The template is a by-value copy, so the algorithm chosen here never reaches the caller's
  // request.
  if (tmpl.SignatureAlgorithm == x509::SignatureAlgorithm::kUnknown) {
    if (const auto* getter = dynamic_cast<const casapiv1::SignatureAlgorithmGetter*>(&signer)) {
      tmpl.SignatureAlgorithm = getter->SignatureAlgorithm();
    } else if (parent.PublicKey && parent.PublicKey.Type() == keys::KeyType::kRSA &&
               RSASignatureToPassOn(parent.SignatureAlgorithm)) {
      // The parent's algorithm tells how the parent itself was signed, not what its key can do. An
      // ECDSA intermediate under an RSA root bears an RSA algorithm that its own key can't
      // produce; the key type test above keeps that case out.
      tmpl.SignatureAlgorithm = parent.SignatureAlgorithm;
    }
  }
  return x509util::CreateCertificate(tmpl, parent, pub, signer);
}

x509::Time Now() { return x509::Time::From(std::chrono::system_clock::now()); }

// A negative duration moves the time back. The cast brings the duration to the clock's own unit,
// truncating toward zero.
x509::Time Shift(const x509::Time& t, base::Duration d) {
  return x509::Time::From(t.ToBase() + std::chrono::duration_cast<base::Time::duration>(d));
}

// Sets the unset ends of validity: now - backdate and now + lifetime.
void DefaultValidity(x509::Certificate& t, base::Duration lifetime, base::Duration backdate) {
  // One clock reading serves both ends, so with both unset the span is exactly lifetime plus
  // backdate: 1 h and 1 min give 3660 s. Each end is tested alone, so a template may fix just one
  // of them.
  x509::Time now = Now();
  if (t.NotBefore.IsZero()) t.NotBefore = Shift(now, -backdate);
  if (t.NotAfter.IsZero()) t.NotAfter = Shift(now, lifetime);
}

}  // namespace

base::Result<std::shared_ptr<SoftCAS>> New(const casapiv1::Options& opts) {
  // A creator may start without an issuer, since CreateCertificateAuthority uses none. For the
  // others, a certificate signer stands in for both chain and signer.
  if (!opts.IsCreator) {
    if (opts.CertificateChain.empty() && !opts.CertificateSigner)
      return base::New("softCAS 'CertificateChain' cannot be nil");
    if (!opts.Signer && !opts.CertificateSigner)
      return base::New("softCAS 'signer' cannot be nil");
  }
  auto cas = std::make_shared<SoftCAS>();
  cas->CertificateChain = opts.CertificateChain;
  cas->Signer = opts.Signer;
  cas->CertificateSigner = opts.CertificateSigner;
  // Null is fine here: keyManager() then makes one on first need.
  cas->SetKeyManager(opts.KeyManager);
  return cas;
}

void Register() {
  casapiv1::Register(casapiv1::kSoftCAS,
                     [](const base::Context&, const casapiv1::Options& opts)
                         -> base::Result<std::shared_ptr<casapiv1::CertificateAuthorityService>> {
                       casapiv1::Options copy = opts;
                       KLEV_ASSIGN_OR_RETURN(auto cas, New(copy));
                       return std::shared_ptr<casapiv1::CertificateAuthorityService>(cas);
                     });
}

// Returns a shared pointer copied under the lock, so the caller's key manager stays alive even if
// another thread replaces the member.
std::shared_ptr<apiv1::KeyManager> SoftCAS::KeyManager() const {
  std::lock_guard lock(mu_);
  return keyManager_;
}

void SoftCAS::SetKeyManager(std::shared_ptr<apiv1::KeyManager> km) {
  std::lock_guard lock(mu_);
  keyManager_ = std::move(km);
}

base::Result<std::shared_ptr<apiv1::KeyManager>> SoftCAS::keyManager() {
  // Held across the creation, so two first calls make one key manager.
  std::lock_guard lock(mu_);
  if (keyManager_) return keyManager_;
  // On failure the member stays null and the next call tries again. The mutex is not recursive, so
  // KeyManager() and SetKeyManager() must not be called from here.
  KLEV_ASSIGN_OR_RETURN(auto km, kms::New(base::Context(), apiv1::Options{}));
  keyManager_ = std::move(km);
  return keyManager_;
}

// Success does not promise a signer: a creator that was given none yields a null pointer, not an
// error.
base::Result<std::shared_ptr<keys::Signer>> SoftCAS::GetSigner() const {
  KLEV_ASSIGN_OR_RETURN(Issuer is, IssuerOf(*this));
  return is.signer;
}

base::Result<casapiv1::CreateCertificateResponse> SoftCAS::CreateCertificate(
    const casapiv1::CreateCertificateRequest& req) {
  if (!req.Template) return base::New("createCertificateRequest `template` cannot be nil");
  if (req.Lifetime.count() == 0)
    return base::New("createCertificateRequest `lifetime` cannot be 0");
  x509::Certificate tmpl = *req.Template;
  // Dates already in the template win over the request's lifetime and backdate.
  DefaultValidity(tmpl, req.Lifetime, req.Backdate);
  KLEV_ASSIGN_OR_RETURN(Issuer is, SigningIssuerOf(*this));
  tmpl.Issuer = is.chain.front().Subject;
  KLEV_ASSIGN_OR_RETURN(x509::Certificate cert,
                        createCertificate(tmpl, is.chain.front(), tmpl.PublicKey, *is.signer));
  // The chain is moved out only now, because the signing call above still refers to its first
  // certificate.
  return casapiv1::CreateCertificateResponse{std::move(cert), std::move(is.chain)};
}

base::Result<casapiv1::RenewCertificateResponse> SoftCAS::RenewCertificate(
    const casapiv1::RenewCertificateRequest& req) {
  if (!req.Template) return base::New("createCertificateRequest `template` cannot be nil");
  if (req.Lifetime.count() == 0)
    return base::New("createCertificateRequest `lifetime` cannot be 0");
  x509::Certificate tmpl = *req.Template;
  x509::Time now = Now();
  // Both ends are overwritten, unlike on creation: a template taken from the old certificate
  // carries the old period, which DefaultValidity would keep.
  tmpl.NotBefore = Shift(now, -req.Backdate);
  tmpl.NotAfter = Shift(now, req.Lifetime);
  KLEV_ASSIGN_OR_RETURN(Issuer is, SigningIssuerOf(*this));
  tmpl.Issuer = is.chain.front().Subject;
  KLEV_ASSIGN_OR_RETURN(x509::Certificate cert,
                        createCertificate(tmpl, is.chain.front(), tmpl.PublicKey, *is.signer));
  return casapiv1::RenewCertificateResponse{std::move(cert), std::move(is.chain)};
}

base::Result<casapiv1::RevokeCertificateResponse> SoftCAS::RevokeCertificate(
    const casapiv1::RevokeCertificateRequest& req) {
  // Nothing is signed, so IssuerOf is enough, and an empty chain or null signer is no error here.
  KLEV_ASSIGN_OR_RETURN(Issuer is, IssuerOf(*this));
  return casapiv1::RevokeCertificateResponse{req.Certificate, std::move(is.chain)};
}

base::Result<casapiv1::CreateCRLResponse> SoftCAS::CreateCRL(const casapiv1::CreateCRLRequest& req) {
  if (!req.RevocationList) return base::New("createCRLRequest `revocationList` cannot be nil");
  KLEV_ASSIGN_OR_RETURN(Issuer is, SigningIssuerOf(*this));
  KLEV_ASSIGN_OR_RETURN(x509::Bytes der,
                        x509::CreateRevocationList(*req.RevocationList, is.chain.front(), *is.signer));
  return casapiv1::CreateCRLResponse{std::move(der)};
}

base::Result<casapiv1::CreateCertificateAuthorityResponse> SoftCAS::CreateCertificateAuthority(
    const casapiv1::CreateCertificateAuthorityRequest& req) {
  using casapiv1::CertificateAuthorityType;
  if (!req.Template) return base::New("createCertificateAuthorityRequest `template` cannot be nil");
  if (req.Lifetime.count() == 0)
    return base::New("createCertificateAuthorityRequest `lifetime` cannot be 0");
  // An intermediate is signed by its parent, so the parent's certificate and signer, both
  // dereferenced below, must be present. A root needs no parent.
  if (req.Type == CertificateAuthorityType::IntermediateAuthority) {
    if (!req.Parent) return base::New("createCertificateAuthorityRequest `parent` cannot be nil");
    if (!req.Parent->Certificate)
      return base::New("createCertificateAuthorityRequest `parent.template` cannot be nil");
    if (!req.Parent->Signer)
      return base::New("createCertificateAuthorityRequest `parent.signer` cannot be nil");
  }
  // Checked before a key exists, so that a refused type leaves no key behind.
  if (req.Type != CertificateAuthorityType::RootAuthority &&
      req.Type != CertificateAuthorityType::IntermediateAuthority)
    return base::Errorf("createCertificateAuthorityRequest `type=%d' is invalid or not supported",
                        static_cast<int>(req.Type));

  KLEV_ASSIGN_OR_RETURN(auto km, keyManager());
  apiv1::CreateKeyRequest keyReq;
  if (req.CreateKey) {
    keyReq = *req.CreateKey;
  } else {
    // Without a key request the new key is for ECDSA with SHA-256, the other fields keeping their
    // defaults.
    keyReq.SignatureAlgorithm = apiv1::SignatureAlgorithm::kECDSAWithSHA256;
  }
  KLEV_ASSIGN_OR_RETURN(apiv1::CreateKeyResponse key, km->CreateKey(keyReq));
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<keys::Signer> signer,
                        km->CreateSigner(key.CreateSignerRequest));
  // The public key is a variant. get_if gives null when it holds another kind, and the second test
  // refuses an empty key.
  const keys::PublicKey* pub = std::get_if<keys::PublicKey>(&key.PublicKey);
  if (!pub || !*pub)
    return base::New("createCertificateAuthorityRequest: the new key cannot sign certificates");

  x509::Certificate tmpl = *req.Template;
  DefaultValidity(tmpl, req.Lifetime, req.Backdate);
  x509::Certificate cert;
  if (req.Type == CertificateAuthorityType::RootAuthority) {
    // The template acts as its own parent and the new key signs it, which makes the root
    // self-signed. The template's public key may be unset, a case createCertificate covers by
    // testing the parent's key before asking its type.
    KLEV_ASSIGN_OR_RETURN(cert, createCertificate(tmpl, tmpl, *pub, *signer));
  } else {
    // The new key is only the subject here; the parent's signer signs.
    KLEV_ASSIGN_OR_RETURN(cert, createCertificate(tmpl, *req.Parent->Certificate, *pub,
                                                  *req.Parent->Signer));
  }
  casapiv1::CreateCertificateAuthorityResponse resp;
  // The chain leaves out the new certificate: parent first, then the parent's own chain. An
  // intermediate directly under a root gets {root}, and one below that gets {intermediate, root}.
  if (req.Parent && req.Parent->Certificate) {
    resp.CertificateChain.push_back(*req.Parent->Certificate);
    resp.CertificateChain.insert(resp.CertificateChain.end(), req.Parent->CertificateChain.begin(),
                                 req.Parent->CertificateChain.end());
  }
  // Read before the next line moves the certificate away.
  resp.Name = cert.Subject.CommonName;
  resp.Certificate = std::move(cert);
  resp.KeyName = key.Name;
  resp.PublicKey = key.PublicKey;
  resp.PrivateKey = key.PrivateKey;
  resp.Signer = std::move(signer);
  return resp;
}

}  // namespace klev::softcas
