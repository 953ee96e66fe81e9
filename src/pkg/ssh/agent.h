// The agent's built-in SSH agent: the OpenSSH agent protocol served over
// an in-memory keyring on a local socket, holding the SSH endpoints'
// certificates with their keys under the endpoints' names.
//
//   auto agent = std::make_shared<ssh::Agent>(log);
//   ctx = ssh::NewContext(ctx, agent);              // signing adds certificates
//   group.Go([&](auto& c) { return agent->Listen(c, "@klev-ssh-agent"); });
//
// The socket is the owner's alone (0600) and a caller whose peer
// credentials name neither the agent's uid nor root is refused: every key
// in the keyring, host keys included, signs for whoever reaches it.
//
// Thread-safety: the keyring has its own lock; AddCertificate, the
// connection tasks and removals may run at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"
#include "internal/connserve/connserve.h"
#include "pkg/endpoint/sshagent.h"
#include "slog/logger.h"

namespace klev::ssh {

using Bytes = std::vector<uint8_t>;

// Who added an entry: the agent itself, for its endpoints' certificates
// (AddCertificate), or a client over the protocol (empty).
inline constexpr std::string_view kEndpointOwner = "endpoints";

// A keyring entry to add.
struct AddedKey {
  std::shared_ptr<keys::Signer> PrivateKey;
  std::optional<sshutil::SSHCertificate> Certificate;
  std::string Comment;
  uint32_t LifetimeSecs = 0;  // 0: no limit
  // Whose entry it is (kEndpointOwner or empty); the protocol does not
  // show it.
  std::string Owner;
  // Nobody can be asked to confirm a signature here: a key that wants it
  // is refused rather than used unconfirmed.
  bool ConfirmBeforeUse = false;
};

// A signer of the keyring with the public key (or certificate) it lists.
struct KeyringSigner {
  std::shared_ptr<keys::Signer> signer;
  sshutil::PublicKey key;
};

// Signature flags of a sign request for RSA keys.
inline constexpr uint32_t kSignatureFlagRsaSha256 = 2;
inline constexpr uint32_t kSignatureFlagRsaSha512 = 4;

inline const base::Error ErrLocked = base::New("agent: locked");
inline const base::Error ErrNotFound = base::New("agent: key not found");

// The in-memory keyring. Expired entries leave it whenever it lists,
// signs or hands out signers.
class Keyring {
 public:
  explicit Keyring(std::function<base::Time()> clock = nullptr);
  // Replaces an entry with the same public key (or certificate).
  base::Error Add(const AddedKey& key);
  base::Result<std::vector<sshutil::AgentKey>> List();
  // The entries that owner added, as List shows them.
  base::Result<std::vector<sshutil::AgentKey>> List(std::string_view owner);
  base::Error Lock(std::span<const uint8_t> passphrase);
  base::Error Unlock(std::span<const uint8_t> passphrase);
  base::Error Remove(std::span<const uint8_t> blob);
  // Whether an entry is listed with this blob (ErrLocked while locked).
  base::Result<bool> Holds(std::span<const uint8_t> blob);
  base::Error RemoveAll();
  // An SSH signature in wire form.
  base::Result<Bytes> Sign(std::span<const uint8_t> blob, std::span<const uint8_t> data,
                           uint32_t flags = 0);
  base::Result<std::vector<KeyringSigner>> Signers();

 private:
  struct entry {
    std::shared_ptr<keys::Signer> signer;
    sshutil::PublicKey key;  // the certificate's wire form for a certificate
    std::string comment;
    std::optional<base::Time> expires;
    std::string owner;
  };
  void expireLocked();
  base::Result<std::vector<sshutil::AgentKey>> list(const std::string_view* owner);
  // Adds (or replaces) the entry listed under key.
  base::Error add(std::shared_ptr<keys::Signer> signer, sshutil::PublicKey key,
                  std::string comment, uint32_t lifetimeSecs, std::string owner = {});
  // Keys added over the protocol are listed exactly as the client sent them.
  friend Bytes HandleRequest(Keyring& keyring, std::span<const uint8_t> request);

