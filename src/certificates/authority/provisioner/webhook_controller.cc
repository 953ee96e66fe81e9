/*
 * Calls a signing request's webhooks and turns their answers into consent, a refusal or extra
 * template data. Enrich and Authorize both go through RunKind, which picks webhooks by kind and
 * certificate type and passes them one by one to DoWithContext. There the URL is rendered and
 * checked, the body is stamped and encoded, and the signed request is posted. The template data is
 * the shared state: Enrich stores answers in it and URL templates read it, so an authorizing URL
 * that uses such an answer needs Enrich to have run first.
 */
#include "certificates/authority/provisioner/webhook_controller.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/templates/templates.h"
#include "crypto/x509/url.h"
#include "text/texttemplate/template.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::provisioner {

namespace {

// Keeps the options beside the transport built from them, because DoWithContext asks for them
// through TransportProvider when it needs a variant of this client.
class WebhookClient final : public HTTPClient, public TransportProvider {
 public:
  WebhookClient(httpware::TransportOptions options, const WrapTransportFunc& wrap)
      : options_(std::move(options)) {
    // Reads the member, not the parameter, which has already been moved from. An empty wrap leaves
    // the plain transport in place.
    transport_ = httpware::NewTransport(options_);
    if (wrap) transport_ = wrap(transport_);
  }
  base::Result<httpware::Response> Do(const httpware::Request& req) override {
    return transport_->RoundTrip(req);
  }
  base::Result<httpware::Response> Get(const base::Context& ctx, const std::string& url) override {
    httpware::Request req;
    req.ctx = ctx;
    req.url = url;
    return transport_->RoundTrip(req);
  }
  httpware::TransportOptions Transport() const override {
    httpware::TransportOptions copy = options_;
    // The options hold the TLS settings by shared pointer, so the settings are cloned too;
    // otherwise a caller editing its copy would change those of this client.
    if (copy.tls) copy.tls = std::make_shared<tlsutil::Config>(*copy.tls);
    return copy;
  }

 private:
  httpware::TransportOptions options_;
  httpware::TransportPtr transport_;
};

// The rendered URL must still be an https URL without user information at
// the host and port of the template as written: requester data in the
// template may fill the path or query, never redirect the call.
base::Error CheckRenderedURL(const std::string& written, const std::string& rendered) {
  auto got = x509::URL::Parse(rendered);
  if (!got.ok() || got->Host.empty()) return base::New("webhook url is invalid after rendering");
  if (got->Scheme != "https") return base::New("webhook url must use https");
  if (!got->User.empty()) return base::New("webhook url may not contain username or password");
  // The host and port as written: the authority of the template text up
  // to its end or to the first action.
  std::string_view w = written;
  // Without "://" the authority stays empty and the check below refuses the URL.
  size_t start = w.find("://");
  std::string_view authority = start == std::string_view::npos ? "" : w.substr(start + 3);
  // Cuts at whichever comes first. For "host:8443{{ .p }}/x" the action starts at 9 and the slash
  // is at 17, so "host:8443" remains. If neither is found, the whole rest is the authority.
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.find("{{")));
  // A template with an action right after "://" has an empty written authority and is refused
  // whatever the data, so the host cannot come wholly from data.
  if (authority.empty() || authority != got->Host)
    return base::New("webhook url names another host after rendering");
  return {};
}

bool CertTypeName(int type, std::string_view& name) {
  switch (type) {
    case 1: name = "X509"; return true;
    case 2: name = "SSH"; return true;
    default: return false;
  }
}

