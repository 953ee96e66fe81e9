/*
 * Builds the context the agent starts with: a configuration, system bus access, account contacts
 * and, after a login, the service client. Context takes the configuration from a file or hands
 * over to loginContext, which logs in, fetches it and falls back to the cache when the error is
 * not a fatal one. If the login itself failed, the cached start also carries a closure that
 * repeats it. The attempts made through that closure share one loginState, whose TokenCell decides
 * which bootstrap token is sent next.
 */
#include "pkg/agent/context.h"

#include <optional>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "certificates/ca/client.h"
#include "crypto/jose/jose.h"
#include "crypto/x509/url.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/getenv/getenv.h"
#include "pkg/acme/acme.h"
#include "pkg/dbus/dbus.h"
#include "pkg/httputil/httputil.h"
#include "pkg/klev/klev.h"
#include "vistrolix/logware/logware.h"

namespace klev::agent {
namespace {

const base::ContextKey<PendingLogin> kPendingLoginKey{"agent.pendingLogin"};

// Returns a view into its argument, so callers copy it into a string before the source goes away.
// Text of nothing but white space gives an empty view. For " ab\n" the first kept index is 1 and
// the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// What every login attempt of one start shares.
struct loginState {
  // Attempts see loginState as const, yet they can still change the cell, because constness does
  // not pass through the pointer.
  std::shared_ptr<TokenCell> cell;
  Config cfg;
  slog::Logger logger;
  std::string permanentIdentifier;
  base::Duration certDuration{0};
  // Empty when no registration was asked for; Login then receives a null pointer.
  std::optional<corvane::Registration> registration;
  base::Time bootedAt;
};

// Offers the file's current text to the cell, takes a token, and logs in with a client built for
// it. A file that cannot be read is passed over here, leaving the cell's token as it was.
base::Result<std::shared_ptr<client::Client>> attemptLogin(const base::Context& ctx,
                                                           const loginState& s) {
  // The operator answers a refused token by writing a fresh one to the
  // file: each attempt looks at it, so that the next one sends it.
  if (!s.cfg.TokenFile.empty())
    if (auto data = base::ReadFile(s.cfg.TokenFile); data.ok())
      if (s.cell->Offer(std::string(TrimSpace(*data))))
        s.logger.Info("the token file holds a new bootstrap token; this login attempt sends it");
  KLEV_ASSIGN_OR_RETURN(std::string token, s.cell->Take(ctx, s.logger));
  // A token that does not parse will not parse on a retry either, so the error is joined with the
  // marker that isFatalLoginError looks for.
  auto target = ParseToken(token);
  if (!target.ok())
    return base::Errorf("failed parsing the bootstrap token: %w",
                        base::Join(target.error(), ErrLoginCannotSucceed));
  s.logger.Debug("sending login request");
  // The client is built anew for each attempt because its target and fingerprint come from the
  // token, which may have changed since the last one.
  auto c = client::New(target->target, target->fingerprint, s.permanentIdentifier,
                       s.cfg.Attester, s.cfg.TokenGenerator, s.logger,
                       {client::WithCertificateDuration(s.certDuration)});
  if (auto err = c->Login(ctx, token, s.registration ? &*s.registration : nullptr, s.bootedAt))
    return err;
  return c;
}

// Ends in one of four ways: client and fetched configuration; client and cached configuration, if
// only the fetch failed; cached configuration and a pending login, if the login failed; or an
// error.
base::Result<base::Context> loginContext(const base::Context& ctx, const slog::Logger& base_logger,
                                         const environment::Environment* env, const Config& cfg) {
  if (cfg.Token.empty() && cfg.TokenFile.empty() && !cfg.TokenGenerator)
    return base::New("flags --token or --token-file are required");
  if (!cfg.Token.empty() && !cfg.TokenFile.empty())
    return base::New("flags --token and --token-file are mutually exclusive");
  std::string token = cfg.Token;
  // At start an unreadable token file is an error, unlike in later attempts.
  if (!cfg.TokenFile.empty()) {
    auto data = base::ReadFile(cfg.TokenFile);
    if (!data.ok()) return base::Errorf("error reading %q: %w", cfg.TokenFile, data.error());
    token = std::string(TrimSpace(*data));
  }
  // Must come before the registration branch below, which asks the attester for its identifier.
  if (!cfg.Attester) return base::New("an attester is required");
  slog::Logger logger = base_logger.With("context", "agent.tokenContext");

  auto state = std::make_shared<loginState>();
  if (cfg.Register) {
    state->permanentIdentifier =
        cfg.PermanentIdentifier.empty() ? cfg.Attester->PermanentIdentifier()
                                        : cfg.PermanentIdentifier;
    if (state->permanentIdentifier.empty())
      return base::New("error registering device: permanent identifier is required");
    logger.Debug("sending registration request");
    corvane::Registration reg;
    reg.set_permanent_identifier(state->permanentIdentifier);
    *reg.mutable_runtime() = environment::Proto(env);
    reg.mutable_runtime()->set_agent_version(buildinfo::Version());
    state->registration = std::move(reg);
  } else {
    state->permanentIdentifier = cfg.Attester->PermanentIdentifier();
  }
  state->certDuration = requestedCertDuration(ctx, logger);
  state->cell = std::make_shared<TokenCell>(token, cfg.TokenGenerator);
  // The first offer only records the text as the baseline. Without it the first attempt's read
  // would become the baseline, and a file rewritten since the read above would go unnoticed.
  if (!cfg.TokenFile.empty()) (void)state->cell->Offer(token);
  state->cfg = cfg;
  state->logger = logger;
  state->bootedAt = buildinfo::BootedAt();

  // The closure shares ownership of the state, so it can be called after this function returns. It
  // takes its context from the caller instead of keeping this one.
  PendingLogin pending = [state](const base::Context& c) { return attemptLogin(c, *state); };
  auto first = pending(ctx);
  if (!first.ok()) {
    bool fatal = isFatalLoginError(first.error());
    // An unknown token also counts as fatal, so this exception is needed to reach the cache.
    // HoldsIdentity is consulted for that error alone.
    if (fatal && isUnknownTokenError(first.error()) && cfg.HoldsIdentity && cfg.HoldsIdentity(ctx)) {
      // The token went into this device's own enrolment: its identity and
      // cached configuration are still good, and a later login mends the rest.
      logger.WarnContext(ctx,
                         "the control plane does not know the bootstrap token; this device holds "
                         "an identity certificate and keeps retrying the login",
                         logware::Error(first.error()));
      fatal = false;
    }
    // Without a usable cache the start still fails, and the login error is what the caller sees.
    if (!fatal) {
      if (auto cached = cachedConfiguration(ctx, logger, cfg.CacheFile, first.error()))
        return WithPendingLogin(config::NewContext(ctx, cached), std::move(pending));
    }
    return first.error();
  }

  base::Context out = client::NewContext(ctx, *first);
  logger.Debug("sending configuration request");
  auto fetched = (*first)->GetConfiguration(out);
  if (!fetched.ok()) {
    // The login has succeeded by now, so the cached configuration goes out with the client and
    // without a pending login.
    if (!isFatalLoginError(fetched.error())) {
      if (auto cached = cachedConfiguration(ctx, logger, cfg.CacheFile, fetched.error()))
        return config::NewContext(out, cached);
    }
    return fetched.error();
  }
  auto conf = std::make_shared<corvane::Configuration>(std::move(*fetched));
  // An invalid configuration from the service ends the start; the cache is not tried in its place.
  if (auto err = config::ValidateConfiguration(conf.get())) return err;
  return config::NewContext(out, std::move(conf));
}

}  // namespace

base::Context WithPendingLogin(const base::Context& ctx, PendingLogin login) {
  return base::WithValue(ctx, kPendingLoginKey, std::move(login));
}

// Gives a pointer to the stored function, not a copy, and null both when none was stored and when
// the stored one is empty.
const PendingLogin* PendingLoginFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(kPendingLoginKey);
  return p && *p ? p : nullptr;
}

