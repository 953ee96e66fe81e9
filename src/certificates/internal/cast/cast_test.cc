/*
 * Checks each conversion at the edges of its range, with the error text for the 64-bit ones.
 */
#include "certificates/internal/cast/cast.h"

#include <gtest/gtest.h>

#include <limits>

namespace klev::cacast {
namespace {

TEST(Cast, ConvertsOnlyValuesInRange) {
  EXPECT_EQ(*Uint64(0), 0u);
  EXPECT_EQ(*Uint64(std::numeric_limits<int64_t>::max()), 9223372036854775807u);
  EXPECT_EQ(Uint64(-1).error().Message(), "cast: -1 is out of the range of uint64");

  EXPECT_EQ(*Int64(9223372036854775807u), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Int64(9223372036854775808u).error().Message(),
            "cast: 9223372036854775808 is out of the range of int64");

  EXPECT_EQ(*Uint32(0), 0u);
  // 4294967295 is UINT32_MAX, the last value accepted; one more is refused. The int64_t braces
  // pick the 64-bit overload.
  EXPECT_EQ(*Uint32(int64_t{4294967295}), 4294967295u);
  EXPECT_FALSE(Uint32(int64_t{4294967296}).ok());
  EXPECT_FALSE(Uint32(-1).ok());
  EXPECT_FALSE(Uint32(std::numeric_limits<int>::min()).ok());
}

}  // namespace
}  // namespace klev::cacast
