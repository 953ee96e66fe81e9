// The options of one X.509 signing request and the sign options that an
// authorisation answers with. Each option offers one operation, and its role
// is the abstract class it derives from, found with dynamic_cast:
//
//   for (const auto& opt : options) {
//     if (auto* check = dynamic_cast<const RequestCheck*>(opt.get()))
//       KLEV_TRY(check->Valid(csr));
//   }
//
// RequestCheck sees the parsed request; CertificateOptions give the template
// options that build the certificate; CertificateAdjuster changes the built
// certificate; FinalCertificateCheck sees the adjusted certificate;
// TemplateDataAdjuster changes the template data before rendering. A check
// or adjuster that fails leaves the certificate as it was. Failures are CA
// errors (errs::Error) with the status of the refusal.
//
// Thread-safety: SignOptions is a plain record. The options are immutable
// once built (newProvisionerExtensionOption's WithControllerOptions is called
// once, right after it is made) and may be used from several threads; each
// call changes only the certificate or data handed to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "certificates/authority/policy/policy.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/extension.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/options.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

class Controller;

struct SignOptions {
  TimeDuration NotAfter;     // "notAfter"
  TimeDuration NotBefore;    // "notBefore"
  std::string TemplateData;  // "templateData": raw JSON text, as sent
  // How far a defaulted start of validity moves back; never serialised.
  base::Duration Backdate{0};
};

// --- roles -------------------------------------------------------------

// A check of the parsed certificate request.
class RequestCheck : public SignOption {
 public:
  virtual base::Error Valid(const x509::CertificateRequest& req) const = 0;
};

// A sign option that gives the template options of the certificate.
class CertificateOptions : public SignOption {
 public:
  virtual std::vector<x509util::Option> Options(const SignOptions& so) const = 0;
};

// Changes the certificate that the template produced.
class CertificateAdjuster : public SignOption {
 public:
  virtual base::Error Modify(x509::Certificate& cert, const SignOptions& so) const = 0;
};

// A check of the adjusted certificate.
class FinalCertificateCheck : public SignOption {
 public:
  virtual base::Error Valid(const x509::Certificate& cert, const SignOptions& so) const = 0;
};

// Changes the X.509 template data; also given when a certificate request
// itself is authorised.
class TemplateDataAdjuster : public SignOption, public SignCSROption {
 public:
  virtual void Modify(x509util::TemplateData& data) const = 0;
};

// --- the signing method in the request's context -------------------------

using Method = int;
inline const base::ContextKey<Method> methodKey{"provisioner.method"};
// A context that records the signing method.
base::Context NewContextWithMethod(const base::Context& ctx, Method m);
// The recorded method; 0 when none was recorded.
Method MethodFromContext(const base::Context& ctx);

// --- request checks ------------------------------------------------------

// ECDSA and Ed25519 keys pass; RSA keys of at least 2048 bits (256 bytes).
class defaultPublicKeyValidator final : public RequestCheck {
 public:
  base::Error Valid(const x509::CertificateRequest& req) const override;
};

// As defaultPublicKeyValidator with a minimum RSA size of its own.
class publicKeyMinimumLengthValidator final : public RequestCheck {
 public:
  explicit publicKeyMinimumLengthValidator(int64_t length) : length(length) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  int64_t length;
};

