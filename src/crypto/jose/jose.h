// JOSE: JSON web keys (RFC 7517) with thumbprints (RFC 7638), signers and
// the compact JWS serialisation (RFC 7515), the "XEdDSA" algorithm for
// X25519 keys, and JWT claim validation.
//
//   auto signer = jose::NewSigner("", key, jose::SignerOptions().WithType("JWT"));
//   auto jws = (*signer)->Sign(payload);
//   std::string token = *jws->CompactSerialize();
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/keys/keys.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/x25519/x25519.h"

namespace klev::jose {

using Bytes = std::vector<uint8_t>;

// Signature algorithms.
inline constexpr std::string_view HS256 = "HS256", HS384 = "HS384", HS512 = "HS512";
inline constexpr std::string_view RS256 = "RS256", RS384 = "RS384", RS512 = "RS512";
inline constexpr std::string_view PS256 = "PS256", PS384 = "PS384", PS512 = "PS512";
inline constexpr std::string_view ES256 = "ES256", ES384 = "ES384", ES512 = "ES512";
inline constexpr std::string_view EdDSA = "EdDSA";
inline constexpr std::string_view XEdDSA = "XEdDSA";

// The library's errors, which callers compare against.
inline const base::Error ErrCryptoFailure = base::New("jose: error in cryptographic primitive");
inline const base::Error ErrUnsupportedAlgorithm = base::New("jose: unknown/unsupported algorithm");
inline const base::Error ErrUnsupportedKeyType = base::New("jose: unsupported key type/format");
inline const base::Error ErrInvalidIssuer =
    base::New("jwt: validation failed, invalid issuer claim (iss)");
inline const base::Error ErrInvalidSubject =
    base::New("jwt: validation failed, invalid subject claim (sub)");
inline const base::Error ErrInvalidAudience =
    base::New("jwt: validation failed, invalid audience claim (aud)");
inline const base::Error ErrInvalidID = base::New("jwt: validation failed, invalid ID claim (jti)");
inline const base::Error ErrNotValidYet =
    base::New("jwt: validation failed, token not valid yet (nbf)");
inline const base::Error ErrExpired = base::New("jwt: validation failed, token is expired (exp)");
inline const base::Error ErrIssuedInTheFuture =
    base::New("jwt: validation failed, token issued in the future (iat)");

// Base64url without padding, as JOSE writes it.
std::string Base64URLEncode(std::span<const uint8_t> data);
base::Result<Bytes> Base64URLDecode(std::string_view text);

// A JSON web key: a private key (a signer), a public key or a shared secret
// (bytes), with its key ID, algorithm and use.
struct JSONWebKey {
  keyutil::Key key;
  std::string key_id;
  std::string algorithm;
  std::string use;

  // The public part (a secret stays a secret).
  base::Result<JSONWebKey> Public() const;
  bool IsPublic() const;
  // The RFC 7638 thumbprint: the hash of the key's required members.
  base::Result<Bytes> Thumbprint(keys::Hash h) const;
  // The JSON form; private members for software private keys.
  base::Result<nlohmann::json> ToJSON() const;
  static base::Result<JSONWebKey> FromJSON(const nlohmann::json& j);
};

// A signer whose key JOSE does not hold (a TPM or key-store key, an X25519
// key): it signs the signing input itself.
class OpaqueSigner {
 public:
  virtual ~OpaqueSigner() = default;
  virtual JSONWebKey Public() const = 0;
  // The algorithms it can sign with, preferred first.
  virtual std::vector<std::string> Algs() const = 0;
  virtual base::Result<Bytes> SignPayload(std::span<const uint8_t> payload,
                                          std::string_view alg) = 0;
};

class OpaqueVerifier {
 public:
  virtual ~OpaqueVerifier() = default;
  virtual base::Error VerifyPayload(std::span<const uint8_t> payload,
                                    std::span<const uint8_t> signature, std::string_view alg) = 0;
};

// An X25519 key as a JOSE signer ("XEdDSA").
class X25519Signer final : public OpaqueSigner {
 public:
  explicit X25519Signer(x25519::PrivateKey key) : key_(std::move(key)) {}
  JSONWebKey Public() const override;
  std::vector<std::string> Algs() const override { return {std::string(XEdDSA)}; }
  base::Result<Bytes> SignPayload(std::span<const uint8_t> payload, std::string_view alg) override;

 private:
  x25519::PrivateKey key_;
};

class X25519Verifier final : public OpaqueVerifier {
 public:
  explicit X25519Verifier(x25519::PublicKey key) : key_(key) {}
  base::Error VerifyPayload(std::span<const uint8_t> payload, std::span<const uint8_t> signature,
                            std::string_view alg) override;

