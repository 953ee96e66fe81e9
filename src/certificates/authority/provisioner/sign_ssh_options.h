// The options of one SSH signing request and the SSH sign options that an
// authorisation answers with, by role (found with dynamic_cast, as the X.509
// options are):
//
//   SSHOptionsCheck         Valid(request options)
//   SSHCertificateOptions   Options(request options) -> template options
//   SSHCertificateAdjuster  Modify(certificate, request options)
//   SSHCertificateCheck     Valid(certificate, request options)
//
// SSH certificates count validity in unsigned seconds since 1970: a bound
// that would fall before 1970 or past the largest count, and a negative
// Backdate, are refused rather than converted. No certificate is issued
// without principals (OpenSSH reads a host certificate with none as valid
// for every host): a request that names none keeps the template's, and
// sshCertDefaultValidator refuses an empty list.
//
// Thread-safety: SignSSHOptions is a plain record (its TimeDuration members
// resolve once, so give each thread its own copy). The options are
// immutable and may be used from several threads; each call changes only
// the certificate or data handed to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "certificates/authority/policy/policy.h"
#include "certificates/authority/provisioner/claims.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/sshutil/templates.h"

namespace klev::provisioner {

struct SignSSHOptions;

// --- roles -------------------------------------------------------------

class SSHOptionsCheck : public SignOption {
 public:
  virtual base::Error Valid(const SignSSHOptions& got) const = 0;
};

class SSHCertificateOptions : public SignOption {
 public:
  virtual std::vector<sshutil::Option> Options(const SignSSHOptions& so) const = 0;
};

class SSHCertificateAdjuster : public SignOption {
 public:
  virtual base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions& so) const = 0;
};

class SSHCertificateCheck : public SignOption {
 public:
  virtual base::Error Valid(const sshutil::SSHCertificate& cert,
                            const SignSSHOptions& so) const = 0;
};

// --- the request -------------------------------------------------------

// Also the SSH claim of a token. As an adjuster it writes its own values
// into the certificate.
struct SignSSHOptions final : public SSHCertificateAdjuster {
  std::string CertType;                 // "certType": "user", "host" or ""
  std::string KeyID;                    // "keyID"
  std::vector<std::string> Principals;  // "principals": null when empty
  TimeDuration ValidAfter;              // "validAfter"
  TimeDuration ValidBefore;             // "validBefore"
  std::string TemplateData;             // "templateData": raw JSON, omitted when empty
  // How far a defaulted start moves back; never serialised.
  base::Duration Backdate{0};

  // CertType empty, "user" or "host"; no empty principal.
  base::Error Validate() const;
  // 1 for "user", 2 for "host", else 0.
  uint32_t Type() const;
  // Type, key ID, principals (when the request names any) and validity
  // from this record; the argument is not read.
  base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
  // The requested bounds, counted from now, as whole seconds.
  base::Error ModifyValidity(sshutil::SSHCertificate& cert) const;
  // Whether the requested options (got) fit these wanted ones.
  base::Error match(const SignSSHOptions& got) const;
};

base::Result<JSON> MarshalJSON(const SignSSHOptions& o);
// Reads the JSON object; members of the wrong type fail, unknown ones are
// skipped.
base::Error UnmarshalJSON(const JSON& j, SignSSHOptions& o);

// True when sub is no longer than group and each of its members is one of
// group's, compared exactly: the request's spelling is what goes into the
// certificate, and "Bob" is another account than "bob". A non-empty group
// with an empty sub gives false.
bool containsAllMembers(const std::vector<std::string>& group,
                        const std::vector<std::string>& sub);

// --- options checks ------------------------------------------------------

// The request must match these wanted options.
class sshCertOptionsValidator final : public SSHOptionsCheck {
 public:
  explicit sshCertOptionsValidator(SignSSHOptions want) : want(std::move(want)) {}
  base::Error Valid(const SignSSHOptions& got) const override { return want.match(got); }
  SignSSHOptions want;
};

