// The provisioner options (the "options" member of every provisioner's
// JSON): X.509 and SSH templates with their name policies, webhooks and
// the ACME kind's Wire options; and the X.509 template option built from
// them.
//
//   KLEV_ASSIGN_OR_RETURN(auto certOpts, provisioner::CustomTemplateOptions(
//       options, &data, std::string(x509util::DefaultLeafTemplate)));
//   auto templateOptions = certOpts->Options(signOptions);
//
// Members that come from the CA's own configuration (name policies,
// webhook secrets and credentials) are never read from or written to JSON.
//
// Thread-safety: the records are plain values, read-only once built (a
// controller upper-cases webhook kinds while it is made). The options that
// CustomTemplateOptions returns may be used from several threads: every
// use renders over its own copy of the template data.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "certificates/authority/policy/policy.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

// Basic credentials of a webhook; used only without a bearer token.
struct BasicAuth {
  base::SecretBytes Username;
  base::SecretBytes Password;
  friend bool operator==(const BasicAuth&, const BasicAuth&) = default;
};

struct Webhook {
  std::string ID;    // "id"
  std::string Name;  // "name": required
  std::string URL;   // "url": a template that renders to an https URL
  std::string Kind;  // "kind": a Webhook.Kind name other than NO_KIND
  bool DisableTLSClientAuth = false;  // "disableTLSClientAuth", omitted when false
  std::string CertType;               // "certType": "", "ALL", "X509" or "SSH"
  // From the CA's configuration store, never in JSON, logs or error
  // texts; wiped when the record goes.
  base::SecretBytes Secret;  // standard base64 of the signing key
  base::SecretBytes BearerToken;
  provisioner::BasicAuth BasicAuth;

  // Checks the record and upper-cases Kind in place. The URL is checked as
  // written, before it is rendered.
  base::Error Validate();
  friend bool operator==(const Webhook&, const Webhook&) = default;
};

struct X509Options {
  std::string Template;      // "template": inline, or base64 of one
  std::string TemplateFile;  // "templateFile"
  std::string TemplateData;  // "templateData": raw JSON text
  // From the CA's configuration, never in JSON.
  std::optional<authpolicy::X509NameOptions> AllowedNames;
  std::optional<authpolicy::X509NameOptions> DeniedNames;
  bool AllowWildcardNames = false;

  bool HasTemplate() const { return !Template.empty() || !TemplateFile.empty(); }
  friend bool operator==(const X509Options&, const X509Options&) = default;
};
// The reads of possibly absent X.509 options.
bool HasTemplate(const X509Options* o);
// True when the options are absent.
bool AreWildcardNamesAllowed(const X509Options* o);
const authpolicy::X509NameOptions* GetAllowedNameOptions(const X509Options* o);
const authpolicy::X509NameOptions* GetDeniedNameOptions(const X509Options* o);

struct SSHOptions {
  std::string Template;      // "template"
  std::string TemplateFile;  // "templateFile"
  std::string TemplateData;  // "templateData": raw JSON text
  // From the CA's configuration, never in JSON.
  std::optional<authpolicy::SSHUserCertificateOptions> User;
  std::optional<authpolicy::SSHHostCertificateOptions> Host;

  bool HasTemplate() const { return !Template.empty() || !TemplateFile.empty(); }
  friend bool operator==(const SSHOptions&, const SSHOptions&) = default;
};
bool HasTemplate(const SSHOptions* o);
// The allowed or denied names of the user or host part; none when the
// options or that part are absent.
const authpolicy::SSHNameOptions* GetAllowedUserNameOptions(const SSHOptions* o);
const authpolicy::SSHNameOptions* GetDeniedUserNameOptions(const SSHOptions* o);
const authpolicy::SSHNameOptions* GetAllowedHostNameOptions(const SSHOptions* o);
const authpolicy::SSHNameOptions* GetDeniedHostNameOptions(const SSHOptions* o);

