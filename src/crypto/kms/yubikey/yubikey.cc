/*
 * Registers a constructor for the apiv1::kYubiKey type that ignores its context and options and
 * returns an error naming the running program.
 */
#include "crypto/kms/yubikey/yubikey.h"

#include <errno.h>

#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"

namespace klev::yubikey {

void Register() {
  apiv1::Register(apiv1::kYubiKey, [](const base::Context&, const apiv1::Options&)
                                       -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    return base::Errorf("unsupported kms type 'yubikey': %s is built without YubiKey support",
                        program_invocation_short_name);
  });
}

}  // namespace klev::yubikey
