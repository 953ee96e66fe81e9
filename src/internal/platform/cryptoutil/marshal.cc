/*
 * Turns a signer into the text of an endpoint's key file, and an endpoint into the identities and
 * URIs under which its key and certificate are stored. AsSignerMarshaller comes first on the key
 * file path: it passes a marshaller through, wraps an in-memory key or answers false, and Marshal
 * then picks the encoding from certificate type and format. On the storage path windowsStoreKeyOf
 * fills a record that capiURI and kmsURI render, and CertificateStoreURI chooses between the full
 * and the short form. The two paths share no state.
 */
#include <openssl/crypto.h>

#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/tpm/key.h"
#include "crypto/x25519/x25519.h"
#include "internal/platform/cryptoutil/cryptoutil.h"

namespace klev::cryptoutil {
namespace {

// The block's text, with the encoder's copy wiped.
base::SecretBytes encode(const pemutil::Block& block) {
  std::string text = pemutil::Encode(block);
  base::SecretBytes out(text);
  // A plain memset on a buffer about to be destroyed may be optimised away; OPENSSL_cleanse is
  // not. It has to follow the construction of out, which reads text.
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// Gate for wrapping in AsSignerMarshaller. A type added here must be one that Marshal's
// serializers can write.
bool isSoftwareKey(const keys::PrivateKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kRSA:
    case keys::KeyType::kECDSA:
    case keys::KeyType::kEd25519:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<base::SecretBytes> signerMarshaler::Marshal(const base::Context&,
                                                         corvane::CertType certType,
                                                         corvane::KeyFormat format) const {
  // The certificate type is tested before the format, so SSH_USER with CLASSIC still gives an
  // OPENSSH PRIVATE KEY block, while X509 with OPENSSH falls through to PKCS #8.
  if (certType == corvane::SSH_HOST || certType == corvane::SSH_USER) {
    auto b = pemutil::SerializeOpenSSHPrivateKey(key_);
    if (!b.ok()) return b.error();
    return encode(*b);
  }
  // Classic gives SEC 1 or PKCS #1 where the key type has one; Ed25519 has
  // none and is written as PKCS #8 by the encoder whatever is asked.
  bool pkcs8 = format != corvane::CLASSIC;
  auto b = pemutil::Serialize(std::static_pointer_cast<keys::Signer>(key_),
                              {pemutil::WithPKCS8(pkcs8)});
  if (!b.ok()) return b.error();
  return encode(*b);
}

base::Result<base::SecretBytes> tpmSignerMarshaller::Marshal(const base::Context&,
                                                             corvane::CertType,
                                                             corvane::KeyFormat format) const {
  // The certificate type has no say: X.509 and SSH endpoints get the same JSON record.
  switch (format) {
    case corvane::KEY_FORMAT_UNSPECIFIED:
    case corvane::DEFAULT:
    case corvane::TSS2: {
      auto json = key_->MarshalJSON();
      if (!json.ok()) return json.error();
      return base::SecretBytes(*json);
    }
    default:
      return base::New("platform: tpm-protected key requires the default or TSS2 format");
  }
}

std::pair<std::shared_ptr<SignerMarshaller>, bool> AsSignerMarshaller(
    const std::shared_ptr<keys::Signer>& signer) {
  // Trying marshallers first keeps a signerMarshaler from being wrapped a second time. A null
  // signer fails both casts and ends in the false result.
  if (auto m = std::dynamic_pointer_cast<SignerMarshaller>(signer)) return {m, true};
  if (auto k = std::dynamic_pointer_cast<keys::PrivateKey>(signer); k && isSoftwareKey(*k)) {
    return {std::make_shared<signerMarshaler>(k), true};
  }
  return {nullptr, false};
}

bool Equal(const keyutil::Key& a, const keyutil::Key& b) {
  // The alternative held by a decides the comparison and b must hold the same one, so a public key
  // never equals the signer it belongs to. Empty public keys are ruled out before Equal is called
  // on them.
  if (auto* pub = std::get_if<keys::PublicKey>(&a)) {
    auto* other = std::get_if<keys::PublicKey>(&b);
    return *pub && other && *other && pub->Equal(*other);
  }
  if (auto* pub = std::get_if<x25519::PublicKey>(&a)) {
    auto* other = std::get_if<x25519::PublicKey>(&b);
    return other && pub->Equal(*other);
  }
  if (auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&a)) {
    // Only keys held in memory can compare themselves; a key of the TPM or
    // the key storage cannot.
    auto priv = std::dynamic_pointer_cast<keys::PrivateKey>(*signer);
    auto* other = std::get_if<std::shared_ptr<keys::Signer>>(&b);
    if (!priv || !other) return false;
    auto otherPriv = std::dynamic_pointer_cast<keys::PrivateKey>(*other);
    // EVP_PKEY_eq answers 0 for different keys and negative values for keys it cannot compare, so
    // a bare truth test would take -1 for equality.
    return otherPriv && EVP_PKEY_eq(priv->get(), otherPriv->get()) == 1;
  }
  return false;
}

windowsStoreKey windowsStoreKeyOf(const corvane::Endpoint* endpoint) {
  windowsStoreKey key{.Provider = kSoftwareKeyStorageProvider, .Store = "My",
                      .StoreLocation = "user"};
  if (!endpoint) return key;
  key.Container = endpoint->name();
  // Without certificate info, or with a store other than SYSTEM_STORE, the location stays "user".
  if (endpoint->has_certificate_info() &&
      endpoint->certificate_info().store() == corvane::SYSTEM_STORE) {
    key.StoreLocation = "machine";
  }
  return key;
}

windowsStoreKey SoftwareKeyOf(const corvane::Endpoint* endpoint) {
  return windowsStoreKeyOf(endpoint);
}

windowsStoreKey SoftwareKeyCreatedByReloader(const corvane::Endpoint* endpoint) {
  windowsStoreKey key = windowsStoreKeyOf(endpoint);
  // For a system store endpoint this replaces "machine"; provider, container and store stay as
  // they were.
  key.StoreLocation = "user";
  return key;
}

std::string capiURI(const windowsStoreKey& key) {
  return uri::New("capi", uri::ValueMap{{"key", {key.Container}},
                                        {"provider", {key.Provider}},
                                        {"store", {key.Store}},
                                        {"store-location", {key.StoreLocation}}})
      .String();
}

std::string kmsURI(const windowsStoreKey& key) {
  // Entries are written sorted by key and escaped, so their order here does not matter: container
  // "vpn gw" starts as kms:backend=capi;description=endpoint%3Avpn+gw;name=vpn+gw.
  return uri::New("kms", uri::ValueMap{{"backend", {"capi"}},
                                       {"name", {key.Container}},
                                       {"provider", {key.Provider}},
                                       {"store", {key.Store}},
                                       {"description", {EndpointDescription(key.Container)}},
                                       {"store-location", {key.StoreLocation}}})
      .String();
}

std::string CertificateStoreURI(const corvane::Endpoint* endpoint) {
  // Only an explicit NONE gets the URI with provider and store. Missing key info or a hardware
  // protection gives name and description alone.
  if (endpoint && endpoint->has_key_info() && endpoint->key_info().protection() == corvane::NONE) {
    return kmsURI(windowsStoreKeyOf(endpoint));
  }
  std::string name = endpoint ? endpoint->name() : "";
  return uri::New("kms", uri::ValueMap{{"name", {name}}, {"description", {EndpointDescription(name)}}})
      .String();
}

std::string EndpointDescription(std::string_view name) { return "endpoint:" + std::string(name); }

}  // namespace klev::cryptoutil
