/*
 * Authorizes X.509 and SSH host certificate requests by tokens signed with the key of a Nebula
 * certificate. Init must succeed first, as it builds caPool and ctl, on which authorization rests.
 * authorizeToken takes the certificate from the token's header, checks it against caPool, verifies
 * the signature with its key and then checks the claims. AuthorizeSign and AuthorizeSSHSign turn
 * that result into an ordered option list, with validators built from the certificate's name and
 * addresses. Renewal goes to the controller, while revocation, SSH renewal and SSH rekeying are
 * refused outright.
 */
#include "certificates/authority/provisioner/nebula.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"
#include "crypto/x25519/x25519.h"
#include "crypto/x509util/templates.h"
#include "crypto/x509util/utils.h"
#include "text/texttemplate/value.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

// Keeps the cause inside a 401 error and sets a fixed public message. The message passes through
// "%s", so a percent sign in it is not read as a format directive.
base::Error Refused(const base::Error& cause, const char* message) {
  return errs::UnauthorizedErr(cause, {errs::WithMessage("%s", message)});
}

std::vector<std::string> NetworkAddresses(const nebulacert::Certificate& c) {
  std::vector<std::string> out;
  for (const auto& n : c.Networks) out.push_back(n.AddressString());
  return out;
}

// SubjectPublicKeyInfo prefixes of a raw Ed25519 key and of an
// uncompressed P-256 point.
constexpr uint8_t kEd25519Prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The prefix stops before the point's leading 0x04, which the key bytes bring themselves;
// authorizeToken checks for it first.
constexpr uint8_t kP256Prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                   0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

template <size_t N>
std::vector<uint8_t> PKIX(const uint8_t (&prefix)[N], const std::vector<uint8_t>& key) {
  std::vector<uint8_t> out(prefix, prefix + N);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

base::Time ToBase(nebulacert::Time t) {
  return base::Time(std::chrono::duration_cast<base::Duration>(t.time_since_epoch()));
}

}  // namespace

