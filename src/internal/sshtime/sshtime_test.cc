/*
 * Pins the cap on both sides of its limit, and the order of the pair that Bounds returns.
 */
#include "internal/sshtime/sshtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace klev::sshtime {
namespace {

int64_t Seconds(x509::Time t) { return t.Unix(); }

TEST(SSHTimeTest, UnixClampsToTheEndOfYear9999) {
  // The rows step over the limit by one second: 253402300799 passes unchanged and 253402300800
  // drops back to it. 2^63 would come out negative if it were cast before being capped.
  struct Case {
    uint64_t in;
    int64_t want;
  } cases[] = {
      {0, 0},
      {1700000000, 1700000000},
      {253402300799, 253402300799},
      {253402300800, 253402300799},
      {UINT64_MAX, 253402300799},
      {uint64_t{1} << 63, 253402300799},
  };
  for (const auto& c : cases) EXPECT_EQ(Seconds(Unix(c.in)), c.want) << c.in;
  EXPECT_EQ(Unix(UINT64_MAX).FormatRFC3339Nano(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Unix(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
}

TEST(SSHTimeTest, BoundsInOrder) {
  sshutil::SSHCertificate cert;
  cert.valid_after = 100;
  cert.valid_before = UINT64_MAX;
  auto [after, before] = Bounds(cert);
  EXPECT_EQ(Seconds(after), 100);
  EXPECT_EQ(Seconds(before), 253402300799);
}

}  // namespace
}  // namespace klev::sshtime
