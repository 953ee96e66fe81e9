// The signers of endpoint keys that a reload service of the agent's own
// process made in the key store, for the PKCS#11 provider: such a key is a
// TPM key under the endpoint's name, whose record the service keeps in the
// agent's credential store, while the agent's core holds no signer for it.
//
//   auto keys = std::make_shared<platformkms::KeyStoreSigners>(store);
//   pkcs11server::WithKeyStoreSigners([keys](const auto& ep, const auto& leaf) {
//     return keys->Find(ep, leaf);
//   });
//
// Safe from any thread: the signers found are kept under a lock of their
// own, one per endpoint name, until the key behind the name changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "internal/platform/kms/kms.h"

namespace klev::platformkms {

class KeyStoreSigners {
 public:
  explicit KeyStoreSigners(std::shared_ptr<KMS> store) : store_(std::move(store)) {}

  // The signer of the endpoint's TPM key when the store holds one whose
  // public key is the leaf's; null otherwise, and for a software key
  // (protection NONE), which a profile names by its file.
  std::shared_ptr<keys::Signer> Find(const ::corvane::Endpoint& endpoint,
                                     const x509::Certificate& leaf);

 private:
  std::shared_ptr<KMS> store_;
  std::mutex mu_;  // guards found_
  std::map<std::string, std::shared_ptr<keys::Signer>> found_;
};

}  // namespace klev::platformkms
