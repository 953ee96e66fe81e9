// The agent's local view of its certificate authorities. Under the agent's
// base path each CA, named by its address's host and port (see
// GetAuthorityName), has a folder "authorities/<name>" with its root
// ("certs/root_ca.crt") and its defaults ("config/defaults.json": address,
// root fingerprint, root path).
// The operations here install and check those files and run the CA calls
// the rest of the agent needs, each with a fresh CA client built from them.
//
// Init sets the base path once at process start, before any other call;
// afterwards every function is safe to call from any thread. Bootstrapping
// one authority from two tasks at once is not: both write the same files.
#pragma once

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "certificates/api/api.h"
#include "certificates/ca/client.h"
#include "crypto/keys/keys.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::klevca {

using Chain = std::vector<std::shared_ptr<X509>>;
using SignOption = std::function<base::Error(api::SignRequest&)>;
using SSHSignOption = std::function<base::Error(api::SSHSignRequest&)>;

// The request's "templateData": the JSON of the map.
SignOption WithTemplateData(const nlohmann::json& data);
SignOption WithX509NotAfter(base::Time t);
// An RFC 3339 time or a duration from now ("24h").
SignOption WithX509Duration(const std::string& text);
SSHSignOption WithSSHTemplateData(const nlohmann::json& data);
SSHSignOption WithSSHValidBefore(base::Time t);
SSHSignOption WithSSHDuration(const std::string& text);

// An HTTP client for a CA's other services: it trusts the CA's root alone,
// waits 30 s for reply headers and 60 s for a whole exchange, and sends a
// request id with every request. Safe from any thread.
class HTTPClient {
 public:
  explicit HTTPClient(httpware::TransportPtr transport) : transport_(std::move(transport)) {}
  base::Result<httpware::Response> Do(const httpware::Request& req) const;
  const httpware::TransportPtr& Transport() const { return transport_; }
  static constexpr std::chrono::seconds kTimeout{60};

 private:
  httpware::TransportPtr transport_;
};

// Sets the base path: KLEV_AGENT_PATH, else KLEVPATH, cleaned lexically,
// else the platform's state folder. Creates nothing on disk.
void Init();

// The base path set by Init; the platform's state folder before Init ran.
std::string BasePath();

// The name an authority's files are kept under: the host of its address
// (without the brackets of an IPv6 literal), then ":" and the port when the
// address names one other than its scheme's default ("ca.example",
// "127.0.0.1:9000", "[::1]:8443"). Two services on one host, such as a CA
// and an attestation CA, so never share a folder or overwrite each other's
// root.
base::Result<std::string> GetAuthorityName(const std::string& ca_url);
// "authorities/<name>/certs/root_ca.crt" and ".../config/defaults.json"
// under the base path. An earlier release named every authority by its
// host alone; for a name with a port whose own folder holds no root yet,
// these are the files of the host's folder when that folder is this
// authority's: its defaults name this authority, or it holds a root and no
// defaults (a root put there by hand for the host's service). Bootstrap
// always writes the authority's own folder.
std::string RootFile(const std::string& authority);
std::string DefaultsFile(const std::string& authority);

// Installs the CA's root by its SHA-256 fingerprint (dashes and letter
// case do not matter) and its defaults, unless both are there already; the
// root is fetched without verifying the CA's certificate, and only a root
// of that fingerprint is accepted. The root is written before the
// defaults, each atomically (folders 0700, files 0600).
base::Error Bootstrap(const base::Context& ctx, const std::string& ca_url,
                      const std::string& fingerprint);
// Fetches the root as Bootstrap does and writes nothing.
base::Error VerifyAuthority(const base::Context& ctx, const std::string& ca_url,
                            const std::string& fingerprint);
// The root on disk.
base::Result<std::shared_ptr<X509>> LocalRoot(const std::string& authority);
// The root from the CA, by the stored fingerprint.
base::Result<std::shared_ptr<X509>> Root(const base::Context& ctx, const std::string& authority);
// Has a certificate request (PEM; its first block) signed with a one-time
// token; the chain is "certChain", else "crt" then "ca".
base::Result<Chain> Sign(const base::Context& ctx, const std::string& authority,
                         const std::string& csr_pem, const std::string& token,
                         const std::vector<SignOption>& options = {});
// Renews the chain (leaf first) over mutual TLS; the signer holds the
// leaf's key, wherever that key is.
base::Result<Chain> Renew(const base::Context& ctx, const std::string& authority,
                          const Chain& chain, std::shared_ptr<keys::Signer> signer);
// Has an SSH public key (wire form) signed; the result is the
// certificate's base64 wire form.
base::Result<std::string> SSHSign(const base::Context& ctx, const std::string& authority,
                                  const std::string& public_key, const std::string& cert_type,
                                  const std::string& token,
                                  const std::vector<SSHSignOption>& options = {});
// The provisioner of this exact name, following the CA's pages.
base::Result<std::shared_ptr<provisioner::Interface>> Provisioner(const base::Context& ctx,
                                                                  const std::string& authority,
                                                                  const std::string& name);
base::Result<HTTPClient> NewHTTPClient(const std::string& authority);
// The stored CA address.
base::Result<std::string> GetCaURL(const std::string& authority);

}  // namespace klev::klevca
