// Checked integer conversions between widths and signedness. The Safe
// forms refuse a value that the target type cannot hold and name the value
// and the limit it broke; the plain forms are for callers that have already
// kept the value in range (a value out of range is clamped to the nearest
// limit, never wrapped).
//
//   KLEV_ASSIGN_OR_RETURN(uint32_t n, cast::SafeUint32(size));
//   int64_t secs = cast::Int64(valid_after);   // caller keeps it in range
//
// Every call is a pure function, safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace klev::cast {

// A conversion that the target type cannot hold.
class ConversionError final : public base::ErrorValue {
 public:
  ConversionError(std::string value, std::string target, std::string limit, bool above)
      : value_(std::move(value)), target_(std::move(target)), limit_(std::move(limit)),
        above_(above) {}
  // "cannot convert 4294967296 to uint32: above the maximum 4294967295".
  std::string Message() const override {
    return "cannot convert " + value_ + " to " + target_ + ": " +
           (above_ ? "above the maximum " : "below the minimum ") + limit_;
  }
  const std::string& value() const { return value_; }
  const std::string& limit() const { return limit_; }

 private:
  std::string value_, target_, limit_;
  bool above_;
};

namespace internal {

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  return "integer";
}

template <std::integral To, std::integral From>
base::Result<To> Safe(From x) {
  if (std::cmp_greater(x, std::numeric_limits<To>::max()))
    return base::MakeError<ConversionError>(std::to_string(x), TypeName<To>(),
                                            std::to_string(std::numeric_limits<To>::max()), true);
  if (std::cmp_less(x, std::numeric_limits<To>::min()))
    return base::MakeError<ConversionError>(std::to_string(x), TypeName<To>(),
                                            std::to_string(std::numeric_limits<To>::min()), false);
  return static_cast<To>(x);
}

template <std::integral To, std::integral From>
constexpr To Clamp(From x) {
  if (std::cmp_greater(x, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  if (std::cmp_less(x, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  return static_cast<To>(x);
}

}  // namespace internal

// x as a signed 64-bit integer; fails above 9223372036854775807.
template <std::integral T>
base::Result<int64_t> SafeInt64(T x) {
  return internal::Safe<int64_t>(x);
}

// x as an unsigned 64-bit integer; fails for a negative x.
template <std::integral T>
base::Result<uint64_t> SafeUint64(T x) {
  return internal::Safe<uint64_t>(x);
}

// x as an unsigned 32-bit integer; fails for a negative x or above
// 4294967295.
template <std::integral T>
base::Result<uint32_t> SafeUint32(T x) {
  return internal::Safe<uint32_t>(x);
}

template <std::integral T>
constexpr int64_t Int64(T x) {
  return internal::Clamp<int64_t>(x);
}

template <std::integral T>
constexpr uint32_t Uint32(T x) {
  return internal::Clamp<uint32_t>(x);
}

template <std::integral T>
constexpr uint64_t Uint64(T x) {
  return internal::Clamp<uint64_t>(x);
}

}  // namespace klev::cast
