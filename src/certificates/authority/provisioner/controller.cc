/*
 * Assembles the state that provisioners share and applies the default rules for identities and
 * renewals. NewController validates claims, policies and webhooks before it creates the object, so
 * a caller gets either a complete controller or the first error. Afterwards identity and renewal
 * requests go to a configured hook if there is one, else to the Default functions, while the other
 * operations are forwarded to the owning provisioner. The default renewal rules read the merged
 * claims through Claimer and the current time through Now(), which tests can replace.
 */
#include "certificates/authority/provisioner/controller.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {

namespace {

// A client over a transport that bounds a request without a deadline.
class DefaultHTTPClient final : public HTTPClient {
 public:
  explicit DefaultHTTPClient(httpware::TransportPtr t) : transport_(std::move(t)) {}

  // A request that already carries a deadline goes through untouched, even if that deadline is
  // longer than the default. Any other request gets a timeout context around the round trip.
  base::Result<httpware::Response> Do(const httpware::Request& req) override {
    if (req.ctx.Deadline()) return transport_->RoundTrip(req);
    auto [ctx, cancel] = base::WithTimeout(req.ctx, kDefaultHTTPTimeout);
    // The request is const, so the bounded context goes into a copy and the caller's request keeps
    // its own.
    httpware::Request bounded = req;
    bounded.ctx = ctx;
    auto resp = transport_->RoundTrip(bounded);
    // The result is already held in resp, so the timeout is cancelled on success and on failure
    // alike.
    cancel();
    return resp;
  }

  base::Result<httpware::Response> Get(const base::Context& ctx, const std::string& url) override {
    httpware::Request req;
    req.ctx = ctx;
    req.method = "GET";
    req.url = url;
    return Do(req);
  }

 private:
  httpware::TransportPtr transport_;
};

// The Go spelling of a provisioner record's type, as %T prints it.
std::string RecordTypeName(const provisioner::Interface& p) {
  // The class is tested before GetType() is asked, so an raProvisioner is named as such whatever
  // type it reports.
  if (dynamic_cast<const raProvisioner*>(&p) != nullptr) return "*provisioner.raProvisioner";
  std::string name = String(p.GetType());
  // A type without a name gives "*provisioner.Unknown", and a JWK one gives "*provisioner.JWK".
  return "*provisioner." + (name.empty() ? std::string("Unknown") : name);
}

base::Error RenewDisabled(const Controller& c) {
  return errs::Unauthorized("renew is disabled for provisioner '%s'", c.GetName());
}

}  // namespace

std::shared_ptr<HTTPClient> NewDefaultHTTPClient(httpware::TransportPtr transport) {
  if (!transport) transport = httpware::DefaultTransport();
  return std::make_shared<DefaultHTTPClient>(std::move(transport));
}

// Null options give a successful result that holds a null pointer, so callers must test the
// pointer as well as the result.
base::Result<std::shared_ptr<const policyEngine>> newPolicyEngine(const Options* options) {
  if (options == nullptr) return std::shared_ptr<const policyEngine>();
  auto engine = std::make_shared<policyEngine>();
  X509PolicyOptions x509(GetX509Options(options));
  SSHPolicyOptions ssh(GetSSHOptions(options));
  // The builders take no options as "no engine", so absent members pass
  // as null.
  KLEV_ASSIGN_OR_RETURN(engine->x509Policy,
                        authpolicy::NewX509PolicyEngine(options->X509 ? &x509 : nullptr));
  // The host and user engines are built from the same SSH options. Either can still come out null,
  // for example the user engine when only host names are configured.
  KLEV_ASSIGN_OR_RETURN(engine->sshHostPolicy,
                        authpolicy::NewSSHHostPolicyEngine(options->SSH ? &ssh : nullptr));
  KLEV_ASSIGN_OR_RETURN(engine->sshUserPolicy,
                        authpolicy::NewSSHUserPolicyEngine(options->SSH ? &ssh : nullptr));
  return std::shared_ptr<const policyEngine>(std::move(engine));
}

