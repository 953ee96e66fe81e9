/*
 * Accepts OpenID Connect ID tokens and turns them into the options for signing X.509 and SSH
 * certificates. Init has to succeed first: it fetches the provider's discovery document, keeps the
 * issuer from it and builds the key store for the provider's signing keys. Signing and revoking
 * then go through authorizeToken, which finds a key that verifies the token and applies the claim
 * rules of ValidatePayload. Its verified payload decides the names in the certificate and, through
 * IsAdmin, which template and checks apply. Renewal needs no token and is left to the controller.
 */
#include "certificates/authority/provisioner/oidc.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509/url.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";

// The size test has to come first: with a longer suffix the subtraction would wrap around and
// substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A host and a port as a listener address needs them ("host:port",
// "[v6]:port", ":port").
base::Error SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    return base::Errorf("address %s: %s", std::string(addr), why);
  };
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" is refused here as well, since its last character is not "]". The host therefore
    // has at least two characters when the brackets are cut off below.
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address needs brackets: "::1:443" would leave the host "::1", where it is unclear
    // which colon starts the port.
    return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return fail("unexpected ']' in address");
  // Only the shape is checked. The host may be empty, as in ":443", and the port text is not
  // parsed as a number.
  return {};
}

// A missing key and a null both leave out as it is, while any other type is an error, with no
// conversion. Values are appended one by one, so after an error out may hold the elements read
// before it.
base::Error ReadStrings(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array())
    return base::Errorf("cannot decode JSON %s into \"%s\"", it->type_name(), key);
  for (const auto& v : *it) {
    if (!v.is_string())
      return base::Errorf("cannot decode JSON %s into \"%s\"", v.type_name(), key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

base::Error ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::Errorf("cannot decode JSON %s into \"%s\"", it->type_name(), key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

// The text is parsed twice: jose reads the registered claims such as issuer, audience and expiry,
// and the code below reads the OpenID ones. No signature is involved, so the result deserves only
// as much trust as the bytes passed in.
base::Result<openIDPayload> parseOpenIDPayload(std::string_view payload) {
  KLEV_ASSIGN_OR_RETURN(jose::Claims claims, jose::ParseClaims(payload));
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(payload, {.invalid = "invalid token payload"}));
  if (!j.is_object()) return base::New("invalid token payload");
  openIDPayload p;
  p.Claims = std::move(claims);
  KLEV_TRY(ReadString(j, "at_hash", p.AtHash));
  KLEV_TRY(ReadString(j, "azp", p.AuthorizedParty));
  KLEV_TRY(ReadString(j, "email", p.Email));
  // A missing or null claim leaves EmailVerified unset, which verifiedEmail treats differently
  // from an explicit false. The string "true" is an error, not a boolean.
  if (auto it = j.find("email_verified"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return base::Errorf("cannot decode JSON %s into \"email_verified\"", it->type_name());
    p.EmailVerified = it->get<bool>();
  }
  KLEV_TRY(ReadString(j, "hd", p.Hd));
  KLEV_TRY(ReadString(j, "nonce", p.Nonce));
  KLEV_TRY(ReadStrings(j, "groups", p.Groups));
  return p;
}

// An address counts as verified unless the provider says false explicitly, so an absent claim
// passes. The result is a reference, which is why the empty case returns a static string and not a
// temporary. The other case refers to the payload and must not outlive it.
const std::string& openIDPayload::verifiedEmail() const {
  static const std::string kNone;
  return EmailVerified.value_or(true) ? Email : kNone;
}

bool openIDPayload::IsAdmin(const std::vector<std::string>& admins) const {
  // Without the test for an empty address, an empty entry in admins would match every token that
  // has no verified email.
  if (const std::string& email = verifiedEmail(); !email.empty()) {
    std::string mine = sanitizeEmail(email);
    for (const std::string& a : admins)
      if (sanitizeEmail(a) == mine) return true;
  }
  for (const std::string& g : Groups)
    for (const std::string& a : admins)
      if (g == a) return true;
  return false;
}

base::Error openIDPayload::Validate(const jose::Expected& e) const {
  return ValidateWithLeeway(e, jose::kDefaultLeeway);
}
base::Error openIDPayload::ValidateWithLeeway(const jose::Expected& e,
                                              std::chrono::seconds leeway) const {
  return jose::Validate(Claims, e, leeway);
}

std::string sanitizeEmail(std::string_view email) {
  size_t at = email.rfind('@');
  if (at == std::string_view::npos) return std::string(email);
  return std::string(email.substr(0, at)) + base::ToLowerASCII(email.substr(at));
}

std::string OIDC::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string OIDC::GetIDForToken() const { return ClientID; }

// Gives the token's nonce as its ID, or an empty string if it has none. The signature is not
// checked here, so the ID alone says nothing about whether the token is genuine.
base::Result<std::string> OIDC::GetTokenID(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return base::Errorf("error parsing token: %w", jws.error());
  auto claims = parseOpenIDPayload(jws->UnsafePayloadWithoutVerification());
  if (!claims.ok()) return base::Errorf("error verifying claims: %w", claims.error());
  return claims->Nonce;
}

// The checks that need no network come first, so an incomplete configuration fails before anything
// is fetched.
base::Error OIDC::Init(const Config& config) {
  if (Type.empty()) return base::New("type cannot be empty");
  if (Name.empty()) return base::New("name cannot be empty");
  if (ClientID.empty()) return base::New("clientID cannot be empty");
  if (ConfigurationEndpoint.empty()) return base::New("configurationEndpoint cannot be empty");
  if (!ListenAddress.empty())
    if (auto err = SplitHostPort(ListenAddress))
      return base::Errorf("error parsing listenAddress: %w", err);
  auto u = x509::URL::Parse(ConfigurationEndpoint);
  if (!u.ok()) return base::Errorf("error parsing %s: %w", ConfigurationEndpoint, u.error());
  // The endpoint may be given as the full discovery address or just as the issuer's. Trailing
  // slashes are dropped before the suffix is added, so the path "/realm/" becomes
  // "/realm/.well-known/openid-configuration" without a double slash.
  if (u->Path.find(kWellKnown) == std::string::npos) {
    std::string path = u->Path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    u->Path = path + std::string(kWellKnown);
  }
  // The controller comes before the fetch because it supplies the HTTP client used for the
  // discovery document and later for the key store.
  KLEV_ASSIGN_OR_RETURN(ctl, NewController(this, Claims, Options ? &*Options : nullptr, config));
  std::shared_ptr<HTTPClient> client = ctl->GetHTTPClient();
  std::string endpoint = u->String();
  openIDConfiguration conf;
  KLEV_TRY(getAndDecode(*client, endpoint, conf));
  if (auto err = conf.Validate()) return base::Errorf("error parsing %s: %w", endpoint, err);
  if (!TenantID.empty()) {
    static constexpr std::string_view kTenant = "{tenantid}";
    // A multi-tenant provider can publish its issuer with a placeholder, while ValidatePayload
    // compares a token's issuer with this text, so the tenant is filled in here. The search
    // resumes after the inserted text, so a tenant ID that itself contained the placeholder could
    // not make the loop endless.
    for (size_t at = conf.Issuer.find(kTenant); at != std::string::npos;
         at = conf.Issuer.find(kTenant, at + TenantID.size()))
      conf.Issuer.replace(at, kTenant.size(), TenantID);
  }
  configuration = conf;
  // The old store is dropped before the new one is made. If that fails, keyStore stays empty and
  // tokens are refused as "not initialized" instead of being checked with keys of an earlier
  // configuration.
  keyStore.reset();
  KLEV_ASSIGN_OR_RETURN(keyStore, newKeyStore(client, configuration.JWKSetURI));
  return {};
}

// Applies the rules to claims that are already parsed and does not look at the signature.
// authorizeToken therefore calls it only after a key has verified the token.
base::Error OIDC::ValidatePayload(const openIDPayload& p) const {
  if (auto err = p.ValidateWithLeeway(
          {.issuer = configuration.Issuer, .any_audience = {ClientID}, .time = Now()},
          jose::kDefaultLeeway))
    return errs::Wrap(401, err, "validatePayload: failed to validate oidc token payload");
  // A token can list several audiences, and azp names the client it was issued to. An absent azp
  // passes, but one that is present has to be this client.
  if (!p.AuthorizedParty.empty() && p.AuthorizedParty != ClientID)
    return errs::Unauthorized("validatePayload: failed to validate oidc token payload: invalid azp");
  // The domain rule concerns tokens that carry an address. Admins are exempt, so an administrator
  // may come from a domain outside the list.
  if (!p.Email.empty() && !Domains.empty() && !p.IsAdmin(Admins)) {
    // An address the provider did not verify belongs to no domain.
    bool found = false;
    if (!p.verifiedEmail().empty()) {
      std::string email = sanitizeEmail(p.Email);
      for (const std::string& d : Domains)
        if (EndsWith(email, "@" + base::ToLowerASCII(d))) found = true;
    }
    if (!found)
      return errs::Unauthorized(
          "validatePayload: failed to validate oidc token payload: email %q is not allowed",
          p.Email);
  }
  // One group in common is enough. Unlike the domain rule, this one makes no exception for admins.
  if (!Groups.empty()) {
    bool found = false;
    for (const std::string& g : Groups)
      for (const std::string& have : p.Groups)
        if (g == have) found = true;
    if (!found)
      return errs::Unauthorized("validatePayload: oidc token payload validation failed: invalid group");
  }
  return {};
}

base::Result<openIDPayload> OIDC::authorizeToken(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "oidc.AuthorizeToken; error parsing oidc token");
  // This early parse only rejects malformed claims before keys are looked up. Its values are not
  // used further; the claims returned come from the verified bytes below.
  auto unverified = parseOpenIDPayload(jws->UnsafePayloadWithoutVerification());
  if (!unverified.ok())
    return errs::Wrap(401, unverified.error(), "oidc.AuthorizeToken; error parsing oidc token claims");
  // Both are tested because Init sets ctl before it contacts the provider, so a failed Init can
  // leave ctl set and keyStore empty.
  if (!keyStore || !ctl) return errs::InternalServer("oidc.AuthorizeToken; provisioner is not initialized");
  // The key ID may lead to more than one key. A key that is unusable or does not verify the
  // signature is skipped, and the next one is tried.
  for (const jose::JSONWebKey& key : keyStore->Get(jws->KeyID())) {
    auto vk = verificationKey(key);
    if (!vk) continue;
    auto payload = jws->Verify(*vk);
    if (!payload.ok()) continue;
    // From here on the token's signature holds, so a failure is final and no other key is tried.
    // The claims are parsed again from the bytes that Verify returned.
    auto claims = parseOpenIDPayload(*payload);
    if (!claims.ok())
      return errs::Wrap(401, claims.error(), "oidc.AuthorizeToken; error parsing oidc token claims");
    if (auto err = ValidatePayload(*claims)) return errs::Wrap(401, err, "oidc.AuthorizeToken");
    return claims;
  }
  return errs::Unauthorized("oidc.AuthorizeToken; cannot validate oidc token");
}

// The certificate itself is the subject of the decision, so the OIDC rules for domains and groups
// are not applied again on renewal.
base::Error OIDC::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("oidc.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Error OIDC::AuthorizeRevoke(const base::Context&, const std::string& token) {
  auto claims = authorizeToken(token);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "oidc.AuthorizeRevoke");
  // Revoking is reserved for admins. A valid token of an ordinary user is not enough, even for a
  // certificate issued to that user.
  if (!claims->IsAdmin(Admins))
    return errs::Unauthorized("oidc.AuthorizeRevoke; cannot revoke with non-admin oidc token");
  return {};
}

base::Error OIDC::AuthorizeSSHRevoke(const base::Context&, const std::string& token) {
  auto claims = authorizeToken(token);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "oidc.AuthorizeSSHRevoke");
  if (!claims->IsAdmin(Admins))
    return errs::Unauthorized("oidc.AuthorizeSSHRevoke; cannot revoke with non-admin oidc token");
  return {};
}

