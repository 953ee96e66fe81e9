/*
 * Creates a key manager from options, by registering the constructors of the backends and passing
 * the options on to the one registered for their type.
 */
#include "crypto/kms/kms.h"

#include <mutex>

#include "crypto/kms/capi/capi.h"
#include "crypto/kms/mackms/mackms.h"
#include "crypto/kms/pkcs11/pkcs11.h"
#include "crypto/kms/platform/platform.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/kms/sshagentkms/sshagentkms.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/kms/yubikey/yubikey.h"

namespace klev::kms {

void RegisterKeyManagers() {
  // One explicit list: constructors registered by static objects would be
  // dropped by the linker from the static libraries.
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so a lookup that follows never sees
  // a partly filled list.
  std::call_once(once, [] {
    softkms::Register();
    sshagentkms::Register();
    capi::Register();
    tpmkms::Register();
    kmsplatform::Register();
    pkcs11::Register();
    mackms::Register();
    yubikey::Register();
  });
}

base::Result<std::shared_ptr<apiv1::KeyManager>> New(const base::Context& ctx,
                                                     const apiv1::Options& opts) {
  // Has to precede the lookup, which finds only registered constructors.
  RegisterKeyManagers();
  KLEV_TRY(opts.Type.Validate());
  KLEV_ASSIGN_OR_RETURN(apiv1::Type type, opts.GetType());
  auto fn = apiv1::LoadKeyManagerNewFunc(type);
  if (!fn) return base::Errorf("unsupported kms type '%s'", type.String());
  return (*fn)(ctx, opts);
}

}  // namespace klev::kms
