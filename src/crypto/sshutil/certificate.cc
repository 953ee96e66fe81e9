/*
 * Converts SSH public keys and certificates between wire bytes, text lines, JSON and the key
 * objects used for cryptography, and signs and verifies certificates. Reading runs from a text
 * line through Base64 to ParseCertificateWire, which splits the fields and rebuilds the plain key.
 * Issuing starts from the JSON model: GetCertificate turns it into an SSHCertificate, SignCert
 * adds nonce, signing key and signature, and Marshal emits the bytes. MarshalToSign defines the
 * signed bytes for both SignCert and Verify, so its field order and the parser's must change
 * together.
 */
#include "crypto/sshutil/certificate.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/demangle.h"
#include "base/format.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "base/strings.h"
#include "crypto/internal/utils/convert/convert.h"
#include "crypto/keys/raw.h"
#include "crypto/sshutil/wire.h"
#include "text/templatefuncs/templatefuncs.h"
#include "text/texttemplate/timelayout.h"

namespace klev::sshutil {

// --- certificate type --------------------------------------------------------

std::string CertType::String() const {
  switch (v_) {
    case kUser:
      return "user";
    case kHost:
      return "host";
    // Any other value has an empty name; MarshalJSON therefore tests the value before it asks for
    // the name.
    default:
      return "";
  }
}

base::Result<std::string> CertType::MarshalJSON() const {
  if (v_ != kUser && v_ != kHost) return base::Errorf("unknown certificate type %d", v_);
  // The two names contain nothing that needs JSON escaping, so plain quotes are enough.
  return "\"" + String() + "\"";
}

base::Result<CertType> CertType::UnmarshalJSON(std::string_view json) {
  auto parsed = base::ParseJSON(json, {.invalid = "invalid character in JSON input"});
  if (!parsed.ok())
    return base::Errorf("error unmarshaling certificate type: %w", parsed.error());
  const nlohmann::json& j = *parsed;
  std::string s;
  if (j.is_string()) {
    s = j.get<std::string>();
  } else if (!j.is_null()) {
    return base::Errorf("error unmarshaling certificate type: %w",
                        base::Errorf("cannot decode JSON %s into a value of type string",
                                     j.is_number() ? "number" : j.type_name()));
  }
  // A JSON null arrives here as an empty string, which is no type name, so null is an error and
  // not an unset type.
  auto t = CertTypeFromString(s);
  if (!t.ok()) return base::Errorf("error unmarshaling '%s' as a certificate type", s);
  return *t;
}

// Letter case is ignored, so "HOST" and "host" are the same, but the error quotes the caller's
// spelling.
base::Result<CertType> CertTypeFromString(std::string_view s) {
  std::string lower(s);
  lower = base::ToLowerASCII(lower);
  if (lower == "host") return CertType(CertType::kHost);
  if (lower == "user") return CertType(CertType::kUser);
  return base::Errorf("unknown certificate type '%s'", s);
}

// --- wire form ---------------------------------------------------------------

namespace {

const base::Error kShortRead = base::New("SSH wire data ends inside a field");

// The shared reader, a field past the end failing with this package's one
// error.
class Reader {
 public:
  // Keeps a view, not a copy: the wire bytes must outlive the reader and the spans it returns.
  // Strings relies on this when it returns spans after its reader is gone.
  explicit Reader(std::span<const uint8_t> b) : r_(b) {}
  bool Empty() const { return r_.Empty(); }
  base::Result<std::span<const uint8_t>> String() { return Checked(r_.String()); }
  base::Result<uint64_t> U64() { return Checked(r_.U64()); }
  base::Result<uint32_t> U32() { return Checked(r_.U32()); }

