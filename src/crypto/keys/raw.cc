/*
 * Builds public keys and DER signatures from raw numbers through OpenSSL. The RSA and EC builders
 * push named parameters into an OSSL_PARAM_BLD, and FromParams turns that into an EVP_PKEY wrapped
 * as a PublicKey. The EC path then checks the finished key, while ECDSASignatureDER stands apart
 * and only encodes r and s. Builders, contexts and numbers sit in unique_ptrs, so the early error
 * returns free them.
 */
#include "crypto/keys/raw.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/format.h"

namespace klev::keys {

namespace {

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The type serves both as OpenSSL's algorithm name and in the error text. The builder stays the
// caller's, and whatever was pushed into it by pointer must still be alive here, because
// OSSL_PARAM_BLD_to_param reads it now.
base::Result<PublicKey> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // Must start as null: EVP_PKEY_fromdata then allocates a new key instead of filling an existing
  // one.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !key)
    return base::Errorf("invalid %s public key: %s", type, OpenSSLError());
  PublicKey pub = PublicKey::FromEVP(key);
  // Drops this function's reference, so pub has to hold one of its own.
  EVP_PKEY_free(key);
  return pub;
}

}  // namespace

base::Result<PublicKey> RSAPublicKeyFromRaw(const BIGNUM* modulus, const BIGNUM* exponent) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent) != 1)
    return base::Errorf("failed building RSA key: %s", OpenSSLError());
  return FromParams("RSA", bld.get());
}

base::Result<PublicKey> RSAPublicKeyFromRaw(std::span<const uint8_t> modulus, uint64_t exponent) {
  std::unique_ptr<BIGNUM, BNDeleter> n(
      BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BNDeleter> e(BN_new());
  if (!n || !e || BN_set_word(e.get(), exponent) != 1)
    return base::Errorf("failed building RSA key: %s", OpenSSLError());
  // n and e outlive the call, as the builder in the other overload keeps only pointers to them
  // until it is converted.
  return RSAPublicKeyFromRaw(n.get(), e.get());
}

base::Result<PublicKey> ECPublicKeyFromPoint(const char* group, std::span<const uint8_t> point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  // Length 0 makes OpenSSL measure the group name with strlen, so it must be null-terminated.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return base::Errorf("failed building ECC key: %s", OpenSSLError());
  KLEV_ASSIGN_OR_RETURN(PublicKey key, FromParams("EC", bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    OpenSSLError();
    return base::New("ECC point is not on the curve");
  }
  return key;
}

base::Result<Bytes> ECDSASignatureDER(std::span<const uint8_t> r, std::span<const uint8_t> s) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  std::unique_ptr<BIGNUM, BNDeleter> rn(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
  std::unique_ptr<BIGNUM, BNDeleter> sn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  // ECDSA_SIG_set0 takes the numbers only when it returns 1; on failure rn and sn still free them.
  if (!sig || !rn || !sn || ECDSA_SIG_set0(sig.get(), rn.get(), sn.get()) != 1)
    return base::New(OpenSSLError());
  // The signature owns the numbers now.
  rn.release();
  sn.release();
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer, which is copied into out and then
  // freed with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return base::New(OpenSSLError());
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace klev::keys