void SetUserAgents() {
  std::string ua = httputil::BuildUserAgent();
  ca::SetUserAgent(ua);
  // The move has to come last, since the call above still needs the string.
  httputil::SetUserAgent(std::move(ua));
}

// The lock is held while the generator runs, so a concurrent Take or Offer waits for the minting
// to finish. With both a fixed token and a generator, the first call returns the fixed token and
// the second mints one.
base::Result<std::string> TokenCell::Take(const base::Context& ctx, const slog::Logger& logger) {
  std::lock_guard lock(mu_);
  // The texts stay as they are; the marker tells the run loop that the
  // service was never asked.
  auto local = [](std::string message, base::Error cause) {
    std::vector<base::Error> causes{ErrNoBootstrapToken};
    // The underlying cause goes ahead of the marker, and both stay in the error's list of causes.
    if (cause) causes.insert(causes.begin(), std::move(cause));
    return base::MakeError<base::WrapError>(std::move(message), std::move(causes));
  };
  if (token_.empty()) {
    if (!generator_) return local("no bootstrap token, and no way to generate one", nullptr);
    logger.Info("minting a bootstrap token for this login attempt");
    auto minted = generator_(ctx);
    if (!minted.ok())
      return local("failed generating bootstrap token: " + minted.error().Message(), minted.error());
    token_ = std::move(*minted);
  }
  std::string token = token_;
  // A minted token is spent by its attempt; a fixed one is all there is.
  if (generator_) token_.clear();
  return token;
}

