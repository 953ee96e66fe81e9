// A client of the SSH agent protocol over a local stream socket: the
// agent's keys with their comments, and signing with one of them.
//
// One connection is opened at Dial and kept; requests on it are serialised
// by the client's own lock, so one client may be shared by any number of
// threads. Each exchange is bounded in time; after a failed one the
// connection, out of step with the agent, is closed and the next call
// connects again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"

namespace klev::sshagentkms {

using Bytes = std::vector<uint8_t>;

// An SSH signature: its format name ("rsa-sha2-256", "ssh-ed25519", ...),
// the signature bytes, and what follows them (security keys add flags and a
// counter).
struct Signature {
  std::string Format;
  Bytes Blob;
  Bytes Rest;
};

// Flags of a sign request for RSA keys.
inline constexpr uint32_t kSignatureFlagRsaSha256 = 2;
inline constexpr uint32_t kSignatureFlagRsaSha512 = 4;

// The longest message accepted from the agent.
inline constexpr uint32_t kMaxAgentMessage = 256 * 1024;

// How long one exchange with the agent may take (a key that asks its user
// to confirm each use answers only then).
inline constexpr base::Duration kAgentExchangeLimit = std::chrono::seconds(60);

// One connection to the agent at a time, one exchange on it at a time. An
// exchange that fails (the agent went away, answered out of step, or did
// not answer within the limit) closes the connection; the next dials again.
class AgentClient {
 public:
  // Connects to the agent's socket.
  static base::Result<std::shared_ptr<AgentClient>> Dial(const std::string& path,
                                                         base::Duration limit = kAgentExchangeLimit);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The agent's keys in its order.
  base::Result<std::vector<sshutil::AgentKey>> List();
  // Signs data with the key whose wire form is key_blob.
  base::Result<Signature> Sign(std::span<const uint8_t> key_blob, std::span<const uint8_t> data,
                               uint32_t flags);

 private:
  AgentClient(int fd, std::string path, base::Duration limit)
      : path_(std::move(path)), limit_(limit), fd_(fd) {}
  base::Result<Bytes> Call(const Bytes& request);

  const std::string path_;
  const base::Duration limit_;
  std::mutex mu_;
  int fd_;  // -1 after a failed exchange; under mu_
};

// The agent's signer for one key.
class AgentSigner {
 public:
  AgentSigner(std::shared_ptr<AgentClient> client, sshutil::PublicKey key)
      : client_(std::move(client)), key_(std::move(key)) {}
  const sshutil::PublicKey& PublicKey() const { return key_; }
  // The agent's default signature for the key.
  base::Result<Signature> Sign(std::span<const uint8_t> data);
  // For RSA keys the options' hash picks "rsa-sha2-256" (SHA-256) or
  // "rsa-sha2-512" (SHA-512); other keys sign as Sign does.
  base::Result<Signature> SignWithOpts(std::span<const uint8_t> data, const keys::SignerOpts& opts);

 private:
  std::shared_ptr<AgentClient> client_;
  sshutil::PublicKey key_;
};

// The agent's signers, one per key in the agent's order (a new key list is
// read).
base::Result<std::vector<std::shared_ptr<AgentSigner>>> Signers(
    const std::shared_ptr<AgentClient>& client);

}  // namespace klev::sshagentkms
