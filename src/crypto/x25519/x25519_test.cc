/*
 * Checks the X25519 and XEdDSA code against a known value and against libsodium and OpenSSL as
 * independent implementations. The cases cover conversion to Edwards form, key agreement, refusal
 * of altered signatures, the Signer interface and key equality. Most keys are drawn at random, so
 * a failure may need the key printed before it can be reproduced.
 */
#include "crypto/x25519/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>

namespace klev::x25519 {
namespace {

// Returns a view of the string's bytes, so the string must outlive the span.
std::span<const uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(X25519, BasePointConvertsToEd25519BasePoint) {
  // Little-endian u = 9 is the X25519 base point. It maps to y = 8/10 = 4/5, which encodes as 0x58
  // followed by 31 bytes of 0x66.
  uint8_t nine[32] = {9};
  auto pub = PublicKey::FromBytes(nine);
  ASSERT_TRUE(pub.ok());
  auto ed = pub->ToEd25519();
  ASSERT_TRUE(ed.ok()) << ed.error().Message();
  std::vector<uint8_t> want(32, 0x66);
  want[0] = 0x58;
  EXPECT_EQ(*ed, want);
}

// libsodium converts Ed25519 keys to X25519; converting back must give the
// Edwards key with its sign bit cleared.
TEST(X25519, ToEd25519InvertsSodiumConversion) {
  // This test calls libsodium directly before using the key classes, so it has to initialise the
  // library itself.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 20; ++i) {
    uint8_t pk[32], sk[64], u[32];
    crypto_sign_ed25519_keypair(pk, sk);
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u, pk), 0);
    auto ed = PublicKey::FromBytes(u)->ToEd25519();
    ASSERT_TRUE(ed.ok());
    // The u-coordinate has lost the sign of x, so the expected key drops it too.
    pk[31] &= 0x7f;
    EXPECT_EQ(*ed, std::vector<uint8_t>(pk, pk + 32));
  }
}

TEST(X25519, PublicKeyAndSharedSecretMatchOpenSSL) {
  auto [pub, priv] = *GenerateKey();
  auto [peer_pub, peer] = *GenerateKey();
  // OpenSSL clamps the raw bytes itself, so the unclamped key can be passed as it is.
  EVP_PKEY* ossl = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.Bytes().data(), 32);
  ASSERT_NE(ossl, nullptr);
  uint8_t raw[32];
  size_t n = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ossl, raw, &n), 1);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 32),
            std::vector<uint8_t>(pub.Bytes().begin(), pub.Bytes().end()));
  EXPECT_TRUE(priv.Public().Equal(pub.ToEVP()));

  keys::PublicKey peer_evp = peer_pub.ToEVP();
  // A borrowed pointer: peer_evp has to stay in scope until the derivation is done.
  EVP_PKEY* ossl_peer = peer_evp.get();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl, nullptr);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, ossl_peer), 1);
  uint8_t secret[32];
  // The length is both input and output, so the buffer size is set again before deriving.
  n = sizeof secret;
  ASSERT_EQ(EVP_PKEY_derive(ctx, secret, &n), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(ossl);

  auto mine = priv.SharedKey(peer_pub);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(std::vector<uint8_t>(mine->begin(), mine->end()),
            std::vector<uint8_t>(secret, secret + 32));
  auto theirs = peer.SharedKey(pub);
  EXPECT_EQ(*theirs, *mine);

  // u = 1 is a point of order 4. A clamped scalar is a multiple of 8, so the product is the
  // neutral element, which libsodium reports as a failure.
  uint8_t low_order[32] = {1};
  auto bad = priv.SharedKey(*PublicKey::FromBytes(low_order));
  EXPECT_FALSE(bad.ok());
}

