#include "crypto/tpm/internal/open/open.h"

#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tpmopen {

base::Result<std::unique_ptr<tpm2::Transport>> TPM(std::string_view deviceName) {
  return tpm2::OpenTCTI(tpm2::TCTIConfig(deviceName));
}

}  // namespace klev::tpmopen