// Runs the webhooks of one kind in list order and stops at the first failure or refusal, so later
// ones are not called.
base::Error RunKind(WebhookController& c, const base::Context& ctx, webhook::RequestBody& body,
                    std::string_view kind, bool store) {
  // The options complete the body before the first call. They run even when no webhook matches, so
  // a failing option fails the step on its own.
  for (const auto& o : c.options)
    if (o) KLEV_TRY(o(body));
  for (const auto& w : c.webhooks) {
    if (!w || w->Kind != kind || !c.isCertTypeOK(*w)) continue;
    // The limit is per webhook and spans both attempts of DoWithContext and the pause between
    // them.
    auto [call_ctx, cancel] = base::WithTimeout(ctx, kWebhookCallTimeout);
    // Fetched again for each webhook, so a URL template can use what an earlier enriching webhook
    // stored.
    texttemplate::Value data = c.TemplateData ? c.TemplateData->value() : texttemplate::Value();
    auto resp = DoWithContext(*w, call_ctx, c.client, c.wrapTransport, body, data);
    cancel();
    if (!resp.ok()) return resp.error();
    // A refusal carries the server's own error if it sent one, else a general message.
    if (!resp->Allow) {
      if (resp->Error) return resp->Error->AsError();
      return base::New("webhook server did not allow request");
    }
    if (store && c.TemplateData)
      c.TemplateData->SetWebhook(w->Name, texttemplate::FromJSON(nlohmann::json::parse(
                                              resp->Data.dump())));
  }
  return {};
}

}  // namespace

httpware::TransportOptions WebhookTransportOptions() {
  httpware::TransportOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.keep_alive = std::chrono::seconds(30);
  o.http2 = true;
  o.max_idle_connections = 100;
  o.idle_timeout = std::chrono::seconds(90);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  return o;
}

std::shared_ptr<HTTPClient> NewWebhookHTTPClient(httpware::TransportOptions options,
                                                 const WrapTransportFunc& wrap) {
  return std::make_shared<WebhookClient>(std::move(options), wrap);
}

