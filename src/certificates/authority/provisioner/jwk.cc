/*
 * Authorizes certificate requests and revocations by tokens signed with one configured JSON web
 * key. Init must succeed first: it builds ctl, which holds the audiences, claimer and policy, and
 * the Authorize methods return an error without it. Tokens for signing and revoking all go through
 * authorizeToken, with the audience list of the operation at hand. The two sign methods then turn
 * the verified claims into a list of sign options: templates, modifiers and validators for the
 * caller to apply. The rest converts the configuration to and from JSON.
 */
#include "certificates/authority/provisioner/jwk.h"

#include <chrono>

#include "base/format.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

// The key as its JSON web key; null without one.
base::Error PutKey(JSON& j, const std::optional<jose::JSONWebKey>& key) {
  if (!key) {
    j["key"] = nullptr;
    return {};
  }
  // The key serializes to plain nlohmann::json, a different type from JSON here, so it crosses
  // over as text. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler
  // would throw.
  KLEV_ASSIGN_OR_RETURN(nlohmann::json k, key->ToJSON());
  j["key"] = JSON::parse(k.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

// Anything but an object, null included, is a type error. The value is converted through text, as
// in PutKey, and out is assigned only once the key has parsed, so a failure leaves it as it was.
base::Error ReadKey(const JSON& v, std::optional<jose::JSONWebKey>& out) {
  if (!v.is_object()) return x509util::jsonutil::FieldTypeError(v, "JWK", "key", "jose.JSONWebKey");
  auto plain = nlohmann::json::parse(v.dump(-1, ' ', false, JSON::error_handler_t::replace));
  KLEV_ASSIGN_OR_RETURN(jose::JSONWebKey key, jose::JSONWebKey::FromJSON(plain));
  out = std::move(key);
  return {};
}

}  // namespace

std::string JWK::KeyID() const { return Key ? Key->key_id : std::string(); }

// The last value tells the caller whether an encrypted key is configured at all, since the string
// alone may be empty.
EncryptedKey JWK::GetEncryptedKey() const {
  return {KeyID(), EncryptedKey, !EncryptedKey.empty()};
}

// An explicit ID wins. Otherwise the ID is built from name and key ID: Name "ops" with key ID "k1"
// gives "ops:k1", and without a key it is "ops:".
std::string JWK::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string JWK::GetIDForToken() const { return Name + ":" + KeyID(); }

base::Result<std::string> JWK::GetTokenID(const std::string& token) const {
  return unverifiedTokenID(token);
}

// The required fields are checked before the controller is built, so a missing type, name or key
// returns early and leaves ctl untouched.
base::Error JWK::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  if (!Key) return base::New("provisioner key cannot be empty");
  KLEV_ASSIGN_OR_RETURN(ctl, NewController(this, Claims, Options ? &*Options : nullptr, config));
  return {};
}

// Checks run from the signature inwards: no claim is read until Verify has accepted the token
// under Key. Then issuer and times, audience and subject must hold in turn, and the first failure
// is returned. Callers get claims with a non-empty subject, which AuthorizeSign relies on.
base::Result<jwtPayload> JWK::authorizeToken(const std::string& token,
                                             const std::vector<std::string>& audiences) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "jwk.authorizeToken; error parsing jwk token");
  if (!Key || !ctl) return errs::InternalServer("jwk.authorizeToken; provisioner is not initialized");
  auto payload = jws->Verify(*Key);
  if (!payload.ok())
    return errs::Wrap(401, payload.error(), "jwk.authorizeToken; error parsing jwk claims");
  auto claims = ParseJWTPayload(*payload);
  if (!claims.ok())
    return errs::Wrap(401, claims.error(), "jwk.authorizeToken; error parsing jwk claims");
  // The token's issuer must be this provisioner's Name, so renaming the provisioner invalidates
  // tokens issued under the old one. The leeway tolerates small clock differences between issuer
  // and CA.
  if (auto err = claims->ValidateWithLeeway({.issuer = Name, .time = Now()}, jose::kDefaultLeeway))
    return errs::Wrap(401, err, "jwk.authorizeToken; invalid jwk claims");
  if (!matchesAudience(claims->Claims.audience, audiences))
    return errs::Unauthorized(
        "jwk.authorizeToken; invalid jwk token audience claim (aud); want %s, but got %s",
        listText(audiences), listText(claims->Claims.audience));
  if (claims->Claims.subject.empty())
    return errs::Unauthorized("jwk.authorizeToken; jwk token subject cannot be empty");
  return claims;
}

