/*
 * Turns an Azure VM's identity token into certificate sign options, and fetches such a token on
 * the VM. On the CA side Init comes first: it loads the OpenID configuration and sets up the key
 * store and controller that authorizeToken depends on. AuthorizeSign and AuthorizeSSHSign then
 * hold the verified identity against the record's lists and build options around the VM name. On
 * the VM, GetIdentityToken works without Init and asks the metadata service for the cloud
 * environment, then for a token meant for that environment's resource.
 */
#include "certificates/authority/provisioner/azure.h"

#include "base/format.h"
#include <re2/re2.h>

#include <algorithm>

#include "certificates/authority/provisioner/cloudsign.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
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

// An exact, case-sensitive match. An empty list contains nothing, so callers that read an empty
// list as "no limit" must test for that first.
bool Listed(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// An explicit ID wins; otherwise the tenant id stands in for it.
std::string Azure::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string Azure::GetIDForToken() const { return TenantID; }

// Reads the claims without verifying the signature, so the result tells tokens apart but proves
// nothing about them. Verification is the job of authorizeToken.
base::Result<std::string> Azure::GetTokenID(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return base::Errorf("error parsing token: %w", jws.error());
  auto claims = decodeCloudPayload<azurePayload>(jws->UnsafePayloadWithoutVerification());
  if (!claims.ok()) return base::Errorf("error verifying claims: %w", claims.error());
  // Signals through an error value that reuse is permitted. It comes after the decoding, so a
  // malformed token still gets its own error.
  if (DisableTrustOnFirstUse) return ErrAllowTokenReuse;
  // Hashes the resource id alone, so every token of one VM gives the same id. A caller that
  // refuses repeated ids thereby allows one use per VM.
  return sha256Hex(claims->XMSMirID);
}

// Checks the local fields before going to the network, then depends on the discovery URL
// answering. An error there makes Init fail.
base::Error Azure::Init(const Config& cfg) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  if (TenantID.empty()) return base::New("provisioner tenantId cannot be empty");
  // The default is stored in the record itself, so MarshalJSON writes an "audience" after Init
  // even when none was configured.
  if (Audience.empty()) Audience = azureEnvironments().at("AzurePublicCloud");
  // A configuration that is already set is kept, along with its discovery URL.
  if (!config) config = newAzureConfig(TenantID);
  std::shared_ptr<HTTPClient> client = NewDefaultHTTPClient();
  openIDConfiguration conf;
  KLEV_TRY(getAndDecode(*client, config->oidcDiscoveryURL, conf));
  if (auto err = conf.Validate())
    return base::Errorf("error parsing %s: %w", config->oidcDiscoveryURL, err);
  oidcConfig = conf;
  // Drops the old store before building the new one. If that fails the pointer stays empty, and
  // authorizeToken answers "not initialized" instead of using keys from an earlier Init.
  keyStore.reset();
  KLEV_ASSIGN_OR_RETURN(keyStore, newKeyStore(client, oidcConfig.JWKSetURI));
  KLEV_ASSIGN_OR_RETURN(ctl, NewController(this, Claims, Options ? &*Options : nullptr, cfg));
  return {};
}

// Tries the keys stored under the token's key id and checks the claims, tenant and resource id
// with the first one that verifies. Refused tokens give 401; a record without Init gives an
// internal error.
base::Result<azureIdentity> Azure::authorizeToken(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "azure.authorizeToken; error parsing azure token");
  if (!jws->Header().is_object() || jws->Header().empty())
    return errs::Unauthorized("azure.authorizeToken; azure token missing header");
  if (!keyStore || !ctl)
    return errs::InternalServer("azure.authorizeToken; provisioner is not initialized");
  for (const jose::JSONWebKey& key : keyStore->Get(jws->KeyID())) {
    auto vk = verificationKey(key);
    // A key that cannot be used, does not verify or yields an undecodable payload is passed over,
    // because another key may share the same id.
    if (!vk) continue;
    auto verified = jws->Verify(*vk);
    if (!verified.ok()) continue;
    auto payload = decodeCloudPayload<azurePayload>(*verified);
    if (!payload.ok()) continue;
    // This key decides: no later key is tried.
    if (auto err = validateCloudClaims(payload->Claims, oidcConfig.Issuer, Now(), Audience))
      return errs::Wrap(401, err, "azure.authorizeToken; failed to validate azure token payload");
    // The tenant claim has to equal the record's tenant, in addition to the issuer and audience
    // checked just before.
    if (payload->TenantID != TenantID)
      return errs::Unauthorized(
          "azure.authorizeToken; azure token validation failed - invalid tenant id claim (tid)");
    std::string subscription, group, type, name;
    // The whole resource id must match, and its captures supply the identity. An id ending in
    // /virtualMachines/vm1, under subscription s1 and resource group rg1, gives s1, rg1 and vm1.
    // The resource type is matched but not kept.
    if (!RE2::FullMatch(payload->XMSMirID, azureResourceIDRegexp(), &subscription, &group, &type,
                        &name))
      return errs::Unauthorized("azure.authorizeToken; error parsing xms_mirid claim - %s",
                                payload->XMSMirID);
    azureIdentity id;
    // Copied before the next statement moves the payload away; swapping the two would read a
    // moved-from string.
    id.objectID = payload->ObjectID;
    id.payload = std::move(*payload);
    id.name = std::move(name);
    id.resourceGroup = std::move(group);
    id.subscriptionID = std::move(subscription);
    return id;
  }
  // Reached when no key has the token's key id, or when none of those found could verify and
  // decode it.
  return errs::Unauthorized("azure.authorizeToken; cannot validate azure token");
}

