// The platform backend's access to the Platform Crypto Provider: the
// provider handle (winPCP) in the user's or the machine's key scope, its
// properties, the EK certificates it keeps, persisted TPM keys by name,
// their opaque blobs and identity bindings, credential activation, and the
// TPM behind it (a command channel over the provider's TPM-services
// context, and a key's TPM handle). The provider is the key-storage
// layer's (internal/platform/ncrypt); the TPM services are
// internal/platform/tbs.
//
// Every call goes through the procedure table pcpProcs(), bound once when
// the library is first used; tests replace it with scripted answers.
//
// A winPCP and the key handles it returns are used by one caller at a
// time (the TPM handle's lock serialises every operation); the procedure
// table and the error-code table are written once and only read after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attest/attest.h"
#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::attest {

using ncrypt::NCRYPT_HANDLE;
using ncrypt::NCRYPT_KEY_HANDLE;
using ncrypt::NCRYPT_PROV_HANDLE;
using ncrypt::SECURITY_STATUS;

// The platform procedures the provider handle calls.
struct pcpProcedures {
  std::function<SECURITY_STATUS(NCRYPT_PROV_HANDLE*, const char16_t*, uint32_t)>
      NCryptOpenStorageProvider;
  std::function<SECURITY_STATUS(NCRYPT_HANDLE)> NCryptFreeObject;
  std::function<SECURITY_STATUS(NCRYPT_HANDLE, const char16_t*, uint8_t*, uint32_t, uint32_t*,
                                uint32_t)>
      NCryptGetProperty;
  std::function<SECURITY_STATUS(NCRYPT_HANDLE, const char16_t*, const uint8_t*, uint32_t, uint32_t)>
      NCryptSetProperty;
  std::function<SECURITY_STATUS(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, const char16_t*, uint32_t,
                                uint32_t)>
      NCryptOpenKey;
  std::function<SECURITY_STATUS(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, const char16_t*,
                                const char16_t*, uint32_t, uint32_t)>
      NCryptCreatePersistedKey;
  std::function<SECURITY_STATUS(NCRYPT_KEY_HANDLE, uint32_t)> NCryptFinalizeKey;
  std::function<SECURITY_STATUS(NCRYPT_KEY_HANDLE, uint32_t)> NCryptDeleteKey;
  std::function<SECURITY_STATUS(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, const char16_t*, const void*,
                                uint8_t*, uint32_t, uint32_t*, uint32_t)>
      NCryptExportKey;
  std::function<certstore::PCCERT_CONTEXT(certstore::HCERTSTORE, certstore::PCCERT_CONTEXT)>
      CertEnumCertificatesInStore;
  std::function<bool(certstore::HCERTSTORE, uint32_t)> CertCloseStore;
  // For a walk that stops early.
  std::function<bool(certstore::PCCERT_CONTEXT)> CertFreeCertificateContext;
  // Bound by the first probe (loadTBS).
  std::function<tbs::TBS_RESULT(uint32_t, void*)> Tbsi_GetDeviceInfo;
};

// The bound procedures.
pcpProcedures& pcpProcs();
// Binds the TPM-services procedure once per process; safe when two first
// probes run at the same moment.
void loadTBS();

// Replaces the procedure table while it lives (tests only; not
// thread-safe).
class scopedPCPProcedures {
 public:
  explicit scopedPCPProcedures(pcpProcedures procs);
  ~scopedPCPProcedures();
  scopedPCPProcedures(const scopedPCPProcedures&) = delete;
  scopedPCPProcedures& operator=(const scopedPCPProcedures&) = delete;

 private:
  pcpProcedures saved_;
};

// The largest EK certificate taken from the provider's stores.
inline constexpr size_t kMaxEKCertificateSize = 1 << 20;

// The wrapped error of newKey when the scope already holds a key of the
// name.
inline const base::Error errPersistedKeyExists = base::New("NCrypt persisted key already exists");

// "tpm or subsystem failure: %s" with the name of a code of the platform's
// error table (looked up by the low 32 bits), or none for a code not in it.
base::Error maybeWinErr(uint64_t code);
// The number of codes in the table.
size_t winErrTableSize();

base::Error closeNCryptObject(NCRYPT_HANDLE handle);
// A property in two calls: its size, then its bytes.
base::Result<Bytes> getNCryptBufferProperty(NCRYPT_HANDLE handle, std::string_view property);
// Little-endian UTF-16 up to the first zero unit; an odd last byte is
// ignored.
std::string utf16ToString(std::span<const uint8_t> data);
// The DER certificates of the store that a provider property names.
base::Result<std::vector<Bytes>> getPCPCerts(NCRYPT_PROV_HANDLE provider,
                                             std::string_view property);
