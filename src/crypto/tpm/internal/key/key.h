// Plain application keys made without the attestation library: on the
// platform route a persisted key of the Platform Crypto Provider (found by
// name later, "KeyEncoding" 1), on a socket TPM a key created under the
// storage root key over the raw command stream (its blobs in the record,
// "KeyEncoding" 2). Either record is what the attestation library's backend
// for that route loads.
//
//   tpmkey::CreateConfig config{.Algorithm = "ECDSA", .Size = 256};
//   KLEV_TRY(config.Validate());
//   KLEV_ASSIGN_OR_RETURN(Bytes record, tpmkey::create(&rwc, "app-web", config));
//
// Nothing here holds a lock: the TPM handle runs every call under its own.
// The provider's procedures are the attestation library's table
// (attest::pcpProcs), so that tests that script it reach this code too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attest/pcp.h"
#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpmkey {

using Bytes = std::vector<uint8_t>;

// The toolkit's module name that the RSA size message names.
inline constexpr std::string_view kModuleName = "klev-agent/crypto";

struct CreateConfig {
  std::string Algorithm;  // "RSA" or "ECDSA", exactly
  int Size = 0;           // RSA bits (0 means 2048), or the curve's 256/384/521
  bool MachineKey = false;

  // RSA keys of 2048 bits (0 included); ECDSA keys of any size (NewKey
  // refuses other curves); nothing else.
  base::Error Validate() const;
};

// The platform route: a persisted provider key of the name in the
// configuration's scope, and its record. The channel is not used.
base::Result<Bytes> create(tpm2::Transport* rwc, const std::string& name,
                           const CreateConfig& config);
// The socket route: TPM2_Create under the storage root key at 0x81000001
// (made first when the TPM has none), the record carrying the blobs.
base::Result<Bytes> createEncrypted(tpm2::Transport& rwc, const CreateConfig& config);
// Deletes the provider key that create made (after its record could not be
// kept).
base::Error remove(const std::string& name, bool machineKey);

// "tpm or subsystem failure: %s" for the codes of this package's table (the
// attestation library's without NTE_BAD_KEYSET and CRYPT_E_NOT_FOUND).
base::Error maybeWinErr(uint64_t code);
size_t winErrTableSize();

// The provider handle; the scope goes with each key.
class winPCP {
 public:
  explicit winPCP(attest::NCRYPT_PROV_HANDLE provider) : hProv_(provider) {}
  ~winPCP();
  winPCP(const winPCP&) = delete;
  winPCP& operator=(const winPCP&) = delete;

  base::Error Close();
  attest::NCRYPT_PROV_HANDLE handle() const { return hProv_; }
  base::Result<attest::pcpKey> NewKey(const std::string& name, const CreateConfig& config);
  base::Result<attest::pcpKey> newKey(const std::string& name, std::u16string_view algorithm,
                                      uint32_t length, uint32_t usage, bool machineKey);

 private:
  attest::NCRYPT_PROV_HANDLE hProv_;
};

base::Result<std::unique_ptr<winPCP>> openPCP();

}  // namespace klev::tpmkey
