// Integer conversions that refuse values outside the target's range instead
// of wrapping them; the operation that asked stops with the error.
//
//   KLEV_ASSIGN_OR_RETURN(uint64_t serial, cacast::Uint64(n));
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace klev::cacast {

// Signed 64-bit to unsigned 64-bit: negative values are refused.
base::Result<uint64_t> Uint64(int64_t v);
// Unsigned 64-bit to signed 64-bit: values above INT64_MAX are refused.
base::Result<int64_t> Int64(uint64_t v);
// A signed machine integer to unsigned 32-bit: negative values and values
// above UINT32_MAX are refused.
base::Result<uint32_t> Uint32(int v);
base::Result<uint32_t> Uint32(int64_t v);

}  // namespace klev::cacast
