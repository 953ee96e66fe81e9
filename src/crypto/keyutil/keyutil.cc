/*
 * Generates software keys by type name and reduces keys, certificates and requests to one Key
 * variant. GenerateSigner picks a generator by kty, and GenerateKeyPair passes its signer through
 * PublicKey to get the other half. The ExtractKey overloads for certificates and requests meet in
 * FromEVPPublic. X25519 and ML-DSA have classes of their own, so they are told apart before the
 * general keys::PublicKey handling.
 */
#include "crypto/keyutil/keyutil.h"

#include <openssl/evp.h>

#include "base/demangle.h"

namespace klev::keyutil {

namespace {

// Takes ownership of k. A null k is how the OpenSSL generators report failure, so callers pass
// their result straight in, and what is used only in the error text.
base::Result<std::shared_ptr<keys::Signer>> FromEVP(EVP_PKEY* k, std::string_view what) {
  if (!k) return base::Errorf("error generating %s key: %s", what, keys::OpenSSLError());
  return std::shared_ptr<keys::Signer>(std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(k)));
}

base::Result<std::shared_ptr<keys::Signer>> GenerateEC(std::string_view crv) {
  // EVP_PKEY_Q_keygen is variadic and reads a C string here, so a string_view cannot be passed on.
  // Matching against literals also limits the curves to these three: P-224 is refused before
  // OpenSSL sees it.
  const char* group = nullptr;
  if (crv == "P-256")
    group = "P-256";
  else if (crv == "P-384")
    group = "P-384";
  else if (crv == "P-521")
    group = "P-521";
  else
    return base::Errorf("invalid value for argument crv (crv: '%s')", crv);
  return FromEVP(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group), "EC");
}

base::Result<std::shared_ptr<keys::Signer>> GenerateRSA(int bits) {
  // The limit is 256 * 8 = 2048 bits. Testing before the cast to unsigned also refuses zero and
  // negative sizes.
  if (bits < kMinRSAKeyBytes * 8)
    return base::Errorf("the size of the RSA key should be at least %d bits", kMinRSAKeyBytes * 8);
  return FromEVP(EVP_RSA_gen(static_cast<unsigned>(bits)), "RSA");
}

base::Result<std::shared_ptr<keys::Signer>> GenerateOKP(std::string_view crv) {
  if (crv == "X25519") {
    auto kp = x25519::GenerateKey();
    if (!kp.ok()) return base::Errorf("error generating X25519 key: %w", kp.error());
    return std::shared_ptr<keys::Signer>(std::make_shared<x25519::PrivateKey>(kp->second));
  }
  if (crv == "Ed25519") return FromEVP(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519");
  return base::Errorf(
      "missing or invalid value for argument 'crv'. expected 'Ed25519' or 'X25519', but got '%s'",
      crv);
}

// An empty alg uses the ML-DSA-44 parameters, and an unknown name gets the argument error without
// calling the generator. The generator's error is wrapped with %w, so base::Is still finds the
// cause.
base::Result<std::shared_ptr<keys::Signer>> GenerateAKP(std::string_view alg) {
  if (alg.empty()) {
    auto k = mldsa::GenerateKey(mldsa::MLDSA44);
    return base::Errorf("error generating ML-DSA key: %w", k.error());
  }
  if (alg == "ML-DSA-44" || alg == "ML-DSA-65" || alg == "ML-DSA-87") {
    auto k = mldsa::GenerateKey(mldsa::Parameters{});
    return base::Errorf("error generating %s key: %w", alg, k.error());
  }
  return base::Errorf(
      "missing or invalid value for argument 'alg'. expected 'ML-DSA-44', 'ML-DSA-65', or "
      "'ML-DSA-87', but got '%s'",
      alg);
}

// Only borrows k: the callers pass pointers owned by a certificate or request, so nothing is freed
// here.
base::Result<Key> FromEVPPublic(EVP_PKEY* k, std::string_view what) {
  if (!k) return base::Errorf("error reading the %s public key: %s", what, keys::OpenSSLError());
  keys::PublicKey pub = keys::PublicKey::FromEVP(k);
  // Gives X25519 the same variant alternative that PublicKey returns for an x25519::PrivateKey. If
  // the raw bytes cannot be read, the key is returned as a keys::PublicKey instead.
  if (pub.Type() == keys::KeyType::kX25519) {
    uint8_t raw[32];
    size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(k, raw, &n) == 1 && n == 32)
      return Key(*x25519::PublicKey::FromBytes(raw));
  }
  return Key(pub);
}

}  // namespace

