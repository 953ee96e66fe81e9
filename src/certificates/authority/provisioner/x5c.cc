/*
 * Authorizes certificate requests whose token is signed by the key of an existing X.509
 * certificate, carried with its chain in the token's "x5c" header. Init parses the configured
 * roots and builds the controller, and must succeed before tokens are accepted. Revocation, X.509
 * signing and SSH signing all go through authorizeToken, which checks the chain, the signature and
 * then the claims. The signing methods turn the result into a list of options that shape and check
 * the new certificate, with the verified leaf available to templates and webhooks.
 */
#include "certificates/authority/provisioner/x5c.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "certificates/webhook/webhook.h"
#include "crypto/pemutil/pem.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/templates.h"
#include "crypto/x509util/types.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;
using texttemplate::Value;

Value Strings(const std::vector<std::string>& v) {
  texttemplate::List l;
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// For element types that have a String method, such as IP addresses and URIs; templates receive
// their text forms.
template <class T>
Value Texts(const std::vector<T>& v) {
  texttemplate::List l;
  for (const auto& e : v) l.emplace_back(e.String());
  return Value(std::move(l));
}

// Only the Name part of the Subject is filled, through its base class, so that an issuer and a
// subject take the same shape in templates.
Value NameValue(const x509::Name& n) {
  x509util::Subject s;
  static_cast<x509util::Name&>(s) = x509util::newName(n);
  return x509util::SubjectValue(s);
}

Value TimeValue(const x509::Time& t) {
  return Value(texttemplate::Time::FromInstant(t.ToBase()));
}

// Exposes a parsed certificate to templates by field name. It owns a copy, so a template value can
// outlive the token and chain it came from.
class CertificateRecord final : public texttemplate::Record {
 public:
  explicit CertificateRecord(x509::Certificate c) : c_(std::move(c)) {}

  // Each match assigns out and returns true through the comma operator. An unknown name returns
  // false and leaves out untouched, so a new field needs its own line here to be visible in
  // templates.
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Subject") return out = NameValue(c_.Subject), true;
    if (name == "Issuer") return out = NameValue(c_.Issuer), true;
    // A certificate without a serial number gives an empty text, which avoids dereferencing a null
    // pointer.
    if (name == "SerialNumber")
      return out = Value(c_.SerialNumber ? c_.SerialNumber->String() : std::string()), true;
    if (name == "NotBefore") return out = TimeValue(c_.NotBefore), true;
    if (name == "NotAfter") return out = TimeValue(c_.NotAfter), true;
    if (name == "DNSNames") return out = Strings(c_.DNSNames), true;
    if (name == "EmailAddresses") return out = Strings(c_.EmailAddresses), true;
    if (name == "IPAddresses") return out = Texts(c_.IPAddresses), true;
    if (name == "URIs") return out = Texts(c_.URIs), true;
    if (name == "PublicKey") return out = x509util::PublicKeyValue(c_.PublicKey), true;
    if (name == "PublicKeyAlgorithm")
      return out = Value(std::string(x509::PublicKeyAlgorithmName(c_.PublicKeyAlgorithm))), true;
    if (name == "KeyUsage") return out = Value(int64_t{c_.KeyUsage}), true;
    if (name == "IsCA") return out = Value(c_.IsCA), true;
    if (name == "Version") return out = Value(int64_t{c_.Version}), true;
    if (name == "Raw") return out = Value(texttemplate::Bytes(c_.Raw)), true;
    return false;
  }
  std::string TypeName() const override { return "*x509.Certificate"; }
  // The JSON form is narrower than Field: subject and issuer carry only their common names, and IP
  // addresses, URIs and the public key are left out. The full certificate is still present as
  // base64 under "Raw".
  base::Result<std::string> MarshalJSON() const override {
    nlohmann::json j = {
        {"Raw", base::Base64Encode(c_.Raw)},
        {"SerialNumber", c_.SerialNumber ? c_.SerialNumber->String() : std::string()},
        {"Subject", {{"CommonName", c_.Subject.CommonName}}},
        {"Issuer", {{"CommonName", c_.Issuer.CommonName}}},
        {"NotBefore", c_.NotBefore.FormatRFC3339Nano()},
        {"NotAfter", c_.NotAfter.FormatRFC3339Nano()},
        {"DNSNames", c_.DNSNames},
        {"EmailAddresses", c_.EmailAddresses},
        {"KeyUsage", c_.KeyUsage},
        {"IsCA", c_.IsCA},
    };
    return base::DumpJSON(j);
  }
  std::string String() const override { return "x509.Certificate"; }

 private:
  x509::Certificate c_;
};

// The two webhook body members of an x5c token: the leaf and its subject's
// common name.
std::vector<webhook::RequestBodyOption> LeafBodyOptions(const x509::Certificate& leaf) {
  return {webhook::WithX5CCertificate(leaf),
          webhook::WithAuthorizationPrincipal(leaf.Subject.CommonName)};
}