  std::function<base::Time()> clock_;
  std::mutex mu_;
  std::vector<entry> entries_;
  bool locked_ = false;
  Bytes passphraseDigest_;
};

// Serves the agent protocol on one connection until the client leaves
// (no error) or breaks the framing. Unknown requests get a failure. A
// client that stops inside a request for frameTimeout is dropped
// (connserve::ErrFrameTimeout).
base::Error ServeAgent(Keyring& keyring, int fd,
                       std::chrono::milliseconds frameTimeout = connserve::Limits{}.frameTimeout);

// One request's reply; the protocol reader the fuzzer drives. Keys added
// over the protocol may carry a lifetime; a confirmation or any extension
// constraint is refused, since neither can be honoured here.
Bytes HandleRequest(Keyring& keyring, std::span<const uint8_t> request);

class Agent final : public endpoint::SSHAgent {
 public:
  explicit Agent(slog::Logger logger = {}, std::shared_ptr<Keyring> keyring = nullptr);
  // Ends the connections still being served and waits for them.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  Keyring& keyring() { return *keyring_; }
  // Bounds on the connections of later Listen calls (connserve::Limits'
  // defaults otherwise).
  void SetLimits(const connserve::Limits& limits) { limits_ = limits; }

  // Serves the protocol on the address ("@name" a pipe of the agent's
  // socket folder, else a socket path), 0600, until the context ends or
  // accepting fails. Connections being served stay up until their
  // clients leave.
  base::Error Listen(const base::Context& ctx, const std::string& address);

  // The bare key and the key with its certificate under the service's
  // name, with the certificate's remaining validity as their lifetime;
  // then the older certificates it added for the service leave the
  // keyring (a client's entries of the same name stay). A certificate
  // valid for ever gets no limit; an expired one is refused.
  base::Error AddCertificate(const base::Context& ctx, const sshutil::SSHCertificate& cert,
                             std::shared_ptr<keys::Signer> signer,
                             const std::string& service) override;

  // The bare key alone under the service's name until notAfter (no
  // limit past the keyring's 32 bits): what an agent that serves keys to
  // another client than SSH holds (strongSwan finds a key by its public
  // key, with no certificate). Then the other bare keys it added for the
  // service leave the keyring, so that a renewal's new key replaces the
  // old one. A key whose notAfter has passed is refused.
  base::Error AddKey(const base::Context& ctx, std::shared_ptr<keys::Signer> signer,
                     const std::string& service, base::Time notAfter);

  // The entry listed with this public key, or holding this certificate,
  // leaves the keyring (ErrNotFound when there is none, ErrLocked while
  // locked). The agent core clears endpoints' entries with these.
  base::Error Remove(const sshutil::PublicKey& key) override;
  base::Error Remove(const sshutil::SSHCertificate& cert) override;
  base::Result<bool> Holds(const sshutil::SSHCertificate& cert) override;

  // Whether a caller of this uid may use the agent: its own user or root.
  static bool allowedPeer(uid_t uid);

 private:
  class Connections;
  slog::Logger log() const;
  slog::Logger logger_;
  std::shared_ptr<Keyring> keyring_;
  connserve::Limits limits_;
  // The served connections outlive Listen but not the agent: their
  // threads log and use the keyring, so they are joined, never detached.
  std::shared_ptr<Connections> connections_;
};

// A context that carries the agent, under the key that SSH signing reads
// (endpoint::SSHAgentFromContext), and the agent a context carries (none
// when it carries another kind of SSH agent or none).
base::Context NewContext(const base::Context& ctx, std::shared_ptr<Agent> agent);
std::shared_ptr<Agent> FromContext(const base::Context& ctx);

// The key a key-manager URI names (created when it does not exist yet),
// ready for Add with the comment "klev-agent" and no lifetime.
base::Result<AddedKey> CreateAgentKey(const base::Context& ctx, const std::string& keyURI);

}  // namespace klev::ssh
