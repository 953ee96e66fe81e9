/*
 * Builds a TPM handle and reads the TPM's information once, passing on the first error met.
 */
#include "crypto/tpm/available/available.h"

namespace klev::available {

base::Error Check(const std::vector<tpm::NewTPMOption>& opts) {
  auto t = tpm::TPM::New(opts);
  if (!t.ok()) return base::Errorf("failed creating TPM instance: %w", t.error());
  return (*t)->Info(base::Background()).error();
}

}  // namespace klev::available