// The chain of a token's "x5c" header: standard base64 DER, leaf first.
base::Result<std::vector<x509::Certificate>> HeaderChain(const nlohmann::json& header) {
  // A missing, mistyped or empty header is one error, so a returned chain has at least one
  // certificate. authorizeToken relies on this when it takes the front and the range after it.
  auto it = header.find("x5c");
  if (it == header.end() || !it->is_array() || it->empty())
    return base::New("x5c: token header has no certificate chain");
  std::vector<x509::Certificate> chain;
  // One bad entry fails the whole chain; skipping it would shift the order, and the first entry
  // must be the signer's.
  for (const auto& entry : *it) {
    if (!entry.is_string()) return base::New("x5c: chain entry is not a text");
    KLEV_ASSIGN_OR_RETURN(auto der, base::Base64Decode(entry.get<std::string>()));
    KLEV_ASSIGN_OR_RETURN(auto cert, x509::ParseCertificate(der));
    chain.push_back(std::move(cert));
  }
  return chain;
}

}  // namespace

// The record is held by shared pointer, so copies of the template value refer to one certificate
// copy.
texttemplate::Value certificateValue(const x509::Certificate& cert) {
  return texttemplate::Value(std::make_shared<CertificateRecord>(cert));
}

// A configured ID wins; otherwise a provisioner named "ops" is known as "x5c/ops".
std::string X5C::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string X5C::GetIDForToken() const { return "x5c/" + Name; }

base::Result<std::string> X5C::GetTokenID(const std::string& token) const {
  return unverifiedTokenID(token);
}

// Results are built in locals and stored only at the end, so a failed Init leaves the previous
// root pool and controller as they were.
base::Error X5C::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  if (Roots.empty()) return base::New("provisioner root(s) cannot be empty");
  // Every block counts as a certificate, whatever its label: a key among
  // the roots is a mistake to report, not to skip.
  std::vector<x509::Certificate> pool;
  std::string_view rest(reinterpret_cast<const char*>(Roots.data()), Roots.size());
  while (true) {
    // Decode returns the next block and the text after it; the loop ends when no further block is
    // found, and an input with none at all is caught by the empty-pool check below.
    auto [block, next] = pemutil::Decode(rest);
    if (!block) break;
    rest = next;
    auto cert = x509::ParseCertificate(block->bytes.span());
    if (!cert.ok())
      return base::Errorf("error parsing x509 certificate from PEM block: %w", cert.error());
    pool.push_back(std::move(*cert));
  }
  if (pool.empty())
    return base::Errorf("no x509 certificates found in roots attribute for provisioner '%s'",
                        Name);
  // Works on a copy because the configuration arrives as const. The audiences get this
  // provisioner's own fragment, such as "x5c/ops", the same text that GetIDForToken returns.
  Config c = config;
  c.Audiences = config.Audiences.WithFragment("x5c/" + Name);
  KLEV_ASSIGN_OR_RETURN(auto controller,
                        NewController(this, Claims, Options ? &*Options : nullptr, c));
  rootPool = std::move(pool);
  ctl = std::move(controller);
  return {};
}

