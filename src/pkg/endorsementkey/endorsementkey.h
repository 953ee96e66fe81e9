// The endorsement key that names the TPM: the one the agent puts in
// attestation addresses and reports first when the TPM has several.
#pragma once

#include <optional>
#include <vector>

#include "crypto/tpm/ek.h"

namespace klev::endorsementkey {

// The first RSA key of the list, else the first key; nothing for an empty
// list. RSA comes first because every TPM 2.0 carries an RSA EK, while ECC
// EKs are optional, so the RSA one names the TPM the same way everywhere.
std::optional<tpm::EK> GetPreferred(const std::vector<tpm::EK>& eks);

}  // namespace klev::endorsementkey