base::Result<webhook::ResponseBody> DoWithContext(const Webhook& w, const base::Context& ctx,
                                                  const std::shared_ptr<HTTPClient>& client,
                                                  const WrapTransportFunc& wrap,
                                                  webhook::RequestBody& body,
                                                  const texttemplate::Value& data) {
  if (!client) return base::New("webhook: no HTTP client");
  KLEV_ASSIGN_OR_RETURN(auto tmpl,
                        texttemplate::Template::Parse("url", w.URL, templates::KlevFuncMap()));
  KLEV_ASSIGN_OR_RETURN(std::string url, tmpl.Execute(data));
  KLEV_TRY(CheckRenderedURL(w.URL, url));

  // Stamped and encoded once, ahead of the loop: a retry sends the same bytes, and so the same
  // signature. The caller's body keeps the new timestamp.
  body.Timestamp = std::chrono::system_clock::now();
  KLEV_ASSIGN_OR_RETURN(std::string encoded, body.MarshalJSON());

  std::shared_ptr<HTTPClient> sender = client;
  // A client certificate belongs to the transport, not to a request, so leaving it out takes a
  // separate client. A client that is no TransportProvider gets the default options, without its
  // own TLS settings.
  if (w.DisableTLSClientAuth) {
    httpware::TransportOptions o;
    if (auto* p = dynamic_cast<TransportProvider*>(client.get()))
      o = p->Transport();
    else
      o = WebhookTransportOptions();
    // Works on a copy, since another provider may hand out settings it still shares.
    auto tls = o.tls ? std::make_shared<tlsutil::Config>(*o.tls)
                     : std::make_shared<tlsutil::Config>();
    tls->certificates.clear();
    // The callback could supply a certificate even with the list empty, so both are cleared.
    tls->get_client_certificate = nullptr;
    o.tls = tls;
    sender = NewWebhookHTTPClient(std::move(o), wrap);
  }

  httpware::Response resp;
  // A second round happens after a transport failure or a status of 500 or more; other outcomes
  // leave the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    httpware::Request req;
    req.ctx = ctx;
    req.method = "POST";
    req.url = url;
    req.body = encoded;
    req.headers["Content-Type"] = {"application/json"};
    if (std::string id = requestid::FromContext(ctx); !id.empty())
      req.headers["X-Request-Id"] = {id};
    // A secret that is not base64 ends the call here, before anything is sent. The decoded buffer
    // is wiped once key holds its own copy.
    KLEV_ASSIGN_OR_RETURN(auto key_bytes, base::Base64Decode(w.Secret.view()));
    base::SecretBytes key(key_bytes);
    base::WipeMemory(key_bytes.data(), key_bytes.size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac,
              &mac_len))
      return base::New("webhook: failed computing the signature");
    // The signature covers the encoded body alone, not the headers; its 32 bytes become 64 hex
    // digits.
    req.headers["X-Kestrilon-Signature"] = {base::Hex(std::span<const uint8_t>(mac, mac_len))};
    req.headers["X-Kestrilon-Webhook-ID"] = {w.ID};
    // The bearer token wins when both kinds of credentials are set.
    if (!w.BearerToken.empty()) {
      req.headers["Authorization"] = {"Bearer " + std::string(w.BearerToken.view())};
    } else if (!w.BasicAuth.Username.empty() || !w.BasicAuth.Password.empty()) {
      // Laid out as user, colon, password: for "u" and "p" the buffer has 3 bytes, with the colon
      // at 1 and the password from 2.
      base::SecretBytes creds(w.BasicAuth.Username.size() + 1 + w.BasicAuth.Password.size());
      std::copy(w.BasicAuth.Username.span().begin(), w.BasicAuth.Username.span().end(),
                creds.data());
      creds[w.BasicAuth.Username.size()] = ':';
      std::copy(w.BasicAuth.Password.span().begin(), w.BasicAuth.Password.span().end(),
                creds.data() + w.BasicAuth.Username.size() + 1);
      req.headers["Authorization"] = {"Basic " + base::Base64Encode(creds.span())};
    }
    auto r = sender->Do(req);
    if (!r.ok()) {
      // Once the deadline has passed a retry has no time left, so that error is returned even on
      // the first attempt.
      if (attempt == 1 || base::Is(r.error(), base::DeadlineExceeded)) return r.error();
      if (auto err = ctx.Sleep(kWebhookRetryPause)) return err;
      continue;
    }
    resp = std::move(*r);
    // On the second attempt a 5xx falls through to the break, and the check below reports its
    // status.
    if (resp.status >= 500 && attempt == 0) {
      if (auto err = ctx.Sleep(kWebhookRetryPause)) return err;
      continue;
    }
    break;
  }
  if (resp.status >= 400) return base::Errorf("Webhook server responded with %d", resp.status);
  return webhook::ResponseBody::UnmarshalJSON(resp.body);
}

bool WebhookController::isCertTypeOK(const Webhook& w) const {
  // Type 0 takes in webhooks of whatever type. With type 1, a webhook marked "SSH" is compared
  // with "X509" and left out, while an empty mark or "ALL" passes.
  if (certType == 0 || w.CertType.empty() || w.CertType == "ALL") return true;
  std::string_view name;
  return CertTypeName(certType, name) && w.CertType == name;
}

base::Error WebhookController::Enrich(const base::Context& ctx, webhook::RequestBody& body) {
  return RunKind(*this, ctx, body, "ENRICHING", true);
}

base::Error WebhookController::Authorize(const base::Context& ctx, webhook::RequestBody& body) {
  return RunKind(*this, ctx, body, "AUTHORIZING", false);
}

std::shared_ptr<WebhookController> newWebhookController(
    const Controller& c, std::shared_ptr<x509util::TemplateData> data, int cert_type,
    std::vector<webhook::RequestBodyOption> options) {
  auto wc = std::make_shared<WebhookController>();
  wc->client = c.GetWebhookClient();
  // The provisioner's own client has priority; the fallback is built for this controller with the
  // same wrap function.
  if (!wc->client) wc->client = NewWebhookHTTPClient(WebhookTransportOptions(), c.GetWrapTransport());
  wc->wrapTransport = c.GetWrapTransport();
  wc->webhooks = c.GetWebhooks();
  wc->certType = cert_type;
  wc->options = std::move(options);
  wc->TemplateData = std::move(data);
  return wc;
}

}  // namespace klev::provisioner
