// The name-constraint policy engine: for each kind of name (DNS domains, IP
// ranges, e-mail addresses, URI domains, common names, SSH principals) an
// allow list and a deny list, checked against the names that a certificate,
// a request, a list of SAN texts or an SSH certificate would carry.
//
//   KLEV_ASSIGN_OR_RETURN(auto engine, policy::New({
//       policy::WithPermittedDNSDomains({"*.example.com"}),
//       policy::WithExcludedIPsOrCIDRs({"10.0.0.0/8"})}));
//   if (auto err = engine->IsDNSAllowed("host.example.com")) ...
//
// The deny list is final: an excluded "*.example.com" refuses every name
// below example.com, a literal wildcard name is refused when any name it
// covers is excluded, excluded mailboxes and principals match without
// regard to case, and a common name that the common-name deny list excludes
// is refused even when it would pass as a DNS name or address. The allow
// list is exact: "example.com" permits that domain alone and
// "*.example.com" permits exactly one more label.
//
// Refusals are NamePolicyError values; a NameNotAllowed refusal stands for
// a 403 CA error (errs::FindError finds it in a chain).
//
// Thread-safety: an engine is immutable once New returns and may be shared
// by any number of concurrent checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "certificates/errs/errors.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/netaddr.h"
#include "crypto/x509/url.h"
#include "crypto/x509/x509.h"

namespace klev::policy {

enum NamePolicyReason : int {
  NameNotAllowed = 1,
  DomainUnparsable = 2,
  MailboxUnparsable = 3,
  MatchFailed = 4,
};

using NameType = std::string;
inline constexpr std::string_view kDNSNameType = "dns";
inline constexpr std::string_view kIPNameType = "ip";
inline constexpr std::string_view kEmailNameType = "email";
inline constexpr std::string_view kURINameType = "uri";
inline constexpr std::string_view kPrincipalNameType = "principal";
inline constexpr std::string_view kCNNameType = "cn";

// Why a name was refused, of which kind it is and which name it is.
class NamePolicyError : public base::ErrorValue {
 public:
  NamePolicyError(NamePolicyReason reason, policy::NameType type, std::string name,
                  std::string detail)
      : Reason(reason), NameType(std::move(type)), Name(std::move(name)),
        detail_(std::move(detail)) {}

  NamePolicyReason Reason;
  policy::NameType NameType;
  std::string Name;

  // "dns name \"a.example.com\" not allowed" and the other short forms.
  std::string Message() const override;
  const std::string& Detail() const { return detail_; }
  // The 403 CA error of a NameNotAllowed refusal; nothing for other reasons.
  std::optional<errs::Error> AsCAError() const;

 private:
  std::string detail_;
};

// The error value of a refusal: NameNotAllowed refusals also convert into
// their CA error.
base::Error MakeNamePolicyError(NamePolicyReason reason, std::string_view type, std::string name,
                                std::string detail);

// The X.509 checks of an engine.
class X509NamePolicyEngine {
 public:
  virtual ~X509NamePolicyEngine() = default;
  virtual base::Error AreSANsAllowed(const std::vector<std::string>& sans) const = 0;
  virtual base::Error IsDNSAllowed(std::string_view dns) const = 0;
  virtual base::Error IsIPAllowed(const x509::IP& ip) const = 0;
  virtual base::Error IsX509CertificateAllowed(const x509::Certificate& cert) const = 0;
  virtual base::Error IsX509CertificateRequestAllowed(
      const x509::CertificateRequest& csr) const = 0;
};

// The SSH check of an engine.
class SSHNamePolicyEngine {
 public:
  virtual ~SSHNamePolicyEngine() = default;
  virtual base::Error IsSSHCertificateAllowed(const sshutil::SSHCertificate& cert) const = 0;
};

class NamePolicyEngine;
using NamePolicyOption = std::function<base::Error(NamePolicyEngine&)>;

// A domain constraint split once into its labels, right to left.
struct DomainConstraint {
  std::string text;                 // as stored
  bool subdomains = false;          // began with "."
  bool has_empty_run = false;       // holds ".."
  std::vector<std::string> labels;  // right to left, without the leading "."
  std::string parse_error;          // why it does not split; empty when it does
};

// A mailbox constraint, or the domain of a bare-domain e-mail constraint.
struct EmailConstraint {
  std::string text;
  bool mailbox = false;
  std::string local, domain;  // a mailbox's parts
  DomainConstraint domain_constraint;  // the domain to match
  bool parse_failed = false;
};

class NamePolicyEngine final : public X509NamePolicyEngine, public SSHNamePolicyEngine {
 public:
  base::Error AreSANsAllowed(const std::vector<std::string>& sans) const override;
  base::Error IsDNSAllowed(std::string_view dns) const override;
  base::Error IsIPAllowed(const x509::IP& ip) const override;
  base::Error IsX509CertificateAllowed(const x509::Certificate& cert) const override;
  base::Error IsX509CertificateRequestAllowed(const x509::CertificateRequest& csr) const override;
  base::Error IsSSHCertificateAllowed(const sshutil::SSHCertificate& cert) const override;

