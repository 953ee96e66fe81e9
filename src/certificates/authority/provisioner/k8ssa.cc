/*
 * Turns Kubernetes service-account tokens into the options that shape and check X.509 and SSH
 * certificates. Init has to succeed first: it parses the PEM keys and builds the controller, and
 * the authorising operations answer with an internal error while ctl is null. Revocation and both
 * kinds of signing pass their token through authorizeToken, which verifies it against pubKeys,
 * decodes the payload with ParseK8sSAPayload and checks issuer, times and subject. The signing
 * methods then put the service account's name in template data and return an ordered list of
 * options.
 */
#include "certificates/authority/provisioner/k8ssa.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

// An absent or null member is no error and leaves out as it was, so the caller's empty string
// stands for "not given". Only a value of another type fails: 7 under the service-account name
// makes the whole payload invalid.
base::Error ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("jwt: invalid claims: \"%s\" is not a text", key);
  out = it->get<std::string>();
  return {};
}

// The Go spelling of a parsed key's type, as %T prints it.
std::string KeyTypeName(const keyutil::Key& key) {
  // Types for which keys::TypeName has no name fall back to the general interface name, so the
  // error text is never blank.
  auto family = [](keys::KeyType t, bool priv) -> std::string {
    std::string_view name = keys::TypeName(t, priv);
    if (name.empty()) return priv ? "crypto.Signer" : "crypto.PublicKey";
    return std::string(name);
  };
  // The variant can hold a null signer, so the pointer is tested before Public() is called on it.
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key))
    return *s ? family((*s)->Public().Type(), true) : "crypto.Signer";
  if (auto* p = std::get_if<keys::PublicKey>(&key)) return family(p->Type(), false);
  if (std::holds_alternative<x25519::PublicKey>(key)) return "x25519.PublicKey";
  if (std::holds_alternative<mldsa::PublicKey>(key)) return "*mldsa.PublicKey";
  return "[]uint8";
}

}  // namespace

base::Error k8sSAPayload::Validate(const jose::Expected& e) const {
  return jose::Validate(Claims, e, jose::kDefaultLeeway);
}

base::Error k8sSAPayload::ValidateWithLeeway(const jose::Expected& e,
                                             std::chrono::seconds leeway) const {
  return jose::Validate(Claims, e, leeway);
}

base::Result<k8sSAPayload> ParseK8sSAPayload(std::string_view payload) {
  k8sSAPayload out;
  // The payload is read twice: jose takes the registered claims here, then the same text is parsed
  // again for the Kubernetes members.
  KLEV_ASSIGN_OR_RETURN(out.Claims, jose::ParseClaims(payload));
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(payload, {.invalid = "jwt: payload is not a JSON object"}));
  // On a JSON value that is not an object, find() returns end(), so without this check ReadText
  // would take every member as absent and report success.
  if (!j.is_object()) return base::New("jwt: payload is not a JSON object");
  // Slashes and dots belong to one flat member name. It is looked up literally, not walked as a
  // path through nested objects.
  KLEV_TRY(ReadText(j, "kubernetes.io/serviceaccount/namespace", out.Namespace));
  KLEV_TRY(ReadText(j, "kubernetes.io/serviceaccount/secret.name", out.SecretName));
  KLEV_TRY(ReadText(j, "kubernetes.io/serviceaccount/service-account.name",
                    out.ServiceAccountName));
  KLEV_TRY(ReadText(j, "kubernetes.io/serviceaccount/service-account.uid",
                    out.ServiceAccountUID));
  return out;
}

// An ID set on the record wins. Without one, all provisioners of this kind report the same
// identifier.
std::string K8sSA::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string K8sSA::GetIDForToken() const { return "k8ssa/k8sSA-default"; }

base::Result<std::string> K8sSA::GetTokenID(const std::string&) const {
  return base::New("not implemented");
}

