// Integer conversions that refuse values out of range instead of wrapping.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace klev::convert {

// 0 ... 4294967295; otherwise "value %d out of range for uint32".
base::Result<uint32_t> SafeUint32(intptr_t v);
// Values >= 0; otherwise "value %d out of range for uint64".
base::Result<uint64_t> SafeUint64(int64_t v);

// For values the caller has already bounded: out of range is a bug, and the
// program stops with the same message.
uint16_t MustUint16(intptr_t v);
uint64_t MustUint64(int64_t v);

}  // namespace klev::convert
