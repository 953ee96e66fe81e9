/*
 * Implements the OpenID Connect client that the Wire options call to check ID tokens. The client
 * makes a provider either from a discovery document or from explicit URLs; the provider holds the
 * issuer, a key store and default algorithms, and hands these to each verifier along with the
 * caller's Config. Verifiers of one provider share its key store. Verification runs in a fixed
 * order: algorithm, signature, then issuer, audience and times, and only then are the full claims
 * returned.
 */
#include "certificates/authority/provisioner/wire_oidc.h"

#include <algorithm>

#include "base/json.h"
#include "certificates/authority/provisioner/keystore.h"
#include "base/format.h"
#include "crypto/jose/jose.h"

namespace klev::provisioner {

namespace {

// Holds its own copies of the issuer, algorithms and Config and does not change them after
// construction, so Verify can be const; the key store is shared with the provider.
class wireVerifier final : public provisionerwire::IDTokenVerifier {
 public:
  wireVerifier(std::string issuer, std::shared_ptr<keyStore> keys,
               std::vector<std::string> algorithms, provisionerwire::Config config)
      : issuer_(std::move(issuer)), keys_(std::move(keys)), config_(std::move(config)) {
    // The Config's list wins over the provider's, and RS256 is used only when both are empty. With
    // {"ES256"} in the Config and {"RS256"} from the provider, only ES256 is accepted. The test
    // reads config_ because the config parameter has already been moved from.
    algorithms_ = !config_.SignatureAlgorithms.empty() ? config_.SignatureAlgorithms
                  : !algorithms.empty()                ? std::move(algorithms)
                                                       : std::vector<std::string>{"RS256"};
  }

  base::Result<provisionerwire::JSON> Verify(const base::Context&, const std::string& token) const override {
    // An empty client id would leave the audience check without a meaningful value, so it is
    // refused before the token is even parsed unless that check is switched off.
    if (config_.ClientID.empty() && !config_.SkipClientIDCheck)
      return base::New(
          "oidc: invalid configuration, clientID must be provided or SkipClientIDCheck must be set");
    auto jws = jose::ParseSigned(token);
    if (!jws.ok()) return base::Errorf("oidc: malformed jwt: %w", jws.error());
    // The token names its own algorithm, so it is compared with the accepted list before a key is
    // tried.
    if (std::find(algorithms_.begin(), algorithms_.end(), jws->Algorithm()) == algorithms_.end())
    {
      std::string want;
      for (const auto& a : algorithms_) want += (want.empty() ? "" : " ") + a;
      return base::Errorf("oidc: id token signed with unsupported algorithm, expected [%s] got %q",
                          want, jws->Algorithm());
    }
    std::optional<std::string> payload;
    // Skips the signature only; the issuer, audience and time checks below still apply to the
    // payload.
    if (config_.InsecureSkipSignatureCheck) {
      payload = std::string(jws->UnsafePayloadWithoutVerification());
    } else {
      // Several keys may come back for one key id. Keys that cannot be used for verification or do
      // not match are passed over, and the first that verifies supplies the payload; if none does,
      // payload stays empty and the token is refused.
      for (const jose::JSONWebKey& key : keys_->Get(jws->KeyID())) {
        auto vk = verificationKey(key);
        if (!vk) continue;
        auto verified = jws->Verify(*vk);
        if (!verified.ok()) continue;
        payload = std::string(*verified);
        break;
      }
      if (!payload) return base::New("failed to verify signature: no key verifies the token");
    }
    auto claims = jose::ParseClaims(*payload);
    if (!claims.ok()) return base::Errorf("oidc: failed to unmarshal claims: %w", claims.error());
    // Each skip flag leaves its field of the expectation unset, or for expiry removes the claim,
    // so one Validate call serves every combination.
    jose::Expected e;
    if (!config_.SkipIssuerCheck) e.issuer = issuer_;
    if (!config_.SkipClientIDCheck) e.any_audience = {config_.ClientID};
    // Works on a copy so that dropping the expiry does not alter the parsed claims. Only the
    // expiry is removed; other time claims still reach Validate.
    jose::Claims checked = *claims;
    if (config_.SkipExpiryCheck) checked.expiry.reset();
    if (auto err = jose::Validate(checked, e)) return base::Errorf("oidc: %w", err);
    // The payload is parsed a second time as plain JSON because the caller needs the whole object,
    // including members such as "name", and not just the registered claims.
    auto out = base::ParseJSON<provisionerwire::JSON>(
        *payload, {.invalid = "oidc: failed to unmarshal claims: not an object"});
    if (!out.ok()) return out.error();
    if (!out->is_object()) return base::New("oidc: failed to unmarshal claims: not an object");
    return out;
  }

 private:
  std::string issuer_;
  std::shared_ptr<keyStore> keys_;
  std::vector<std::string> algorithms_;
  provisionerwire::Config config_;
};

class wireProvider final : public provisionerwire::OIDCProvider {
 public:
  wireProvider(std::string issuer, std::shared_ptr<keyStore> keys, std::vector<std::string> algs)
      : issuer_(std::move(issuer)), keys_(std::move(keys)), algorithms_(std::move(algs)) {}
  std::shared_ptr<provisionerwire::IDTokenVerifier> Verifier(
      const provisionerwire::Config& config) const override {
    // Makes a new verifier on each call; keeping one is left to the options object that asks for
    // it.
    return std::make_shared<wireVerifier>(issuer_, keys_, algorithms_, config);
  }

 private:
  std::string issuer_;
  std::shared_ptr<keyStore> keys_;
  std::vector<std::string> algorithms_;
};


class wireClient final : public provisionerwire::OIDCClient {
 public:
  explicit wireClient(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}

  base::Result<std::shared_ptr<provisionerwire::OIDCProvider>> Discover(
      const base::Context&, const std::string& baseURL) override {
    std::string url = baseURL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/.well-known/openid-configuration";
    openIDConfiguration conf;
    // A failed fetch, an invalid document or a failed key store ends the call with that error, and
    // nothing is kept in the client, so a later call starts afresh.
    KLEV_TRY(getAndDecode(*client_, url, conf));
    KLEV_TRY(conf.Validate());
    KLEV_ASSIGN_OR_RETURN(auto keys, newKeyStore(client_, conf.JWKSetURI));
    // The empty algorithm list leaves the choice to the Config, or to RS256 when the Config names
    // none.
    return std::shared_ptr<provisionerwire::OIDCProvider>(
        std::make_shared<wireProvider>(conf.Issuer, std::move(keys), std::vector<std::string>{}));
  }

  // Uses the given URLs as they are and reads no discovery document; the configured algorithms
  // become the provider's defaults.
  base::Result<std::shared_ptr<provisionerwire::OIDCProvider>> FromConfig(
      const provisionerwire::ProviderConfig& config) override {
    // The key store is made here and not at the first token, so a bad key set surfaces while the
    // provider is being made, with its cause in the message.
    auto keys = newKeyStore(client_, config.JWKSURL);
    if (!keys.ok()) return base::Errorf("failed fetching the key set: %w", keys.error());
    return std::shared_ptr<provisionerwire::OIDCProvider>(
        std::make_shared<wireProvider>(config.IssuerURL, *keys, config.Algorithms));
  }

 private:
  std::shared_ptr<HTTPClient> client_;
};

}  // namespace

// The HTTP client is shared by discovery and by every key store made through this object.
std::shared_ptr<provisionerwire::OIDCClient> NewWireOIDCClient(std::shared_ptr<HTTPClient> client) {
  return std::make_shared<wireClient>(std::move(client));
}

}  // namespace klev::provisioner
