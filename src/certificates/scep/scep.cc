/*
 * The switch lives in pkcs7, so Init keeps no state here.
 */
#include "certificates/scep/scep.h"

#include "pkcs7/pkcs7.h"

namespace klev::scep {

void Init() { pkcs7::SetFallbackLegacyX509CertificateParserEnabled(true); }

}  // namespace klev::scep
