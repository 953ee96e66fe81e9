// The Wire messenger options of an ACME provisioner: an OpenID Connect
// provider whose ID tokens prove "wire-oidc-01" (with a transformation of
// their claims) and the key of the DPoP token signer for "wire-dpop-01";
// both carry a target template that names the device's endpoint.
//
//   auto opts = provisionerwire::Options::FromJSON(record.Options->Wire);
//   KLEV_TRY(opts->Validate());               // parses and prepares both
//   KLEV_ASSIGN_OR_RETURN(auto target, opts->GetDPOPOptions()->EvaluateTarget(id));
//
// The OpenID Connect client (discovery, key sets, ID-token checks) is the
// caller's: SetClient gives it before the first GetVerifier.
//
// Thread-safety: Validate before sharing; afterwards every operation may
// run from several threads, and concurrent first GetVerifier calls make
// one provider and one verifier.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "crypto/keyutil/keyutil.h"
#include "text/texttemplate/template.h"

namespace klev::provisionerwire {

using JSON = nlohmann::json;
using Bytes = std::vector<uint8_t>;

struct Provider {
  std::string DiscoveryBaseURL;         // "discoveryBaseUrl"
  std::string IssuerURL;                // "issuerUrl"
  std::string AuthURL;                  // "authorizationUrl"
  std::string TokenURL;                 // "tokenUrl"
  std::string JWKSURL;                  // "jwksUrl"
  std::string UserInfoURL;              // "userInfoUrl"
  std::vector<std::string> Algorithms;  // "signatureAlgorithms"
};

struct Config {
  std::string ClientID;                          // "clientId"
  std::vector<std::string> SignatureAlgorithms;  // "signatureAlgorithms"
  // Never serialised; nothing in the CA sets them.
  bool SkipClientIDCheck = false;
  bool SkipExpiryCheck = false;
  bool SkipIssuerCheck = false;
  bool InsecureSkipSignatureCheck = false;
};

// A provider made without discovery.
struct ProviderConfig {
  std::string IssuerURL;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string JWKSURL;
  std::vector<std::string> Algorithms;
};

// Checks an ID token and answers its claims.
class IDTokenVerifier {
 public:
  virtual ~IDTokenVerifier() = default;
  virtual base::Result<JSON> Verify(const base::Context& ctx, const std::string& token) const = 0;
};

class OIDCProvider {
 public:
  virtual ~OIDCProvider() = default;
  virtual std::shared_ptr<IDTokenVerifier> Verifier(const Config& config) const = 0;
};

// Makes providers: by discovery at a base URL, or from a configuration.
class OIDCClient {
 public:
  virtual ~OIDCClient() = default;
  virtual base::Result<std::shared_ptr<OIDCProvider>> Discover(const base::Context& ctx,
                                                               const std::string& baseURL) = 0;
  // May fetch what the configuration names (the key set); its failure is
  // the error.
  virtual base::Result<std::shared_ptr<OIDCProvider>> FromConfig(const ProviderConfig& config) = 0;
};

class OIDCOptions {
 public:
  std::optional<provisionerwire::Provider> Provider;  // "provider"
  std::optional<provisionerwire::Config> Config;      // "config"
  std::string TransformTemplate;                      // "transform"

  // Renders the target template (from the issuer URL's text) with
  // .DeviceID; an empty id renders too.
  base::Result<std::string> EvaluateTarget(const std::string& deviceID) const;
  // Renders the transformation over the claims; keys the rendered object
  // lacks are copied from the input, rendered keys win. Unvalidated options
  // or empty claims give the claims unchanged.
  base::Result<JSON> Transform(const JSON& claims) const;
  // The verifier, made on the first call and kept.
  base::Result<std::shared_ptr<IDTokenVerifier>> GetVerifier(const base::Context& ctx);
  // The provider configuration built by validation (no discovery URL).
  const std::optional<ProviderConfig>& GetProviderConfig() const { return providerConfig_; }

  void SetClient(std::shared_ptr<OIDCClient> client) { client_ = std::move(client); }
  base::Error validateAndInitialize();

 private:
  std::optional<ProviderConfig> providerConfig_;
  std::optional<texttemplate::Template> target_;
  std::optional<texttemplate::Template> transform_;
  std::shared_ptr<OIDCClient> client_;
  std::mutex mu_;
  std::shared_ptr<OIDCProvider> provider_;
  std::shared_ptr<IDTokenVerifier> verifier_;
};

class DPOPOptions {
 public:
  Bytes SigningKey;    // "key": PEM text (standard base64 in JSON)
  std::string Target;  // "target": a template

  // "deviceID must not be empty", else the target rendered with .DeviceID.
  base::Result<std::string> EvaluateTarget(const std::string& deviceID) const;
  const keyutil::Key& GetSigningKey() const { return key_; }
  base::Error validateAndInitialize();

 private:
  keyutil::Key key_;
  std::optional<texttemplate::Template> target_;
};

class Options {
 public:
  std::shared_ptr<OIDCOptions> OIDC;  // "oidc"
  std::shared_ptr<DPOPOptions> DPOP;  // "dpop"

  // Reads the two members from their JSON forms (keys in any letter case).
  static base::Result<std::shared_ptr<Options>> FromJSON(const std::optional<JSON>& oidc,
                                                         const std::optional<JSON>& dpop);

  OIDCOptions* GetOIDCOptions() const { return OIDC.get(); }
  DPOPOptions* GetDPOPOptions() const { return DPOP.get(); }
  // Both members are required; each is checked and prepared.
  base::Error Validate();
};

// Validate of possibly absent options.
base::Error Validate(Options* o);

}  // namespace klev::provisionerwire
