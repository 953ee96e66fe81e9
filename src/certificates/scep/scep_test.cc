/*
 * Checks that Init turns the fallback on from a known off state.
 */
#include "certificates/scep/scep.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkcs7/pkcs7.h"

namespace klev::scep {
namespace {

TEST(Init, SwitchesOnTheLegacyParserFallback) {
  pkcs7::SetFallbackLegacyX509CertificateParserEnabled(false);
  EXPECT_FALSE(pkcs7::IsFallbackLegacyX509CertificateParserEnabled());
  // Reads the flag while Init writes it, so a thread sanitizer can report unsynchronised access.
  std::thread reader([] {
    for (int i = 0; i < 1000; ++i) (void)pkcs7::IsFallbackLegacyX509CertificateParserEnabled();
  });
  Init();
  reader.join();
  EXPECT_TRUE(pkcs7::IsFallbackLegacyX509CertificateParserEnabled());
}

}  // namespace
}  // namespace klev::scep