  // The normalised lists and counters, for inspection.
  const std::vector<std::string>& PermittedCommonNames() const { return permittedCommonNames; }
  const std::vector<std::string>& ExcludedCommonNames() const { return excludedCommonNames; }
  const std::vector<std::string>& PermittedDNSDomains() const { return permittedDNSDomains; }
  const std::vector<std::string>& ExcludedDNSDomains() const { return excludedDNSDomains; }
  const std::vector<x509::IPNet>& PermittedIPRanges() const { return permittedIPRanges; }
  const std::vector<x509::IPNet>& ExcludedIPRanges() const { return excludedIPRanges; }
  const std::vector<std::string>& PermittedEmailAddresses() const {
    return permittedEmailAddresses;
  }
  const std::vector<std::string>& ExcludedEmailAddresses() const { return excludedEmailAddresses; }
  const std::vector<std::string>& PermittedURIDomains() const { return permittedURIDomains; }
  const std::vector<std::string>& ExcludedURIDomains() const { return excludedURIDomains; }
  const std::vector<std::string>& PermittedPrincipals() const { return permittedPrincipals; }
  const std::vector<std::string>& ExcludedPrincipals() const { return excludedPrincipals; }
  int64_t TotalNumberOfPermittedConstraints() const { return totalNumberOfPermittedConstraints; }
  int64_t TotalNumberOfExcludedConstraints() const { return totalNumberOfExcludedConstraints; }
  int64_t TotalNumberOfConstraints() const { return totalNumberOfConstraints; }
  bool VerifySubjectCommonName() const { return verifySubjectCommonName; }
  bool AllowLiteralWildcardNames() const { return allowLiteralWildcardNames; }

 private:
  friend base::Result<std::shared_ptr<NamePolicyEngine>> New(
      const std::vector<NamePolicyOption>& options);
  friend NamePolicyOption WithPermittedCommonNames(std::vector<std::string>);
  friend NamePolicyOption WithExcludedCommonNames(std::vector<std::string>);
  friend NamePolicyOption WithPermittedDNSDomains(std::vector<std::string>);
  friend NamePolicyOption WithExcludedDNSDomains(std::vector<std::string>);
  friend NamePolicyOption WithPermittedIPsOrCIDRs(std::vector<std::string>);
  friend NamePolicyOption WithExcludedIPsOrCIDRs(std::vector<std::string>);
  friend NamePolicyOption WithPermittedEmailAddresses(std::vector<std::string>);
  friend NamePolicyOption WithExcludedEmailAddresses(std::vector<std::string>);
  friend NamePolicyOption WithPermittedURIDomains(std::vector<std::string>);
  friend NamePolicyOption WithExcludedURIDomains(std::vector<std::string>);
  friend NamePolicyOption WithPermittedPrincipals(std::vector<std::string>);
  friend NamePolicyOption WithExcludedPrincipals(std::vector<std::string>);
  friend NamePolicyOption WithAllowLiteralWildcardNames();
  friend NamePolicyOption WithSubjectCommonNameVerification();

  void Finish();
  base::Error validateNames(const std::vector<std::string>& dns, const std::vector<x509::IP>& ips,
                            const std::vector<std::string>& emails,
                            const std::vector<x509::URL>& uris,
                            const std::vector<std::string>& principals) const;
  base::Error validateCommonName(const std::string& cn) const;
  base::Error checkDNS(const std::string& name) const;
  base::Error checkIP(const x509::IP& ip) const;
  base::Error checkEmail(const std::string& name) const;
  base::Error checkURI(const x509::URL& uri) const;
  base::Error checkPrincipal(const std::string& name) const;