 private:
  x25519::PublicKey key_;
};

// Adapts a signer (any keys::Signer) to an opaque JOSE signer.
std::shared_ptr<OpaqueSigner> NewOpaqueSigner(std::shared_ptr<keys::Signer> signer);

// Headers added to every signature.
struct SignerOptions {
  std::map<std::string, nlohmann::json> extra_headers;
  bool embed_jwk = false;

  SignerOptions& WithHeader(const std::string& name, nlohmann::json value) {
    extra_headers[name] = std::move(value);
    return *this;
  }
  SignerOptions& WithType(const std::string& typ) { return WithHeader("typ", typ); }
  SignerOptions& WithContentType(const std::string& cty) { return WithHeader("cty", cty); }
};

// A signed object: protected header, payload and signature.
class JSONWebSignature {
 public:
  const nlohmann::json& Header() const { return header_; }
  std::string Algorithm() const { return HeaderText("alg"); }
  std::string KeyID() const { return HeaderText("kid"); }
  // The payload without checking the signature.
  const std::string& UnsafePayloadWithoutVerification() const { return payload_; }
  std::string CompactSerialize() const;

  using VerificationKey = std::variant<keys::PublicKey, Bytes, x25519::PublicKey, JSONWebKey,
                                       std::shared_ptr<OpaqueVerifier>>;
  // The payload when the signature verifies under key, else an error.
  base::Result<std::string> Verify(const VerificationKey& key) const;

 private:
  friend class SignerImpl;
  friend base::Result<JSONWebSignature> ParseSigned(std::string_view compact);
  // A text member of the header; empty when absent or not text.
  std::string HeaderText(const char* name) const {
    auto it = header_.find(name);
    return it != header_.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  nlohmann::json header_;
  std::string protected_;  // base64url of the header as signed
  std::string payload_;
  Bytes signature_;
};

base::Result<JSONWebSignature> ParseSigned(std::string_view compact);

class Signer {
 public:
  virtual ~Signer() = default;
  virtual base::Result<JSONWebSignature> Sign(std::span<const uint8_t> payload) = 0;
  virtual SignerOptions Options() const = 0;
};

// What NewSigner signs with: a signer (software or not), a shared secret,
// an opaque signer, or a JSON web key holding one of those.
using SigningKey =
    std::variant<std::shared_ptr<keys::Signer>, Bytes, std::shared_ptr<OpaqueSigner>, JSONWebKey>;

// A JOSE signer for alg and key; an empty alg is guessed from the key.
base::Result<std::shared_ptr<Signer>> NewSigner(std::string_view alg, const SigningKey& key,
                                                SignerOptions opts = {});

// The algorithm that goes with a key, or empty.
std::string GuessSignatureAlgorithm(const SigningKey& key);

// A compact JWE (RFC 7516) whose key is wrapped under a password (PBES2,
// RFC 7518 4.8: "PBES2-HS256+A128KW", "PBES2-HS384+A192KW",
// "PBES2-HS512+A256KW") and whose content is encrypted with AES-GCM
// ("A128GCM", "A192GCM", "A256GCM"). The iteration count the header names
// is capped at kMaxPBES2Count, so a hostile header cannot make the
// derivation run for minutes.
//
//   KLEV_ASSIGN_OR_RETURN(auto jwe, jose::ParseEncrypted(compact));
//   KLEV_ASSIGN_OR_RETURN(base::SecretBytes plain, jwe.Decrypt(password));
inline constexpr uint64_t kMaxPBES2Count = 10'000'000;

class JSONWebEncryption {
 public:
  const nlohmann::json& Header() const { return header_; }
  // The plaintext; the password and every derived key are wiped after use.
  base::Result<base::SecretBytes> Decrypt(std::span<const uint8_t> password) const;

 private:
  friend base::Result<JSONWebEncryption> ParseEncrypted(std::string_view compact);
  nlohmann::json header_;
  std::string protected_;  // base64url of the header, the AAD
  Bytes encryptedKey_, iv_, ciphertext_, tag_;
};

base::Result<JSONWebEncryption> ParseEncrypted(std::string_view compact);

// JWT registered claims.
struct Claims {
  std::string issuer, subject, id;
  std::vector<std::string> audience;
  std::optional<std::chrono::system_clock::time_point> expiry, not_before, issued_at;
};
void to_json(nlohmann::json& j, const Claims& c);
void from_json(const nlohmann::json& j, Claims& c);

// The claims of a JWT payload; bad member types are an error.
base::Result<Claims> ParseClaims(std::string_view payload);

// What a token must match; empty fields are not checked.
struct Expected {
  std::string issuer, subject, id;
  std::vector<std::string> any_audience;
  std::chrono::system_clock::time_point time{};  // zero: now
};

inline constexpr std::chrono::seconds kDefaultLeeway{60};
base::Error Validate(const Claims& c, const Expected& e,
                     std::chrono::seconds leeway = kDefaultLeeway);

}  // namespace klev::jose
