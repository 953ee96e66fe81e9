/*
 * Builds, reads and writes the form of a SCEP provisioner that can be shown to clients. Masked and
 * UnmarshalJSON share ReadPlain for the open members; Masked then fills the secret fields with the
 * redaction text, while UnmarshalJSON takes them from its input. Both work on a fresh record, so a
 * failure never leaves a half-filled one with the caller. The calls that would authorise something
 * all return one shared error.
 */
#include "certificates/api/models/scep.h"

#include "base/base64.h"
#include "base/error.h"

namespace klev::models {

namespace {

const base::Error kDummy = base::New("dummy implementation");

// The redaction text as plain bytes; MarshalJSON turns it into base64 like any other certificate
// or key material.
Bytes RedactedBytes() { return Bytes(kRedacted.begin(), kRedacted.end()); }

// Reads an optional member of the given kind; absence and null leave the
// target as it is.
base::Error Text(const JSON& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("scep: %s is not a text", key);
  out = it->get<std::string>();
  return {};
}
base::Error Flag(const JSON& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("scep: %s is not a boolean", key);
  out = it->get<bool>();
  return {};
}
// A number with a fraction part is refused, even 2048.0, since JSON holds it as a float.
base::Error Integer(const JSON& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::Errorf("scep: %s is not an integer", key);
  // Values above the signed maximum are held as unsigned, and reading them as int64_t would wrap:
  // 9223372036854775808 would come out negative. The check therefore has to come before the read.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::Errorf("scep: %s is out of range", key);
  out = it->get<int64_t>();
  return {};
}
// An empty text counts as absent and leaves the target alone. Invalid base64 fails before the
// target is touched.
base::Error Blob(const JSON& j, const char* key, Bytes& out) {
  std::string text;
  KLEV_TRY(Text(j, key, text));
  if (text.empty()) return {};
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) return base::Errorf("scep: %s is not base64", key);
  out = std::move(decoded).value();
  return {};
}
base::Error Object(const JSON& j, const char* key, std::optional<JSON>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Errorf("scep: %s is not an object", key);
  out = *it;
  return {};
}

// The members that the masked form shares with the full record.
base::Error ReadPlain(const JSON& j, SCEP& s) {
  if (!j.is_object()) return base::New("scep: not a JSON object");
  KLEV_TRY(Text(j, "type", s.Type));
  KLEV_TRY(Text(j, "name", s.Name));
  KLEV_TRY(Flag(j, "forceCN", s.ForceCN));
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("scep: capabilities is not a list");
    // The list is collected on the side and moved in only once each entry has proved to be a text.
    std::vector<std::string> caps;
    for (const auto& c : *it) {
      if (!c.is_string()) return base::New("scep: capabilities holds a non-text");
      caps.push_back(c.get<std::string>());
    }
    s.Capabilities = std::move(caps);
  }
  KLEV_TRY(Flag(j, "includeRoot", s.IncludeRoot));
  KLEV_TRY(Flag(j, "excludeIntermediate", s.ExcludeIntermediate));
  KLEV_TRY(Integer(j, "minimumPublicKeyLength", s.MinimumPublicKeyLength));
  KLEV_TRY(Integer(j, "encryptionAlgorithmIdentifier", s.EncryptionAlgorithmIdentifier));
  KLEV_TRY(Object(j, "options", s.Options));
  KLEV_TRY(Object(j, "claims", s.Claims));
  return {};
}

}  // namespace

// Does not read the secrets of the full object, so a wrongly typed challenge does not fail here.
// The redaction text is set even where the full object has no such secret, so the output does not
// reveal which ones exist.
base::Result<SCEP> SCEP::Masked(const JSON& full, std::string id) {
  SCEP s;
  KLEV_TRY(ReadPlain(full, s));
  s.ID = std::move(id);
  s.ChallengePassword = std::string(kRedacted);
  s.DecrypterKeyURI = std::string(kRedacted);
  s.DecrypterKeyPassword = std::string(kRedacted);
  s.DecrypterCertificate = RedactedBytes();
  s.DecrypterKeyPEM = RedactedBytes();
  return s;
}

std::string SCEP::GetID() const { return ID.empty() ? "scep/" + Name : ID; }

base::Error SCEP::AuthorizeRenew(const base::Context&, const x509::Certificate&) { return kDummy; }
base::Error SCEP::AuthorizeRevoke(const base::Context&, const std::string&) { return kDummy; }
base::Result<provisioner::SSHRekey> SCEP::AuthorizeSSHRekey(const base::Context&,
                                                            const std::string&) {
  return kDummy;
}
base::Result<sshutil::SSHCertificate> SCEP::AuthorizeSSHRenew(const base::Context&,
                                                              const std::string&) {
  return kDummy;
}
base::Error SCEP::AuthorizeSSHRevoke(const base::Context&, const std::string&) { return kDummy; }
base::Result<std::vector<provisioner::SignOptionPtr>> SCEP::AuthorizeSSHSign(const base::Context&,
                                                                             const std::string&) {
  return kDummy;
}
base::Result<std::vector<provisioner::SignOptionPtr>> SCEP::AuthorizeSign(const base::Context&,
                                                                          const std::string&) {
  return kDummy;
}
base::Result<std::string> SCEP::GetTokenID(const std::string&) const { return kDummy; }
base::Error SCEP::Init(const provisioner::Config&) { return kDummy; }

base::Result<JSON> SCEP::MarshalJSON() const {
  JSON j = JSON::object();
  // The stored type text is written, which may be empty, whereas GetType answers SCEP whatever it
  // holds.
  j["type"] = Type;
  j["name"] = Name;
  j["forceCN"] = ForceCN;
  j["challenge"] = ChallengePassword;
  // An empty list is left out altogether, so a reader cannot tell it from a missing one.
  if (!Capabilities.empty()) j["capabilities"] = Capabilities;
  j["includeRoot"] = IncludeRoot;
  j["excludeIntermediate"] = ExcludeIntermediate;
  j["minimumPublicKeyLength"] = MinimumPublicKeyLength;
  j["decrypterCertificate"] = base::Base64Encode(DecrypterCertificate);
  j["decrypterKeyPEM"] = base::Base64Encode(DecrypterKeyPEM);
  j["decrypterKey"] = DecrypterKeyURI;
  j["decrypterKeyPassword"] = DecrypterKeyPassword;
  j["encryptionAlgorithmIdentifier"] = EncryptionAlgorithmIdentifier;
  if (Options) j["options"] = *Options;
  if (Claims) j["claims"] = *Claims;
  return j;
}

// The ID is not part of the JSON. As the whole record is replaced on success, an ID set earlier is
// cleared, and GetID falls back to the name.
base::Error SCEP::UnmarshalJSON(const JSON& j) {
  SCEP s;
  KLEV_TRY(ReadPlain(j, s));
  KLEV_TRY(Text(j, "challenge", s.ChallengePassword));
  KLEV_TRY(Text(j, "decrypterKey", s.DecrypterKeyURI));
  KLEV_TRY(Text(j, "decrypterKeyPassword", s.DecrypterKeyPassword));
  KLEV_TRY(Blob(j, "decrypterCertificate", s.DecrypterCertificate));
  KLEV_TRY(Blob(j, "decrypterKeyPEM", s.DecrypterKeyPEM));
  *this = std::move(s);
  return {};
}

}  // namespace klev::models