TEST(XEdDSA, SignAndVerify) {
  auto [pub, priv] = *GenerateKey();
  std::string msg = "attested device identity";
  auto sig1 = Sign({}, priv, S(msg));
  auto sig2 = Sign({}, priv, S(msg));
  ASSERT_TRUE(sig1.ok() && sig2.ok());
  EXPECT_EQ(sig1->size(), 64u);
  EXPECT_NE(*sig1, *sig2);  // Z is random
  EXPECT_TRUE(Verify(pub, S(msg), *sig1));
  EXPECT_TRUE(Verify(pub, S(msg), *sig2));

  std::string other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(Verify(pub, S(other), *sig1));
  EXPECT_FALSE(Verify(pub, S(msg), std::span<const uint8_t>(sig1->data(), 63)));
  auto flipped = *sig1;
  // Sets one of the three top bits that Verify requires to be clear.
  flipped[63] |= 0x20;
  EXPECT_FALSE(Verify(pub, S(msg), flipped));
  auto [other_pub, other_priv] = *GenerateKey();
  EXPECT_FALSE(Verify(other_pub, S(msg), *sig1));
  // A non-canonical s (s + order) is refused.
  const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto noncanon = *sig1;
  // Adds the order byte by byte from the low end: 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = noncanon[32 + i] + order[i] + carry;
    noncanon[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // With the top bits still clear, the refusal has to come from the range check on s. Adding the
  // order does not change s·B, so the equation alone would accept this second form of the
  // signature.
  ASSERT_EQ(noncanon[63] & 0xe0, 0);
  EXPECT_FALSE(Verify(pub, S(msg), noncanon));
}

// An XEdDSA signature is an Ed25519 signature under the converted key, so
// OpenSSL's Ed25519 verifier accepts it.
TEST(XEdDSA, VerifiesAsEd25519WithOpenSSL) {
  auto [pub, priv] = *GenerateKey();
  std::string msg = "cross-checked by OpenSSL";
  auto sig = Sign({}, priv, S(msg));
  auto ed = pub.ToEd25519();
  ASSERT_TRUE(sig.ok() && ed.ok());
  keys::PublicKey edkey = keys::PublicKey::FromEVP(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ed->data(), ed->size()));
  EVP_PKEY_free(edkey.get());  // FromEVP took its own reference
  EXPECT_FALSE(edkey.Verify(S(msg), *sig, keys::SignerOpts{keys::Hash::kNone}));
  msg[0] ^= 1;
  EXPECT_TRUE(edkey.Verify(S(msg), *sig, keys::SignerOpts{keys::Hash::kNone}));
}

TEST(XEdDSA, SignerInterface) {
  auto [pub, priv] = *GenerateKey();
  std::string msg = "payload";
  auto hashed = priv.Sign(S(msg), keys::SignerOpts{keys::Hash::kSHA256});
  ASSERT_FALSE(hashed.ok());
  EXPECT_EQ(hashed.error().Message(), "x25519: cannot sign hashed message");
  auto sig = priv.Sign(S(msg), keys::SignerOpts{keys::Hash::kNone});
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(pub, S(msg), *sig));

  // A reader that yields an error must stop both signing and key generation, and Sign must pass
  // the message on unchanged.
  randutil::Reader failing = [](std::span<uint8_t>) { return base::New("no entropy"); };
  auto r = Sign(failing, priv, S(msg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no entropy");
  EXPECT_FALSE(GenerateKey(failing).ok());
}

TEST(X25519, Equality) {
  auto [pub, priv] = *GenerateKey();
  PrivateKey copy = priv;
  EXPECT_TRUE(copy.Equal(priv));
  EXPECT_TRUE(priv.PublicKey()->Equal(pub));
  auto [pub2, priv2] = *GenerateKey();
  EXPECT_FALSE(priv2.Equal(priv));
  EXPECT_FALSE(pub2.Equal(pub));
  // One byte short of kKeySize.
  EXPECT_FALSE(PrivateKey::FromBytes(std::vector<uint8_t>(31)).ok());
}

}  // namespace
}  // namespace klev::x25519
