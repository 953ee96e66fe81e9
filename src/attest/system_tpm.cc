// The system TPM of the platform backend: found through the Platform Crypto
// Provider and the platform's TPM services.
#include "attest/internal.h"
#include "attest/windows_tpm.h"

namespace klev::attest {

base::Result<std::vector<probedTPM>> probeSystemTPMs() {
  loadTBS();
  auto pcp = openPCP(false);
  // No provider, no TPM: OpenTPM then reports that none is available.
  if (!pcp.ok()) return std::vector<probedTPM>{};
  auto info = (*pcp)->TPMInfo();
  if (!info.ok()) return base::Errorf("TPMInfo() failed: %v", info.error());
  auto version = tbsConvertVersion(info->TBSInfo);
  if (!version.ok())
    return base::Errorf("tbsConvertVersion(%v) failed: %v", info->TBSInfo.tpmVersion,
                        version.error());
  return std::vector<probedTPM>{probedTPM{*version, ""}};
}

base::Result<std::unique_ptr<TPM>> openTPM(attest::TPMVersion, const std::string&,
                                           const OpenConfig& config) {
  auto pcp = openPCP(config.MachineKey);
  if (!pcp.ok()) return base::Errorf("openPCP() failed: %v", pcp.error());
  // The provider handle goes with *pcp on a failure below.
  auto info = (*pcp)->TPMInfo();
  if (!info.ok()) return base::Errorf("TPMInfo() failed: %v", info.error());
  auto version = tbsConvertVersion(info->TBSInfo);
  if (!version.ok())
    return base::Errorf("tbsConvertVersion(%v) failed: %v", info->TBSInfo.tpmVersion,
                        version.error());
  return std::make_unique<TPM>(std::make_shared<windowsTPM>(*version, std::move(*pcp)));
}

}  // namespace klev::attest
