/*
 * Implements the NCrypt calls over ProviderObject and KeyObject. Open and create calls put an
 * Object in a process-wide table and return a number for it; later calls look that number up,
 * check their arguments, lock the object and pass the work to its provider or key. The table's
 * lock is held just for the lookup or change, while the object's own lock covers the longer
 * provider work. Two further functions search the providers for the key matching a public key and
 * give the path of a container's key file.
 */
#include "internal/platform/ncrypt/ncrypt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/platform/certstore/folders.h"
#include "internal/platform/ncrypt/keyfiles.h"
#include "internal/platform/ncrypt/provider.h"

namespace klev::ncrypt {
namespace {

// Long enough for any name a caller means; a text without a NUL before it
// is refused rather than read on.
constexpr size_t kMaxTextUnits = 32767;

// One open handle: a provider, or a key with the provider it came from.
struct Object {
  std::mutex mu;  // serialises the calls on this handle
  std::unique_ptr<ProviderObject> provider;
  std::unique_ptr<KeyObject> key;
  // Keeps the provider alive while the key is open, even after the provider's own handle has been
  // freed.
  std::shared_ptr<Object> owner;  // a key's provider
};

// mu guards both the counter and the map.
struct Handles {
  std::mutex mu;
  // Handles look like pointers and are never reused, so a stale one can
  // never reach a later object.
  uintptr_t next = 0x10000;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
};

Handles& handles() {
  static auto* h = new Handles();  // never destroyed: calls may come during exit
  return *h;
}

uintptr_t Register(std::shared_ptr<Object> obj) {
  auto& h = handles();
  std::lock_guard lock(h.mu);
  // The counter moves before use, so the first handle is 0x10010 and 0 is free to mean no handle
  // in the output parameters.
  h.next += 0x10;
  h.objects.emplace(h.next, std::move(obj));
  return h.next;
}

// The caller gets its own reference, so an object stays alive through a call even when another
// thread frees the handle meanwhile.
std::shared_ptr<Object> Find(uintptr_t handle) {
  auto& h = handles();
  std::lock_guard lock(h.mu);
  auto it = h.objects.find(handle);
  return it == h.objects.end() ? nullptr : it->second;
}

// Dropping the last reference runs the destructors of a key and perhaps of its provider, which
// must not hold up the other handles by running under the table's lock.
bool Unregister(uintptr_t handle) {
  std::shared_ptr<Object> obj;  // destroyed after the lock is released
  auto& h = handles();
  std::lock_guard lock(h.mu);
  auto it = h.objects.find(handle);
  if (it == h.objects.end()) return false;
  obj = std::move(it->second);
  h.objects.erase(it);
  return true;
}

// The view points into the caller's text, so that text must outlive its use.
std::optional<std::u16string_view> Text(const char16_t* text) {
  auto n = certstore::UTF16Length(text, kMaxTextUnits);
  if (!n) return std::nullopt;
  return std::u16string_view(text, *n);
}

// The two-call protocol over a whole value.
SECURITY_STATUS Output(const Bytes& value, uint8_t* output, uint32_t output_size,
                       uint32_t* result) {
  *result = static_cast<uint32_t>(value.size());
  // A null output asks for the size alone. The size is also reported when the buffer is too small:
  // 283 bytes into a buffer of 100 gives NTE_BUFFER_TOO_SMALL with *result at 283, and the caller
  // can retry with enough room.
  if (!output) return ERROR_SUCCESS;
  if (output_size < value.size()) return NTE_BUFFER_TOO_SMALL;
  // An empty vector's data may be null, which memcpy does not accept even for zero bytes.
  if (!value.empty()) std::memcpy(output, value.data(), value.size());
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, const char16_t* name,
                                          uint32_t flags) {
  if (!provider) return NTE_INVALID_PARAMETER;
  *provider = 0;
  if (flags != 0) return NTE_BAD_FLAGS;
  // A null name selects the software provider.
  std::u16string_view provider_name = MS_KEY_STORAGE_PROVIDER;
  if (name) {
    auto text = Text(name);
    if (!text) return NTE_INVALID_PARAMETER;
    provider_name = *text;
  }
  auto obj = std::make_shared<Object>();
  if (SECURITY_STATUS st = MakeProvider(provider_name, obj->provider)) return st;
  *provider = Register(std::move(obj));
  return ERROR_SUCCESS;
}

// Frees the handle, not necessarily the object: calls in progress and, for a provider, its open
// keys still hold references.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  return Unregister(object) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                  uint8_t* output, uint32_t output_size, uint32_t* result,
                                  uint32_t flags) {
  auto obj = Find(object);
  if (!obj) return NTE_INVALID_HANDLE;
  auto name = Text(property);
  if (!name || !result) return NTE_INVALID_PARAMETER;
  // The silent flag is accepted and has no effect here; another bit is an error rather than being
  // ignored.
  if (flags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  std::lock_guard lock(obj->mu);
  Bytes value;
  SECURITY_STATUS st =
      obj->key ? obj->key->GetProperty(*name, value) : obj->provider->GetProperty(*name, value);
  if (st != ERROR_SUCCESS) return st;
  return Output(value, output, output_size, result);
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, const char16_t* property,
                                  const uint8_t* input, uint32_t input_size, uint32_t flags) {
  auto obj = Find(object);
  if (!obj) return NTE_INVALID_HANDLE;
  auto name = Text(property);
  // An empty value is refused, so a property cannot be cleared through this call.
  if (!name || !input || input_size == 0) return NTE_INVALID_PARAMETER;
  if (flags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  std::lock_guard lock(obj->mu);
  std::span<const uint8_t> value(input, input_size);
  return obj->key ? obj->key->SetProperty(*name, value) : obj->provider->SetProperty(*name, value);
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                         const char16_t* algorithm, const char16_t* name,
                                         uint32_t legacy_key_spec, uint32_t flags) {
  if (!key) return NTE_INVALID_PARAMETER;
  *key = 0;
  auto prov = Find(provider);
  if (!prov || !prov->provider) return NTE_INVALID_HANDLE;
  auto alg = Text(algorithm);
  if (!alg) return NTE_INVALID_PARAMETER;
  std::optional<std::u16string> container;
  // A null name and an empty one differ: null reaches the provider as a null container, while
  // empty is refused.
  if (name) {
    auto text = Text(name);
    if (!text || text->empty()) return NTE_INVALID_PARAMETER;
    container = std::u16string(*text);
  }
  if (flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  if (legacy_key_spec > AT_SIGNATURE) return NTE_INVALID_PARAMETER;
  auto obj = std::make_shared<Object>();
  {
    // Serialises the work on this provider handle. The new Object needs no lock, since no other
    // thread can reach it before Register.
    std::lock_guard lock(prov->mu);
    if (SECURITY_STATUS st = prov->provider->CreatePersistedKey(
            *alg, container ? &*container : nullptr, legacy_key_spec,
            (flags & NCRYPT_MACHINE_KEY_FLAG) != 0, obj->key))
      return st;
  }
  obj->owner = std::move(prov);
  *key = Register(std::move(obj));
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, uint32_t flags) {
  auto obj = Find(key);
  if (!obj || !obj->key) return NTE_INVALID_HANDLE;
  if (flags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  std::lock_guard lock(obj->mu);
  return obj->key->Finalize();
}

// The key is chosen by container name and scope alone; the legacy key spec does not take part.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                              const char16_t* name, uint32_t /*legacy_key_spec*/,
                              uint32_t flags) {
  if (!key) return NTE_INVALID_PARAMETER;
  *key = 0;
  auto prov = Find(provider);
  if (!prov || !prov->provider) return NTE_INVALID_HANDLE;
  auto text = Text(name);
  if (!text || text->empty()) return NTE_INVALID_PARAMETER;
  if (flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  auto obj = std::make_shared<Object>();
  {
    std::lock_guard lock(prov->mu);
    if (SECURITY_STATUS st =
            prov->provider->OpenKey(*text, (flags & NCRYPT_MACHINE_KEY_FLAG) != 0, obj->key))
      return st;
  }
  obj->owner = std::move(prov);
  *key = Register(std::move(obj));
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, uint32_t flags) {
  auto obj = Find(key);
  if (!obj || !obj->key) return NTE_INVALID_HANDLE;
  if (flags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  {
    // On failure the handle stays registered and the caller still has to free it. On success it is
    // gone, so the caller must not free it again; the local reference keeps the object, and the
    // mutex being unlocked, alive until the return.
    std::lock_guard lock(obj->mu);
    if (SECURITY_STATUS st = obj->key->Delete()) return st;
  }
  Unregister(key);
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key,
                                const char16_t* blob_type, const void* /*parameters*/,
                                uint8_t* output, uint32_t output_size, uint32_t* result,
                                uint32_t flags) {
  auto obj = Find(key);
  if (!obj || !obj->key) return NTE_INVALID_HANDLE;
  auto type = Text(blob_type);
  if (!type || !result) return NTE_INVALID_PARAMETER;
  // Wrapping the blob with a second key is not offered, so that handle must be 0.
  if (export_key != 0) return NTE_NOT_SUPPORTED;
  if (flags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  std::lock_guard lock(obj->mu);
  Bytes blob;
  if (SECURITY_STATUS st = obj->key->Export(*type, blob)) return st;
  return Output(blob, output, output_size, result);
}

// Follows the same two-call protocol as Output, but spreads it over two Sign calls so that a size
// query or a short buffer ends before the second one.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info,
                               const uint8_t* digest, uint32_t digest_size, uint8_t* signature,
                               uint32_t signature_size, uint32_t* result, uint32_t flags) {
  auto obj = Find(key);
  if (!obj || !obj->key) return NTE_INVALID_HANDLE;
  if (!digest || digest_size == 0 || !result) return NTE_INVALID_PARAMETER;
  if (flags & ~(BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  std::lock_guard lock(obj->mu);
  std::span<const uint8_t> hash(digest, digest_size);
  Bytes sig;
  // This first call, with true as its fourth argument, is used only for the size of its result.
  if (SECURITY_STATUS st = obj->key->Sign(padding_info, hash, flags, true, sig)) return st;
  *result = static_cast<uint32_t>(sig.size());
  if (!signature) return ERROR_SUCCESS;
  if (signature_size < sig.size()) return NTE_BUFFER_TOO_SMALL;
  if (SECURITY_STATUS st = obj->key->Sign(padding_info, hash, flags, false, sig)) return st;
  // Output sets *result and checks the size again, so the signature actually made counts, not the
  // earlier figure.
  return Output(sig, signature, signature_size, result);
}

// Returns the first match, trying the software provider before the platform one and, within each,
// the user's keys before the machine's. A public key that does not parse gives the same empty
// result as no match.
std::optional<FoundKey> FindKeyForPublicKey(std::span<const uint8_t> spki, bool user_scope,
                                            bool machine_scope) {
  auto want = keys::PublicKey::ParsePKIX(spki);
  if (!want.ok()) return std::nullopt;
  for (std::u16string_view name : {std::u16string_view(MS_KEY_STORAGE_PROVIDER),
                                   std::u16string_view(MS_PLATFORM_CRYPTO_PROVIDER)}) {
    std::unique_ptr<ProviderObject> provider;
    if (MakeProvider(name, provider) != ERROR_SUCCESS) continue;  // not on this machine
    for (bool machine : {false, true}) {
      // For machine false this tests user_scope, for true machine_scope, and skips the scope that
      // was not asked for.
      if (machine ? !machine_scope : !user_scope) continue;
      for (const auto& container : provider->KeyNames(machine)) {
        std::unique_ptr<KeyObject> key;
        // One key that cannot be opened does not end the search for the others.
        if (provider->OpenKey(container, machine, key) != ERROR_SUCCESS) continue;
        auto pub = key->PublicKey();
        if (pub.ok() && pub->Equal(*want))
          return FoundKey{container, std::u16string(name), machine, key->LegacyKeySpec()};
      }
    }
  }
  return std::nullopt;
}

// Gives a path only when the file exists at the time of the call.
std::optional<std::string> PersistedKeyFile(const char16_t* provider, std::u16string_view container,
                                            bool machine) {
  if (!provider) return std::nullopt;
  std::u16string_view name(provider);
  // The extension has to match the one that the provider gives its key files.
  std::string_view extension;
  if (name == MS_KEY_STORAGE_PROVIDER) {
    extension = ".key";
  } else if (name == MS_PLATFORM_CRYPTO_PROVIDER) {
    extension = ".pcpkey";
  } else {
    return std::nullopt;
  }
  std::filesystem::path root;
  base::UniqueFd dir;
  // With create false, asking for a path makes no folders.
  if (keyfiles::ScopeRoot(machine, root) != ERROR_SUCCESS ||
      keyfiles::OpenFolder(name, machine, false, dir) != ERROR_SUCCESS)
    return std::nullopt;
  const std::string file = keyfiles::UniqueName(container) + std::string(extension);
  struct stat st {};
  // The link itself is examined, not its target, so a symbolic link under the key's name does not
  // count as a key file.
  if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // Spells out the folders that OpenFolder walks through; a change to its steps has to be made
  // here too.
  return (root / "kestrilon-platform" / "keys" / certstore::StringFromUTF16(name) / file).string();
}

}  // namespace klev::ncrypt
