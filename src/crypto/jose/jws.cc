/*
 * Makes and checks JSON Web Signatures in compact form. NewSigner settles which key and algorithm
 * go together, and the SignerImpl it returns builds the protected header, signs the encoded header
 * and payload joined by a dot, and fills a JSONWebSignature. ParseSigned just splits and decodes a
 * token; its content is unproven until Verify returns the payload. Both directions look algorithms
 * up in one table, which binds each name to a kind of key, a hash and, for ECDSA, a curve. Keys
 * without a software path here sign through the OpaqueSigner interface.
 */
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include "base/format.h"
#include "base/json.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/raw.h"

namespace klev::jose {

namespace {

// The span borrows the text, so a caller must keep the string alive while the span is in use.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a signature algorithm demands. A hash of kNone means that the key operation gets the whole
// message and not a digest.
struct Algorithm {
  std::string_view name;
  enum Kind { kHMAC, kRSA, kPSS, kECDSA, kEdDSA, kXEdDSA } kind;
  keys::Hash hash;
  const char* curve;  // ECDSA only
  size_t coord;       // ECDSA: bytes of r and of s
};

constexpr Algorithm kAlgorithms[] = {
    {HS256, Algorithm::kHMAC, keys::Hash::kSHA256, nullptr, 0},
    {HS384, Algorithm::kHMAC, keys::Hash::kSHA384, nullptr, 0},
    {HS512, Algorithm::kHMAC, keys::Hash::kSHA512, nullptr, 0},
    {RS256, Algorithm::kRSA, keys::Hash::kSHA256, nullptr, 0},
    {RS384, Algorithm::kRSA, keys::Hash::kSHA384, nullptr, 0},
    {RS512, Algorithm::kRSA, keys::Hash::kSHA512, nullptr, 0},
    {PS256, Algorithm::kPSS, keys::Hash::kSHA256, nullptr, 0},
    {PS384, Algorithm::kPSS, keys::Hash::kSHA384, nullptr, 0},
    {PS512, Algorithm::kPSS, keys::Hash::kSHA512, nullptr, 0},
    {ES256, Algorithm::kECDSA, keys::Hash::kSHA256, "P-256", 32},
    {ES384, Algorithm::kECDSA, keys::Hash::kSHA384, "P-384", 48},
    {ES512, Algorithm::kECDSA, keys::Hash::kSHA512, "P-521", 66},
    {EdDSA, Algorithm::kEdDSA, keys::Hash::kNone, nullptr, 0},
    {XEdDSA, Algorithm::kXEdDSA, keys::Hash::kNone, nullptr, 0},
};

// Names are matched exactly, case included. A name outside the table, such as "none", gives null,
// and callers that take the name from outside must refuse it.
const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

// Whether a public key can sign or verify with the algorithm.
bool Fits(const Algorithm& a, const keys::PublicKey& pub) {
  switch (a.kind) {
    case Algorithm::kRSA:
    case Algorithm::kPSS:
      return pub.Type() == keys::KeyType::kRSA;
    case Algorithm::kECDSA:
      // The curve is part of the algorithm: a P-384 key does not fit ES256 even though both are
      // ECDSA.
      return pub.Type() == keys::KeyType::kECDSA && pub.Curve() == a.curve;
    case Algorithm::kEdDSA:
      return pub.Type() == keys::KeyType::kEd25519;
    // HMAC and XEdDSA land here. A public key therefore never passes as an HMAC secret.
    default:
      return false;
  }
}

base::Result<Bytes> HMACSign(const Algorithm& a, std::span<const uint8_t> key,
                             std::span<const uint8_t> input) {
  // The buffer has room for the largest digest and is cut to the length actually written.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(keys::HashMD(a.hash), key.data(), static_cast<int>(key.size()), input.data(),
            input.size(), out.data(), &n))
    return base::Errorf("%w: %s", ErrCryptoFailure, keys::OpenSSLError());
  out.resize(n);
  return out;
}

