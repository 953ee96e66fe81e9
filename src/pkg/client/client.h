// The agent's client of the management service (the gRPC service
// Corvane): the root of trust taken from a SHA-256 fingerprint, the token
// login that has the service issue a client certificate for a key of the
// device, the mutual-TLS connection every later call uses, and the renewal
// that keeps that certificate current.
//
//   auto c = client::New(address, fingerprint, permanentID, attester, mintToken, log,
//                        {client::WithCertificateDuration(24h)});
//   if (auto err = c->Login(ctx, token, &registration, bootedAt)) ...
//   auto cfg = c->GetConfiguration(ctx);
//
// Trust: the root is fetched over a connection that verifies nothing and
// kept only when its SHA-256 matches the fingerprint; every later
// connection verifies the service against that root alone. Every call
// carries the user agent "klev-agent-plugin/<version>" and the metadata
// "x-booted-at" and (when the host facts give one) "x-host-booted-at", and
// runs under a 15-second deadline.
//
// The login context must live as long as the client is used: renewals run
// under it. A refused call's gRPC status stays readable through every
// wrapping (Code).
//
// Thread-safety: a Client is safe from any thread. Login, Register and the
// reconnection take the client's lock exclusively only to swap the
// connection; calls hold it shared while they are in flight.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/tlsutil/renewer.h"
#include "pkg/config/config.h"
#include "rpc/corvane/corvane.h"
#include "slog/logger.h"
#include "vistrolix/grpcware/status.h"

namespace klev::client {

// The tracer name of the package's spans.
inline constexpr std::string_view kTracerName = "klev-agent/pkg/client";
// Every call of the service ends after this long.
inline constexpr std::chrono::seconds kCallTimeout{15};

// Mints a fresh bootstrap token, for a renewal that falls back to a token
// login.
using TokenGenerator = std::function<base::Result<std::string>(const base::Context&)>;

// What the poller delivers: a changed configuration or a failed poll.
using ConfigurationChannel = base::Channel<config::Configuration>;
// Called after every poll with its error, or none after a success.
using ErrorCallback = std::function<void(const base::Error&)>;
// Consecutive failed polls after which the poller replaces the connection.
inline constexpr int kReconnectAfterFailures = 5;

// A call the service refused: "rpc error: code = NotFound desc = ...".
using StatusError = grpcware::StatusError;

// The gRPC code in an error's chain: OK for no error, UNKNOWN for an error
// that holds none.
using grpcware::Code;

class Client {
 public:
  virtual ~Client() = default;

  // The device's configuration; remembers its etag.
  virtual base::Result<::corvane::Configuration> GetConfiguration(const base::Context& ctx) = 0;
  virtual base::Result<::corvane::DeviceData> GetDeviceData(const base::Context& ctx) = 0;
  // Polls the configuration every interval (the first poll one interval
  // after the call) on a task of its own. The channel holds one wrapper and
  // is never closed: the receiver watches its own context. A configuration
  // is sent only when its etag differs from the last one fetched or sent;
  // every failure is sent, unwrapped, and every fifth in a row replaces the
  // connection. When ctx ends the poller closes the connection and stops
  // the renewer: the client is spent.
  virtual base::Result<std::shared_ptr<ConfigurationChannel>> GetConfigurationCh(
      const base::Context& ctx, base::Duration interval, std::vector<ErrorCallback> callbacks) = 0;
  // Both send nothing, and succeed, when there is nothing to report; a
  // refusal comes back as the service's status.
  virtual base::Error PushStatus(const base::Context& ctx,
                                 const ::corvane::PushStatusRequest& req) = 0;
  virtual base::Error PushHealth(const base::Context& ctx,
                                 const ::corvane::PushHealthRequest& req) = 0;
  // The token login: on success the client holds the mutual-TLS service
  // connection and a running renewer; on failure nothing stays open.
  virtual base::Error Login(const base::Context& ctx, const std::string& token,
                            const ::corvane::Registration* registration,
                            base::Time bootedAt) = 0;
  // Whether the service answers a TLS connection verified against the
  // root: success, a root-trust error, or the context's error.
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // One token login to enrol the device; the certificate is discarded.
  virtual base::Error Register(const base::Context& ctx, const std::string& token,
                               const ::corvane::Registration& registration,
                               base::Time bootedAt) = 0;
};

struct Options {
  base::Duration certDuration{0};
  // The renewer's schedule; tests move it forward, the agent leaves it.
  std::vector<tlsutil::RenewerOption> renewerOptions;
};
using Option = std::function<void(Options&)>;

// The client-certificate lifetime asked for at login; zero or less lets the
// service choose.
Option WithCertificateDuration(base::Duration d);

// Never fails and dials nothing. The signer may be absent for a client
// that only pings; the token generator for one that never renews.
std::shared_ptr<Client> New(std::string target, std::string fingerprint,
                            std::string permanentIdentifier, std::shared_ptr<keys::Signer> signer,
                            TokenGenerator generateToken, slog::Logger logger,
                            const std::vector<Option>& opts = {});

// The context carrying a client, and the client a context carries.
base::Context NewContext(const base::Context& ctx, std::shared_ptr<Client> c);
std::pair<std::shared_ptr<Client>, bool> FromContext(const base::Context& ctx);

}  // namespace klev::client
