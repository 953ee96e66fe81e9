/*
 * Turns names, options and a key into a signed JWT in two steps. New runs the options over a
 * scratch TokenOptions and moves the result into a Token; Sign then derives the key's ID, lays the
 * extra headers and claims over the standard ones and serializes. Sign takes the algorithm as
 * given, so callers first ask GetSignatureAlgorithm, which turns unsupported keys away before any
 * signing.
 */
#include "pkg/token/token.h"

#include <chrono>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/keyutil/keyutil.h"

namespace klev::token {

// nlohmann finds this by argument-dependent lookup when WithSSHOptions stores the options, so it
// must stay in the namespace of SSHOptions.
void to_json(nlohmann::json& j, const SSHOptions& o) {
  j = nlohmann::json::object();
  j["certType"] = o.CertType;
  j["keyID"] = o.KeyID;
  j["principals"] = o.Principals;
}

Option WithSANs(std::vector<std::string> sans) {
  return [sans = std::move(sans)](TokenOptions& o) { o.Set("sans", sans); };
}

Option WithX5C(const std::vector<x509::Certificate>& chain) {
  std::vector<std::string> encoded;
  encoded.reserve(chain.size());
  // Encoded now, so the option holds its own strings and does not depend on the caller's chain
  // later.
  for (const auto& cert : chain) encoded.push_back(base::Base64Encode(cert.Raw));
  return [encoded = std::move(encoded)](TokenOptions& o) { o.SetHeader("x5c", encoded); };
}

Option WithSSHOptions(SSHOptions options) {
  return [options = std::move(options)](TokenOptions& o) {
    o.Set("klev", nlohmann::json{{"ssh", options}});
  };
}

Option WithClock(std::shared_ptr<const clock::Clock> clock) {
  return [clock = std::move(clock)](TokenOptions& o) { o.Clock = clock; };
}

Token New(std::string issuer, std::string subject, std::string audience,
          const std::vector<Option>& options) {
  TokenOptions opts;
  opts.Clock = clock::New();
  // Run in order, so of two options setting one name the later wins; empty ones are skipped, as
  // calling an empty std::function throws.
  for (const auto& option : options)
    if (option) option(opts);
  // An option may have set a null clock.
  if (!opts.Clock) opts.Clock = clock::New();

  Token t;
  t.Claims.issuer = std::move(issuer);
  t.Claims.subject = std::move(subject);
  t.Claims.audience = {std::move(audience)};
  t.ExtraClaims = std::move(opts.ExtraClaims);
  t.ExtraHeaders = std::move(opts.ExtraHeaders);
  // One reading for all three times.
  auto now = std::chrono::floor<std::chrono::seconds>(opts.Clock->Now());
  t.Claims.issued_at = now;
  t.Claims.not_before = now;
  t.Claims.expiry = now + kLifetime;
  return t;
}

base::Result<std::string> GetSignatureAlgorithm(const keys::PublicKey& key) {
  if (key) {
    switch (key.Type()) {
      case keys::KeyType::kECDSA: {
        std::string curve = key.Curve();
        if (curve == "P-256") return std::string(jose::ES256);
        if (curve == "P-384") return std::string(jose::ES384);
        if (curve == "P-521") return std::string(jose::ES512);
        // Other curves, such as P-224, leave the switch for the error at the end.
        break;
      }
      case keys::KeyType::kRSA:
        return std::string(jose::RS256);
      case keys::KeyType::kEd25519:
        return std::string(jose::EdDSA);
      default:
        break;
    }
  }
  return base::New("unsupported crypto key");
}

base::Result<std::string> KeyID(const SigningKey& key) {
  jose::JSONWebKey jwk;
  if (auto* o = std::get_if<std::shared_ptr<jose::OpaqueSigner>>(&key)) {
    // A null signer stops here, before Public is called through it.
    if (!*o) return jose::ErrUnsupportedKeyType;
    jwk = (*o)->Public();
  } else if (auto* j = std::get_if<jose::JSONWebKey>(&key)) {
    KLEV_ASSIGN_OR_RETURN(jwk, j->Public());
  } else if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key)) {
    if (!*s) return jose::ErrUnsupportedKeyType;
    KLEV_ASSIGN_OR_RETURN(jwk.key, keyutil::PublicKey(*s));
  } else {
    jwk.key = std::get<jose::Bytes>(key);
  }
  KLEV_ASSIGN_OR_RETURN(auto thumbprint, jwk.Thumbprint(keys::Hash::kSHA256));
  return jose::Base64URLEncode(thumbprint);
}

base::Result<std::string> Token::Sign(const SigningKey& key, std::string_view alg) const {
  KLEV_ASSIGN_OR_RETURN(std::string kid, KeyID(key));

  jose::SignerOptions so;
  so.WithType("JWT").WithHeader("kid", kid);
  // Added after "typ" and "kid", so an extra "typ" takes the place of "JWT".
  for (const auto& [name, value] : ExtraHeaders) so.WithHeader(name, value);

  auto signer = jose::NewSigner(alg, key, std::move(so));
  if (!signer.ok()) return base::Errorf("error creating JWT signer: %w", signer.error());

  nlohmann::json payload = Claims;
  // One audience is written as one text, never as a list.
  if (!ExtraClaims.contains("aud") && Claims.audience.size() == 1)
    payload["aud"] = Claims.audience.front();
  // Written last, so an extra claim overwrites the registered one: with "iss" set to "other", the
  // issuer given to New is lost.
  for (const auto& [name, value] : ExtraClaims) payload[name] = value;

  std::string text = base::DumpJSON(payload);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  KLEV_ASSIGN_OR_RETURN(auto jws, (*signer)->Sign(bytes));
  return jws.CompactSerialize();
}

}  // namespace klev::token