// Signing and verifying both take their options from here, so the two sides agree on the PSS salt,
// which is as long as the hash: 32 bytes for PS256.
keys::SignerOpts OptsFor(const Algorithm& a) {
  keys::SignerOpts o;
  o.hash = a.hash;
  o.pss = a.kind == Algorithm::kPSS;
  o.salt_length = keys::kPSSSaltLengthEqualsHash;
  return o;
}

// Signs the signing input with a keys::Signer; ECDSA in the raw r || s form.
base::Result<Bytes> SignWith(keys::Signer& signer, const Algorithm& a,
                             std::span<const uint8_t> input) {
  keys::SignerOpts opts = OptsFor(a);
  // Declared outside the branch because the span below points into it until the signer has run.
  Bytes digest;
  std::span<const uint8_t> what = input;
  if (a.hash != keys::Hash::kNone) {
    KLEV_ASSIGN_OR_RETURN(digest, keys::Digest(a.hash, input));
    what = digest;
  }
  KLEV_ASSIGN_OR_RETURN(Bytes sig, signer.Sign(what, opts));
  if (a.kind != Algorithm::kECDSA) return sig;
  // The signer returns ECDSA signatures in DER, while JWS wants r and s at fixed width. The parser
  // advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = sig.data();
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (!es) return base::Errorf("%w: malformed ECDSA signature", ErrCryptoFailure);
  Bytes raw(2 * a.coord);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(es, &r, &s);
  // Short numbers are padded on the left: for ES256 an r of 31 bytes gets one zero byte and the
  // result stays 64 bytes. A number wider than the curve's size fails instead.
  bool ok = BN_bn2binpad(r, raw.data(), static_cast<int>(a.coord)) >= 0 &&
            BN_bn2binpad(s, raw.data() + a.coord, static_cast<int>(a.coord)) >= 0;
  // r and s belong to this object, so it can be freed only after both are copied.
  ECDSA_SIG_free(es);
  if (!ok) return base::Errorf("%w: ECDSA signature too long", ErrCryptoFailure);
  return raw;
}

// The counterpart of SignWith. A key that does not suit the algorithm is told apart from a bad
// signature, but malformed and wrong signatures give the same error.
base::Error VerifyWith(const keys::PublicKey& pub, const Algorithm& a,
                       std::span<const uint8_t> input, std::span<const uint8_t> sig) {
  if (!Fits(a, pub)) return ErrUnsupportedAlgorithm;
  Bytes digest, der;
  std::span<const uint8_t> what = input, check = sig;
  if (a.hash != keys::Hash::kNone) {
    KLEV_ASSIGN_OR_RETURN(digest, keys::Digest(a.hash, input));
    what = digest;
  }
  if (a.kind == Algorithm::kECDSA) {
    // The exact length, 64 bytes for ES256, is required before splitting; with a shorter input the
    // two halves would reach outside the signature.
    if (sig.size() != 2 * a.coord) return ErrCryptoFailure;
    auto encoded = keys::ECDSASignatureDER(sig.first(a.coord), sig.subspan(a.coord));
    if (!encoded.ok()) return ErrCryptoFailure;
    der = std::move(*encoded);
    check = der;
  }
  // Verify returns an error value, which tests true when the check failed.
  if (pub.Verify(what, check, OptsFor(a))) return ErrCryptoFailure;
  return {};
}

}  // namespace

