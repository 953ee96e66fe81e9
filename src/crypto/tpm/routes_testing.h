// Test fixtures of the AK, key and signer tests: a software TPM reached on
// both routes (its socket named by the handle's device, or the platform's
// TPM services pointed at it), a directory store in the test's folder, and
// certificates for given public keys.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::tpm::testing {

enum class Route { kSocket, kPlatform };

inline void PrintTo(Route r, std::ostream* os) {
  *os << (r == Route::kSocket ? "socket" : "platform");
}

inline std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::kSocket ? "Socket" : "Platform";
}

// One software TPM per test binary run (ctest runs each test in its own
// process); the platform environment and the store are per test.
// No EK certificates: nothing here reads them, and making them is most
// of a software TPM's start-up.
class RouteTest : public tpmtest::SwtpmSuite<::testing::TestWithParam<Route>, false> {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    if (GetParam() == Route::kPlatform)
      env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    store_ = storage::NewDirstore(dir_ / "store");
    tpm_ = MustNew({WithStore(store_)});
  }

  void TearDown() override {
    tpm_.reset();
    env_.reset();
  }

  std::string Device() const { return GetParam() == Route::kSocket ? swtpm_->TCTI() : ""; }
  bool Platform() const { return GetParam() == Route::kPlatform; }

  std::shared_ptr<TPM> MustNew(std::vector<NewTPMOption> opts) {
    opts.insert(opts.begin(), WithDeviceName(Device()));
    auto t = TPM::New(opts);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }

  std::filesystem::path Write(const std::string& name, std::span<const uint8_t> data) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }
  std::filesystem::path Write(const std::string& name, std::string_view text) {
    return Write(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                text.size()));
  }

  // Whether the provider holds a persisted key of the name in the scope.
  static bool ProviderHasKey(const std::string& name, bool machine) {
    ncrypt::NCRYPT_PROV_HANDLE prov = 0;
    if (ncrypt::NCryptOpenStorageProvider(&prov, ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, 0) != 0)
      return false;
    std::u16string n(name.begin(), name.end());
    ncrypt::NCRYPT_KEY_HANDLE key = 0;
    bool found = ncrypt::NCryptOpenKey(prov, &key, n.c_str(), 0,
                                       machine ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0) == 0;
    if (found) ncrypt::NCryptFreeObject(key);
    ncrypt::NCryptFreeObject(prov);
    return found;
  }
  // Deletes a persisted provider key behind the store's back.
  static bool DeleteProviderKey(const std::string& name, bool machine) {
    ncrypt::NCRYPT_PROV_HANDLE prov = 0;
    if (ncrypt::NCryptOpenStorageProvider(&prov, ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, 0) != 0)
      return false;
    std::u16string n(name.begin(), name.end());
    ncrypt::NCRYPT_KEY_HANDLE key = 0;
    bool ok = ncrypt::NCryptOpenKey(prov, &key, n.c_str(), 0,
                                    machine ? ncrypt::NCRYPT_MACHINE_KEY_FLAG : 0) == 0 &&
              ncrypt::NCryptDeleteKey(key, 0) == 0;
    ncrypt::NCryptFreeObject(prov);
    return ok;
  }

  std::filesystem::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<storage::Dirstore> store_;
  std::shared_ptr<TPM> tpm_;
};

// A certificate for the public key, signed by a throwaway CA key, with a
// subject alternative name holding the permanent identifier when one is
// given.
inline attest::Certificate CertificateFor(const keys::PublicKey& pub,
                                          const std::string& permanentID = "") {
  EVP_PKEY* ca = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ak"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, pub.get());
  if (!permanentID.empty()) {
    auto tlv = [](uint8_t tag, const Bytes& content) {
      Bytes out{tag, static_cast<uint8_t>(content.size())};
      out.insert(out.end(), content.begin(), content.end());
      return out;
    };
    Bytes oid{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x08, 0x03};
    Bytes value = tlv(0x30, tlv(0x0C, Bytes(permanentID.begin(), permanentID.end())));
    Bytes other = oid;
    Bytes explicitValue = tlv(0xA0, value);
    other.insert(other.end(), explicitValue.begin(), explicitValue.end());
    Bytes names = tlv(0x30, tlv(0xA0, other));
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, names.data(), static_cast<int>(names.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, data);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
  }
  X509_sign(cert, ca, EVP_sha256());
  EVP_PKEY_free(ca);
  return attest::WrapCertificate(cert);
}

inline keys::PublicKey NewSoftwareKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  keys::PublicKey pub = keys::PublicKey::FromEVP(k);
  EVP_PKEY_free(k);
  return pub;
}

inline std::string PEM(const keys::PublicKey& pub) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pub.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace klev::tpm::testing
