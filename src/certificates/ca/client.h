// The client of the certificate authority's REST API: the root by its
// SHA-256 fingerprint, certificate signing with a one-time token, renewal
// over mutual TLS, SSH certificate signing and the provisioner list.
//
// Around the requests it settles which roots the connection trusts (one
// trust source per client, else "multiple transport methods have been
// configured"), the transport (15 s per exchange, 30 s to connect, HTTP/2
// tried, idle connections kept 90 s, 1 s for "100 Continue"), the default
// identity's client certificate (read again at every handshake), the
// "User-Agent" and "X-Request-Id" headers, one optional retry, and how a
// failure becomes an error: a CA error reply keeps the status of its JSON
// body and the request id of its "X-Request-Id" header.
//
// Requests and replies are the CA's REST records (certificates/api): what
// is sent is the request record's own JSON, and replies are read by the
// reply records' own readers.
//
// A Client is for one task. The package-wide user agent, tunnel and source
// address are set at process start (InitFromEnvironment, SetUserAgent)
// before any client exists, and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "certificates/api/api.h"
#include "certificates/ca/identity/identity.h"
#include "crypto/tlsutil/tls.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::ca {

// --- options -----------------------------------------------------------

// Whether to build the transport again and send once more after a reply
// with this status.
using RetryFunc = std::function<bool(int status)>;
using TransportDecorator = std::function<httpware::TransportPtr(httpware::TransportPtr)>;

struct ClientOptions {
  httpware::TransportPtr transport;
  TransportDecorator transportDecorator;
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  std::string rootSHA256;
  std::string rootFilename;
  std::string rootBundle;
  std::shared_ptr<const tlsutil::Certificate> certificate;
  tlsutil::GetClientCertificateFunc getClientCertificate;
  RetryFunc retryFunc;
};

using ClientOption = std::function<base::Error(ClientOptions&)>;

// Trust exactly the roots of a PEM file.
ClientOption WithRootFile(std::string path);
// Trust the root whose SHA-256 fingerprint this is, fetched at NewClient.
ClientOption WithRootSHA256(std::string fingerprint);

// A root fingerprint as the root fetch compares it: dashes dropped, letters
// in lower case.
std::string NormalizeFingerprint(std::string_view fingerprint);
// The SHA-256 fingerprint of a certificate's DER in that form.
std::string RootFingerprint(std::span<const uint8_t> der);
// Trust exactly the roots of PEM text.
ClientOption WithCABundle(std::string pem);
// A transport that verifies no server certificate, for the root fetch
// alone: RootWithContext checks the root against its fingerprint.
ClientOption WithInsecure();
ClientOption WithTransport(httpware::TransportPtr transport);
ClientOption WithTransportDecorator(TransportDecorator decorator);
ClientOption WithRetryFunc(RetryFunc fn);

struct ProvisionerOptions {
  std::string Cursor;
  int Limit = 0;
  std::string ID;
  std::string Name;
};
using ProvisionerOption = std::function<base::Error(ProvisionerOptions&)>;
ProvisionerOption WithProvisionerCursor(std::string cursor);
ProvisionerOption WithProvisionerLimit(int limit);

// --- the platform transport -------------------------------------------

// The transport the client builds: libcurl with the CA client's settings.
// Its options can be read back (the roots, for renewal).
class PlatformTransport final : public httpware::Transport {
 public:
  explicit PlatformTransport(httpware::TransportOptions options);
  base::Result<httpware::Response> RoundTrip(const httpware::Request& req) override;
  const httpware::TransportOptions& Options() const { return options_; }
  // A transport with other TLS settings and the same connection settings.
  std::shared_ptr<PlatformTransport> WithTLS(std::shared_ptr<const tlsutil::Config> tls) const;

 private:
  httpware::TransportOptions options_;
  httpware::TransportPtr curl_;
};

// The default transport with a TLS configuration: connect time-out 30 s,
// HTTP/2 tried, 100 idle connections for 90 s, 1 s for "100 Continue";
// through the tunnel when one is set, else from the source address when
// one is set.
std::shared_ptr<PlatformTransport> NewDefaultTransport(std::shared_ptr<const tlsutil::Config> tls);

// --- the client --------------------------------------------------------

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(const std::string& endpoint,
                                                   std::vector<ClientOption> options = {});

  // The root, never absent in a successful reply.
  base::Result<api::RootResponse> RootWithContext(const base::Context& ctx,
                                                  const std::string& fingerprint);
  // The reply's TLS member holds the state of the connection it came over.
  base::Result<api::SignResponse> SignWithContext(const base::Context& ctx,
                                                  const api::SignRequest& req);
  // Sent straight through a client of the given transport, which carries
  // the certificate being renewed: no user agent, no request id of ours.
  base::Result<api::SignResponse> RenewWithContext(const base::Context& ctx,
                                                   httpware::TransportPtr transport);
  base::Result<api::SSHSignResponse> SSHSignWithContext(const base::Context& ctx,
                                                        const api::SSHSignRequest& req);
  // Every provisioner kind's record is registered before the first page is
  // read, so each listed provisioner is read into its kind's own record.
  base::Result<api::ProvisionersResponse> ProvisionersWithContext(
      const base::Context& ctx, std::vector<ProvisionerOption> options = {});

  // The roots the client's transport trusts; null when it is no platform
  // transport with roots of its own.
  std::shared_ptr<const tlsutil::CertPool> GetRootCAs() const;
  const httpware::TransportPtr& Transport() const { return transport_; }
  // The CA address with scheme, as parsed.
  const std::string& Endpoint() const { return endpoint_; }

 private:
  Client() = default;
  base::Result<httpware::Response> Send(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const std::string& query,
                                        const std::string& body);
  bool RetryOnError(int status);

  std::string endpoint_;  // scheme://host[:port], the path dropped
  std::string given_endpoint_;
  httpware::TransportPtr transport_;
  RetryFunc retryFunc_;
  std::chrono::milliseconds timeout_{0};
  std::vector<ClientOption> opts_;
};

// A client as the renewer of an identity's certificate.
class IdentityRenewer final : public identity::Renewer {
 public:
  IdentityRenewer(Client& client, base::Context ctx) : client_(client), ctx_(std::move(ctx)) {}
  std::shared_ptr<const tlsutil::CertPool> GetRootCAs() override { return client_.GetRootCAs(); }
  base::Result<identity::RenewReply> Renew(httpware::TransportPtr transport) override;

 private:
  Client& client_;
  base::Context ctx_;
};

// The endpoint as an absolute URL: "https" when no scheme is given, a bare
// host (and port) accepted.
base::Result<std::string> ParseEndpoint(const std::string& endpoint);

// The user-agent text of every request but renewal; "klev-http-client/1.0"
// until set.
void SetUserAgent(std::string user_agent);
std::string UserAgent();

// Reads KLEV_TLS_TUNNEL (an identity file naming the tunnel) and
// KLEV_CLIENT_ADDR (the local source address) once, before any command;
// the error tells what is wrong with either.
base::Error InitFromEnvironment();
// The same from given values ("" for unset); for the process entry and
// tests.
base::Error InitTransportSettings(const std::string& tunnel_identity_file,
                                  const std::string& client_address);

}  // namespace klev::ca