// A request's common name, when it has one, must be this one.
class commonNameValidator final : public RequestCheck {
 public:
  explicit commonNameValidator(std::string name) : name(std::move(name)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::string name;
};

// A request's common name, when it has one, must be one of these.
class commonNameSliceValidator final : public RequestCheck {
 public:
  explicit commonNameSliceValidator(std::vector<std::string> names) : names(std::move(names)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::vector<std::string> names;
};

// The request's DNS names, when it has any, must be exactly this set.
class dnsNamesValidator final : public RequestCheck {
 public:
  explicit dnsNamesValidator(std::vector<std::string> names) : names(std::move(names)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::vector<std::string> names;
};

// Every DNS name of the request must be one of these.
class dnsNamesSubsetValidator final : public RequestCheck {
 public:
  explicit dnsNamesSubsetValidator(std::vector<std::string> names) : names(std::move(names)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::vector<std::string> names;
};

// The request's IP addresses, when it has any, must be exactly this set;
// IPv4-mapped addresses compare as their IPv4 form.
class ipAddressesValidator final : public RequestCheck {
 public:
  explicit ipAddressesValidator(std::vector<x509::IP> ips) : ips(std::move(ips)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::vector<x509::IP> ips;
};

class emailAddressesValidator final : public RequestCheck {
 public:
  explicit emailAddressesValidator(std::vector<std::string> emails) : emails(std::move(emails)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::vector<std::string> emails;
};

// The request's URIs must be exactly this set, unless the context's method
// is 1.
class urisValidator final : public RequestCheck {
 public:
  urisValidator(base::Context ctx, std::vector<x509::URL> uris)
      : ctx(std::move(ctx)), uris(std::move(uris)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  base::Context ctx;
  std::vector<x509::URL> uris;
};
std::shared_ptr<urisValidator> newURIsValidator(const base::Context& ctx,
                                                std::vector<x509::URL> uris);

// Every kind of name of the request, when it has any, must be exactly the
// names of that kind among the authorised ones.
class defaultSANsValidator final : public RequestCheck {
 public:
  defaultSANsValidator(base::Context ctx, std::vector<std::string> sans)
      : ctx(std::move(ctx)), sans(std::move(sans)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  base::Context ctx;
  std::vector<std::string> sans;
};
std::shared_ptr<defaultSANsValidator> newDefaultSANsValidator(const base::Context& ctx,
                                                              std::vector<std::string> sans);

// The SHA-256 of the request's DER, as unpadded base64url; empty checks
// nothing.
class csrFingerprintValidator final : public RequestCheck {
 public:
  explicit csrFingerprintValidator(std::string fingerprint) : fingerprint(std::move(fingerprint)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::string fingerprint;
};

// --- adjusters -----------------------------------------------------------

// Sets the validity from the request, else the template, else now (moved
// back by Backdate) for the length given (24 hours when zero).
class profileDefaultDuration final : public CertificateAdjuster {
 public:
  explicit profileDefaultDuration(base::Duration d) : d(d) {}
  base::Error Modify(x509::Certificate& cert, const SignOptions& so) const override;
  base::Duration d;
};

// As profileDefaultDuration, kept inside the validity window of the
// credential that authorised the request.
class profileLimitDuration final : public CertificateAdjuster {
 public:
  profileLimitDuration(base::Duration def, base::Time notBefore, base::Time notAfter)
      : def(def), notBefore(notBefore), notAfter(notAfter) {}
  base::Error Modify(x509::Certificate& cert, const SignOptions& so) const override;
  base::Duration def;
  base::Time notBefore;
  base::Time notAfter;
};

// Fills an empty common name with the first DNS name.
class forceCNOption final : public CertificateAdjuster {
 public:
  explicit forceCNOption(bool force) : ForceCN(force) {}
  base::Error Modify(x509::Certificate& cert, const SignOptions& so) const override;
  bool ForceCN;
};
std::shared_ptr<forceCNOption> newForceCNOption(bool forceCN);

// Adds the provisioner extension, replacing one that is already there in
// place.
class provisionerExtensionOption final : public CertificateAdjuster, public Extension {
 public:
  base::Error Modify(x509::Certificate& cert, const SignOptions& so) const override;
  // Sets Disabled from the controller's claims; returns this option.
  provisionerExtensionOption* WithControllerOptions(const Controller& c);
  bool Disabled = false;
};
std::shared_ptr<provisionerExtensionOption> newProvisionerExtensionOption(
    Type type, std::string name, std::string credentialID, std::vector<std::string> keyValuePairs = {});

// Changes template data with a function.
class templateDataModifier final : public TemplateDataAdjuster {
 public:
  explicit templateDataModifier(std::function<void(x509util::TemplateData&)> fn)
      : fn(std::move(fn)) {}
  void Modify(x509util::TemplateData& data) const override {
    if (fn) fn(data);
  }
  std::function<void(x509util::TemplateData&)> fn;
};

// --- final certificate checks --------------------------------------------

// The validity must not end in the past nor before it starts, and its length
// must lie between min and max + Backdate.
class validityValidator final : public FinalCertificateCheck {
 public:
  validityValidator(base::Duration min, base::Duration max) : min(min), max(max) {}
  base::Error Valid(const x509::Certificate& cert, const SignOptions& so) const override;
  base::Duration min;
  base::Duration max;
};
std::shared_ptr<validityValidator> newValidityValidator(base::Duration min, base::Duration max);

// The certificate's names must pass the provisioner's X.509 name policy.
class x509NamePolicyValidator final : public FinalCertificateCheck {
 public:
  explicit x509NamePolicyValidator(std::shared_ptr<const authpolicy::X509Policy> engine)
      : policyEngine(std::move(engine)) {}
  base::Error Valid(const x509::Certificate& cert, const SignOptions& so) const override;
  std::shared_ptr<const authpolicy::X509Policy> policyEngine;
};
std::shared_ptr<x509NamePolicyValidator> newX509NamePolicyValidator(
    std::shared_ptr<const authpolicy::X509Policy> engine);

// --- shared with the SSH options -----------------------------------------

// An RSA modulus length in bytes: bits divided by 8, a remainder counting as
// one more byte.
int64_t rsaModulusBytes(int bits);

}  // namespace klev::provisioner
