/*
 * Turns DER bytes into key objects and back through OpenSSL. PKCS #1 and SEC 1 input goes through
 * the shared Decode helper, while PKCS #8 and PKIX input goes through the d2i functions and is
 * then filtered by Supported. Each parser demands that the input be used up exactly, so bytes
 * after the key are an error. X25519 keys leave the EVP world: their raw bytes are pulled out and
 * rebuilt as x25519 types, and other accepted keys stay EVP keys inside keys:: wrappers. The
 * marshalers share Encode and hand private bytes back in SecretBytes.
 */
#include "crypto/pemutil/keyder.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/format.h"

namespace klev::pemutil::internal {

namespace {

// One deleter serves three OpenSSL types; overload resolution on the pointer type picks the
// matching free function.
struct DecoderDeleter {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Decodes exactly der as one key of the structure and type.
base::Result<keys::EVPKeyPtr> Decode(std::span<const uint8_t> der, const char* structure,
                                     const char* type, int selection, std::string_view what) {
  // The context keeps the address of pkey and OpenSSL stores the decoded key through it, so pkey
  // must outlive the decoding call.
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, selection, nullptr, nullptr));
  if (!ctx) return base::Errorf("failed to parse %s: %s", what, keys::OpenSSLError());
  const unsigned char* p = der.data();
  size_t len = der.size();
  // Success needs both a return of 1 and a key. On failure the error queue is emptied so that old
  // entries do not show up in a later, unrelated message.
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || !pkey) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return base::Errorf("failed to parse %s", what);
  }
  // Ownership is taken before the length check, so the trailing-data return frees the key. OpenSSL
  // lowers len by what it consumed: 120 bytes holding a 118-byte key leave 2, which is refused.
  keys::EVPKeyPtr key(pkey);
  if (len != 0) return base::Errorf("failed to parse %s: trailing data", what);
  return key;
}

// OpenSSL can load more algorithms than callers here accept, such as DSA or Ed448, so the PKCS #8
// and PKIX parsers ask this after loading.
bool Supported(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_X25519:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<keys::Signer> Wrap(keys::EVPKeyPtr k) {
  return std::make_shared<keys::PrivateKey>(std::move(k));
}

}  // namespace

base::Result<std::shared_ptr<keys::Signer>> ParsePKCS1PrivateKey(std::span<const uint8_t> der) {
  KLEV_ASSIGN_OR_RETURN(
      auto k, Decode(der, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "PKCS #1 RSA private key"));
  return Wrap(std::move(k));
}

base::Result<std::shared_ptr<keys::Signer>> ParseECPrivateKey(std::span<const uint8_t> der) {
  KLEV_ASSIGN_OR_RETURN(
      auto k, Decode(der, "type-specific", "EC", EVP_PKEY_KEYPAIR, "SEC 1 EC private key"));
  return Wrap(std::move(k));
}

// Works in two stages: d2i reads the outer structure and moves p past it, then EVP_PKCS82PKEY
// interprets the algorithm and the inner key. The stages fail with different messages.
base::Result<std::shared_ptr<keys::Signer>> ParsePKCS8PrivateKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, DecoderDeleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return base::New("failed to parse PKCS #8 private key");
  }
  // p now points just past the parsed structure; anywhere short of the end of the input means
  // extra bytes.
  if (p != der.data() + der.size())
    return base::New("failed to parse PKCS #8 private key: trailing data");
  EVP_PKEY* raw = EVP_PKCS82PKEY(info.get());
  if (!raw) {
    ERR_clear_error();
    return base::New("failed to parse PKCS #8 private key: unknown or invalid key algorithm");
  }
  keys::EVPKeyPtr k(raw);
  if (!Supported(k.get()))
    return base::Errorf("failed to parse PKCS #8 private key: unsupported key algorithm %s",
                        OBJ_nid2sn(EVP_PKEY_get_base_id(k.get())));
  // An X25519 key is rebuilt from its raw private bytes, so callers can tell it from the
  // EVP-backed keys by its dynamic type.
  if (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_X25519) {
    KLEV_ASSIGN_OR_RETURN(auto priv, RawPrivate(k.get()));
    KLEV_ASSIGN_OR_RETURN(auto x, x25519::PrivateKey::FromBytes(priv.span()));
    return std::shared_ptr<keys::Signer>(std::make_shared<x25519::PrivateKey>(x));
  }
  return Wrap(std::move(k));
}

