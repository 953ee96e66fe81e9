// Key storage with the platform's calls: key storage providers by name,
// persisted keys by container name in the machine's or the user's scope,
// their properties, public-key exports and signatures.
//
//   NCRYPT_PROV_HANDLE prov = 0;
//   SECURITY_STATUS st = NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0);
//   NCRYPT_KEY_HANDLE key = 0;
//   st = NCryptCreatePersistedKey(prov, &key, u"ECDSA_P256", u"web", 0, NCRYPT_MACHINE_KEY_FLAG);
//   st = NCryptFinalizeKey(key, 0);     // persisted from here on
//   ... NCryptSignHash(key, nullptr, digest, n, nullptr, 0, &size, 0) ...
//   NCryptFreeObject(key); NCryptFreeObject(prov);
//
// Providers:
//   "Microsoft Software Key Storage Provider": OpenSSL keys kept as PKCS#8
//     files, machine keys under <ProgramData>/kestrilon-platform/keys/,
//     user keys under <LocalAppData>/kestrilon-platform/keys/.
//   "Microsoft Smart Card Key Storage Provider": opens; every key operation
//     answers SCARD_E_NO_SMARTCARD, as there is no smart card here.
//   "Microsoft Platform Crypto Provider": keys in the TPM under its storage
//     root key (pcp.cc), their blobs kept as ".pcpkey" files in the same
//     places; opening it answers TPM_E_PCP_DEVICE_NOT_READY when the TPM
//     cannot be reached.
//
// Every call returns a status (0 for success) and leaves the thread's last
// error (certstore::GetLastError) as it was. Texts are NUL-terminated
// UTF-16. Outputs follow the two-call protocol: no buffer gives the size in
// *result; a smaller buffer answers NTE_BUFFER_TOO_SMALL with the size and
// writes nothing. Handles are pointer-sized numbers that are never reused;
// a handle that is not open answers NTE_INVALID_HANDLE. Every call is safe
// from any thread; calls on one handle are serialised, and a key stays
// loaded in memory while its handle is open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace klev::ncrypt {

using SECURITY_STATUS = uint32_t;
using NCRYPT_HANDLE = uintptr_t;
using NCRYPT_PROV_HANDLE = uintptr_t;
using NCRYPT_KEY_HANDLE = uintptr_t;

inline constexpr char16_t MS_KEY_STORAGE_PROVIDER[] = u"Microsoft Software Key Storage Provider";
inline constexpr char16_t MS_SMART_CARD_KEY_STORAGE_PROVIDER[] =
    u"Microsoft Smart Card Key Storage Provider";
inline constexpr char16_t MS_PLATFORM_CRYPTO_PROVIDER[] = u"Microsoft Platform Crypto Provider";

// Statuses.
inline constexpr SECURITY_STATUS ERROR_SUCCESS = 0;
inline constexpr SECURITY_STATUS NTE_BAD_DATA = 0x80090005;
inline constexpr SECURITY_STATUS NTE_BAD_FLAGS = 0x80090009;
inline constexpr SECURITY_STATUS NTE_BAD_TYPE = 0x8009000A;
inline constexpr SECURITY_STATUS NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr SECURITY_STATUS NTE_NO_KEY = 0x8009000D;
inline constexpr SECURITY_STATUS NTE_NO_MEMORY = 0x8009000E;
inline constexpr SECURITY_STATUS NTE_EXISTS = 0x8009000F;
inline constexpr SECURITY_STATUS NTE_PERM = 0x80090010;
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = 0x80090016;
inline constexpr SECURITY_STATUS NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr SECURITY_STATUS NTE_FAIL = 0x80090020;
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE = 0x80090026;
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr SECURITY_STATUS NTE_NO_MORE_ITEMS = 0x8009002A;
inline constexpr SECURITY_STATUS NTE_DEVICE_NOT_READY = 0x80090030;
inline constexpr SECURITY_STATUS SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr SECURITY_STATUS TPM_E_PCP_DEVICE_NOT_READY = 0x80290401;
inline constexpr SECURITY_STATUS TPM_E_PCP_AUTHENTICATION_FAILED = 0x80290408;
// A response code of the TPM itself, passed on as this base plus the code.
inline constexpr SECURITY_STATUS TPM_20_E_BASE = 0x80280000;

// Flags.
inline constexpr uint32_t NCRYPT_MACHINE_KEY_FLAG = 0x20;
inline constexpr uint32_t NCRYPT_SILENT_FLAG = 0x40;
inline constexpr uint32_t BCRYPT_PAD_PKCS1 = 0x2;
inline constexpr uint32_t BCRYPT_PAD_PSS = 0x8;

// Legacy key specs (kept with a key, without effect).
inline constexpr uint32_t AT_KEYEXCHANGE = 1;
inline constexpr uint32_t AT_SIGNATURE = 2;

// Algorithms, properties and blob types.
inline constexpr char16_t NCRYPT_RSA_ALGORITHM[] = u"RSA";
inline constexpr char16_t NCRYPT_ECDSA_P256_ALGORITHM[] = u"ECDSA_P256";
inline constexpr char16_t NCRYPT_ECDSA_P384_ALGORITHM[] = u"ECDSA_P384";
inline constexpr char16_t NCRYPT_ECDSA_P521_ALGORITHM[] = u"ECDSA_P521";
inline constexpr char16_t NCRYPT_ALGORITHM_GROUP_PROPERTY[] = u"Algorithm Group";
inline constexpr char16_t NCRYPT_ALGORITHM_PROPERTY[] = u"Algorithm Name";
inline constexpr char16_t NCRYPT_ECC_CURVE_NAME_PROPERTY[] = u"ECCCurveName";
inline constexpr char16_t NCRYPT_LENGTH_PROPERTY[] = u"Length";
inline constexpr char16_t NCRYPT_UNIQUE_NAME_PROPERTY[] = u"Unique Name";
inline constexpr char16_t BCRYPT_RSAPUBLIC_BLOB[] = u"RSAPUBLICBLOB";
inline constexpr char16_t BCRYPT_ECCPUBLIC_BLOB[] = u"ECCPUBLICBLOB";

