/*
 * Checks how ParseEKCertificate copes with the wrapping and filler that can surround an EK
 * certificate, and how intelEKURL forms its address. The parsing tests share one real certificate,
 * made once with the openssl command, and wrap or pad copies of it; the error cases pin message
 * texts. The URL test builds RSA public keys from raw numbers and compares the addresses they
 * give. It also changes the service host, which is shared state, and sets it back at the end.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "attest/attest.h"
#include "attest/internal.h"
#include "crypto/tpm/testing/process.h"

namespace klev::attest {
namespace {

// A self-signed certificate from openssl, as DER.
const Bytes& TestCertificate() {
  // A function-local static, so openssl runs once per process and later callers get the same
  // bytes.
  static const Bytes der = [] {
    std::string dir = ::testing::TempDir();
    std::string key = dir + "/ekcert-test.key", out = dir + "/ekcert-test.der";
    auto r = tpmtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=ek", "-keyout", key,
                           "-outform", "DER", "-out", out});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // bytes.
    EXPECT_TRUE(r.ok() && r->exitCode == 0);
    FILE* f = fopen(out.c_str(), "rb");
    Bytes b;
    int c;
    while (f && (c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
    if (f) fclose(f);
    return b;
  }();
  return der;
}

// Puts a five-byte header before the certificate: 10 01 00, then the stated length with its high
// byte first, so 768 becomes 03 00. The stated length is separate from the real size so that a
// test can claim more than the certificate holds. The extra bytes at the end keep the 0xEE fill.
Bytes Wrapped(const Bytes& der, size_t statedLength, size_t extra) {
  Bytes out(5 + der.size() + extra, 0xEE);
  out[0] = 0x10;
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = static_cast<uint8_t>(statedLength >> 8);
  out[4] = static_cast<uint8_t>(statedLength);
  std::copy(der.begin(), der.end(), out.begin() + 5);
  return out;
}

TEST(ParseEKCertificateTest, Forms) {
  const Bytes& der = TestCertificate();
  ASSERT_FALSE(der.empty());
  EXPECT_TRUE(ParseEKCertificate(der).ok());
  // An NV header in front; bytes after the stated length are ignored.
  EXPECT_TRUE(ParseEKCertificate(Wrapped(der, der.size(), 20)).ok());
  // Filler after the certificate without a header.
  Bytes filled = der;
  filled.insert(filled.end(), 64, 0xFF);
  EXPECT_TRUE(ParseEKCertificate(filled).ok());
  // Filler inside the stated length of a header.
  EXPECT_TRUE(ParseEKCertificate(Wrapped(der, der.size() + 8, 8)).ok());
}

TEST(ParseEKCertificateTest, Errors) {
  // The header states 0x0300, or 768 bytes, but the whole input is 105 bytes long. The message
  // counts those 105 with the header included.
  Bytes shortHeader = {0x10, 0x01, 0x00, 0x03, 0x00};
  shortHeader.resize(105, 0x30);
  EXPECT_EQ(ParseEKCertificate(shortHeader).error().Message(),
            "parsing nvram header: ekCert size 105 smaller than specified cert length 768");
  // The length byte 0x82 announces a two-byte length, 0xFFFF, while a single byte follows, so the
  // element is cut off.
  Bytes garbage = {0x01, 0x82, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(ParseEKCertificate(garbage).error().Message(),
            "lax ASN.1 decoding of the EK certificate failed (no header present): asn1: syntax error: data truncated");
  // A complete element that is no certificate.
  Bytes notCert = {0x30, 0x03, 0x02, 0x01, 0x05, 0xFF};
  // rfind from position 0 can match only at the start, which makes this a prefix check; the
  // certificate parser's own wording after it is left open.
  EXPECT_EQ(
      ParseEKCertificate(notCert).error().Message().rfind("parsing the EK certificate failed: ", 0),
      0u);
}

// The modulus is read as big-endian bytes. Both numbers have to live until OSSL_PARAM_BLD_to_param
// has run, since the builder only refers to them before that.
keys::PublicKey RSAKey(const Bytes& modulus, unsigned long exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  keys::PublicKey out = keys::PublicKey::FromEVP(key);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return out;
}

TEST(IntelEKURLTest, DigestOfModulusAndFixedExponent) {
  Bytes modulus(256, 0x5D);
  modulus[0] = 0xC3;
  std::string a = intelEKURL(RSAKey(modulus, 65537));
  std::string b = intelEKURL(RSAKey(modulus, 3));
  // The two keys differ only in their exponent, so equal addresses show that the key's own
  // exponent does not enter the digest.
  EXPECT_EQ(a, b);
  const std::string prefix = "https://ekop.intel.com/ekcertservice/";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  // A 32-byte digest gives 43 base64 characters and one padding sign, which becomes three
  // characters once escaped.
  std::string escaped = a.substr(prefix.size());
  // 44 base64url characters, the padding escaped.
  EXPECT_EQ(escaped.size(), 43u + 3u);
  EXPECT_EQ(escaped.substr(escaped.size() - 3), "%3D");
  EXPECT_EQ(escaped.find_first_of("+/="), std::string::npos);

  SetIntelEKCertServiceHost("ek.example.test");
  EXPECT_EQ(intelEKURL(RSAKey(modulus, 65537)).rfind("https://ek.example.test/ekcertservice/", 0),
            0u);
  // Later tests in the same process expect the default host.
  SetIntelEKCertServiceHost("ekop.intel.com");
}

}  // namespace
}  // namespace klev::attest
