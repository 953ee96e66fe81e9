// Certificate stores with the platform's calls, kept in files.
//
// A system store is one folder per location and store name (names compare
// without letter case: "My" and "my" are one store); each certificate is one
// file holding its DER and its properties (key link, friendly name,
// description). Enumeration follows insertion order, and a store holds one
// entry per SHA-1 thumbprint: adding a certificate that it holds replaces
// the entry's properties and keeps its place. An open store works on what it
// held when it was opened plus its own changes. Writes are atomic and
// serialised across processes by a lock on the store. Memory stores hold
// their certificates in the process only.
//
//   HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
//                                CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
//   if (!s) return SystemError(GetLastError());
//   PCCERT_CONTEXT c = nullptr;
//   while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) use(c->pbCertEncoded, c->cbCertEncoded);
//   // GetLastError() == CRYPT_E_NOT_FOUND: the end of the store
//   CertCloseStore(s, 0);
//
// Calls fail as the platform's do: a false or empty result, and the reason
// in the thread's last error (GetLastError), which a successful call leaves
// as it was. Every call is safe from any thread; store handles and contexts
// may be shared between threads. A handle that is not open (never returned,
// or already closed or freed) answers ERROR_INVALID_HANDLE and is never
// dereferenced. A store stays alive until it is closed and its last context
// freed.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace klev::certstore {

using HCERTSTORE = void*;

// One certificate of a store, or a free one. The encoded certificate stays
// valid until the context is freed.
struct CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  const uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  HCERTSTORE hCertStore;  // none for a free context
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_DATA_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
};
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_KEY_PROV_PARAM {
  uint32_t dwParam;
  uint8_t* pbData;
  uint32_t cbData;
  uint32_t dwFlags;
};

// The key link of a certificate. Read back, the two names point into the
// caller's buffer, right behind the record.
struct CRYPT_KEY_PROV_INFO {
  char16_t* pwszContainerName;
  char16_t* pwszProvName;
  uint32_t dwProvType;
  uint32_t dwFlags;
  uint32_t cProvParam;  // provider parameters are not kept: must be 0
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  uint32_t dwKeySpec;
};

struct CERT_ID {
  uint32_t dwIdChoice;
  union {
    CRYPT_HASH_BLOB KeyId;   // CERT_ID_KEY_IDENTIFIER
    CRYPT_HASH_BLOB HashId;  // CERT_ID_SHA1_HASH
  };
};

// Store providers and locations.
inline constexpr uint32_t CERT_STORE_PROV_MEMORY = 2;
inline constexpr uint32_t CERT_STORE_PROV_SYSTEM_W = 10;
inline constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
// Another user's stores, named "<SID>\<store>".
inline constexpr uint32_t CERT_SYSTEM_STORE_USERS = 0x60000;
inline constexpr uint32_t CERT_SYSTEM_STORE_LOCATION_MASK = 0xFF0000;
inline constexpr uint32_t CERT_STORE_READONLY_FLAG = 0x8000;

// Encodings.
inline constexpr uint32_t X509_ASN_ENCODING = 0x1;
inline constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;

// Finds.
inline constexpr uint32_t CERT_FIND_ISSUER_STR_W = 0x80004;
inline constexpr uint32_t CERT_FIND_CERT_ID = 0x100000;
inline constexpr uint32_t CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr uint32_t CERT_ID_SHA1_HASH = 3;

inline constexpr uint32_t CERT_STORE_ADD_ALWAYS = 4;

// Properties.
inline constexpr uint32_t CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr uint32_t CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr uint32_t CERT_DESCRIPTION_PROP_ID = 13;

// Key-link flags.
inline constexpr uint32_t CRYPT_MACHINE_KEYSET = 0x20;

// Finding and acquiring a certificate's key.
inline constexpr uint32_t CRYPT_FIND_USER_KEYSET_FLAG = 0x1;
inline constexpr uint32_t CRYPT_FIND_MACHINE_KEYSET_FLAG = 0x2;
inline constexpr uint32_t CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr uint32_t CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000;
inline constexpr uint32_t CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;
inline constexpr uint32_t CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000;
inline constexpr uint32_t CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;

