#include "certificates/authority/provisioner/azure.h"

#include "base/format.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string Azure::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string Azure::GetIDForToken() const { return TenantID; }

base::Result<std::string> Azure::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("azure", "GetTokenID");
}
base::Error Azure::Init(const Config&) { return kindjson::NotImplemented("azure", "Init"); }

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

base::Result<std::string> Azure::getAzureEnvironment() {
  if (!environment.empty()) return environment;
  if (!config) config = newAzureConfig(TenantID);
  httpware::Headers headers;
  headers["Metadata"] = {"True"};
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

base::Result<std::string> Azure::GetIdentityToken(const std::string&, const std::string&) {
  if (!config) config = newAzureConfig(TenantID);
  const auto environments = azureEnvironments();
  std::string resource = environments.at("AzurePublicCloud");

  auto env = getAzureEnvironment();
  environment = env.ok() ? *env : std::string();
  if (!env.ok()) return base::Wrap(env.error(), "error getting azure environment");
  if (auto it = environments.find(environment); it != environments.end()) resource = it->second;

  httpware::Headers headers;
  headers["Metadata"] = {"true"};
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
  return token.AccessToken;
}

}  // namespace klev::provisioner