// Two types get fixed spellings, because their demangled names spell out template arguments and
// differ between standard libraries.
std::string TypeName(const std::type_info& t) {
  if (t == typeid(std::vector<uint8_t>)) return "std::vector<uint8_t>";
  if (t == typeid(std::string)) return "std::string";
  return base::Demangle(t);
}

// Names match case-sensitively, so "ec" is unrecognized. Only RSA reads size, and for AKP the crv
// argument carries the algorithm name.
base::Result<std::shared_ptr<keys::Signer>> GenerateSigner(std::string_view kty,
                                                           std::string_view crv, int size) {
  if (kty == "EC") return GenerateEC(crv);
  if (kty == "RSA") return GenerateRSA(size);
  if (kty == "OKP") return GenerateOKP(crv);
  // The type name doubles as the curve and the crv argument is ignored: "X25519" with crv "P-256"
  // still gives an X25519 key.
  if (kty == "Ed25519" || kty == "X25519") return GenerateOKP(kty);
  if (kty == "AKP") return GenerateAKP(crv);
  if (kty == "ML-DSA-44" || kty == "ML-DSA-65" || kty == "ML-DSA-87") return GenerateAKP(kty);
  return base::Errorf("unrecognized key type: %s", kty);
}

base::Result<KeyPair> GenerateKeyPair(std::string_view kty, std::string_view crv, int size) {
  KLEV_ASSIGN_OR_RETURN(auto signer, GenerateSigner(kty, crv, size));
  // Key(signer) shares the signer rather than consuming it, so it can still be moved into the pair
  // below.
  KLEV_ASSIGN_OR_RETURN(Key pub, PublicKey(Key(signer)));
  return KeyPair{std::move(pub), std::move(signer)};
}

base::Result<std::shared_ptr<keys::Signer>> GenerateDefaultSigner() {
  return GenerateSigner(kDefaultKeyType, kDefaultKeyCurve, kDefaultKeySize);
}

base::Result<KeyPair> GenerateDefaultKeyPair() {
  return GenerateKeyPair(kDefaultKeyType, kDefaultKeyCurve, kDefaultKeySize);
}

base::Result<Key> PublicKey(const Key& key) {
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key)) {
    if (!*s) return base::New("unrecognized key type: null signer");
    // The class tests come before the general Public() call, which would return a keys::PublicKey
    // rather than the key's own alternative.
    if (auto* x = dynamic_cast<const x25519::PrivateKey*>(s->get())) {
      KLEV_ASSIGN_OR_RETURN(auto pub, x->PublicKey());
      return Key(pub);
    }
    if (dynamic_cast<const mldsa::PrivateKey*>(s->get())) return Key(mldsa::PublicKey{});
    return Key((*s)->Public());
  }
  // A byte string is a shared secret and has no public half, so it is an error and not returned
  // unchanged as public keys are.
  if (std::holds_alternative<std::vector<uint8_t>>(key))
    return base::Errorf("unrecognized key type: %s", TypeName(typeid(std::vector<uint8_t>)));
  return key;
}

base::Result<Key> ExtractKey(const Key& key) {
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key)) {
    const keys::Signer* p = s->get();
    // Accepts only the three software key classes; a signer held elsewhere is refused by name. A
    // null pointer fails all three casts and reaches the check below, which must come before
    // typeid(*p), since that throws on null.
    if (dynamic_cast<const keys::PrivateKey*>(p) || dynamic_cast<const x25519::PrivateKey*>(p) ||
        dynamic_cast<const mldsa::PrivateKey*>(p))
      return key;
    if (!p) return base::New("cannot extract the key from type 'null signer'");
    return base::Errorf("cannot extract the key from type '%s'", TypeName(typeid(*p)));
  }
  return key;
}

base::Result<Key> ExtractKey(const x509::Certificate& cert) {
  return FromEVPPublic(cert.PublicKey.get(), "certificate");
}

base::Result<Key> ExtractKey(const x509::CertificateRequest& req) {
  return FromEVPPublic(req.PublicKey.get(), "certificate request");
}

base::Result<Key> ExtractKey(const X509* cert) {
  if (!cert) return base::New("cannot extract the key from type 'null certificate'");
  return FromEVPPublic(X509_get0_pubkey(cert), "certificate");
}

base::Result<Key> ExtractKey(const X509_REQ* req) {
  if (!req) return base::New("cannot extract the key from type 'null certificate request'");
  // The cast suits an OpenSSL signature that takes a non-const request; the returned key is still
  // owned by the request.
  return FromEVPPublic(X509_REQ_get0_pubkey(const_cast<X509_REQ*>(req)), "certificate request");
}

}  // namespace klev::keyutil
