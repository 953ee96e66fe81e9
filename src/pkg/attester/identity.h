// The software identity: the agent's identity key and certificate chain
// held in files, for attesters whose proof is not a TPM (a cloud instance
// identity, a machine id with a one-time token).
//
//   <agent-path>/identity/            0755
//   <agent-path>/identity/agent.key   P-256, PKCS #8 PEM, 0600, made on first use
//   <agent-path>/identity/agent.crt   the chain, leaf first, 0600
//
// The first certificate comes from the CA's sign endpoint with a one-time
// token the owning attester supplies; every later one by renewal over
// mutual TLS with the current chain and key. The key is never rotated.
//
// Thread safety: sign, renew and Chain serialise on one lock, the CA round
// trip and the file write included; Public and Sign take no lock (the
// signer is set once at construction). Close must not race other calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509/x509.h"
#include "pkg/attester/attester.h"

namespace klev::attester {

class softkmsIdentity {
 public:
  softkmsIdentity(std::shared_ptr<keys::Signer> signer, std::shared_ptr<apiv1::KeyManager> kms,
                  std::string key_path, std::string cert_path, Chain chain);
  ~softkmsIdentity();
  softkmsIdentity(const softkmsIdentity&) = delete;
  softkmsIdentity& operator=(const softkmsIdentity&) = delete;

  keys::PublicKey Public() const { return signer_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
    return signer_->Sign(digest, opts);
  }
  const std::shared_ptr<keys::Signer>& signer() const { return signer_; }
  // Closes the key manager; later calls do nothing.
  base::Error Close();

  // The request for the identity key, without endpoint options.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans);

  // The first certificate: the request signed at the CA named by authority
  // (its host name) with the one-time token. The template data
  // {"endpointId": agent id, "kind": 4} goes along when the context's
  // configuration has an agent id.
  base::Result<Chain> sign(const base::Context& ctx, const std::string& authority,
                           const std::string& ott, const x509::CertificateRequest& csr);
  // A new chain for the current one, over mutual TLS.
  base::Result<Chain> renew(const base::Context& ctx, const std::string& authority);

  // The current chain (empty until the first certificate).
  Chain identityChain() const;
  const std::string& identityKeyPath() const { return identity_key_path_; }
  const std::string& identityCertPath() const { return identity_cert_path_; }

 private:
  std::shared_ptr<keys::Signer> signer_;
  std::shared_ptr<apiv1::KeyManager> kms_;
  std::string identity_key_path_;
  std::string identity_cert_path_;
  mutable std::mutex mu_;
  Chain identity_chain_;  // guarded by mu_
};

// Opens (or creates) the identity under the URI's "agent-path"; contacts
// no server.
base::Result<std::unique_ptr<softkmsIdentity>> newSoftkmsIdentity(const uri::URI& u);

// Writes the chain as "CERTIFICATE" blocks, leaf first, to path (0600),
// through a temporary file and a rename.
base::Error persistIdentity(const Chain& chain, const std::string& path);

}  // namespace klev::attester