// The policy-builder views of the options; they read through the pointer,
// which may be null, and must not outlive the options.
class X509PolicyOptions final : public authpolicy::X509PolicyOptionsInterface {
 public:
  explicit X509PolicyOptions(const X509Options* o) : o_(o) {}
  bool AreWildcardNamesAllowed() const override { return provisioner::AreWildcardNamesAllowed(o_); }
  const authpolicy::X509NameOptions* GetAllowedNameOptions() const override {
    return provisioner::GetAllowedNameOptions(o_);
  }
  const authpolicy::X509NameOptions* GetDeniedNameOptions() const override {
    return provisioner::GetDeniedNameOptions(o_);
  }

 private:
  const X509Options* o_;
};
class SSHPolicyOptions final : public authpolicy::SSHPolicyOptionsInterface {
 public:
  explicit SSHPolicyOptions(const SSHOptions* o) : o_(o) {}
  const authpolicy::SSHNameOptions* GetAllowedHostNameOptions() const override {
    return provisioner::GetAllowedHostNameOptions(o_);
  }
  const authpolicy::SSHNameOptions* GetAllowedUserNameOptions() const override {
    return provisioner::GetAllowedUserNameOptions(o_);
  }
  const authpolicy::SSHNameOptions* GetDeniedHostNameOptions() const override {
    return provisioner::GetDeniedHostNameOptions(o_);
  }
  const authpolicy::SSHNameOptions* GetDeniedUserNameOptions() const override {
    return provisioner::GetDeniedUserNameOptions(o_);
  }

 private:
  const SSHOptions* o_;
};

// The Wire options of the ACME kind, kept as their JSON members until the
// kind's own records read them; each omitted when absent.
struct WireOptions {
  std::optional<JSON> OIDC;  // "oidc"
  std::optional<JSON> DPOP;  // "dpop"
  friend bool operator==(const WireOptions&, const WireOptions&) = default;
};

struct Options {
  std::optional<X509Options> X509;  // "x509"
  std::optional<SSHOptions> SSH;    // "ssh"
  // "webhooks"; shared with the controller, which upper-cases their kinds.
  std::vector<std::shared_ptr<Webhook>> Webhooks;
  std::optional<WireOptions> Wire;  // "wire"
};
// The members of possibly absent options.
const X509Options* GetX509Options(const Options* o);
const SSHOptions* GetSSHOptions(const Options* o);
std::vector<std::shared_ptr<Webhook>> GetWebhooks(const Options* o);
// "no options available", "no Wire options available".
base::Result<const WireOptions*> GetWireOptions(const Options* o);

// JSON: members omitted when empty as the records say; keys match without
// regard to letter case when read; null leaves a member as it is.
base::Result<JSON> MarshalJSON(const Options& o);
base::Result<JSON> MarshalJSON(const X509Options& o);
base::Result<JSON> MarshalJSON(const SSHOptions& o);
JSON MarshalJSON(const Webhook& w);
JSON MarshalJSON(const WireOptions& w);
base::Error UnmarshalJSON(const JSON& j, Options& o);
base::Error UnmarshalJSON(const JSON& j, X509Options& o);
base::Error UnmarshalJSON(const JSON& j, SSHOptions& o);
base::Error UnmarshalJSON(const JSON& j, Webhook& w);
base::Error UnmarshalJSON(const JSON& j, WireOptions& w);

// A CertificateOptions over a function.
class certificateOptionsFunc final : public CertificateOptions {
 public:
  using Func = std::function<std::vector<x509util::Option>(const SignOptions&)>;
  explicit certificateOptionsFunc(Func f) : f_(std::move(f)) {}
  std::vector<x509util::Option> Options(const SignOptions& so) const override { return f_(so); }

 private:
  Func f_;
};

// The X.509 template option of a provisioner: its own template (inline,
// base64 or a file below the tool's base directory) over the given data
// merged with its template data, or the default template.
base::Result<std::shared_ptr<CertificateOptions>> CustomTemplateOptions(
    const Options* o, const x509util::TemplateData* data, std::string defaultTemplate);

// The claims of a compact JWS whose signature the caller has verified
// already; the signature is not checked again.
base::Result<std::map<std::string, JSON>> unsafeParseSigned(std::string_view token);

}  // namespace klev::provisioner
