// PKCS #7 codec settings shared by the CA packages.
//
// Thread-safety: the switch is read and written under a process-wide
// read-write lock; both calls are safe from any thread.
#pragma once

namespace klev::pkcs7 {

// Lets the codec fall back to its legacy X.509 certificate parser for
// certificates that the strict parser refuses. Off until set.
void SetFallbackLegacyX509CertificateParserEnabled(bool enabled);
bool IsFallbackLegacyX509CertificateParserEnabled();

}  // namespace klev::pkcs7
