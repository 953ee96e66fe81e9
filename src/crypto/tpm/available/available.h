// The TPM availability test run before a TPM device is used.
#pragma once

#include <vector>

#include "crypto/tpm/tpm.h"

namespace klev::available {

// Nothing when a handle built with the options can read the TPM's
// information; otherwise why not.
base::Error Check(const std::vector<tpm::NewTPMOption>& opts = {});

}  // namespace klev::available