// The adapter of NewOpaqueSigner.
namespace {

// Presents a keys::Signer as an OpaqueSigner, limited to the algorithms that suit its public key.
class SignerAdapter final : public OpaqueSigner {
 public:
  explicit SignerAdapter(std::shared_ptr<keys::Signer> s) : signer_(std::move(s)) {}
  JSONWebKey Public() const override { return JSONWebKey{signer_->Public(), "", "", ""}; }
  // The order matters: GuessSignatureAlgorithm takes the first entry as the default, so an RSA key
  // signs with RS256 unless told otherwise.
  std::vector<std::string> Algs() const override {
    keys::PublicKey pub = signer_->Public();
    switch (pub.Type()) {
      case keys::KeyType::kRSA:
        return {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
      case keys::KeyType::kECDSA: {
        std::string c = pub.Curve();
        if (c == "P-256") return {"ES256"};
        if (c == "P-384") return {"ES384"};
        if (c == "P-521") return {"ES512"};
        return {};
      }
      case keys::KeyType::kEd25519:
        return {"EdDSA"};
      case keys::KeyType::kX25519:
        return {"XEdDSA"};
      default:
        return {};
    }
  }
  base::Result<Bytes> SignPayload(std::span<const uint8_t> payload, std::string_view alg) override {
    const Algorithm* a = FindAlgorithm(alg);
    // The algorithm comes with each call, so it is checked against the key here and not once at
    // construction.
    if (!a || !Fits(*a, signer_->Public())) return ErrUnsupportedAlgorithm;
    return SignWith(*signer_, *a, payload);
  }

 private:
  std::shared_ptr<keys::Signer> signer_;
};

}  // namespace

// The signer must not be null, as the adapter uses it without a check; NewSigner tests for that
// first. An x25519::PrivateKey gets its own signer class, and other signers are wrapped.
std::shared_ptr<OpaqueSigner> NewOpaqueSigner(std::shared_ptr<keys::Signer> signer) {
  if (auto* x = dynamic_cast<const x25519::PrivateKey*>(signer.get()))
    return std::make_shared<X25519Signer>(*x);
  return std::make_shared<SignerAdapter>(std::move(signer));
}

// The interface has no way to report an error, so a failed derivation leaves the key in its
// default state.
JSONWebKey X25519Signer::Public() const {
  auto pub = key_.PublicKey();
  JSONWebKey j;
  if (pub.ok()) j.key = *pub;
  return j;
}

base::Result<Bytes> X25519Signer::SignPayload(std::span<const uint8_t> payload,
                                              std::string_view alg) {
  if (alg != XEdDSA)
    return base::Errorf("x25519 key does not support the signature algorithm %s", alg);
  // XEdDSA signs the message itself, so no hash is named.
  return key_.Sign(payload, keys::SignerOpts{keys::Hash::kNone});
}

base::Error X25519Verifier::VerifyPayload(std::span<const uint8_t> payload,
                                          std::span<const uint8_t> signature,
                                          std::string_view alg) {
  if (alg != XEdDSA)
    return base::Errorf("x25519 key does not support the signature algorithm %s", alg);
  if (!x25519::Verify(key_, payload, signature))
    return base::New("failed to verify XEdDSA signature");
  return {};
}

// Signs with one fixed key and algorithm. NewSigner has already unwrapped any JWK and matched the
// algorithm to the key, and the methods below depend on that instead of checking again.
class SignerImpl final : public Signer {
 public:
  SignerImpl(std::string alg, SigningKey key, std::string kid, SignerOptions opts)
      : alg_(std::move(alg)), key_(std::move(key)), kid_(std::move(kid)), opts_(std::move(opts)) {}

  SignerOptions Options() const override { return opts_; }

  base::Result<JSONWebSignature> Sign(std::span<const uint8_t> payload) override {
    JSONWebSignature jws;
    jws.header_ = nlohmann::json::object();
    // Extra headers go in first so that alg, kid and jwk, when set below, replace extras of the
    // same name.
    for (const auto& [k, v] : opts_.extra_headers) jws.header_[k] = v;
    jws.header_["alg"] = alg_;
    if (!kid_.empty()) jws.header_["kid"] = kid_;
    if (opts_.embed_jwk) {
      KLEV_ASSIGN_OR_RETURN(JSONWebKey pub, PublicJWK());
      KLEV_ASSIGN_OR_RETURN(jws.header_["jwk"], pub.ToJSON());
    }
    // This encoded text is what gets signed, and it is kept as it is. Dumping the header again
    // later could give other bytes and break the signature.
    jws.protected_ = Base64URLEncode(S(base::DumpJSON(jws.header_)));
    jws.payload_.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string input = jws.protected_ + "." + Base64URLEncode(payload);
    KLEV_ASSIGN_OR_RETURN(jws.signature_, SignInput(S(input)));
    return jws;
  }