// Which request fields must not be empty.
class sshCertOptionsRequireValidator final : public SSHOptionsCheck {
 public:
  sshCertOptionsRequireValidator(bool certType, bool keyID, bool principals)
      : CertType(certType), KeyID(keyID), Principals(principals) {}
  base::Error Valid(const SignSSHOptions& got) const override;
  bool CertType = false;
  bool KeyID = false;
  bool Principals = false;
};

// --- adjusters -----------------------------------------------------------

class sshCertValidAfterModifier final : public SSHCertificateAdjuster {
 public:
  explicit sshCertValidAfterModifier(uint64_t v) : value(v) {}
  base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions&) const override {
    cert.valid_after = value;
    return {};
  }
  uint64_t value;
};

class sshCertValidBeforeModifier final : public SSHCertificateAdjuster {
 public:
  explicit sshCertValidBeforeModifier(uint64_t v) : value(v) {}
  base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions&) const override {
    cert.valid_before = value;
    return {};
  }
  uint64_t value;
};

// Defaults the validity to now (moved back by Backdate) for the claimer's
// default length of the certificate's type. The Claimer's reads are this
// option's own.
class sshDefaultDuration final : public SSHCertificateAdjuster, public Claimer {
 public:
  explicit sshDefaultDuration(const Claimer& c) : Claimer(c) {}
  base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
};

// As sshDefaultDuration, never past the credential's expiry (NotAfter);
// a zero NotAfter sets no limit.
class sshLimitDuration final : public SSHCertificateAdjuster, public Claimer {
 public:
  sshLimitDuration(const Claimer& c, base::Time notAfter) : Claimer(c), NotAfter(notAfter) {}
  base::Error Modify(sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
  base::Time NotAfter;
};

// --- certificate checks --------------------------------------------------

// Bounds set, in order and in the future, type known, and a length within
// the claimer's minimum and maximum (+ Backdate) for the type.
class sshCertValidityValidator final : public SSHCertificateCheck, public Claimer {
 public:
  explicit sshCertValidityValidator(const Claimer& c) : Claimer(c) {}
  base::Error Valid(const sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
};

// Every member that a signed certificate needs.
class sshCertDefaultValidator final : public SSHCertificateCheck {
 public:
  base::Error Valid(const sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
};

// No DSA keys, no RSA keys below 2048 bits.
class sshDefaultPublicKeyValidator final : public SSHCertificateCheck {
 public:
  base::Error Valid(const sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
};

// The principals must pass the name policy of the certificate's type.
class sshNamePolicyValidator final : public SSHCertificateCheck {
 public:
  sshNamePolicyValidator(std::shared_ptr<const authpolicy::HostPolicy> host,
                         std::shared_ptr<const authpolicy::UserPolicy> user)
      : hostPolicyEngine(std::move(host)), userPolicyEngine(std::move(user)) {}
  base::Error Valid(const sshutil::SSHCertificate& cert, const SignSSHOptions& so) const override;
  std::shared_ptr<const authpolicy::HostPolicy> hostPolicyEngine;
  std::shared_ptr<const authpolicy::UserPolicy> userPolicyEngine;
};
std::shared_ptr<sshNamePolicyValidator> newSSHNamePolicyValidator(
    std::shared_ptr<const authpolicy::HostPolicy> host,
    std::shared_ptr<const authpolicy::UserPolicy> user);

// --- template options ----------------------------------------------------

class sshCertificateOptionsFunc final : public SSHCertificateOptions {
 public:
  using Func = std::function<std::vector<sshutil::Option>(const SignSSHOptions&)>;
  explicit sshCertificateOptionsFunc(Func f) : f_(std::move(f)) {}
  std::vector<sshutil::Option> Options(const SignSSHOptions& so) const override {
    return f_(so);
  }

 private:
  Func f_;
};

// The SSH template option of a provisioner: its own template (inline JSON,
// base64 of one, or a file below the tools' base directory) over the given
// data merged with its template data and the request's user data, or the
// default template over the data alone.
base::Result<std::shared_ptr<SSHCertificateOptions>> CustomSSHTemplateOptions(
    const Options* o, const sshutil::TemplateData* data, std::string defaultTemplate);

}  // namespace klev::provisioner