base::Result<std::vector<SignOptionPtr>> OIDC::AuthorizeSign(const base::Context&,
                                                             const std::string& token) {
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "oidc.AuthorizeSign");
  const openIDPayload& claims = *authorized;

  std::vector<std::string> sans;
  // Only a verified address becomes a SAN. Without one the certificate can still be identified by
  // the issuer URI added below.
  if (const std::string& email = claims.verifiedEmail(); !email.empty()) sans.push_back(email);
  // A subject is unique only within its issuer, so the two are joined into one URI with the
  // subject as the fragment: subject 42 gives the issuer followed by "#42". An issuer that does
  // not parse or has no scheme adds no SAN.
  if (auto iss = x509::URL::Parse(configuration.Issuer); iss.ok() && !iss->Scheme.empty()) {
    iss->Fragment = claims.Claims.subject;
    iss->HasFragment = true;
    sans.push_back(iss->String());
  }

  // The template data is shared because the webhook controller in the returned list receives it
  // too.
  auto data = std::make_shared<x509util::TemplateData>();
  data->SetCommonName(claims.Claims.subject);
  data->SetSANs(sans);
  // The name says unverified, but authorizeToken has accepted this same token above, so the
  // templates see claims that were checked.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data->SetToken(std::move(tok));

  // Admins and ordinary users differ in the fallback template: an admin's is based on the
  // certificate request, the other is the default leaf.
  std::string fallback(claims.IsAdmin(Admins) ? x509util::CertificateRequestTemplate
                                              : x509util::DefaultLeafTemplate);
  auto templateOptions = CustomTemplateOptions(Options ? &*Options : nullptr, data.get(), fallback);
  if (!templateOptions.ok()) return errs::Wrap(500, templateOptions.error(), "oidc.AuthorizeSign");

  auto extension = newProvisionerExtensionOption(provisioner::Type::OIDC, Name, ClientID);
  // ctl can be dereferenced without a test of its own, since authorizeToken succeeds only when it
  // is set.
  extension->WithControllerOptions(*ctl);
  // The policy may be null, in which case the name validator is given a null pointer.
  const auto& policy = ctl->GetPolicy();
  return std::vector<SignOptionPtr>{
      selfOption(this),
      *templateOptions,
      extension,
      std::make_shared<profileDefaultDuration>(ctl->Claimer->DefaultTLSCertDuration()),
      std::make_shared<defaultPublicKeyValidator>(),
      newValidityValidator(ctl->Claimer->MinTLSCertDuration(), ctl->Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(policy ? policy->getX509() : nullptr),
      newWebhookController(*ctl, data, kWebhookX509),
  };
}

