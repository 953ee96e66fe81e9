// Key attestation: the AK certificate from the attestation CA, renewed
// ahead of its expiry, and the TPM's certification of an attested key.
#include <openssl/x509.h>

#include <chrono>
#include <cmath>

#include "crypto/kms/tpmkms/internal.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/attestation/attestation.h"
#include "crypto/tpm/key.h"
#include "internal/buildinfo/buildinfo.h"

namespace klev::tpmkms {

namespace {

using internal::notFoundError;
using internal::parseName;
using internal::shown;
using internal::take;

// The default client: the attestation-CA exchange for one EK and AK.
class attestationClient final : public apiv1::AttestationClient {
 public:
  // Shares ownership of the CA client, the TPM and the AK and keeps its own EK value, so it can
  // outlive the call that built it.
  attestationClient(std::shared_ptr<attestation::Client> c, std::shared_ptr<tpm::TPM> t,
                    tpm::EK ek, std::shared_ptr<tpm::AK> ak)
      : client_(std::move(c)), tpm_(std::move(t)), ek_(std::move(ek)), ak_(std::move(ak)) {}

  // The exchange yields the TPM side's certificate type; the chain is converted here because the
  // interface, and the validity check on the result, work with x509::Certificate.
  base::Result<std::vector<x509::Certificate>> Attest(const base::Context& ctx) override {
    KLEV_ASSIGN_OR_RETURN(auto chain, client_->Attest(ctx, *tpm_, ek_, *ak_));
    return toX509Chain(chain);
  }

 private:
  std::shared_ptr<attestation::Client> client_;
  std::shared_ptr<tpm::TPM> tpm_;
  tpm::EK ek_;
  std::shared_ptr<tpm::AK> ak_;
};

}  // namespace

// Converts by encoding each certificate to DER and parsing that again, keeping the order, so the
// leaf stays first. One bad entry fails the whole chain; an empty chain gives an empty result and
// no error.
base::Result<std::vector<x509::Certificate>> toX509Chain(
    const std::vector<attest::Certificate>& chain) {
  std::vector<x509::Certificate> out;
  for (const attest::Certificate& c : chain) {
    if (!c) return base::New("empty certificate in chain");
    unsigned char* der = nullptr;
    int n = i2d_X509(c.get(), &der);
    if (n <= 0) return base::New("failed encoding certificate");
    auto parsed = x509::ParseCertificate(std::span<const uint8_t>(der, static_cast<size_t>(n)));
    // Freed before the parse result is looked at, so the buffer is released on failure as well.
    OPENSSL_free(der);
    if (!parsed.ok()) return parsed.error();
    out.push_back(std::move(*parsed));
  }
  return out;
}

// The reverse of toX509Chain, used before a received chain is stored with the AK. It starts from
// the raw DER of each certificate, so nothing is encoded anew.
base::Result<std::vector<attest::Certificate>> toAttestChain(
    const std::vector<x509::Certificate>& chain) {
  std::vector<attest::Certificate> out;
  for (const x509::Certificate& c : chain) {
    // d2i_X509 advances the pointer it is given, hence a local copy of the start address.
    const unsigned char* p = c.Raw.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Raw.size()));
    if (x == nullptr) return base::New("failed parsing certificate");
    out.push_back(attest::WrapCertificate(x));
  }
  return out;
}

// Returns null when the chain can serve, so a caller's "if (hasValidIdentity(...))" is the branch
// for a chain that cannot. The leaf alone is judged: its dates first, then its URIs. The
// signatures are not checked here.
base::Error hasValidIdentity(const std::vector<x509::Certificate>& chain, base::Time now,
                             std::string_view ekURI, const options& o) {
  if (chain.empty()) return base::New("AK certificate not available");
  const x509::Certificate& leaf = chain.front();
  x509::Time t = x509::Time::From(now);
  if (t < leaf.NotBefore) return base::New("AK certificate not yet valid");
  base::Time notAfter = leaf.NotAfter.ToBase();
  // Counts the certificate as expired a minute early, in whole seconds. With NotAfter at 12:00:00
  // the limit is 11:59:00: that instant still passes, anything later does not.
  base::Time expiry = std::chrono::floor<std::chrono::seconds>(notAfter - std::chrono::minutes(1));
  if (now > expiry) return base::New("AK certificate has expired");
  if (o.identityEarlyRenewalEnabled) {
    // The percentage is the last part of the lifetime, counted back from NotAfter. For a ten-day
    // certificate and 40 percent, the share is four days, so renewal is due once day six has
    // passed.
    auto period = std::chrono::duration_cast<std::chrono::seconds>(notAfter -
                                                                   leaf.NotBefore.ToBase());
    double share = static_cast<double>(std::chrono::nanoseconds(period).count()) *
                   (static_cast<double>(o.identityRenewalPeriodPercentage) / 100.0);
    auto renewFrom = notAfter - std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(share)));
    if (now > renewFrom) return base::New("AK certificate will expire soon");
  }
  // One URI equal to the EK's, compared as text, is enough. This ties the certificate to this TPM;
  // without it a current certificate issued for another EK would pass.
  for (const x509::URL& u : leaf.URIs)
    if (u.String() == ekURI) return nullptr;
  return base::New("AK certificate does not contain valid identity");
}

