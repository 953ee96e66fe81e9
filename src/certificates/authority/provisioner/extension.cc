/*
 * Encodes the provisioner details as a DER sequence and wraps it in a non-critical X.509
 * extension. ToExtension passes on any error from Marshal.
 */
#include "certificates/authority/provisioner/extension.h"

#include <span>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/internal/utils/asn1/asn1.h"
#include "crypto/x509/asn1.h"

namespace klev::provisioner {

namespace {

std::span<const uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<x509::Bytes> Extension::Marshal() const {
  namespace der = x509::asn1;
  std::vector<x509::Bytes> items = {der::Integer(static_cast<int64_t>(Type)),
                                    der::OctetString(BytesOf(Name)),
                                    der::OctetString(BytesOf(CredentialID))};
  // With no pairs the fourth member is left out altogether, not written as an empty sequence.
  if (!KeyValuePairs.empty()) {
    std::vector<x509::Bytes> texts;
    texts.reserve(KeyValuePairs.size());
    for (const auto& kv : KeyValuePairs) {
      // One invalid text fails the whole encoding, so no partial extension is returned.
      if (!base::utf8::Valid(kv)) return base::Errorf("asn1: string not valid UTF-8: %q", kv);
      // Both flags are false, so a text with "*" or "&" is written as UTF8String.
      int tag = asn1::IsPrintableString(kv, false, false) ? der::kTagPrintableString
                                                          : der::kTagUTF8String;
      texts.push_back(der::String(tag, kv));
    }
    items.push_back(der::Sequence(texts));
  }
  return der::Sequence(items);
}

base::Result<x509::Extension> Extension::ToExtension() const {
  KLEV_ASSIGN_OR_RETURN(x509::Bytes value, Marshal());
  return x509::Extension{kKestrilonOIDProvisioner, false, std::move(value)};
}

}  // namespace klev::provisioner
