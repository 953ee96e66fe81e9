/*
 * Checks the key derivation and its cipher from the outside. The Blowfish state is compared with
 * OpenSSL's over one block, and the derivation is held to its argument limits, its error texts and
 * the layout of its output blocks. No derived key is compared with a stored value: results of
 * different lengths and rounds are set against each other.
 */
#include "crypto/internal/bcrypt_pbkdf/bcrypt_pbkdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

namespace klev::bcrypt_pbkdf {
namespace {

// The span points into s, so the string must outlive it.
std::span<const uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The Blowfish underneath must agree with OpenSSL's, which checks the
// initial state and the key schedule.
TEST(Blowfish, MatchesOpenSSL) {
  // A library context of its own keeps the legacy provider, which holds Blowfish, out of the
  // default context.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  if (!legacy) GTEST_SKIP() << "OpenSSL legacy provider not available";
  EVP_CIPHER* bf = EVP_CIPHER_fetch(lib, "BF-ECB", nullptr);
  ASSERT_NE(bf, nullptr);
  for (std::string key : {std::string("k"), std::string("a longer blowfish key, 36 bytes...")}) {
    Blowfish mine;
    mine.SetKey(S(key));
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, want[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    OSSL_PARAM params[] = {OSSL_PARAM_END};
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, params), 1);
    // The length has to be set between the two init calls: the first picks the cipher, the second
    // takes as many key bytes as were set here.
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, S(key).data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, want, &n, in, 8), 1);
    EVP_CIPHER_CTX_free(ctx);
    // The same eight bytes as in, read as two big-endian words: 1, 2, 3, 4 become 0x01020304.
    uint32_t l = 0x01020304, r = 0x05060708;
    mine.Encipher(l, r);
    uint8_t got[8] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l),
                      uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 8),
              std::string(reinterpret_cast<char*>(want), 8))
        << key;
  }
  EVP_CIPHER_free(bf);
  OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(lib);
}

TEST(Key, RefusesBadArguments) {
  std::string pw = "password", salt = "salt";
  struct Case {
    std::string pw, salt;
    int rounds;
    size_t len;
    std::string want;
  } cases[] = {
      {pw, salt, 0, 32, "bcrypt_pbkdf: number of rounds is too small"},
      {"", salt, 1, 32, "bcrypt_pbkdf: empty password"},
      {pw, "", 1, 32, "bcrypt_pbkdf: bad salt length"},
      {pw, std::string((1 << 20) + 1, 's'), 1, 32, "bcrypt_pbkdf: bad salt length"},
      {pw, salt, 1, 1025, "bcrypt_pbkdf: keyLen is too large"},
  };
  for (const auto& c : cases) {
    auto r = Key(S(c.pw), S(c.salt), c.rounds, c.len);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // 1024 is the largest length accepted; the table above has 1025 refused.
  auto big = Key(S(pw), S(salt), 1, 1024);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 1024u);
}

TEST(Key, BlocksAreInterleaved) {
  std::string pw = "correct horse", salt = "0123456789abcdef";
  auto one = Key(S(pw), S(salt), 2, 32);
  // 48 bytes over two blocks is 24 from each, so bytes 0 to 23 of the single-block key show up at
  // 0, 2, ... 46.
  auto two = Key(S(pw), S(salt), 2, 48);
  ASSERT_TRUE(one.ok() && two.ok());
  // With 48 bytes there are two blocks; byte j of the first lands at 2j.
  for (size_t j = 0; j < 24; ++j) EXPECT_EQ((*two)[2 * j], (*one)[j]) << j;
  // More rounds give a different key; the same inputs the same key.
  auto again = Key(S(pw), S(salt), 2, 32);
  EXPECT_EQ(again->view(), one->view());
  auto more = Key(S(pw), S(salt), 3, 32);
  EXPECT_NE(more->view(), one->view());
}

}  // namespace
}  // namespace klev::bcrypt_pbkdf
