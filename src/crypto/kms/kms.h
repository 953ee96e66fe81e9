// The front of the key managers: New builds one by type name through the
// registry of apiv1, from an options record (the type, else the scheme of
// its URI, else "softkms").
//
//   KLEV_ASSIGN_OR_RETURN(auto km, kms::New(ctx, {.URI = "softkms:"}));
//
// Every key-manager module registers its constructor in RegisterKeyManagers,
// which New calls once; call it at program start-up as well, so that key
// managers that find others through the registry see them all. Both are
// safe from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "crypto/kms/apiv1/apiv1.h"

namespace klev::kms {

// Registers every key manager this program has; later calls do nothing.
void RegisterKeyManagers();

// Checks, in order: the options' type ("unsupported kms type %s"), the type
// that GetType gives, a constructor for it ("unsupported kms type '%s'"); then
// calls the constructor with the options unchanged.
base::Result<std::shared_ptr<apiv1::KeyManager>> New(const base::Context& ctx,
                                                     const apiv1::Options& opts);

}  // namespace klev::kms
