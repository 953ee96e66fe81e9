// The two calls that join certificates and the key storage.
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "internal/platform/certstore/certstore.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::certstore {
namespace internal {
bool IsOpenContext(PCCERT_CONTEXT context);  // certstore.cc
}
namespace {

// Returns false so that a refusal can record its code and return in one statement.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

}  // namespace

// Opens the private key that the certificate's key link names. The link must have been set before,
// for instance by CryptFindCertificateKeyProvInfo; no search by public key is made here. On
// success the key handle belongs to the caller.
bool CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, uint32_t flags,
                                       void* /*parameters*/, uintptr_t* key, uint32_t* key_spec,
                                       bool* caller_must_free) {
  if (!key) return Fail(E_INVALIDARG);
  *key = 0;
  constexpr uint32_t kKnown = CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG |
                              CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                              CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
  // The flags are only checked against the known set; none of them changes how the key is opened.
  if (flags & ~kKnown) return Fail(ncrypt::NTE_BAD_FLAGS);
  uint32_t size = 0;
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return Fail(GetLastError() == CRYPT_E_NOT_FOUND ? CRYPT_E_NO_KEY_PROPERTY : GetLastError());
  // The first call gave the size, the second fills the buffer. The names that info points to lie
  // inside buf, so buf must stay alive and unmoved until the key is open.
  std::vector<uint8_t> buf(size);
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
    return false;
  CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, buf.data(), sizeof info);
  if (!info.pwszContainerName) return Fail(CRYPT_E_NO_KEY_PROPERTY);

  ncrypt::NCRYPT_PROV_HANDLE prov = 0;
  if (auto st = ncrypt::NCryptOpenStorageProvider(&prov, info.pwszProvName, 0)) return Fail(st);
  ncrypt::NCRYPT_KEY_HANDLE handle = 0;
  // The link remembers which scope holds the key, and the storage must be asked for that same
  // scope.
  uint32_t key_flags = (info.dwFlags & CRYPT_MACHINE_KEYSET) ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0;
  auto st = ncrypt::NCryptOpenKey(prov, &handle, info.pwszContainerName, 0, key_flags);
  ncrypt::NCryptFreeObject(prov);  // the key holds on to its provider
  if (st) return Fail(st);
  *key = handle;
  if (key_spec) *key_spec = CERT_NCRYPT_KEY_SPEC;
  if (caller_must_free) *caller_must_free = true;
  return true;
}

// Searches the key storage for the key whose public half is in the certificate and records it as
// the certificate's key link. Later acquire calls then go by that link.
bool CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT context, uint32_t flags, void* /*reserved*/) {
  constexpr uint32_t kKnown = CRYPT_FIND_USER_KEYSET_FLAG | CRYPT_FIND_MACHINE_KEYSET_FLAG |
                              CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG |
                              CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                              CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
  if (flags & ~kKnown) return Fail(ncrypt::NTE_BAD_FLAGS);
  if (!internal::IsOpenContext(context)) return Fail(ERROR_INVALID_HANDLE);
  // d2i_X509 moves the pointer it is given, so it gets a copy and the context's own pointer stays
  // put.
  const unsigned char* p = context->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded));
  if (!x) return Fail(CRYPT_E_ASN1_BADTAG);
  unsigned char* spki = nullptr;
  // The search compares the whole DER SubjectPublicKeyInfo, algorithm included. With spki null,
  // OpenSSL allocates the buffer, hence the copy and the free below.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return Fail(CRYPT_E_ASN1_BADTAG);
  std::vector<uint8_t> der(spki, spki + n);
  OPENSSL_free(spki);

  bool user = flags & CRYPT_FIND_USER_KEYSET_FLAG, machine = flags & CRYPT_FIND_MACHINE_KEYSET_FLAG;
  // Naming no scope means both: flags 0 searches user and machine keys.
  if (!user && !machine) user = machine = true;
  auto found = ncrypt::FindKeyForPublicKey(der, user, machine);
  if (!found) return Fail(ncrypt::NTE_NO_KEY);
  CRYPT_KEY_PROV_INFO link{};
  // The link borrows the strings of found, which lives until the property call has encoded them.
  link.pwszContainerName = found->container.data();
  link.pwszProvName = found->provider.data();
  link.dwFlags = found->machine ? CRYPT_MACHINE_KEYSET : 0;
  link.dwKeySpec = found->legacy_key_spec;
  return CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &link);
}

}  // namespace klev::certstore
