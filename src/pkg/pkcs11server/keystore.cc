// Endpoint keys that the agent's core holds no signer for: those its own
// reload service made in the key store.
#include "pkg/pkcs11server/pkcs11server.h"
#include "vistrolix/logware/logware.h"

namespace klev::pkcs11server {

Option WithKeyStoreSigners(KeyStoreSignerFunc find) {
  return {[find = std::move(find)](Provider& p) { p.keyStore_ = find; }};
}

std::shared_ptr<keys::Signer> Provider::keyStoreSigner(const std::string& session,
                                                       const ::corvane::Endpoint& ep) const {
  // The machine's session holds the agent's own user's keys; a user's
  // session keeps its keys in that user's key store, which the agent does
  // not open for anyone.
  if (!keyStore_ || session != agent::kRootReloader) return nullptr;
  if (ep.key_info().protection() == ::corvane::HARDWARE_ATTESTED) return nullptr;
  auto type = ep.certificate_info().type();
  if (type == ::corvane::SSH_HOST || type == ::corvane::SSH_USER) return nullptr;
  auto x = agent_->GetSessionX509Certificate(session, ep.id());
  if (!x.leaf) return nullptr;
  auto signer = keyStore_(ep, *x.leaf);
  if (!signer) return nullptr;
  if (!signer->Public().Equal(x.leaf->PublicKey)) {
    logger_.Warn("the key store's key of endpoint does not belong to its certificate; leaving it out",
                 slog::String("endpoint", ep.name()));
    return nullptr;
  }
  return signer;
}

}  // namespace klev::pkcs11server