// Applies the option to a throwaway Options to learn whether this version accepts it; the outcome
// is kept and the options are dropped.
base::Error insecureAllowedFor(std::string_view version) {
  attestation::Options scratch;
  if (base::Error err = attestation::withInsecureFor(version)(scratch))
    return base::Errorf(
        "attestation-ca-insecure is not accepted: %w; trust a private attestation CA with "
        "attestation-ca-root",
        err);
  return nullptr;
}

base::Result<std::shared_ptr<apiv1::AttestationClient>> TPMKMS::newAttestorClient(
    const tpm::EK& ek, std::shared_ptr<tpm::AK> ak) const {
  if (opts_.attestationCABaseURL.empty())
    return base::New(
        "failed creating attestation client: attestation CA base URL must not be empty");
  // The root file and the insecure setting are independent: each is passed on when configured, and
  // with neither the client is built with its defaults.
  std::vector<attestation::Option> clientOpts;
  if (!opts_.attestationCARootFile.empty())
    clientOpts.push_back(attestation::WithRootsFile(opts_.attestationCARootFile));
  if (opts_.attestationCAInsecure) clientOpts.push_back(attestation::WithInsecure());
  auto c = attestation::NewClient(opts_.attestationCABaseURL, clientOpts);
  if (!c.ok()) return base::Errorf("failed creating attestation client: %w", c.error());
  return std::shared_ptr<apiv1::AttestationClient>(
      std::make_shared<attestationClient>(*c, tpm_, ek, std::move(ak)));
}

