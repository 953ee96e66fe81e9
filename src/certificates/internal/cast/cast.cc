/*
 * Checks a value against the target's range before the cast, so the static_cast cannot change it;
 * a value outside becomes an error that names it and the target type.
 */
#include "certificates/internal/cast/cast.h"

#include <limits>

#include "base/format.h"

namespace klev::cacast {

namespace {

base::Error OutOfRange(auto v, const char* type) {
  return base::Errorf("cast: %d is out of the range of %s", v, type);
}

}  // namespace

base::Result<uint64_t> Uint64(int64_t v) {
  if (v < 0) return OutOfRange(v, "uint64");
  return static_cast<uint64_t>(v);
}

base::Result<int64_t> Int64(uint64_t v) {
  // The limit is made unsigned so that both sides compare as uint64_t.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return OutOfRange(v, "int64");
  return static_cast<int64_t>(v);
}

base::Result<uint32_t> Uint32(int64_t v) {
  if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) return OutOfRange(v, "uint32");
  return static_cast<uint32_t>(v);
}

base::Result<uint32_t> Uint32(int v) { return Uint32(int64_t{v}); }

}  // namespace klev::cacast