 private:
  // The read is the argument, so it has already happened when r_.ok() is tested. That is why the
  // state belongs to this very read and v can be dropped if the field ran past the end.
  template <typename T>
  base::Result<T> Checked(T v) {
    if (!r_.ok()) return kShortRead;
    return v;
  }
  WireReader r_;
};

std::string AsText(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// An unsigned big number in SSH mpint form (a leading zero byte when the
// top bit is set).
Bytes MPInt(const BIGNUM* bn) {
  Bytes b(BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  // SSH reads a set top bit as a minus sign. The value 0x80 is thus written as 00 80, while 0x7f
  // stays one byte. Zero has no bytes at all and stays empty.
  if (!b.empty() && (b[0] & 0x80)) b.insert(b.begin(), 0);
  return b;
}

// This and the deleters below let unique_ptr free OpenSSL objects when a function returns early.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Key and signature numbers are never negative, so a first byte of 0x80 or more is refused instead
// of being read as a large positive number.
base::Error CheckMPInt(std::span<const uint8_t> s) {
  if (!s.empty() && (s[0] & 0x80)) return base::New("ssh: negative mpint");
  return {};
}

base::Result<BNPtr> ParseMPInt(std::span<const uint8_t> s) {
  KLEV_TRY(CheckMPInt(s));
  // Reads the bytes as unsigned, so a leading zero byte vanishes and an empty string gives zero.
  BNPtr bn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!bn) return base::New("ssh: invalid mpint");
  return bn;
}

base::Result<keys::PublicKey> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The null tests come first because the later calls use ctx and params. A failure at whichever
  // step ends in one message carrying OpenSSL's own reason.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return base::Errorf("ssh: invalid %s public key: %s", type, keys::OpenSSLError());
  keys::EVPKeyPtr owned(key);
  return keys::PublicKey::FromEVP(key);
}

base::Result<keys::PublicKey> ECKey(std::string_view curve, std::span<const uint8_t> point) {
  // Translates the SSH curve name to the group name passed to the key library; other curves stop
  // here.
  const char* group = curve == "nistp256"   ? "P-256"
                      : curve == "nistp384" ? "P-384"
                      : curve == "nistp521" ? "P-521"
                                            : nullptr;
  if (!group) return base::New("ssh: unsupported curve");
  // 0x04 marks an uncompressed point, the one form taken here. Compressed points, which start with
  // 02 or 03, are refused, and the emptiness test guards the index.
  if (point.empty() || point[0] != 0x04) return base::New("ssh: invalid point");
  auto k = keys::ECPublicKeyFromPoint(group, point);
  if (!k.ok()) return base::New("ssh: invalid point");
  return k;
}

base::Result<keys::PublicKey> Ed25519Key(std::span<const uint8_t> raw) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  // OpenSSL rejects raw Ed25519 keys that are not 32 bytes long, which is why a null result is
  // reported as a size error.
  if (!k) return base::Errorf("invalid size %d for Ed25519 public key", raw.size());
  keys::EVPKeyPtr owned(k);
  return keys::PublicKey::FromEVP(k);
}

// The plain key of a classic wire form whose type string was read.
base::Result<keys::PublicKey> ClassicKey(const std::string& type, Reader& r) {
  if (type == "ssh-rsa") {
    // The wire carries the exponent before the modulus, whereas RSAPublicKeyFromRaw takes the
    // modulus first. Swapping either pair would build a wrong key.
    KLEV_ASSIGN_OR_RETURN(auto e, r.String());
    KLEV_ASSIGN_OR_RETURN(auto n, r.String());
    KLEV_ASSIGN_OR_RETURN(auto ebn, ParseMPInt(e));
    KLEV_ASSIGN_OR_RETURN(auto nbn, ParseMPInt(n));
    auto k = keys::RSAPublicKeyFromRaw(nbn.get(), ebn.get());
    if (!k.ok()) return base::Errorf("ssh: %s", k.error().Message());
    return k;
  }
  if (type == "ssh-dss") {
    // The wire order is p, q, g and the public value, and the names array below follows it index
    // by index.
    std::span<const uint8_t> parts[4];
    for (auto& p : parts) {
      KLEV_ASSIGN_OR_RETURN(p, r.String());
    }
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    const char* names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                           OSSL_PKEY_PARAM_PUB_KEY};
    // The parameter builder stores references to the pushed numbers, so they have to live until
    // FromData has built the parameters. Moving a BNPtr into the vector leaves the number itself
    // where it is.
    std::vector<BNPtr> bns;
    for (int i = 0; i < 4; ++i) {
      KLEV_ASSIGN_OR_RETURN(auto bn, ParseMPInt(parts[i]));
      OSSL_PARAM_BLD_push_BN(bld.get(), names[i], bn.get());
      bns.push_back(std::move(bn));
    }
    return FromData("DSA", bld.get());
  }
  if (type.rfind("ecdsa-sha2-", 0) == 0) {
    KLEV_ASSIGN_OR_RETURN(auto curve, r.String());
    KLEV_ASSIGN_OR_RETURN(auto point, r.String());
    // The curve is named twice, in the type and in its own field. Dropping the 11 characters of
    // "ecdsa-sha2-" from "ecdsa-sha2-nistp256" leaves "nistp256", which must equal the field.
    if (AsText(curve) != type.substr(11)) return base::New("ssh: curve name mismatch");
    return ECKey(AsText(curve), point);
  }
  if (type == "ssh-ed25519") {
    KLEV_ASSIGN_OR_RETURN(auto raw, r.String());
    if (raw.size() != 32) return base::Errorf("invalid size %d for Ed25519 public key", raw.size());
    return Ed25519Key(raw);
  }
  return base::Errorf("ssh: unknown key algorithm: %s", type);
}

// Security keys carry an application string after the usual key fields, so they are handled apart
// from ClassicKey.
constexpr std::string_view kSKEd25519 = "sk-ssh-ed25519@openssh.com";
constexpr std::string_view kSKECDSA = "sk-ecdsa-sha2-nistp256@openssh.com";

// A security-key wire form: exactly n strings.
base::Result<std::vector<std::span<const uint8_t>>> Strings(std::span<const uint8_t> wire, int n) {
  // Reads from the very start, so n includes the type string: 3 for Ed25519 (type, key,
  // application) and 4 for ECDSA (type, curve, point, application).
  Reader r(wire);
  std::vector<std::span<const uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    KLEV_ASSIGN_OR_RETURN(auto s, r.String());
    out.push_back(s);
  }
  // Bytes left over would mean that the same key could have several wire forms.
  if (!r.Empty()) return base::New("ssh: junk at end of data");
  return out;
}

}  // namespace

