/*
 * Looks up cipher parameters, fetches OpenSSL ciphers and runs them over whole buffers, with
 * padding as a separate step. A caller finds a CipherInfo by id, name or OID, passes its name to
 * FetchCipher and the result to Crypt. Crypt adds and removes no padding, so Pad goes before
 * encryption and Unpad after decryption. The fetched ciphers live in one cache shared by the
 * process and guarded by a mutex.
 */
#include "crypto/pemutil/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace klev::pemutil::internal {

namespace {

const CipherInfo kCiphers[] = {
    {PEMCipher::kDES, "DES-CBC", 8, 8, "1.3.14.3.2.7"},
    {PEMCipher::kDES3, "DES-EDE3-CBC", 24, 8, "1.2.840.113549.3.7"},
    {PEMCipher::kAES128, "AES-128-CBC", 16, 16, "2.16.840.1.101.3.4.1.2"},
    {PEMCipher::kAES192, "AES-192-CBC", 24, 16, "2.16.840.1.101.3.4.1.22"},
    {PEMCipher::kAES256, "AES-256-CBC", 32, 16, "2.16.840.1.101.3.4.1.42"},
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// The lookups return a pointer into the constant table, valid for the whole run and not to be
// freed, or null when nothing matches. Names are compared exactly, case included.
const CipherInfo* CipherByID(PEMCipher id) {
  for (const auto& c : kCiphers)
    if (c.id == id) return &c;
  return nullptr;
}

const CipherInfo* CipherByName(std::string_view name) {
  for (const auto& c : kCiphers)
    if (name == c.name) return &c;
  return nullptr;
}

const CipherInfo* CipherByOID(std::string_view oid) {
  for (const auto& c : kCiphers)
    if (oid == c.oid) return &c;
  return nullptr;
}

namespace {

// Ciphers fetched once. OpenSSL is initialised before this object exists,
// so its exit handler runs after this destructor has returned everything.
class CipherCache {
 public:
  CipherCache() { OPENSSL_init_crypto(0, nullptr); }
  ~CipherCache() {
    // Ciphers go first, then the providers they came from, and the library context that holds
    // those providers last.
    for (auto& e : entries_) EVP_CIPHER_free(e.cipher);
    for (OSSL_PROVIDER* p : providers_) OSSL_PROVIDER_unload(p);
    if (legacy_) OSSL_LIB_CTX_free(legacy_);
  }

  // The lock is held across the fetch, so two threads cannot add the same name twice. The cache
  // keeps ownership: callers must not free the result, which is null when the cipher is not
  // available.
  const EVP_CIPHER* Get(const char* name) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.name == name) return e.cipher;
    EVP_CIPHER* c = nullptr;
    if (std::strcmp(name, "DES-CBC") == 0) {
      // Single DES lives in the legacy provider, loaded into a library
      // context of this package alone.
      if (!legacy_) {
        legacy_ = OSSL_LIB_CTX_new();
        if (legacy_) {
          // Once a provider is loaded by hand, a context no longer loads the default one by
          // itself, so both are named.
          for (const char* p : {"legacy", "default"})
            if (OSSL_PROVIDER* loaded = OSSL_PROVIDER_load(legacy_, p))
              providers_.push_back(loaded);
        }
      }
      if (legacy_) c = EVP_CIPHER_fetch(legacy_, name, nullptr);
    } else {
      c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    }
    // A failed load or fetch leaves entries in the thread's error queue, which would otherwise
    // turn up in a later, unrelated message. Failures are not cached, so the next call fetches
    // again.
    ERR_clear_error();
    if (c) entries_.push_back({name, c});
    return c;
  }

 private:
  struct Entry {
    std::string name;
    EVP_CIPHER* cipher;
  };
  std::mutex mu_;
  OSSL_LIB_CTX* legacy_ = nullptr;
  std::vector<OSSL_PROVIDER*> providers_;
  std::vector<Entry> entries_;
};

}  // namespace

const EVP_CIPHER* FetchCipher(const char* name) {
  static CipherCache cache;
  return cache.Get(name);
}

base::Result<base::SecretBytes> Crypt(const EVP_CIPHER* cipher, bool encrypt,
                                      std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      std::span<const uint8_t> data) {
  if (!cipher) return base::New("cipher not available");
  // OpenSSL gets bare pointers and reads as many bytes as the cipher wants, so the sizes must
  // match before the call.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)))
    return base::New("invalid cipher key or IV length");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr) != 1)
    return base::Errorf("error creating cipher: %s", keys::OpenSSLError());
  // With padding off, the final step fails if the data does not end on a block boundary.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block, as OpenSSL may ask for that much room beyond the input; the real length n + m
  // is set at the end.
  base::SecretBytes out(data.size() + EVP_CIPHER_get_block_size(cipher));
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    return base::Errorf("cipher failed: %s", keys::OpenSSLError());
  out.Truncate(static_cast<size_t>(n + m));
  return out;
}

// At least one byte is added, so Unpad can rely on a count being there. With block 8, five bytes
// get three bytes of 3, and eight bytes get a whole block of 8s. The block must not be zero, and
// must fit in a byte.
base::SecretBytes Pad(std::span<const uint8_t> data, size_t block) {
  size_t n = block - data.size() % block;
  base::SecretBytes out(data.size() + n);
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  std::memset(out.data() + data.size(), static_cast<int>(n), n);
  return out;
}

// Bad padding is reported as a wrong password because decrypting with the wrong key usually leaves
// noise at the end. An empty Error means success; on failure the data keeps its length.
base::Error Unpad(base::SecretBytes& data, size_t block) {
  if (data.empty()) return ErrIncorrectPassword;
  size_t n = data[data.size() - 1];
  // The test against data.size() also keeps the subtraction below from wrapping.
  if (n == 0 || n > block || n > data.size()) return ErrIncorrectPassword;
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return ErrIncorrectPassword;
  data.Truncate(data.size() - n);
  return {};
}

}  // namespace klev::pemutil::internal
