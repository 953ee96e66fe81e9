// The provisioner model: a provisioner is one configured way of proving to
// the CA that a requester may get a certificate (a key, an identity
// provider, a cloud instance identity, a device attestation, …).
//
// Interface is what every kind implements; Base answers the authorising
// operations that a kind does not offer. A provisioner list (the CA's
// "provisioners" JSON) is decoded into records of the registered kinds:
// the kinds are registered once at start-up by an explicit call (the kinds'
// own start-up function), never by self-registering statics, which the
// linker may drop.
//
//   provisioner::RegisterKind(provisioner::Type::JWK, [] { return std::make_shared<JWK>(); });
//   provisioner::List list;
//   KLEV_TRY(provisioner::ParseListJSON(body, list));
//
// Thread-safety: the kind registry and the package clock are safe from any
// thread (register before decoding). A provisioner record is built once and
// then only read; its Authorize operations may run from several threads
// unless a kind says otherwise. The package tables are built at start and
// read-only (do not read them from other static initialisers).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "certificates/authority/provisioner/audiences.h"
#include "certificates/authority/provisioner/claims.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/extension.h"
#include "certificates/authority/provisioner/type.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/x509.h"
#include "vistrolix/httpware/httpware.h"

namespace re2 {
class RE2;
}

namespace klev::apiv1 {
// The key-manager interface of crypto/kms/apiv1; the SCEP kind takes its
// decrypters from it.
class KeyManager;
}  // namespace klev::apiv1

namespace klev::provisioner {

// The provisioner controller built over a provisioner at Init.
class Controller;
class Interface;

// Marker interfaces of the options and validators that the authorising
// operations return; the sign options find their roles with dynamic_cast.
class SignOption {
 public:
  virtual ~SignOption() = default;
};
class SignCSROption {
 public:
  virtual ~SignCSROption() = default;
};
using SignOptionPtr = std::shared_ptr<SignOption>;

// What an identity function gives for an e-mail address.
struct Permissions {
  std::map<std::string, std::string> Extensions;       // "extensions"
  std::map<std::string, std::string> CriticalOptions;  // "criticalOptions"
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Identity {
  std::vector<std::string> Usernames;  // "usernames"
  provisioner::Permissions Permissions;  // "permissions"
  friend bool operator==(const Identity&, const Identity&) = default;
};
JSON MarshalJSON(const Identity& id);
base::Error UnmarshalJSON(const JSON& j, Identity& id);

// Requests to a provisioner's outside services (key sets, metadata,
// webhooks). Implementations are safe from several threads.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends a request; the request's context bounds it.
  virtual base::Result<httpware::Response> Do(const httpware::Request& req) = 0;
  // A GET of the URL.
  virtual base::Result<httpware::Response> Get(const base::Context& ctx,
                                               const std::string& url) = 0;
};
// An HTTPClient over a transport; none means httpware's default transport.
std::shared_ptr<HTTPClient> NewHTTPClient(httpware::TransportPtr transport = nullptr);

struct SSHKeys {
  std::vector<sshutil::PublicKey> UserKeys;
  std::vector<sshutil::PublicKey> HostKeys;
};

using GetIdentityFunc = std::function<base::Result<Identity>(
    const base::Context& ctx, const Interface& prov, const std::string& email)>;
using AuthorizeRenewFunc = std::function<base::Error(
    const base::Context& ctx, const Controller& controller, const x509::Certificate& cert)>;
using AuthorizeSSHRenewFunc = std::function<base::Error(
    const base::Context& ctx, const Controller& controller, const sshutil::SSHCertificate& cert)>;
using WrapTransportFunc = std::function<httpware::TransportPtr(httpware::TransportPtr)>;

// What Init receives. Every member but Claims and Audiences may be absent.
struct Config {
  // The global claims: every member set.
  provisioner::Claims Claims;
  provisioner::Audiences Audiences;
  std::optional<provisioner::SSHKeys> SSHKeys;
  provisioner::GetIdentityFunc GetIdentityFunc;
  provisioner::AuthorizeRenewFunc AuthorizeRenewFunc;
  provisioner::AuthorizeSSHRenewFunc AuthorizeSSHRenewFunc;
  std::shared_ptr<provisioner::HTTPClient> WebhookClient;
  std::shared_ptr<apiv1::KeyManager> SCEPKeyManager;
  std::shared_ptr<provisioner::HTTPClient> HTTPClient;
  WrapTransportFunc WrapTransport;
};

// GetEncryptedKey's results.
struct EncryptedKey {
  std::string kid;
  std::string key;
  bool ok = false;
};

// AuthorizeSSHRekey's results.
struct SSHRekey {
  sshutil::SSHCertificate certificate;
  std::vector<SignOptionPtr> options;
};

// A provisioner. The operations in the order of their names, then the
// record's own JSON form. A provisioner is also a sign option: an
// authorisation puts the authorising provisioner (or its raProvisioner) in
// the list it returns.
class Interface : public SignOption {
 public:

