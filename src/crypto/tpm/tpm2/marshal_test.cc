/*
 * Checks the size limit of CopyTo, the refusal of truncated encodings, the conversion of public
 * areas to keys, and the bookkeeping of ConvertedKeys. The areas are built in memory, so no TPM is
 * needed.
 */
#include "crypto/tpm/tpm2/marshal.h"

#include <gtest/gtest.h>

namespace klev::tpm2 {
namespace {

// Tries both sides of the limit: one byte over is refused with the target's size untouched, and
// exactly the buffer's size is accepted.
TEST(MarshalTest, CopyToRefusesOversizedData) {
  TPM2B_DATA d{};
  Bytes big(sizeof d.buffer + 1, 1);
  base::Error err = CopyTo(d, big, "nonce");
  ASSERT_TRUE(err);
  EXPECT_EQ(d.size, 0);
  Bytes fits(sizeof d.buffer, 2);
  ASSERT_FALSE(CopyTo(d, fits, "nonce"));
  EXPECT_EQ(d.size, sizeof d.buffer);
}

TEST(MarshalTest, ShortDataDoesNotDecode) {
  // Read as a public area, this is the type 0x0001 (RSA) followed by half of the two-byte nameAlg,
  // so decoding runs out of data.
  Bytes junk = {0x00, 0x01, 0x00};
  EXPECT_FALSE(UnmarshalPublic(junk).ok());
  EXPECT_FALSE(UnmarshalAttest(junk).ok());
  EXPECT_FALSE(UnmarshalSignature({}).ok());
}

TEST(MarshalTest, PublicKeys) {
  TPMT_PUBLIC rsa{};
  rsa.type = TPM2_ALG_RSA;
  rsa.unique.rsa.size = 256;
  // The top byte has its high bit set, so the 256-byte modulus counts as a full 2048 bits. The
  // exponent stays 0 and takes the default.
  rsa.unique.rsa.buffer[0] = 0xC1;
  rsa.unique.rsa.buffer[255] = 0x01;
  auto key = PublicKeyOf(rsa);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Bits(), 2048);

  TPMT_PUBLIC none{};
  none.type = TPM2_ALG_KEYEDHASH;
  EXPECT_FALSE(PublicKeyOf(none).ok());

  TPMT_PUBLIC ecc{};
  ecc.type = TPM2_ALG_ECC;
  ecc.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  ecc.unique.ecc.x.size = 32;
  ecc.unique.ecc.y.size = 32;  // (0, 0) is not on the curve
  EXPECT_FALSE(PublicKeyOf(ecc).ok());
  // An identifier absent from the curve table fails at the lookup, before the coordinates are
  // looked at.
  ecc.parameters.eccDetail.curveID = 0x20;
  EXPECT_FALSE(PublicKeyOf(ecc).ok());
}

TEST(MarshalTest, ConvertedKeysHoldEachAreaOnItsOwn) {
  TPMT_PUBLIC rsa{};
  rsa.type = TPM2_ALG_RSA;
  rsa.unique.rsa.size = 256;
  rsa.unique.rsa.buffer[0] = 0xC1;
  // Any encoding names its key; these stand for areas.
  auto area = [](uint8_t last) { return Bytes{0x00, 0x01, 0x00, 0x0B, last}; };
  // Only the last byte of the modulus varies, so different arguments give keys that Equal can tell
  // apart. The callers pass odd values, which keep the modulus odd.
  auto key = [&](uint8_t last) {
    rsa.unique.rsa.buffer[255] = last;
    auto k = PublicKeyOf(rsa);
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : keys::PublicKey{};
  };

  ConvertedKeys converted;
  EXPECT_FALSE(converted.Find(area(1)));
  converted.Add(area(1), key(1));
  converted.Add(area(3), key(3));
  ASSERT_TRUE(converted.Find(area(1)));
  EXPECT_TRUE(converted.Find(area(1))->Equal(key(1)));
  EXPECT_TRUE(converted.Find(area(3))->Equal(key(3)));
  EXPECT_FALSE(converted.Find(area(5)));
  // An area that merely begins with a stored one must not match: the whole encoding is the map
  // key.
  Bytes longer = area(1);
  longer.push_back(0);
  EXPECT_FALSE(converted.Find(longer));

  converted.Forget(area(1));
  EXPECT_FALSE(converted.Find(area(1)));
  EXPECT_TRUE(converted.Find(area(3)));
  converted.Clear();
  EXPECT_EQ(converted.size(), 0u);

  // A full set starts again, with the key that did not fit.
  for (size_t i = 0; i < ConvertedKeys::kMaxKeys; ++i)
    converted.Add(area(static_cast<uint8_t>(2 * i + 1)), key(1));
  // The loop's areas end in the odd bytes 1 to 63, which makes 32 distinct entries. 0xFF is not
  // among them, so the next Add is a new area meeting a full set.
  EXPECT_EQ(converted.size(), ConvertedKeys::kMaxKeys);
  converted.Add(area(0xFF), key(0xFF));
  EXPECT_EQ(converted.size(), 1u);
  EXPECT_TRUE(converted.Find(area(0xFF))->Equal(key(0xFF)));
}

}  // namespace
}  // namespace klev::tpm2
