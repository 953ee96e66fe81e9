// Options of the certificate and request builders: functions applied in
// order to the request being turned into a certificate or request, and to
// the Options they fill (the rendered template document).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "crypto/x509/x509.h"

namespace klev::x509util {

struct Options {
  // The rendered document; absent until a template option has run.
  std::optional<std::string> CertBuffer;
};

using Option = std::function<base::Error(x509::CertificateRequest& cr, Options& o)>;

}  // namespace klev::x509util
