/*
 * Authorises certificate requests that carry a Google Compute Engine identity token. Init must
 * succeed first: it builds the key store, project validator and controller that authorizeToken
 * relies on. AuthorizeSign and AuthorizeSSHSign both pass the token through authorizeToken and
 * then turn its verified claims into certificate names, template data and sign options. The client
 * side, GetIdentityToken, asks the metadata server for a token whose audience names this
 * provisioner. The JSON methods carry the configured fields but not the state that Init builds.
 */
#include "certificates/authority/provisioner/gcp.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "certificates/authority/provisioner/cloudsign.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/templates.h"
#include "crypto/x509util/utils.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Text that is empty or all whitespace has no first character to keep, and stopping here keeps
  // npos out of the arithmetic below.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string GCP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string GCP::GetIDForToken() const { return "gcp/" + Name; }

// The result is an identifier and no proof of anything, because the payload is read without
// checking the signature. By default it hashes the provisioner name and instance ID, so every
// token of one instance gives the same ID and a caller that records IDs can recognise a second
// use. With DisableTrustOnFirstUse the whole token is hashed instead, so a fresh token from the
// same instance gives a new ID.
base::Result<std::string> GCP::GetTokenID(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return base::Errorf("error parsing token: %w", jws.error());
  if (DisableTrustOnFirstUse) return sha256Hex(token);
  auto claims = decodeCloudPayload<gcpPayload>(jws->UnsafePayloadWithoutVerification());
  if (!claims.ok()) return base::Errorf("error verifying claims: %w", claims.error());
  return sha256Hex("gcp/" + Name + "." + claims->Google.ComputeEngine.InstanceID);
}

base::Error GCP::Init(const Config& cfg) {
  // These test whether the option is present, not whether it is true. Left unset, host
  // certificates are enabled and user certificates disabled; an explicit false for users is kept.
  if (!DisableSSHCAHost) DisableSSHCAHost = false;
  if (!DisableSSHCAUser) DisableSSHCAUser = true;
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  // Zero is accepted and turns off the age check in authorizeToken.
  if (InstanceAge.Value() < base::Duration::zero())
    return base::New("provisioner instanceAge cannot be negative");
  if (!ProjectIDs.empty() && !OrganizationID.empty())
    return base::New("provisioner cannot have both `projectIDs` and `organizationID` set");
  if (!config) config = newGCPConfig();
  // The old store is dropped before the new one is built, so if that fails authorizeToken reports
  // an uninitialised provisioner instead of going on with old keys.
  keyStore.reset();
  KLEV_ASSIGN_OR_RETURN(keyStore, newKeyStore(NewDefaultHTTPClient(), config->CertsURL));
  KLEV_ASSIGN_OR_RETURN(auto validator, gcp::NewOrganizationValidator(ProjectIDs, OrganizationID));
  projectValidator = std::move(validator);
  Config withAudiences = cfg;
  // GetIdentityToken builds its audience from the same "gcp/" and name, so renaming the
  // provisioner changes which tokens pass the audience check.
  withAudiences.Audiences = cfg.Audiences.WithFragment("gcp/" + Name);
  KLEV_ASSIGN_OR_RETURN(ctl, NewController(this, Claims, Options ? &*Options : nullptr, withAudiences));
  return {};
}

// Returns exactly two names, the one without the zone first; AuthorizeSign indexes both. Instance
// "vm" in zone "z" of project "p" gives "vm.c.p." and "vm.z.c.p.", each followed by the configured
// suffix.
std::vector<std::string> GCP::internalDNSNames(const gcpPayload& p) {
  const gcpComputeEnginePayload& ce = p.Google.ComputeEngine;
  std::string suffix = ".c." + ce.ProjectID + "." + GetCloudSettings().GCPInternalDNSSuffix;
  return {ce.InstanceName + suffix, ce.InstanceName + "." + ce.Zone + suffix};
}

