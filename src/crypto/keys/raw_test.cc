/*
 * Checks the raw builders against keys that OpenSSL generates and DER bytes written out by hand.
 * Generated keys are taken apart into raw numbers, rebuilt, and compared with the original.
 */
#include "crypto/keys/raw.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace klev::keys {
namespace raw_test {
namespace {

// The arg is the group name for EC and is ignored for RSA, which gets 2048 bits. The check is an
// EXPECT because gtest's ASSERT macros need a function returning void.
EVPKeyPtr Generate(const char* type, const char* arg) {
  EVP_PKEY* k = std::string(type) == "RSA" ? EVP_RSA_gen(2048)
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type, arg);
  EXPECT_NE(k, nullptr);
  return EVPKeyPtr(k);
}

// Asks twice: the first call, with no buffer, gives the length, and the second fills the bytes.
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
  // 65537 is the exponent EVP_RSA_gen uses, so only the modulus has to be read from the key.
  auto pub = RSAPublicKeyFromRaw(modulus, 65537);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(pub->Equal(PublicKey::FromEVP(k.get())));
}

// In the first case r takes 3 bytes (02 01 01) and s takes 5 (02 03 00 80 02), which gives the
// sequence length 0x08.
TEST(ECDSASignatureDER, MinimalIntegersAndLongLengths) {
  struct Case {
    Bytes r, s, want;
  } cases[] = {
      // Leading zeros dropped; a set top bit gets one zero in front; zero
      // is one zero byte.
      {{0x00, 0x01}, {0x80, 0x02}, {0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x03, 0x00, 0x80, 0x02}},
      {{0x00, 0x00}, {0x7f}, {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x7f}},
  };
  for (const Case& c : cases) {
    auto der = ECDSASignatureDER(c.r, c.s);
    ASSERT_TRUE(der.ok()) << der.error().Message();
    EXPECT_EQ(*der, c.want);
  }
  // P-521 sized numbers need the long form of the sequence's length.
  Bytes big(66, 0xff);
  auto der = ECDSASignatureDER(big, big);
  ASSERT_TRUE(der.ok());
  // Each 66-byte number has its top bit set, so it grows to 67 bytes plus a 2-byte header. Two of
  // them make 138, above the 127 that a single length byte can hold, hence 0x81 before the length.
  EXPECT_EQ((Bytes{(*der)[0], (*der)[1], (*der)[2]}), (Bytes{0x30, 0x81, 2 * (2 + 67)}));
  EXPECT_EQ(der->size(), 3u + 2 * (2 + 67));
}

TEST(RawPublicKey, ECPointsOnAndOffTheCurve) {
  for (const char* group : {"prime256v1", "P-384", "secp521r1"}) {
    SCOPED_TRACE(group);
    EVPKeyPtr k = Generate("EC", group);
    // Has to precede the read below, so that the point comes out as 0x04, X and Y.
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
  // 65 bytes are the prefix and two 32-byte coordinates. The point (0, 0) is well formed but does
  // not satisfy the P-256 equation.
  Bytes zero(65, 0);
  zero[0] = 0x04;
  EXPECT_FALSE(ECPublicKeyFromPoint("prime256v1", zero).ok());
  EXPECT_FALSE(ECPublicKeyFromPoint("no-such-curve", zero).ok());
}

}  // namespace
}  // namespace raw_test
}  // namespace klev::keys
