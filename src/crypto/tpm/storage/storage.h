// The TPM key store's interface and records: what the TPM layer keeps about
// every attestation key and application key (its TPM blob, the AK that
// attested it, its certificate chain, creation time and scope). A
// FeedthroughStore passes every call to the store it wraps; BlackHole is
// one that wraps none; Dirstore (dirstore.h) keeps the records as files.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace klev::storage {

using Bytes = std::vector<uint8_t>;
using Certificate = std::shared_ptr<X509>;

inline const base::Error ErrNotFound = base::New("not found");
inline const base::Error ErrExists = base::New("already exists");
inline const base::Error ErrNoStorageConfigured = base::New("no storage configured");

// An application key record.
struct Key {
  std::string Name;  // may contain "/"
  Bytes Data;        // the TPM layer's opaque key blob
  std::string AttestedBy;
  std::vector<Certificate> Chain;  // leaf first
  base::Time CreatedAt{};
  bool MachineKey = false;
};

// An attestation key record.
struct AK {
  std::string Name;
  Bytes Data;
  std::vector<Certificate> Chain;
  base::Time CreatedAt{};
  bool MachineKey = false;
};

// The JSON form of the record files (".tpmobj"): compact, members in a
// fixed order, "<", ">", "&" escaped, invalid UTF-8 replaced. Reading
// matches member names in any letter case and needs strict Base64; a
// record of the other kind fails with "unexpected serialized data type".
// A CreatedAt of the clock's epoch (the default) is written as the zero
// time "0001-01-01T00:00:00Z", which reads back as the epoch.
base::Result<std::string> MarshalKey(const Key& key);
// A JSON string with the record files' escaping, for other JSON forms of
// the same records.
void AppendJSONString(std::string& out, std::string_view s);
// Bytes as base64 and a chain as a list of base64 DER, each null when empty.
void AppendJSONBytes(std::string& out, const Bytes& b);
base::Error AppendJSONChain(std::string& out, const std::vector<Certificate>& chain);
base::Result<std::string> MarshalAK(const AK& ak);
base::Result<Key> UnmarshalKey(std::string_view text);
base::Result<AK> UnmarshalAK(std::string_view text);

class TPMStore {
 public:
  virtual ~TPMStore() = default;
  virtual base::Error AddAK(const AK& ak) = 0;
  virtual base::Error AddKey(const Key& key) = 0;
  virtual base::Error DeleteAK(const std::string& name) = 0;
  virtual base::Error DeleteKey(const std::string& name) = 0;
  virtual base::Result<AK> GetAK(const std::string& name) = 0;
  virtual base::Result<Key> GetKey(const std::string& name) = 0;
  virtual std::vector<std::string> ListAKNames() = 0;
  virtual base::Result<std::vector<AK>> ListAKs() = 0;
  virtual std::vector<std::string> ListKeyNames() = 0;
  virtual base::Result<std::vector<Key>> ListKeys() = 0;
  virtual base::Error Load() = 0;
  virtual base::Error Persist() = 0;
  virtual base::Error UpdateAK(const AK& ak) = 0;
  virtual base::Error UpdateKey(const Key& key) = 0;
};

class FeedthroughStore final : public TPMStore {
 public:
  explicit FeedthroughStore(std::shared_ptr<TPMStore> store) : store_(std::move(store)) {}

  base::Error AddAK(const AK& ak) override;
  base::Error AddKey(const Key& key) override;
  base::Error DeleteAK(const std::string& name) override;
  base::Error DeleteKey(const std::string& name) override;
  base::Result<AK> GetAK(const std::string& name) override;
  base::Result<Key> GetKey(const std::string& name) override;
  std::vector<std::string> ListAKNames() override;
  base::Result<std::vector<AK>> ListAKs() override;
  std::vector<std::string> ListKeyNames() override;
  base::Result<std::vector<Key>> ListKeys() override;
  base::Error Load() override;
  base::Error Persist() override;
  base::Error UpdateAK(const AK& ak) override;
  base::Error UpdateKey(const Key& key) override;

 private:
  std::shared_ptr<TPMStore> store_;
};

// A store with nothing behind it: loading and persisting succeed, every
// record operation answers ErrNoStorageConfigured.
std::shared_ptr<TPMStore> BlackHole();

}  // namespace klev::storage