// Establishes trust step by step: the chain must lead to a configured root, the leaf must be
// allowed to sign, the leaf's key must verify the token, and only then are the claims read and
// checked. The audience list comes from the caller, so each operation passes its own.
base::Result<x5cPayload> X5C::authorizeToken(const std::string& token,
                                             const std::vector<std::string>& audiences) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "x5c.authorizeToken; error parsing x5c token");
  // An empty pool counts as uninitialised too, which covers an object that was read from JSON
  // again after an earlier Init.
  if (!ctl || rootPool.empty())
    return errs::InternalServer("x5c.authorizeToken; provisioner is not initialized");
  if (!jws->Header().is_object())
    return errs::Unauthorized("x5c.authorizeToken; x5c token has no signature header");

  // The lambda gathers header, decoding, parsing and verification failures into one result, so all
  // of them get the same 401 status and message.
  auto chains = [&]() -> base::Result<std::vector<std::vector<x509::Certificate>>> {
    KLEV_ASSIGN_OR_RETURN(auto chain, HeaderChain(jws->Header()));
    x509::VerifyOptions opts;
    // Only the configured roots are trust anchors. The rest of the token's chain is offered as
    // intermediates, which help to build a path but grant no trust themselves.
    opts.Roots = rootPool;
    opts.Intermediates.assign(chain.begin() + 1, chain.end());
    opts.CurrentTime = x509::Time::From(Now());
    // The leaf has to be valid for client authentication; a certificate limited to server use is
    // refused.
    opts.KeyUsages = {x509::ExtKeyUsage::kClientAuth};
    KLEV_ASSIGN_OR_RETURN(auto found, chain.front().Verify(opts));
    // Guarantees that front().front() below, and in the signing methods, refers to a real
    // certificate.
    if (found.empty() || found.front().empty()) return base::New("x5c: no verified chain");
    return found;
  }();
  if (!chains.ok())
    return errs::Wrap(401, chains.error(),
                      "x5c.authorizeToken; error verifying x5c certificate chain in token");
  const x509::Certificate& leaf = chains->front().front();
  // The bit must be present: a leaf with no key usage at all has the value 0 and is refused as
  // well.
  if (!(leaf.KeyUsage & x509::KeyUsageDigitalSignature))
    return errs::Unauthorized(
        "x5c.authorizeToken; certificate used to sign x5c token cannot be used for digital "
        "signature");

  // The key comes from the verified chain, not directly from the header, so a valid signature ties
  // the token to a holder of a certificate under the roots.
  auto payload = jws->Verify(leaf.PublicKey);
  if (!payload.ok())
    return errs::Wrap(401, payload.error(), "x5c.authorizeToken; error parsing x5c claims");
  auto parsed = ParseJWTPayload(*payload);
  if (!parsed.ok())
    return errs::Wrap(401, parsed.error(), "x5c.authorizeToken; error parsing x5c claims");
  x5cPayload claims;
  static_cast<jwtPayload&>(claims) = std::move(*parsed);
  // The token's issuer must be this provisioner's name. The leeway allows for small clock
  // differences between the token's maker and the CA.
  if (auto err = claims.ValidateWithLeeway({.issuer = Name, .time = Now()}, jose::kDefaultLeeway))
    return errs::Wrap(401, err, "x5c.authorizeToken; invalid x5c claims");
  if (!matchesAudience(claims.Claims.audience, audiences))
    return errs::Unauthorized(
        "x5c.authorizeToken; x5c token has invalid audience claim (aud); expected %s, but got %s",
        listText(audiences), listText(claims.Claims.audience));
  // The subject is later used as the expected common name and as the default SAN, so an empty one
  // cannot be accepted.
  if (claims.Claims.subject.empty())
    return errs::Unauthorized("x5c.authorizeToken; x5c token subject cannot be empty");
  // Moved only here, after the last use of leaf, which refers into these chains. Callers then read
  // the leaf from the payload.
  claims.chains = std::move(*chains);
  return claims;
}

