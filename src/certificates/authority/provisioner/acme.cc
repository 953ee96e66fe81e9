#include "certificates/authority/provisioner/acme.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string ACME::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string ACME::GetIDForToken() const { return "acme/" + Name; }

base::Result<std::string> ACME::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("acme", "GetTokenID");
}
base::Error ACME::Init(const Config&) { return kindjson::NotImplemented("acme", "Init"); }

base::Result<JSON> ACME::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBool(j, "forceCN", ForceCN, Empty::kOmit);
  kindjson::PutString(j, "termsOfService", TermsOfService, Empty::kOmit);
  kindjson::PutString(j, "website", Website, Empty::kOmit);
  kindjson::PutStrings(j, "caaIdentities", CaaIdentities, Empty::kOmit);
  kindjson::PutBool(j, "requireEAB", RequireEAB, Empty::kOmit);
  kindjson::PutStrings(j, "challenges", Challenges, Empty::kOmit);
  kindjson::PutStrings(j, "attestationFormats", AttestationFormats, Empty::kOmit);
  kindjson::PutBytes(j, "attestationRoots", AttestationRoots, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error ACME::UnmarshalJSON(const JSON& j) {
  ACME out;
  KLEV_TRY(kindjson::Reader(j, "ACME")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bool("forceCN", out.ForceCN)
               .String("termsOfService", out.TermsOfService)
               .String("website", out.Website)
               .Strings("caaIdentities", out.CaaIdentities)
               .Bool("requireEAB", out.RequireEAB)
               .Strings("challenges", out.Challenges)
               .Strings("attestationFormats", out.AttestationFormats)
               .Bytes("attestationRoots", out.AttestationRoots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
