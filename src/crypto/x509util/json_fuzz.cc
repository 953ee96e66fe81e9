// The X.509 JSON models that certificate templates render: a certificate
// or a request read from JSON, turned into the platform's template and
// written back. The first byte picks the model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/x509util/certificate.h"
#include "crypto/x509util/certificate_request.h"
#include "crypto/x509util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace x509util = klev::x509util;
  auto j = x509util::jsonutil::Parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!j.ok()) return 0;
  if (data[0] % 2 == 0) {
    x509util::Certificate cert;
    if (x509util::UnmarshalJSON(*j, cert)) return 0;
    (void)x509util::MarshalJSON(cert);
    (void)cert.GetCertificate();
  } else {
    x509util::CertificateRequest req;
    if (x509util::UnmarshalJSON(*j, req)) return 0;
    (void)x509util::MarshalJSON(req);
  }
  return 0;
}
