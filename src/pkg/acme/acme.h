// The agent's ACME client (RFC 8555) for device attestation: one account
// per Client (a fresh P-256 key), orders for the identifiers a Finalizer
// names, each authorization answered by the client's solver (the
// "device-attest-01" body {"attObj": ...}), the CSR checked against the
// order's identifiers before finalizing, and the issued chain with its
// alternates. It talks to "<CA URL>/acme/<provisioner>/directory" through
// the CA host's HTTP client (the CA's root alone) with the CA client's
// user agent.
//
//   auto s = std::make_shared<solver::DeviceAttestation>(attester, opts);
//   KLEV_ASSIGN_OR_RETURN(auto c, acme::New(ctx, s, {acme::WithProvisioner("acme")}));
//   KLEV_ASSIGN_OR_RETURN(auto chain, c->Sign(ctx, finalizer));
//
// Every wait (polling, Retry-After) ends with the caller's context, and an
// order gives up once its waits would pass its own expiry or the client's
// wait limit (kOrderWaitLimit), whichever comes first. A
// Client runs one order per Sign call; Sign calls on one Client are
// serialised by its own lock. The account key and nonces never reach a
// log line or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "pkg/acme/solver/solver.h"
#include "pkg/klev/klev.h"

namespace klev::acme {

// An order's identifier: "permanent-identifier", "dns", "ip",
// "hardware-module".
struct Identifier {
  std::string Type;
  std::string Value;
  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend auto operator<=>(const Identifier&, const Identifier&) = default;
};

// An error answer's problem document (RFC 8555, 6.7). The text names the
// type and detail only; the subproblems are kept for callers that tell
// causes apart by their types.
class Problem final : public base::ErrorValue {
 public:
  struct Subproblem {
    std::string Type;
    std::string Detail;
  };
  int Status = 0;
  std::string Type;
  std::string Detail;
  std::vector<Subproblem> Subproblems;
  std::string Message() const override;
};

// Whether a problem in err's chain lists a subproblem of exactly this
// type; the problems' own types do not count.
bool HasSubproblem(const base::Error& err, std::string_view type);

// What an order is for and the request that finalizes it.
class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual base::Result<x509::CertificateRequest> CSR(const base::Context& ctx) = 0;
  virtual std::vector<Identifier> Identifiers() = 0;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // The issued certificates, leaf first.
  virtual base::Result<std::vector<x509::Certificate>> Sign(const base::Context& ctx,
                                                            Finalizer& finalizer) = 0;
};

// How long one order may wait on the CA (polls and Retry-After pauses
// together) when its own expiry is later or unknown.
inline constexpr std::chrono::minutes kOrderWaitLimit{5};
// The most rel="alternate" chains of a certificate answer that are fetched
// and kept; further links are ignored.
inline constexpr size_t kMaxAlternateChains = 3;

struct clientOptions {
  std::string caURL;
  std::string provisioner;
  std::chrono::nanoseconds waitLimit = kOrderWaitLimit;
};
using Option = std::function<void(clientOptions&)>;
Option WithCAURL(std::string url);
Option WithProvisioner(std::string name);
// A wait limit other than kOrderWaitLimit.
Option WithWaitLimit(std::chrono::nanoseconds limit);

// The context key of the account's contact list.
inline constexpr base::ContextKey<std::vector<std::string>> contactsKey{"acme-contacts"};
base::Context WithContacts(const base::Context& ctx, std::vector<std::string> contacts);

// The identifiers a request names: DNS names, IP addresses,
// permanentIdentifier and hardwareModuleName SANs.
base::Result<std::vector<Identifier>> csrIdentifiers(const x509::CertificateRequest& csr);

// The "CERTIFICATE" blocks without headers of a PEM text, parsed; other
// blocks are skipped.
base::Result<std::vector<x509::Certificate>> parseChain(std::string_view pem);

// The wait a Retry-After header asks for, in seconds: at least the
// default poll interval (1 s), at most 60 s.
std::chrono::seconds retryAfter(const std::string& value);

// The directory URL: the CA URL with "acme", the provisioner and
// "directory" joined to its path.
base::Result<std::string> directoryURL(const std::string& caURL, const std::string& provisioner);

class Client final : public Signer {
 public:
  struct Account {
    std::string status;
    std::vector<std::string> contacts;
    bool termsOfServiceAgreed = false;
    std::string location;
    std::shared_ptr<keys::Signer> key;
  };

  Client(klevca::HTTPClient http, std::string directory, std::shared_ptr<solver::Solver> solver,
         std::chrono::nanoseconds waitLimit = kOrderWaitLimit);

  base::Result<std::vector<x509::Certificate>> Sign(const base::Context& ctx,
                                                    Finalizer& finalizer) override;
  const std::string& Thumbprint() const { return thumbprint_; }
  const Account& account() const { return account_; }

  // Account creation (New calls it once).
  base::Error newAccount(const base::Context& ctx, const std::vector<std::string>& contacts);

 private:
  struct Reply {
    int status = 0;
    httpware::Headers headers;
    std::string body;
    nlohmann::json json;
    std::string Header(const std::string& name) const;
  };
  base::Error fetchDirectory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);
  // A JWS-signed POST; a null payload is POST-as-GET. One retry on
  // badNonce.
  base::Result<Reply> post(const base::Context& ctx, const std::string& url,
                           const std::optional<nlohmann::json>& payload, bool withJWK = false);
  base::Result<Reply> postOnce(const base::Context& ctx, const std::string& url,
                               const std::optional<nlohmann::json>& payload, bool withJWK);
  base::Result<Reply> send(const base::Context& ctx, const std::string& method,
                           const std::string& url, const std::string& body);
  // The end of one order's waits: its start plus the wait limit, or the
  // order's expiry when that comes first.
  struct Deadline {
    std::chrono::steady_clock::time_point start, end;
  };
  static Deadline orderDeadline(const nlohmann::json& order, std::chrono::nanoseconds limit);
  // POST-as-GET until the object's status is not one of pending; gives up
  // when the next pause would pass the deadline, and ends with ctx.
  base::Result<nlohmann::json> poll(const base::Context& ctx, const std::string& url,
                                    const std::vector<std::string>& pending,
                                    const Deadline& deadline, std::string_view what);
  // A Retry-After pause within the deadline.
  base::Error pause(const base::Context& ctx, std::chrono::seconds wait, const Deadline& deadline,
                    std::string_view what, std::string_view status);
  base::Error authorize(const base::Context& ctx, const std::string& authzURL,
                        const Deadline& deadline);

  klevca::HTTPClient http_;
  std::string directoryURL_;
  std::shared_ptr<solver::Solver> solver_;
  std::string userAgent_;
  std::chrono::nanoseconds waitLimit_;

  std::mutex mu_;  // one order at a time; guards the fields below
  nlohmann::json directory_;
  std::vector<std::string> nonces_;
  Account account_;
  std::string thumbprint_;
};

// A client with a new account on the CA of the options, else of the
// configuration the context carries (the agent's authority and
// provisioner).
base::Result<std::shared_ptr<Client>> New(const base::Context& ctx,
                                          std::shared_ptr<solver::Solver> solver,
                                          const std::vector<Option>& opts = {});

}  // namespace klev::acme
