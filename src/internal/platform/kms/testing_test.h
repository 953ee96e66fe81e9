// Fixtures of the credential store's tests: a CA made with the openssl
// command line that issues certificates for given public keys, a back end
// that passes everything to another one unless a test replaces a call, and
// a logger whose records the test reads.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/kms/kms.h"
#include "slog/writer.h"
#include "vistrolix/logware/logware.h"

namespace klev::platformkms::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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

inline keys::PublicKey StandardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// Runs openssl; the test fails when it does.
inline void OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tpmtest::Run(argv);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->err;
}

// A root and an issuing CA in a folder; Issue signs a leaf for a public
// key with the issuing CA.
class PKI {
 public:
  explicit PKI(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    Write("ca.ext",
          "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    Write("leaf.ext",
          "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", P("root.key"), "-out", P("root.pem"), "-subj", "/CN=Test Root CA", "-days",
             "30", "-addext", "basicConstraints=critical,CA:true", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", P("issuing.key"), "-out", P("issuing.csr"), "-subj",
             "/CN=Test Issuing CA"});
    OpenSSL({"x509", "-req", "-in", P("issuing.csr"), "-CA", P("root.pem"), "-CAkey",
             P("root.key"), "-set_serial", "2", "-days", "30", "-extfile", P("ca.ext"), "-out",
             P("issuing.pem")});
    root_ = Parse("root.pem");
    issuing_ = Parse("issuing.pem");
  }

  const x509::Certificate& Root() const { return root_; }
  const x509::Certificate& Issuing() const { return issuing_; }
  std::string RootPEM() const { return P("root.pem"); }

  // A leaf for the key with the subject's common name and the serial.
  x509::Certificate Issue(const keys::PublicKey& pub, const std::string& cn, int serial) {
    std::string base = "leaf" + std::to_string(serial);
    Write(base + ".pub", PEM(pub));
    OpenSSL({"x509", "-new", "-force_pubkey", P(base + ".pub"), "-subj", "/CN=" + cn, "-CA",
             P("issuing.pem"), "-CAkey", P("issuing.key"), "-set_serial", std::to_string(serial),
             "-days", "10", "-extfile", P("leaf.ext"), "-out", P(base + ".pem")});
    return Parse(base + ".pem");
  }

  // A leaf that expired a day ago, signed in the process with the issuing
  // CA's key (the command line cannot date a certificate back).
  x509::Certificate IssueExpired(const keys::PublicKey& pub, const std::string& cn, int serial) {
    FILE* f = fopen(P("issuing.key").c_str(), "r");
    EVP_PKEY* caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(P("issuing.pem").c_str(), "r");
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(x), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400);
    X509_set_pubkey(x, pub.get());
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_key_identifier, "hash"},
                              std::pair{NID_authority_key_identifier, "keyid"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x, caKey, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes raw(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    auto c = x509::ParseCertificate(raw);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : x509::Certificate{};
  }

  std::vector<x509::Certificate> Chain(const x509::Certificate& leaf) const {
    return {leaf, issuing_};
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  x509::Certificate Parse(const std::string& name) {
    OpenSSL({"x509", "-in", P(name), "-outform", "DER", "-out", P(name + ".der")});
    auto c = x509::ParseCertificate(ReadFile(dir_ / (name + ".der")));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : x509::Certificate{};
  }

  fs::path dir_;
  x509::Certificate root_, issuing_;
};

// The SHA-1 thumbprints (lower-case) of the certificates of one store
// folder, read from the file names the store gives them.
inline std::set<std::string> StoreThumbprints(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() == 57 && name[16] == '-') out.insert(name.substr(17));
  }
  return out;
}

