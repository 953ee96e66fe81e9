// The package-wide connection settings of the CA client, shared by its
// files.
#pragma once

#include <memory>

#include "crypto/tlsutil/tls.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::ca::internal {

// The default transport's options for a TLS configuration, with the tunnel
// or the source address set at start.
httpware::TransportOptions DefaultTransportOptions(std::shared_ptr<const tlsutil::Config> tls);

}  // namespace klev::ca::internal
