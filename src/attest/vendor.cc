// TPM vendors: the TCG vendor table and the TPM 2.0 vendor attributes.
#include <algorithm>

#include "attest/internal.h"

namespace klev::attest {

namespace {

// Names TPM vendors and reads what a TPM 2.0 reports about its maker: vendor string, manufacturer
// id and firmware version. Property fetches one 32-bit value at a time, readTPM20VendorAttributes
// assembles those values, and the manufacturer id it returns can be looked up in the table with
// String.
struct Vendor {
  uint32_t id;
  const char* name;
};

// Not sorted by id, so String scans it from the start; ids must stay distinct, as a second entry
// with the same id would be unreachable.
constexpr Vendor kVendors[] = {
    {0x414D4400, "AMD"},
    {0x41544D4C, "Atmel"},
    {0x4252434D, "Broadcom"},
    {0x49424D00, "IBM"},
    {0x48504500, "HPE"},
    {0x4D534654, "Microsoft"},
    {0x49465800, "Infineon"},
    {0x494E5443, "Intel"},
    {0x4C454E00, "Lenovo"},
    {0x4E534D20, "National Semiconductor"},
    {0x4E545A00, "Nationz"},
    {0x4E544300, "Nuvoton Technology"},
    {0x51434F4D, "Qualcomm"},
    {0x534D5343, "SMSC"},
    {0x53544D20, "ST Microelectronics"},
    {0x534D534E, "Samsung"},
    {0x534E5300, "Sinosun"},
    {0x54584E00, "Texas Instruments"},
    {0x57454300, "Winbond"},
    {0x524F4343, "Fuzhou Rockchip"},
    {0x474F4F47, "Google"},
};

base::Result<uint32_t> Property(tpm2::Commands& tpm, TPM2_PT property, std::string_view name) {
  auto r = tpm.GetCapability(TPM2_CAP_TPM_PROPERTIES, property, 1);
  if (!r.ok()) return base::Errorf("reading the TPM property %s failed: %v", name, r.error());
  // The answer is a union, so its type is checked before tpmProperties is read.
  if (r->data.capability != TPM2_CAP_TPM_PROPERTIES)
    return base::Errorf("got capability of type %d instead of a tagged property for %s",
                        r->data.capability, name);
  const TPML_TAGGED_TPM_PROPERTY& props = r->data.data.tpmProperties;
  if (props.count == 0) return base::Errorf("TPM answered no tagged property for %s", name);
  return props.tpmProperty[0].value;
}

}  // namespace

// An id outside the table gives the empty string, not an error.
std::string String(TCGVendorID id) {
  for (const Vendor& v : kVendors)
    if (v.id == static_cast<uint32_t>(id)) return v.name;
  return "";
}

void FormatValue(std::string& out, const base::FormatSpec& spec, TCGVendorID id) {
  base::fmtimpl::FormatString(out, spec, String(id));
}

base::Result<tpm20VendorAttributes> readTPM20VendorAttributes(tpm2::Commands& tpm) {
  std::string vendor;
  for (int i = 1; i <= 4; ++i) {
    KLEV_ASSIGN_OR_RETURN(uint32_t v, Property(tpm, TPM2_PT_VENDOR_STRING_1 + (i - 1),
                                               base::Sprintf("PT_VENDOR_STRING_%d", i)));
    // The high byte comes first: 0x41420000 appends A, B and two NULs.
    vendor += static_cast<char>(v >> 24);
    vendor += static_cast<char>(v >> 16);
    vendor += static_cast<char>(v >> 8);
    vendor += static_cast<char>(v);
  }
  KLEV_ASSIGN_OR_RETURN(uint32_t manufacturer,
                        Property(tpm, TPM2_PT_MANUFACTURER, "PT_MANUFACTURER"));
  KLEV_ASSIGN_OR_RETURN(uint32_t fw,
                        Property(tpm, TPM2_PT_FIRMWARE_VERSION_1, "PT_FIRMWARE_VERSION_1"));
  // Trims the NUL padding at both ends; NULs between characters stay. Both searches give npos when
  // all 16 bytes are NUL, hence the test on first below.
  size_t first = vendor.find_first_not_of('\0');
  size_t last = vendor.find_last_not_of('\0');
  tpm20VendorAttributes out;
  out.vendorInfo = first == std::string::npos ? "" : vendor.substr(first, last - first + 1);
  out.manufacturer = static_cast<TCGVendorID>(manufacturer);
  // A value of 0x00070002 reads as major 7, minor 2.
  out.fwMajor = static_cast<int>(fw >> 16);
  out.fwMinor = static_cast<int>(fw & 0xFFFF);
  return out;
}

}  // namespace klev::attest
