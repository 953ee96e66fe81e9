// The provisioner extension that issued X.509 certificates carry: which
// provisioner authorised the certificate, the credential it was given, and
// optional key-value texts.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "certificates/authority/provisioner/type.h"
#include "crypto/x509/x509.h"

namespace klev::provisioner {

// 1.3.6.1.4.1.37476.9000.64, and the provisioner extension under it.
inline const x509::ObjectIdentifier kKestrilonOIDRoot = {1, 3, 6, 1, 4, 1, 37476, 9000, 64};
inline const x509::ObjectIdentifier kKestrilonOIDProvisioner = {1, 3, 6, 1, 4, 1, 37476, 9000,
                                                                64, 1};

struct Extension {
  provisioner::Type Type{};
  std::string Name;
  std::string CredentialID;
  std::vector<std::string> KeyValuePairs;

  // SEQUENCE { INTEGER type, OCTET STRING name, OCTET STRING credential id,
  // SEQUENCE OF texts (only when there are key-value pairs) }. A text is a
  // PrintableString when every character is in that set, else a UTF8String;
  // invalid UTF-8 fails.
  base::Result<x509::Bytes> Marshal() const;
  // The extension record: kKestrilonOIDProvisioner, not critical, Marshal's
  // DER as the value.
  base::Result<x509::Extension> ToExtension() const;
};

}  // namespace klev::provisioner
