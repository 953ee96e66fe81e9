// The SSH-agent key manager: signs with keys held by a running SSH agent,
// found by their comment ("sshagentkms:" followed by the comment exactly as
// the agent lists it; the first of equal comments), and loads PEM keys like
// the software key manager. It cannot create keys.
//
// The agent's socket (SSH_AUTH_SOCK) is opened at construction and kept for
// the key manager's life. The key manager holds no lock of its own; the
// agent client serialises its requests, so one instance may be shared by
// any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/sshagentkms/agent.h"

namespace klev::sshagentkms {

inline constexpr std::string_view kPrefix = "sshagentkms:";

// The signer of an agent key. Sign sends the bytes it is given to the agent,
// which hashes them itself (SHA-256 or SHA-512 for RSA as the options say;
// the key's own hash otherwise), and returns the signature bytes in their
// SSH form without the format name; LastSignature keeps the whole SSH
// signature. Safe from several threads: LastSignature gives the signature
// of whichever Sign finished last.
class WrappedSSHSigner final : public keys::Signer {
 public:
  explicit WrappedSSHSigner(std::shared_ptr<AgentSigner> signer);

  // The key in its SSH form.
  const sshutil::PublicKey& SSHPublicKey() const { return signer_->PublicKey(); }
  // The same key as a plain public key (empty for a kind that has none).
  keys::PublicKey Public() const override { return public_; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> data,
                                 const keys::SignerOpts& opts) override;
  // Absent until the first Sign.
  std::optional<Signature> LastSignature() const;

 private:
  std::shared_ptr<AgentSigner> signer_;
  keys::PublicKey public_;
  mutable std::shared_mutex m_;
  std::optional<Signature> last_signature_;
};

class SSHAgentKMS final : public apiv1::KeyManager {
 public:
  explicit SSHAgentKMS(std::shared_ptr<AgentClient> client) : client_(std::move(client)) {}

  base::Error Close() override;
  // Always "SSHAgentKMS doesn't support generating keys".
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  // A WrappedSSHSigner for "sshagentkms:" names; PEM keys otherwise.
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;

 private:
  base::Result<size_t> FindKey(const std::string& name, sshutil::PublicKey& key);
  base::Result<std::shared_ptr<AgentSigner>> SignerAt(const std::string& name);

  std::shared_ptr<AgentClient> client_;
};

// Opens the socket named by SSH_AUTH_SOCK ("failed to open SSH_AUTH_SOCK:
// %w"); the options are ignored.
base::Result<std::shared_ptr<SSHAgentKMS>> New(const base::Context& ctx,
                                               const apiv1::Options& opts);

// Registers New under "sshagentkms".
void Register();

}  // namespace klev::sshagentkms
