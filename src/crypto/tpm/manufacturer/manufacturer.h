// TPM manufacturer identifiers: four bytes, read as ASCII letters, with the
// table of manufacturer names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace klev::manufacturer {

enum class ID : uint32_t {};

// The identifier in decimal, its text and JSON form (a JSON string).
std::string String(ID id);
void FormatValue(std::string& out, const base::FormatSpec& spec, ID id);

template <class BasicJson>
void to_json(BasicJson& j, const ID& id) {
  j = String(id);
}

// The ASCII form (bytes that are no letters, digits or spaces removed) and
// the hexadecimal form (eight upper-case digits) of an identifier.
std::pair<std::string, std::string> GetEncodings(ID id);

// The manufacturer's name for a trimmed ASCII form, "unknown" when the table
// has none.
std::string GetNameByASCII(std::string_view ascii);

}  // namespace klev::manufacturer