// Works in three stages: find the EK and the AK, make sure the AK has a usable certificate chain,
// then fill the response. The name may denote the AK itself or a key the AK attested; the first
// two stages serve both, and the last one differs.
base::Result<apiv1::CreateAttestationResponse> TPMKMS::CreateAttestation(
    const apiv1::CreateAttestationRequest& req) {
  if (req.Name.empty()) return base::New("createAttestationRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(const keyNameProperties p, parseName(req.Name));
  const base::Context& ctx = req.Context;

  auto eks = tpm_->GetEKs(ctx);
  if (!eks.ok()) return base::Errorf("failed getting EKs: %w", eks.error());
  // Without an EK there is no identity to attest to.
  if (eks->empty()) return base::New("failed getting EKs: the TPM reports no endorsement key");
  // Prefers the first RSA key and falls back to the first of the list: from EC, RSA, RSA it takes
  // the second. The pointer refers into eks, which must therefore stay alive and unchanged for the
  // rest of the method.
  const tpm::EK* ek = &eks->front();
  for (const tpm::EK& e : *eks) {
    if (e.Public().Type() == keys::KeyType::kRSA) {
      ek = &e;
      break;
    }
  }
  auto ekURL = ek->FingerprintURI();
  if (!ekURL.ok()) return base::Errorf("failed getting EK public key ID: %w", ekURL.error());
  const std::string ekURI = ekURL->String();
  // A configured identifier is a check, not an override: it has to equal the EK's URI, and the
  // response carries the URI computed from the EK.
  if (!opts_.permanentIdentifier.empty() && opts_.permanentIdentifier != ekURI)
    return base::Errorf("the provided permanent identifier %q does not match the EK URL %q",
                        opts_.permanentIdentifier, ekURI);

  // Stays null when the name denotes an AK. The code that uses it further down is reached after
  // the AK case has returned.
  std::shared_ptr<tpm::Key> key;
  std::string akName = p.name;
  if (!p.ak) {
    auto k = take(tpm_->GetKey(ctx, p.name));
    if (!k.ok()) return notFoundError(k.error());
    key = *k;
    if (!key->WasAttested()) return base::Errorf("key %q was not attested", shown(key->Name()));
    // The key records which AK certified it, and that AK's chain is the one needed, since it
    // vouches for the key's certification.
    akName = key->AttestedBy();
  }
  auto a = take(tpm_->GetAK(ctx, akName));
  if (!a.ok()) return notFoundError(a.error());
  std::shared_ptr<tpm::AK> ak = *a;

  // Reads the AK's chain anew at each call, so it can be used again after a renewal. A chain that
  // cannot be converted counts as empty, which the check below reports as not available and so
  // leads to a renewal.
  auto currentChain = [&]() -> std::vector<x509::Certificate> {
    auto c = toX509Chain(ak->CertificateChain());
    return c.ok() ? std::move(*c) : std::vector<x509::Certificate>{};
  };
  std::vector<x509::Certificate> chain = currentChain();
  // The stored chain judged without the early renewal: until it expires it
  // still attests, so a renewal that fails inside the early window (the
  // attestation CA down for hours) keeps it rather than fail every
  // attestation, and every attested issuance with it.
  options lasting = opts_;
  lasting.identityEarlyRenewalEnabled = false;
  base::Error renewalFailure;
  // One reading for every judgement of the stored chain.
  const base::Time now = opts_.now();
  // True both for a chain that is unusable and for one that is merely inside its early-renewal
  // window; the two cases are told apart further down, if the renewal fails.
  if (hasValidIdentity(chain, now, ekURI, opts_)) {
    // A lambda, so that the many ways a renewal can fail end in one place, where the age of the
    // stored chain decides whether the failure is fatal.
    base::Error renewed = [&]() -> base::Error {
      // A client supplied with the request takes precedence; one is built from the configured CA
      // otherwise.
      std::shared_ptr<apiv1::AttestationClient> client = req.AttestationClient;
      if (!client) {
        auto c = newAttestorClient(*ek, ak);
        if (!c.ok()) return base::Errorf("failed creating attestor client: %w", c.error());
        client = *c;
      }
      auto received = client->Attest(ctx);
      if (!received.ok())
        return base::Errorf("failed performing AK attestation: %w", received.error());
      // A chain that does not name this EK is not kept: it would replace
      // one that may still serve until it expires.
      if (base::Error err = hasValidIdentity(*received, opts_.now(), ekURI, opts_))
        return base::Errorf("AK certificate (chain) not valid for EK %q: %w", ekURI, err);
      auto converted = toAttestChain(*received);
      if (!converted.ok())
        return base::Errorf("failed storing AK certificate chain: %w", converted.error());
      if (base::Error err = ak->SetCertificateChain(ctx, std::move(*converted)))
        return base::Errorf("failed storing AK certificate chain: %w", err);
      return nullptr;
    }();
    if (renewed) {
      // With the ten-day, 40 percent certificate, a failed renewal on day seven keeps the stored
      // chain and reports the error in RenewalFailure. Once it has expired, or if it names another
      // EK, the same failure is returned and no attestation is made.
      if (hasValidIdentity(chain, now, ekURI, lasting)) return renewed;
      renewalFailure = renewed;
    } else {
      // The new chain is judged on a fresh reading: it was issued just now.
      chain = currentChain();
      if (base::Error err = hasValidIdentity(chain, opts_.now(), ekURI, opts_))
        return base::Errorf("AK certificate (chain) not valid for EK %q: %w", ekURI, err);
    }
  }

  apiv1::CreateAttestationResponse resp;
  resp.RenewalFailure = renewalFailure;
  // The chain cannot be empty here: each way to this point passed hasValidIdentity, which rejects
  // an empty one, so front() is valid.
  resp.Certificate = chain.front();
  resp.CertificateChain = chain;
  resp.PermanentIdentifier = ekURI;
  // For an AK the response ends with its public key and the chain. CertificationParameters stays
  // unset, as no other key certified it.
  if (p.ak) {
    keys::PublicKey pub = ak->Public();
    if (!pub) return base::New("failed getting AK public key");
    auto params = take(ak->AttestationParameters(ctx));
    if (!params.ok())
      return base::Errorf("failed getting AK attestation parameters: %w", params.error());
    resp.PublicKey = pub;
    return resp;
  }

  auto s = take(tpm_->GetSigner(ctx, key->Name()));
  if (!s.ok())
    return base::Errorf("failed getting signer for key %q: %w", shown(key->Name()), s.error());
  attest::CertificationParameters cert;
  // Qualifying data in the name asks for a new certification that covers it, so the caller can tie
  // the result to its own request. Without it the key's existing certification parameters are
  // returned.
  if (!p.qualifyingData.empty()) {
    auto r = take(key->Recertify(ctx, {.QualifyingData = p.qualifyingData}));
    if (!r.ok())
      return base::Errorf("failed recertifying key %q: %w", shown(key->Name()), r.error());
    cert = std::move(*r);
  } else {
    auto r = take(key->CertificationParameters(ctx));
    if (!r.ok())
      return base::Errorf("failed getting key certification parameters for %q: %w",
                          shown(key->Name()), r.error());
    cert = std::move(*r);
  }
  resp.PublicKey = (*s)->Public();
  resp.CertificationParameters = apiv1::CertificationParameters{
      .Public = cert.Public,
      .CreateData = cert.CreateData,
      .CreateAttestation = cert.CreateAttestation,
      .CreateSignature = cert.CreateSignature,
  };
  return resp;
}

}  // namespace klev::tpmkms