// Returns true when the text replaces the token. Offered "A", "A", "" and "A" in turn, it returns
// false, false, false and true: the empty text is recorded but not adopted, so the last "A" counts
// as a change.
bool TokenCell::Offer(const std::string& fromFile) {
  std::lock_guard lock(mu_);
  if (lastOffered_ && *lastOffered_ == fromFile) return false;
  const bool first = !lastOffered_.has_value();
  lastOffered_ = fromFile;
  if (first || fromFile.empty()) return false;
  token_ = fromFile;
  return true;
}

// Reads where to connect from the token's first audience entry; further entries are ignored. The
// signature is not checked here, so the result says nothing about whether the token is genuine.
base::Result<TokenTarget> ParseToken(std::string_view token) {
  KLEV_ASSIGN_OR_RETURN(auto jws, jose::ParseSigned(token));
  KLEV_ASSIGN_OR_RETURN(auto claims, jose::ParseClaims(jws.UnsafePayloadWithoutVerification()));
  if (claims.audience.empty()) return base::New("aud is empty");
  KLEV_ASSIGN_OR_RETURN(auto u, x509::URL::Parse(claims.audience.front()));
  if (u.Host.empty()) return base::New("host is empty");
  if (u.Path.empty() || u.Path == "/") return base::New("path is empty");
  // Drops the leading slash, so "/abc" becomes "abc". A bare "/" was refused above because nothing
  // would remain.
  return TokenTarget{u.Host, u.Path.substr(1)};
}

bool isDeviceUnregisteredError(const base::Error& err) {
  return acme::HasSubproblem(err, kDeviceNotFoundProblem);
}

// NOT_FOUND can also accompany an unregistered device or a login marked as hopeless; both are
// excluded, leaving the case where the token itself is unknown.
bool isUnknownTokenError(const base::Error& err) {
  return err && client::Code(err) == grpc::StatusCode::NOT_FOUND &&
         !base::Is(err, ErrLoginCannotSucceed) && !isDeviceUnregisteredError(err);
}

// Decides whether the cache may stand in: a fatal error rules it out, apart from the identity
// exception in loginContext. A null error is not fatal.
bool isFatalLoginError(const base::Error& err) {
  if (!err) return false;
  return base::Is(err, ErrLoginCannotSucceed) || isDeviceUnregisteredError(err) ||
         client::Code(err) == grpc::StatusCode::NOT_FOUND;
}

