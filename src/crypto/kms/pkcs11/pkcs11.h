// The PKCS #11 key manager is not part of this program: constructing it, and
// every call of its type, fails with one error built at start-up that names
// the program. The key diagnostics call it to report that.
#pragma once

#include "base/context.h"
#include "crypto/kms/apiv1/apiv1.h"

namespace klev::pkcs11 {

// "unsupported kms type 'pkcs11': <program> is built without PKCS#11 support".
const base::Error& ErrUnsupported();

class PKCS11 final : public apiv1::KeyManager {
 public:
  base::Error Close() override;
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;
};

// Always fails with ErrUnsupported.
base::Result<std::shared_ptr<PKCS11>> New(const base::Context& ctx, const apiv1::Options& opts);

// Registers the failing constructor under "pkcs11".
void Register();

}  // namespace klev::pkcs11