  virtual base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) = 0;
  virtual base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                                   const std::string& token) = 0;
  virtual base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context& ctx,
                                                                  const std::string& token) = 0;
  virtual base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                                    const std::string& token) = 0;
  virtual base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                                 const std::string& token) = 0;
  virtual EncryptedKey GetEncryptedKey() const = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetIDForToken() const = 0;
  virtual std::string GetName() const = 0;
  virtual base::Result<std::string> GetTokenID(const std::string& token) const = 0;
  virtual Type GetType() const = 0;
  virtual base::Error Init(const Config& config) = 0;

  // The kind's own JSON object ("type" and "name" among its members).
  virtual base::Result<JSON> MarshalJSON() const = 0;
  // Reads the kind's JSON object into this (empty) record.
  virtual base::Error UnmarshalJSON(const JSON& j) = 0;
};

// What every kind derives from: the seven authorising operations answer
// with a 401 CA error "provisioner.<operation> not implemented".
class Base : public Interface {
 public:
  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                           const std::string& token) override;
  base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context& ctx,
                                                          const std::string& token) override;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
};

// --- the provisioner list ----------------------------------------------

using List = std::vector<std::shared_ptr<Interface>>;

// A factory of an empty record of one kind.
using KindFactory = std::function<std::shared_ptr<Interface>()>;
// Registers (or replaces) the record of a kind.
void RegisterKind(Type type, KindFactory factory);
// Forgets every registered kind (tests).
void ResetKindsForTesting();

// Reads a JSON array of provisioners: each element's "type" (any letter
// case) picks its kind, and the element is read into a new record of that
// kind. Elements of no known kind, or without a type, are skipped; a type
// that is not a text fails the list. The result follows the input's order.
base::Error UnmarshalJSON(const JSON& j, List& list);
// The same over JSON text.
base::Error ParseListJSON(std::string_view data, List& list);
// A JSON array of each provisioner's own JSON object.
base::Result<JSON> MarshalJSON(const List& list);

// --- registration-authority provisioners -------------------------------

// Each member is left out of JSON when empty.
struct RAInfo {
  std::string AuthorityID;      // "authorityId"
  std::string EndpointID;       // "endpointId"
  std::string ProvisionerID;    // "provisionerId"
  std::string ProvisionerType;  // "provisionerType"
  std::string ProvisionerName;  // "provisionerName"
  friend bool operator==(const RAInfo&, const RAInfo&) = default;
};
JSON MarshalJSON(const RAInfo& info);
base::Error UnmarshalJSON(const JSON& j, RAInfo& info);

// A provisioner that serves a registration authority: every operation goes
// to the wrapped provisioner; RAInfo gives the authority's record.
class raProvisioner final : public Interface {
 public:
  raProvisioner(std::shared_ptr<Interface> wrapped, provisioner::RAInfo info)
      : provisioner_(std::move(wrapped)), info_(std::move(info)) {}

  const provisioner::RAInfo& RAInfo() const { return info_; }
  const std::shared_ptr<Interface>& Wrapped() const { return provisioner_; }

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                           const std::string& token) override;
  base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context& ctx,
                                                          const std::string& token) override;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  EncryptedKey GetEncryptedKey() const override;
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override;
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  Type GetType() const override;
  base::Error Init(const Config& config) override;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;

 private:
  std::shared_ptr<Interface> provisioner_;
  provisioner::RAInfo info_;
};

// --- package tables ----------------------------------------------------

// Cloud environment name to the URL (ending in a slash) of that cloud's
// resource-management endpoint: "AzurePublicCloud" and "AzureCloud",
// "AzureUSGovernmentCloud" and "AzureUSGovernment", "AzureChinaCloud",
// "AzureGermanCloud". The endpoints are the cloud settings' (cloud.h), so
// the CA side and the token builder read one table.
std::map<std::string, std::string> azureEnvironments();
// "/subscriptions/<s>/resourceGroups/<g>/providers/Microsoft.<type>/<name>"
// in any letter case; groups: subscription, resource group, resource type,
// resource name.
const re2::RE2& azureResourceIDRegexp();
// "max-age=(\d+)" of a Cache-Control header.
const re2::RE2& maxAgeRegexp();

// What GetTokenID returns to tell the CA not to record the token, so it may
// be used again while it is valid.
inline const base::Error ErrAllowTokenReuse = base::New("allow token reuse");
// The SSH certificate type of the request ("user" or "host"), as the SSH
// signing front end records it in the request's context.
inline const base::ContextKey<std::string> certTypeKey{"provisioner.certType"};

}  // namespace klev::provisioner