// Keys and controller are built in locals and stored only at the end, so a failed Init leaves
// pubKeys and ctl as they were.
base::Error K8sSA::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  if (PubKeys.empty())
    return base::New("K8s Service Account provisioner cannot be initialized without pub keys");
  std::vector<keys::PublicKey> parsed;
  // A view into PubKeys, not a copy. It moves past each decoded block, and PubKeys must not change
  // while the loop runs.
  std::string_view rest(reinterpret_cast<const char*>(PubKeys.data()), PubKeys.size());
  while (true) {
    auto [block, next] = pemutil::Decode(rest);
    // Running out of blocks is the normal end, even when none was found. Text without PEM
    // therefore gives an empty key list and no error here; authorizeToken then refuses each token.
    if (!block) break;
    rest = next;
    // The single block is encoded again so that ParseKey sees just this one and not the blocks
    // after it.
    auto key = pemutil::ParseKey(pemutil::Encode(*block));
    if (!key.ok())
      return base::Errorf("error parsing public key in provisioner '%s': %w", Name, key.error());
    // A private key parses to a signer, so get_if gives null and it is refused like an unsupported
    // public type. One such block fails the whole Init, even after good ones.
    auto* pub = std::get_if<keys::PublicKey>(&*key);
    if (!pub || (pub->Type() != keys::KeyType::kRSA && pub->Type() != keys::KeyType::kECDSA &&
                 pub->Type() != keys::KeyType::kEd25519))
      return base::Errorf("Unexpected public key type %s in provisioner '%s'", KeyTypeName(*key),
                          Name);
    parsed.push_back(*pub);
  }
  KLEV_ASSIGN_OR_RETURN(auto controller,
                        NewController(this, Claims, Options ? &*Options : nullptr, config));
  pubKeys = std::move(parsed);
  ctl = std::move(controller);
  return {};
}

// Runs from cheap to specific: parse the token, find a key that verifies it, check issuer and
// times, then the subject. Every refusal made here carries status 401. The audience list is
// unnamed because it has no effect on the outcome.
base::Result<k8sSAPayload> K8sSA::authorizeToken(const std::string& token,
                                                 const std::vector<std::string>&) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok())
    return errs::Wrap(401, jws.error(), "k8ssa.authorizeToken; error parsing k8sSA token");
  if (pubKeys.empty())
    return errs::Unauthorized(
        "k8ssa.authorizeToken; k8sSA TokenReview API integration not implemented");
  std::optional<k8sSAPayload> claims;
  base::Error last;
  // Keys are tried in PEM order and the first that both verifies the token and yields a readable
  // payload wins. With an RSA key before an EC key, an EC-signed token fails once, sets last, then
  // passes on the second turn and last is ignored. If no key works, only the final key's failure
  // is reported.
  for (const auto& key : pubKeys) {
    auto payload = jws->Verify(key);
    if (!payload.ok()) {
      last = payload.error();
      continue;
    }
    auto parsed = ParseK8sSAPayload(*payload);
    if (!parsed.ok()) {
      last = parsed.error();
      continue;
    }
    claims = std::move(*parsed);
    break;
  }
  if (!claims)
    return errs::Wrap(401, last,
                      "k8ssa.authorizeToken; error validating k8sSA token and extracting claims");
  // The leeway is 60 seconds: a token that expired 30 seconds ago still passes, one that expired
  // 61 seconds ago does not.
  if (auto err = claims->ValidateWithLeeway(
          {.issuer = std::string(kK8sSAIssuer), .time = Now()}, jose::kDefaultLeeway))
    return errs::Wrap(401, err, "k8ssa.authorizeToken; invalid k8sSA token claims");
  // The expectations above name only issuer and time, so an empty subject has to be refused
  // separately.
  if (claims->Claims.subject.empty())
    return errs::Unauthorized("k8ssa.authorizeToken; k8sSA token subject cannot be empty");
  return *std::move(claims);
}

base::Error K8sSA::AuthorizeRevoke(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("k8ssa.AuthorizeRevoke; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->Revoke);
  // The 500 does not replace a status the inner error already has: a refused token still comes out
  // as 401, as the tests expect.
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "k8ssa.AuthorizeRevoke");
  return {};
}

