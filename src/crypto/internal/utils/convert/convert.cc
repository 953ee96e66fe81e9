/*
 * Checks that an integer fits before casting it; the Safe functions hand back an error, the Must
 * ones print it and abort.
 */
#include "crypto/internal/utils/convert/convert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace klev::convert {

namespace {

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

base::Result<uint32_t> SafeUint32(intptr_t v) {
  // The cast makes one comparison cover both ends: -1 turns into the largest uintmax_t, far above
  // UINT32_MAX, and is refused like 4294967296.
  if (static_cast<uintmax_t>(v) > UINT32_MAX)
    return base::Errorf("value %d out of range for uint32", static_cast<int64_t>(v));
  return static_cast<uint32_t>(v);
}

base::Result<uint64_t> SafeUint64(int64_t v) {
  if (v < 0) return base::Errorf("value %d out of range for uint64", v);
  return static_cast<uint64_t>(v);
}

uint16_t MustUint16(intptr_t v) {
  if (static_cast<uintmax_t>(v) > UINT16_MAX)
    Stop(base::Sprintf("value %d out of range for uint16", static_cast<int64_t>(v)));
  return static_cast<uint16_t>(v);
}

uint64_t MustUint64(int64_t v) {
  auto r = SafeUint64(v);
  if (!r.ok()) Stop(r.error().Message());
  return *r;
}

}  // namespace klev::convert
