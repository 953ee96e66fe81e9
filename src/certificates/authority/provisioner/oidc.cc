#include "certificates/authority/provisioner/oidc.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string OIDC::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string OIDC::GetIDForToken() const { return ClientID; }

base::Result<std::string> OIDC::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("oidc", "GetTokenID");
}
base::Error OIDC::Init(const Config&) { return kindjson::NotImplemented("oidc", "Init"); }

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
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