namespace {

// An empty list sets no limit, and the lists that are filled must all agree. With group rg1 and
// subscription s1 configured, a VM in rg1 of another subscription is refused.
base::Error CheckRestrictions(const Azure& p, const azureIdentity& id) {
  if (!p.ResourceGroups.empty() && !Listed(p.ResourceGroups, id.resourceGroup))
    return errs::Unauthorized(
        "azure.AuthorizeSign; azure token validation failed - invalid resource group");
  if (!p.SubscriptionIDs.empty() && !Listed(p.SubscriptionIDs, id.subscriptionID))
    return errs::Unauthorized(
        "azure.AuthorizeSign; azure token validation failed - invalid subscription id");
  if (!p.ObjectIDs.empty() && !Listed(p.ObjectIDs, id.objectID))
    return errs::Unauthorized(
        "azure.AuthorizeSign; azure token validation failed - invalid identity object id");
  return {};
}

}  // namespace

base::Error Azure::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("azure.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

// The order is authorise, restrict, then build. The later use of *ctl is covered by
// authorizeToken, which has already refused a record without a controller.
base::Result<std::vector<SignOptionPtr>> Azure::AuthorizeSign(const base::Context& ctx,
                                                              const std::string& token) {
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "azure.AuthorizeSign");
  const azureIdentity& id = *authorized;
  KLEV_TRY(CheckRestrictions(*this, id));

  auto data = std::make_shared<x509util::TemplateData>();
  data->SetCommonName(id.name);
  // Offers the token's claims to certificate templates. The helper does not verify them, so this
  // must stay behind authorizeToken, which has.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data->SetToken(std::move(tok));

  std::vector<SignOptionPtr> out;
  // Ties the certificate to the VM name: it is the common name and the sole DNS name allowed, and
  // the empty lists leave no address, email or URI to request. Without the flag none of these
  // validators is added.
  if (DisableCustomSANs) {
    out.push_back(std::make_shared<commonNameValidator>(id.name));
    out.push_back(std::make_shared<dnsNamesSubsetValidator>(std::vector<std::string>{id.name}));
    out.push_back(std::make_shared<ipAddressesValidator>(std::vector<x509::IP>{}));
    out.push_back(std::make_shared<emailAddressesValidator>(std::vector<std::string>{}));
    out.push_back(std::make_shared<urisValidator>(ctx, std::vector<x509::URL>{}));
    data->SetSubjectAlternativeNames(x509util::CreateSANs({id.name}));
  }
  return appendCloudSignOptions(std::move(out), selfOption(this), *ctl,
                                Options ? &*Options : nullptr, data,
                                newProvisionerExtensionOption(provisioner::Type::Azure, Name, TenantID),
                                nullptr, id.objectID, "azure.AuthorizeSign");
}

base::Result<std::vector<SignOptionPtr>> Azure::AuthorizeSSHSign(const base::Context&,
                                                                 const std::string& token) {
  // Tested here as well as in authorizeToken, because the next step reads the controller before
  // the token is looked at.
  if (!ctl) return errs::InternalServer("azure.AuthorizeSSHSign; provisioner is not initialized");
  // Refuses before any parsing or key lookup, so with SSH disabled even a garbage token gets this
  // answer.
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("azure.AuthorizeSSHSign; sshCA is disabled for provisioner '%s'",
                              Name);
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "azure.AuthorizeSSHSign");
  const azureIdentity& id = *authorized;
  KLEV_TRY(CheckRestrictions(*this, id));

  SignSSHOptions defaults;
  defaults.CertType = "host";
  std::vector<SignOptionPtr> out;
  // Either the VM name becomes the default principal, or no default is set and a validator goes
  // first that requires the request to supply what is missing.
  if (DisableCustomSANs) {
    defaults.Principals = {id.name};
  } else {
    out.push_back(std::make_shared<sshCertOptionsRequireValidator>(false, false, true));
  }
  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(kSSHHostCert));
  data.SetKeyID(id.name);
  // Set in both modes, so templates see the VM name even when custom principals are allowed.
  data.SetPrincipals({id.name});
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  return appendCloudSSHOptions(std::move(out), selfOption(this), *ctl,
                               Options ? &*Options : nullptr, data, sshutil::DefaultIIDTemplate,
                               std::move(defaults), false, id.objectID, "azure.AuthorizeSSHSign");
}

