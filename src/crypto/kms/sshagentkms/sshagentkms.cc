/*
 * Serves keys held by an SSH agent through the key manager interface, with PEM keys beside them. A
 * name starting with kPrefix goes to the agent, where the rest is matched against key comments;
 * other names are read as files through pemutil. Agent lookups pass through SignerAt, which asks
 * for the key list anew, so keys added or removed after New are noticed. Agent signatures come
 * from WrappedSSHSigner, which returns the bare signature bytes and keeps the complete SSH
 * signature for LastSignature.
 */
#include "crypto/kms/sshagentkms/sshagentkms.h"

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <variant>

#include "base/format.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::sshagentkms {

namespace {

base::Error NotFound(const std::string& name) {
  return base::Errorf("SSHAgentKMS couldn't find %s", name);
}

std::string_view View(const apiv1::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// typeid on a reference to a polymorphic object gives its run-time type, which is why GetPublicKey
// passes *v for a signer: the message then names the concrete class, not the pointer.
template <class T>
base::Error Unsupported(const T& value) {
  return base::Errorf("unsupported public key type %s", keyutil::TypeName(typeid(value)));
}

}  // namespace

WrappedSSHSigner::WrappedSSHSigner(std::shared_ptr<AgentSigner> signer)
    : signer_(std::move(signer)) {
  auto pub = sshutil::CryptoPublicKey(signer_->PublicKey());
  // A key that does not convert leaves public_ at its default. Construction still succeeds, and
  // Sign is unaffected because it goes through signer_.
  if (pub.ok()) public_ = *pub;
}

base::Result<keys::Bytes> WrappedSSHSigner::Sign(std::span<const uint8_t> data,
                                                 const keys::SignerOpts& opts) {
  KLEV_ASSIGN_OR_RETURN(Signature sig, signer_->SignWithOpts(data, opts));
  // Copied before sig is moved away below. The lock is taken after the agent has answered, so a
  // slow agent does not hold up LastSignature; when several threads sign, the one that stores last
  // is kept.
  keys::Bytes blob = sig.Blob;
  std::unique_lock lock(m_);
  last_signature_ = std::move(sig);
  return blob;
}

std::optional<Signature> WrappedSSHSigner::LastSignature() const {
  std::shared_lock lock(m_);
  return last_signature_;
}

base::Error SSHAgentKMS::Close() { return {}; }

base::Result<apiv1::CreateKeyResponse> SSHAgentKMS::CreateKey(const apiv1::CreateKeyRequest&) {
  return base::New("SSHAgentKMS doesn't support generating keys");
}

base::Result<size_t> SSHAgentKMS::FindKey(const std::string& name, sshutil::PublicKey& key) {
  if (!name.starts_with(kPrefix)) return NotFound(name);
  std::string_view comment = std::string_view(name).substr(kPrefix.size());
  KLEV_ASSIGN_OR_RETURN(auto list, client_->List());
  for (size_t i = 0; i < list.size(); ++i) {
    // The whole comment must match, letter case included. If two keys share a comment, the first
    // in the agent's order wins, and a name that is just the prefix finds a key with an empty
    // comment.
    if (list[i].comment == comment) {
      key = sshutil::PublicKey{list[i].format, list[i].blob};
      return i;
    }
  }
  return NotFound(name);
}

base::Result<std::shared_ptr<AgentSigner>> SSHAgentKMS::SignerAt(const std::string& name) {
  sshutil::PublicKey key;
  KLEV_ASSIGN_OR_RETURN(size_t index, FindKey(name, key));
  // FindKey's index comes from an earlier list, so both the range and the key itself are checked
  // against this one. If the third key has gone meanwhile, index 2 meets 2 signers and the error
  // reads "2 signers for key 3".
  KLEV_ASSIGN_OR_RETURN(auto signers, Signers(client_));
  // The agent's keys may change between the two lists.
  if (index >= signers.size())
    return base::Errorf("SSHAgentKMS couldn't find %s: the agent has %d signers for key %d",
                        name, signers.size(), index + 1);
  if (signers[index]->PublicKey() != key)
    return base::Errorf("SSHAgentKMS couldn't find %s: the agent's keys changed", name);
  return signers[index];
}

base::Result<std::shared_ptr<keys::Signer>> SSHAgentKMS::CreateSigner(
    const apiv1::CreateSignerRequest& req) {
  // The first source given decides: a ready signer, an agent name, PEM bytes, then a file. An
  // agent name that is not found is an error even when PEM bytes are set too.
  if (req.Signer) return req.Signer;
  if (req.SigningKey.starts_with(kPrefix)) {
    KLEV_ASSIGN_OR_RETURN(auto signer, SignerAt(req.SigningKey));
    return std::shared_ptr<keys::Signer>(std::make_shared<WrappedSSHSigner>(std::move(signer)));
  }
  pemutil::Options opts;
  if (req.Password) opts.push_back(pemutil::WithPassword(req.Password->span()));
  if (!req.SigningKeyPEM.empty()) {
    KLEV_ASSIGN_OR_RETURN(keyutil::Key key, pemutil::ParseKey(View(req.SigningKeyPEM), opts));
    auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&key);
    if (!signer || !*signer) return base::New("signingKeyPEM is not a crypto.Signer");
    return *signer;
  }
  if (!req.SigningKey.empty()) {
    KLEV_ASSIGN_OR_RETURN(pemutil::Object obj, pemutil::Read(req.SigningKey, opts));
    auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
    if (!signer || !*signer) return base::New("signingKey is not a crypto.Signer");
    return *signer;
  }
  return base::New("failed to load softKMS: please define signingKeyPEM or signingKey");
}