// The public area (TPMT_PUBLIC) and private area of an opaque key blob.
base::Result<std::pair<Bytes, Bytes>> decodeKeyBlob(std::span<const uint8_t> blob);

// An AK's creation evidence from its identity binding.
struct akProps {
  Bytes RawPublic;
  Bytes RawCreationData;
  Bytes RawAttest;
  Bytes RawSignature;
};
base::Result<akProps> decodeAKProps12(std::span<const uint8_t> binding);
base::Result<akProps> decodeAKProps20(std::span<const uint8_t> binding);

struct windowsTPMInfo {
  std::string Manufacturer;  // PCP_PLATFORM_TYPE
  std::string PCPVersion;    // PCP_PROVIDER_VERSION
  tbs::TPM_DEVICE_INFO TBSInfo{};
};

// A key the provider made: its handle, TPMT_PUBLIC and private area.
struct pcpKey {
  NCRYPT_KEY_HANDLE handle = 0;
  Bytes Public;
  Bytes Private;
};

// How one caller of createPCPKey reports and cleans up: the attestation
// library keeps a finalized key when a later step fails (the next attempt
// meets it by name), the application keys' package deletes it.
struct pcpKeyPolicy {
  uint32_t scope = 0;  // NCRYPT_MACHINE_KEY_FLAG or 0
  // The error that goes with a failed call's status.
  base::Error (*callError)(uint32_t status) = nullptr;
  // NTE_EXISTS from the creation wraps errPersistedKeyExists.
  bool namedExists = false;
  // A key finalized before a later step failed is deleted.
  bool deleteOnFailure = false;
};

// Creates and finalizes a persisted provider key of the name, with the
// length and usage properties when not zero, and returns it with the
// areas of its opaque blob. On failure the handle is released (and the
// key deleted as the policy says).
base::Result<pcpKey> createPCPKey(NCRYPT_PROV_HANDLE provider, const std::string& name,
                                  std::u16string_view algorithm, uint32_t length, uint32_t usage,
                                  const pcpKeyPolicy& policy);

// The provider's algorithm name and length property of an application key:
// "RSA" with its bits (not negative), "ECDSA" of 256, 384 or 521 bits.
base::Result<std::pair<std::u16string_view, uint32_t>> pcpKeyAlgorithm(std::string_view algorithm,
                                                                       int size);

class winPCP {
 public:
  winPCP(NCRYPT_PROV_HANDLE provider, bool machineKey)
      : hProv_(provider), machineKey_(machineKey) {}
  // Frees the provider handle if Close did not.
  ~winPCP();
  winPCP(const winPCP&) = delete;
  winPCP& operator=(const winPCP&) = delete;

  base::Error Close();
  base::Result<windowsTPMInfo> TPMInfo();
  // A channel over the provider's TPM-services context, which keeps the TPM
  // for the channel's life. Closing it leaves the context open.
  base::Result<std::unique_ptr<tpm2::Transport>> TPMCommandInterface();
  base::Result<uint32_t> TPMKeyHandle(NCRYPT_KEY_HANDLE key);
  base::Result<std::vector<Certificate>> EKCerts();
  base::Result<Bytes> EKPub();
  // An RSA 2048 identity key, or the existing key of the name.
  base::Result<NCRYPT_KEY_HANDLE> NewAK(const std::string& name);
  base::Result<pcpKey> NewKey(const std::string& name, const KeyConfig& config);
  base::Result<pcpKey> newKey(const std::string& name, std::u16string_view algorithm,
                              uint32_t length, uint32_t usage);
  base::Result<akProps> AKProperties(NCRYPT_KEY_HANDLE key);
  base::Result<NCRYPT_KEY_HANDLE> LoadKeyByName(const std::string& name);
  // Deletes the key; its handle is gone afterwards.
  base::Error DeleteKey(NCRYPT_KEY_HANDLE key);
  base::Result<Bytes> ActivateCredential(NCRYPT_KEY_HANDLE key, std::span<const uint8_t> blob);

  NCRYPT_PROV_HANDLE handle() const { return hProv_; }
  bool machineKey() const { return machineKey_; }

 private:
  uint32_t scopeFlag() const { return machineKey_ ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0; }

  NCRYPT_PROV_HANDLE hProv_;
  bool machineKey_;
};

base::Result<std::unique_ptr<winPCP>> openPCP(bool machineKey);

}  // namespace klev::attest
