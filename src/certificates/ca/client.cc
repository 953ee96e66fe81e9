/*
 * Turns a list of options into a transport that trusts the configured roots, then sends the CA's
 * requests over it and decodes the replies. Options run in order on one ClientOptions, which
 * GetTransport turns into the transport. Root, sign, SSH sign and provisioner requests pass
 * through Send, which adds headers, a deadline and at most one retry; renewal goes directly over
 * the transport its caller supplies. The options are kept in the client because a retry replays
 * them to build a new transport. Requests can replace the client's transport while they run, so
 * one client must not serve concurrent calls.
 */
#include "certificates/ca/client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "base/demangle.h"
#include "base/file.h"
#include "base/format.h"
#include "base/pathclean.h"
#include "base/percent.h"
#include "certificates/authority/provisioner/kinds.h"
#include "certificates/ca/identity/identity.h"
#include "certificates/ca/transport_internal.h"
#include "certificates/errs/errors.h"
#include "cli-utils/klev/klev.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/randutil/randutil.h"
#include "crypto/x509/url.h"

namespace klev::ca {
namespace {

using httpware::TransportPtr;
using Json = nlohmann::ordered_json;

// UserAgent returns a copy made under this lock, so no caller keeps a reference that SetUserAgent
// could change.
std::mutex settings_mutex;
std::string user_agent = "klev-http-client/1.0";  // guarded by settings_mutex

// Each trust option calls this before storing its value, so the second trust source in one option
// list fails instead of overriding the first. For example, WithRootFile followed by WithCABundle
// fails on the second, because rootFilename is already set.
base::Error CheckTransport(const ClientOptions& o) {
  if (o.transport || !o.rootFilename.empty() || !o.rootSHA256.empty() || !o.rootBundle.empty())
    return base::New("multiple transport methods have been configured");
  return {};
}

// A null pool is accepted and leaves root_cas unset; GetTransport uses that when a platform
// transport has no TLS configuration of its own.
std::shared_ptr<tlsutil::Config> TLSConfigWithRoots(std::shared_ptr<const tlsutil::CertPool> pool) {
  auto config = std::make_shared<tlsutil::Config>();
  config->min_version = tlsutil::kVersionTLS12;
  config->root_cas = std::move(pool);
  return config;
}

base::Result<TransportPtr> TransportFromFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return base::Errorf("error reading %s: %w", path, data.error());
  auto pool = std::make_shared<tlsutil::CertPool>();
  if (!pool->AppendCertsFromPEM(*data))
    return base::Errorf("error parsing %s: no certificates found", path);
  return TransportPtr(NewDefaultTransport(TLSConfigWithRoots(pool)));
}

// The default identity's certificate, when a valid one is configured.
void ApplyDefaultIdentity(ClientOptions& o) {
  // Every failure here is silent: with no loadable, valid identity the client goes on without a
  // client certificate. The two fields are set together or not at all, and GetTransport tests only
  // the certificate.
  auto id = identity::LoadDefaultIdentity();
  if (!id.ok() || id->Validate()) return;
  auto cert = id->TLSCertificate();
  if (!cert.ok() || !*cert) return;
  o.certificate = *cert;
  o.getClientCertificate = id->GetClientCertificateFunc();
}

// A reply of 400 or more as the CA's error.
base::Error ReadError(const httpware::Response& resp) {
  // The error is filled while still mutable and only then shared as const. If the body does not
  // decode, the caller gets the decoding error instead, without the request id.
  auto err = std::make_shared<errs::Error>();
  if (auto decode = err->UnmarshalJSON(resp.body))
    return base::Errorf("failed decoding CA error response: %w", decode);
  auto it = resp.headers.find("X-Request-Id");
  if (it != resp.headers.end() && !it->second.empty()) err->RequestID = it->second.front();
  return base::Error(std::shared_ptr<const base::ErrorValue>(std::move(err)));
}

base::Error ClientError(const std::string& method, const std::string& url, const base::Error& err) {
  return base::Errorf("client %s %s failed: %w", method, url, err);
}

}  // namespace

// --- settings ------------------------------------------------------------

void SetUserAgent(std::string ua) {
  std::lock_guard lock(settings_mutex);
  user_agent = std::move(ua);
}

std::string UserAgent() {
  std::lock_guard lock(settings_mutex);
  return user_agent;
}

// --- options -------------------------------------------------------------

ClientOption WithRootFile(std::string path) {
  return [path = std::move(path)](ClientOptions& o) -> base::Error {
    KLEV_TRY(CheckTransport(o));
    o.rootFilename = path;
    return {};
  };
}

