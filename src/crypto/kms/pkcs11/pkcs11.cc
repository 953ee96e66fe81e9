/*
 * Answers each call of the type, its constructor and its registry entry with the one error that
 * ErrUnsupported holds, so callers can compare errors by value whichever way they came.
 */
#include "crypto/kms/pkcs11/pkcs11.h"

#include <errno.h>

#include "base/format.h"

namespace klev::pkcs11 {

const base::Error& ErrUnsupported() {
  // Built on the first call, which C++ guarantees happens once even across threads, and kept for
  // the program's life, so the returned reference stays valid.
  static const base::Error err = base::Errorf(
      "unsupported kms type 'pkcs11': %s is built without PKCS#11 support",
      program_invocation_short_name);
  return err;
}

base::Error PKCS11::Close() { return ErrUnsupported(); }

base::Result<apiv1::CreateKeyResponse> PKCS11::CreateKey(const apiv1::CreateKeyRequest&) {
  return ErrUnsupported();
}

base::Result<std::shared_ptr<keys::Signer>> PKCS11::CreateSigner(
    const apiv1::CreateSignerRequest&) {
  return ErrUnsupported();
}

base::Result<apiv1::PublicKey> PKCS11::GetPublicKey(const apiv1::GetPublicKeyRequest&) {
  return ErrUnsupported();
}

base::Result<std::shared_ptr<PKCS11>> New(const base::Context&, const apiv1::Options&) {
  return ErrUnsupported();
}

void Register() {
  apiv1::Register(apiv1::kPKCS11, [](const base::Context&, const apiv1::Options&)
                                      -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    // Runs when a caller constructs the manager; registering by itself reports nothing.
    return ErrUnsupported();
  });
}

}  // namespace klev::pkcs11
