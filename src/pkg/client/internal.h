// The client's record and the operations inside the package, for the
// package's own files and tests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  base::Result<std::shared_ptr<ConfigurationChannel>> GetConfigurationCh(
      const base::Context& ctx, base::Duration interval,
      std::vector<ErrorCallback> callbacks) override;
  base::Error PushStatus(const base::Context& ctx, const ::corvane::PushStatusRequest& req) override;
  base::Error PushHealth(const base::Context& ctx, const ::corvane::PushHealthRequest& req) override;

  // --- inside the package -------------------------------------------------
  base::Result<std::shared_ptr<const tlsutil::CertPool>> getCertPool(const base::Context& ctx);
  // The login key and the DER of its certificate request; made puts the
  // name of a key made for it in the attester ("" for the signer itself).
  base::Result<std::pair<std::shared_ptr<keys::Signer>, keys::Bytes>> getCertificateRequest(
      std::string* made = nullptr);
  // Deletes the key getCertificateRequest made for a login that failed:
  // each attempt makes one, and a device whose logins are refused for days
  // would fill its key folder.
  void dropLoginKey(const std::string& made);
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
  void poll(const base::Context& ctx, base::Duration interval, std::vector<ErrorCallback> callbacks,
            std::shared_ptr<ConfigurationChannel> ch);
  // Ends every poller and waits for it; from the destructor.
  void stopPollers();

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

  // The polling tasks; each holds this client by reference only, so the
  // last reference never goes on a poller, which the destructor joins.
  struct poller {
    base::CancelFunc cancel;
    std::thread thread;
  };
  std::mutex pollMu_;
  std::vector<poller> pollers_;
};

// Stops the renewer, then drops the connection and its feed.
void releaseConnection(std::shared_ptr<tlsutil::Renewer> renewer,
                       std::shared_ptr<serviceConnection> conn);

// Ends a span with the outcome of the operation it covers.
inline void endSpan(const trace::SpanPtr& span, const base::Error& err) {
  if (err)
    span->SetStatus(trace::StatusCode::Error, err.Message());
  else
    span->SetStatus(trace::StatusCode::Ok);
  span->End();
}

// Runs one call under the 15-second deadline, cancelled when ctx ends.
template <class Fn>
base::Error invoke(const base::Context& parent, Fn&& fn) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCallTimeout);
  auto cc = std::make_shared<grpc::ClientContext>();
  if (auto dl = ctx.Deadline()) {
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         *dl - std::chrono::steady_clock::now()));
  }
  uint64_t sub = ctx.Done().Subscribe([cc] { cc->TryCancel(); });
  grpc::Status st = fn(cc.get());
  ctx.Done().Unsubscribe(sub);
  cancel();
  if (st.ok()) return {};
  return base::MakeError<StatusError>(st.error_code(), st.error_message());
}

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
