/*
 * Runs Check against a software TPM, missing devices and a failing option, comparing the exact
 * message of each failure.
 */
#include "crypto/tpm/available/available.h"

#include <gtest/gtest.h>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"

namespace klev::available {
namespace {

TEST(CheckTest, SoftwareTPMAndMissingDevice) {
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  // False means that no error came back.
  EXPECT_FALSE(Check({tpm::WithDeviceName((*swtpm)->TCTI())}));
  tpmtest::NoPlatformTPM none;
  base::Error missing = Check({tpm::WithDeviceName("/dev/klev-nonexistent-tpmrm0")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "failed opening TPM: failed opening TPM: TPM device not available");
  base::Error elsewhere = Check({tpm::WithDeviceName("/nonexistent/tpmrm0")});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere.Message(),
            "failed opening TPM: failed initializing command channel: TPM device "
            "\"/nonexistent/tpmrm0\" does not exist");
  // The option's own error stops New, hence the "failed creating TPM instance" prefix. The missing
  // devices above lack it, as they fail only when Info opens the TPM.
  base::Error bad = Check({[](tpm::Options&) { return base::New("bad option"); }});
  EXPECT_EQ(bad.Message(), "failed creating TPM instance: bad option");
}

}  // namespace
}  // namespace klev::available
