// The endpoint key factory: finds or creates an endpoint's key by its key
// protection, in the TPM behind a key manager, in the software key storage
// next to the certificate store "My", or in memory, and hands it back as a
// signer (a marshaller for TPM and in-memory keys).
//
//   auto ctx2 = cryptoutil::NewTPMContext(ctx, store->TPM());
//   ctx2 = cryptoutil::NewKeyManagerContext(ctx2, store);
//   KLEV_ASSIGN_OR_RETURN(auto signer, cryptoutil::CreateSigner(ctx2, &endpoint));
//
// The factory keeps no state: everything arrives in the context, whose
// values sit under keys of this package. It may be called from any task;
// callers serialise the work on one endpoint, since two calls for the same
// key name race in the key manager.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "internal/platform/cryptoutil/cryptoutil.h"

namespace klev::tpm {
class TPM;
}

namespace klev::cryptoutil {

// "machine" (the machine keyset) or "user" (the keyset of the process's
// user).
using KeyScope = std::string;

base::Context NewTPMContext(const base::Context& ctx, std::shared_ptr<tpm::TPM> t);
base::Context NewKeyManagerContext(const base::Context& ctx,
                                   std::shared_ptr<apiv1::KeyManager> km);
base::Context NewKeyScopeContext(const base::Context& ctx, KeyScope scope);
// The name the endpoint's key is found or made under, in place of the
// endpoint's name (a key of its own for each user's session).
base::Context NewKeyNameContext(const base::Context& ctx, std::string name);
std::pair<std::shared_ptr<tpm::TPM>, bool> TPMFromContext(const base::Context& ctx);
std::pair<std::shared_ptr<apiv1::KeyManager>, bool> KeyManagerFromContext(const base::Context& ctx);
std::pair<KeyScope, bool> KeyScopeFromContext(const base::Context& ctx);
std::pair<std::string, bool> KeyNameFromContext(const base::Context& ctx);
// Read by the factory but put in by nothing of the agent; tests set them.
std::pair<std::string, bool> TPMDeviceFromContext(const base::Context& ctx);
std::pair<std::string, bool> TPMStorageDirectoryFromContext(const base::Context& ctx);
base::Context newTPMDeviceContext(const base::Context& ctx, std::string device);
base::Context newTPMStorageDirectoryContext(const base::Context& ctx, std::string dir);

// The endpoint's key; see the header comment. A missing key_info or
// certificate_info reads as all zeros.
base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const base::Context& ctx,
                                                         const ::corvane::Endpoint& endpoint);

// Whether the key storage still holds pub as the endpoint's software key
// (key protection NONE; the context's key name, if any, as CreateSigner
// takes it): false once the container is gone, or its file was damaged
// or holds another key, so that a holder of an older signer makes a new
// one. Always true for the other protections, whose keys are not looked
// up here; errors are those of a key storage that could not be asked.
base::Result<bool> StoreKeyHolds(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                                 const keys::PublicKey& pub);

// Whether a public key is of the requested algorithm and size; RSA sizes
// count in whole bytes, so a 2047-bit modulus matches 2048.
bool keyMatches(const keys::PublicKey& key, apiv1::SignatureAlgorithm alg, int bits);

}  // namespace klev::cryptoutil