  bool verifySubjectCommonName = false;
  bool allowLiteralWildcardNames = false;
  std::vector<std::string> permittedCommonNames;
  std::vector<std::string> excludedCommonNames;
  std::vector<std::string> permittedDNSDomains;
  std::vector<std::string> excludedDNSDomains;
  std::vector<x509::IPNet> permittedIPRanges;
  std::vector<x509::IPNet> excludedIPRanges;
  std::vector<std::string> permittedEmailAddresses;
  std::vector<std::string> excludedEmailAddresses;
  std::vector<std::string> permittedURIDomains;
  std::vector<std::string> excludedURIDomains;
  std::vector<std::string> permittedPrincipals;
  std::vector<std::string> excludedPrincipals;
  int64_t numberOfCommonNameConstraints = 0;
  int64_t numberOfDNSDomainConstraints = 0;
  int64_t numberOfIPRangeConstraints = 0;
  int64_t numberOfEmailAddressConstraints = 0;
  int64_t numberOfURIDomainConstraints = 0;
  int64_t numberOfPrincipalConstraints = 0;
  int64_t totalNumberOfPermittedConstraints = 0;
  int64_t totalNumberOfExcludedConstraints = 0;
  int64_t totalNumberOfConstraints = 0;

  // The lists split once, for matching.
  std::vector<DomainConstraint> permittedDNS_, excludedDNS_, permittedURI_, excludedURI_;
  std::vector<EmailConstraint> permittedEmail_, excludedEmail_;
};

// Runs the options in order; the first error is returned and no engine is
// made.
base::Result<std::shared_ptr<NamePolicyEngine>> New(const std::vector<NamePolicyOption>& options);

NamePolicyOption WithPermittedCommonNames(std::vector<std::string> names);
NamePolicyOption WithExcludedCommonNames(std::vector<std::string> names);
NamePolicyOption WithPermittedDNSDomains(std::vector<std::string> domains);
NamePolicyOption WithExcludedDNSDomains(std::vector<std::string> domains);
NamePolicyOption WithPermittedIPsOrCIDRs(std::vector<std::string> ips);
NamePolicyOption WithExcludedIPsOrCIDRs(std::vector<std::string> ips);
NamePolicyOption WithPermittedEmailAddresses(std::vector<std::string> emails);
NamePolicyOption WithExcludedEmailAddresses(std::vector<std::string> emails);
NamePolicyOption WithPermittedURIDomains(std::vector<std::string> domains);
NamePolicyOption WithExcludedURIDomains(std::vector<std::string> domains);
NamePolicyOption WithPermittedPrincipals(std::vector<std::string> principals);
NamePolicyOption WithExcludedPrincipals(std::vector<std::string> principals);
NamePolicyOption WithAllowLiteralWildcardNames();
NamePolicyOption WithSubjectCommonNameVerification();

// --- the pieces, exposed for tests -------------------------------------

struct rfc2821Mailbox {
  std::string local;
  std::string domain;
};
std::optional<rfc2821Mailbox> parseRFC2821Mailbox(std::string_view in);

// Labels right to left; nothing when the text does not split.
std::optional<std::vector<std::string>> domainToReverseLabels(std::string_view domain);

base::Result<std::string> normalizeAndValidateCommonName(std::string_view constraint);
base::Result<std::string> normalizeAndValidateDNSDomainConstraint(std::string_view constraint);
base::Result<std::string> normalizeAndValidateEmailConstraint(std::string_view constraint);
base::Result<std::string> normalizeAndValidateURIDomainConstraint(std::string_view constraint);

// Principals of an SSH certificate split by kind: DNS names, IPs, e-mails
// and principals proper.
struct SplitPrincipals {
  std::vector<std::string> dns;
  std::vector<x509::IP> ips;
  std::vector<std::string> emails;
  std::vector<std::string> principals;
};
base::Result<SplitPrincipals> splitSSHPrincipals(const sshutil::SSHCertificate& cert);

}  // namespace klev::policy
