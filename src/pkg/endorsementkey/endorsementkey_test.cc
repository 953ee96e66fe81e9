/*
 * Checks which key GetPreferred picks from lists of freshly generated keys, told apart by their
 * URLs.
 */
#include "pkg/endorsementkey/endorsementkey.h"

#include <gtest/gtest.h>

#include "crypto/keyutil/keyutil.h"

namespace klev::endorsementkey {
namespace {

tpm::EK MakeEK(std::string_view kty, std::string_view crv, int size, std::string url) {
  auto signer = keyutil::GenerateSigner(kty, crv, size);
  EXPECT_TRUE(signer.ok()) << signer.error().Message();
  return tpm::EK((*signer)->Public(), {}, std::move(url));
}

// The "ecc only" row puts the P-384 key first, so expecting "ecc2" shows that list order decides
// when no RSA key is present.
TEST(GetPreferredTest, Choices) {
  tpm::EK ecc1 = MakeEK("EC", "P-256", 0, "ecc1");
  tpm::EK ecc2 = MakeEK("EC", "P-384", 0, "ecc2");
  tpm::EK rsa = MakeEK("RSA", "", 2048, "rsa");
  struct Case {
    const char* name;
    std::vector<tpm::EK> eks;
    std::optional<std::string> want;  // the chosen key's URL
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"ecc then rsa", {ecc1, rsa}, "rsa"},
      {"rsa first", {rsa, ecc1}, "rsa"},
      {"ecc only", {ecc2, ecc1}, "ecc2"},
  };
  for (const Case& c : cases) {
    auto got = GetPreferred(c.eks);
    // Past this check both are set or both are empty, so dereferencing c.want below is valid.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->CertificateURL(), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace klev::endorsementkey
