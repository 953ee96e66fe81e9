/*
 * Converts keys between JSON Web Key objects and the program's own key types, and holds the strict
 * base64url coding used for that. FromJSON picks a reader by kty; the RSA and EC readers collect
 * numbers in an OpenSSL parameter builder and FromParams turns them into a checked key, while OKP
 * keys are made from raw bytes. In the other direction PublicMembers gives the public part, to
 * which ToJSON adds private members and from which Thumbprint builds its hash input. A private key
 * is held as a keys::Signer, and that variant alternative is what tells it from a public one.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "base/format.h"
#include "base/secret.h"
#include "crypto/jose/jose.h"

namespace klev::jose {

namespace {

// One stateless deleter serves all the OpenSSL types here: overload resolution on the pointer type
// picks the matching free function. Big numbers are cleared as well as freed because they may hold
// private values.
struct Deleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, Deleter>;

// Gives the six-bit value of a base64url character, or -1 for anything else. The padding sign '='
// is among the refused characters.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A big-endian integer of the key, left-padded to size when size > 0.
base::Result<std::string> IntParam(EVP_PKEY* k, const char* name, size_t size = 0) {
  // A null pointer asks OpenSSL to allocate the number, so it has to be owned and freed here.
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) {
    // An entry left in OpenSSL's error queue could turn up in the message of a later, unrelated
    // failure.
    ERR_clear_error();
    return base::Errorf("missing key parameter %s", name);
  }
  BN owned(b);
  // Without a size the shortest form is used: the exponent 65537 takes three bytes, 01 00 01, and
  // becomes "AQAB".
  size_t n = size ? size : static_cast<size_t>(BN_num_bytes(b));
  // Zero has no significant bytes, so it is written as one zero byte, "AA", and not as an empty
  // string.
  if (n == 0) n = 1;
  base::SecretBytes out(n);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(n)) < 0)
    return base::Errorf("key parameter %s does not fit", name);
  return Base64URLEncode(out.span());
}

// The bytes are read as an unsigned big-endian number, so leading zeros do not change the value
// and an empty array gives zero.
BN ToBN(const Bytes& b) { return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Reads a base64url member as bytes. A missing optional member gives empty bytes, the same as a
// member holding an empty string, so callers that pass required = false test for emptiness and not
// for presence.
base::Result<Bytes> Member(const nlohmann::json& j, const char* name, bool required = true) {
  if (!j.contains(name)) {
    if (required) return base::Errorf("jose: missing %s in JSON web key", name);
    return Bytes{};
  }
  if (!j[name].is_string()) return base::Errorf("jose: invalid %s in JSON web key", name);
  auto b = Base64URLDecode(j[name].get<std::string>());
  if (!b.ok()) return base::Errorf("jose: invalid %s in JSON web key: %w", name, b.error());
  return b;
}

// A text member of a key; absent is empty, any other type an error.
base::Result<std::string> TextMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return base::Errorf("jose: invalid %s in JSON web key", name);
  return it->get<std::string>();
}

// Bytes in one coordinate or private scalar of the curve, rounded up: 521 bits need 66 bytes. Zero
// marks an unsupported curve.
size_t CurveBytes(const std::string& crv) {
  if (crv == "P-256") return 32;
  if (crv == "P-384") return 48;
  if (crv == "P-521") return 66;
  return 0;
}

// Builds a key from the collected parameters and checks it. The builder refers to the pushed big
// numbers until it is converted here, so callers must keep them alive until this call; the caller
// also keeps ownership of the builder.
base::Result<keys::EVPKeyPtr> FromParams(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  std::unique_ptr<OSSL_PARAM, Deleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, Deleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return base::Errorf("jose: invalid %s key: %s", type, keys::OpenSSLError());
  // Ownership is taken before the checks so that a refused key is freed on the error return.
  keys::EVPKeyPtr key(k);
  std::unique_ptr<EVP_PKEY_CTX, Deleter> check(EVP_PKEY_CTX_new(k, nullptr));
  // Loading the numbers does not prove that they belong together. The pairwise check ties the
  // private half to the public half; a public key has just its own values to check.
  int ok = priv ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get());
  if (ok != 1) {
    ERR_clear_error();
    return base::Errorf("jose: invalid %s key: inconsistent parameters", type);
  }
  return key;
}

// Reads a public key when d is absent. With d, both p and q are required, and the remaining
// private values are computed from d, p and q; dp, dq and qi in the JSON are not read.
base::Result<keyutil::Key> RSAFromJSON(const nlohmann::json& j) {
  KLEV_ASSIGN_OR_RETURN(Bytes n, Member(j, "n"));
  KLEV_ASSIGN_OR_RETURN(Bytes e, Member(j, "e"));
  std::unique_ptr<OSSL_PARAM_BLD, Deleter> bld(OSSL_PARAM_BLD_new());
  BN bn = ToBN(n), be = ToBN(e);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  if (!j.contains("d")) {
    KLEV_ASSIGN_OR_RETURN(auto k, FromParams("RSA", bld.get(), false));
    return keyutil::Key(keys::PublicKey::FromEVP(k.get()));
  }
  KLEV_ASSIGN_OR_RETURN(Bytes d, Member(j, "d"));
  KLEV_ASSIGN_OR_RETURN(Bytes p, Member(j, "p"));
  KLEV_ASSIGN_OR_RETURN(Bytes q, Member(j, "q"));
  BN bd = ToBN(d), bp = ToBN(p), bq = ToBN(q);
  std::unique_ptr<BN_CTX, Deleter> ctx(BN_CTX_new());
  // The values for the Chinese remainder form are dp = d mod (p-1), dq = d mod (q-1) and qi = the
  // inverse of q mod p. With p = 11, q = 3 and d = 7 they are 7, 1 and 4, as 3 * 4 = 12 leaves 1
  // mod 11. The subtraction works on copies because p and q themselves are still needed below.
  BN dp(BN_new()), dq(BN_new()), p1(BN_dup(bp.get())), q1(BN_dup(bq.get()));
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_mod(dp.get(), bd.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), bd.get(), q1.get(), ctx.get());
  BN qi(BN_mod_inverse(nullptr, bq.get(), bp.get(), ctx.get()));
  // No inverse exists when p and q share a factor, for instance when both are the same number.
  if (!qi) return base::New("jose: invalid RSA key: inconsistent parameters");
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
  KLEV_ASSIGN_OR_RETURN(auto k, FromParams("RSA", bld.get(), true));
  base::WipeMemory(d.data(), d.size());
  return keyutil::Key(
      std::shared_ptr<keys::Signer>(std::make_shared<keys::PrivateKey>(std::move(k))));
}

base::Result<keyutil::Key> ECFromJSON(const nlohmann::json& j) {
  KLEV_ASSIGN_OR_RETURN(std::string crv, TextMember(j, "crv"));
  size_t size = CurveBytes(crv);
  if (!size) return base::Errorf("jose: unsupported elliptic curve %q", crv);
  KLEV_ASSIGN_OR_RETURN(Bytes x, Member(j, "x"));
  KLEV_ASSIGN_OR_RETURN(Bytes y, Member(j, "y"));
  // Coordinates have a fixed width with leading zeros kept. A shorter one would also shift the
  // boundary between x and y in the joined point below.
  if (x.size() != size || y.size() != size)
    return base::New("jose: invalid EC key, wrong coordinate length");
  // The prefix 0x04 marks an uncompressed point, followed by x and y: 65 bytes in all for P-256.
  Bytes point = {0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  std::unique_ptr<OSSL_PARAM_BLD, Deleter> bld(OSSL_PARAM_BLD_new());
  // OpenSSL accepts the JWK curve names as group names, so crv needs no translation.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // Declared outside the branch because the builder refers to it until FromParams runs. It stays
  // null for a public key, which is how the code below chooses the kind of key.
  BN bd;
  if (j.contains("d")) {
    KLEV_ASSIGN_OR_RETURN(Bytes d, Member(j, "d"));
    if (d.size() != size) return base::New("jose: invalid EC private key, wrong length");
    bd = ToBN(d);
    // The big number has its own copy by now, so the decoded bytes can be cleared before the key
    // is built.
    base::WipeMemory(d.data(), d.size());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get());
  }
  KLEV_ASSIGN_OR_RETURN(auto k, FromParams("EC", bld.get(), bd != nullptr));
  if (bd)
    return keyutil::Key(
        std::shared_ptr<keys::Signer>(std::make_shared<keys::PrivateKey>(std::move(k))));
  return keyutil::Key(keys::PublicKey::FromEVP(k.get()));
}

base::Result<keyutil::Key> OKPFromJSON(const nlohmann::json& j) {
  KLEV_ASSIGN_OR_RETURN(std::string crv, TextMember(j, "crv"));
  KLEV_ASSIGN_OR_RETURN(Bytes x, Member(j, "x"));
  // Both supported curves use 32-byte keys, so the length is checked once, before the curve name
  // is looked at. A key of another size therefore gets the length error even if its curve is
  // unsupported too.
  if (x.size() != 32) return base::New("jose: invalid OKP key, wrong length");
  KLEV_ASSIGN_OR_RETURN(Bytes d, Member(j, "d", false));
  if (!d.empty() && d.size() != 32) return base::New("jose: invalid OKP private key, wrong length");
  // The private bytes move to a secret buffer and the decoded copy is cleared. From here on an
  // empty seed means a public key.
  base::SecretBytes seed{std::span<const uint8_t>(d)};
  base::WipeMemory(d.data(), d.size());
  if (crv == "Ed25519") {
    if (seed.empty()) {
      EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size());
      if (!k) return base::Errorf("jose: invalid Ed25519 key: %s", keys::OpenSSLError());
      keys::EVPKeyPtr owned(k);
      return keyutil::Key(keys::PublicKey::FromEVP(k));
    }
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    if (!k) return base::Errorf("jose: invalid Ed25519 key: %s", keys::OpenSSLError());
    // priv owns the key from here; k stays usable below because priv is still in scope.
    auto priv = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(k));
    uint8_t pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    // The key is made from the seed alone, so a wrong x would go unnoticed without this
    // comparison.
    if (std::memcmp(pub, x.data(), 32) != 0)
      return base::New("jose: invalid Ed25519 key: public key does not match");
    return keyutil::Key(std::shared_ptr<keys::Signer>(priv));
  }
  if (crv == "X25519") {
    KLEV_ASSIGN_OR_RETURN(auto pub, x25519::PublicKey::FromBytes(x));
    if (seed.empty()) return keyutil::Key(pub);
    KLEV_ASSIGN_OR_RETURN(auto priv, x25519::PrivateKey::FromBytes(seed.span()));
    KLEV_ASSIGN_OR_RETURN(auto derived, priv.PublicKey());
    // As for Ed25519, the public key derived from d must equal the given x.
    if (!derived.Equal(pub))
      return base::New("jose: invalid X25519 key: public key does not match");
    return keyutil::Key(std::shared_ptr<keys::Signer>(std::make_shared<x25519::PrivateKey>(priv)));
  }
  return base::Errorf("jose: unsupported OKP curve %q", crv);
}

// The members of a public key: kty and the key's own.
base::Result<nlohmann::json> PublicMembers(const keyutil::Key& key) {
  nlohmann::json j;
  if (auto* x = std::get_if<x25519::PublicKey>(&key)) {
    j = {{"kty", "OKP"}, {"crv", "X25519"}, {"x", Base64URLEncode(x->Bytes())}};
    return j;
  }
  // A shared secret has no public half, so the member k is the secret itself. Callers must treat
  // the result for such a key as secret.
  if (auto* b = std::get_if<Bytes>(&key)) {
    j = {{"kty", "oct"}, {"k", Base64URLEncode(*b)}};
    return j;
  }
  keys::PublicKey pub;
  if (auto* p = std::get_if<keys::PublicKey>(&key)) {
    pub = *p;
  } else if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key); s && *s) {
    // This key type is not a keys::PrivateKey, so its public half is derived and passed back in;
    // the second call ends in the first branch.
    if (auto* xk = dynamic_cast<const x25519::PrivateKey*>(s->get())) {
      KLEV_ASSIGN_OR_RETURN(auto xp, xk->PublicKey());
      return PublicMembers(xp);
    }
    // Asking the signer for its public key works for signers of other kinds too, as no private
    // value is needed.
    pub = (*s)->Public();
  }
  EVP_PKEY* k = pub.get();
  switch (pub.Type()) {
    case keys::KeyType::kRSA: {
      // RSA numbers are written without leading zeros, hence no size here.
      KLEV_ASSIGN_OR_RETURN(auto n, IntParam(k, OSSL_PKEY_PARAM_RSA_N));
      KLEV_ASSIGN_OR_RETURN(auto e, IntParam(k, OSSL_PKEY_PARAM_RSA_E));
      j = {{"kty", "RSA"}, {"n", n}, {"e", e}};
      return j;
    }
    case keys::KeyType::kECDSA: {
      std::string crv = pub.Curve();
      size_t size = CurveBytes(crv);
      if (!size) return base::Errorf("jose: unsupported elliptic curve %q", crv);
      // The fixed size keeps leading zeros: a P-256 coordinate is 32 bytes and 43 characters even
      // if its top byte is zero. ECFromJSON would refuse a shorter one.
      KLEV_ASSIGN_OR_RETURN(auto x, IntParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size));
      KLEV_ASSIGN_OR_RETURN(auto y, IntParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size));
      j = {{"kty", "EC"}, {"crv", crv}, {"x", x}, {"y", y}};
      return j;
    }
    case keys::KeyType::kEd25519:
    case keys::KeyType::kX25519: {
      uint8_t raw[32];
      // n goes in as the buffer size and comes back as the length written, which must fill the
      // buffer.
      size_t n = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1 || n != 32)
        return base::Errorf("jose: invalid key: %s", keys::OpenSSLError());
      j = {{"kty", "OKP"},
           {"crv", pub.Type() == keys::KeyType::kEd25519 ? "Ed25519" : "X25519"},
           {"x", Base64URLEncode(std::span<const uint8_t>(raw, 32))}};
      return j;
    }
    default:
      return ErrUnsupportedKeyType;
  }
}

}  // namespace

// Encodes without padding. Three bytes become four characters, a remainder of one byte two
// characters and of two bytes three: the single byte 0xFF gives "_w".
std::string Base64URLEncode(std::span<const uint8_t> d) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The leftover bytes sit at the top of the 24-bit group, so the unused low bits of the last
  // character are zero, which Base64URLDecode insists on.
  if (size_t rest = d.size() - i) {
    uint32_t v = d[i] << 16;
    if (rest == 2) v |= d[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Accepts just the form that Base64URLEncode writes, so a byte string has a single accepted text.
// JSONWebSignature::Verify depends on this when it encodes the payload again.
base::Result<Bytes> Base64URLDecode(std::string_view text) {
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return base::New("illegal base64url data: bad length");
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Value(c);
    if (v < 0) return base::Errorf("illegal base64url data: character %q", std::string(1, c));
    // Old bits fall off the top of the unsigned accumulator harmlessly, since fewer than eight
    // pending bits matter between characters.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Bits left over must be zero. "_w" ends with four zero bits and decodes to 0xFF; "_x" would
  // give the same byte but leaves a 1, so it is refused.
  if (bits && (acc & ((1u << bits) - 1))) return base::New("illegal base64url data: trailing bits");
  return out;
}

bool JSONWebKey::IsPublic() const {
  return !std::holds_alternative<std::shared_ptr<keys::Signer>>(key) &&
         !std::holds_alternative<Bytes>(key);
}

// Copies first, so the key ID, algorithm and use survive and the key alone is replaced. A shared
// secret comes back unchanged, secret included, and Verify relies on that to check HMACs.
base::Result<JSONWebKey> JSONWebKey::Public() const {
  JSONWebKey out = *this;
  if (std::holds_alternative<Bytes>(key)) return out;
  KLEV_ASSIGN_OR_RETURN(out.key, keyutil::PublicKey(key));
  return out;
}

// Works from the public members, so a private key and its public key have the same thumbprint. For
// a shared secret the hash covers the secret.
base::Result<Bytes> JSONWebKey::Thumbprint(keys::Hash h) const {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json m, PublicMembers(key));
  // RFC 7638: the required members only, in name order, without blanks.
  std::string kty = m["kty"];
  std::string text;
  // Dumping a JSON string adds the quotes and any escapes that the hand-built text needs.
  auto q = [](const nlohmann::json& v) { return v.dump(); };
  if (kty == "RSA") {
    text = "{\"e\":" + q(m["e"]) + ",\"kty\":\"RSA\",\"n\":" + q(m["n"]) + "}";
  } else if (kty == "EC") {
    text = "{\"crv\":" + q(m["crv"]) + ",\"kty\":\"EC\",\"x\":" + q(m["x"]) +
           ",\"y\":" + q(m["y"]) + "}";
  } else if (kty == "OKP") {
    text = "{\"crv\":" + q(m["crv"]) + ",\"kty\":\"OKP\",\"x\":" + q(m["x"]) + "}";
  } else {
    // PublicMembers yields four key types, so what remains here is oct.
    text = "{\"k\":" + q(m["k"]) + ",\"kty\":\"oct\"}";
  }
  auto d = keys::Digest(
      h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // For an oct key the text contains the secret.
  base::WipeMemory(text.data(), text.size());
  return d;
}

// Writes private members too when the signer is a software key, so callers that want a publishable
// form must call Public() first, and even that keeps a shared secret.
base::Result<nlohmann::json> JSONWebKey::ToJSON() const {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j, PublicMembers(key));
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key); s && *s) {
    if (auto* xk = dynamic_cast<const x25519::PrivateKey*>(s->get())) {
      j["d"] = Base64URLEncode(xk->Bytes());
    } else if (auto* pk = dynamic_cast<const keys::PrivateKey*>(s->get())) {
      EVP_PKEY* k = pk->get();
      switch (pk->Type()) {
        case keys::KeyType::kRSA: {
          const char* names[][2] = {
              {"d", OSSL_PKEY_PARAM_RSA_D},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
              {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
              {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
          // One missing number makes the whole conversion fail; a partial private key is not
          // returned.
          for (auto& [member, param] : names) {
            KLEV_ASSIGN_OR_RETURN(j[member], IntParam(k, param));
          }
          break;
        }
        case keys::KeyType::kECDSA: {
          // The size is not zero here, because PublicMembers has already refused curves that
          // CurveBytes does not know.
          KLEV_ASSIGN_OR_RETURN(
              j["d"], IntParam(k, OSSL_PKEY_PARAM_PRIV_KEY, CurveBytes(pk->Public().Curve())));
          break;
        }
        case keys::KeyType::kEd25519: {
          base::SecretBytes raw(32);
          size_t n = 32;
          if (EVP_PKEY_get_raw_private_key(k, raw.data(), &n) != 1)
            return base::Errorf("jose: invalid key: %s", keys::OpenSSLError());
          j["d"] = Base64URLEncode(raw.span());
          break;
        }
        default:
          return ErrUnsupportedKeyType;
      }
    } else {
      // A signer held elsewhere has no private members to show.
    }
  }
  // Empty fields are left out, and FromJSON reads a missing one as empty, so the two agree.
  if (!key_id.empty()) j["kid"] = key_id;
  if (!algorithm.empty()) j["alg"] = algorithm;
  if (!use.empty()) j["use"] = use;
  return j;
}

// Members that neither the key readers nor the three text fields use are ignored. A missing kty
// reads as empty and ends in the unknown type error.
base::Result<JSONWebKey> JSONWebKey::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::New("jose: JSON web key must be an object");
  KLEV_ASSIGN_OR_RETURN(std::string kty, TextMember(j, "kty"));
  JSONWebKey out;
  if (kty == "RSA") {
    KLEV_ASSIGN_OR_RETURN(out.key, RSAFromJSON(j));
  } else if (kty == "EC") {
    KLEV_ASSIGN_OR_RETURN(out.key, ECFromJSON(j));
  } else if (kty == "OKP") {
    KLEV_ASSIGN_OR_RETURN(out.key, OKPFromJSON(j));
  } else if (kty == "oct") {
    KLEV_ASSIGN_OR_RETURN(Bytes k, Member(j, "k"));
    out.key = std::move(k);
  } else {
    return base::Errorf("jose: unknown JSON web key type %q", kty);
  }
  KLEV_ASSIGN_OR_RETURN(out.key_id, TextMember(j, "kid"));
  KLEV_ASSIGN_OR_RETURN(out.algorithm, TextMember(j, "alg"));
  KLEV_ASSIGN_OR_RETURN(out.use, TextMember(j, "use"));
  return out;
}

}  // namespace klev::jose
