/*
 * Runs freshly generated OpenSSL keys through signing, verifying and PKIX encoding. Generate
 * supplies the keys, and the signing tests check a signature with the public half and then again
 * after flipping one bit of the input. One test shares a key among threads to exercise the signing
 * contexts it keeps.
 */
#include "crypto/keys/keys.h"

#include "base/format.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

namespace klev::keys {
namespace keys_test {
namespace {

// Any spec other than "rsa" and "ed25519" is passed to OpenSSL as a curve name. The returned
// PrivateKey owns the raw key.
std::shared_ptr<PrivateKey> Generate(const std::string& spec) {
  EVP_PKEY* k = nullptr;
  if (spec == "rsa") k = EVP_RSA_gen(2048);
  else if (spec == "ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", spec.c_str());
  EXPECT_NE(k, nullptr) << spec;
  return std::make_shared<PrivateKey>(EVPKeyPtr(k));
}

TEST(Signer, SignsAndVerifiesEveryKind) {
  const std::string msg = "klev-agent status key check";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  struct Case {
    std::string key;
    SignerOpts opts;
    const char* curve;
  } cases[] = {
      {"rsa", {Hash::kSHA256, false}, ""},
      {"rsa", {Hash::kSHA256, true, kPSSSaltLengthEqualsHash}, ""},
      {"rsa", {Hash::kSHA384, true, kPSSSaltLengthAuto}, ""},
      {"P-256", {Hash::kSHA256}, "P-256"},
      {"P-384", {Hash::kSHA384}, "P-384"},
      {"P-521", {Hash::kSHA512}, "P-521"},
      {"ed25519", {Hash::kNone}, ""},
  };
  for (const auto& c : cases) {
    auto key = Generate(c.key);
    PublicKey pub = key->Public();
    EXPECT_EQ(pub.Curve(), c.curve);
    Bytes input;
    // Ed25519 signs the message itself, so no digest is made for kNone.
    if (c.opts.hash == Hash::kNone) {
      input.assign(data.begin(), data.end());
    } else {
      input = *Digest(c.opts.hash, data);
    }
    auto sig = key->Sign(input, c.opts);
    ASSERT_TRUE(sig.ok()) << c.key << ": " << sig.error().Message();
    // Verify returns an error that tests true on failure, so false here means the signature is
    // good.
    EXPECT_FALSE(pub.Verify(input, *sig, c.opts)) << c.key;
    // A changed input fails.
    input[0] ^= 1;
    EXPECT_TRUE(pub.Verify(input, *sig, c.opts)) << c.key;
  }
}

TEST(Signer, RejectsWrongDigestSizeAndEd25519Hash) {
  auto ec = Generate("P-256");
  Bytes short_digest(20);
  auto r = ec->Sign(short_digest, {Hash::kSHA256});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "input must be hashed with SHA-256: got 20 bytes");
  auto ed = Generate("ed25519");
  // The input has SHA-256's 32 bytes, so it is the hash option alone that gets refused.
  EXPECT_FALSE(ed->Sign(Bytes(32), {Hash::kSHA256}).ok());
}

// Threads sign with one key (and a copy of it) at once, each signature with
// other options than the thread's last, so that the contexts a key keeps
// pass between threads and options; every signature verifies with the
// options it was made with, and only with its own digest.
TEST(Signer, OneKeySignsOnManyThreadsWithChangingOptions) {
  struct Case {
    std::string key;
    std::vector<SignerOpts> opts;
  } cases[] = {
      {"rsa",
       {{Hash::kSHA256, false},
        {Hash::kSHA256, true, kPSSSaltLengthEqualsHash},
        {Hash::kSHA512, true, kPSSSaltLengthAuto},
        {Hash::kSHA384, true, kPSSSaltLengthZero},
        {Hash::kSHA1, false}}},
      {"P-256", {{Hash::kNone}, {Hash::kSHA256}, {Hash::kSHA384}}},
  };
  for (const auto& c : cases) {
    auto key = Generate(c.key);
    // Copying shares the EVP_PKEY and, through its deleter, the pool of contexts, so both objects
    // draw on the same ones.
    auto copy = std::make_shared<PrivateKey>(*key);
    const PublicKey pub = key->Public();
    constexpr int kThreads = 8, kSigns = 12;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; the rest is by reference and
      // outlives the threads thanks to the joins below.
      threads.emplace_back([&, t] {
        PrivateKey& signer = t % 2 ? *copy : *key;
        for (int i = 0; i < kSigns; ++i) {
          // Thread 7 starts the five RSA options at index 2 (7 % 5), then moves on by one with
          // each signature.
          const SignerOpts& o = c.opts[static_cast<size_t>(t + i) % c.opts.size()];
          // With kNone, Sign skips its size check and the ECDSA key signs these 32 bytes as they
          // are.
          Bytes digest(o.hash == Hash::kNone ? 32 : HashSize(o.hash));
          // The first byte differs for every pair of t and i (at most 7 * 29 + 11 * 3 = 236, so it
          // never wraps), and a signature made over another thread's digest would not verify.
          for (size_t j = 0; j < digest.size(); ++j) digest[j] = static_cast<uint8_t>(t * 29 + i * 3 + j);
          auto sig = signer.Sign(digest, o);
          if (!sig.ok()) {
            // Each thread writes only its own element, which needs no lock; the main thread reads
            // them after joining.
            failures[t] = base::Sprintf("sign %d: %v", i, sig.error());
            return;
          }
          if (auto err = pub.Verify(digest, *sig, o)) {
            failures[t] = base::Sprintf("sign %d (%s, pss %v): %v", i, HashName(o.hash), o.pss, err);
            return;
          }
          digest[0] ^= 1;
          if (!pub.Verify(digest, *sig, o)) {
            failures[t] = base::Sprintf("sign %d verifies another digest", i);
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << c.key << " thread " << t;
  }
}

TEST(PublicKey, PKIXRoundTripAndEquality) {
  auto a = Generate("P-384");
  auto b = Generate("P-384");
  auto der = a->Public().MarshalPKIX();
  ASSERT_TRUE(der.ok());
  auto back = PublicKey::ParsePKIX(*der);
  ASSERT_TRUE(back.ok());
  // The parsed key is a separate OpenSSL object, so equality here rests on the key's contents, not
  // on a shared pointer.
  EXPECT_TRUE(back->Equal(a->Public()));
  EXPECT_FALSE(back->Equal(b->Public()));
  // DefaultHash goes by the curve, which must therefore survive the encoding.
  EXPECT_EQ(DefaultHash(*back), Hash::kSHA384);
  Bytes junk = *der;
  // The DER decoder stops at the end of the structure; ParsePKIX notices the extra byte by
  // comparing where it stopped with the end of the input.
  junk.push_back(0);
  EXPECT_FALSE(PublicKey::ParsePKIX(junk).ok());
  EXPECT_FALSE(PublicKey::ParsePKIX(Bytes{1, 2, 3}).ok());
}

}  // namespace
}  // namespace keys_test
}  // namespace klev::keys
