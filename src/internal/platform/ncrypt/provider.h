// What a key storage provider implements behind the calls of ncrypt.h.
//
// The calls own the handles, check arguments and flags that every provider
// shares, convert texts, and run the two-call size protocol; a provider
// answers with whole values. Calls on one object are serialised by the
// caller, so an implementation needs no lock of its own for its objects'
// state (state shared between objects, such as files, is its own to guard).
//
// A provider is made by its factory in providers.cc, which maps each name
// to its implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::ncrypt {

using Bytes = std::vector<uint8_t>;

class KeyObject {
 public:
  virtual ~KeyObject() = default;
  virtual SECURITY_STATUS GetProperty(std::u16string_view name, Bytes& value) = 0;
  virtual SECURITY_STATUS SetProperty(std::u16string_view name, std::span<const uint8_t> value) = 0;
  virtual SECURITY_STATUS Finalize() = 0;
  // Removes the persisted key; the object is dropped afterwards.
  virtual SECURITY_STATUS Delete() = 0;
  virtual SECURITY_STATUS Export(std::u16string_view blob_type, Bytes& blob) = 0;
  // With size_only, only signature.size() matters.
  virtual SECURITY_STATUS Sign(const void* padding_info, std::span<const uint8_t> digest,
                               uint32_t flags, bool size_only, Bytes& signature) = 0;
  // The public key of a finalized key.
  virtual base::Result<keys::PublicKey> PublicKey() = 0;
  virtual uint32_t LegacyKeySpec() const = 0;
  // The container name; empty for an ephemeral key.
  virtual std::u16string ContainerName() const = 0;
};

class ProviderObject {
 public:
  virtual ~ProviderObject() = default;
  virtual SECURITY_STATUS GetProperty(std::u16string_view name, Bytes& value) = 0;
  virtual SECURITY_STATUS SetProperty(std::u16string_view name, std::span<const uint8_t> value) = 0;
  // name is none for an ephemeral key; machine selects the machine scope.
  virtual SECURITY_STATUS CreatePersistedKey(std::u16string_view algorithm,
                                             const std::u16string* name, uint32_t legacy_key_spec,
                                             bool machine, std::unique_ptr<KeyObject>& key) = 0;
  virtual SECURITY_STATUS OpenKey(std::u16string_view name, bool machine,
                                  std::unique_ptr<KeyObject>& key) = 0;
  // The container names of the persisted keys of a scope.
  virtual std::vector<std::u16string> KeyNames(bool machine) = 0;
};

// Makes the provider of that name; NTE_PROV_DLL_NOT_FOUND for an unknown
// name.
SECURITY_STATUS MakeProvider(std::u16string_view name, std::unique_ptr<ProviderObject>& out);

// The software provider (software.cc).
std::unique_ptr<ProviderObject> NewSoftwareProvider();
// Calls the handler of SetDamagedKeyHandler, when one is set.
void NotifyDamagedKey(bool machine, const std::string& file, const std::string& aside);

// The Platform Crypto Provider (pcp.cc) on the TPM of the TPM services;
// TPM_E_PCP_DEVICE_NOT_READY when it cannot be reached.
SECURITY_STATUS NewPlatformCryptoProvider(std::unique_ptr<ProviderObject>& out);

}  // namespace klev::ncrypt
