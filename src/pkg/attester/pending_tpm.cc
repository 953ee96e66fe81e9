// The TPM attester is not part of this program yet: New answers its kinds
// (tpmkms and kms URIs) with a clear error until the TPM attester's own
// file replaces this one.
#include "pkg/attester/attester.h"

namespace klev::attester {

base::Result<std::shared_ptr<Attester>> newTPMAttester(const slog::Logger&, const std::string&,
                                                       bool) {
  return base::New("the TPM attester is not available in this build");
}

}  // namespace klev::attester
