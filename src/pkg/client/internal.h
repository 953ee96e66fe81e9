// The client's record and the operations inside the package, for the
// package's own files and tests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "crypto/tlsutil/grpc.h"
#include "crypto/tlsutil/renewer.h"
#include "crypto/tlsutil/tls.h"
#include "corvane/corvane.grpc.pb.h"
#include "pkg/client/client.h"
#include "trace/trace.h"

namespace klev::client {

// What one Login keeps for its renewals.
struct loginState {
  base::Context ctx;
  std::shared_ptr<const tlsutil::CertPool> pool;
  keys::Bytes csrDER;
  std::shared_ptr<keys::Signer> key;
  std::optional<::corvane::Registration> registration;
  base::Time bootedAt;
  trace::StartOptions spanOptions;
};

// The mutual-TLS connection with what keeps it presenting the current
// certificate.
struct serviceConnection {
  std::unique_ptr<tlsutil::GrpcCertificateFeed> feed;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::corvane::Corvane::Stub> stub;
};

class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::string target, std::string fingerprint, std::string permanentIdentifier,
             std::shared_ptr<keys::Signer> signer, TokenGenerator generateToken,
             slog::Logger logger, Options options);
  ~clientImpl() override;

  base::Result<::corvane::Configuration> GetConfiguration(const base::Context& ctx) override;
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context& ctx) override;
  base::Error Login(const base::Context& ctx, const std::string& token,
                    const ::corvane::Registration* registration, base::Time bootedAt) override;
  base::Error Ping(const base::Context& ctx) override;
  base::Error Register(const base::Context& ctx, const std::string& token,
                       const ::corvane::Registration& registration, base::Time bootedAt) override;

  // --- inside the package -------------------------------------------------
  base::Result<std::shared_ptr<const tlsutil::CertPool>> getCertPool(const base::Context& ctx);
  // The login key and the DER of its certificate request.
  base::Result<std::pair<std::shared_ptr<keys::Signer>, keys::Bytes>> getCertificateRequest();
  // One Login call of the service.
  base::Result<tlsutil::Renewal> login(const base::Context& ctx, ::corvane::Corvane::Stub& stub,
                                       const std::string& token, const loginState& state,
                                       bool withRegistration);
  // A connection to the service without client certificate, verified
  // against the pool.
  base::Result<std::shared_ptr<grpc::Channel>> dialTokenConnection(
      const base::Context& ctx, const std::shared_ptr<const tlsutil::CertPool>& pool);
  base::Result<tlsutil::Renewal> renew();
  // A new service connection from the renewer's current certificate.
  base::Error reconnect(const base::Context& ctx);

  const std::string& target() const { return target_; }
  base::Duration certDuration() const { return certDuration_; }
  std::shared_ptr<tlsutil::Renewer> renewer() const;
  // The service connection's stub; null before Login.
  std::shared_ptr<grpc::Channel> serviceChannel() const;

 private:
  std::vector<trace::Attribute> spanAttributes(const ::corvane::Registration* registration) const;

  mutable std::shared_mutex mu_;
  std::string target_;
  std::string fingerprint_;
  std::string permanentIdentifier_;
  TokenGenerator generateToken_;
  std::shared_ptr<keys::Signer> signer_;
  base::Duration certDuration_{0};
  std::shared_ptr<serviceConnection> conn_;
  std::shared_ptr<tlsutil::Renewer> renewer_;
  std::string etag_;
  slog::Logger logger_;
  std::shared_ptr<loginState> state_;
  std::vector<tlsutil::RenewerOption> renewerOptions_;
};

// The TLS certificate record of a LoginResponse, its key the login key.
base::Result<std::shared_ptr<const tlsutil::Certificate>> parseClientCertificate(
    const ::corvane::LoginResponse& resp, const std::shared_ptr<keys::Signer>& key,
    const slog::Logger& logger);

// The pool of the first "CERTIFICATE" block without headers, when its
// SHA-256 equals the fingerprint (either letter case).
base::Result<std::shared_ptr<const tlsutil::CertPool>> rootFromResponse(
    const std::string& pem, const std::string& fingerprint);

// The connection settings every dial shares; creds decide the TLS side.
base::Result<std::shared_ptr<grpc::Channel>> dialContext(
    const base::Context& ctx, const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& creds,
    const grpc::ChannelArguments* extra = nullptr);

// The boot-time pairs of a dial: "x-booted-at", then "x-host-booted-at"
// when the host facts give a boot time.
std::vector<std::pair<std::string, std::string>> bootMetadata(const base::Context& ctx);

// TLS that verifies nothing, for the root fetch alone.
std::shared_ptr<grpc::ChannelCredentials> unverifiedCredentials();
// TLS that verifies the service against the pool, no client certificate.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> verifiedCredentials(
    const tlsutil::CertPool& pool);

// The certificate attributes of a log record.
std::string serialNumber(X509* cert);

}  // namespace klev::client