// Claims are used only after a key has verified the signature, and they come from the bytes that
// Verify returns. The issuer, time and audience checks come next, then the configured limits on
// service account, project and instance age, and last the fields that the signing methods need to
// be non-empty.
base::Result<gcpPayload> GCP::authorizeToken(const base::Context& ctx,
                                             const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "gcp.authorizeToken; error parsing gcp token");
  if (!jws->Header().is_object() || jws->Header().empty())
    return errs::Unauthorized("gcp.authorizeToken; error parsing gcp token - header is missing");
  // These pointers are filled by Init and dereferenced below.
  if (!keyStore || !ctl || !projectValidator)
    return errs::InternalServer("gcp.authorizeToken; provisioner is not initialized");
  std::optional<gcpPayload> found;
  // Several keys may be returned for one key ID. A key that cannot be used, does not verify or
  // yields an undecodable payload is passed over, and the first that works ends the search.
  for (const jose::JSONWebKey& key : keyStore->Get(jws->KeyID())) {
    auto vk = verificationKey(key);
    if (!vk) continue;
    auto verified = jws->Verify(*vk);
    if (!verified.ok()) continue;
    auto payload = decodeCloudPayload<gcpPayload>(*verified);
    if (!payload.ok()) continue;
    found = std::move(*payload);
    break;
  }
  // A bad signature, an unknown key ID and an undecodable payload all end here with the same
  // message.
  if (!found)
    return errs::Unauthorized(
        "gcp.authorizeToken; failed to validate gcp token payload - cannot find key for kid %s",
        jws->KeyID());
  gcpPayload& p = *found;
  const gcpComputeEnginePayload& ce = p.Google.ComputeEngine;

  // The clock is read once, so the claim times and the instance age are judged against the same
  // instant.
  base::Time now = Now();
  if (auto err = validateCloudClaims(p.Claims, GetCloudSettings().GCPIssuer, now))
    return errs::Wrap(401, err, "gcp.authorizeToken; invalid gcp token payload");
  if (!matchesAudience(p.Claims.Audience, ctl->Audiences->Sign))
    return errs::Unauthorized("gcp.authorizeToken; invalid gcp token - invalid audience claim (aud)");
  // An empty list accepts any service account. Otherwise one entry must equal the subject or the
  // email exactly.
  if (!ServiceAccounts.empty()) {
    bool ok = false;
    for (const std::string& sa : ServiceAccounts)
      if (sa == p.Claims.Subject || sa == p.Email) ok = true;
    if (!ok) return errs::Unauthorized("gcp.authorizeToken; invalid gcp token - invalid subject claim");
  }
  KLEV_TRY(projectValidator->ValidateProject(ctx, ce.ProjectID));
  if (InstanceAge.Value() > base::Duration::zero()) {
    // No creation time counts as the earliest time: too old.
    // A creation time a time cannot hold is refused before it overflows.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    // The bound is 9223372036 - 1 = 9223372035 seconds, which still fits an int64 once multiplied
    // into nanoseconds. It also keeps a real timestamp from ever equaling base::Time::min(), the
    // mark for a missing one.
    if (ce.InstanceCreationTimestamp &&
        (*ce.InstanceCreationTimestamp > kMaxSeconds || *ce.InstanceCreationTimestamp < -kMaxSeconds))
      return errs::Unauthorized(
          "gcp.authorizeToken; token google.compute_engine.instance_creation_timestamp is out of range");
    base::Time created = ce.InstanceCreationTimestamp
                             ? base::Time(std::chrono::seconds(*ce.InstanceCreationTimestamp))
                             : base::Time::min();
    // The missing mark is tested first, because subtracting the earliest time from now would
    // overflow. An instance exactly as old as the limit passes: with one hour allowed, 60 minutes
    // is accepted and 61 is refused.
    if (created == base::Time::min() || now - created > InstanceAge.Value())
      return errs::Unauthorized(
          "gcp.authorizeToken; token google.compute_engine.instance_creation_timestamp is too old");
  }
  // The values checked from here on become the common name, the DNS names and the extension texts.
  // An empty one would still produce a name, such as ".c.p." plus the suffix for a missing
  // instance name.
  if (ce.InstanceID.empty())
    return errs::Unauthorized("gcp.authorizeToken; gcp token google.compute_engine.instance_id cannot be empty");
  if (ce.InstanceName.empty())
    return errs::Unauthorized("gcp.authorizeToken; gcp token google.compute_engine.instance_name cannot be empty");
  if (ce.ProjectID.empty())
    return errs::Unauthorized("gcp.authorizeToken; gcp token google.compute_engine.project_id cannot be empty");
  if (ce.Zone.empty())
    return errs::Unauthorized("gcp.authorizeToken; gcp token google.compute_engine.zone cannot be empty");
  return p;
}