// A bad setting never stops the start: unset, unparsable and negative values all yield zero, the
// latter two with a warning.
base::Duration requestedCertDuration(const base::Context& ctx, const slog::Logger& logger) {
  getenv::Setting<base::Duration> setting("KLEV_AGENT_CERT_DURATION", base::Duration(0));
  if (setting.text().empty()) return base::Duration(0);
  auto [value, err] = setting.ValueWithError();
  if (err) {
    logger.WarnContext(ctx, "ignoring invalid KLEV_AGENT_CERT_DURATION", "error", err.Message());
    return base::Duration(0);
  }
  if (value < base::Duration(0)) {
    logger.WarnContext(ctx, "ignoring negative KLEV_AGENT_CERT_DURATION", "value", value);
    return base::Duration(0);
  }
  if (value == base::Duration(0)) return value;
  logger.InfoContext(ctx, "requesting control-plane certificate duration", "value", value);
  return value;
}

// Returns null when there is nothing to boot from, and the caller then reports its own error. An
// empty path means no cache is configured and logs nothing.
config::ConfigurationPtr cachedConfiguration(const base::Context& ctx, const slog::Logger& logger,
                                             const std::string& path, const base::Error& loginErr) {
  if (path.empty()) return nullptr;
  auto cached = config::ReadCache(path);
  if (!cached.ok()) {
    if (base::Is(cached.error(), base::ErrNotExist)) {
      logger.WarnContext(ctx, "control plane is unreachable and no configuration is cached",
                         logware::Error(loginErr));
    } else {
      // Logs the read error instead of the login error, which the caller returns anyway.
      logger.ErrorContext(ctx, "control plane is unreachable and the cached configuration cannot be used",
                          "file", path, logware::Error(cached.error()));
    }
    return nullptr;
  }
  logger.WarnContext(ctx, "control plane is unreachable; continuing with the cached configuration",
                     "file", path, logware::Error(loginErr));
  return *cached;
}

// Stops at the first failure, so authorities later in the list are not attempted.
base::Error bootstrapAuthorities(
    const base::Context& ctx,
    const google::protobuf::RepeatedPtrField<corvane::CertificateAuthority>& authorities) {
  for (const auto& ca : authorities)
    if (auto err = klevca::Bootstrap(ctx, ca.url(), ca.fingerprint())) return err;
  return nullptr;
}

// A configuration file takes precedence: when one is set, the token settings are not used and no
// login is made.
base::Result<base::Context> Context(const base::Context& ctx, const slog::Logger& logger,
                                    const environment::Environment* env, const Config& cfg) {
  if (cfg.ConfigFile.empty() && cfg.Token.empty() && cfg.TokenFile.empty() && !cfg.TokenGenerator)
    return base::New("flags --config, --token, or --token-file are required");
  base::Context out;
  if (!cfg.ConfigFile.empty()) {
    KLEV_ASSIGN_OR_RETURN(auto conf, config::Load(cfg.ConfigFile));
    out = config::NewContext(ctx, std::move(conf));
  } else {
    KLEV_ASSIGN_OR_RETURN(out, loginContext(ctx, logger, env, cfg));
  }
  // The unit-reload helper connects when it first needs the bus.
  out = dbus::NewContext(out, std::make_shared<dbus::SystemBus>());
  // Both branches above have put a configuration into the context.
  auto conf = config::FromContext(out);
  if (auto err = bootstrapAuthorities(out, conf->certificate_authorities())) {
    // Failure is tolerated only while a login is pending. A start that logged in but uses the
    // cached configuration still fails here.
    if (!PendingLoginFromContext(out)) return err;
    logger.WarnContext(out,
                       "could not bootstrap every certificate authority while offline; continuing "
                       "with the roots already on disk",
                       logware::Error(err));
  }
  return acme::WithContacts(out, cfg.Contacts);
}

}  // namespace klev::agent
