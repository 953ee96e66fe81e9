// Test helpers of the certificate stores: a temporary ProgramData and
// LocalAppData, certificates from the openssl command line and, for bulk,
// certificates made in the process.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/certstore/certstore.h"

namespace klev::certstore::testing {

using Bytes = std::vector<uint8_t>;

// A temporary folder that holds ProgramData and LocalAppData for the life
// of the value.
class TempFolders {
 public:
  TempFolders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-certstore-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "programdata");
    std::filesystem::create_directories(root_ / "localappdata");
    setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    setenv("LOCALAPPDATA", (root_ / "localappdata").c_str(), 1);
  }
  ~TempFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("PROGRAMDATA");
    unsetenv("LOCALAPPDATA");
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path ProgramData() const { return root_ / "programdata"; }
  std::filesystem::path LocalAppData() const { return root_ / "localappdata"; }
  std::filesystem::path MachineStores() const {
    return ProgramData() / "kestrilon-platform" / "certstores";
  }
  std::filesystem::path UserStores() const {
    return LocalAppData() / "kestrilon-platform" / "certstores";
  }

 private:
  std::filesystem::path root_;
};

inline Bytes ReadBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the openssl command line with the arguments (no shell metacharacters
// in them); true on exit status 0.
inline bool OpenSSL(const std::string& args) {
  std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Made in process: a self-signed P-256 certificate with the given serial
// and common name, for tests that need many.
inline Bytes QuickCert(long serial, const std::string& cn) {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline PCCERT_CONTEXT Context(const Bytes& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                      static_cast<uint32_t>(der.size()));
}

// Adds a certificate to a store; true on success.
inline bool Add(HCERTSTORE store, const Bytes& der) {
  PCCERT_CONTEXT c = Context(der);
  if (!c) return false;
  bool ok = CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr);
  CertFreeCertificateContext(c);
  return ok;
}

inline std::vector<Bytes> List(HCERTSTORE store) {
  std::vector<Bytes> out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return out;
}

}  // namespace klev::certstore::testing