// The steps run in a fixed order, claims, then policy, then webhooks, which decides the error
// reported when several settings are bad. Webhook validation changes the shared Webhook objects,
// so a failure at a later webhook leaves the kinds of earlier ones already upper-cased.
base::Result<std::shared_ptr<Controller>> NewController(provisioner::Interface* p,
                                                        const std::optional<Claims>& claims,
                                                        Options* options, const Config& config) {
  Config copy = config;
  KLEV_ASSIGN_OR_RETURN(provisioner::Claimer claimer, NewClaimer(claims, copy.Claims));
  KLEV_TRY(claimer.Validate());
  KLEV_ASSIGN_OR_RETURN(auto policy, newPolicyEngine(options));
  for (const auto& w : GetWebhooks(options)) {
    // Null entries are skipped by validation but remain in the list that the controller stores.
    if (w) KLEV_TRY(w->Validate());
  }
  auto c = std::make_shared<Controller>();
  c->Interface = p;
  c->Audiences = std::make_shared<const provisioner::Audiences>(copy.Audiences);
  c->Claimer = std::make_shared<const provisioner::Claimer>(std::move(claimer));
  c->IdentityFunc = copy.GetIdentityFunc;
  c->AuthorizeRenewFunc = copy.AuthorizeRenewFunc;
  c->AuthorizeSSHRenewFunc = copy.AuthorizeSSHRenewFunc;
  c->policy_ = std::move(policy);
  c->httpClient_ = copy.HTTPClient;
  c->webhookClient_ = copy.WebhookClient;
  c->webhooks_ = GetWebhooks(options);
  c->wrapTransport_ = copy.WrapTransport
                          ? copy.WrapTransport
                          : WrapTransportFunc([](httpware::TransportPtr t) { return t; });
  return c;
}

// Without a configured client, each call builds a new default one; nothing is cached in the
// controller.
std::shared_ptr<HTTPClient> Controller::GetHTTPClient() const {
  return httpClient_ ? httpClient_ : NewDefaultHTTPClient();
}

base::Result<Identity> Controller::GetIdentity(const base::Context& ctx,
                                               const std::string& email) const {
  // The hook replaces the default completely, including its restriction to OIDC provisioners.
  if (IdentityFunc) return IdentityFunc(ctx, *Interface, email);
  return DefaultIdentityFunc(ctx, *Interface, email);
}

// A configured hook takes over the whole decision. The disabled-renewal claim and the validity
// window then count only if the hook checks them, which it can do by passing the controller it
// receives to DefaultAuthorizeRenew.
base::Error Controller::AuthorizeRenew(const base::Context& ctx,
                                       const x509::Certificate& cert) const {
  if (AuthorizeRenewFunc) return AuthorizeRenewFunc(ctx, *this, cert);
  return DefaultAuthorizeRenew(ctx, *this, cert);
}

base::Error Controller::AuthorizeSSHRenew(const base::Context& ctx,
                                          const sshutil::SSHCertificate& cert) const {
  if (AuthorizeSSHRenewFunc) return AuthorizeSSHRenewFunc(ctx, *this, cert);
  return DefaultAuthorizeSSHRenew(ctx, *this, cert);
}

base::Error Controller::AuthorizeRevoke(const base::Context& ctx, const std::string& token) const {
  return Interface->AuthorizeRevoke(ctx, token);
}
base::Result<SSHRekey> Controller::AuthorizeSSHRekey(const base::Context& ctx,
                                                     const std::string& token) const {
  return Interface->AuthorizeSSHRekey(ctx, token);
}
base::Error Controller::AuthorizeSSHRevoke(const base::Context& ctx,
                                           const std::string& token) const {
  return Interface->AuthorizeSSHRevoke(ctx, token);
}
base::Result<std::vector<SignOptionPtr>> Controller::AuthorizeSSHSign(
    const base::Context& ctx, const std::string& token) const {
  return Interface->AuthorizeSSHSign(ctx, token);
}
base::Result<std::vector<SignOptionPtr>> Controller::AuthorizeSign(const base::Context& ctx,
                                                                   const std::string& token) const {
  return Interface->AuthorizeSign(ctx, token);
}
EncryptedKey Controller::GetEncryptedKey() const { return Interface->GetEncryptedKey(); }
std::string Controller::GetID() const { return Interface->GetID(); }
std::string Controller::GetIDForToken() const { return Interface->GetIDForToken(); }
std::string Controller::GetName() const { return Interface->GetName(); }
base::Result<std::string> Controller::GetTokenID(const std::string& token) const {
  return Interface->GetTokenID(token);
}
Type Controller::GetType() const { return Interface->GetType(); }
base::Error Controller::Init(const Config& config) const { return Interface->Init(config); }

