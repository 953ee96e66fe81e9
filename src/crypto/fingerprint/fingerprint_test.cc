/*
 * Checks the text forms of a digest against fixed values, against the openssl command and against
 * the two error texts. New hashes its input and then renders it, while Fingerprint renders bytes
 * it is given, so the emoji test can feed single bytes without a hash. The tests share no state
 * and can run in any order.
 */
#include "crypto/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace klev::fingerprint {
namespace {

TEST(Fingerprint, SHA1OfEmptyInput) {
  std::span<const uint8_t> empty;
  EXPECT_EQ(*New(empty, keys::Hash::kSHA1, Encoding::kHexFingerprint),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // SHA-1 gives 20 bytes, or 160 bits. At 6 bits a character that is 27 characters, and the padded
  // forms add one "=" to reach 28.
  EXPECT_EQ(New(empty, keys::Hash::kSHA1, Encoding::kBase64RawURLFingerprint)->size(), 27u);
  EXPECT_EQ(*New(empty, keys::Hash::kSHA1, Encoding::kBase64Fingerprint),
            "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_EQ(*New(empty, keys::Hash::kSHA1, Encoding::kBase64URLFingerprint),
            "2jmj7l5rSw0yVb_vlWAYkK_YBwk=");
  EXPECT_EQ(*New(empty, keys::Hash::kSHA1, Encoding::kBase64RawFingerprint),
            "2jmj7l5rSw0yVb/vlWAYkK/YBwk");
}

TEST(Fingerprint, MatchesOpenSSLDigest) {
  const std::string data = "klev fingerprint peer check";
  // Needs a shell and openssl on the path. The data sits inside single quotes, so it must not
  // contain one, and printf '%s' adds no newline that would change the digest.
  FILE* p = popen(("printf '%s' '" + data + "' | openssl dgst -sha256 -r").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[200] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // With -r the line starts with the digest, and 64 hex digits are the 32 bytes of SHA-256.
  EXPECT_EQ(*New(d, keys::Hash::kSHA256, Encoding::kHexFingerprint), std::string(buf, 64));
}

TEST(Fingerprint, UnknownEncodingAndHash) {
  std::span<const uint8_t> empty;
  // The numbers just outside the valid range of 1 to 6. Fingerprint has no way to report an error
  // and returns empty text, while New names the value.
  for (int e : {0, 7}) {
    EXPECT_EQ(Fingerprint(std::vector<uint8_t>{1, 2}, static_cast<Encoding>(e)), "");
    auto r = New(empty, keys::Hash::kSHA1, static_cast<Encoding>(e));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unknown encoding value " + std::to_string(e));
  }
  auto r = New(empty, keys::Hash::kNone, Encoding::kHexFingerprint);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hash function \"unknown hash value 0\" is not available");
}

TEST(Fingerprint, Emoji) {
  std::vector<uint8_t> d = {0x00, 0x01, 0xff};
  EXPECT_EQ(Fingerprint(d, Encoding::kEmojiFingerprint),
            "\xf0\x9f\x91\x8d\xf0\x9f\x8e\xb1\xf0\x9f\x92\xa4");  // thumbs-up, pool ball, zzz
  // A set of 256 texts for 256 inputs shows that no two byte values share an emoji.
  std::set<std::string> all;
  for (int i = 0; i < 256; ++i) {
    std::string e =
        Fingerprint(std::vector<uint8_t>{static_cast<uint8_t>(i)}, Encoding::kEmojiFingerprint);
    EXPECT_GE(e.size(), 3u);
    EXPECT_LE(e.size(), 18u);
    all.insert(e);
  }
  EXPECT_EQ(all.size(), 256u);
  // One input byte can give a long text, here 18 bytes, the upper bound checked above, so the
  // length of the result does not tell the digest's length.
  EXPECT_EQ(Fingerprint(std::vector<uint8_t>{71}, Encoding::kEmojiFingerprint),
            "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa6");
  EXPECT_EQ(Fingerprint(std::vector<uint8_t>{2}, Encoding::kEmojiFingerprint),
            "\xe2\x9c\x88\xef\xb8\x8f");
}

}  // namespace
}  // namespace klev::fingerprint
