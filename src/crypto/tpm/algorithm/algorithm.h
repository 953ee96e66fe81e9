// TPM algorithm identifiers and their names.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.h"

namespace klev::algorithm {

enum class Algorithm : uint16_t {};

// The algorithm's name ("RSA", "SHA-256", ...), "UNKNOWN_ALGORITHM" for an
// identifier without one; also the JSON form, as a string.
std::string String(Algorithm a);
void FormatValue(std::string& out, const base::FormatSpec& spec, Algorithm a);

template <class BasicJson>
void to_json(BasicJson& j, const Algorithm& a) {
  j = String(a);
}

}  // namespace klev::algorithm