ClientOption WithRootSHA256(std::string fingerprint) {
  return [fp = std::move(fingerprint)](ClientOptions& o) -> base::Error {
    KLEV_TRY(CheckTransport(o));
    o.rootSHA256 = fp;
    return {};
  };
}

std::string NormalizeFingerprint(std::string_view fingerprint) {
  std::string out;
  // The cast to unsigned char matters because tolower is undefined for negative values. "AB-CD"
  // becomes "abcd"; characters other than dashes are kept, so a malformed fingerprint is not
  // rejected here.
  for (char c : fingerprint)
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string RootFingerprint(std::span<const uint8_t> der) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), sum);
  return fingerprint::Fingerprint(sum, fingerprint::Encoding::kHexFingerprint);
}

ClientOption WithCABundle(std::string pem) {
  return [pem = std::move(pem)](ClientOptions& o) -> base::Error {
    KLEV_TRY(CheckTransport(o));
    o.rootBundle = pem;
    return {};
  };
}

ClientOption WithInsecure() {
  return [](ClientOptions& o) -> base::Error {
    auto tls = std::make_shared<tlsutil::Config>();
    tls->min_version = tlsutil::kVersionTLS12;
    httpware::TransportOptions options = internal::DefaultTransportOptions(std::move(tls));
    // The root is not known yet when it is being fetched, so the server's chain cannot be
    // verified. Since the result is stored in o.transport, a trust option later in the same list
    // is refused by CheckTransport.
    options.insecure_skip_verify = true;
    o.transport = std::make_shared<PlatformTransport>(std::move(options));
    return {};
  };
}

ClientOption WithTransport(TransportPtr transport) {
  return [t = std::move(transport)](ClientOptions& o) -> base::Error {
    KLEV_TRY(CheckTransport(o));
    o.transport = t;
    return {};
  };
}

ClientOption WithTransportDecorator(TransportDecorator decorator) {
  return [d = std::move(decorator)](ClientOptions& o) -> base::Error {
    o.transportDecorator = d;
    return {};
  };
}

ClientOption WithRetryFunc(RetryFunc fn) {
  return [fn = std::move(fn)](ClientOptions& o) -> base::Error {
    o.retryFunc = fn;
    return {};
  };
}

ProvisionerOption WithProvisionerCursor(std::string cursor) {
  return [c = std::move(cursor)](ProvisionerOptions& o) -> base::Error {
    o.Cursor = c;
    return {};
  };
}

ProvisionerOption WithProvisionerLimit(int limit) {
  return [limit](ProvisionerOptions& o) -> base::Error {
    o.Limit = limit;
    return {};
  };
}

// --- transports ----------------------------------------------------------

PlatformTransport::PlatformTransport(httpware::TransportOptions options)
    : options_(std::move(options)), curl_(httpware::NewTransport(options_)) {}

base::Result<httpware::Response> PlatformTransport::RoundTrip(const httpware::Request& req) {
  return curl_->RoundTrip(req);
}

std::shared_ptr<PlatformTransport> PlatformTransport::WithTLS(
    std::shared_ptr<const tlsutil::Config> tls) const {
  // Works on a copy, so this transport keeps its own TLS settings. Everything else carries over,
  // including insecure_skip_verify, so adding a client certificate does not change whether the
  // server is verified.
  httpware::TransportOptions options = options_;
  options.tls = std::move(tls);
  return std::make_shared<PlatformTransport>(std::move(options));
}

std::shared_ptr<PlatformTransport> NewDefaultTransport(std::shared_ptr<const tlsutil::Config> tls) {
  return std::make_shared<PlatformTransport>(internal::DefaultTransportOptions(std::move(tls)));
}

// --- endpoint ------------------------------------------------------------

// A bare "host:port" or "host/path" names an https endpoint: the URL parser
// would read that host as a scheme, so "https://" goes in front of it first.
base::Result<std::string> ParseEndpoint(const std::string& endpoint) {
  auto u = x509::URL::Parse(endpoint.find("://") == std::string::npos ? "https://" + endpoint
                                                                      : endpoint);
  if (!u.ok()) {
    // The reason without the parser's own repetition of the text.
    auto causes = u.error().Unwrap();
    return base::Errorf("error parsing endpoint '%s': %w", endpoint,
                        causes.empty() ? u.error() : causes.front());
  }
  if (u->Host.empty())
    return base::Errorf("error parsing endpoint: url '%s' is not valid", endpoint);
  // Only scheme and host survive, so the request methods can append paths such as "/sign"
  // directly.
  return u->Scheme + "://" + u->Host;
}

