/*
 * Creates and deletes application keys on two routes and returns each new key as a serialized
 * record. The provider route opens the platform provider, persists a key under a name and records
 * that name; the socket route sends TPM commands and records the blobs the TPM returns. Provider
 * failures share one error path: a code named in the table is reported by name, otherwise the
 * thread's last error is used. winPCP owns the provider handle, while key handles are closed by
 * the functions that obtained them.
 */
#include "crypto/tpm/internal/key/key.h"

#include "attest/backend.h"
#include "base/format.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tpm2/templates.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"

namespace klev::tpmkey {

namespace {

constexpr int kRSABits = 2048;

// The attestation library's table names these two; key creation reports
// them like any other code, with the thread's last error.
bool excluded(uint32_t code) {
  return code == ncrypt::NTE_BAD_KEYSET || code == certstore::CRYPT_E_NOT_FOUND;
}

// Falls back to the call's own status when the thread has no last error, so a failure is not
// reported as code 0.
base::Error LastError(uint32_t status) {
  uint32_t last = certstore::GetLastError();
  return certstore::SystemErr(last != 0 ? last : status);
}

base::Error CallError(uint32_t status) {
  if (base::Error named = maybeWinErr(status)) return named;
  return LastError(status);
}

base::Result<std::u16string> UTF16(std::string_view text) {
  // The name is later passed as a C string, which ends at the first NUL: "app-a\0b" would open,
  // and delete, the key "app-a".
  if (text.find('\0') != std::string_view::npos)
    return base::Errorf("text %q contains a NUL character", text);
  return certstore::UTF16FromString(text);
}

void closeNCryptObject(attest::NCRYPT_HANDLE h) { (void)attest::pcpProcs().NCryptFreeObject(h); }

int rsaBits(int size) { return size == 0 ? kRSABits : size; }

}  // namespace

// An empty result means that the table has no name for the code, not that the call succeeded;
// callers then turn to LastError. The mask compares the low 32 bits alone, so a sign-extended
// 0xFFFFFFFF80090016 is excluded just like 0x80090016.
base::Error maybeWinErr(uint64_t code) {
  if (excluded(static_cast<uint32_t>(code & 0xFFFFFFFF))) return {};
  return attest::maybeWinErr(code);
}

// The 2 stands for the codes that excluded lists; a change there must change this number too.
size_t winErrTableSize() { return attest::winErrTableSize() - 2; }

base::Error CreateConfig::Validate() const {
  if (Algorithm == "RSA") {
    // Sizes above 2048 get the maximum message. What is left besides 0 and 2048, such as 1024 or
    // -1, gets the minimum message below.
    if (Size > kRSABits)
      return base::Errorf("%d bits RSA keys are (currently) not supported in %s; maximum is 2048",
                          Size, kModuleName);
    // Shorter RSA keys are too weak for the keys the agent makes.
    if (Size != 0 && Size != kRSABits)
      return base::Errorf("%d bits RSA keys are not supported; minimum is 2048", Size);
    return {};
  }
  if (Algorithm == "ECDSA") return {};
  return base::Errorf("unsupported algorithm %q", Algorithm);
}

base::Result<std::unique_ptr<winPCP>> openPCP() {
  attest::NCRYPT_PROV_HANDLE h = 0;
  ncrypt::SECURITY_STATUS st =
      attest::pcpProcs().NCryptOpenStorageProvider(&h, ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, 0);
  if (st != 0) {
    if (base::Error named = maybeWinErr(st)) return named;
    return LastError(st);
  }
  return std::make_unique<winPCP>(h);
}

winPCP::~winPCP() { (void)Close(); }

base::Error winPCP::Close() {
  if (!hProv_) return {};
  // The member is cleared before the handle is freed, so a second Close, or the destructor after
  // an explicit Close, does not free it twice, even when the first attempt failed.
  attest::NCRYPT_PROV_HANDLE h = hProv_;
  hProv_ = 0;
  ncrypt::SECURITY_STATUS st = attest::pcpProcs().NCryptFreeObject(h);
  if (st == 0) return {};
  if (base::Error named = maybeWinErr(st)) return named;
  return base::Errorf("NCryptFreeObject returned %X: %v", st, LastError(st));
}

base::Result<attest::pcpKey> winPCP::newKey(const std::string& name,
                                            std::u16string_view algorithm, uint32_t length,
                                            uint32_t usage, bool machineKey) {
  // A key finalized before a later step failed goes too: left persisted
  // under its name, it would make the retry fail with "already exists".
  return attest::createPCPKey(hProv_, name, algorithm, length, usage,
                              {.scope = machineKey ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0u,
                               .callError = CallError,
                               .deleteOnFailure = true});
}

base::Result<attest::pcpKey> winPCP::NewKey(const std::string& name, const CreateConfig& config) {
  // Only RSA has a default size. An ECDSA size of 0 goes on unchanged and is left to
  // pcpKeyAlgorithm to refuse.
  int size = config.Algorithm == attest::kAlgorithmRSA ? rsaBits(config.Size) : config.Size;
  KLEV_ASSIGN_OR_RETURN(auto choice, attest::pcpKeyAlgorithm(config.Algorithm, size));
  return newKey(name, choice.first, choice.second, 0, config.MachineKey);
}

base::Result<Bytes> create(tpm2::Transport*, const std::string& name, const CreateConfig& config) {
  auto pcp = openPCP();
  if (!pcp.ok()) return base::Errorf("failed to open PCP: %w", pcp.error());
  auto key = (*pcp)->NewKey(name, config);
  if (!key.ok()) return base::Errorf("pcp failed to mint application key: %w", key.error());
  // The record names the key; the handle is not needed after this.
  closeNCryptObject(key->handle);
  attest::serializedKey record;
  record.Encoding = attest::keyEncoding::kOSManaged;
  record.TPMVersion = attest::TPMVersion::k20;
  record.Public = std::move(key->Public);
  record.Name = name;
  return record.Serialize();
}

base::Result<Bytes> createEncrypted(tpm2::Transport& rwc, const CreateConfig& config) {
  // Starts out as an error, so an algorithm that matches neither branch is refused at the check
  // after them.
  base::Result<TPMT_PUBLIC> tmpl = base::Errorf("unsupported algorithm type: %q", config.Algorithm);
  if (config.Algorithm == "RSA") {
    // The range is checked before the cast to 16 bits; otherwise 67584 would wrap to 2048 and pass
    // as a valid size.
    if (config.Size < 0 || config.Size > 0xFFFF)
      return base::Errorf("unsupported RSA key size: %v", config.Size);
    tmpl = tpm2::RSAKeyTemplate(static_cast<uint16_t>(rsaBits(config.Size)));
  } else if (config.Algorithm == "ECDSA") {
    if (config.Size != 256 && config.Size != 384 && config.Size != 521)
      return base::Errorf("unsupported ECDSA key size: %v", config.Size);
    tmpl = tpm2::ECDSAKeyTemplate(config.Size);
  }
  if (!tmpl.ok()) return tmpl.error();

  tpm2::Commands cmds(rwc);
  // A key that already answers at the storage root handle is used as it is; the steps inside run
  // only when reading it fails.
  if (!cmds.ReadPublic(tpm2::kSRKHandle).ok()) {
    auto primary = cmds.CreatePrimary(TPM2_RH_OWNER, tpm2::SRKTemplate());
    if (!primary.ok()) return base::Errorf("failed creating SRK: %w", primary.error());
    // EvictControl makes a persistent copy and leaves the transient primary loaded. The flush
    // therefore comes before the result is checked, so that a failure does not keep a TPM slot
    // occupied.
    base::Error evict = cmds.EvictControl(TPM2_RH_OWNER, primary->handle, tpm2::kSRKHandle);
    (void)cmds.FlushContext(primary->handle);
    if (evict) return base::Errorf("failed persisting SRK: %w", evict);
  }
  // TPM2_Create returns the key's wrapped blobs without loading or persisting it, so dropping the
  // record leaves nothing to remove from the TPM.
  auto created = cmds.Create(tpm2::kSRKHandle, *tmpl);
  if (!created.ok()) return base::Errorf("TPM2_Create failed: %w", created.error());
  attest::serializedKey record;
  record.Encoding = attest::keyEncoding::kEncrypted;
  record.TPMVersion = attest::TPMVersion::k20;
  KLEV_ASSIGN_OR_RETURN(record.Public, tpm2::MarshalPublic(created->outPublic.publicArea));
  record.Blob = tpm2::BytesOf(created->outPrivate);
  return record.Serialize();
}

base::Error remove(const std::string& name, bool machineKey) {
  KLEV_ASSIGN_OR_RETURN(std::u16string keyName, UTF16(name));
  auto pcp = openPCP();
  if (!pcp.ok()) return base::Errorf("failed to open PCP: %w", pcp.error());
  auto& procs = attest::pcpProcs();
  attest::NCRYPT_KEY_HANDLE hKey = 0;
  // The scope must be the one the key was created with, since user and machine keys are looked up
  // separately.
  uint32_t scope = machineKey ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0;
  ncrypt::SECURITY_STATUS st = procs.NCryptOpenKey((*pcp)->handle(), &hKey, keyName.c_str(), 0,
                                                   scope);
  if (st != 0) return base::Errorf("NCryptOpenKey returned %X: %v", st, CallError(st));
  st = procs.NCryptDeleteKey(hKey, 0);
  // A successful NCryptDeleteKey also frees the key handle, so it is closed here only on failure.
  if (st != 0) {
    closeNCryptObject(hKey);
    return base::Errorf("NCryptDeleteKey returned %X: %v", st, CallError(st));
  }
  return {};
}

}  // namespace klev::tpmkey