texttemplate::Value nebulaCertificateValue(const nebulacert::Certificate& c) {
  nlohmann::json ips = nlohmann::json::array(), subnets = nlohmann::json::array();
  for (const auto& n : c.Networks) ips.push_back(n.AddressString() + "/" + std::to_string(n.bits));
  for (const auto& n : c.UnsafeNetworks)
    subnets.push_back(n.AddressString() + "/" + std::to_string(n.bits));
  auto unix = [](nebulacert::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  nlohmann::json j = {
      {"details",
       {{"name", c.Name},
        {"ips", ips},
        {"subnets", subnets},
        {"groups", c.Groups},
        {"notBefore", unix(c.NotBefore)},
        {"notAfter", unix(c.NotAfter)},
        {"publicKey", base::Hex(c.PublicKey)},
        {"isCa", c.IsCA},
        {"issuer", c.Issuer},
        {"curve", c.Curve == nebulacert::Curve::kP256 ? "P256" : "CURVE25519"}}},
      {"fingerprint", c.Fingerprint()},
      {"signature", base::Hex(c.Signature)},
  };
  return texttemplate::FromJSON(j);
}

// Sorts the certificate's name by SAN kind, then checks the kinds the request uses. With the name
// "host1", dns holds "host1" and the other lists are empty. A kind the request leaves out is
// skipped.
base::Error nebulaSANsValidator::Valid(const x509::CertificateRequest& req) const {
  auto [dns, ips, emails, uris] = x509util::SplitSANs({Name});
  if (!req.DNSNames.empty()) KLEV_TRY(dnsNamesValidator(dns).Valid(req));
  if (!req.EmailAddresses.empty()) KLEV_TRY(emailAddressesValidator(emails).Valid(req));
  if (!req.URIs.empty()) {
    KLEV_TRY(urisValidator(base::Background(), uris).Valid(req));
  }
  if (req.IPAddresses.empty()) return {};
  std::vector<x509::IP> allowed = ips;
  for (const auto& n : Networks)
    if (auto ip = x509::IP::FromBytes(n.address)) allowed.push_back(*ip);
  for (const auto& ip : req.IPAddresses) {
    // IP holds IPv4 in its IPv6-mapped form, so both spellings compare equal.
    if (std::find(allowed.begin(), allowed.end(), ip) == allowed.end()) {
      std::vector<std::string> got, want;
      for (const auto& g : req.IPAddresses) got.push_back(g.String());
      for (const auto& w : allowed) want.push_back(w.String());
      return errs::New(403, "certificate request contains invalid IP addresses - got %s, want %s",
                       listText(got), listText(want));
    }
  }
  return {};
}

// An empty principal list passes, and AuthorizeSSHSign then keeps its defaults from the
// certificate. The name must match exactly, but addresses are compared after parsing, so another
// spelling of the same IPv6 address also matches.
base::Error nebulaPrincipalsValidator::Valid(const SignSSHOptions& got) const {
  std::vector<x509::IP> allowed;
  for (const auto& n : Networks)
    if (auto ip = x509::IP::FromBytes(n.address)) allowed.push_back(*ip);
  for (const auto& p : got.Principals) {
    if (p == Name) continue;
    auto ip = x509::IP::Parse(p);
    if (ip && std::find(allowed.begin(), allowed.end(), *ip) != allowed.end()) continue;
    std::vector<std::string> want;
    for (const auto& w : allowed) want.push_back(w.String());
    return errs::New(403,
                     "ssh certificate principals contains invalid name or IP addresses - got %s, "
                     "want %s or %s",
                     listText(got.Principals), Name, listText(want));
  }
  return {};
}

// The order of steps matters. The key comes from the token's own header, so it counts for nothing
// until caPool has accepted the certificate, and the claims are read from the payload that Verify
// returns, not from the unverified token.
base::Result<std::pair<nebulacert::Certificate, jwtPayload>> Nebula::authorizeToken(
    const std::string& token, const std::vector<std::string>& audiences) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return Refused(jws.error(), "failed to parse token");
  if (!caPool) return errs::InternalServer("nebula.authorizeToken; provisioner is not initialized");
  const auto& header = jws->Header();
  auto it = header.is_object() ? header.find("nebula") : header.end();
  if (!header.is_object() || it == header.end())
    return errs::Unauthorized("failed to parse token: nebula header is missing");
  if (!it->is_string()) return errs::Unauthorized("failed to parse token: nebula header is not valid");
  auto der = base::Base64Decode(it->get<std::string>());
  if (!der.ok()) return Refused(der.error(), "failed to parse token: nebula header is not valid");
  // This view borrows der's bytes, so der must stay alive and unchanged through both decoding
  // attempts.
  std::string_view encoded(reinterpret_cast<const char*>(der->data()), der->size());
  // Version 2 is tried only when version 1 fails. If both fail, the cause that is kept is the
  // version 2 error.
  auto cert = nebulacert::UnmarshalCertificate(encoded);
  if (!cert.ok()) cert = nebulacert::UnmarshalCertificateV2(encoded);
  if (!cert.ok())
    return Refused(cert.error(), "failed to parse nebula certificate: nebula header is not valid");
  if (auto err = caPool->Verify(*cert, Now()))
    return Refused(err, "token is not valid: failed to verify certificate against configured CA");

  // A placeholder: each branch below overwrites it or returns, so its text does not reach a
  // caller.
  base::Result<std::string> payload = base::New("no key");
  if (cert->Curve == nebulacert::Curve::kP256) {
    const auto& k = cert->PublicKey;
    // kP256Prefix fits only a 65-byte uncompressed point, so the shape is checked before the two
    // are joined. The curve is tested before IsCA, so P-256 CA and host certificates both take
    // this branch.
    if (k.size() != 65 || k[0] != 0x04)
      return Refused(base::New("not an uncompressed P-256 point"), "failed to parse nebula public key");
    // X is bytes 2-33 and Y bytes 34-65 of the uncompressed point; the
    // PKIX reader refuses a point off the curve.
    auto key = keys::PublicKey::ParsePKIX(PKIX(kP256Prefix, k));
    if (!key.ok()) return Refused(key.error(), "failed to parse nebula public key");
    payload = jws->Verify(*key);
  } else if (cert->IsCA) {
    // On Curve25519 a CA certificate holds an Ed25519 signing key and a host certificate an X25519
    // key, hence the two readers.
    auto key = keys::PublicKey::ParsePKIX(PKIX(kEd25519Prefix, cert->PublicKey));
    if (!key.ok()) return Refused(key.error(), "token is not valid: signature does not match");
    payload = jws->Verify(*key);
  } else {
    auto key = x25519::PublicKey::FromBytes(cert->PublicKey);
    if (!key.ok()) return Refused(key.error(), "token is not valid: signature does not match");
    payload = jws->Verify(*key);
  }
  if (!payload.ok()) return Refused(payload.error(), "token is not valid: signature does not match");
  auto claims = ParseJWTPayload(*payload);
  if (!claims.ok()) return Refused(claims.error(), "token is not valid: signature does not match");
  if (auto err = jose::Validate(claims->Claims, {.issuer = Name, .time = Now()}, jose::kDefaultLeeway))
    return Refused(err, "token is not valid: invalid claims");
  // These audiences carry the fragment that Init added: for the name "overlay", an audience
  // without "#nebula/overlay" is refused.
  if (!matchesAudience(claims->Claims.audience, audiences))
    return errs::Unauthorized("token is not valid: invalid claims");
  // The subject feeds the common name validator in AuthorizeSign and is the default key ID in
  // AuthorizeSSHSign.
  if (claims->Claims.subject.empty())
    return errs::Unauthorized("token is not valid: subject cannot be empty");
  return std::make_pair(std::move(*cert), std::move(*claims));
}