// --- client --------------------------------------------------------------

namespace {

// Declared ahead because Client::New and GetTransport call each other: pinning a root by
// fingerprint needs a temporary client.
base::Result<TransportPtr> GetTransport(ClientOptions& o, const std::string& endpoint);

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(const std::string& endpoint,
                                                  std::vector<ClientOption> options) {
  KLEV_ASSIGN_OR_RETURN(auto parsed, ParseEndpoint(endpoint));
  ClientOptions o;
  // The identity is applied before the caller's options, so an option sees its values and can
  // replace them.
  ApplyDefaultIdentity(o);
  for (const auto& opt : options) KLEV_TRY(opt(o));
  KLEV_ASSIGN_OR_RETURN(auto transport, GetTransport(o, endpoint));
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Client> c(new Client());
  c->endpoint_ = parsed;
  c->given_endpoint_ = endpoint;
  c->transport_ = std::move(transport);
  c->retryFunc_ = o.retryFunc;
  c->timeout_ = o.timeout;
  // Moved last, after the loop above has used the options; RetryOnError runs them again later.
  c->opts_ = std::move(options);
  return c;
}

namespace {

// The trust sources are tried in turn and a later one replaces the transport of an earlier one.
// The client certificate is added after that, and the decorator comes last, so it wraps the
// finished transport.
base::Result<TransportPtr> GetTransport(ClientOptions& o, const std::string& endpoint) {
  TransportPtr tr = o.transport;
  if (!o.rootFilename.empty()) {
    KLEV_ASSIGN_OR_RETURN(tr, TransportFromFile(o.rootFilename));
  }
  if (!o.rootSHA256.empty()) {
    // The temporary client carries only WithInsecure, so its own GetTransport call finds no
    // rootSHA256 and the recursion ends after one level.
    KLEV_ASSIGN_OR_RETURN(auto root_client, Client::New(endpoint, {WithInsecure()}));
    KLEV_ASSIGN_OR_RETURN(auto root, root_client->RootWithContext(base::Background(), o.rootSHA256));
    // RootPEM can be dereferenced because RootWithContext returns an error when it is absent. The
    // bytes parsed here are the ones whose hash was compared, and they become the only root in the
    // pool.
    KLEV_ASSIGN_OR_RETURN(auto x, tlsutil::ParseCertificateDER(root.RootPEM->Raw));
    auto pool = std::make_shared<tlsutil::CertPool>();
    pool->AddCert(std::move(x));
    tr = NewDefaultTransport(TLSConfigWithRoots(pool));
  }
  if (!o.rootBundle.empty()) {
    auto pool = std::make_shared<tlsutil::CertPool>();
    if (!pool->AppendCertsFromPEM(o.rootBundle))
      return base::New("error parsing ca bundle: no certificates found");
    tr = NewDefaultTransport(TLSConfigWithRoots(pool));
  }
  if (!tr) {
    // Reached only when no option supplied a transport or roots. The error_code overload of exists
    // does not throw, and a path that cannot be examined counts as absent.
    std::string root = base::JoinPath(base::JoinPath(cliutils::Path(), "certs"), "root_ca.crt");
    std::error_code ec;
    if (cliutils::Path().empty() || !std::filesystem::exists(root, ec))
      return base::New("a transport, a root cert, or a root sha256 must be used");
    KLEV_ASSIGN_OR_RETURN(tr, TransportFromFile(root));
  }
  if (o.certificate) {
    auto platform = std::dynamic_pointer_cast<PlatformTransport>(tr);
    // A client certificate can be added only to a transport whose TLS options can be read back.
    // With a default identity present, a custom type given to WithTransport therefore ends in this
    // error.
    if (!platform) {
      const auto& held = *tr;
      return base::Errorf("unsupported transport type %s", base::PointerTypeName(typeid(held)));
    }
    // The configuration is shared and const, so a copy is edited and other holders see no change.
    auto tls = platform->Options().tls
                   ? std::make_shared<tlsutil::Config>(*platform->Options().tls)
                   : TLSConfigWithRoots(nullptr);
    // A transport that already has a client certificate or a callback for one keeps it; the
    // default identity only fills the gap.
    if (tls->certificates.empty() && !tls->get_client_certificate) {
      tls->certificates = {o.certificate};
      tls->get_client_certificate = o.getClientCertificate;
    }
    tr = platform->WithTLS(tls);
  }
  if (o.transportDecorator) tr = o.transportDecorator(tr);
  return tr;
}

}  // namespace

// Returns null also when a decorator has wrapped the transport in another type, since the cast
// looks only at the outermost object.
std::shared_ptr<const tlsutil::CertPool> Client::GetRootCAs() const {
  auto platform = std::dynamic_pointer_cast<PlatformTransport>(transport_);
  if (!platform || !platform->Options().tls) return nullptr;
  return platform->Options().tls->root_cas;
}

// Returns true only when a new transport is in place. Options are replayed from scratch, so a root
// file or default identity is read again and a fingerprint's root is fetched again. If any step
// fails, transport_ stays as it was and the caller reports the original reply.
bool Client::RetryOnError(int status) {
  if (!retryFunc_ || !retryFunc_(status)) return false;
  ClientOptions o;
  ApplyDefaultIdentity(o);
  for (const auto& opt : opts_)
    if (opt(o)) return false;
  auto transport = GetTransport(o, endpoint_);
  if (!transport.ok()) return false;
  transport_ = *transport;
  return true;
}

// Do of the user-agent client: the user agent, a request id, the overall
// time-out.
base::Result<httpware::Response> Client::Send(const base::Context& ctx, const std::string& method,
                                              const std::string& path, const std::string& query,
                                              const std::string& body) {
  std::string url = endpoint_ + path + (query.empty() ? "" : "?" + query);
  // At most two sends: a retry needs attempt 0 and a true result from RetryOnError. Each one gets
  // a new request id and its own full deadline. Transport failures return at once; only replies of
  // 400 or more can be retried.
  for (int attempt = 0;; ++attempt) {
    httpware::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (method == "POST") req.headers["Content-Type"] = {"application/json"};
    req.headers["User-Agent"] = {UserAgent()};
    auto id = randutil::UUIDv4();
    req.headers["X-Request-Id"] = {id.ok() ? *id : ""};
    // A time-out of zero means no deadline is added and only the caller's context limits the
    // exchange. RootWithContext relies on this.
    auto [tctx, cancel] = timeout_.count() > 0 ? base::WithTimeout(ctx, timeout_)
                                               : base::WithCancel(ctx);
    req.ctx = tctx;
    auto resp = transport_->RoundTrip(req);
    cancel();
    if (!resp.ok()) return ClientError(method, url, resp.error());
    if (resp->status >= 400) {
      if (attempt == 0 && RetryOnError(resp->status)) continue;
      return ReadError(*resp);
    }
    return resp;
  }
}

base::Result<api::RootResponse> Client::RootWithContext(const base::Context& ctx,
                                                        const std::string& fingerprint) {
  std::string fp = NormalizeFingerprint(fingerprint);
  std::string path = "/root/" + fp;
  // A fresh transport that verifies nothing: the fingerprint decides.
  auto saved = transport_;
  // Send reads the transport and time-out from the members, so they are swapped for this one call.
  // Both must be put back before the first return below, or later requests would go out over the
  // unverified transport.
  auto saved_timeout = timeout_;
  auto tls = std::make_shared<tlsutil::Config>();
  httpware::TransportOptions options = internal::DefaultTransportOptions(tls);
  options.insecure_skip_verify = true;
  transport_ = std::make_shared<PlatformTransport>(std::move(options));
  timeout_ = std::chrono::milliseconds(0);
  auto resp = Send(ctx, "GET", path, "", "");
  transport_ = saved;
  timeout_ = saved_timeout;
  if (!resp.ok()) return resp.error();
  std::string url = endpoint_ + path;
  api::RootResponse out;
  if (auto err = out.UnmarshalJSON(resp->body))
    return errs::Wrapf(500, err, "client.Root; error reading %s", url);
  if (!out.RootPEM)
    return errs::New(500, "client.Root; error reading %s: no root certificate", url);
  // This comparison stands in for the TLS verification skipped above: a root swapped on the way
  // hashes differently and is refused. Both sides are lower-case hex without dashes, so "AB-CD"
  // style input still matches.
  if (RootFingerprint(out.RootPEM->Raw) != fp)
    return errs::New(400, "root certificate fingerprint does not match");
  return out;
}

base::Result<api::SignResponse> Client::SignWithContext(const base::Context& ctx,
                                                        const api::SignRequest& req) {
  auto body = req.MarshalJSON();
  if (!body.ok()) return errs::Wrap(500, body.error(), "client.Sign; error marshaling request");
  auto resp = Send(ctx, "POST", "/sign", "", *body);
  if (!resp.ok()) return resp.error();
  api::SignResponse out;
  if (auto err = out.UnmarshalJSON(resp->body))
    return errs::Wrapf(500, err, "client.Sign; error reading %s", endpoint_ + "/sign");
  // The connection state comes from the transport, not from the JSON body, so it is copied in
  // after decoding.
  out.TLS = resp->tls;
  return out;
}

base::Result<api::SignResponse> Client::RenewWithContext(const base::Context& ctx,
                                                         TransportPtr transport) {
  std::string url = endpoint_ + "/renew";
  for (int attempt = 0;; ++attempt) {
    httpware::Request req;
    // The caller's context is passed on unchanged; the client's own time-out does not apply to
    // renewal.
    req.ctx = ctx;
    req.method = "POST";
    req.url = url;
    req.headers["Content-Type"] = {"application/json"};
    auto resp = transport->RoundTrip(req);
    if (!resp.ok()) return ClientError("POST", url, resp.error());
    if (resp->status >= 400) {
      if (attempt == 0 && RetryOnError(resp->status)) continue;
      return ReadError(*resp);
    }
    api::SignResponse out;
    if (auto err = out.UnmarshalJSON(resp->body))
      return errs::Wrapf(500, err, "client.Renew; error reading %s", url);
    out.TLS = resp->tls;
    return out;
  }
}

base::Result<api::SSHSignResponse> Client::SSHSignWithContext(const base::Context& ctx,
                                                              const api::SSHSignRequest& req) {
  auto body = req.MarshalJSON();
  if (!body.ok()) return base::Errorf("error marshaling request: %w", body.error());
  auto resp = Send(ctx, "POST", "/ssh/sign", "", *body);
  if (!resp.ok()) return resp.error();
  api::SSHSignResponse out;
  if (auto err = out.UnmarshalJSON(resp->body))
    return base::Errorf("error reading %s: %w", endpoint_ + "/ssh/sign", err);
  return out;
}

base::Result<api::ProvisionersResponse> Client::ProvisionersWithContext(
    const base::Context& ctx, std::vector<ProvisionerOption> options) {
  ProvisionerOptions o;
  // The first option that returns an error ends the call before anything is sent.
  for (const auto& opt : options) KLEV_TRY(opt(o));
  // Keys in sorted order.
  std::vector<std::string> parts;
  if (!o.Cursor.empty()) parts.push_back("cursor=" + base::QueryEscape(o.Cursor));
  if (!o.ID.empty()) parts.push_back("id=" + base::QueryEscape(o.ID));
  // Zero or a negative limit is left out of the query. A cursor "abc" with limit 20 gives
  // "cursor=abc&limit=20".
  if (o.Limit > 0) parts.push_back("limit=" + std::to_string(o.Limit));
  if (!o.Name.empty()) parts.push_back("name=" + base::QueryEscape(o.Name));
  std::string query;
  for (const auto& p : parts) query += (query.empty() ? "" : "&") + p;
  auto resp = Send(ctx, "GET", "/provisioners", query, "");
  if (!resp.ok()) return resp.error();
  std::string url = endpoint_ + "/provisioners" + (query.empty() ? "" : "?" + query);
  // Without its kind's record a listed provisioner could not be read.
  static std::once_flag kinds;
  // The flag is shared by every client in the process: registration runs once, and a concurrent
  // caller waits for it to finish before decoding.
  std::call_once(kinds, provisioner::RegisterKinds);
  api::ProvisionersResponse out;
  if (auto err = out.UnmarshalJSON(resp->body))
    return base::Errorf("error reading %s: %w", url, err);
  return out;
}

base::Result<identity::RenewReply> IdentityRenewer::Renew(TransportPtr transport) {
  KLEV_ASSIGN_OR_RETURN(auto resp, client_.RenewWithContext(ctx_, std::move(transport)));
  identity::RenewReply out;
  // The wrapper's own PEM text; "" for an absent certificate.
  auto pem = [](const api::Certificate& c) {
    api::JSON j = c.MarshalJSON();
    return j.is_string() ? j.get<std::string>() : std::string();
  };
  out.Certificate = pem(resp.ServerPEM);
  out.CA = pem(resp.CaPEM);
  // The chain is optional; when it is absent CertChain stays empty, otherwise the reply's order is
  // kept.
  if (resp.CertChainPEM)
    for (const auto& c : *resp.CertChainPEM) out.CertChain.push_back(pem(c));
  return out;
}

}  // namespace klev::ca
