/*
 * Probes the conversions at and just past their limits, exact error texts included.
 */
#include "crypto/internal/utils/convert/convert.h"

#include <gtest/gtest.h>

namespace klev::convert {
namespace {

TEST(Convert, SafeUint32Bounds) {
  EXPECT_EQ(*SafeUint32(0), 0u);
  EXPECT_EQ(*SafeUint32(4294967295), 4294967295u);
  auto neg = SafeUint32(-1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "value -1 out of range for uint32");
  // One past UINT32_MAX; it fits the intptr_t parameter only where that type has 64 bits.
  auto big = SafeUint32(4294967296);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "value 4294967296 out of range for uint32");
}

TEST(Convert, SafeUint64Bounds) {
  EXPECT_EQ(*SafeUint64(INT64_MAX), static_cast<uint64_t>(INT64_MAX));
  auto neg = SafeUint64(-1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "value -1 out of range for uint64");
}

TEST(Convert, MustStopsOutOfRange) {
  EXPECT_EQ(MustUint16(65535), 65535);
  EXPECT_EQ(MustUint64(7), 7u);
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test, and matches
  // the text against its stderr.
  EXPECT_DEATH(MustUint16(65536), "value 65536 out of range for uint16");
  EXPECT_DEATH(MustUint16(-1), "value -1 out of range for uint16");
  EXPECT_DEATH(MustUint64(-2), "value -2 out of range for uint64");
}

}  // namespace
}  // namespace klev::convert
