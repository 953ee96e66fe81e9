// The OpenID Connect client of the ACME kind's Wire options: providers by
// discovery or from a configuration, key sets through the provisioners' key
// store, and ID-token checks (signature algorithm, key, issuer, client id,
// times).
#pragma once

#include <memory>

#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/wire/wire.h"

namespace klev::provisioner {

// A client over an HTTP client (requests bounded by their contexts).
std::shared_ptr<provisionerwire::OIDCClient> NewWireOIDCClient(std::shared_ptr<HTTPClient> client);

}  // namespace klev::provisioner