// Checks a wire key and keeps its bytes unchanged, so that what is later signed, verified or
// printed is exactly what was read. For a security ECDSA key only the number of fields is tested
// here; its point is decoded in CryptoPublicKey.
base::Result<PublicKey> PublicKey::ParseWire(std::span<const uint8_t> wire) {
  Reader r(wire);
  KLEV_ASSIGN_OR_RETURN(auto type_bytes, r.String());
  std::string type = AsText(type_bytes);
  if (type == kSKEd25519) {
    KLEV_ASSIGN_OR_RETURN(auto parts, Strings(wire, 3));
    if (parts[1].size() != 32)
      return base::Errorf("invalid size %d for Ed25519 public key", parts[1].size());
  } else if (type == kSKECDSA) {
    KLEV_TRY(Strings(wire, 4));
  } else {
    // The key object is built only to prove that the fields are valid, then dropped. It also moves
    // r past the key's fields, which the next line depends on.
    KLEV_TRY(ClassicKey(type, r));
    if (!r.Empty()) return base::New("ssh: trailing junk in public key");
  }
  return PublicKey{type, Bytes(wire.begin(), wire.end())};
}

// Takes the second word of a line such as "ssh-ed25519 AAAA... comment". The first word is only
// skipped; the type of the result comes from the decoded bytes, and a comment is ignored.
base::Result<PublicKey> PublicKey::ParseAuthorizedKey(std::string_view line) {
  size_t a = line.find_first_not_of(" \t");
  if (a == std::string_view::npos) return base::New("ssh: no key found");
  line.remove_prefix(a);
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return base::New("ssh: no key found");
  std::string_view rest = line.substr(sp + 1);
  // If only blanks follow, the search gives npos and min turns that into the full length, leaving
  // an empty view instead of removing too much.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t\r\n"));
  KLEV_ASSIGN_OR_RETURN(auto raw, templatefuncs::Base64Decode(b64));
  return ParseWire(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// The reverse of ParseAuthorizedKey, with neither a comment nor a line end.
std::string PublicKey::AuthorizedKey() const {
  return type + " " +
         templatefuncs::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
}

base::Result<keys::PublicKey> CryptoPublicKey(const PublicKey& key) {
  if (key.type == kSKEd25519) {
    KLEV_ASSIGN_OR_RETURN(auto parts, Strings(key.wire, 3));
    // Checked again although ParseWire does so, because a PublicKey can also be filled in
    // directly, without parsing.
    if (parts[1].size() != 32)
      return base::Errorf("invalid size %d for Ed25519 public key", parts[1].size());
    return Ed25519Key(parts[1]);
  }
  if (key.type == kSKECDSA) {
    KLEV_ASSIGN_OR_RETURN(auto parts, Strings(key.wire, 4));
    // Index 2 is the point, after the type and the curve name; the type itself fixes the curve as
    // P-256.
    return ECKey("nistp256", parts[2]);
  }
  Reader r(key.wire);
  KLEV_ASSIGN_OR_RETURN(auto type_bytes, r.String());
  std::string type = AsText(type_bytes);
  // The type field and the type inside the wire bytes must agree, or the fields would be read
  // under a different type than the caller sees.
  if (type != key.type) return base::Errorf("unsupported public key type %s", key.type);
  auto k = ClassicKey(type, r);
  // An unknown algorithm is reworded to match the other overloads; further errors, such as an
  // invalid point, pass through unchanged.
  if (!k.ok() && k.error().Message().rfind("ssh: unknown key algorithm", 0) == 0)
    return base::Errorf("unsupported public key type %s", type);
  return k;
}

base::Result<keys::PublicKey> CryptoPublicKey(const AgentKey& key) {
  KLEV_ASSIGN_OR_RETURN(auto pk, PublicKey::ParseWire(key.blob));
  return CryptoPublicKey(pk);
}

base::Result<keys::PublicKey> CryptoPublicKey(const std::any& key) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
  // accepted types can be tried in turn.
  if (auto* k = std::any_cast<keys::PublicKey>(&key)) {
    int id = EVP_PKEY_get_base_id(k->get());
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519 || id == EVP_PKEY_DSA)
      return *k;
    return base::New("unsupported public key type keys.PublicKey");
  }
  if (auto* k = std::any_cast<AgentKey>(&key)) return CryptoPublicKey(*k);
  if (auto* k = std::any_cast<PublicKey>(&key)) return CryptoPublicKey(*k);
  std::string type = base::Demangle(key.type());
  // An empty any reports its type as void, so the message uses "<nil>" instead.
  if (!key.has_value()) type = "<nil>";
  return base::Errorf("unsupported public key type %s", type);
}

base::Result<PublicKey> NewPublicKey(const keys::PublicKey& key) {
  Bytes w;
  EVP_PKEY* k = key.get();
  if (!k) return base::New("ssh: no key");
  switch (key.Type()) {
    case keys::KeyType::kRSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      // Each successful call allocates a number. If the second one fails, the first must still be
      // freed, and BN_free accepts the null left by a call that failed.
      if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
          EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return base::New("ssh: invalid RSA key");
      }
      // The owners hold both numbers until the end of this block; e and n remain usable below.
      BNPtr np(n), ep(e);
      PutString(w, "ssh-rsa");
      PutString(w, MPInt(e));
      PutString(w, MPInt(n));
      return PublicKey{"ssh-rsa", w};
    }
    case keys::KeyType::kECDSA: {
      std::string curve = key.Curve();
      std::string name = curve == "P-256"   ? "nistp256"
                         : curve == "P-384" ? "nistp384"
                         : curve == "P-521" ? "nistp521"
                                            : "";
      if (name.empty()) return base::New("ssh: unsupported curve");
      size_t len = 0;
      // The first call, with no buffer, only reports the length and the second fills the buffer.
      // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes.
      if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                          &len) != 1)
        return base::New("ssh: invalid ECDSA key");
      Bytes point(len);
      EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len,
                                      &len);
      std::string type = "ecdsa-sha2-" + name;
      // The curve name goes out twice, as the tail of the type and as a field of its own, which is
      // what ClassicKey compares.
      PutString(w, type);
      PutString(w, name);
      PutString(w, point);
      return PublicKey{type, w};
    }
    case keys::KeyType::kEd25519: {
      uint8_t raw[32];
      // len is both input and output: the room available, then the bytes written.
      size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(k, raw, &len) != 1 || len != 32)
        return base::New("ssh: invalid Ed25519 key");
      PutString(w, "ssh-ed25519");
      PutString(w, std::span<const uint8_t>(raw, 32));
      return PublicKey{"ssh-ed25519", w};
    }
    default:
      return base::New("ssh: unsupported key type");
  }
}

