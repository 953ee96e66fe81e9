// The key storage calls the CNG key manager makes, each wrapped into a
// Result with its own messages.
//
// Every call runs with the thread's last error cleared before it and read
// after it, and fails in one of two ways: a last error left behind (the
// message wraps the system error) or a non-zero status (the message shows
// the status by its name, StatusText). The procedures are resolved once, in
// one table; tests replace entries of it to reach the failure ways that the
// key storage itself does not take.
//
// The wrappers are safe from any thread; the table must only be replaced
// while no call runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::capi {

using Bytes = std::vector<uint8_t>;
using ncrypt::NCRYPT_HANDLE;
using ncrypt::NCRYPT_KEY_HANDLE;
using ncrypt::NCRYPT_PROV_HANDLE;
using ncrypt::SECURITY_STATUS;

// The procedures of the key storage.
struct NCryptProcs {
  decltype(&ncrypt::NCryptOpenStorageProvider) OpenStorageProvider;
  decltype(&ncrypt::NCryptFreeObject) FreeObject;
  decltype(&ncrypt::NCryptCreatePersistedKey) CreatePersistedKey;
  decltype(&ncrypt::NCryptOpenKey) OpenKey;
  decltype(&ncrypt::NCryptDeleteKey) DeleteKey;
  decltype(&ncrypt::NCryptFinalizeKey) FinalizeKey;
  decltype(&ncrypt::NCryptSetProperty) SetProperty;
  decltype(&ncrypt::NCryptGetProperty) GetProperty;
  decltype(&ncrypt::NCryptExportKey) ExportKey;
  decltype(&ncrypt::NCryptSignHash) SignHash;
};

// The real procedures.
const NCryptProcs& DefaultProcs();
// The table in use; ReplaceProcs(nullptr) restores the real one. For tests.
const NCryptProcs& Procs();
void ReplaceProcs(const NCryptProcs* procs);

// The name of a status: "NTE_BAD_KEYSET", ...; "0x%X" for one without.
std::string StatusText(SECURITY_STATUS status);

// A non-zero status as an error; its text is StatusText.
class StatusError final : public base::ErrorValue {
 public:
  explicit StatusError(SECURITY_STATUS status) : status_(status) {}
  std::string Message() const override { return StatusText(status_); }
  SECURITY_STATUS status() const { return status_; }

 private:
  SECURITY_STATUS status_;
};
base::Error StatusErr(SECURITY_STATUS status);

// The value of nCryptSetProperty: a 32-bit number (4 little-endian bytes),
// a text (NUL-terminated UTF-16) or bytes as they are.
using PropertyValue = std::variant<uint32_t, std::string, Bytes>;

base::Result<NCRYPT_PROV_HANDLE> nCryptOpenStorageProvider(std::string_view name);
base::Error nCryptFreeObject(NCRYPT_HANDLE handle);
// An empty container creates the key without a name.
base::Result<NCRYPT_KEY_HANDLE> nCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider,
                                                         std::u16string_view algorithm,
                                                         std::string_view container,
                                                         uint32_t legacy_key_spec, uint32_t flags);
// ERROR_NO_TOKEN (1008) left as the last error counts as success.
base::Result<NCRYPT_KEY_HANDLE> nCryptOpenKey(NCRYPT_PROV_HANDLE provider,
                                              std::string_view container,
                                              uint32_t legacy_key_spec, uint32_t flags);
// On success the handle is consumed.
base::Error nCryptDeleteKey(NCRYPT_KEY_HANDLE key);
base::Error nCryptFinalizeKey(NCRYPT_KEY_HANDLE key);
base::Error nCryptSetProperty(NCRYPT_HANDLE handle, std::u16string_view property,
                              const PropertyValue& value);
// The whole value; an empty one is an error.
base::Result<Bytes> getProperty(NCRYPT_HANDLE handle, std::u16string_view property);
// A text property, read as UTF-16LE up to its terminator.
base::Result<std::string> nCryptGetPropertyStr(NCRYPT_HANDLE handle, std::u16string_view property);
base::Result<Bytes> nCryptExportKey(NCRYPT_KEY_HANDLE key, std::u16string_view blob_type);
// The signature bytes that the second call reports written.
base::Result<Bytes> nCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info,
                                   std::span<const uint8_t> digest, uint32_t flags);

// The texts the wrappers convert: UTF-8 to UTF-16 (a NUL is refused) and
// UTF-16LE bytes to UTF-8 (up to the first zero unit).
base::Result<std::u16string> UTF16(std::string_view text);
std::string TextFromUTF16LE(std::span<const uint8_t> bytes);

}  // namespace klev::capi
