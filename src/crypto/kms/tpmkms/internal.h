// Helpers shared by the TPM key manager's sources.
#pragma once

#include <string_view>

#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ak.h"

namespace klev::tpmkms::internal {

// The value of a TPM operation, or its error (a close error included).
template <class T>
base::Result<T> take(tpm::Outcome<T> o) {
  if (!o.ok()) return o.error();
  return std::move(o).value();
}

// Names and URIs in this key manager's messages: a name may be a whole URI,
// and the platform's rewrite carries its "pin-value" along.
inline std::string shown(std::string_view text) { return uri::Redact(text); }

// The TPM handle's "not found" as the key managers' NotFoundError, with the
// full text; any other error unchanged.
inline base::Error notFoundError(const base::Error& err) {
  if (err && base::Is(err, tpm::ErrNotFound)) return apiv1::NotFound(err.Message());
  return err;
}

// parseNameURI with the name in the message.
inline base::Result<keyNameProperties> parseName(std::string_view text) {
  auto p = parseNameURI(text);
  if (!p.ok()) return base::Errorf("failed parsing %q: %w", shown(text), p.error());
  return p;
}

}  // namespace klev::tpmkms::internal
