// TLS private keys held by a keys::Signer (a TPM, a key store, an agent):
// an OpenSSL key whose private operations call the signer, so that any TLS
// user of OpenSSL can present such a key without ever holding its secret.
//
// The keys live in an in-process OpenSSL engine, "klev-signer", registered
// once. A SignerKey is looked up there by its id while it lives, so code
// that takes private keys as text (gRPC's TLS credentials) names it as
// "engine:klev-signer:<id>" (EngineKeyText); code that takes an EVP_PKEY
// (SSL_CTX_use_PrivateKey, libcurl's CURLOPT_SSL_CTX_FUNCTION) uses get().
//
// ECDSA signers answer DER signatures. RSA signers receive the digest with
// its hash and padding (PKCS #1 v1.5, or PSS with its salt length as TLS 1.3
// asks); a raw RSA operation is never requested of them and is refused.
//
//   auto key = tlsutil::SignerKey::New(tpm_signer);
//   SSL_CTX_use_PrivateKey(ctx, (*key)->get());
//
// Every call is safe from any thread; the signer must be too, since
// handshakes of several connections may sign at once.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/keys/keys.h"

namespace klev::tlsutil {

inline constexpr std::string_view kSignerEngineID = "klev-signer";

class SignerKey {
 public:
  // An RSA or ECDSA signer; other key types fail.
  static base::Result<std::shared_ptr<const SignerKey>> New(std::shared_ptr<keys::Signer> signer);
  ~SignerKey();
  SignerKey(const SignerKey&) = delete;
  SignerKey& operator=(const SignerKey&) = delete;

  // The key, with the signer's public part; OpenSSL objects that take a
  // reference of it keep the signer alive.
  EVP_PKEY* get() const { return key_.get(); }
  const std::shared_ptr<keys::Signer>& Signer() const { return signer_; }
  // The engine's name for the key while this object lives.
  const std::string& ID() const { return id_; }
  // "engine:klev-signer:<id>".
  std::string EngineKeyText() const;

 private:
  SignerKey() = default;
  std::shared_ptr<keys::Signer> signer_;
  keys::EVPKeyPtr key_;
  std::string id_;
};

// Loads a key by its engine text as gRPC's TLS credentials do (the engine
// by id, made a default, initialised, the key loaded by id), for callers
// that need to check a key text before handing it on.
base::Result<keys::EVPKeyPtr> LoadEngineKey(std::string_view key_text);

// Registers the engine if it is not yet registered; New does it too. Code
// that loads keys by their text only (gRPC) must not run before the first
// SignerKey exists, which this guarantees.
base::Error RegisterSignerEngine();

}  // namespace klev::tlsutil