base::Error K8sSA::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("k8ssa.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Result<std::vector<SignOptionPtr>> K8sSA::AuthorizeSign(const base::Context&,
                                                              const std::string& token) {
  // Must come before ctl->Audiences and ctl->Claimer are read below.
  if (!ctl) return errs::InternalServer("k8ssa.AuthorizeSign; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->Sign);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "k8ssa.AuthorizeSign");

  x509util::TemplateData data;
  // This name serves templates that read it. The default template renders the names in the
  // certificate request instead.
  data.SetCommonName(claims->ServiceAccountName);
  // Reads the token's claims without verifying them again, so it has to stay after authorizeToken
  // has accepted this same token.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  // The names are the request's own: the administrator's template.
  auto templateOptions = CustomTemplateOptions(Options ? &*Options : nullptr, &data,
                                               std::string(x509util::CertificateRequestTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "k8ssa.AuthorizeSign");

  auto extension = newProvisionerExtensionOption(provisioner::Type::K8sSA, Name, "");
  extension->WithControllerOptions(*ctl);
  const auto& policy = ctl->GetPolicy();
  // The tests read this list by position, so a new or moved entry changes them too. The webhook
  // controller gets its own copy of the template data, because the list outlives this call.
  std::vector<SignOptionPtr> out{
      selfOption(this),
      *templateOptions,
      extension,
      std::make_shared<profileDefaultDuration>(ctl->Claimer->DefaultTLSCertDuration()),
      std::make_shared<defaultPublicKeyValidator>(),
      newValidityValidator(ctl->Claimer->MinTLSCertDuration(), ctl->Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(policy ? policy->getX509() : nullptr),
      newWebhookController(*ctl, std::make_shared<x509util::TemplateData>(data), kWebhookX509),
  };
  return out;
}

base::Result<std::vector<SignOptionPtr>> K8sSA::AuthorizeSSHSign(const base::Context&,
                                                                 const std::string& token) {
  if (!ctl) return errs::InternalServer("k8ssa.AuthorizeSSHSign; provisioner is not initialized");
  // Decided before the token is looked at, so a disabled SSH CA gives the same answer for any
  // token.
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized(
        "k8ssa.AuthorizeSSHSign; sshCA is disabled for k8sSA provisioner '%s'", Name);
  auto claims = authorizeToken(token, ctl->Audiences->SSHSign);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "k8ssa.AuthorizeSSHSign");

  sshutil::TemplateData data;
  // Describes a host certificate named after the service account. The default template takes type,
  // key id and principals from the request, so these values reach templates and webhooks that read
  // them.
  data.SetType(sshutil::CertType(kSSHHostCert));
  data.SetKeyID(claims->ServiceAccountName);
  data.SetPrincipals({claims->ServiceAccountName});
  data.SetExtensions({});
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  // Type, key id and principals are the request's own.
  auto templateOptions = CustomSSHTemplateOptions(
      Options ? &*Options : nullptr, &data, std::string(sshutil::CertificateRequestTemplate));
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "k8ssa.AuthorizeSSHSign");

  const auto& policy = ctl->GetPolicy();
  // Here the template comes first and the provisioner second, the reverse of AuthorizeSign. The
  // webhook controller takes X.509 template data, so the SSH values are wrapped in that type. A
  // null policy gives null host and user policies.
  std::vector<SignOptionPtr> out{
      *templateOptions,
      selfOption(this),
      std::make_shared<sshCertOptionsRequireValidator>(true, true, true),
      std::make_shared<sshDefaultDuration>(*ctl->Claimer),
      std::make_shared<sshDefaultPublicKeyValidator>(),
      std::make_shared<sshCertValidityValidator>(*ctl->Claimer),
      std::make_shared<sshCertDefaultValidator>(),
      newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr,
                                policy ? policy->getSSHUser() : nullptr),
      newWebhookController(*ctl, std::make_shared<x509util::TemplateData>(data.value()),
                           kWebhookSSH),
  };
  return out;
}

base::Result<JSON> K8sSA::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "publicKeys", PubKeys, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

// Decodes into a fresh record, so a failure leaves this one unchanged. On success ID and ctl are
// carried over because JSON does not hold them. The parsed keys are not, so Init has to run again
// to match the new PubKeys.
base::Error K8sSA::UnmarshalJSON(const JSON& j) {
  K8sSA out;
  KLEV_TRY(kindjson::Reader(j, "K8sSA")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("publicKeys", out.PubKeys)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
