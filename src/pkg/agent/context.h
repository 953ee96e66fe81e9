// The agent's start context: the configuration it runs with, from a file
// or from the management service after a bootstrap-token login, and, when
// the service cannot be reached, an offline boot from the cached
// configuration with a pending login that the run loop retries.
//
//   KLEV_ASSIGN_OR_RETURN(base::Context ctx, agent::Context(boot, log, &env, cfg));
//   auto conf = config::FromContext(ctx);            // always set
//   auto [c, online] = client::FromContext(ctx);     // after a good login
//   if (auto* retry = agent::PendingLoginFromContext(ctx)) c = (*retry)(ctx);
//
// A start context carries a logged-in client or a pending login, never
// both; one from a configuration file carries neither. Bootstrap tokens
// never reach a log line or an error text.
//
// Thread-safety: the functions are safe from any thread; a pending login
// may be called from several tasks, each attempt with a token of its own
// when a generator mints them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/agent/config.h"
#include "pkg/client/client.h"
#include "pkg/config/config.h"
#include "pkg/environment/sysinfo.h"
#include "rpc/corvane/corvane.h"
#include "slog/logger.h"

namespace klev::agent {

// Wrapped by every login failure that no retry can mend (a token that
// does not parse).
inline const base::Error ErrLoginCannotSucceed = base::New("login cannot succeed");

// Wrapped by the failures of a login attempt that found no token to send
// (none given and none minted): the service was never asked.
inline const base::Error ErrNoBootstrapToken = base::New("no bootstrap token for this attempt");

// The ACME subproblem of a device the CA does not know.
inline constexpr std::string_view kDeviceNotFoundProblem =
    "urn:kestrilon:acme:error:device:notFound";

// A login the run loop retries after an offline boot.
using PendingLogin =
    std::function<base::Result<std::shared_ptr<client::Client>>(const base::Context&)>;
base::Context WithPendingLogin(const base::Context& ctx, PendingLogin login);
// The pending login ctx carries, or null.
const PendingLogin* PendingLoginFromContext(const base::Context& ctx);

// Builds the start context. env may be null.
base::Result<base::Context> Context(const base::Context& ctx, const slog::Logger& logger,
                                    const environment::Environment* env, const Config& cfg);

// Sets the user agents of the CA, ACME and HTTP clients to
// "klev-agent-plugin/<version> (<os>/<arch>)"; called once at start.
void SetUserAgents();

// The management service's gRPC target (host and port) and root
// fingerprint that a bootstrap token names in its first audience; the
// signature is not checked (the fingerprint pins the service's root).
struct TokenTarget {
  std::string target;
  std::string fingerprint;
};
base::Result<TokenTarget> ParseToken(std::string_view token);

// Whether a login failure is final: a token that cannot parse, a device
// the CA does not know, or the service's NotFound.
bool isFatalLoginError(const base::Error& err);
// Whether the service refused the bootstrap token as unknown (NotFound):
// a spent or foreign token, not an unparsable one or an unknown device.
bool isUnknownTokenError(const base::Error& err);
// Whether an ACME problem in err's chain lists the device-not-found
// subproblem (the problem's own type does not count).
bool isDeviceUnregisteredError(const base::Error& err);

// KLEV_AGENT_CERT_DURATION, read anew: the client-certificate lifetime to
// ask for, 0 for none.
base::Duration requestedCertDuration(const base::Context& ctx, const slog::Logger& logger);

// The cached configuration to boot from after loginErr, or null.
config::ConfigurationPtr cachedConfiguration(const base::Context& ctx, const slog::Logger& logger,
                                             const std::string& path, const base::Error& loginErr);

// Installs the roots and defaults of the authorities, in order; the first
// failure ends it.
base::Error bootstrapAuthorities(
    const base::Context& ctx,
    const google::protobuf::RepeatedPtrField<::corvane::CertificateAuthority>& authorities);

// The bootstrap token of the login attempts: a fixed token is sent on
// every attempt; with a generator each attempt takes a freshly minted one.
class TokenCell {
 public:
  TokenCell(std::string token, client::TokenGenerator generator)
      : token_(std::move(token)), generator_(std::move(generator)) {}
  base::Result<std::string> Take(const base::Context& ctx, const slog::Logger& logger);
  // The token file's text at an attempt: one that differs from what the
  // file held before is a fresh token, and the next Take sends it. Whether
  // it was.
  bool Offer(const std::string& fromFile);

 private:
  std::mutex mu_;
  std::string token_;
  client::TokenGenerator generator_;
  std::optional<std::string> lastOffered_;
};

}  // namespace klev::agent
