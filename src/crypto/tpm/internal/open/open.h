// The raw command stream to the TPM that a device setting names. A device
// name that names a software TPM's socket (its path, or a TCTI
// configuration for one) is reached over that socket; any other name means
// the machine's TPM, reached through a context of the platform's TPM
// services, so that raw commands and the platform backend's operations
// reach the same TPM (and share a software TPM's single connection there).
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpmopen {

// Whether the device name names a socket TPM.
bool NamesSocket(std::string_view deviceName);

// The stream; it keeps the TPM for its commands until it is closed. The
// platform's TPM that cannot be reached: "TPM device not available".
base::Result<std::unique_ptr<tpm2::Transport>> TPM(std::string_view deviceName);

}  // namespace klev::tpmopen