base::Result<std::vector<SignOptionPtr>> OIDC::AuthorizeSSHSign(const base::Context& ctx,
                                                                const std::string& token) {
  // This test cannot be left to authorizeToken, because the next check already reads ctl->Claimer.
  if (!ctl) return errs::InternalServer("oidc.AuthorizeSSHSign; provisioner is not initialized");
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("oidc.AuthorizeSSHSign; sshCA is disabled for oidc provisioner '%s'",
                              Name);
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "oidc.AuthorizeSSHSign");
  const openIDPayload& claims = *authorized;
  // The subject is required even if an address is present. It becomes the key ID when no verified
  // address is available, and an empty one would leave the certificate without an identity.
  if (claims.Claims.subject.empty())
    return errs::Unauthorized(
        "oidc.AuthorizeSSHSign: failed to validate oidc token payload: subject not found");

  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(kSSHUserCert));
  if (const std::string& email = claims.verifiedEmail(); !email.empty()) {
    // The controller maps the address to the user names that become the certificate's principals
    // and to any extra permissions.
    auto identity = ctl->GetIdentity(ctx, email);
    if (!identity.ok()) return errs::Wrap(500, identity.error(), "oidc.AuthorizeSSHSign");
    // The defaults go in first, so an extension of the identity with the same name replaces the
    // default and the others are added to it.
    std::map<std::string, std::string> extensions = userExtensions();
    for (const auto& [k, v] : identity->Permissions.Extensions) extensions[k] = v;
    data.SetKeyID(email);
    data.SetPrincipals(identity->Usernames);
    data.SetExtensions(std::move(extensions));
    if (!identity->Permissions.CriticalOptions.empty())
      data.SetCriticalOptions(identity->Permissions.CriticalOptions);
  } else {
    data.SetKeyID(claims.Claims.subject);
    // Without a verified address there is no basis for deriving user names, so the template data
    // starts with no principals.
    data.SetPrincipals({});
    data.SetExtensions(userExtensions());
  }
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));

  bool admin = claims.IsAdmin(Admins);
  std::string fallback(admin ? sshutil::DefaultAdminTemplate : sshutil::DefaultTemplate);
  auto templateOptions = CustomSSHTemplateOptions(Options ? &*Options : nullptr, &data, fallback);
  if (!templateOptions.ok())
    return errs::Wrap(500, templateOptions.error(), "oidc.AuthorizeSSHSign");

  SignOptionPtr typeCheck;
  // Only a non-admin is tied to a fixed certificate type, "user". The check for admins is built
  // without naming a type.
  if (admin) {
    typeCheck = std::make_shared<sshCertOptionsRequireValidator>(true, true, true);
  } else {
    SignSSHOptions want;
    want.CertType = "user";
    typeCheck = std::make_shared<sshCertOptionsValidator>(std::move(want));
  }
  const auto& policy = ctl->GetPolicy();
  // The template data is a local object here, so the webhook controller gets a new shared object
  // made from its value, where AuthorizeSign shares the original.
  return std::vector<SignOptionPtr>{
      *templateOptions,
      typeCheck,
      selfOption(this),
      std::make_shared<sshDefaultDuration>(*ctl->Claimer),
      std::make_shared<sshDefaultPublicKeyValidator>(),
      std::make_shared<sshCertValidityValidator>(*ctl->Claimer),
      std::make_shared<sshCertDefaultValidator>(),
      newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr,
                                policy ? policy->getSSHUser() : nullptr),
      newWebhookController(*ctl, std::make_shared<x509util::TemplateData>(data.value()), kWebhookSSH),
  };
}

