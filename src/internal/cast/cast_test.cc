/*
 * Checks both kinds of conversion at the edges of their target types: the last value that fits,
 * the first that does not, and the exact text a refused value produces.
 */
#include "internal/cast/cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace klev::cast {
namespace {

TEST(CastTest, SafeBounds) {
  EXPECT_EQ(*SafeUint32(uint64_t{4294967295}), 4294967295u);
  // 2^32 is one past the largest uint32, so it is the smallest value refused as above the maximum.
  auto over = SafeUint32(uint64_t{4294967296});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "cannot convert 4294967296 to uint32: above the maximum 4294967295");
  ASSERT_NE(base::As<ConversionError>(over.error()), nullptr);
  // The int -1 is compared by value, not converted to unsigned first, so it fails below 0 instead
  // of passing as 4294967295.
  EXPECT_EQ(SafeUint32(-1).error().Message(), "cannot convert -1 to uint32: below the minimum 0");
  EXPECT_EQ(*SafeUint32(uint32_t{7}), 7u);
  EXPECT_EQ(*SafeUint32(0), 0u);

  EXPECT_EQ(SafeUint64(int64_t{-1}).error().Message(),
            "cannot convert -1 to uint64: below the minimum 0");
  EXPECT_EQ(*SafeUint64(std::numeric_limits<int64_t>::max()), 9223372036854775807u);

  EXPECT_EQ(SafeInt64(uint64_t{9223372036854775808u}).error().Message(),
            "cannot convert 9223372036854775808 to int64: above the maximum 9223372036854775807");
  EXPECT_EQ(*SafeInt64(uint64_t{9223372036854775807u}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*SafeInt64(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min());
}

TEST(CastTest, PlainFormsClampInsteadOfWrapping) {
  EXPECT_EQ(Int64(uint64_t{42}), 42);
  EXPECT_EQ(Uint32(uint64_t{42}), 42u);
  EXPECT_EQ(Uint64(int64_t{42}), 42u);
  // The low 32 bits of 2^40 are zero, so a wrapping cast would give 0 here.
  EXPECT_EQ(Uint32(uint64_t{1} << 40), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(Uint64(-5), 0u);
  EXPECT_EQ(Int64(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace klev::cast
