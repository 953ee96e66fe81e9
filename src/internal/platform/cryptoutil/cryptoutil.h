// Endpoint keys as the endpoint manager sees them: signers that write
// themselves out as the endpoint's key file, the identity of a software key
// in the key storage, and the key-manager URIs under which such keys and
// endpoint certificates are stored.
//
//   auto [m, ok] = cryptoutil::AsSignerMarshaller(signer);
//   if (ok) KLEV_ASSIGN_OR_RETURN(auto pem, m->Marshal(ctx, ::corvane::X509, ::corvane::DEFAULT));
//   std::string where = cryptoutil::CertificateStoreURI(&endpoint);
//
// A key in the key storage comes back as the CNG key manager's signer,
// which is no marshaller: no key file is ever written for it. The signer
// records hold no mutable state; Sign is as safe from several threads as
// the wrapped signer, and everything else is pure.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "crypto/keyutil/keyutil.h"

namespace klev::tpm {
class Key;
}

namespace klev::cryptoutil {

inline constexpr const char* kSoftwareKeyStorageProvider = "Microsoft Software Key Storage Provider";

// A signer that can write its key as a key file of the endpoint's
// certificate type and key format.
class SignerMarshaller : public keys::Signer {
 public:
  virtual base::Result<base::SecretBytes> Marshal(const base::Context& ctx,
                                                  ::corvane::CertType certType,
                                                  ::corvane::KeyFormat format) const = 0;
};

// A marshaller whose private key is held in memory.
class PrivateKeyMarshaller : public SignerMarshaller {
 public:
  virtual std::shared_ptr<keys::PrivateKey> GetPrivateKey() const = 0;
};

// An in-memory ECDSA, RSA or Ed25519 key. SSH certificates get an OpenSSH
// private key; X.509 in the classic format a SEC 1 or PKCS #1 block;
// everything else (Ed25519 in the classic format, DER included) PKCS #8,
// always as PEM.
class signerMarshaler final : public PrivateKeyMarshaller {
 public:
  explicit signerMarshaler(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    return key_->Sign(digest, opts);
  }
  std::shared_ptr<keys::PrivateKey> GetPrivateKey() const override { return key_; }
  base::Result<base::SecretBytes> Marshal(const base::Context& ctx, ::corvane::CertType certType,
                                          ::corvane::KeyFormat format) const override;

 private:
  std::shared_ptr<keys::PrivateKey> key_;
};

// A TPM key: its key file is the key's record as JSON, for the unspecified,
// default and TSS2 formats only. No private key leaves the TPM.
class tpmSignerMarshaller final : public SignerMarshaller {
 public:
  tpmSignerMarshaller(std::shared_ptr<keys::Signer> signer, std::shared_ptr<tpm::Key> key)
      : signer_(std::move(signer)), key_(std::move(key)) {}
  keys::PublicKey Public() const override { return signer_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    return signer_->Sign(digest, opts);
  }
  base::Result<base::SecretBytes> Marshal(const base::Context& ctx, ::corvane::CertType certType,
                                          ::corvane::KeyFormat format) const override;
  const std::shared_ptr<tpm::Key>& key() const { return key_; }

 private:
  std::shared_ptr<keys::Signer> signer_;
  std::shared_ptr<tpm::Key> key_;
};

// The signer itself when it is a marshaller, a signerMarshaler around an
// in-memory ECDSA, RSA or Ed25519 key, else nothing and false.
std::pair<std::shared_ptr<SignerMarshaller>, bool> AsSignerMarshaller(
    const std::shared_ptr<keys::Signer>& signer);

// True when a is a key that can compare itself with b (a public key with a
// public key, an in-memory private key with a private key) and says b is
// the same key; false for an absent a and for keys that cannot compare.
bool Equal(const keyutil::Key& a, const keyutil::Key& b);

// The identity of a software key in the key storage and its certificate's
// store.
struct windowsStoreKey {
  std::string Provider;
  std::string Container;
  std::string Store;
  std::string StoreLocation;  // "machine" or "user"

  friend bool operator==(const windowsStoreKey&, const windowsStoreKey&) = default;
};

// The endpoint's: the software provider, the endpoint's name, "My", and
// "machine" for the system store, else "user". An absent endpoint gives
// an empty container.
windowsStoreKey windowsStoreKeyOf(const ::corvane::Endpoint* endpoint);
windowsStoreKey SoftwareKeyOf(const ::corvane::Endpoint* endpoint);
// The same in the user's keyset, where the reload service makes its keys
// whatever the endpoint's store says.
windowsStoreKey SoftwareKeyCreatedByReloader(const ::corvane::Endpoint* endpoint);

std::string capiURI(const windowsStoreKey& key);
std::string kmsURI(const windowsStoreKey& key);
// Where the credential store keeps the endpoint's certificate.
std::string CertificateStoreURI(const ::corvane::Endpoint* endpoint);
// "endpoint:<name>", the certificate description the credential store
// looks for.
std::string EndpointDescription(std::string_view name);

}  // namespace klev::cryptoutil
