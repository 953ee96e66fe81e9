/*
 * Fills the registry's macOS entry with a constructor that ignores its arguments and returns an
 * error built from the running program's name.
 */
#include "crypto/kms/mackms/mackms.h"

#include <errno.h>

#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"

namespace klev::mackms {

void Register() {
  apiv1::Register(apiv1::kMacKMS, [](const base::Context&, const apiv1::Options&)
                                      -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    // %q prints the name in double quotes, which the front's test expects.
    return base::Errorf("unsupported kms type 'mackms': %q is not running on a macOS",
                        program_invocation_short_name);
  });
}

}  // namespace klev::mackms
