// Opening a TPM: the command backend over a caller's channel, else the
// system TPM through the platform backend.
#include "attest/internal.h"
#include "attest/wrapped_tpm20.h"

namespace klev::attest {

base::Result<std::unique_ptr<TPM>> OpenTPM(const OpenConfig* config) {
  OpenConfig c = config ? *config : OpenConfig{};
  if (c.CommandChannel) {
    if (c.TPMVersion != attest::TPMVersion::kAgnostic && c.TPMVersion != attest::TPMVersion::k20)
      return base::New("command channel can only be used as a TPM 2.0 device");
    return std::make_unique<TPM>(
        std::make_shared<wrappedTPM20>(TPMInterface::kCommandChannel, c.CommandChannel));
  }
  KLEV_ASSIGN_OR_RETURN(std::vector<probedTPM> candidates, probeSystemTPMs());
  for (const probedTPM& candidate : candidates) {
    if (c.TPMVersion != attest::TPMVersion::kAgnostic && candidate.Version != c.TPMVersion)
      continue;
    return openTPM(candidate.Version, candidate.Path, c);
  }
  return base::New("TPM device not available");
}

}  // namespace klev::attest
