#include "crypto/tpm/internal/socket/socket.h"

#include <gtest/gtest.h>

#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::tpmsocket {
namespace {

TEST(SocketTest, DevicesThatAreNoSockets) {
  for (std::string_view device : {"", "/dev/tpmrm0", "device:/dev/tpm0", "/nonexistent/sock"}) {
    auto t = New(device);
    ASSERT_FALSE(t.ok()) << device;
    EXPECT_TRUE(base::Is(t.error(), ErrNotAvailable)) << device;
  }
}

TEST(SocketTest, ReconnectsAfterClose) {
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  // Both the TCTI form and the socket's path reach it.
  for (std::string device : {(*swtpm)->TCTI(), (*swtpm)->SocketPath().string()}) {
    auto t = New(device);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    CommandChannelWithoutMeasurementLog ch(*t);
    for (int i = 0; i < 3; ++i) {
      tpm2::Commands tpm(ch);
      auto r = tpm.GetRandom(16);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->size(), 16u);
      // Closed between operations, as the TPM handle does; the software TPM
      // serves one connection at a time, so the tools get through.
      EXPECT_TRUE(ch.Close().ok());
      EXPECT_TRUE((*swtpm)->Tool({"tpm2_getrandom", "4"}).ok());
    }
    auto log = ch.MeasurementLog();
    ASSERT_TRUE(log.ok());
    EXPECT_TRUE(log->empty());
  }
  (*swtpm)->Stop();
  auto gone = New(std::string("swtpm:path=/nonexistent/klev.sock"));
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(base::Is(gone.error(), ErrNotAvailable));
}

}  // namespace
}  // namespace klev::tpmsocket
