// The bootstrap client: obtains a bootstrap token, the one-time credential
// of the agent's logins to the management service. It first gets a
// short-lived bootstrap certificate for the host from the CA of the
// agent's team, by the kind of the CA's provisioner (JWK: the
// provisioner's password-encrypted key; X5C: a certificate and key the
// caller holds; AWS, GCP, Azure, ACME: the device attester), then presents
// it over mutual TLS to the management API's "/api/auth", which answers
// with the token.
//
//   KLEV_ASSIGN_OR_RETURN(auto c, bootstrap::New(apiURL, caURL, fingerprint, "jwk"));
//   KLEV_ASSIGN_OR_RETURN(auto cert, c->Certificate(ctx, {bootstrap::WithHostID(hostID),
//                                                         bootstrap::WithPassword(pw)}));
//   KLEV_ASSIGN_OR_RETURN(std::string token, c->Token(ctx, cert, teamID, teamSlug));
//
// A Client serves one bootstrap: its Bootstrap runs once (concurrent
// callers wait for it) and a failure is final. Certificate and Token may
// run from several tasks at once. Tokens and passwords never reach a log
// line or an error text; a password is wiped once it has been used.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/keys/keys.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "crypto/x509/x509.h"
#include "pkg/attester/attester.h"

namespace klev::platformkms {
class KMS;
}

namespace klev::bootstrap {

// "urn:kestrilon:host:" and a 36-character host id.
inline constexpr std::string_view kHostURNPrefix = "urn:kestrilon:host:";
inline constexpr size_t kHostURNLength = 55;

// What the options of Certificate fill in.
struct tokenOptions {
  std::string hostID;
  std::shared_ptr<attester::Attester> attester;
  std::shared_ptr<platformkms::KMS> kms;
  std::optional<base::SecretBytes> password;
  std::vector<x509::Certificate> x5cChain;
  std::shared_ptr<keys::Signer> x5cSigner;
};

class TokenOption {
 public:
  virtual ~TokenOption() = default;
  virtual void apply(tokenOptions& o) const = 0;
};
using TokenOptionPtr = std::shared_ptr<const TokenOption>;

TokenOptionPtr WithHostID(std::string hostID);
TokenOptionPtr WithAttester(std::shared_ptr<attester::Attester> a);
TokenOptionPtr WithKMS(std::shared_ptr<platformkms::KMS> kms);
TokenOptionPtr WithPassword(base::SecretBytes password);
TokenOptionPtr WithX5C(std::vector<x509::Certificate> chain, std::shared_ptr<keys::Signer> signer);

// How New's client reaches the token endpoint.
struct clientOptions {
  // Roots that verify the management API; none means the system's.
  std::shared_ptr<const tlsutil::CertPool> rootCAs;
};
using ClientOption = std::function<void(clientOptions&)>;
ClientOption WithRootCAs(std::shared_ptr<const tlsutil::CertPool> pool);

class Client {
 public:
  // Installs the CA's root and defaults and finds the provisioner, once.
  base::Error Bootstrap(const base::Context& ctx);
  base::Result<std::shared_ptr<provisioner::Interface>> Provisioner(const base::Context& ctx);
  // A bootstrap certificate whose leaf names the host URN.
  base::Result<std::shared_ptr<const tlsutil::Certificate>> Certificate(
      const base::Context& ctx, const std::vector<TokenOptionPtr>& opts);
  // The bootstrap token for the certificate.
  base::Result<std::string> Token(const base::Context& ctx,
                                  const std::shared_ptr<const tlsutil::Certificate>& cert,
                                  const std::string& teamID, const std::string& teamSlug);

 private:
  friend base::Result<std::shared_ptr<Client>> New(const std::string&, const std::string&,
                                                   std::string, std::string,
                                                   const std::vector<ClientOption>&);
  Client() = default;

  base::Result<std::vector<keys::Bytes>> x5cChain(const base::Context& ctx, const tokenOptions& o);
  base::Result<std::vector<keys::Bytes>> jwkChain(const base::Context& ctx, tokenOptions& o,
                                                  const std::shared_ptr<keys::Signer>& key);
  base::Result<std::vector<keys::Bytes>> attestationChain(const base::Context& ctx,
                                                          const tokenOptions& o);
  base::Result<std::vector<keys::Bytes>> sign(const base::Context& ctx, const std::string& csrPEM,
                                              const std::string& token);

  std::once_flag once_;
  base::Error bootstrapErr_;
  x509::URL apiURL_;
  x509::URL caURL_;
  std::string caURLText_;
  std::string fingerprint_;
  std::string provisionerName_;
  std::shared_ptr<provisioner::Interface> provisioner_;
  clientOptions options_;
};

base::Result<std::shared_ptr<Client>> New(const std::string& apiURL, const std::string& caURL,
                                          std::string fingerprint, std::string provisionerName,
                                          const std::vector<ClientOption>& opts = {});

// The token request's body: the keys in order, the DER certificates in
// standard base64, <, > and & escaped, a final line break.
std::string tokenRequestBody(const std::string& teamID, const std::string& teamSlug,
                             const std::vector<keys::Bytes>& bundle);

// The CA URL with its path replaced by "/1.0/sign", the query dropped and
// the fragment given (none when empty).
std::string signAudience(const x509::URL& caURL, const std::string& fragment);

}  // namespace klev::bootstrap
