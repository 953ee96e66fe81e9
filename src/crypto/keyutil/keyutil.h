// Software key generation by JOSE key type ("kty"), curve ("crv") and size,
// and the extraction of public keys from keys, certificates and requests.
#pragma once

#include <openssl/x509.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/mldsa/mldsa.h"
#include "crypto/x25519/x25519.h"
#include "crypto/x509/x509.h"

namespace klev::keyutil {

inline constexpr std::string_view kDefaultKeyType = "EC";
inline constexpr std::string_view kDefaultKeyCurve = "P-256";
inline constexpr int kDefaultKeySize = 2048;
// The smallest RSA key, in bytes (2048 bits); the CA's key checks read it too.
inline constexpr int kMinRSAKeyBytes = 256;

// A key of any kind the toolkit handles. Private keys are signers: a
// keys::PrivateKey (RSA, ECDSA, Ed25519), an x25519::PrivateKey, an
// mldsa::PrivateKey, or a signer held elsewhere (TPM, key store). Byte
// strings are shared secrets.
using Key = std::variant<std::shared_ptr<keys::Signer>, keys::PublicKey, x25519::PublicKey,
                         mldsa::PublicKey, std::vector<uint8_t>>;

struct KeyPair {
  Key public_key;
  std::shared_ptr<keys::Signer> private_key;
};

base::Result<std::shared_ptr<keys::Signer>> GenerateSigner(std::string_view kty,
                                                           std::string_view crv, int size);
base::Result<KeyPair> GenerateKeyPair(std::string_view kty, std::string_view crv, int size);
base::Result<std::shared_ptr<keys::Signer>> GenerateDefaultSigner();
base::Result<KeyPair> GenerateDefaultKeyPair();

// The public key of a key: public keys unchanged, signers give theirs.
base::Result<Key> PublicKey(const Key& key);

// The key a value holds: software keys, public keys and byte strings
// unchanged; a certificate or request gives its public key.
base::Result<Key> ExtractKey(const Key& key);
base::Result<Key> ExtractKey(const x509::Certificate& cert);
base::Result<Key> ExtractKey(const x509::CertificateRequest& req);
base::Result<Key> ExtractKey(const X509* cert);
base::Result<Key> ExtractKey(const X509_REQ* req);

// The readable name of a C++ type, for error texts.
std::string TypeName(const std::type_info& t);

// Any other value cannot hold a key.
template <class T>
base::Result<Key> ExtractKey(const T&) {
  return base::Errorf("cannot extract the key from type '%s'", TypeName(typeid(T)));
}

}  // namespace klev::keyutil