 private:
  base::Result<JSONWebKey> PublicJWK() const {
    if (auto* o = std::get_if<std::shared_ptr<OpaqueSigner>>(&key_)) {
      JSONWebKey j = (*o)->Public();
      // The signer's own key ID wins; the one given to NewSigner just fills a gap.
      if (j.key_id.empty()) j.key_id = kid_;
      return j;
    }
    // Taking the public key keeps private members out of the header. A shared secret has no such
    // form, and embedding it would reveal it, so it is refused below.
    if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key_))
      return JSONWebKey{(*s)->Public(), kid_, "", ""};
    return base::New("jose: a shared secret cannot be embedded");
  }

  base::Result<Bytes> SignInput(std::span<const uint8_t> input) {
    // An opaque signer gets the unhashed input and the algorithm name, and does any hashing
    // itself.
    if (auto* o = std::get_if<std::shared_ptr<OpaqueSigner>>(&key_))
      return (*o)->SignPayload(input, alg_);
    // Not null, since NewSigner refuses names that are not in the table.
    const Algorithm* a = FindAlgorithm(alg_);
    if (auto* b = std::get_if<Bytes>(&key_)) return HMACSign(*a, *b, input);
    return SignWith(*std::get<std::shared_ptr<keys::Signer>>(key_), *a, input);
  }

  std::string alg_;
  SigningKey key_;
  std::string kid_;
  SignerOptions opts_;
};

// Picks a default algorithm from the key, or returns an empty string if there is none. NewSigner
// then refuses the empty name because the table has no such entry.
std::string GuessSignatureAlgorithm(const SigningKey& key) {
  if (auto* j = std::get_if<JSONWebKey>(&key)) {
    // The key inside a JWK is unwrapped and the function is called again with it. A JWK holding
    // just a public key cannot sign and gets no algorithm.
    if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&j->key))
      return GuessSignatureAlgorithm(SigningKey(*s));
    if (auto* b = std::get_if<Bytes>(&j->key)) return GuessSignatureAlgorithm(SigningKey(*b));
    return "";
  }
  if (std::holds_alternative<Bytes>(key)) return std::string(HS256);
  if (auto* o = std::get_if<std::shared_ptr<OpaqueSigner>>(&key)) {
    if (!*o) return "";
    auto algs = (*o)->Algs();
    // The signer's own preference comes first; its public key is consulted only when it lists
    // nothing.
    if (!algs.empty()) return algs.front();
    JSONWebKey pub = (*o)->Public();
    if (std::holds_alternative<x25519::PublicKey>(pub.key)) return std::string(XEdDSA);
    if (auto* p = std::get_if<keys::PublicKey>(&pub.key)) {
      switch (p->Type()) {
        case keys::KeyType::kRSA:
          return std::string(RS256);
        case keys::KeyType::kEd25519:
          return std::string(EdDSA);
        case keys::KeyType::kX25519:
          return std::string(XEdDSA);
        case keys::KeyType::kECDSA: {
          std::string c = p->Curve();
          if (c == "P-256") return std::string(ES256);
          if (c == "P-384") return std::string(ES384);
          if (c == "P-521") return std::string(ES512);
          return "";
        }
        default:
          return "";
      }
    }
    return "";
  }
  auto& s = std::get<std::shared_ptr<keys::Signer>>(key);
  if (!s) return "";
  if (dynamic_cast<const x25519::PrivateKey*>(s.get())) return std::string(XEdDSA);
  // Reuses the adapter's list, so the default for a plain signer is the first algorithm the
  // adapter would offer: ES384 for a P-384 key.
  SignerAdapter adapter(s);
  auto algs = adapter.Algs();
  return algs.empty() ? "" : algs.front();
}

