/*
 * Turns calls through a replaceable procedure table into Results and Errors. A wrapper converts
 * its texts to NUL-terminated UTF-16, runs the procedure inside Call and judges the captured
 * Outcome, mostly by the last error first and then the status. Reads of unknown length go through
 * the table twice, once with a null buffer to learn the size and once to fill a buffer of that
 * size. Handles pass to the caller as plain numbers, so nothing here frees them later by itself.
 * The one shared state is the atomic table pointer.
 */
#include "crypto/kms/capi/ncryptcalls.h"

#include <atomic>

#include "base/format.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"

namespace klev::capi {
namespace {

using certstore::GetLastError;
using certstore::SetLastError;

// Filled by position, so the order must follow the fields of NCryptProcs; two swapped entries of
// the same signature would still compile.
constexpr NCryptProcs kReal = {
    ncrypt::NCryptOpenStorageProvider, ncrypt::NCryptFreeObject, ncrypt::NCryptCreatePersistedKey,
    ncrypt::NCryptOpenKey,             ncrypt::NCryptDeleteKey,  ncrypt::NCryptFinalizeKey,
    ncrypt::NCryptSetProperty,         ncrypt::NCryptGetProperty, ncrypt::NCryptExportKey,
    ncrypt::NCryptSignHash,
};

// Borrowed, not owned: a replacement table has to outlive its time in use.
std::atomic<const NCryptProcs*> current{&kReal};

// What a call left: the last error it set, and its status.
struct Outcome {
  uint32_t last_error;
  SECURITY_STATUS status;
};

// Copies the last error right after the procedure returns, before building an error message or
// freeing a handle can overwrite it.
template <class F>
Outcome Call(F&& f) {
  // A procedure that succeeds may leave the last error untouched, so without this reset a stale
  // value from earlier work on the thread would read as a failure.
  SetLastError(0);
  SECURITY_STATUS st = f();
  return {GetLastError(), st};
}

// Property names are UTF-16 while error messages are narrow text; this converts them for the
// messages.
std::string U8(std::u16string_view s) { return certstore::StringFromUTF16(s); }

}  // namespace

const NCryptProcs& DefaultProcs() { return kReal; }
// The acquire load pairs with the release store in ReplaceProcs, so a thread that sees a new
// pointer also sees the entries written before it was stored.
const NCryptProcs& Procs() { return *current.load(std::memory_order_acquire); }
void ReplaceProcs(const NCryptProcs* procs) {
  current.store(procs ? procs : &kReal, std::memory_order_release);
}

// Feeds StatusError::Message, so a case added here changes the text of the errors built by
// StatusErr.
std::string StatusText(SECURITY_STATUS status) {
  switch (status) {
    case 0x80090009:
      return "NTE_BAD_FLAGS";
    case 0x80090016:
      return "NTE_BAD_KEYSET";
    case 0x80090027:
      return "NTE_INVALID_PARAMETER";
    case 0x80090029:
      return "NTE_NOT_SUPPORTED";
    case 0x8009002A:
      return "NTE_NO_MORE_ITEMS";
    case 0x8010006E:
      return "User cancelled smartcard action";
    default:
      return base::Sprintf("0x%X", status);
  }
}

base::Error StatusErr(SECURITY_STATUS status) { return base::MakeError<StatusError>(status); }

base::Result<std::u16string> UTF16(std::string_view text) {
  return certstore::UTF16FromString(text);
}

std::string TextFromUTF16LE(std::span<const uint8_t> bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Low byte first: 0x41 0x00 gives the unit 0x0041, "A". The bound i + 1 leaves out an odd last
  // byte, so 5 bytes give at most 2 units.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t u = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  return certstore::StringFromUTF16(units);
}

base::Result<NCRYPT_PROV_HANDLE> nCryptOpenStorageProvider(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(std::u16string wide, UTF16(name));
  NCRYPT_PROV_HANDLE h = 0;
  auto r = Call([&] { return Procs().OpenStorageProvider(&h, wide.c_str(), 0); });
  if (r.status != 0) return base::Errorf("NCryptOpenStorageProvider returned %w", StatusErr(r.status));
  return h;
}

// The last error takes precedence: with a last error of 6 and a status of 0 this still fails, and
// with both set only the system error is reported.
base::Error nCryptFreeObject(NCRYPT_HANDLE handle) {
  auto r = Call([&] { return Procs().FreeObject(handle); });
  if (r.last_error != 0)
    return base::Errorf("NCryptFreeObject returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0) return base::Errorf("NCryptFreeObject returned %w", StatusErr(r.status));
  return nullptr;
}

base::Result<NCRYPT_KEY_HANDLE> nCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider,
                                                         std::u16string_view algorithm,
                                                         std::string_view container,
                                                         uint32_t legacy_key_spec, uint32_t flags) {
  // A view need not end in a NUL, but the procedure reads up to one; the copy supplies it.
  std::u16string alg(algorithm);
  KLEV_ASSIGN_OR_RETURN(std::u16string name, UTF16(container));
  NCRYPT_KEY_HANDLE key = 0;
  auto r = Call([&] {
    // An empty name goes in as a null pointer, unlike in nCryptOpenKey, which passes a pointer to
    // the empty text.
    return Procs().CreatePersistedKey(provider, &key, alg.c_str(),
                                      name.empty() ? nullptr : name.c_str(), legacy_key_spec,
                                      flags);
  });
  if (r.status != 0)
    return base::Errorf("NCryptCreatePersistedKey returned %w", StatusErr(r.status));
  return key;
}

base::Result<NCRYPT_KEY_HANDLE> nCryptOpenKey(NCRYPT_PROV_HANDLE provider,
                                              std::string_view container,
                                              uint32_t legacy_key_spec, uint32_t flags) {
  KLEV_ASSIGN_OR_RETURN(std::u16string name, UTF16(container));
  NCRYPT_KEY_HANDLE key = 0;
  auto r = Call([&] { return Procs().OpenKey(provider, &key, name.c_str(), legacy_key_spec, flags); });
  // ERROR_NO_TOKEN only skips this branch; the status below still has to be 0 for the key to be
  // returned.
  if (r.last_error != 0 && r.last_error != certstore::ERROR_NO_TOKEN) {
    // The caller will get an error and no handle, so a key that was opened must be released here
    // or it would leak. The message still shows the right error, because r was captured before
    // this call.
    if (key != 0 && r.status == 0) Procs().FreeObject(key);
    return base::Errorf("NCryptOpenKey returned %w %d", certstore::SystemErr(r.last_error),
                        r.last_error);
  }
  if (r.status != 0)
    return base::Errorf("NCryptOpenKey for container %q returned %w", std::string(container),
                        StatusErr(r.status));
  return key;
}

base::Error nCryptDeleteKey(NCRYPT_KEY_HANDLE key) {
  auto r = Call([&] { return Procs().DeleteKey(key, 0); });
  if (r.last_error != 0)
    return base::Errorf("NCryptDeleteKey returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0) return base::Errorf("NCryptDeleteKey returned %w", StatusErr(r.status));
  return nullptr;
}

// A key from nCryptCreatePersistedKey cannot be used until it is finalized; properties that shape
// it, such as its length, have to be set between the two calls.
base::Error nCryptFinalizeKey(NCRYPT_KEY_HANDLE key) {
  auto r = Call([&] { return Procs().FinalizeKey(key, 0); });
  if (r.last_error != 0)
    return base::Errorf("NCryptFinalizeKey returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0) return base::Errorf("NCryptFinalizeKey returned %w", StatusErr(r.status));
  return nullptr;
}

base::Error nCryptSetProperty(NCRYPT_HANDLE handle, std::u16string_view property,
                              const PropertyValue& value) {
  Bytes bytes;
  if (const auto* n = std::get_if<uint32_t>(&value)) {
    // Shifting makes the order independent of the host: 2048 (0x800) becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(*n >> (8 * i)));
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    KLEV_ASSIGN_OR_RETURN(std::u16string wide, UTF16(*text));
    for (char16_t u : wide) {
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    // The terminator is one UTF-16 unit, hence two bytes: "A" is sent as 41 00 00 00. An empty
    // text therefore still has 2 bytes and passes the check for an empty value.
    bytes.push_back(0);
    bytes.push_back(0);
  } else {
    bytes = std::get<Bytes>(value);
  }
  // Only an empty Bytes value can get here with nothing in it, since numbers give 4 bytes and
  // texts at least 2.
  if (bytes.empty())
    return base::Errorf("NCryptSetProperty %q given an empty value", U8(property));
  std::u16string name(property);
  auto r = Call([&] {
    return Procs().SetProperty(handle, name.c_str(), bytes.data(),
                               static_cast<uint32_t>(bytes.size()), 0);
  });
  if (r.last_error != 0)
    return base::Errorf("NCryptSetProperty returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptSetProperty %q returned %w", U8(property), StatusErr(r.status));
  return nullptr;
}

base::Result<Bytes> getProperty(NCRYPT_HANDLE handle, std::u16string_view property) {
  std::u16string name(property);
  std::string shown = U8(property);
  uint32_t size = 0;
  // With no buffer and a capacity of 0 the procedure only reports the needed size.
  auto r = Call([&] { return Procs().GetProperty(handle, name.c_str(), nullptr, 0, &size, 0); });
  if (r.last_error != 0)
    return base::Errorf("NCryptGetProperty(%v) returned %w", shown,
                        certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptGetProperty(%v) returned %w during size check", shown,
                        StatusErr(r.status));
  // Stops before the second call, where an empty vector's data() could be null and turn the fetch
  // into another size query.
  if (size == 0) return base::Errorf("NCryptGetProperty(%v) returned an empty value", shown);
  Bytes value(size);
  r = Call([&] { return Procs().GetProperty(handle, name.c_str(), value.data(), size, &size, 0); });
  if (r.last_error != 0)
    return base::Errorf("NCryptGetProperty(%v) returned %w", shown,
                        certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptGetProperty %v returned %w during export", shown,
                        StatusErr(r.status));
  // The value is returned in the size the size query reported.
  return value;
}

// A value that starts with a zero unit gives an empty text, while one of no bytes at all fails in
// getProperty.
base::Result<std::string> nCryptGetPropertyStr(NCRYPT_HANDLE handle, std::u16string_view property) {
  KLEV_ASSIGN_OR_RETURN(Bytes value, getProperty(handle, property));
  return TextFromUTF16LE(value);
}

base::Result<Bytes> nCryptExportKey(NCRYPT_KEY_HANDLE key, std::u16string_view blob_type) {
  std::u16string type(blob_type);
  uint32_t size = 0;
  // The zero after the key means that no other key encrypts the blob. Both calls must name the
  // same blob type, or the size would not fit the second.
  auto r = Call([&] { return Procs().ExportKey(key, 0, type.c_str(), nullptr, nullptr, 0, &size, 0); });
  if (r.last_error != 0)
    return base::Errorf("nCryptExportKey returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptExportKey returned %w during size check", StatusErr(r.status));
  if (size == 0) return base::New("NCryptExportKey returned an empty blob");
  Bytes blob(size);
  r = Call([&] {
    return Procs().ExportKey(key, 0, type.c_str(), nullptr, blob.data(), size, &size, 0);
  });
  if (r.last_error != 0)
    return base::Errorf("nCryptExportKey returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptExportKey returned %w during export", StatusErr(r.status));
  return blob;
}

base::Result<Bytes> nCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info,
                                   std::span<const uint8_t> digest, uint32_t flags) {
  if (digest.empty()) return base::New("NCryptSignHash: the digest is empty");
  auto n = static_cast<uint32_t>(digest.size());
  uint32_t size = 0;
  // Held for both calls, so the size query and the signing go to the same table.
  const auto& procs = Procs();
  auto r = Call([&] {
    return procs.SignHash(key, padding_info, digest.data(), n, nullptr, 0, &size, flags);
  });
  if (r.last_error != 0)
    return base::Errorf("NCryptSignHash returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptSignHash returned %w during size check", StatusErr(r.status));
  if (size == 0) return base::New("NCryptSignHash returned an empty signature size");
  Bytes sig(size);
  // Kept apart from size, which stays the capacity that the reported length is checked against.
  uint32_t written = 0;
  r = Call([&] {
    return procs.SignHash(key, padding_info, digest.data(), n, sig.data(), size, &written, flags);
  });
  if (r.last_error != 0)
    return base::Errorf("NCryptSignHash returned %w", certstore::SystemErr(r.last_error));
  if (r.status != 0)
    return base::Errorf("NCryptSignHash returned %w during signing", StatusErr(r.status));
  // A length above the capacity must not reach resize, which would pad the signature with zero
  // bytes.
  if (written == 0 || written > size) return base::New("NCryptSignHash returned an empty signature");
  // The first call may report more than the signature needs: with a size of 72 and 70 written, the
  // last 2 bytes are cut off.
  sig.resize(written);
  return sig;
}

}  // namespace klev::capi
