// The serialized key record: a JSON object that every backend writes and
// reads, and that the toolkit keeps in its key record files.
#include <nlohmann/json.hpp>

#include <cctype>

#include "attest/backend.h"
#include "attest/base64.h"
#include "base/fold.h"

namespace klev::attest {

namespace {

using ordered_json = nlohmann::ordered_json;

// Empty bytes are written as null, not as an empty string. ReadBytes skips a null, so an empty
// field comes back empty.
ordered_json BytesJSON(const Bytes& b) {
  if (b.empty()) return nullptr;
  return Base64Encode(b);
}

// The member of that name, matched exactly first and then without regard
// to letter case, as the record's readers always have.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // nlohmann::json sorts its members by key, so when only inexact spellings are present the first
  // in byte order wins: "NAME" before "name".
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m)
    if (base::EqualFoldASCII(m.key(), name)) return &*m;
  return nullptr;
}

// A missing or null member is no error and leaves out as it was, so the caller's initial value is
// the default. 0 to 255 are accepted; 300, -1 and 2.0 are refused.
base::Error ReadUint8(const nlohmann::json& obj, std::string_view name, uint8_t& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer() && !v->is_number_unsigned())
    return base::Errorf("member %q is not an integer", name);
  // The value is compared in the type it was parsed into. An unsigned number above the int64_t
  // range would otherwise turn negative before the check.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > 255
                              : (v->get<int64_t>() < 0 || v->get<int64_t>() > 255))
    return base::Errorf("member %q: number %s does not fit 8 bits", name, v->dump());
  out = static_cast<uint8_t>(v->get<int64_t>());
  return {};
}

// Like ReadUint8, keeps out unchanged for a missing or null member; it is also untouched when
// decoding fails.
base::Error ReadBytes(const nlohmann::json& obj, std::string_view name, Bytes& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("member %q is not a string", name);
  std::optional<Bytes> b = Base64Decode(v->get<std::string>());
  if (!b) return base::Errorf("member %q is not valid base64", name);
  out = std::move(*b);
  return {};
}

base::Error ReadString(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("member %q is not a string", name);
  out = v->get<std::string>();
  return {};
}

// Unknown members are ignored. On an error the key may be partly filled, which is why
// deserializeKey returns the error and drops the key.
base::Error Decode(std::span<const uint8_t> record, serializedKey& key) {
  // The last argument turns exceptions off, so malformed text gives a discarded value to test for.
  nlohmann::json obj = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (obj.is_discarded()) return base::New("invalid JSON");
  if (!obj.is_object()) return base::New("record is not a JSON object");
  // A record without these members decodes with zeros, and deserializeKey then compares that
  // version with the expected one.
  uint8_t encoding = 0, version = 0;
  KLEV_TRY(ReadUint8(obj, "KeyEncoding", encoding));
  KLEV_TRY(ReadUint8(obj, "TPMVersion", version));
  key.Encoding = static_cast<keyEncoding>(encoding);
  key.TPMVersion = static_cast<attest::TPMVersion>(version);
  KLEV_TRY(ReadBytes(obj, "Public", key.Public));
  KLEV_TRY(ReadBytes(obj, "CreateData", key.CreateData));
  KLEV_TRY(ReadBytes(obj, "CreateAttestation", key.CreateAttestation));
  KLEV_TRY(ReadBytes(obj, "CreateSignature", key.CreateSignature));
  KLEV_TRY(ReadString(obj, "Name", key.Name));
  KLEV_TRY(ReadBytes(obj, "KeyBlob", key.Blob));
  return {};
}

}  // namespace

base::Result<Bytes> serializedKey::Serialize() const {
  // ordered_json keeps the order of insertion, so the assignments below fix the order of the
  // members in the text. Reordering them changes the written record.
  ordered_json obj;
  obj["KeyEncoding"] = static_cast<int>(Encoding);
  obj["TPMVersion"] = static_cast<int>(TPMVersion);
  obj["Public"] = BytesJSON(Public);
  obj["CreateData"] = BytesJSON(CreateData);
  obj["CreateAttestation"] = BytesJSON(CreateAttestation);
  obj["CreateSignature"] = BytesJSON(CreateSignature);
  obj["Name"] = Name;
  obj["KeyBlob"] = BytesJSON(Blob);
  // An indent of -1 writes one compact line. The replace handler puts U+FFFD where Name holds
  // invalid UTF-8, where the default handler would throw.
  std::string text = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

// The version is compared only after the whole record has decoded, so a malformed record reports
// its decoding error even if its version differs too.
base::Result<serializedKey> deserializeKey(std::span<const uint8_t> record,
                                           attest::TPMVersion expected) {
  serializedKey key;
  if (base::Error err = Decode(record, key))
    return base::Errorf("decoding key record JSON: %v", err);
  if (key.TPMVersion != expected)
    return base::Errorf("key for different TPM version: %v", key.TPMVersion);
  return key;
}

}  // namespace klev::attest
