// Standard Base64 (RFC 4648 section 4, with "=" padding), as JSON carries
// byte strings.
#pragma once

#include "base/base64.h"

namespace klev::x509 {

using base::Base64Decode;
using base::Base64Encode;

}  // namespace klev::x509