base::Result<Object> ParsePKIXPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    ERR_clear_error();
    return base::New("failed to parse public key");
  }
  // The key is owned from here on, so the error returns below release it.
  keys::EVPKeyPtr k(raw);
  if (p != der.data() + der.size()) return base::New("failed to parse public key: trailing data");
  if (!Supported(k.get()))
    return base::Errorf("failed to parse public key: unsupported key algorithm %s",
                        OBJ_nid2sn(EVP_PKEY_get_base_id(k.get())));
  if (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_X25519) {
    KLEV_ASSIGN_OR_RETURN(auto pub, RawPublic(k.get()));
    KLEV_ASSIGN_OR_RETURN(auto x, x25519::PublicKey::FromBytes(pub));
    return Object(x);
  }
  return Object(keys::PublicKey::FromEVP(k.get()));
}

namespace {

// Serializes the key pair in the given structure; what is used only in the error text.
base::Result<base::SecretBytes> Encode(EVP_PKEY* key, const char* structure,
                                       std::string_view what) {
  std::unique_ptr<OSSL_ENCODER_CTX, DecoderDeleter> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr));
  // With out null, OpenSSL allocates the buffer itself and this function has to free it.
  unsigned char* out = nullptr;
  size_t len = 0;
  // A context can be created even when no encoder fits the key and structure, so the count is
  // checked as well as the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &out, &len) != 1)
    return base::Errorf("failed to marshal %s: %s", what, keys::OpenSSLError());
  base::SecretBytes b(std::span<const uint8_t>(out, len));
  // The private bytes were copied into b, so OpenSSL's buffer is wiped as it is freed.
  OPENSSL_clear_free(out, len);
  return b;
}

}  // namespace

// The key's own type decides the output: "type-specific" means PKCS #1 for an RSA key and SEC 1
// for an EC key.
base::Result<base::SecretBytes> MarshalPKCS1PrivateKey(EVP_PKEY* key) {
  return Encode(key, "type-specific", "PKCS #1 private key");
}

base::Result<base::SecretBytes> MarshalECPrivateKey(EVP_PKEY* key) {
  return Encode(key, "type-specific", "EC private key");
}

base::Result<base::SecretBytes> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  return Encode(key, "PrivateKeyInfo", "PKCS #8 private key");
}

// Asks for the length first, then fills a buffer of that size. OpenSSL offers raw bytes for key
// types such as Ed25519 and X25519; an RSA or EC key ends in the error return.
base::Result<base::SecretBytes> RawPrivate(EVP_PKEY* key) {
  size_t n = 0;
  if (EVP_PKEY_get_raw_private_key(key, nullptr, &n) != 1)
    return base::Errorf("failed getting private key bytes: %s", keys::OpenSSLError());
  base::SecretBytes b(n);
  if (EVP_PKEY_get_raw_private_key(key, b.data(), &n) != 1)
    return base::Errorf("failed getting private key bytes: %s", keys::OpenSSLError());
  return b;
}

base::Result<std::vector<uint8_t>> RawPublic(EVP_PKEY* key) {
  size_t n = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &n) != 1)
    return base::Errorf("failed getting public key bytes: %s", keys::OpenSSLError());
  std::vector<uint8_t> b(n);
  if (EVP_PKEY_get_raw_public_key(key, b.data(), &n) != 1)
    return base::Errorf("failed getting public key bytes: %s", keys::OpenSSLError());
  return b;
}

}  // namespace klev::pemutil::internal
