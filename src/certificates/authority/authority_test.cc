/*
 * Checks, through the public calls of several CA packages, that Init leaves their shared start-up
 * state in place, and how header names are put into canonical form.
 */
#include "certificates/authority/authority.h"

#include <gtest/gtest.h>

#include "certificates/acme/db/nosql/nosql.h"
#include "certificates/authority/admin/db/nosql/nosql.h"
#include "certificates/cas/apiv1/apiv1.h"
#include "certificates/db/db.h"
#include "certificates/logging/logging.h"
#include "pkcs7/pkcs7.h"

namespace klev::authority {
namespace {

TEST(Init, SetsTheStartUpStateOfTheCAPackages) {
  Init();
  Init();  // the second call changes nothing
  // Init registers the name as "softcas", so this lookup also shows that letter case is ignored.
  EXPECT_TRUE(casapiv1::LoadCertificateAuthorityServiceNewFunc("SoftCAS").has_value());
  casapiv1::Options opts;
  // An error converts to true when one is set, so EXPECT_FALSE means that default options pass.
  EXPECT_FALSE(casapiv1::Validate(&opts));
  EXPECT_TRUE(pkcs7::IsFallbackLegacyX509CertificateParserEnabled());
  EXPECT_EQ(calogging::ClientAddressHeaders(),
            (std::vector<std::string>{"True-Client-Ip", "X-Real-Ip", "X-Forwarded-For"}));
  EXPECT_EQ(calogging::kErrorKey, "error");
  EXPECT_EQ(DefaultTLSOptions().MarshalJSON(), caconfig::DefaultTLSOptions().MarshalJSON());
  EXPECT_EQ(db::ErrAlreadyExists.Message(), "already exists");
  EXPECT_EQ(db::ErrNotImplemented.Message(), "not implemented");
  (void)acmenosql::kDB;
  (void)adminnosql::kDB;
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(calogging::CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  // A space cannot occur in a header name, so the key comes back unchanged.
  EXPECT_EQ(calogging::CanonicalHeaderKey("a b"), "a b");
  EXPECT_EQ(calogging::CanonicalHeaderKey(""), "");
}

}  // namespace
}  // namespace klev::authority