// --- the SSH certificate -----------------------------------------------------

namespace {

// Joins length-prefixed strings without a count. The caller wraps the result in one more string,
// so an empty list becomes an empty field.
Bytes PackedStrings(const std::vector<std::string>& list) {
  Bytes out;
  for (const auto& s : list) PutString(out, s);
  return out;
}

Bytes PackedOptions(const std::map<std::string, std::string>& m) {
  Bytes out;
  // The map iterates in ascending order of names, which the certificate format requires. Another
  // container would change the signed bytes.
  for (const auto& [k, v] : m) {
    PutString(out, k);
    if (v.empty()) {
      PutU32(out, 0);
    } else {
      // A value is wrapped twice: "ls" becomes 00 00 00 02 6c 73, and that goes out as a string of
      // length 6. An option without a value has a data length of 0 and no inner string.
      // UnpackOptions undoes both forms.
      Bytes data;
      PutString(data, v);
      PutString(out, data);
    }
  }
  return out;
}

}  // namespace

// Produces all certificate fields up to the signature, in wire order. signature_key must already
// be set, since it is part of what is signed. key.type must equal the type string inside key.wire,
// because the copy of the key fields skips by its length.
base::Result<Bytes> SSHCertificate::MarshalToSign() const {
  if (!key) return base::New("ssh: certificate has no key");
  Reader r(key.wire);
  KLEV_TRY(r.String());  // the key's type
  std::string base = key.type;
  if (size_t at = base.find("@openssh.com"); at != std::string::npos) base = base.substr(0, at);
  Bytes out;
  PutString(out, base + "-cert-v01@openssh.com");
  PutString(out, nonce);
  // The key's own fields follow its type string.
  size_t type_len = 4 + key.type.size();
  // For "ssh-rsa" the copy starts at byte 4 + 7 = 11, after the length prefix and the type. The
  // certificate has its own type string, and the nonce stands between that and these fields.
  out.insert(out.end(), key.wire.begin() + type_len, key.wire.end());
  PutU64(out, serial);
  PutU32(out, cert_type);
  PutString(out, key_id);
  PutString(out, PackedStrings(valid_principals));
  PutU64(out, valid_after);
  PutU64(out, valid_before);
  PutString(out, PackedOptions(critical_options));
  PutString(out, PackedOptions(extensions));
  PutString(out, reserved);
  PutString(out, signature_key.wire);
  return out;
}

// The signature is the last field and is not covered by itself, so it is simply appended to the
// signed bytes.
base::Result<Bytes> SSHCertificate::Marshal() const {
  KLEV_ASSIGN_OR_RETURN(Bytes out, MarshalToSign());
  PutString(out, signature);
  return out;
}

// --- the JSON model ----------------------------------------------------------

namespace {

std::string B64(const Bytes& b) {
  return templatefuncs::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void AppendStringMap(std::string& out, const std::optional<std::map<std::string, std::string>>& m) {
  // An absent map is written as null and an empty one as {}, so the difference survives a round
  // trip through DecodeStringMap.
  if (!m) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
    base::AppendJSONString(out, v);
  }
  out += '}';
}

std::string JSONKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // The library has separate kinds for signed, unsigned and floating numbers, which the error
    // text does not tell apart.
    default:
      return "number";
  }
}

base::Error TypeError(const nlohmann::json& j, std::string_view field, std::string_view go_type) {
  return base::Errorf("cannot decode JSON %s into field Certificate.%s of type %s", JSONKind(j),
                      field, go_type);
}

base::Error DecodeBytes(const nlohmann::json& j, std::string_view field, Bytes& out) {
  // Null leaves out as it was, so a null member behaves like a missing one.
  if (j.is_null()) return nullptr;
  if (!j.is_string()) return TypeError(j, field, "[]uint8");
  KLEV_ASSIGN_OR_RETURN(auto raw, templatefuncs::Base64Decode(j.get<std::string>()));
  out.assign(raw.begin(), raw.end());
  return nullptr;
}

base::Error DecodeTime(const nlohmann::json& j, texttemplate::Time& out) {
  // Null keeps the zero time, which GetCertificate later turns into 0 seconds.
  if (j.is_null()) return nullptr;
  if (!j.is_string()) return base::Errorf("Time.UnmarshalJSON: input is not a JSON string");
  KLEV_ASSIGN_OR_RETURN(out,
                        texttemplate::ParseLayout(texttemplate::kRFC3339, j.get<std::string>()));
  return nullptr;
}

