#include "certificates/authority/provisioner/jwk.h"

#include "certificates/authority/provisioner/kindjson.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

// The key as its JSON web key; null without one.
base::Error PutKey(JSON& j, const std::optional<jose::JSONWebKey>& key) {
  if (!key) {
    j["key"] = nullptr;
    return {};
  }
  KLEV_ASSIGN_OR_RETURN(nlohmann::json k, key->ToJSON());
  j["key"] = JSON::parse(k.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

base::Error ReadKey(const JSON& v, std::optional<jose::JSONWebKey>& out) {
  if (!v.is_object()) return x509util::jsonutil::FieldTypeError(v, "JWK", "key", "jose.JSONWebKey");
  auto plain = nlohmann::json::parse(v.dump(-1, ' ', false, JSON::error_handler_t::replace));
  KLEV_ASSIGN_OR_RETURN(jose::JSONWebKey key, jose::JSONWebKey::FromJSON(plain));
  out = std::move(key);
  return {};
}

}  // namespace

std::string JWK::KeyID() const { return Key ? Key->key_id : std::string(); }

EncryptedKey JWK::GetEncryptedKey() const {
  return {KeyID(), EncryptedKey, !EncryptedKey.empty()};
}

std::string JWK::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string JWK::GetIDForToken() const { return Name + ":" + KeyID(); }

base::Result<std::string> JWK::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("jwk", "GetTokenID");
}
base::Error JWK::Init(const Config&) { return kindjson::NotImplemented("jwk", "Init"); }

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
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
