/*
 * Exercises password encryption of private keys in three ways: round trips through the library's
 * own encrypt and decrypt calls, DER structures assembled element by element, and key files
 * written by the openssl command line. The helpers at the top build and take apart DER, so a test
 * can spoil one part of a structure, such as the PRF or the IV, and keep the rest valid. The
 * openssl tests work in a temporary folder and compare public keys, not file bytes. Many errors
 * are compared by their full text, so rewording a library message breaks tests here.
 */
#include <gtest/gtest.h>

#include "crypto/pemutil/pemutil.h"
#include "crypto/pemutil/testing.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/x509.h"

namespace klev::pemutil {
namespace {

using peer::Sh;
using peer::Slurp;
using peer::TempDir;
namespace asn1 = x509::asn1;
using Bytes = asn1::Bytes;

std::string Msg(const base::Error& e) { return e.Message(); }

std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The encrypted data of an EncryptedPrivateKeyInfo.
std::vector<uint8_t> EncryptedData(std::span<const uint8_t> info) {
  // The outer SEQUENCE holds an algorithm SEQUENCE and then an OCTET STRING. The first inner read
  // only moves the reader past the algorithm, so the second one lands on the ciphertext. Results
  // are dereferenced unchecked, so info must be well formed.
  asn1::Reader top(info);
  asn1::Reader in(top.NextExpect(asn1::kTagSequence)->content);
  (void)in.NextExpect(asn1::kTagSequence);
  auto data = in.NextExpect(asn1::kTagOctetString)->content;
  return {data.begin(), data.end()};
}

// An OBJECT IDENTIFIER element of dotted text.
Bytes OID(const std::string& dotted) {
  return asn1::TLV(asn1::kUniversal, false, asn1::kTagOID, x509::OID::Parse(dotted)->DER());
}

// The cast keeps values up to 2^63 - 1; the largest one used below is 2^30.
Bytes Integer(uint64_t v) { return asn1::Integer(static_cast<int64_t>(v)); }

TEST(PKCS8, PaddingAlwaysAdded) {
  std::vector<uint8_t> input(32, 7);
  // The empty braces are an empty randutil::Reader, which selects the secure random source.
  auto b = EncryptPKCS8PrivateKey({}, input, S("pw"), PEMCipher::kAES256);
  ASSERT_TRUE(b.ok()) << Msg(b.error());
  EXPECT_EQ(b->type, "ENCRYPTED PRIVATE KEY");
  EXPECT_TRUE(b->headers.empty());
  // 32 bytes already fill two AES blocks, yet PKCS#7 padding still adds a whole block: 32 + 16 =
  // 48. Without it, decryption could not tell padding from data.
  EXPECT_EQ(EncryptedData(b->bytes.span()).size(), 48u);
  // The cast makes a cipher value outside the named ones, to reach the lookup failure instead of
  // an encryption.
  auto bad = EncryptPKCS8PrivateKey({}, input, S("pw"), static_cast<PEMCipher>(9));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Msg(bad.error()), "failed to encrypt PEM: unknown algorithm 9");
  // Stands in for a broken random source. The expected text shows that drawing the salt is the
  // step that meets the failure and that the source's own message is kept.
  randutil::Reader failing = [](std::span<uint8_t>) { return base::New("no entropy"); };
  auto no_salt = EncryptPKCS8PrivateKey(failing, input, S("pw"), PEMCipher::kAES256);
  EXPECT_EQ(Msg(no_salt.error()), "failed to generate salt: no entropy");
}

TEST(PKCS8, RoundTripEveryCipher) {
  // 13 bytes are a multiple of neither the 8-byte DES block nor the 16-byte AES block, so each
  // cipher here has to pad, to 16 bytes in both cases.
  std::vector<uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (auto c : {PEMCipher::kDES, PEMCipher::kDES3, PEMCipher::kAES128, PEMCipher::kAES192,
                 PEMCipher::kAES256}) {
    auto b = EncryptPKCS8PrivateKey({}, input, S("correct"), c);
    ASSERT_TRUE(b.ok()) << static_cast<int>(c) << ": " << Msg(b.error());
    auto plain = DecryptPKCS8PrivateKey(b->bytes.span(), S("correct"));
    ASSERT_TRUE(plain.ok()) << static_cast<int>(c) << ": " << Msg(plain.error());
    EXPECT_EQ(std::vector<uint8_t>(plain->span().begin(), plain->span().end()), input);
    auto wrong = DecryptPKCS8PrivateKey(b->bytes.span(), S("wrong"));
    // A wrong key may leave valid-looking padding; usually it does not.
    if (!wrong.ok()) {
      // The shared error value is compared, not its text, because callers recognise a bad password
      // by that value.
      EXPECT_EQ(wrong.error(), ErrIncorrectPassword);
    }
  }
}

// Builds an EncryptedPrivateKeyInfo by hand around the given parts.
Bytes Info(const std::string& alg_oid, const Bytes& kdf, const std::string& cipher_oid,
           std::span<const uint8_t> iv, std::span<const uint8_t> data) {
  using asn1::OctetString, asn1::Sequence, asn1::Null;
  // The nesting is { { scheme, { kdf, { cipher, IV } } }, data }. The IV is the whole parameter of
  // the cipher identifier, so an IV of a wrong length still gives well-formed DER.
  return Sequence(
      {Sequence({OID(alg_oid), Sequence({kdf, Sequence({OID(cipher_oid), OctetString(iv)})})}),
       OctetString(data)});
}

// Builds the key derivation identifier. An empty prf_oid drops the PRF element altogether instead
// of writing an empty one, since absence is how the format expresses its default, HMAC-SHA-1. The
// optional key length is not written either.
Bytes PBKDF2(std::span<const uint8_t> salt, uint64_t iter, const std::string& prf_oid) {
  using asn1::OctetString, asn1::Sequence, asn1::Null;
  if (prf_oid.empty())
    return Sequence({OID("1.2.840.113549.1.5.12"), Sequence({OctetString(salt), Integer(iter)})});
  return Sequence({OID("1.2.840.113549.1.5.12"),
                   Sequence({OctetString(salt), Integer(iter), Sequence({OID(prf_oid), Null()})})});
}

TEST(PKCS8, MissingPRFMeansHMACSHA1) {
  // Encrypt by hand: PBKDF2-HMAC-SHA-1 and AES-128-CBC, no PRF element.
  std::vector<uint8_t> salt(8, 1), iv(16, 2), key(16);
  std::string pw = "pw";
  // The numbers 2, 8 and 16 are the lengths of password, salt and AES-128 key. The 1000 iterations
  // must equal the count given to PBKDF2 below, or the derived keys differ.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), 2, salt.data(), 8, 1000, EVP_sha1(), 16, key.data()), 1);
  std::vector<uint8_t> plain(16, 16);  // an empty input, fully padded
  std::vector<uint8_t> ct(32);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  // The plain block already consists of padding, so OpenSSL's own padding is turned off; otherwise
  // it would append a second block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, ct.data(), &n, plain.data(), 16);
  EVP_EncryptFinal_ex(ctx, ct.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // Only one block was written. The zero bytes after it would otherwise be taken for a second
  // ciphertext block.
  ct.resize(16);
  auto info =
      Info("1.2.840.113549.1.5.13", PBKDF2(salt, 1000, ""), "2.16.840.1.101.3.4.1.2", iv, ct);
  auto out = DecryptPKCS8PrivateKey(info, S(pw));
  ASSERT_TRUE(out.ok()) << Msg(out.error());
  EXPECT_TRUE(out->empty());
}

TEST(PKCS8, RefusedStructures) {
  // data17 is one AES block plus one byte, a length CBC cannot produce, while data16 has a valid
  // length and lets a case fail for its own reason.
  std::vector<uint8_t> salt(8, 1), iv(16, 2), data16(16, 3), data17(17, 3);
  // The accepted identifiers: PBES2, AES-256-CBC and HMAC-SHA-256. A case replaces just the one it
  // is about.
  const std::string pbes2 = "1.2.840.113549.1.5.13", aes = "2.16.840.1.101.3.4.1.42",
                    sha256 = "1.2.840.113549.2.9";
  // A structure and the exact error it must give. The two cost cases matter because the file sets
  // the amount of work: scrypt with N = 2^30 and r = 8 would need 128 * N * r bytes, which is 1
  // TiB.
  struct Case {
    Bytes info;
    std::string want;
  } cases[] = {
      {Info("1.2.840.113549.1.5.3", PBKDF2(salt, 1, sha256), aes, iv, data16),
       "unsupported encrypted PEM: only PBES2 is supported"},
      {Info(pbes2, asn1::Sequence({OID("1.2.840.113549.1.5.99"), asn1::Sequence({})}), aes, iv,
            data16),
       "unsupported encrypted PEM: only PBKDF2 and scrypt are supported"},
      {Info(pbes2, PBKDF2(salt, 1, "1.2.840.113549.2.5"), aes, iv, data16),
       "unsupported encrypted PEM: unknown PRF 1.2.840.113549.2.5"},
      {Info(pbes2, PBKDF2(salt, 1, sha256), "1.2.3.4", iv, data16),
       "unsupported encrypted PEM: unknown algorithm 1.2.3.4"},
      {Info(pbes2, PBKDF2(salt, 1, sha256), aes, iv, data17),
       "error decrypting PEM: invalid padding"},
      {Info(pbes2, PBKDF2(salt, 1, sha256), aes, std::vector<uint8_t>(8), data16),
       "error decrypting PEM: IV is 8 bytes, want 16"},
      {Info(pbes2, PBKDF2(salt, 1'000'000'000, sha256), aes, iv, data16),
       "unsupported encrypted PEM: iteration count 1000000000 exceeds the limit of 10000000"},
      {Info(pbes2, PBKDF2(salt, 0, sha256), aes, iv, data16),
       "unsupported encrypted PEM: iteration count must be positive"},
      {Info(pbes2,
            asn1::Sequence({OID("1.3.6.1.4.1.11591.4.11"),
                            asn1::Sequence({asn1::OctetString(salt), Integer(1u << 30), Integer(8),
                                            Integer(1)})}),
            aes, iv, data16),
       "unsupported encrypted PEM: scrypt parameters N=1073741824 r=8 p=1 exceed the limits"},
      {{0x30, 0x03, 0x02, 0x01}, ""},
  };
  for (const auto& c : cases) {
    auto r = DecryptPKCS8PrivateKey(c.info, S("pw"));
    ASSERT_FALSE(r.ok()) << c.want;
    // An empty want marks the truncated structure, whose header announces 3 content bytes while 2
    // follow. Only the start of the message is compared there; rfind at position 0 acts as a
    // prefix test.
    if (c.want.empty()) {
      EXPECT_EQ(Msg(r.error()).rfind("failed to unmarshal private key", 0), 0u) << Msg(r.error());
    } else {
      EXPECT_EQ(Msg(r.error()), c.want);
    }
  }
}

// openssl pkcs8 -topk8 with several schemes; each reads here, and a wrong
// password is refused.
TEST(PKCS8, ReadsOpenSSLEncryptedKeys) {
  TempDir dir;
  std::string key = dir.Path("k.pem");
  ASSERT_EQ(Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key).code,
            0);
  auto clear = Parse(Slurp(key));
  ASSERT_TRUE(clear.ok());
  // The public half of the unencrypted key is the reference: a decrypted file is right if it
  // yields the same public key.
  auto want = std::get<std::shared_ptr<keys::Signer>>(*clear)->Public();
  struct Case {
    // Options added to the openssl pkcs8 command. Single DES needs the legacy provider, and naming
    // a provider stops the default one from loading by itself, so that case names both.
    std::string args;
  } cases[] = {
      {"-v2 aes-256-cbc"},
      {"-v2 aes-128-cbc -v2prf hmacWithSHA1"},
      {"-v2 aes-192-cbc -v2prf hmacWithSHA384"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA512"},
      {"-v2 des3 -v2prf hmacWithSHA224"},
      {"-v2 des-cbc -provider legacy -provider default"},
      {"-scrypt"},
      {"-scrypt -scrypt_N 8192 -scrypt_r 4 -scrypt_p 2"},
      {"-v2 aes-256-cbc -iter 100000"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same file, so the exit code is asserted before reading; a failed
    // command could otherwise leave the previous round's key to be read.
    std::string out = dir.Path("enc.pem");
    auto r =
        Sh("openssl pkcs8 -topk8 -in " + key + " -passout pass:s3cret " + c.args + " -out " + out);
    ASSERT_EQ(r.code, 0) << c.args << ": " << r.out;
    auto parsed = Read(out, {WithPassword("s3cret")});
    ASSERT_TRUE(parsed.ok()) << c.args << ": " << Msg(parsed.error());
    EXPECT_TRUE(std::get<std::shared_ptr<keys::Signer>>(*parsed)->Public().Equal(want)) << c.args;
    auto wrong = Read(out, {WithPassword("wrong")});
    ASSERT_FALSE(wrong.ok()) << c.args;
    EXPECT_EQ(Msg(wrong.error()).rfind("error ", 0), 0u);
  }
  // PBES1 is refused.
  std::string v1 = dir.Path("v1.pem");
  ASSERT_EQ(
      Sh("openssl pkcs8 -topk8 -in " + key + " -passout pass:s3cret -v1 PBE-SHA1-3DES -out " + v1)
          .code,
      0);
  auto pbes1 = Read(v1, {WithPassword("s3cret")});
  ASSERT_FALSE(pbes1.ok());
  EXPECT_EQ(Msg(pbes1.error()),
            "error decrypting " + v1 + ": unsupported encrypted PEM: only PBES2 is supported");
}

// Legacy "Proc-Type: 4,ENCRYPTED" keys from openssl read here.
TEST(LegacyPEM, ReadsOpenSSLTraditionalKeys) {
  TempDir dir;
  std::string key = dir.Path("k.pem");
  ASSERT_EQ(Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key).code, 0);
  // Both dereferences rely on the fresh RSA key parsing as a private key.
  auto want = std::get<std::shared_ptr<keys::Signer>>(*Parse(Slurp(key)))->Public();
  for (std::string cipher : {"-aes128", "-aes256", "-des3"}) {
    std::string out = dir.Path("trad.pem");
    ASSERT_EQ(
        Sh("openssl rsa -in " + key + " -traditional " + cipher + " -passout pass:old -out " + out)
            .code,
        0);
    std::string text = Slurp(out);
    // Makes sure openssl really wrote the old header form. A PKCS#8 file would also parse and the
    // test would then prove nothing about legacy keys.
    ASSERT_NE(text.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    auto parsed = Parse(text, {WithPassword("old")});
    ASSERT_TRUE(parsed.ok()) << cipher << ": " << Msg(parsed.error());
    EXPECT_TRUE(std::get<std::shared_ptr<keys::Signer>>(*parsed)->Public().Equal(want));
    auto wrong = Parse(text, {WithPassword("not it")});
    ASSERT_FALSE(wrong.ok());
  }
  // A block made by hand: the IV is 32 hex digits, thus 16 bytes, and the body is one arbitrary
  // AES block that does not decrypt to valid padding under this password.
  Block b;
  b.type = "RSA PRIVATE KEY";
  b.headers["Proc-Type"] = "4,ENCRYPTED";
  b.headers["DEK-Info"] = "AES-256-CBC,00112233445566778899aabbccddeeff";
  b.bytes = base::SecretBytes(std::vector<uint8_t>(16, 1));
  auto r = DecryptPEMBlock(b, S("pw"));
  EXPECT_EQ(r.error(), ErrIncorrectPassword);
  // Without the headers there is no cipher or IV to work with, so the block is refused before the
  // password matters.
  b.headers.clear();
  EXPECT_EQ(Msg(DecryptPEMBlock(b, S("pw")).error()), "unsupported encrypted PEM");
}

}  // namespace
}  // namespace klev::pemutil