// Fields with kWrite appear even when empty, and those with kOmit only when they have a value.
// clientSecret is among those written, so the output has to be handled as confidential. ID and the
// state built by Init are not part of it.
base::Result<JSON> OIDC::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutString(j, "clientID", ClientID, Empty::kWrite);
  kindjson::PutString(j, "clientSecret", ClientSecret, Empty::kWrite);
  kindjson::PutString(j, "configurationEndpoint", ConfigurationEndpoint, Empty::kWrite);
  kindjson::PutString(j, "tenantID", TenantID, Empty::kOmit);
  kindjson::PutStrings(j, "admins", Admins, Empty::kOmit);
  kindjson::PutStrings(j, "domains", Domains, Empty::kOmit);
  kindjson::PutStrings(j, "groups", Groups, Empty::kOmit);
  kindjson::PutString(j, "listenAddress", ListenAddress, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  kindjson::PutStrings(j, "scopes", Scopes, Empty::kOmit);
  kindjson::PutStrings(j, "authParams", AuthParams, Empty::kOmit);
  return j;
}

// Everything is read into a fresh object first, so a failed read leaves this one unchanged. A key
// missing from the JSON resets its field to the default and does not keep the old value.
base::Error OIDC::UnmarshalJSON(const JSON& j) {
  OIDC out;
  KLEV_TRY(kindjson::Reader(j, "OIDC")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .String("clientID", out.ClientID)
               .String("clientSecret", out.ClientSecret)
               .String("configurationEndpoint", out.ConfigurationEndpoint)
               .String("tenantID", out.TenantID)
               .Strings("admins", out.Admins)
               .Strings("domains", out.Domains)
               .Strings("groups", out.Groups)
               .String("listenAddress", out.ListenAddress)
               .Claims(out.Claims)
               .Options(out.Options)
               .Strings("scopes", out.Scopes)
               .Strings("authParams", out.AuthParams)
               .Done());
  // The members are moved one at a time so that ID and the controller, configuration and key store
  // from Init stay in place. They still reflect the earlier settings until Init runs again.
  Type = std::move(out.Type);
  Name = std::move(out.Name);
  ClientID = std::move(out.ClientID);
  ClientSecret = std::move(out.ClientSecret);
  ConfigurationEndpoint = std::move(out.ConfigurationEndpoint);
  TenantID = std::move(out.TenantID);
  Admins = std::move(out.Admins);
  Domains = std::move(out.Domains);
  Groups = std::move(out.Groups);
  ListenAddress = std::move(out.ListenAddress);
  Claims = std::move(out.Claims);
  Options = std::move(out.Options);
  Scopes = std::move(out.Scopes);
  AuthParams = std::move(out.AuthParams);
  return {};
}

}  // namespace klev::provisioner