base::Error GCP::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  // The controller exists only after Init, and renewal has no authorizeToken call to catch its
  // absence.
  if (!ctl) return errs::InternalServer("gcp.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Result<std::vector<SignOptionPtr>> GCP::AuthorizeSign(const base::Context& ctx,
                                                            const std::string& token) {
  auto authorized = authorizeToken(ctx, token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "gcp.AuthorizeSign");
  const gcpPayload& p = *authorized;
  const gcpComputeEnginePayload& ce = p.Google.ComputeEngine;

  auto data = std::make_shared<x509util::TemplateData>();
  data->SetCommonName(ce.InstanceName);
  // The token is decoded again without a signature check, which relies on authorizeToken having
  // accepted the same text above. Keep this after that call.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data->SetToken(std::move(tok));

  std::vector<SignOptionPtr> out;
  // The names are pinned to the instance: the common name may be the instance name, its ID or
  // either DNS name, and the template gets the same two DNS names. The IP, email and URI
  // validators get empty lists. Without the flag none of these validators is added here.
  if (DisableCustomSANs) {
    std::vector<std::string> dns = internalDNSNames(p);
    out.push_back(std::make_shared<commonNameSliceValidator>(
        std::vector<std::string>{ce.InstanceName, ce.InstanceID, dns[0], dns[1]}));
    out.push_back(std::make_shared<dnsNamesSubsetValidator>(dns));
    out.push_back(std::make_shared<ipAddressesValidator>(std::vector<x509::IP>{}));
    out.push_back(std::make_shared<emailAddressesValidator>(std::vector<std::string>{}));
    out.push_back(std::make_shared<urisValidator>(ctx, std::vector<x509::URL>{}));
    data->SetSubjectAlternativeNames(x509util::CreateSANs(dns));
  }
  // The last argument is a flat list in which each key is followed by its value.
  auto extension = newProvisionerExtensionOption(
      provisioner::Type::GCP, Name, p.Claims.Subject,
      {"InstanceID", ce.InstanceID, "InstanceName", ce.InstanceName});
  return appendCloudSignOptions(std::move(out), selfOption(this), *ctl,
                                Options ? &*Options : nullptr, data, extension, nullptr,
                                ce.InstanceID, "gcp.AuthorizeSign");
}

// An empty error means that issuing is allowed. The fallbacks repeat the defaults Init sets. A
// type other than "host" or "user" passes this check and is refused later, in AuthorizeSSHSign.
base::Error GCP::isUnauthorizedToIssueSSHCert(std::string_view certType) const {
  if (!ctl) return errs::InternalServer("gcp.AuthorizeSSHSign; provisioner is not initialized");
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("gcp.AuthorizeSSHSign; sshCA is disabled for gcp provisioner '%s'", Name);
  if (certType == "host" && DisableSSHCAHost.value_or(false))
    return errs::Unauthorized("gcp.AuthorizeSSHSign; sshCA for Hosts is disabled for gcp provisioner '%s'",
                              Name);
  if (certType == "user" && DisableSSHCAUser.value_or(true))
    return errs::Unauthorized("gcp.AuthorizeSSHSign; sshCA for Users is disabled for gcp provisioner '%s'",
                              Name);
  return {};
}

gcpSSHOptions GCP::genHostOptions(const gcpPayload& p) const {
  gcpSSHOptions o;
  o.defaults.CertType = "host";
  o.keyID = p.Google.ComputeEngine.InstanceName;
  o.principals = internalDNSNames(p);
  o.certType = kSSHHostCert;
  o.tmpl = sshutil::DefaultIIDTemplate;
  return o;
}

gcpSSHOptions GCP::genUserOptions(const gcpPayload& p) const {
  gcpSSHOptions o;
  o.defaults.CertType = "user";
  o.keyID = p.Email;
  // The prefix turns the subject into a name: subject "123" gives the principal "sa_123". The
  // email is the second principal as well as the key ID.
  o.principals = {"sa_" + p.Claims.Subject, p.Email};
  o.certType = kSSHUserCert;
  o.tmpl = sshutil::DefaultTemplate;
  return o;
}

base::Result<std::vector<SignOptionPtr>> GCP::AuthorizeSSHSign(const base::Context& ctx,
                                                               const std::string& token) {
  const std::string* requested = ctx.Value(certTypeKey);
  // A request that names no type in its context is treated as one for a host certificate.
  std::string certType = requested ? *requested : "host";
  // Runs before the token is examined, so a disabled certificate type is refused without key
  // lookup or signature work.
  KLEV_TRY(isUnauthorizedToIssueSSHCert(certType));
  auto authorized = authorizeToken(ctx, token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "gcp.AuthorizeSSHSign");

  gcpSSHOptions o;
  if (certType == "host") {
    o = genHostOptions(*authorized);
  } else if (certType == "user") {
    o = genUserOptions(*authorized);
  } else {
    return errs::Unauthorized("gcp.AuthorizeSSHSign; invalid requested certType");
  }

  std::vector<SignOptionPtr> out;
  // User certificates always get the principals derived from the token as defaults, and hosts get
  // them only when custom names are disabled. Other hosts get no default principals, and a
  // validator on the requested options is added instead.
  if (o.certType == kSSHUserCert || DisableCustomSANs) {
    o.defaults.Principals = o.principals;
  } else {
    out.push_back(std::make_shared<sshCertOptionsRequireValidator>(false, false, true));
  }
  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(o.certType));
  data.SetKeyID(o.keyID);
  // The template receives the derived principals in both cases, including hosts whose defaults
  // were left empty.
  data.SetPrincipals(o.principals);
  if (o.certType == kSSHUserCert) data.SetExtensions(userExtensions());
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  // Only the defaults member is moved out of o, so the template and key ID passed in the same call
  // remain intact.
  return appendCloudSSHOptions(std::move(out), selfOption(this), *ctl,
                               Options ? &*Options : nullptr, data, o.tmpl, std::move(o.defaults),
                               true, o.keyID, "gcp.AuthorizeSSHSign");
}