base::Error Nebula::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("nebula.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Result<std::vector<SignOptionPtr>> Nebula::AuthorizeSign(const base::Context&,
                                                               const std::string& token) {
  if (!ctl) return errs::InternalServer("nebula.AuthorizeSign; provisioner is not initialized");
  KLEV_ASSIGN_OR_RETURN(auto authorized, authorizeToken(token, ctl->Audiences->Sign));
  auto& [cert, claims] = authorized;
  std::vector<std::string> sans = claims.SANs;
  if (sans.empty()) {
    sans.push_back(cert.Name);
    for (auto& a : NetworkAddresses(cert)) sans.push_back(std::move(a));
  }
  x509util::TemplateData data = tokenX509TemplateData(claims.Claims.subject, sans, token);
  data.SetAuthorizationCertificate(nebulaCertificateValue(cert));
  auto templateOptions = CustomTemplateOptions(Options ? &*Options : nullptr, &data,
                                               std::string(x509util::DefaultLeafTemplate));
  if (!templateOptions.ok()) return templateOptions.error();
  auto extension = newProvisionerExtensionOption(provisioner::Type::Nebula, Name, "");
  extension->WithControllerOptions(*ctl);
  const auto& engine = ctl->GetPolicy();
  auto shared = std::make_shared<x509util::TemplateData>(data);
  // The tests rely on positions: this object at 0, the SAN validator at 5, the webhook controller
  // at 9. The duration limit receives both ends of the Nebula certificate's validity; the SSH list
  // below passes only the end.
  std::vector<SignOptionPtr> out{
      selfOption(this),
      *templateOptions,
      extension,
      std::make_shared<profileLimitDuration>(ctl->Claimer->DefaultTLSCertDuration(),
                                             ToBase(cert.NotBefore), ToBase(cert.NotAfter)),
      std::make_shared<commonNameValidator>(claims.Claims.subject),
      std::make_shared<nebulaSANsValidator>(cert.Name, cert.Networks),
      std::make_shared<defaultPublicKeyValidator>(),
      newValidityValidator(ctl->Claimer->MinTLSCertDuration(), ctl->Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(engine ? engine->getX509() : nullptr),
      newWebhookController(*ctl, shared, kWebhookX509),
  };
  return out;
}
base::Result<std::vector<SignOptionPtr>> Nebula::AuthorizeSSHSign(const base::Context&,
                                                                  const std::string& token) {
  if (!ctl) return errs::InternalServer("nebula.AuthorizeSSHSign; provisioner is not initialized");
  // Checked before the token, so a disabled SSH CA gives this answer even when the token cannot be
  // parsed.
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("ssh is disabled for nebula provisioner '%s'", Name);
  KLEV_ASSIGN_OR_RETURN(auto authorized, authorizeToken(token, ctl->Audiences->SSHSign));
  auto& [cert, claims] = authorized;

  std::string keyID = claims.Claims.subject;
  std::vector<std::string> principals{cert.Name};
  for (auto& a : NetworkAddresses(cert)) principals.push_back(std::move(a));

  std::vector<SignOptionPtr> out;
  if (claims.Klev && claims.Klev->SSH) {
    SignSSHOptions& opts = *claims.Klev->SSH;
    KLEV_TRY(nebulaPrincipalsValidator(cert.Name, cert.Networks).Valid(opts));
    // A Nebula certificate names a host, never a user.
    if (!opts.CertType.empty() && opts.CertType != "host")
      return errs::New(403, "ssh certificate type does not match - got %s, want %s", opts.CertType,
                       "host");
    // Two validators go out: this one wants a host certificate with the token's subject as key ID,
    // the next wants the token's own options. With subject "host1" and keyID "k1" they hold
    // "host1" and "k1".
    SignSSHOptions fixed;
    fixed.CertType = "host";
    fixed.KeyID = claims.Claims.subject;
    out.push_back(std::make_shared<sshCertOptionsValidator>(std::move(fixed)));
    out.push_back(std::make_shared<sshCertOptionsValidator>(opts));
    if (!opts.KeyID.empty()) keyID = opts.KeyID;
    if (!opts.Principals.empty()) principals = opts.Principals;
    // Times before 1970 are refused here, before any modifier exists.
    KLEV_ASSIGN_OR_RETURN(auto modifiers, sshValidityModifiers(opts, Now()));
    out.insert(out.end(), modifiers.begin(), modifiers.end());
  }

  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(kSSHHostCert));
  data.SetKeyID(keyID);
  data.SetPrincipals(principals);
  data.Set("Extensions", texttemplate::Value(nullptr));
  // authorizeToken has already verified this same token, so a plain second read is enough for
  // template data.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  data.SetAuthorizationCertificate(nebulaCertificateValue(cert));
  KLEV_ASSIGN_OR_RETURN(auto templateOptions,
                        CustomSSHTemplateOptions(Options ? &*Options : nullptr, &data,
                                                 std::string(sshutil::DefaultTemplate)));

  const auto& policy = ctl->GetPolicy();
  out.push_back(selfOption(this));
  out.push_back(templateOptions);
  out.push_back(std::make_shared<sshLimitDuration>(*ctl->Claimer, ToBase(cert.NotAfter)));
  out.push_back(std::make_shared<sshDefaultPublicKeyValidator>());
  out.push_back(std::make_shared<sshCertValidityValidator>(*ctl->Claimer));
  out.push_back(std::make_shared<sshCertDefaultValidator>());
  // The template data's type is set to host above, so only the host policy is passed.
  out.push_back(newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr, nullptr));
  out.push_back(newWebhookController(
      *ctl, std::make_shared<x509util::TemplateData>(data.value()), kWebhookSSH));
  return out;
}

