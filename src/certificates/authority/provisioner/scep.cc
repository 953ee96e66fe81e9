#include "certificates/authority/provisioner/scep.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string SCEP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string SCEP::GetIDForToken() const { return "scep/" + Name; }

base::Result<std::string> SCEP::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("scep", "GetTokenID");
}
base::Error SCEP::Init(const Config&) { return kindjson::NotImplemented("scep", "Init"); }

base::Result<JSON> SCEP::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBool(j, "forceCN", ForceCN, Empty::kOmit);
  kindjson::PutString(j, "challenge", ChallengePassword, Empty::kOmit);
  kindjson::PutStrings(j, "capabilities", Capabilities, Empty::kOmit);
  kindjson::PutBool(j, "includeRoot", IncludeRoot, Empty::kOmit);
  kindjson::PutBool(j, "excludeIntermediate", ExcludeIntermediate, Empty::kOmit);
  kindjson::PutInt(j, "minimumPublicKeyLength", MinimumPublicKeyLength, Empty::kOmit);
  kindjson::PutBytes(j, "decrypterCertificate", DecrypterCertificate, Empty::kOmit);
  kindjson::PutBytes(j, "decrypterKeyPEM", DecrypterKeyPEM, Empty::kOmit);
  kindjson::PutString(j, "decrypterKey", DecrypterKeyURI, Empty::kOmit);
  kindjson::PutString(j, "decrypterKeyPassword", DecrypterKeyPassword, Empty::kOmit);
  kindjson::PutInt(j, "encryptionAlgorithmIdentifier", EncryptionAlgorithmIdentifier, Empty::kOmit);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  kindjson::PutClaims(j, Claims);
  return j;
}

base::Error SCEP::UnmarshalJSON(const JSON& j) {
  SCEP out;
  KLEV_TRY(kindjson::Reader(j, "SCEP")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bool("forceCN", out.ForceCN)
               .String("challenge", out.ChallengePassword)
               .Strings("capabilities", out.Capabilities)
               .Bool("includeRoot", out.IncludeRoot)
               .Bool("excludeIntermediate", out.ExcludeIntermediate)
               .Int("minimumPublicKeyLength", out.MinimumPublicKeyLength)
               .Bytes("decrypterCertificate", out.DecrypterCertificate)
               .Bytes("decrypterKeyPEM", out.DecrypterKeyPEM)
               .String("decrypterKey", out.DecrypterKeyURI)
               .String("decrypterKeyPassword", out.DecrypterKeyPassword)
               .Int("encryptionAlgorithmIdentifier", out.EncryptionAlgorithmIdentifier)
               .Options(out.Options)
               .Claims(out.Claims)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
