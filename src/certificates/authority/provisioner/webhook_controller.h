// Webhook calls of a provisioner: one call with its signed body, retry and
// authentication (DoWithContext), and the controller that runs the
// enriching and authorizing webhooks of one signing request.
//
// Thread-safety: DoWithContext is safe from any thread. A WebhookController
// serves one signing request; Enrich changes its template data.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/webhook/webhook.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

inline constexpr std::chrono::seconds kWebhookCallTimeout{10};
inline constexpr std::chrono::seconds kWebhookRetryPause{1};

// The certificate types a webhook controller serves.
inline constexpr int kWebhookAll = 0, kWebhookX509 = 1, kWebhookSSH = 2;

// A client that hands out the options of its transport, for a call that
// builds a transport of its own from them (the caller's copy).
class TransportProvider {
 public:
  virtual ~TransportProvider() = default;
  virtual httpware::TransportOptions Transport() const = 0;
};

// The transport settings of webhook calls: proxies from the environment,
// connect 30 s, keep-alive 30 s, HTTP/2, 100 idle connections closed after
// 90 s, TLS handshake 10 s, 1 s for "100 Continue".
httpware::TransportOptions WebhookTransportOptions();
// An HTTP client over a transport of those options, passed through wrap;
// it is a TransportProvider.
std::shared_ptr<HTTPClient> NewWebhookHTTPClient(httpware::TransportOptions options,
                                                 const WrapTransportFunc& wrap);

// One webhook call: renders the URL template with the data (it must stay
// https, without user information, at the host and port written in the
// template), signs the body once with HMAC-SHA-256 of the decoded secret,
// and posts it at most twice (a retry after 1 s on a transport failure
// other than the deadline, or on a status of 500 or more).
base::Result<webhook::ResponseBody> DoWithContext(const Webhook& w, const base::Context& ctx,
                                                  const std::shared_ptr<HTTPClient>& client,
                                                  const WrapTransportFunc& wrap,
                                                  webhook::RequestBody& body,
                                                  const texttemplate::Value& data);

// The last sign option of a signing request: the CA runs its enriching
// webhooks before rendering and its authorizing ones before signing.
class WebhookController : public SignOption {
 public:
  std::shared_ptr<HTTPClient> client;
  WrapTransportFunc wrapTransport;
  std::vector<std::shared_ptr<Webhook>> webhooks;
  int certType = 0;  // 0 all, 1 X.509, 2 SSH
  std::vector<webhook::RequestBodyOption> options;
  std::shared_ptr<x509util::TemplateData> TemplateData;  // may be absent

  // Whether a webhook takes part for this controller's certificate type.
  bool isCertTypeOK(const Webhook& w) const;
  // The enriching webhooks in order; each allowed answer's data goes into
  // the template data under the webhook's name.
  base::Error Enrich(const base::Context& ctx, webhook::RequestBody& body);
  // The authorizing webhooks in order.
  base::Error Authorize(const base::Context& ctx, webhook::RequestBody& body);
};

// The controller's webhook controller for one request.
std::shared_ptr<WebhookController> newWebhookController(
    const Controller& c, std::shared_ptr<x509util::TemplateData> data, int cert_type,
    std::vector<webhook::RequestBodyOption> options = {});

}  // namespace klev::provisioner
