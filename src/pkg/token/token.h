// One-time tokens for the CA: compact JWTs good for five minutes, with the
// key's RFC 7638 thumbprint as "kid". The x5c and jwk packages below build
// the tokens of the CA's X5C and JWK provisioners on top of this one.
//
//   auto tok = token::New("prov", "host.example", "https://ca/1.0/sign#prov",
//                         {token::WithSANs({"host.example"})});
//   KLEV_ASSIGN_OR_RETURN(std::string alg, token::GetSignatureAlgorithm(signer->Public()));
//   KLEV_ASSIGN_OR_RETURN(std::string jwt, tok.Sign(signer, alg));
//
// A Token is a plain value; use one from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "pkg/clock/clock.h"

namespace klev::token {

// How long a token is good for, from its "nbf".
inline constexpr std::chrono::seconds kLifetime{300};

// The SSH part of a token: written as "klev": {"ssh": {...}}.
struct SSHOptions {
  std::string CertType;  // "certType": "user" or "host"
  std::string KeyID;     // "keyID"
  std::vector<std::string> Principals;  // "principals"
};
void to_json(nlohmann::json& j, const SSHOptions& o);

struct TokenOptions {
  std::map<std::string, nlohmann::json> ExtraClaims;
  std::map<std::string, nlohmann::json> ExtraHeaders;
  std::shared_ptr<const clock::Clock> Clock;  // the system clock unless set

  // Put a claim or header, replacing an earlier one of the same name.
  void Set(const std::string& name, nlohmann::json value) {
    ExtraClaims[name] = std::move(value);
  }
  void SetHeader(const std::string& name, nlohmann::json value) {
    ExtraHeaders[name] = std::move(value);
  }
};

using Option = std::function<void(TokenOptions&)>;

// Claim "sans".
Option WithSANs(std::vector<std::string> sans);
// Header "x5c": each certificate's DER in standard base64, in the chain's
// order (leaf first).
Option WithX5C(const std::vector<x509::Certificate>& chain);
// Claim "klev": {"ssh": options}.
Option WithSSHOptions(SSHOptions options);
// The time source of "iat", "nbf" and "exp".
Option WithClock(std::shared_ptr<const clock::Clock> clock);

// What Sign accepts: a signer (software or held elsewhere), an opaque JOSE
// signer, a shared secret or a JSON web key.
using SigningKey = jose::SigningKey;

struct Token {
  jose::Claims Claims;
  std::map<std::string, nlohmann::json> ExtraClaims;
  std::map<std::string, nlohmann::json> ExtraHeaders;

  // The compact JWS: header "typ" "JWT", "kid" the key's thumbprint and the
  // extra headers; the payload is the claims, with "aud" as one text when
  // there is one audience.
  base::Result<std::string> Sign(const SigningKey& key, std::string_view alg) const;
};

// A token for one audience; "iat" and "nbf" are now in whole seconds,
// "exp" is "nbf" plus five minutes.
Token New(std::string issuer, std::string subject, std::string audience,
          const std::vector<Option>& options = {});

// "ES256", "ES384", "ES512" for ECDSA on P-256, P-384, P-521, "RS256" for
// RSA, "EdDSA" for Ed25519; "unsupported crypto key" otherwise.
base::Result<std::string> GetSignatureAlgorithm(const keys::PublicKey& key);

// The key ID of a key: its RFC 7638 SHA-256 thumbprint in base64url.
base::Result<std::string> KeyID(const SigningKey& key);

}  // namespace klev::token
