// The system TPM of the platform backend (the platform's TPM service and
// its key storage provider). That backend is not part of this build yet:
// the probe finds no candidate, so opening without a command channel
// reports that no TPM device is available.
#include "attest/internal.h"

namespace klev::attest {

base::Result<std::vector<probedTPM>> probeSystemTPMs() { return std::vector<probedTPM>{}; }

base::Result<std::unique_ptr<TPM>> openTPM(attest::TPMVersion, const std::string&,
                                           const OpenConfig&) {
  return base::New("TPM device not available");
}

}  // namespace klev::attest