// A token is accepted only against the revoke audiences; once it passes, no further condition is
// checked here.
base::Error X5C::AuthorizeRevoke(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("x5c.AuthorizeRevoke; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->Revoke);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "x5c.AuthorizeRevoke");
  return {};
}

// Renewal has no token, so the decision rests on the existing certificate and is made by the
// controller.
base::Error X5C::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("x5c.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

// Collects what is needed to issue an X.509 certificate: who authorised it, the template, and the
// checks on the request and the result.
base::Result<std::vector<SignOptionPtr>> X5C::AuthorizeSign(const base::Context& ctx,
                                                            const std::string& token) {
  if (!ctl) return errs::InternalServer("x5c.AuthorizeSign; provisioner is not initialized");
  auto authorized = authorizeToken(token, ctl->Audiences->Sign);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "x5c.AuthorizeSign");
  x5cPayload& claims = *authorized;
  const x509::Certificate& leaf = claims.chains.front().front();
  // A token without SANs gets its subject as the only one: subject "host1" gives {"host1"}. This
  // is done in place and before the template data is built, so the template and the SANs validator
  // below see the same list.
  if (claims.SANs.empty()) claims.SANs = {claims.Claims.subject};

  x509util::TemplateData data = tokenX509TemplateData(claims.Claims.subject, claims.SANs, token);
  // Must precede the copy of data made for the webhook controller below, or webhooks would lack
  // the authorising certificate.
  data.SetAuthorizationCertificate(certificateValue(leaf));

  auto templateOptions = CustomTemplateOptions(Options ? &*Options : nullptr, &data,
                                               std::string(x509util::DefaultLeafTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "x5c.AuthorizeSign");

  std::shared_ptr<Interface> self = selfOption(this);
  // When the token carries registration authority details, they are wrapped around this
  // provisioner, and the wrapper takes its place in the option list.
  if (claims.Klev && claims.Klev->RA)
    self = std::make_shared<raProvisioner>(self, *claims.Klev->RA);

  auto extension = newProvisionerExtensionOption(provisioner::Type::X5C, Name, "");
  extension->WithControllerOptions(*ctl);

  // The policy may be absent, in which case the name validator is given a null pointer.
  const auto& policy = ctl->GetPolicy();
  // The leaf's validity bounds go in with the default duration, since the new certificate's
  // lifetime is tied to that of the certificate that authorised it. A token without a confirmation
  // claim gives the fingerprint validator an empty text.
  std::vector<SignOptionPtr> out{
      self,
      *templateOptions,
      extension,
      std::make_shared<profileLimitDuration>(ctl->Claimer->DefaultTLSCertDuration(),
                                             leaf.NotBefore.ToBase(), leaf.NotAfter.ToBase()),
      std::make_shared<csrFingerprintValidator>(
          claims.Confirmation ? claims.Confirmation->Fingerprint : std::string()),
      std::make_shared<commonNameValidator>(claims.Claims.subject),
      newDefaultSANsValidator(ctx, claims.SANs),
      std::make_shared<defaultPublicKeyValidator>(),
      newValidityValidator(ctl->Claimer->MinTLSCertDuration(), ctl->Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(policy ? policy->getX509() : nullptr),
      newWebhookController(*ctl, std::make_shared<x509util::TemplateData>(data), kWebhookX509,
                           LeafBodyOptions(leaf)),
  };
  return out;
}

// Counterpart of AuthorizeSign for SSH certificates. The CA switch is checked before the token, so
// a disabled SSH CA refuses every token without verifying it.
base::Result<std::vector<SignOptionPtr>> X5C::AuthorizeSSHSign(const base::Context&,
                                                               const std::string& token) {
  if (!ctl) return errs::InternalServer("x5c.AuthorizeSSHSign; provisioner is not initialized");
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("x5c.AuthorizeSSHSign; sshCA is disabled for x5c provisioner '%s'",
                              Name);
  auto authorized = authorizeToken(token, ctl->Audiences->SSHSign);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "x5c.AuthorizeSSHSign");
  x5cPayload& claims = *authorized;
  // An X.509 token with a valid signature is not enough: the SSH options must be in the token, as
  // they are the limits the request is checked against.
  if (!claims.Klev || !claims.Klev->SSH)
    return errs::Unauthorized("x5c.AuthorizeSSHSign; x5c token must be an SSH provisioning token");
  // A reference into the authorised payload, which lives until this method returns, as does leaf
  // below.
  SignSSHOptions& opts = *claims.Klev->SSH;
  const x509::Certificate& leaf = claims.chains.front().front();

  std::vector<SignOptionPtr> out;
  out.push_back(std::make_shared<sshCertOptionsValidator>(opts));

  uint32_t certType = 0;
  KLEV_ASSIGN_OR_RETURN(sshutil::TemplateData data,
                        tokenSSHTemplateData(opts, claims.Claims.subject, token, certType));
  // Set before the template options and the webhook copy are made, so both can use the authorising
  // certificate.
  data.SetAuthorizationCertificate(certificateValue(leaf));

  auto templateOptions = CustomSSHTemplateOptions(Options ? &*Options : nullptr, &data,
                                                  std::string(sshutil::DefaultTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "x5c.AuthorizeSSHSign");
  out.push_back(*templateOptions);

  // Both ends of the requested validity are worked out from one reading of the clock, and these
  // modifiers enter the list ahead of the limit taken from the leaf.
  KLEV_ASSIGN_OR_RETURN(auto modifiers, sshValidityModifiers(opts, Now()));
  out.insert(out.end(), modifiers.begin(), modifiers.end());

  const auto& policy = ctl->GetPolicy();
  out.push_back(selfOption(this));
  // Only the end of the leaf's validity is passed here, whereas the X.509 path passes both its
  // start and its end.
  out.push_back(std::make_shared<sshLimitDuration>(*ctl->Claimer, leaf.NotAfter.ToBase()));
  out.push_back(std::make_shared<sshDefaultPublicKeyValidator>());
  out.push_back(std::make_shared<sshCertValidityValidator>(*ctl->Claimer));
  out.push_back(std::make_shared<sshCertDefaultValidator>());
  // Host and user certificates have separate policies; without a policy both pointers are null.
  out.push_back(newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr,
                                          policy ? policy->getSSHUser() : nullptr));
  // Webhooks take X.509 template data, so the SSH data's underlying value is wrapped in that type.
  out.push_back(newWebhookController(*ctl,
                                     std::make_shared<x509util::TemplateData>(data.value()),
                                     kWebhookSSH, LeafBodyOptions(leaf)));
  return out;
}

// Type, name and roots are written even when empty. The ID and the state built by Init are left
// out, so an object read back needs Init again.
base::Result<JSON> X5C::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "roots", Roots, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

// Reads into a fresh object, so a failure leaves this one unchanged, and members absent from the
// JSON return to their defaults instead of keeping old values.
base::Error X5C::UnmarshalJSON(const JSON& j) {
  X5C out;
  KLEV_TRY(kindjson::Reader(j, "X5C")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("roots", out.Roots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  // The ID and controller are not part of the JSON and are carried over by hand. The root pool is
  // not carried over, so authorizeToken refuses tokens until Init has run again with the new
  // roots.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
