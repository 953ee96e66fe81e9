#include "crypto/keys/raw.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace klev::keys {
namespace raw_test {
namespace {

EVPKeyPtr Generate(const char* type, const char* arg) {
  EVP_PKEY* k = std::string(type) == "RSA" ? EVP_RSA_gen(2048)
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type, arg);
  EXPECT_NE(k, nullptr);
  return EVPKeyPtr(k);
}

Bytes OctetParam(EVP_PKEY* k, const char* name) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, name, nullptr, 0, &len);
  Bytes out(len);
  EVP_PKEY_get_octet_string_param(k, name, out.data(), out.size(), &len);
  return out;
}

TEST(RawPublicKey, RSAFromModulusAndExponentMatchesTheKey) {
  EVPKeyPtr k = Generate("RSA", nullptr);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes modulus(BN_num_bytes(n));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  auto pub = RSAPublicKeyFromRaw(modulus, 65537);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(pub->Equal(PublicKey::FromEVP(k.get())));
}

TEST(RawPublicKey, ECPointsOnAndOffTheCurve) {
  for (const char* group : {"prime256v1", "P-384", "secp521r1"}) {
    SCOPED_TRACE(group);
    EVPKeyPtr k = Generate("EC", group);
    EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   "uncompressed");
    Bytes point = OctetParam(k.get(), OSSL_PKEY_PARAM_PUB_KEY);
    ASSERT_EQ(point[0], 0x04);
    auto pub = ECPublicKeyFromPoint(group, point);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    EXPECT_TRUE(pub->Equal(PublicKey::FromEVP(k.get())));

    point.back() ^= 1;  // Y no longer matches X
    auto off = ECPublicKeyFromPoint(group, point);
    ASSERT_FALSE(off.ok());
  }
  Bytes zero(65, 0);
  zero[0] = 0x04;
  EXPECT_FALSE(ECPublicKeyFromPoint("prime256v1", zero).ok());
  EXPECT_FALSE(ECPublicKeyFromPoint("no-such-curve", zero).ok());
}

}  // namespace
}  // namespace raw_test
}  // namespace klev::keys
