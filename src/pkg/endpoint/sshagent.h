// What SSH signing asks of the agent's built-in SSH agent: to hold a new
// certificate with its key under the endpoint's name; and what the agent
// core asks of it before endpoints are initialised again: to let go of
// their certificates and keys. The service runtime puts its agent into the
// context that every endpoint manager sees; without one nothing is added.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"

namespace klev::endpoint {

class SSHAgent {
 public:
  virtual ~SSHAgent() = default;
  virtual base::Error AddCertificate(const base::Context& ctx, const sshutil::SSHCertificate& cert,
                                     std::shared_ptr<keys::Signer> signer,
                                     const std::string& service) = 0;
  // Takes the entry listed with this public key (a bare key) out of the
  // keyring; an error (agent: key not found) when there is none.
  virtual base::Error Remove(const sshutil::PublicKey& key) = 0;
  // The same for the entry that holds this certificate.
  virtual base::Error Remove(const sshutil::SSHCertificate& cert) = 0;
  // Whether the keyring holds both entries AddCertificate made for this
  // certificate; an error when it cannot tell (locked). A client may have
  // removed them (ssh-add -D): the renewal pass adds them again.
  virtual base::Result<bool> Holds(const sshutil::SSHCertificate& cert) = 0;
};

// The OpenSSH "SHA256:" fingerprint of a key in wire form.
inline std::string sshFingerprint(const sshutil::PublicKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.wire.data(), key.wire.size(), digest, &n, EVP_sha256(), nullptr);
  std::string b64 = base::Base64Encode(std::span<const uint8_t>(digest, n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

inline const base::ContextKey<std::shared_ptr<SSHAgent>> kSSHAgentKey{"endpoint.sshagent"};

inline base::Context WithSSHAgent(const base::Context& ctx, std::shared_ptr<SSHAgent> agent) {
  return base::WithValue(ctx, kSSHAgentKey, std::move(agent));
}

// The agent the context carries, or none.
inline SSHAgent* SSHAgentFromContext(const base::Context& ctx) {
  const auto* a = ctx.Value(kSSHAgentKey);
  return a ? a->get() : nullptr;
}

}  // namespace klev::endpoint
