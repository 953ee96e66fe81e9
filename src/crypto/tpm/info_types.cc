/*
 * Turns TPM versions, interfaces, firmware versions and manufacturers into text, and answers
 * whether a capability list contains given algorithms. The FormatValue overloads route through
 * String, so a formatted value and its String result start from the same words. Numbers outside
 * the known cases are reported with their value instead of failing.
 */
#include <algorithm>

#include "crypto/tpm/info.h"

namespace klev::tpm {

std::string String(Version v) {
  switch (static_cast<int>(v)) {
    case 1:
      return "TPM 1.2";
    case 2:
      return "TPM 2.0";
  }
  return base::Sprintf("unknown (%d)", static_cast<int>(v));
}

std::string JSONText(Version v) {
  switch (static_cast<int>(v)) {
    case 1:
      return "1.2";
    case 2:
      return "2.0";
  }
  return base::Sprintf("unknown (%d)", static_cast<int>(v));
}

void FormatValue(std::string& out, const base::FormatSpec& spec, Version v) {
  base::fmtimpl::FormatString(out, spec, String(v));
}

std::string String(Interface i) {
  switch (static_cast<int>(i)) {
    case 0:
      return "direct";
    case 1:
      return "kernel-managed";
    case 2:
      return "daemon-managed";
    case 3:
      return "command-channel";
  }
  return base::Sprintf("unknown (%d)", static_cast<int>(i));
}

void FormatValue(std::string& out, const base::FormatSpec& spec, Interface i) {
  base::fmtimpl::FormatString(out, spec, String(i));
}

std::string FirmwareVersion::String() const { return base::Sprintf("%d.%d", Major, Minor); }

std::string Manufacturer::String() const {
  // The cast hands %d the plain number of the ID, so 0x49424D00 prints as 1229081856.
  return base::Sprintf("%s (<%s>, %s, %d)", Name, ASCII, Hex, static_cast<uint32_t>(ID));
}

Manufacturer GetManufacturerByID(manufacturer::ID id) {
  auto [ascii, hex] = manufacturer::GetEncodings(id);
  // The bytes of this ID are not readable letters, so the text is replaced before trimming, which
  // lets the name lookup below see "FIDO".
  if (static_cast<uint32_t>(id) == 0xFFFFF1D0) ascii = "FIDO";
  size_t first = ascii.find_first_not_of(" \t\r\n\v\f");
  size_t last = ascii.find_last_not_of(" \t\r\n\v\f");
  // For "NSM " first is 0 and last is 2, giving "NSM". Text of whitespace alone yields npos, which
  // substr would reject by throwing, hence the separate case.
  std::string trimmed = first == std::string::npos ? "" : ascii.substr(first, last - first + 1);
  return Manufacturer{id, manufacturer::GetNameByASCII(trimmed), ascii, hex};
}

bool Capabilities::SupportsAlgorithm(algorithm::Algorithm alg) const {
  return std::find(Algorithms.begin(), Algorithms.end(), alg) != Algorithms.end();
}

bool Capabilities::SupportsAlgorithms(const std::vector<algorithm::Algorithm>& algs) const {
  return std::all_of(algs.begin(), algs.end(),
                     [this](algorithm::Algorithm a) { return SupportsAlgorithm(a); });
}

}  // namespace klev::tpm
