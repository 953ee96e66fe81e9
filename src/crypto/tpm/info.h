// TPM information and capabilities: the read-only facts of a TPM as the
// TPM handle reports them, with their text and JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/format.h"
#include "crypto/tpm/algorithm/algorithm.h"
#include "crypto/tpm/manufacturer/manufacturer.h"

namespace klev::tpm {

// 1 is TPM 1.2, 2 is TPM 2.0; text "TPM 1.2", "TPM 2.0", JSON "1.2", "2.0",
// otherwise "unknown (n)" in both.
enum class Version : uint8_t {};
std::string String(Version v);
std::string JSONText(Version v);
void FormatValue(std::string& out, const base::FormatSpec& spec, Version v);

// How the TPM is reached: "direct", "kernel-managed", "daemon-managed",
// "command-channel", otherwise "unknown (n)"; the JSON form is the same text.
enum class Interface : uint8_t {};
std::string String(Interface i);
void FormatValue(std::string& out, const base::FormatSpec& spec, Interface i);

struct FirmwareVersion {
  int Major = 0;
  int Minor = 0;
  // "major.minor", also the JSON form.
  std::string String() const;
};

struct Manufacturer {
  manufacturer::ID ID{};
  std::string Name;
  std::string ASCII;
  std::string Hex;
  // "name (<ascii>, hex, id)".
  std::string String() const;
};

// The manufacturer an identifier names.
Manufacturer GetManufacturerByID(manufacturer::ID id);

struct Info {
  tpm::Version Version{};
  tpm::Interface Interface{};
  tpm::Manufacturer Manufacturer;
  std::string VendorInfo;
  tpm::FirmwareVersion FirmwareVersion;
};

struct Capabilities {
  // Each at most once, in the order the TPM reported them.
  std::vector<algorithm::Algorithm> Algorithms;

  bool SupportsAlgorithm(algorithm::Algorithm alg) const;
  // True for an empty list.
  bool SupportsAlgorithms(const std::vector<algorithm::Algorithm>& algs) const;
};

// The TPM gave fewer random bytes than asked in one answer.
class ShortRandomReadError final : public base::ErrorValue {
 public:
  ShortRandomReadError(int requested, int generated) : Requested(requested), Generated(generated) {}
  std::string Message() const override {
    return base::Sprintf("generated %d random bytes instead of the requested %d", Generated,
                         Requested);
  }
  int Requested;
  int Generated;
};

template <class J>
void to_json(J& j, const Version& v) {
  j = JSONText(v);
}
template <class J>
void to_json(J& j, const Interface& i) {
  j = String(i);
}
template <class J>
void to_json(J& j, const FirmwareVersion& f) {
  j = f.String();
}
template <class J>
void to_json(J& j, const Manufacturer& m) {
  j = J::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["ascii"] = m.ASCII;
  j["hex"] = m.Hex;
}
template <class J>
void to_json(J& j, const Info& info) {
  j = J::object();
  j["version"] = info.Version;
  j["interface"] = info.Interface;
  j["manufacturer"] = info.Manufacturer;
  if (!info.VendorInfo.empty()) j["vendorInfo"] = info.VendorInfo;
  j["firmwareVersion"] = info.FirmwareVersion;
}

// The JSON text of a value, members in the order above; a byte of the
// TPM's texts that is not UTF-8 becomes U+FFFD (base::DumpJSON, spelled
// out here: J is a parameter so that only callers parse the JSON library).
template <class T, class J = nlohmann::ordered_json>
std::string ToJSON(const T& v) {
  J j = v;
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace klev::tpm