base::Error DecodeStringMap(const nlohmann::json& j, std::string_view field,
                            std::optional<std::map<std::string, std::string>>& out) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return TypeError(j, field, "map[string]string");
  // Collected in a local map, so that a member of the wrong type leaves out unchanged. A null
  // value inside the object counts as an empty string.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      m[k] = "";
      continue;
    }
    if (!v.is_string()) return TypeError(v, field, "string");
    m[k] = v.get<std::string>();
  }
  out = std::move(m);
  return nullptr;
}

// A member by its key, matched as the JSON decoder matches struct fields:
// exactly, else without regard to letter case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact spelling wins over others: with both "keyid" and "keyId" present, "keyId" is taken.
  // The returned pointer refers into obj, which must outlive it.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size(); ++n)
      if (std::tolower(static_cast<unsigned char>(k[n])) !=
          std::tolower(static_cast<unsigned char>(key[n])))
        eq = false;
    if (eq) return &*i;
  }
  return nullptr;
}

}  // namespace

// Written by hand so that the members keep a fixed order. The subject key is not part of the JSON,
// and a type other than user or host makes the whole call fail.
base::Result<std::string> Certificate::MarshalJSON() const {
  std::string out = "{\"nonce\":";
  out += nonce.empty() ? "null" : "\"" + B64(nonce) + "\"";
  out += ",\"serial\":" + std::to_string(serial);
  KLEV_ASSIGN_OR_RETURN(auto t, type.MarshalJSON());
  out += ",\"type\":" + t;
  out += ",\"keyId\":";
  base::AppendJSONString(out, key_id);
  out += ",\"principals\":";
  // As with the maps, no list is null and an empty list is [].
  if (!principals) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < principals->size(); ++i) {
      if (i) out += ',';
      base::AppendJSONString(out, (*principals)[i]);
    }
    out += ']';
  }
  KLEV_ASSIGN_OR_RETURN(auto after, texttemplate::ToJSON(texttemplate::Value(valid_after)));
  KLEV_ASSIGN_OR_RETURN(auto before, texttemplate::ToJSON(texttemplate::Value(valid_before)));
  out += ",\"validAfter\":" + after + ",\"validBefore\":" + before;
  out += ",\"criticalOptions\":";
  AppendStringMap(out, critical_options);
  out += ",\"extensions\":";
  AppendStringMap(out, extensions);
  out += ",\"reserved\":";
  out += reserved.empty() ? "null" : "\"" + B64(reserved) + "\"";
  out += '}';
  return out;
}

base::Result<Certificate> Certificate::UnmarshalJSON(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(json, {.invalid = "invalid character in JSON input"}));
  Certificate c;
  // A bare null is accepted and gives a certificate with default values.
  if (j.is_null()) return c;
  if (!j.is_object())
    return base::Errorf("cannot decode JSON %s into a value of type sshutil.Certificate",
                        JSONKind(j));
  if (auto* v = Member(j, "nonce")) KLEV_TRY(DecodeBytes(*v, "nonce", c.nonce));
  if (auto* v = Member(j, "serial")) {
    // Integers are kept as such, so serials up to 2^64 - 1 lose no digits. Negative and fractional
    // numbers fall through to the type error, while null keeps the default.
    if (v->is_number_unsigned()) {
      c.serial = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      c.serial = static_cast<uint64_t>(v->get<int64_t>());
    } else if (!v->is_null()) {
      return TypeError(*v, "serial", "uint64");
    }
  }
  if (auto* v = Member(j, "type")) {
    // Turned back into text so that CertType's own parser decides. Because of that a null type is
    // an error, although null is accepted for the other members.
    KLEV_ASSIGN_OR_RETURN(c.type, CertType::UnmarshalJSON(v->dump()));
  }
  if (auto* v = Member(j, "keyId")) {
    if (v->is_string())
      c.key_id = v->get<std::string>();
    else if (!v->is_null())
      return TypeError(*v, "keyId", "string");
  }
  if (auto* v = Member(j, "principals")) {
    if (v->is_array()) {
      // The list is complete before it is stored, and an empty array is stored as an empty list,
      // distinct from a missing one.
      std::vector<std::string> p;
      for (const auto& e : *v) {
        if (!e.is_string()) return TypeError(e, "principals", "string");
        p.push_back(e.get<std::string>());
      }
      c.principals = std::move(p);
    } else if (!v->is_null()) {
      return TypeError(*v, "principals", "[]string");
    }
  }
  if (auto* v = Member(j, "validAfter")) KLEV_TRY(DecodeTime(*v, c.valid_after));
  if (auto* v = Member(j, "validBefore")) KLEV_TRY(DecodeTime(*v, c.valid_before));
  if (auto* v = Member(j, "criticalOptions"))
    KLEV_TRY(DecodeStringMap(*v, "criticalOptions", c.critical_options));
  if (auto* v = Member(j, "extensions")) KLEV_TRY(DecodeStringMap(*v, "extensions", c.extensions));
  if (auto* v = Member(j, "reserved")) KLEV_TRY(DecodeBytes(*v, "reserved", c.reserved));
  return c;
}

