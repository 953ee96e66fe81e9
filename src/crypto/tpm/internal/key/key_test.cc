// The creation-configuration check and the error table of plain keys.
#include "crypto/tpm/internal/key/key.h"

#include <gtest/gtest.h>

#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::tpmkey {
namespace {

TEST(ValidateTest, Rules) {
  struct Case {
    std::string algorithm;
    int size;
    std::string err;
  } cases[] = {
      {"RSA", 2048, ""},
      {"RSA", 0, ""},
      {"ECDSA", 256, ""},
      {"ECDSA", 224, ""},  // refused when the key is made
      {"ECDSA", 0, ""},
      {"RSA", 3072,
       "3072 bits RSA keys are (currently) not supported in klev-agent/crypto; maximum is 2048"},
      {"RSA", 1024, "1024 bits RSA keys are not supported; minimum is 2048"},
      {"RSA", 512, "512 bits RSA keys are not supported; minimum is 2048"},
      {"RSA", -1, "-1 bits RSA keys are not supported; minimum is 2048"},
      {"rsa", 2048, "unsupported algorithm \"rsa\""},
      {"", 0, "unsupported algorithm \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.size));
    base::Error err = CreateConfig{.Algorithm = c.algorithm, .Size = c.size}.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

TEST(ErrorTableTest, WithoutKeysetAndNotFound) {
  EXPECT_EQ(winErrTableSize(), 126u);
  EXPECT_FALSE(maybeWinErr(0x80090016));
  EXPECT_FALSE(maybeWinErr(0x80092004));
  EXPECT_EQ(maybeWinErr(0x80090027).Message(), "tpm or subsystem failure: NTE_INVALID_PARAMETER");
  EXPECT_EQ(attest::maybeWinErr(0x80090016).Message(), "tpm or subsystem failure: NTE_BAD_KEYSET");
}

// A creation that fails after the provider persisted its key takes the key
// back: the retry under the same name must not meet "already exists". The
// software provider persists the key and then cannot export the transport
// blob, which fails every creation at that step.
TEST(NewKeyTest, AFailedCreationLeavesNoPersistedKeyBehind) {
  attest::NCRYPT_PROV_HANDLE h = 0;
  ASSERT_EQ(ncrypt::NCryptOpenStorageProvider(&h, ncrypt::MS_KEY_STORAGE_PROVIDER, 0), 0);
  winPCP provider(h);
  const CreateConfig config{.Algorithm = "ECDSA", .Size = 256};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto key = provider.NewKey("klev-key-test-retry", config);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().Message().starts_with("NCryptGetProperty for hKey blob"))
        << key.error().Message();
  }
  ncrypt::NCRYPT_KEY_HANDLE k = 0;
  EXPECT_EQ(ncrypt::NCryptOpenKey(h, &k, u"klev-key-test-retry", 0, 0), ncrypt::NTE_BAD_KEYSET);
}

}  // namespace
}  // namespace klev::tpmkey
