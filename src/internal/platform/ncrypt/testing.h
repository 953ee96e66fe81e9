// Test helpers of the key storage: calls that fail the test instead of
// returning a status, and the openssl command line as the peer that reads
// the key files and verifies the signatures.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/certstore/folders.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/keyfiles.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::ncrypt::testing {

using Bytes = std::vector<uint8_t>;

inline NCRYPT_PROV_HANDLE OpenProvider(const char16_t* name = MS_KEY_STORAGE_PROVIDER) {
  NCRYPT_PROV_HANDLE p = 0;
  EXPECT_EQ(NCryptOpenStorageProvider(&p, name, 0), ERROR_SUCCESS);
  return p;
}

// Creates and finalizes a key; RSA keys get the length when it is not 0.
inline NCRYPT_KEY_HANDLE NewKey(NCRYPT_PROV_HANDLE prov, const char16_t* alg,
                                const char16_t* name, uint32_t flags = 0, uint32_t bits = 0) {
  NCRYPT_KEY_HANDLE k = 0;
  EXPECT_EQ(NCryptCreatePersistedKey(prov, &k, alg, name, 0, flags), ERROR_SUCCESS);
  if (bits) {
    EXPECT_EQ(NCryptSetProperty(k, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<uint8_t*>(&bits), 4, 0),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(NCryptFinalizeKey(k, 0), ERROR_SUCCESS);
  return k;
}

inline Bytes Property(NCRYPT_HANDLE h, const char16_t* name) {
  uint32_t size = 0;
  EXPECT_EQ(NCryptGetProperty(h, name, nullptr, 0, &size, 0), ERROR_SUCCESS) << "size of property";
  Bytes out(size);
  EXPECT_EQ(NCryptGetProperty(h, name, out.data(), size, &size, 0), ERROR_SUCCESS);
  out.resize(size);
  return out;
}

inline std::u16string TextProperty(NCRYPT_HANDLE h, const char16_t* name) {
  Bytes b = Property(h, name);
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s.push_back(static_cast<char16_t>(b[i] | b[i + 1] << 8));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

inline Bytes Export(NCRYPT_KEY_HANDLE k, const char16_t* type) {
  uint32_t size = 0;
  EXPECT_EQ(NCryptExportKey(k, 0, type, nullptr, nullptr, 0, &size, 0), ERROR_SUCCESS);
  Bytes out(size);
  EXPECT_EQ(NCryptExportKey(k, 0, type, nullptr, out.data(), size, &size, 0), ERROR_SUCCESS);
  out.resize(size);
  return out;
}

inline Bytes Sign(NCRYPT_KEY_HANDLE k, const void* padding, const Bytes& digest, uint32_t flags) {
  uint32_t size = 0;
  EXPECT_EQ(NCryptSignHash(k, padding, digest.data(), static_cast<uint32_t>(digest.size()), nullptr,
                           0, &size, flags),
            ERROR_SUCCESS);
  Bytes sig(size);
  EXPECT_EQ(NCryptSignHash(k, padding, digest.data(), static_cast<uint32_t>(digest.size()),
                           sig.data(), size, &size, flags),
            ERROR_SUCCESS);
  sig.resize(size);
  return sig;
}

inline Bytes SHA256Of(const std::string& text) {
  Bytes d(32);
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d.data());
  return d;
}

// r‖s as the DER signature that openssl verifies.
inline Bytes ECDSADER(const Bytes& rs) {
  size_t half = rs.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                            static_cast<std::streamsize>(b.size()));
}

// The software provider's folder of a scope under the test's folders.
inline std::filesystem::path KeyFolder(const certstore::testing::TempFolders& f, bool machine) {
  return (machine ? f.ProgramData() : f.LocalAppData()) / "kestrilon-platform" / "keys" /
         "Microsoft Software Key Storage Provider";
}

// The key file of a key, found by its unique name.
inline std::filesystem::path KeyFile(const certstore::testing::TempFolders& f,
                                     NCRYPT_KEY_HANDLE k, bool machine) {
  return KeyFolder(f, machine) /
         (certstore::StringFromUTF16(TextProperty(k, NCRYPT_UNIQUE_NAME_PROPERTY)) + ".key");
}

// A P-256 key of the software provider in the user scope under the
// container, as the reload service makes an endpoint's; its file.
inline std::string NewUserKeyFile(const char16_t* container) {
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCryptFreeObject(NewKey(prov, NCRYPT_ECDSA_P256_ALGORITHM, container));
  NCryptFreeObject(prov);
  auto file = PersistedKeyFile(MS_KEY_STORAGE_PROVIDER, container, false);
  EXPECT_TRUE(file);
  return file.value_or("");
}

// A file where the Platform Crypto Provider keeps the container's key in
// the user scope, standing in for the TPM key's blobs for a caller that
// only looks for it.
inline void PlantUserPCPKeyFile(std::u16string_view container) {
  auto root = certstore::LocalAppDataDir();
  ASSERT_TRUE(root.ok());
  auto folder = *root / "kestrilon-platform" / "keys" / "Microsoft Platform Crypto Provider";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (keyfiles::UniqueName(container) + ".pcpkey")) << "blob";
}

// Verifies with `openssl pkeyutl` under the public key in pub_pem; opts are
// further -pkeyopt settings.
inline bool OpenSSLVerifies(const std::filesystem::path& dir, const std::filesystem::path& pub_pem,
                            const Bytes& digest, const Bytes& sig, const std::string& opts) {
  WriteFile(dir / "digest.bin", digest);
  WriteFile(dir / "sig.bin", sig);
  return certstore::testing::OpenSSL("pkeyutl -verify -pubin -inkey " + pub_pem.string() +
                                     " -in " + (dir / "digest.bin").string() + " -sigfile " +
                                     (dir / "sig.bin").string() + " " + opts);
}

}  // namespace klev::ncrypt::testing
