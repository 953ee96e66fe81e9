// Two's-complement integer arithmetic on int64_t: sums, differences and
// products wrap around instead of overflowing (undefined behaviour in C++).
// For numbers that come from outside, such as template operands.
#pragma once

#include <cstdint>

namespace klev::base {

constexpr int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace klev::base
