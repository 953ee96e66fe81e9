#include "crypto/kms/kms.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/kms/pkcs11/pkcs11.h"
#include "crypto/kms/softkms/softkms.h"

namespace klev::kms {
namespace {

// Gives an empty string on success, so a constructor that unexpectedly works shows up as a
// mismatch with the expected text.
std::string NewError(const apiv1::Options& opts) {
  auto km = New(base::Background(), opts);
  return km.ok() ? "" : km.error().Message();
}

// An unknown type is named without quotes, a known type with no constructor in quotes. The
// CloudKMS row shows that a set type wins over the URI's scheme.
TEST(New, ChecksInOrder) {
  // Keeps the two sshagentkms checks failing alike on machines where an agent is running.
  unsetenv("SSH_AUTH_SOCK");
  struct Case {
    apiv1::Options opts;
    std::string err;
  } cases[] = {
      {{.Type = "foo"}, "unsupported kms type foo"},
      {{.Type = "awskms"}, "unsupported kms type 'awskms'"},
      {{.Type = "CloudKMS", .URI = "softkms:"}, "unsupported kms type 'CloudKMS'"},
      {{.URI = "azurekms:name=x"}, "unsupported kms type 'azurekms'"},
      {{.URI = "bar:name=x"}, "unsupported kms type bar"},
      {{.URI = "name=x"}, "error parsing name=x: scheme is missing"},
      {{.URI = "kms:pin-value=1%zz"}, "error parsing kms:pin-value=: invalid URL escape in pin-value"},
      {{.Type = "pkcs11"},
       "unsupported kms type 'pkcs11': crypto_kms_test is built without PKCS#11 support"},
      {{.URI = "pkcs11:token=x"},
       "unsupported kms type 'pkcs11': crypto_kms_test is built without PKCS#11 support"},
      {{.Type = "MacKMS"},
       "unsupported kms type 'mackms': \"crypto_kms_test\" is not running on a macOS"},
      {{.Type = "yubikey"},
       "unsupported kms type 'yubikey': crypto_kms_test is built without YubiKey support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.String());
    EXPECT_EQ(NewError(c.opts), c.err);
  }
  // rfind from position 0 can match at the start alone, so this is a prefix test that leaves the
  // system's reason open.
  EXPECT_EQ(NewError({.Type = "sshagentkms"}).rfind("failed to open SSH_AUTH_SOCK: ", 0), 0u);
  EXPECT_EQ(NewError({.URI = "sshagentkms:"}).rfind("failed to open SSH_AUTH_SOCK: ", 0), 0u);
}

TEST(New, SoftwareByDefault) {
  for (const apiv1::Options& opts :
       {apiv1::Options{}, apiv1::Options{.Type = "SoftKMS"}, apiv1::Options{.URI = "SOFTKMS:"}}) {
    SCOPED_TRACE(opts.String());
    auto km = New(base::Background(), opts);
    ASSERT_TRUE(km.ok()) << km.error().Message();
    EXPECT_NE(dynamic_cast<softkms::SoftKMS*>(km->get()), nullptr);
    // The software key manager is a key manager only.
    EXPECT_EQ(dynamic_cast<apiv1::CertificateManager*>(km->get()), nullptr);
    EXPECT_TRUE((*km)->Close().ok());
  }
}

TEST(PKCS11, OneErrorEverywhere) {
  const base::Error& err = pkcs11::ErrUnsupported();
  EXPECT_EQ(pkcs11::New(base::Background(), {}).error(), err);
  pkcs11::PKCS11 p;
  EXPECT_EQ(p.GetPublicKey({}).error(), err);
  EXPECT_EQ(p.Close(), err);
  RegisterKeyManagers();
  // Upper case on purpose: the lookup must find the constructor registered as "pkcs11".
  auto fn = apiv1::LoadKeyManagerNewFunc("PKCS11");
  ASSERT_TRUE(fn);
  EXPECT_EQ((*fn)(base::Background(), {}).error(), err);
}

}  // namespace
}  // namespace klev::kms