// Error codes this layer and the key-storage layer set.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t E_INVALIDARG = 0x80070057;
inline constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;
// The key-storage layer's statuses (ncrypt.h) have their texts here too.

// The thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// The system's text for a code ("Cannot find object or property.").
std::string ErrorText(uint32_t code);

// A code as an error value; its text is the system's text.
class SystemError final : public base::ErrorValue {
 public:
  explicit SystemError(uint32_t code) : code_(code) {}
  std::string Message() const override { return ErrorText(code_); }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};
base::Error SystemErr(uint32_t code);

// Opens a store. For CERT_STORE_PROV_SYSTEM_W, flags hold one location and
// optionally CERT_STORE_READONLY_FLAG, and store_name names the store; a
// writable open creates a missing store, a read-only open of a missing store
// fails with ERROR_FILE_NOT_FOUND. CERT_STORE_PROV_MEMORY takes no name.
HCERTSTORE CertOpenStore(uint32_t provider, uint32_t encoding_type, uintptr_t crypt_prov,
                         uint32_t flags, const char16_t* store_name);
bool CertCloseStore(HCERTSTORE store, uint32_t flags);

// The certificate after prev (the first when prev is none); prev is freed.
// None with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);

// The next certificate after prev that matches; prev is freed. find_para is
// a const CERT_ID* for CERT_FIND_CERT_ID (thumbprint or key identifier) and
// a NUL-terminated UTF-16 text for CERT_FIND_ISSUER_STR_W (matched without
// letter case anywhere in the issuer's values joined by ", ").
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encoding_type,
                                          uint32_t find_flags, uint32_t find_type,
                                          const void* find_para, PCCERT_CONTEXT prev);

// A free context on a copy of the DER certificate.
PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding_type, const uint8_t* encoded,
                                            uint32_t size);

// Adds a copy of the certificate with its properties (CERT_STORE_ADD_ALWAYS
// only). When store_context is given it receives a context of the stored
// entry, which the caller frees.
bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context,
                                      uint32_t disposition, PCCERT_CONTEXT* store_context);

// Removes the certificate from its store; the context is freed either way.
bool CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

bool CertFreeCertificateContext(PCCERT_CONTEXT context);

// Reads a property. With data none, *size receives the size needed; with a
// buffer smaller than that, the call fails with ERROR_MORE_DATA and *size
// receives the size needed. An absent property is CRYPT_E_NOT_FOUND.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t prop_id, void* data,
                                       uint32_t* size);

// Writes a property: a const CRYPT_KEY_PROV_INFO* for the key link, a const
// CRYPT_DATA_BLOB* for the friendly name and the description; data none
// removes it. On a context of a store the property is written to the store.
bool CertSetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t prop_id, uint32_t flags,
                                       const void* data);

// Opens the key that the certificate's key link names, in the link's
// provider and scope (CRYPT_MACHINE_KEYSET: the machine's), as a key-storage
// handle (ncrypt.h); every key here is one, so the NCrypt flags change
// nothing. *caller_must_free is true: the caller frees the handle with
// NCryptFreeObject. Without a key link: CRYPT_E_NO_KEY_PROPERTY; a key that
// cannot be opened: the key storage's status as the last error.
bool CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, uint32_t flags, void* parameters,
                                       uintptr_t* key, uint32_t* key_spec, bool* caller_must_free);

// Searches the key storage for the key whose public key is the
// certificate's, in the scopes the flags name (CRYPT_FIND_USER_KEYSET_FLAG,
// CRYPT_FIND_MACHINE_KEYSET_FLAG; neither: both), and writes its key link on
// the certificate. False, with NTE_NO_KEY, when there is none.
bool CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT context, uint32_t flags, void* reserved);

}  // namespace klev::certstore
