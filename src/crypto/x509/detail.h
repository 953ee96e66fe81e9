// Encoding helpers that the certificate, request and revocation-list code
// share inside this library; not for use outside it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/timestamp.h"
#include "crypto/x509/x509.h"

namespace klev::x509::detail {

// UTCTime for 1950 to 2049, else GeneralizedTime, whole seconds in UTC.
base::Result<Bytes> MarshalTime(const Time& t);
base::Result<Time> ParseTime(const asn1::Element& e);
// A SEQUENCE of Extension.
base::Result<Bytes> MarshalExtensions(const std::vector<Extension>& exts);
base::Result<std::vector<Extension>> ParseExtensions(std::span<const uint8_t> der);

// A signed structure split into its TBS, algorithm and signature.
struct Signed {
  asn1::Element tbs;
  asn1::Element alg;
  Bytes signature;
};
base::Result<Signed> SplitSigned(std::span<const uint8_t> der, std::string_view what);
base::Error Malformed(std::string_view what);

}  // namespace klev::x509::detail