// The type, name and plain flags are written even when empty or false, while empty lists and an
// empty organization ID are left out. ID is not written.
base::Result<JSON> GCP::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutStrings(j, "serviceAccounts", ServiceAccounts, Empty::kOmit);
  kindjson::PutStrings(j, "projectIDs", ProjectIDs, Empty::kOmit);
  kindjson::PutString(j, "organizationID", OrganizationID, Empty::kOmit);
  kindjson::PutBool(j, "disableCustomSANs", DisableCustomSANs, Empty::kWrite);
  kindjson::PutBool(j, "disableTrustOnFirstUse", DisableTrustOnFirstUse, Empty::kWrite);
  kindjson::PutOptBool(j, "disableSSHCAUser", DisableSSHCAUser);
  kindjson::PutOptBool(j, "disableSSHCAHost", DisableSSHCAHost);
  kindjson::PutDuration(j, "instanceAge", InstanceAge);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error GCP::UnmarshalJSON(const JSON& j) {
  // Reading goes into a fresh object, so an error leaves this one unchanged and a key absent from
  // the JSON resets its field to the default. ID, the endpoint configuration and the state built
  // by Init are not replaced, so Init has to run again for new settings to reach the controller
  // and project validator.
  GCP out;
  KLEV_TRY(kindjson::Reader(j, "GCP")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Strings("serviceAccounts", out.ServiceAccounts)
               .Strings("projectIDs", out.ProjectIDs)
               .String("organizationID", out.OrganizationID)
               .Bool("disableCustomSANs", out.DisableCustomSANs)
               .Bool("disableTrustOnFirstUse", out.DisableTrustOnFirstUse)
               .OptBool("disableSSHCAUser", out.DisableSSHCAUser)
               .OptBool("disableSSHCAHost", out.DisableSSHCAHost)
               .Duration("instanceAge", out.InstanceAge)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  Type = std::move(out.Type);
  Name = std::move(out.Name);
  ServiceAccounts = std::move(out.ServiceAccounts);
  ProjectIDs = std::move(out.ProjectIDs);
  OrganizationID = std::move(out.OrganizationID);
  DisableCustomSANs = out.DisableCustomSANs;
  DisableTrustOnFirstUse = out.DisableTrustOnFirstUse;
  DisableSSHCAUser = out.DisableSSHCAUser;
  DisableSSHCAHost = out.DisableSSHCAHost;
  InstanceAge = out.InstanceAge;
  Claims = std::move(out.Claims);
  Options = std::move(out.Options);
  return {};
}

std::string GCP::GetIdentityURL(const std::string& audience) {
  // The configuration is created on demand, so a client can ask for a token without calling Init.
  if (!config) config = newGCPConfig();
  return config->IdentityURL + "?" +
         encodeQuery({{"audience", audience}, {"format", "full"}, {"licenses", "FALSE"}});
}

base::Result<std::string> GCP::GetIdentityToken(const std::string&, const std::string& caURL) {
  KLEV_ASSIGN_OR_RETURN(std::string audience, generateSignAudience(caURL, "gcp/" + Name));
  // Has to come before the request below, since this call makes sure that config is set before its
  // limits are read.
  std::string url = GetIdentityURL(audience);
  httpware::Headers headers;
  // The metadata server refuses requests that lack this header.
  headers["Metadata-Flavor"] = {"Google"};
  auto resp = metadataRequest(config->limits, "GET", url, std::move(headers));
  if (!resp.ok())
    return base::Wrap(resp.error(), "error doing identity request, are you in a GCP VM?");
  if (resp->status >= 400)
    return base::Errorf("error on identity request: status=%d, response=%s", resp->status,
                        resp->body);
  // Whitespace around the response body, such as a final newline, would otherwise become part of
  // the token.
  return TrimSpace(resp->body);
}

}  // namespace klev::provisioner
