#include "certificates/authority/provisioner/gcp.h"

#include "base/format.h"
#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string GCP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string GCP::GetIDForToken() const { return "gcp/" + Name; }

base::Result<std::string> GCP::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("gcp", "GetTokenID");
}
base::Error GCP::Init(const Config&) { return kindjson::NotImplemented("gcp", "Init"); }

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
  if (!config) config = newGCPConfig();
  return config->IdentityURL + "?" +
         encodeQuery({{"audience", audience}, {"format", "full"}, {"licenses", "FALSE"}});
}

base::Result<std::string> GCP::GetIdentityToken(const std::string&, const std::string& caURL) {
  KLEV_ASSIGN_OR_RETURN(std::string audience, generateSignAudience(caURL, "gcp/" + Name));
  std::string url = GetIdentityURL(audience);
  httpware::Headers headers;
  headers["Metadata-Flavor"] = {"Google"};
  auto resp = metadataRequest(config->limits, "GET", url, std::move(headers));
  if (!resp.ok())
    return base::Wrap(resp.error(), "error doing identity request, are you in a GCP VM?");
  if (resp->status >= 400)
    return base::Errorf("error on identity request: status=%d, response=%s", resp->status,
                        resp->body);
  return TrimSpace(resp->body);
}

}  // namespace klev::provisioner