// The steps build on each other: unwrap a JWK, wrap signers that need the opaque path, choose the
// algorithm, then check that key and algorithm match. SignerImpl relies on the outcome of all
// four.
base::Result<std::shared_ptr<Signer>> NewSigner(std::string_view alg_in, const SigningKey& key_in,
                                                SignerOptions opts) {
  std::string kid;
  SigningKey key = key_in;
  // Reads from key_in and not from key: assigning to key destroys the alternative it held, which
  // would leave pointers into it dangling.
  if (auto* j = std::get_if<JSONWebKey>(&key_in)) {
    kid = j->key_id;
    if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&j->key))
      key = *s;
    else if (auto* b = std::get_if<Bytes>(&j->key))
      key = *b;
    else
      return ErrUnsupportedKeyType;
  }
  // Software RSA, ECDSA and Ed25519 keys and secrets are signed with here;
  // any other signer (X25519, TPM, key store) goes through an opaque signer.
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key)) {
    if (!*s) return ErrUnsupportedKeyType;
    // The new signer is complete before key is overwritten, but s points into the old value and
    // must not be used after the assignment.
    if (!dynamic_cast<const keys::PrivateKey*>(s->get()) ||
        (*s)->Public().Type() == keys::KeyType::kX25519)
      key = NewOpaqueSigner(*s);
  }
  if (auto* o = std::get_if<std::shared_ptr<OpaqueSigner>>(&key); o && !*o)
    return ErrUnsupportedKeyType;

  std::string alg(alg_in);
  // Guessing waits until the key has its final form, so that a wrapped signer is asked for its own
  // list.
  if (alg.empty()) alg = GuessSignatureAlgorithm(key);
  const Algorithm* a = FindAlgorithm(alg);
  if (!a) return ErrUnsupportedAlgorithm;
  if (auto* o = std::get_if<std::shared_ptr<OpaqueSigner>>(&key)) {
    auto algs = (*o)->Algs();
    // An opaque signer must offer the algorithm itself; being in the table is not enough.
    if (std::find(algs.begin(), algs.end(), alg) == algs.end()) return ErrUnsupportedAlgorithm;
  } else if (std::holds_alternative<Bytes>(key)) {
    // A secret goes with HMAC alone. The reverse case, a key pair with an HMAC name, is refused by
    // Fits.
    if (a->kind != Algorithm::kHMAC) return ErrUnsupportedAlgorithm;
  } else if (!Fits(*a, std::get<std::shared_ptr<keys::Signer>>(key)->Public())) {
    return ErrUnsupportedAlgorithm;
  }
  return std::shared_ptr<Signer>(std::make_shared<SignerImpl>(std::move(alg), std::move(key),
                                                              std::move(kid), std::move(opts)));
}

// Uses the stored header text, the one that was signed, and encodes the payload and signature
// afresh.
std::string JSONWebSignature::CompactSerialize() const {
  return protected_ + "." + Base64URLEncode(S(payload_)) + "." + Base64URLEncode(signature_);
}

