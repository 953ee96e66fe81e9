// Small self-signed certificates for the store's tests and benchmark.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "crypto/tpm/storage/storage.h"

namespace klev::storage::testing {

// The issuer is copied from the certificate's own subject, so the name must be filled in first,
// and signing comes last because it covers all the fields. Version 2 encodes X.509 v3; validity
// runs 3600 seconds from now. X509_set_pubkey takes its own reference, so the key can be freed
// here.
inline Certificate MakeCertificate(const std::string& cn, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return Certificate(cert, X509_free);
}

inline Bytes DER(const Certificate& cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace klev::storage::testing