// Empty values are written out, except the audience, which is left out. Runtime state such as the
// key store, the controller and the cached environment does not appear.
base::Result<JSON> Azure::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutString(j, "tenantID", TenantID, Empty::kWrite);
  kindjson::PutStrings(j, "resourceGroups", ResourceGroups, Empty::kWrite);
  kindjson::PutStrings(j, "subscriptionIDs", SubscriptionIDs, Empty::kWrite);
  kindjson::PutStrings(j, "objectIDs", ObjectIDs, Empty::kWrite);
  kindjson::PutString(j, "audience", Audience, Empty::kOmit);
  kindjson::PutBool(j, "disableCustomSANs", DisableCustomSANs, Empty::kWrite);
  kindjson::PutBool(j, "disableTrustOnFirstUse", DisableTrustOnFirstUse, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error Azure::UnmarshalJSON(const JSON& j) {
  // Decodes into a scratch record, so an error part way leaves this one untouched.
  Azure out;
  KLEV_TRY(kindjson::Reader(j, "Azure")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .String("tenantID", out.TenantID)
               .Strings("resourceGroups", out.ResourceGroups)
               .Strings("subscriptionIDs", out.SubscriptionIDs)
               .Strings("objectIDs", out.ObjectIDs)
               .String("audience", out.Audience)
               .Bool("disableCustomSANs", out.DisableCustomSANs)
               .Bool("disableTrustOnFirstUse", out.DisableTrustOnFirstUse)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  // Moves field by field instead of assigning the whole record, which would also overwrite the
  // configuration, key store and controller held here.
  Type = std::move(out.Type);
  Name = std::move(out.Name);
  TenantID = std::move(out.TenantID);
  ResourceGroups = std::move(out.ResourceGroups);
  SubscriptionIDs = std::move(out.SubscriptionIDs);
  ObjectIDs = std::move(out.ObjectIDs);
  Audience = std::move(out.Audience);
  DisableCustomSANs = out.DisableCustomSANs;
  DisableTrustOnFirstUse = out.DisableTrustOnFirstUse;
  Claims = std::move(out.Claims);
  Options = std::move(out.Options);
  return {};
}

// Returns the remembered environment if there is one and otherwise asks the metadata service. It
// does not store the answer; GetIdentityToken does that.
base::Result<std::string> Azure::getAzureEnvironment() {
  if (!environment.empty()) return environment;
  if (!config) config = newAzureConfig(TenantID);
  httpware::Headers headers;
  // The Azure metadata service rejects requests that lack this header.
  headers["Metadata"] = {"True"};
  // The text format makes the body the bare name, such as AzurePublicCloud, so it can be returned
  // without JSON parsing.
  std::string url = config->instanceComputeURL + "?" +
                    encodeQuery({{"api-version", "2021-02-01"}, {"format", "text"}});
  auto resp = metadataRequest(config->limits, "GET", url, std::move(headers));
  if (!resp.ok())
    return base::Wrap(resp.error(),
                      "error getting azure instance environment, are you in a Azure VM?");
  if (resp->status >= 400)
    return base::Errorf("error getting azure environment: status=%d, response=%s", resp->status,
                        resp->body);
  return std::move(resp->body);
}

// Both parameters are ignored: the token speaks for the VM's own identity, and its audience is the
// cloud's resource, not the CA's URL.
base::Result<std::string> Azure::GetIdentityToken(const std::string&, const std::string&) {
  if (!config) config = newAzureConfig(TenantID);
  // Kept in a local so that the iterator found below and the end it is compared with belong to the
  // same map.
  const auto environments = azureEnvironments();
  std::string resource = environments.at("AzurePublicCloud");

  auto env = getAzureEnvironment();
  // A failure stores the empty string, which getAzureEnvironment treats as unknown, so the next
  // call asks again.
  environment = env.ok() ? *env : std::string();
  if (!env.ok()) return base::Wrap(env.error(), "error getting azure environment");
  // An environment name that is not in the table keeps the public cloud's resource.
  if (auto it = environments.find(environment); it != environments.end()) resource = it->second;

  httpware::Headers headers;
  headers["Metadata"] = {"true"};
  // The resource requested here has to agree with the Audience the CA checks. Init defaults that
  // to the public cloud's entry, so a record for another cloud must name its own.
  std::string url = config->identityTokenURL + "?" +
                    encodeQuery({{"api-version", "2018-02-01"}, {"resource", resource}});
  auto resp = metadataRequest(config->limits, "GET", url, std::move(headers));
  if (!resp.ok())
    return base::Wrap(resp.error(), "error getting identity token, are you in a Azure VM?");
  if (resp->status >= 400)
    return base::Errorf("error getting identity token: status=%d, response=%s", resp->status,
                        resp->body);
  azureIdentityToken token;
  auto parsed = x509util::jsonutil::Parse(resp->body);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "error unmarshaling identity token response");
  if (auto err = provisioner::UnmarshalJSON(*parsed, token))
    return base::Wrap(err, "error unmarshaling identity token response");
  // Returns the access token as received; its signature and claims are checked later by
  // authorizeToken on the CA.
  return token.AccessToken;
}

}  // namespace klev::provisioner