// The Platform Crypto Provider's properties and blob.
inline constexpr char16_t NCRYPT_PCP_PLATFORM_TYPE_PROPERTY[] = u"PCP_PLATFORM_TYPE";
inline constexpr char16_t NCRYPT_PCP_PROVIDER_VERSION_PROPERTY[] = u"PCP_PROVIDER_VERSION";
inline constexpr char16_t NCRYPT_PCP_PLATFORMHANDLE_PROPERTY[] = u"PCP_PLATFORMHANDLE";
inline constexpr char16_t NCRYPT_PCP_EKPUB_PROPERTY[] = u"PCP_EKPUB";
inline constexpr char16_t NCRYPT_PCP_RSA_EKNVCERT_PROPERTY[] = u"PCP_RSA_EKNVCERT";
inline constexpr char16_t NCRYPT_PCP_ECC_EKNVCERT_PROPERTY[] = u"PCP_ECC_EKNVCERT";
inline constexpr char16_t NCRYPT_PCP_EKNVCERT_PROPERTY[] = u"PCP_EKNVCERT";
inline constexpr char16_t NCRYPT_PCP_KEY_USAGE_POLICY_PROPERTY[] = u"PCP_KEY_USAGE_POLICY";
inline constexpr char16_t NCRYPT_PCP_USAGEAUTH_PROPERTY[] = u"PCP_USAGEAUTH";
inline constexpr char16_t NCRYPT_PCP_TPM12_IDBINDING_PROPERTY[] = u"PCP_TPM12_IDBINDING";
inline constexpr char16_t NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY[] = u"PCP_TPM12_IDACTIVATION";
inline constexpr char16_t NCRYPT_OPAQUETRANSPORT_BLOB[] = u"OpaqueKeyBlob";
// Key usages of PCP_KEY_USAGE_POLICY.
inline constexpr uint32_t NCRYPT_PCP_SIGNATURE_KEY = 0x1;
inline constexpr uint32_t NCRYPT_PCP_IDENTITY_KEY = 0x8;
// "PCPM": the opaque blob's magic.
inline constexpr uint32_t PCP_KEYBLOB_MAGIC = 0x4D504350;

// Public-key blob magics.
inline constexpr uint32_t BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;       // "RSA1"
inline constexpr uint32_t BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;  // "ECS1"
inline constexpr uint32_t BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;  // "ECS3"
inline constexpr uint32_t BCRYPT_ECDSA_PUBLIC_P521_MAGIC = 0x35534345;  // "ECS5"

// Padding information of NCryptSignHash for RSA keys; the hash is "SHA1",
// "SHA256", "SHA384" or "SHA512".
struct BCRYPT_PKCS1_PADDING_INFO {
  const char16_t* pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
  const char16_t* pszAlgId;
  uint32_t cbSalt;
};

// A provider by name; none means the software provider.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, const char16_t* name,
                                          uint32_t flags);
// Frees a provider or key handle.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                  uint8_t* output, uint32_t output_size, uint32_t* result,
                                  uint32_t flags);
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                  const uint8_t* input, uint32_t input_size, uint32_t flags);

// A new key, persisted under name when it is finalized (flags: the machine
// scope). Without a name the key is ephemeral and never written. A name
// that the scope holds answers NTE_EXISTS, here or at finalization.
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                         const char16_t* algorithm, const char16_t* name,
                                         uint32_t legacy_key_spec, uint32_t flags);
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, uint32_t flags);
// A persisted key of the scope by container name or unique name;
// NTE_BAD_KEYSET when the scope holds none.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                              const char16_t* name, uint32_t legacy_key_spec, uint32_t flags);
// Deletes the key; on success the handle is freed.
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, uint32_t flags);
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key,
                                const char16_t* blob_type, const void* parameters,
                                uint8_t* output, uint32_t output_size, uint32_t* result,
                                uint32_t flags);
// Signs a digest: RSA keys with BCRYPT_PAD_PKCS1 or BCRYPT_PAD_PSS and their
// padding information, ECDSA keys with neither (r and s, each as long as a
// coordinate).
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info,
                               const uint8_t* digest, uint32_t digest_size, uint8_t* signature,
                               uint32_t signature_size, uint32_t* result, uint32_t flags);

// For the certificate-store layer: the persisted key whose public key is
// the DER SubjectPublicKeyInfo, searched in the providers that keep keys on
// this machine, in the user's scope and then the machine's (as asked).
struct FoundKey {
  std::u16string container;
  std::u16string provider;
  bool machine = false;
  uint32_t legacy_key_spec = 0;
};
std::optional<FoundKey> FindKeyForPublicKey(std::span<const uint8_t> spki, bool user_scope,
                                            bool machine_scope);

// For consumers that read a persisted key where the key storage keeps it
// (a profile that names a software key's file): the path of the file that
// holds the key of that container, in the scope, of the software provider
// (PKCS#8 in PEM after the file's header lines) or the Platform Crypto
// Provider (its TPM blobs); none when the scope holds no such regular file
// or the provider keeps no files. The folders on the way are opened without
// following links, and nothing is created.
std::optional<std::string> PersistedKeyFile(const char16_t* provider, std::u16string_view container,
                                            bool machine);

}  // namespace klev::ncrypt