// --- identities ----------------------------------------------------------

std::string SanitizeSSHUserPrincipal(std::string_view email) {
  if (size_t at = email.rfind('@'); at != std::string_view::npos) email = email.substr(0, at);
  std::string out;
  out.reserve(email.size());
  for (size_t i = 0; i < email.size();) {
    auto [r, w] = base::utf8::Decode(email.substr(i));
    // A zero width still advances by one byte, which keeps the loop from running forever.
    i += w == 0 ? 1 : w;
    // Lower-casing comes before the ASCII test, so a non-ASCII letter whose lower case is ASCII is
    // kept: the Kelvin sign becomes "k". The decoder's error rune is not mapped and ends up as
    // "_".
    char32_t lower = r == base::utf8::kRuneError
                         ? r
                         : static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-')
      out += static_cast<char>(lower);
    else if (lower != '.')
      out += '_';
  }
  return out;
}

base::Result<Identity> DefaultIdentityFunc(const base::Context&, const provisioner::Interface& p,
                                           const std::string& email) {
  // An raProvisioner is refused even when it reports the OIDC type.
  if (p.GetType() != Type::OIDC || dynamic_cast<const raProvisioner*>(&p) != nullptr)
    return base::Errorf("provisioner type '%s' not supported by identity function",
                        RecordTypeName(p));
  std::vector<std::string> candidates = {SanitizeSSHUserPrincipal(email)};
  if (size_t at = email.rfind('@'); at != std::string::npos)
    candidates.push_back(email.substr(0, at));
  candidates.push_back(email);
  Identity id;
  std::set<std::string> seen;
  for (auto& name : candidates)
    if (!name.empty() && seen.insert(name).second) id.Usernames.push_back(std::move(name));
  return id;
}

// --- renewals ----------------------------------------------------------

base::Error DefaultAuthorizeRenew(const base::Context&, const Controller& c,
                                  const x509::Certificate& cert) {
  if (c.Claimer->IsDisableRenewal()) return RenewDisabled(c);
  // Dropping the fraction of a second keeps a certificate renewable throughout its last second:
  // with a not-after of 00:00:00, a clock at 00:00:00.999 still passes and 00:00:01 does not.
  const x509::Time now = x509::Time::From(Now()).Truncate();
  if (now < cert.NotBefore)
    return errs::Unauthorized("certificate is not yet valid %s vs %s", now.FormatRFC3339Nano(),
                              cert.NotBefore.FormatRFC3339Nano());
  // The claim waives only the expiry; a certificate that is not yet valid has been refused above
  // regardless. The text given to errs::New also becomes the public message, whereas
  // errs::Unauthorized shows a default one.
  if (now > cert.NotAfter && !c.Claimer->AllowRenewalAfterExpiry())
    return errs::New(401,
                     "The request lacked necessary authorization to be completed: certificate "
                     "expired on %s",
                     base::FormatTimeDefault(cert.NotAfter.ToBase()));
  return {};
}

base::Error DefaultAuthorizeSSHRenew(const base::Context&, const Controller& c,
                                     const sshutil::SSHCertificate& cert) {
  if (c.Claimer->IsDisableRenewal()) return RenewDisabled(c);
  constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
  // SSH validity times are unsigned 64-bit seconds while the clock is signed. Values above this
  // limit are handled before the cast, since 2^63 would turn negative and look like a time long
  // past.
  constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Now().time_since_epoch())
                          .count();
  // A start beyond the signed range counts as the future. The end checked next is exclusive,
  // unlike the X.509 one: a certificate whose valid_before equals now has already expired.
  if (cert.valid_after > kMaxSigned || static_cast<int64_t>(cert.valid_after) > now)
    return errs::Unauthorized("certificate is not yet valid");
  // Forever is tested before any conversion, so it never counts as expired.
  if (cert.valid_before != kForever &&
      (cert.valid_before > kMaxSigned || now >= static_cast<int64_t>(cert.valid_before)) &&
      !c.Claimer->AllowRenewalAfterExpiry())
    return errs::Unauthorized("certificate has expired");
  return {};
}

}  // namespace klev::provisioner