// The thumbprint openssl computes for a certificate.
inline std::string OpenSSLThumbprint(const x509::Certificate& cert, const fs::path& dir) {
  fs::path der = dir / "fp.der";
  std::ofstream(der, std::ios::binary)
      .write(reinterpret_cast<const char*>(cert.Raw.data()), static_cast<std::streamsize>(cert.Raw.size()));
  auto r = tpmtest::Run({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout",
                         "-fingerprint", "-sha1"});
  EXPECT_TRUE(r.ok() && r->exitCode == 0);
  std::string out;
  if (r.ok()) {
    std::string line = r->out.substr(r->out.find('=') + 1);
    for (char c : line) {
      if (c == ':' || c == '\n') continue;
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// Passes every call to the inner back end unless the test set a
// replacement.
class ForwardingKM final : public platformKeyManager {
 public:
  explicit ForwardingKM(std::shared_ptr<platformKeyManager> inner, std::string type = "")
      : inner_(std::move(inner)), type_(std::move(type)) {}

  std::function<base::Error(const apiv1::DeleteCertificateRequest&)> deleteCertificate;
  std::function<std::pair<apiv1::SearchCertificatesResponse, base::Error>(
      const apiv1::SearchCertificatesRequest&)>
      searchCertificates;
  std::function<base::Result<apiv1::CreateAttestationResponse>(const apiv1::CreateAttestationRequest&)>
      createAttestation;

  std::string Type() const override { return type_.empty() ? inner_->Type() : type_; }
  base::Error Close() override { return inner_->Close(); }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override {
    return inner_->CreateKey(req);
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return inner_->CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return inner_->GetPublicKey(req);
  }
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override { return inner_->DeleteKey(req); }
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) override {
    return inner_->SearchKeys(req);
  }
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override {
    return inner_->LoadCertificate(req);
  }
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override {
    return inner_->StoreCertificate(req);
  }
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override {
    return inner_->LoadCertificateChain(req);
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override {
    return inner_->StoreCertificateChain(req);
  }
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) override {
    return deleteCertificate ? deleteCertificate(req) : inner_->DeleteCertificate(req);
  }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override {
    return searchCertificates ? searchCertificates(req) : inner_->SearchCertificates(req);
  }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override {
    return createAttestation ? createAttestation(req) : inner_->CreateAttestation(req);
  }
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override {
    return inner_->CleanupCredentials(req);
  }
  platformKeyManager& inner() { return *inner_; }

 private:
  std::shared_ptr<platformKeyManager> inner_;
  std::string type_;
};

// A context whose logger writes text records, debug level included, to a
// buffer.
struct LogCapture {
  std::shared_ptr<slog::BufferWriter> writer = std::make_shared<slog::BufferWriter>();
  base::Context ctx = logware::ContextWithLogger(
      base::Background(), logware::Logger(logware::WithWriter(writer), logware::WithoutColor(),
                                          logware::WithLevel(slog::LevelDebug)));
  std::string Text() const { return writer->String(); }
};

// One software TPM per test binary run, reached as the platform's TPM with
// the key storage and certificate stores in a folder of each test.
class PlatformTPMTest : public tpmtest::SwtpmSuite<::testing::Test, false> {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    fs::create_directories(dir_);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
  }
  void TearDown() override { env_.reset(); }

  // A TPM-backed store URI with its key records in the test's folder.
  std::string StorageURI() const {
    return uri::New("kms", uri::ValueMap{{"storage-directory", {(dir_ / "keys").string()}}}).String();
  }

  fs::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
};

// A store over the platform TPM with an AK "ak", a PKI, TPM keys attested
// by the AK, and certificates planted in the machine store "My" on a key's
// container.
class AttestedStoreTest : public PlatformTPMTest {
 protected:
  // The context the store is made with (and so logs to).
  virtual base::Context StoreContext() const { return base::Background(); }

  void SetUp() override {
    PlatformTPMTest::SetUp();
    pki_ = std::make_unique<PKI>(dir_ / "pki");
    auto k = New(StoreContext(), StorageURI());
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
    auto ak = store_->TPM()->CreateAKWithConfig(base::Background(), "ak", {.MachineKey = true});
    ASSERT_TRUE(ak.ok()) << ak.error().Message();
  }
  void TearDown() override {
    store_.reset();
    PlatformTPMTest::TearDown();
  }
  keys::PublicKey Attested(const std::string& name) {
    auto key = store_->TPM()->AttestKey(base::Background(), "ak", name,
                                        {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return key.ok() ? (*key)->Public() : keys::PublicKey();
  }
  // Adds the certificate to the machine "My" store, linked to the
  // container of the Platform Crypto Provider when one is given, with the
  // description when one is given.
  static void PutMachine(const x509::Certificate& cert, const std::string& container,
                         const std::string& description = "") {
    using namespace certstore;
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, cert.Raw.data(),
                                                    static_cast<uint32_t>(cert.Raw.size()));
    ASSERT_NE(c, nullptr);
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, &stored));
    if (!container.empty()) {
      std::u16string name(container.begin(), container.end());
      std::u16string provider = u"Microsoft Platform Crypto Provider";
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = name.data();
      info.pwszProvName = provider.data();
      info.dwFlags = 0x20;  // the machine keyset
      ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    if (!description.empty()) {
      std::u16string desc(description.begin(), description.end());
      CRYPT_DATA_BLOB blob{static_cast<uint32_t>((desc.size() + 1) * 2), reinterpret_cast<uint8_t*>(desc.data())};
      ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_DESCRIPTION_PROP_ID, 0, &blob));
    }
    CertFreeCertificateContext(stored);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  std::set<std::string> KeyNames() {
    std::set<std::string> out;
    auto keys = store_->TPM()->ListKeys(base::Background());
    EXPECT_TRUE(keys.ok());
    if (keys.ok())
      for (const auto& k : *keys) out.insert(k->Name());
    return out;
  }

  std::unique_ptr<PKI> pki_;
  std::shared_ptr<KMS> store_;
};

}  // namespace klev::platformkms::testing
