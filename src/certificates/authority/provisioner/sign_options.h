// The options of one X.509 signing request and the role of the sign
// options that give the certificate's template options.
//
// Thread-safety: plain records; CertificateOptions implementations are
// safe to call from several threads.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/x509util/options.h"

namespace klev::provisioner {

struct SignOptions {
  TimeDuration NotAfter;     // "notAfter"
  TimeDuration NotBefore;    // "notBefore"
  std::string TemplateData;  // "templateData": raw JSON text, as sent
  // How far a defaulted start of validity moves back; never serialised.
  base::Duration Backdate{0};
};

// A sign option that gives the template options of the certificate.
class CertificateOptions : public SignOption {
 public:
  virtual std::vector<x509util::Option> Options(const SignOptions& so) const = 0;
};

}  // namespace klev::provisioner