base::Result<apiv1::PublicKey> SSHAgentKMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  if (req.Name.starts_with(kPrefix)) {
    KLEV_ASSIGN_OR_RETURN(auto signer, SignerAt(req.Name));
    KLEV_ASSIGN_OR_RETURN(keys::PublicKey pub, sshutil::CryptoPublicKey(signer->PublicKey()));
    return apiv1::PublicKey(std::move(pub));
  }
  KLEV_ASSIGN_OR_RETURN(pemutil::Object obj, pemutil::Read(req.Name));
  return std::visit(
      [](const auto& v) -> base::Result<apiv1::PublicKey> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, keys::PublicKey>) {
          switch (v.Type()) {
            case keys::KeyType::kRSA:
            case keys::KeyType::kECDSA:
            case keys::KeyType::kEd25519:
              return apiv1::PublicKey(v);
            default:
              return Unsupported(v);
          }
        } else if constexpr (std::is_same_v<T, x509::Certificate>) {
          // Without this check a certificate with no usable key would return an empty key as
          // success.
          if (!v.PublicKey) return Unsupported(v);
          return apiv1::PublicKey(v.PublicKey);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<keys::Signer>>) {
          // A private key is not a public key; name its own type.
          if (v) return Unsupported(*v);
          return Unsupported(v);
        } else {
          return Unsupported(v);
        }
      },
      obj);
}

base::Result<std::shared_ptr<SSHAgentKMS>> New(const base::Context&, const apiv1::Options&) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  // An unset variable becomes an empty path, which Dial refuses, so New fails at once instead of
  // returning a manager without an agent.
  auto client = AgentClient::Dial(sock ? sock : "");
  if (!client.ok()) return base::Errorf("failed to open SSH_AUTH_SOCK: %w", client.error());
  return std::make_shared<SSHAgentKMS>(std::move(*client));
}

void Register() {
  apiv1::Register(apiv1::kSSHAgentKMS, [](const base::Context& ctx, const apiv1::Options& opts)
                                           -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    KLEV_ASSIGN_OR_RETURN(auto km, New(ctx, opts));
    // Converted by hand to the base pointer, the type that the registry's constructor signature
    // asks for.
    return std::shared_ptr<apiv1::KeyManager>(std::move(km));
  });
}

}  // namespace klev::sshagentkms