// Only the outcome of the token check matters; the claims are dropped. What the token names is not
// compared with any certificate here.
base::Error JWK::AuthorizeRevoke(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("jwk.AuthorizeRevoke; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->Revoke);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "jwk.AuthorizeRevoke");
  return {};
}

base::Error JWK::AuthorizeSSHRevoke(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("jwk.AuthorizeSSHRevoke; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->SSHRevoke);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "jwk.AuthorizeSSHRevoke");
  return {};
}

// Renewal carries no token: the decision rests on the existing certificate and is left to the
// controller.
base::Error JWK::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("jwk.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Result<std::vector<SignOptionPtr>> JWK::AuthorizeSign(const base::Context& ctx,
                                                            const std::string& token) {
  if (!ctl) return errs::InternalServer("jwk.AuthorizeSign; provisioner is not initialized");
  auto authorized = authorizeToken(token, ctl->Audiences->Sign);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "jwk.AuthorizeSign");
  // A reference, so the default names set below reach the template data, the common name list and
  // the SANs validator alike.
  jwtPayload& claims = *authorized;
  // A token without names certifies its subject.
  if (claims.SANs.empty()) claims.SANs = {claims.Claims.subject};

  x509util::TemplateData data = tokenX509TemplateData(claims.Claims.subject, claims.SANs, token);

  // data is passed by pointer, and the webhook controller further down copies it after this call,
  // so it sees whatever the call puts there.
  auto templateOptions = CustomTemplateOptions(Options ? &*Options : nullptr, &data,
                                               std::string(x509util::DefaultLeafTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "jwk.AuthorizeSign");

  // The first option identifies the provisioner. When the token carries RA details, it is wrapped
  // together with them.
  std::shared_ptr<Interface> self = selfOption(this);
  if (claims.Klev && claims.Klev->RA)
    self = std::make_shared<raProvisioner>(self, *claims.Klev->RA);

  auto extension = newProvisionerExtensionOption(provisioner::Type::JWK, Name, KeyID());
  extension->WithControllerOptions(*ctl);

  // Common names the request may use. Subject "a" with SANs "b" and "c" gives a, b, c; a token
  // without SANs gives its subject twice.
  std::vector<std::string> names{claims.Claims.subject};
  names.insert(names.end(), claims.SANs.begin(), claims.SANs.end());
  const auto& policy = ctl->GetPolicy();
  // A token without a confirmation claim yields an empty fingerprint, and a missing policy yields
  // a null name policy. names is moved from here, so it can't be used afterwards.
  std::vector<SignOptionPtr> out{
      self,
      *templateOptions,
      extension,
      std::make_shared<profileDefaultDuration>(ctl->Claimer->DefaultTLSCertDuration()),
      std::make_shared<csrFingerprintValidator>(
          claims.Confirmation ? claims.Confirmation->Fingerprint : std::string()),
      std::make_shared<commonNameSliceValidator>(std::move(names)),
      std::make_shared<defaultPublicKeyValidator>(),
      newDefaultSANsValidator(ctx, claims.SANs),
      newValidityValidator(ctl->Claimer->MinTLSCertDuration(), ctl->Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(policy ? policy->getX509() : nullptr),
      newWebhookController(*ctl, std::make_shared<x509util::TemplateData>(data), kWebhookX509),
  };
  return out;
}

// The SSH CA switch is tested before the token, so a disabled CA refuses even a valid one.
base::Result<std::vector<SignOptionPtr>> JWK::AuthorizeSSHSign(const base::Context&,
                                                               const std::string& token) {
  if (!ctl) return errs::InternalServer("jwk.AuthorizeSSHSign; provisioner is not initialized");
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("jwk.AuthorizeSSHSign; sshCA is disabled for jwk provisioner '%s'",
                              Name);
  auto authorized = authorizeToken(token, ctl->Audiences->SSHSign);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "jwk.AuthorizeSSHSign");
  jwtPayload& claims = *authorized;
  // A matching audience is not enough: the token must also carry SSH options, because the
  // certificate is described by them.
  if (!claims.Klev || !claims.Klev->SSH)
    return errs::Unauthorized("jwk.AuthorizeSSHSign; jwk token must be an SSH provisioning token");
  SignSSHOptions& opts = *claims.Klev->SSH;

  std::vector<SignOptionPtr> out;
  out.push_back(std::make_shared<sshCertOptionsValidator>(opts));

  uint32_t certType = 0;
  KLEV_ASSIGN_OR_RETURN(sshutil::TemplateData data,
                        tokenSSHTemplateData(opts, claims.Claims.subject, token, certType));

  auto templateOptions = CustomSSHTemplateOptions(Options ? &*Options : nullptr, &data,
                                                  std::string(sshutil::DefaultTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "jwk.AuthorizeSSHSign");
  out.push_back(*templateOptions);

  // Modifiers for the validity the token asks for, computed against the current time. They enter
  // the list ahead of sshDefaultDuration.
  KLEV_ASSIGN_OR_RETURN(auto modifiers, sshValidityModifiers(opts, Now()));
  out.insert(out.end(), modifiers.begin(), modifiers.end());

  const auto& policy = ctl->GetPolicy();
  out.push_back(selfOption(this));
  out.push_back(std::make_shared<sshDefaultDuration>(*ctl->Claimer));
  out.push_back(std::make_shared<sshDefaultPublicKeyValidator>());
  out.push_back(std::make_shared<sshCertValidityValidator>(*ctl->Claimer));
  out.push_back(std::make_shared<sshCertDefaultValidator>());
  out.push_back(newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr,
                                          policy ? policy->getSSHUser() : nullptr));
  // The webhook controller takes X.509 template data, so the SSH data is rewrapped from its
  // underlying value.
  out.push_back(newWebhookController(
      *ctl, std::make_shared<x509util::TemplateData>(data.value()), kWebhookSSH));
  return out;
}

// Type and name are written even when empty and a missing key becomes null, while an empty
// encryptedKey is left out. ID and ctl are not part of the JSON.
base::Result<JSON> JWK::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  KLEV_TRY(PutKey(j, Key));
  kindjson::PutString(j, "encryptedKey", EncryptedKey, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

// Reads into a fresh object, so an error returns with this one unchanged and fields absent from
// the JSON fall back to their defaults rather than keeping old values.
base::Error JWK::UnmarshalJSON(const JSON& j) {
  JWK out;
  KLEV_TRY(kindjson::Reader(j, "JWK")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Custom("key", [&](const JSON& v) { return ReadKey(v, out.Key); })
               .String("encryptedKey", out.EncryptedKey)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  // ID and ctl don't come from the JSON; without these moves the assignment of the whole object
  // would clear them. They wait until reading has succeeded, as moving earlier would lose them on
  // an error.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
