// What X.509 signing asks of the agent's SSH agent for VPN keys: to hold
// the key of a machine endpoint whose VPN profile cannot name it by a file
// (a key that stays in the TPM), so that strongSwan's NetworkManager
// plugin, which takes such a key only from an SSH agent, signs EAP-TLS
// with it. That agent listens on a socket of its own, never the one SSH
// clients use: no SSH server is ever offered these keys.
//
// The service runtime puts it into the context that the machine's endpoint
// managers see (never a user's session's); without one nothing is added.
// Only RSA keys go there: the plugin signs with no ECDSA key through an SSH
// agent.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"

namespace klev::endpoint {

class VPNKeyAgent {
 public:
  virtual ~VPNKeyAgent() = default;
  // Holds the key of the endpoint's leaf while the leaf is valid, in place
  // of the key it held for the endpoint before. signer is the endpoint
  // manager's; none when the reload service made the key, which the agent
  // then looks up in the key store. True when it holds the key now: a key
  // it cannot find (no TPM key of the leaf's) is not added, and that is no
  // error.
  virtual base::Result<bool> AddKey(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                             const x509::Certificate& leaf,
                             std::shared_ptr<keys::Signer> signer) = 0;
  // Lets go of the key; no error when it holds none.
  virtual base::Error RemoveKey(const keys::PublicKey& key) = 0;
  // Whether it holds the key; an error when it cannot tell (locked).
  virtual base::Result<bool> HoldsKey(const keys::PublicKey& key) = 0;
};

// Whether the VPN key agent serves this endpoint's key: an endpoint with a
// VPN host integration whose leaf certifies an RSA key.
inline bool ServesVPNKey(const ::corvane::Endpoint& endpoint, const x509::Certificate& leaf) {
  if (leaf.PublicKey.Type() != keys::KeyType::kRSA) return false;
  for (const auto& hi : endpoint.host_integrations())
    if (hi.type() == ::corvane::HostIntegration::VPN) return true;
  return false;
}

inline const base::ContextKey<std::shared_ptr<VPNKeyAgent>> kVPNKeyAgentKey{"endpoint.vpnkeyagent"};

inline base::Context WithVPNKeyAgent(const base::Context& ctx, std::shared_ptr<VPNKeyAgent> agent) {
  return base::WithValue(ctx, kVPNKeyAgentKey, std::move(agent));
}

// The agent the context carries, or none.
inline VPNKeyAgent* VPNKeyAgentFromContext(const base::Context& ctx) {
  const auto* a = ctx.Value(kVPNKeyAgentKey);
  return a ? a->get() : nullptr;
}

}  // namespace klev::endpoint
