/*
 * Turns a 32-bit TPM manufacturer identifier into printable forms and looks up a display name for
 * it. A name lookup runs through two calls: GetEncodings derives the text, and GetNameByASCII
 * takes it as its key, with padding spaces trimmed in between because the first call keeps them.
 * The name table behind the lookup is built on first use and only read afterwards.
 */
#include "crypto/tpm/manufacturer/manufacturer.h"

#include <cctype>
#include <map>

namespace klev::manufacturer {

namespace {

const std::map<std::string, std::string, std::less<>>& Names() {
  // The language runs this initialiser once even when threads race to the first call. The map is
  // never deleted, so lookups still work while other statics are being destroyed.
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>{
        {"AMD", "AMD"},
        {"ANT", "Ant Group"},
        {"ATML", "Atmel"},
        {"BRCM", "Broadcom"},
        {"CSCO", "Cisco"},
        {"FLYS", "Flyslice Technologies"},
        {"ROCC", "Fuzhou Rockchip"},
        {"GOOG", "Google"},
        {"HPI", "HPI"},
        {"HPE", "HPE"},
        {"HISI", "Huawei"},
        {"IBM", "IBM"},
        {"IFX", "Infineon"},
        {"INTC", "Intel"},
        {"LEN", "Lenovo"},
        {"MSFT", "Microsoft"},
        {"NSM", "National Semiconductor"},
        {"NTZ", "Nationz"},
        {"NSG", "NSING"},
        {"NTC", "Nuvoton Technology"},
        {"QCOM", "Qualcomm"},
        {"SMSN", "Samsung"},
        {"SECE", "SecEdge"},
        {"SNS", "Sinosun"},
        {"SMSC", "SMSC"},
        {"STM", "ST Microelectronics"},
        {"TXN", "Texas Instruments"},
        {"WEC", "Winbond"},
        {"SEAL", "WiseKey"},
        {"FIDO", "FIDO Alliance"},
        {"AMZN", "Amazon Web Services"},
        {"PRLS", "Parallels Desktop"},
        {"VMW", "VMWare"},
    };
    for (char d = '0'; d <= '7'; ++d) {
      (*m)[std::string("SIM") + d] = std::string("Simulator ") + d;
      (*m)[std::string("TST") + d] = std::string("Test ") + d;
    }
    return m;
  }();
  return *names;
}

}  // namespace

std::string String(ID id) { return std::to_string(static_cast<uint32_t>(id)); }

void FormatValue(std::string& out, const base::FormatSpec& spec, ID id) {
  base::fmtimpl::FormatUnsigned(out, spec, static_cast<uint32_t>(id), "uint32");
}

std::pair<std::string, std::string> GetEncodings(ID id) {
  uint32_t v = static_cast<uint32_t>(id);
  std::string ascii;
  // The highest byte comes first: 0x414D4400 gives 'A', 'M', 'D' and a zero byte that is dropped,
  // so the pair returned is "AMD" and "414D4400".
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(v >> shift);
    if (std::isalnum(c) || c == ' ') ascii += static_cast<char>(c);
  }
  return {ascii, base::Sprintf("%08X", v)};
}

std::string GetNameByASCII(std::string_view ascii) {
  auto it = Names().find(ascii);
  return it == Names().end() ? "unknown" : it->second;
}

}  // namespace klev::manufacturer
