// The PKCS#11 objects of an endpoint (its key pair and certificate, or an
// SSH key pair), of an issuing certificate, and the slots that hold them.
//
//   auto objs = identityObjects(ep.id(), label, *leaf, signer);
//   p11kit::Slot s = makeSlot(1, "Endpoints", cfg->host_id());
//
// Each call builds new objects from its arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "p11kit/p11kit.h"

namespace klev::pkcs11server {

// An issuing certificate, its id the low 64 bits of its serial.
base::Result<p11kit::Object> certificateObject(const x509::Certificate& cert);
// An X.509 endpoint's certificate, public and private key, ids from the
// endpoint's UUID.
base::Result<std::vector<p11kit::Object>> identityObjects(const std::string& endpoint_id,
                                                          const std::string& label,
                                                          const x509::Certificate& leaf,
                                                          std::shared_ptr<keys::Signer> signer);
// An SSH endpoint's public and private key.
base::Result<std::vector<p11kit::Object>> sshIdentityObjects(const std::string& endpoint_id,
                                                             const std::string& label,
                                                             std::shared_ptr<keys::Signer> signer);
// An empty slot of the provider's token.
p11kit::Slot makeSlot(uint64_t id, std::string name, const std::string& serial);

}  // namespace klev::pkcs11server
