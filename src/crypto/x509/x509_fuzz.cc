// DER certificates and certificate requests from outside (the CA, a peer,
// a TPM vendor): parsing, signature checks and the alternative-name
// extension. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace x509 = klev::x509;
  std::span<const uint8_t> der(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto cert = x509::ParseCertificate(der);
      if (cert.ok()) (void)cert->CheckSignatureFrom(*cert);
      break;
    }
    case 1: {
      auto req = x509::ParseCertificateRequest(der);
      if (req.ok()) (void)req->CheckSignature();
      break;
    }
    default: {
      std::vector<std::string> dns, emails;
      std::vector<x509::IP> ips;
      std::vector<x509::URL> uris;
      (void)x509::ParseSANExtension(der, dns, emails, ips, uris);
      break;
    }
  }
  return 0;
}
