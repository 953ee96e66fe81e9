// The raw command stream to the TPM that a device setting names (the
// kernel's resource manager by default).
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpmopen {

base::Result<std::unique_ptr<tpm2::Transport>> TPM(std::string_view deviceName);

}  // namespace klev::tpmopen