// Copies the model into the wire structure; absent lists and maps become empty there.
// signature_key and signature stay unset until SignCert fills them.
base::Result<SSHCertificate> Certificate::GetCertificate() const {
  auto seconds = [](const texttemplate::Time& t) -> base::Result<uint64_t> {
    // An unset time is written as 0 without converting its seconds. Other times go through a
    // conversion that can fail, and its error ends the call.
    if (t.IsZero()) return uint64_t{0};
    return convert::SafeUint64(t.sec);
  };
  SSHCertificate s;
  s.nonce = nonce;
  // UnmarshalJSON does not fill the key, so the caller has to set it beforehand; without one
  // MarshalToSign refuses to run.
  s.key = key;
  s.serial = serial;
  s.cert_type = type;
  s.key_id = key_id;
  if (principals) s.valid_principals = *principals;
  if (critical_options) s.critical_options = *critical_options;
  if (extensions) s.extensions = *extensions;
  s.reserved = reserved;
  KLEV_ASSIGN_OR_RETURN(s.valid_after, seconds(valid_after));
  KLEV_ASSIGN_OR_RETURN(s.valid_before, seconds(valid_before));
  return s;
}

}  // namespace klev::sshutil

// --- reading a certificate ---------------------------------------------------

namespace klev::sshutil {

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The number of wire strings after the type string of a plain key.
int KeyFieldCount(std::string_view type) {
  // These counts leave out the type string, so they are one less than those given to Strings: 2
  // and 3 here for the security keys against 3 and 4 there. -1 means an unknown type.
  if (type == "ssh-rsa") return 2;
  if (type == "ssh-dss") return 4;
  if (type.rfind("ecdsa-sha2-", 0) == 0) return 2;
  if (type == "ssh-ed25519") return 1;
  if (type == kSKEd25519) return 2;
  if (type == kSKECDSA) return 3;
  return -1;
}

base::Result<std::vector<std::string>> UnpackStrings(std::span<const uint8_t> packed) {
  Reader r(packed);
  std::vector<std::string> out;
  // A failed read returns at once, so each pass consumes a string and the loop ends.
  while (!r.Empty()) {
    KLEV_ASSIGN_OR_RETURN(auto s, r.String());
    out.push_back(AsText(s));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> UnpackOptions(std::span<const uint8_t> packed) {
  Reader r(packed);
  std::map<std::string, std::string> out;
  while (!r.Empty()) {
    KLEV_ASSIGN_OR_RETURN(auto name, r.String());
    KLEV_ASSIGN_OR_RETURN(auto data, r.String());
    std::string value;
    if (!data.empty()) {
      Reader inner(data);
      KLEV_ASSIGN_OR_RETURN(auto v, inner.String());
      // The data field may hold one inner string and nothing after it; leftover bytes would be
      // lost when the option is written again.
      if (!inner.Empty()) return base::New("ssh: junk in certificate option");
      value = AsText(v);
    }
    // emplace does not overwrite, so a repeated name is noticed. The map also sorts the names:
    // Verify rebuilds the signed bytes in that order, and options signed in another order would
    // not match.
    if (!out.emplace(AsText(name), value).second)
      return base::New("ssh: duplicate certificate option");
  }
  return out;
}

}  // namespace

bool IsCertificateType(std::string_view type) {
  // Strictly longer, so the bare suffix with no key type in front does not count.
  return type.size() > kCertSuffix.size() &&
         type.substr(type.size() - kCertSuffix.size()) == kCertSuffix;
}

base::Result<SSHCertificate> ParseCertificateWire(std::span<const uint8_t> wire) {
  Reader r(wire);
  KLEV_ASSIGN_OR_RETURN(auto type_bytes, r.String());
  std::string type = AsText(type_bytes);
  if (!IsCertificateType(type)) return base::Errorf("ssh: not a certificate type: %s", type);
  std::string key_type = type.substr(0, type.size() - kCertSuffix.size());
  if (key_type.rfind("sk-", 0) == 0) key_type += "@openssh.com";
  int fields = KeyFieldCount(key_type);
  if (fields < 0) return base::Errorf("ssh: unknown key algorithm: %s", key_type);
  SSHCertificate cert;
  // From here on the order of reads is the wire order written by MarshalToSign and Marshal. The
  // fields carry no tags, so swapping two reads of the same kind would go unnoticed at this point.
  KLEV_ASSIGN_OR_RETURN(auto nonce, r.String());
  cert.nonce.assign(nonce.begin(), nonce.end());
  // In a certificate the nonce separates the type from the key fields, so the plain key is put
  // together anew as type plus fields and then checked by ParseWire like any other key.
  Bytes key_wire;
  PutString(key_wire, key_type);
  for (int i = 0; i < fields; ++i) {
    KLEV_ASSIGN_OR_RETURN(auto f, r.String());
    PutString(key_wire, f);
  }
  KLEV_ASSIGN_OR_RETURN(cert.key, PublicKey::ParseWire(key_wire));
  KLEV_ASSIGN_OR_RETURN(cert.serial, r.U64());
  KLEV_ASSIGN_OR_RETURN(cert.cert_type, r.U32());
  KLEV_ASSIGN_OR_RETURN(auto key_id, r.String());
  cert.key_id = AsText(key_id);
  KLEV_ASSIGN_OR_RETURN(auto principals, r.String());
  KLEV_ASSIGN_OR_RETURN(cert.valid_principals, UnpackStrings(principals));
  KLEV_ASSIGN_OR_RETURN(cert.valid_after, r.U64());
  KLEV_ASSIGN_OR_RETURN(cert.valid_before, r.U64());
  KLEV_ASSIGN_OR_RETURN(auto critical, r.String());
  KLEV_ASSIGN_OR_RETURN(cert.critical_options, UnpackOptions(critical));
  KLEV_ASSIGN_OR_RETURN(auto extensions, r.String());
  KLEV_ASSIGN_OR_RETURN(cert.extensions, UnpackOptions(extensions));
  KLEV_ASSIGN_OR_RETURN(auto reserved, r.String());
  cert.reserved.assign(reserved.begin(), reserved.end());
  KLEV_ASSIGN_OR_RETURN(auto sig_key, r.String());
  KLEV_ASSIGN_OR_RETURN(cert.signature_key, PublicKey::ParseWire(sig_key));
  KLEV_ASSIGN_OR_RETURN(auto signature, r.String());
  cert.signature.assign(signature.begin(), signature.end());
  // Marshal would not reproduce extra bytes, so they are refused.
  if (!r.Empty()) return base::New("ssh: trailing junk in certificate");
  return cert;
}

// Has three outcomes: a certificate, an empty optional for a valid plain key, and an error for
// anything else. Only the first line of the text is looked at.
base::Result<std::optional<SSHCertificate>> ParseCertificateLine(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r";
  line = line.substr(0, line.find('\n'));
  line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
  // When nothing but blanks remains, the search gives npos, and npos + 1 wraps to 0, so the line
  // becomes empty.
  line = line.substr(0, line.find_last_not_of(kBlanks) + 1);
  size_t sp = line.find_first_of(" \t");
  // Without a blank sp is npos and the whole line is taken as the type. The plain key parsed below
  // is discarded; parsing it only separates a valid key from garbage.
  if (!IsCertificateType(line.substr(0, sp))) {
    KLEV_TRY(PublicKey::ParseAuthorizedKey(line));
    return std::optional<SSHCertificate>();
  }
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  KLEV_ASSIGN_OR_RETURN(auto wire, base::Base64Decode(rest.substr(0, rest.find_first_of(" \t"))));
  KLEV_ASSIGN_OR_RETURN(auto cert, ParseCertificateWire(wire));
  return std::optional<SSHCertificate>(std::move(cert));
}

}  // namespace klev::sshutil

// --- signing and verifying ---------------------------------------------------

namespace klev::sshutil {

namespace {

struct ECSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The signature format and hash for a key, given the requested RSA
// algorithm.
base::Error SignatureFormat(const keys::PublicKey& key, std::string_view algorithm,
                            std::string& format, keys::Hash& hash) {
  switch (key.Type()) {
    case keys::KeyType::kRSA:
      // RSA keys do not fix a hash, so the caller's choice counts and SHA-512 is the default.
      // "ssh-rsa" is refused here, which keeps SHA-1 out of signing.
      if (algorithm.empty() || algorithm == "rsa-sha2-512") {
        format = "rsa-sha2-512";
        hash = keys::Hash::kSHA512;
      } else if (algorithm == "rsa-sha2-256") {
        format = "rsa-sha2-256";
        hash = keys::Hash::kSHA256;
      } else {
        return base::Errorf("ssh: unsupported signature algorithm %s", algorithm);
      }
      return {};
    case keys::KeyType::kECDSA: {
      std::string curve = key.Curve();
      if (curve == "P-256") format = "ecdsa-sha2-nistp256", hash = keys::Hash::kSHA256;
      else if (curve == "P-384") format = "ecdsa-sha2-nistp384", hash = keys::Hash::kSHA384;
      else if (curve == "P-521") format = "ecdsa-sha2-nistp521", hash = keys::Hash::kSHA512;
      else return base::Errorf("ssh: unsupported elliptic curve %s", curve);
      break;
    }
    case keys::KeyType::kEd25519:
      format = "ssh-ed25519";
      // Ed25519 hashes the message itself, so the data must reach the signer undigested.
      hash = keys::Hash::kNone;
      break;
    default:
      return base::New("ssh: unsupported signature key type");
  }
  // For these keys the format follows from the key alone, so a requested algorithm may only repeat
  // it.
  if (!algorithm.empty() && algorithm != format)
    return base::Errorf("ssh: unsupported signature algorithm %s for %s key", algorithm, format);
  return {};
}

}  // namespace

namespace {

// Signs data and wraps the result as two SSH strings, format name and signature blob. With check
// set, the signature is first verified with the signer's own public key.
base::Result<Bytes> sign(keys::Signer& signer, std::span<const uint8_t> data,
                         std::string_view algorithm, bool check) {
  keys::PublicKey pub = signer.Public();
  std::string format;
  keys::Hash hash = keys::Hash::kNone;
  KLEV_TRY(SignatureFormat(pub, algorithm, format, hash));
  keys::SignerOpts opts;
  opts.hash = hash;
  Bytes input;
  if (hash == keys::Hash::kNone) {
    input.assign(data.begin(), data.end());
  } else {
    // The signer receives the digest, not the data; opts.hash tells it which hash was used.
    KLEV_ASSIGN_OR_RETURN(input, keys::Digest(hash, data));
  }
  KLEV_ASSIGN_OR_RETURN(Bytes sig, signer.Sign(input, opts));
  // A faulty signer must not yield a certificate that nobody accepts.
  if (check) {
    if (auto err = pub.Verify(input, sig, opts))
      return base::Errorf("ssh: signature returned by signer is invalid: %w", err);
  }
  Bytes blob;
  if (pub.Type() == keys::KeyType::kECDSA) {
    // An ECDSA signature comes back in DER, while SSH wants r and s as two mpints inside the blob.
    // d2i moves the pointer it is given, hence the separate p.
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, ECSigFree> es(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!es) return base::New("ssh: signer returned a malformed ECDSA signature");
    // The get0 calls return numbers still owned by es, so they are not freed here.
    PutString(blob, MPInt(ECDSA_SIG_get0_r(es.get())));
    PutString(blob, MPInt(ECDSA_SIG_get0_s(es.get())));
  } else {
    blob = std::move(sig);
  }
  Bytes out;
  PutString(out, format);
  PutString(out, blob);
  return out;
}

}  // namespace

base::Result<Bytes> Sign(keys::Signer& signer, std::span<const uint8_t> data,
                         std::string_view algorithm) {
  return sign(signer, data, algorithm, true);
}

// Skips the check against the signer's public key, so a faulty signature is returned to the caller
// unnoticed.
base::Result<Bytes> SignUnchecked(keys::Signer& signer, std::span<const uint8_t> data,
                                  std::string_view algorithm) {
  return sign(signer, data, algorithm, false);
}

base::Error VerifySignature(const PublicKey& key, std::span<const uint8_t> data,
                            std::span<const uint8_t> signature, const VerifyOptions& vopts) {
  Reader r(signature);
  KLEV_ASSIGN_OR_RETURN(auto format_bytes, r.String());
  KLEV_ASSIGN_OR_RETURN(auto blob, r.String());
  if (!r.Empty()) return base::New("ssh: trailing data after signature");
  std::string format = AsText(format_bytes);
  // Tested before the key is decoded, so SHA-1 needs the caller's explicit consent whatever the
  // key is.
  if (format == "ssh-rsa" && !vopts.allow_ssh_rsa_sha1)
    return base::New("ssh: signature algorithm ssh-rsa (SHA-1) is not accepted");
  KLEV_ASSIGN_OR_RETURN(keys::PublicKey pub, CryptoPublicKey(key));
  std::string want;
  keys::Hash hash = keys::Hash::kNone;
  if (format == "ssh-rsa" && pub.Type() == keys::KeyType::kRSA) {
    // Signing never picks this format; only verification knows it.
    want = format;
    hash = keys::Hash::kSHA1;
  } else if (auto err = SignatureFormat(pub, pub.Type() == keys::KeyType::kRSA ? format : "",
                                        want, hash)) {
    return err;
  }
  // A P-256 key demands "ecdsa-sha2-nistp256", so a signature labelled nistp384 stops here. For
  // RSA this catches an empty format name, which SignatureFormat takes as a request for its
  // default. Security-key formats are refused too, as CryptoPublicKey reduces those keys to plain
  // ones.
  if (want != format)
    return base::Errorf("ssh: signature type %s for key type %s", format, key.type);
  keys::SignerOpts opts;
  opts.hash = hash;
  Bytes input;
  if (hash == keys::Hash::kNone) {
    input.assign(data.begin(), data.end());
  } else {
    KLEV_ASSIGN_OR_RETURN(input, keys::Digest(hash, data));
  }
  Bytes sig;
  if (pub.Type() == keys::KeyType::kECDSA) {
    // Undoes the packing done in sign: the blob holds r and s as strings, which are turned back
    // into the DER form that Verify takes.
    Reader b(blob);
    KLEV_ASSIGN_OR_RETURN(auto r_bytes, b.String());
    KLEV_ASSIGN_OR_RETURN(auto s_bytes, b.String());
    if (!b.Empty()) return base::New("ssh: trailing data in ECDSA signature");
    // The sign test has to come before the DER step, where both values are handed on as plain
    // bytes.
    KLEV_TRY(CheckMPInt(r_bytes));
    KLEV_TRY(CheckMPInt(s_bytes));
    auto der = keys::ECDSASignatureDER(r_bytes, s_bytes);
    if (!der.ok()) return base::New("ssh: invalid ECDSA signature");
    sig = std::move(*der);
  } else {
    sig.assign(blob.begin(), blob.end());
  }
  if (auto err = pub.Verify(input, sig, opts))
    return base::Errorf("ssh: signature did not verify: %w", err);
  return {};
}

base::Error SSHCertificate::SignCert(keys::Signer& signer, std::string_view algorithm) {
  // All work is done on a copy that replaces *this at the end, so a failure leaves the certificate
  // as it was.
  SSHCertificate c = *this;
  // A nonce set by the caller is kept; otherwise 32 random bytes make the signed content
  // unpredictable.
  if (c.nonce.empty()) {
    c.nonce.resize(32);
    if (RAND_bytes(c.nonce.data(), 32) != 1) return base::New("ssh: failed to draw a nonce");
  }
  // Must precede MarshalToSign, because the signing key is among the signed fields.
  KLEV_ASSIGN_OR_RETURN(c.signature_key, NewPublicKey(signer.Public()));
  KLEV_ASSIGN_OR_RETURN(Bytes tbs, c.MarshalToSign());
  KLEV_ASSIGN_OR_RETURN(c.signature, Sign(signer, tbs, algorithm));
  *this = std::move(c);
  return {};
}

// Checks the signature over the rebuilt bytes and nothing more. Validity times, principals and
// whether signature_key is an accepted authority are left to the caller.
base::Error SSHCertificate::Verify(const VerifyOptions& opts) const {
  if (!signature_key) return base::New("ssh: certificate has no signature key");
  // Chains are not allowed: the signing key has to be a plain key.
  if (IsCertificateType(signature_key.type))
    return base::New("ssh: certificate signed by a certificate");
  KLEV_ASSIGN_OR_RETURN(Bytes tbs, MarshalToSign());
  return VerifySignature(signature_key, tbs, signature, opts);
}

}  // namespace klev::sshutil
