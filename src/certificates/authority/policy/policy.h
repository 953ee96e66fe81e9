// The policy builders: a provisioner's name options (an allow set and a
// deny set per certificate kind, and the wildcard switch) turned into the
// name-constraint engines of certificates/policy: one for X.509
// certificates, one for SSH host and one for SSH user certificates. A kind
// without names gets no engine, which callers read as "no name policy".
//
//   KLEV_ASSIGN_OR_RETURN(auto x509, authpolicy::NewX509PolicyEngine(&options.X509));
//   if (x509) KLEV_TRY(x509->IsX509CertificateRequestAllowed(csr));
//
// Thread-safety: the builders keep no state; the engines are immutable and
// may be shared between threads. The records are plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/policy/engine.h"
#include "crypto/x509util/json.h"

namespace klev::authpolicy {

using JSON = x509util::JSON;

// One X.509 name set; every list is left out of JSON when empty.
struct X509NameOptions {
  std::vector<std::string> CommonNames;     // "cn"
  std::vector<std::string> DNSDomains;      // "dns"
  std::vector<std::string> IPRanges;        // "ip"
  std::vector<std::string> EmailAddresses;  // "email"
  std::vector<std::string> URIDomains;      // "uri"

  bool HasNames() const;
  friend bool operator==(const X509NameOptions&, const X509NameOptions&) = default;
};

// One SSH name set; every list is left out of JSON when empty.
struct SSHNameOptions {
  std::vector<std::string> DNSDomains;      // "dns"
  std::vector<std::string> IPRanges;        // "ip"
  std::vector<std::string> EmailAddresses;  // "email"
  std::vector<std::string> Principals;      // "principal"

  bool HasNames() const;
  friend bool operator==(const SSHNameOptions&, const SSHNameOptions&) = default;
};

// The names of SSH user (or host) certificates; each set left out of JSON
// when absent.
struct SSHUserCertificateOptions {
  std::optional<SSHNameOptions> AllowedNames;  // "allow"
  std::optional<SSHNameOptions> DeniedNames;   // "deny"

  const SSHNameOptions* GetAllowedNameOptions() const {
    return AllowedNames ? &*AllowedNames : nullptr;
  }
  const SSHNameOptions* GetDeniedNameOptions() const {
    return DeniedNames ? &*DeniedNames : nullptr;
  }
  friend bool operator==(const SSHUserCertificateOptions&,
                         const SSHUserCertificateOptions&) = default;
};
struct SSHHostCertificateOptions {
  std::optional<SSHNameOptions> AllowedNames;  // "allow"
  std::optional<SSHNameOptions> DeniedNames;   // "deny"

  const SSHNameOptions* GetAllowedNameOptions() const {
    return AllowedNames ? &*AllowedNames : nullptr;
  }
  const SSHNameOptions* GetDeniedNameOptions() const {
    return DeniedNames ? &*DeniedNames : nullptr;
  }
  friend bool operator==(const SSHHostCertificateOptions&,
                         const SSHHostCertificateOptions&) = default;
};

JSON MarshalJSON(const X509NameOptions& o);
JSON MarshalJSON(const SSHNameOptions& o);
JSON MarshalJSON(const SSHUserCertificateOptions& o);
JSON MarshalJSON(const SSHHostCertificateOptions& o);
// Keys match without regard to letter case; null leaves a member as it is.
base::Error UnmarshalJSON(const JSON& j, X509NameOptions& o);
base::Error UnmarshalJSON(const JSON& j, SSHNameOptions& o);
base::Error UnmarshalJSON(const JSON& j, SSHUserCertificateOptions& o);
base::Error UnmarshalJSON(const JSON& j, SSHHostCertificateOptions& o);

// What the X.509 builder reads (the provisioner's X.509 options).
class X509PolicyOptionsInterface {
 public:
  virtual ~X509PolicyOptionsInterface() = default;
  virtual bool AreWildcardNamesAllowed() const = 0;
  virtual const X509NameOptions* GetAllowedNameOptions() const = 0;
  virtual const X509NameOptions* GetDeniedNameOptions() const = 0;
};

// What the SSH builder reads (the provisioner's SSH options).
class SSHPolicyOptionsInterface {
 public:
  virtual ~SSHPolicyOptionsInterface() = default;
  virtual const SSHNameOptions* GetAllowedHostNameOptions() const = 0;
  virtual const SSHNameOptions* GetAllowedUserNameOptions() const = 0;
  virtual const SSHNameOptions* GetDeniedHostNameOptions() const = 0;
  virtual const SSHNameOptions* GetDeniedUserNameOptions() const = 0;
};

// The engines as their callers see them.
using X509Policy = policy::X509NamePolicyEngine;
using HostPolicy = policy::SSHNamePolicyEngine;
using UserPolicy = policy::SSHNamePolicyEngine;

// "user" or "host".
using sshPolicyEngineType = std::string_view;
inline constexpr sshPolicyEngineType kSSHUserPolicyEngineType = "user";
inline constexpr sshPolicyEngineType kSSHHostPolicyEngineType = "host";

// No options, or no names in either set: no engine and no error. Every
// X.509 engine also verifies the subject common name.
base::Result<std::shared_ptr<const X509Policy>> NewX509PolicyEngine(
    const X509PolicyOptionsInterface* options);

// The SSH engine of one certificate type. No options: no engine, whatever
// the type; otherwise a type other than "user" or "host" fails with
// "unknown SSH policy engine type %s provided".
base::Result<std::shared_ptr<const policy::SSHNamePolicyEngine>> newSSHPolicyEngine(
    const SSHPolicyOptionsInterface* options, sshPolicyEngineType type);
base::Result<std::shared_ptr<const HostPolicy>> NewSSHHostPolicyEngine(
    const SSHPolicyOptionsInterface* options);
base::Result<std::shared_ptr<const UserPolicy>> NewSSHUserPolicyEngine(
    const SSHPolicyOptionsInterface* options);

}  // namespace klev::authpolicy