// A Nebula host certificate proves nothing for these.
base::Error Nebula::AuthorizeRevoke(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support revoke");
}
base::Error Nebula::AuthorizeSSHRevoke(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH revoke");
}
base::Result<sshutil::SSHCertificate> Nebula::AuthorizeSSHRenew(const base::Context&,
                                                                const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH renew");
}
base::Result<SSHRekey> Nebula::AuthorizeSSHRekey(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH rekey");
}

std::string Nebula::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string Nebula::GetIDForToken() const { return "nebula/" + Name; }

base::Result<std::string> Nebula::GetTokenID(const std::string& token) const {
  return unverifiedTokenID(token);
}

// Both members are assigned at the very end, so an Init that fails leaves any earlier caPool and
// ctl as they were.
base::Error Nebula::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  if (Roots.empty()) return base::New("provisioner root(s) cannot be empty");
  auto pool = nebulacert::CAPool::FromPEM(
      std::string_view(reinterpret_cast<const char*>(Roots.data()), Roots.size()));
  if (!pool.ok()) return errs::InternalServer("failed to create CA pool: %s", pool.error().Message());
  Config c = config;
  // The fragment is the same text that GetIDForToken returns; change the two together, or tokens
  // that use that ID as their fragment stop matching.
  c.Audiences = config.Audiences.WithFragment("nebula/" + Name);
  KLEV_ASSIGN_OR_RETURN(auto controller,
                        NewController(this, Claims, Options ? &*Options : nullptr, c));
  caPool = std::move(*pool);
  ctl = std::move(controller);
  return {};
}

base::Result<JSON> Nebula::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "roots", Roots, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

// Decodes into a fresh record, so bad input leaves this one untouched and optional members missing
// from the JSON do not keep old values.
base::Error Nebula::UnmarshalJSON(const JSON& j) {
  Nebula out;
  KLEV_TRY(kindjson::Reader(j, "Nebula")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("roots", out.Roots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  // Members that JSON does not carry are moved across first, or the assignment would clear them.
  // caPool and ctl are still those of the last Init, so new roots take effect only after another
  // Init.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  out.caPool = std::move(caPool);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