// Splits and decodes without checking the signature. Exactly two dots are required: in "a.b.c"
// they are at 1 and 3, so the payload is the one character from position 2.
base::Result<JSONWebSignature> ParseSigned(std::string_view compact) {
  size_t d1 = compact.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : compact.find('.', d1 + 1);
  if (d2 == std::string_view::npos || compact.find('.', d2 + 1) != std::string_view::npos)
    return base::New("jose: compact JWS format must have three parts");
  JSONWebSignature jws;
  // The header is kept as received because the signature covers its text, not its parsed value.
  jws.protected_ = std::string(compact.substr(0, d1));
  KLEV_ASSIGN_OR_RETURN(Bytes header, Base64URLDecode(jws.protected_));
  KLEV_ASSIGN_OR_RETURN(Bytes payload, Base64URLDecode(compact.substr(d1 + 1, d2 - d1 - 1)));
  KLEV_ASSIGN_OR_RETURN(jws.signature_, Base64URLDecode(compact.substr(d2 + 1)));
  auto parsed = base::ParseJSON(std::span<const uint8_t>(header),
                                {.invalid = "jose: invalid protected header"});
  if (!parsed.ok()) return parsed.error();
  jws.header_ = std::move(parsed).value();
  if (!jws.header_.is_object()) return base::New("jose: invalid protected header");
  if (!jws.header_.contains("alg") || !jws.header_["alg"].is_string())
    return base::New("jose: protected header has no algorithm");
  // A key ID is optional, but if present it must be a string.
  if (auto kid = jws.header_.find("kid"); kid != jws.header_.end() && !kid->is_string())
    return base::New("jose: invalid key ID in protected header");
  // The crit member lists extensions that a receiver must understand. None are supported here, so
  // its presence alone refuses the token.
  if (jws.header_.contains("crit")) return base::New("jose: unsupported critical header");
  jws.payload_.assign(payload.begin(), payload.end());
  return jws;
}

base::Result<std::string> JSONWebSignature::Verify(const VerificationKey& key_in) const {
  // The algorithm name comes from the token and is not proven yet, so each path below has to match
  // it against the kind of key the caller supplied.
  std::string alg = Algorithm();
  // The payload is encoded again for the check. This matches the received text because
  // Base64URLDecode accepts a single spelling for given bytes.
  std::string input = protected_ + "." + Base64URLEncode(S(payload_));
  VerificationKey key = key_in;
  if (auto* j = std::get_if<JSONWebKey>(&key_in)) {
    // A JWK with a private key is reduced to its public half, so it can check its own signatures.
    // A shared secret passes through unchanged.
    KLEV_ASSIGN_OR_RETURN(JSONWebKey pub, j->Public());
    if (auto* p = std::get_if<keys::PublicKey>(&pub.key))
      key = *p;
    else if (auto* x = std::get_if<x25519::PublicKey>(&pub.key))
      key = *x;
    else if (auto* b = std::get_if<Bytes>(&pub.key))
      key = *b;
    else
      return ErrUnsupportedKeyType;
  }
  // X25519 keys join the opaque path. The verifier is built from the key before the assignment
  // replaces it.
  if (auto* x = std::get_if<x25519::PublicKey>(&key))
    key = std::shared_ptr<OpaqueVerifier>(std::make_shared<X25519Verifier>(*x));
  if (auto* o = std::get_if<std::shared_ptr<OpaqueVerifier>>(&key)) {
    if (!*o) return ErrUnsupportedKeyType;
    // The verifier gets the algorithm name and must itself refuse one it does not support.
    KLEV_TRY((*o)->VerifyPayload(S(input), signature_, alg));
    return payload_;
  }
  // The word struct is needed: inside this class the method Algorithm hides the type of the same
  // name.
  const struct Algorithm* a = FindAlgorithm(alg);
  if (!a) return ErrUnsupportedAlgorithm;
  if (auto* b = std::get_if<Bytes>(&key)) {
    if (a->kind != Algorithm::kHMAC) return ErrUnsupportedAlgorithm;
    KLEV_ASSIGN_OR_RETURN(Bytes mac, HMACSign(*a, *b, S(input)));
    // Lengths are compared first because the comparison reads the same number of bytes from both
    // sides. Its running time does not depend on where the bytes differ, so it does not tell how
    // much of a guess was right.
    if (mac.size() != signature_.size() ||
        CRYPTO_memcmp(mac.data(), signature_.data(), mac.size()) != 0)
      return ErrCryptoFailure;
    return payload_;
  }
  // The other alternatives have been converted or handled above, so the key must be a
  // keys::PublicKey here.
  KLEV_TRY(VerifyWith(std::get<keys::PublicKey>(key), *a, S(input), signature_));
  return payload_;
}

}  // namespace klev::jose
