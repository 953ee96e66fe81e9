/*
 * Runs the path from a certificate to its private key against real stores and keys in temporary
 * folders, with openssl issuing the certificates and checking the signatures. The first test
 * creates a user key and a machine key, stores a certificate for each, links them by public key
 * and signs through the acquired handles. It then opens the store again to see that the link was
 * kept. The second test covers a certificate without a key and a link to a key that does not
 * exist.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::certstore {
namespace {

using ncrypt::NCRYPT_KEY_HANDLE;
using testing::Bytes;

class CertKeysTest : public ::testing::Test {
 protected:
  // Must stay declared before work, whose initializer calls folders.root(); members are
  // initialized in the order of declaration.
  testing::TempFolders folders;
  std::filesystem::path work = folders.root() / "work";
  void SetUp() override { std::filesystem::create_directories(work); }

  // A certificate that openssl issues for a key of the layer.
  Bytes CertificateFor(NCRYPT_KEY_HANDLE key, bool machine, const std::string& cn) {
    // The key file is looked up through the handle, so the handle must still be open here. The
    // file goes to openssl, which signs the certificate with that very key.
    auto file = ncrypt::testing::KeyFile(folders, key, machine);
    auto out = work / (cn + ".der");
    EXPECT_TRUE(testing::OpenSSL("req -x509 -new -key '" + file.string() + "' -subj /CN=" + cn +
                                 " -days 1 -outform DER -out " + out.string()));
    return testing::ReadBytes(out);
  }

  // Adds the certificate and returns the store's own context, which the caller must free.
  // Properties set on that context reach the store, while those set on the free context c would
  // not.
  PCCERT_CONTEXT Stored(HCERTSTORE store, const Bytes& der) {
    PCCERT_CONTEXT stored = nullptr;
    PCCERT_CONTEXT c = testing::Context(der);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, &stored));
    CertFreeCertificateContext(c);
    return stored;
  }
};

TEST_F(CertKeysTest, ACertificateLeadsToItsKey) {
  auto prov = ncrypt::testing::OpenProvider();
  NCRYPT_KEY_HANDLE user_key = ncrypt::testing::NewKey(prov, u"ECDSA_P256", u"web");
  NCRYPT_KEY_HANDLE machine_key =
      ncrypt::testing::NewKey(prov, u"RSA", u"device", ncrypt::NCRYPT_MACHINE_KEY_FLAG);
  Bytes web = CertificateFor(user_key, false, "web"), device = CertificateFor(machine_key, true, "device");
  // The certificates are made, so the handles can go. From here on the keys have to be found in
  // the storage by public key alone.
  ncrypt::NCryptFreeObject(user_key);
  ncrypt::NCryptFreeObject(machine_key);
  ncrypt::NCryptFreeObject(prov);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT web_ctx = Stored(store, web), device_ctx = Stored(store, device);

  // The machine's key is not in the user's scope; both scopes find it.
  EXPECT_FALSE(CryptFindCertificateKeyProvInfo(device_ctx, CRYPT_FIND_USER_KEYSET_FLAG, nullptr));
  EXPECT_EQ(GetLastError(), ncrypt::NTE_NO_KEY);
  // This flag names no scope, so both are searched and the machine key turns up.
  EXPECT_TRUE(CryptFindCertificateKeyProvInfo(device_ctx, CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr));
  EXPECT_TRUE(CryptFindCertificateKeyProvInfo(web_ctx, CRYPT_FIND_USER_KEYSET_FLAG, nullptr));

  struct Case {
    PCCERT_CONTEXT ctx;
    const char16_t* container;
    uint32_t link_flags;
    Bytes der;
  } cases[] = {{web_ctx, u"web", 0, web}, {device_ctx, u"device", CRYPT_MACHINE_KEYSET, device}};
  for (const auto& c : cases) {
    uint32_t size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c.ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The names in info point into buf, so both are compared while buf is in scope.
    std::vector<uint8_t> buf(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(c.ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
    CRYPT_KEY_PROV_INFO info;
    std::memcpy(&info, buf.data(), sizeof info);
    EXPECT_EQ(std::u16string(info.pwszContainerName), c.container);
    EXPECT_EQ(std::u16string(info.pwszProvName), ncrypt::MS_KEY_STORAGE_PROVIDER);
    // The link carries the machine flag for the device key and 0 for the web key; acquiring the
    // key depends on it to pick the scope.
    EXPECT_EQ(info.dwFlags, c.link_flags);

    uintptr_t key = 0;
    uint32_t spec = 0;
    bool must_free = false;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c.ctx, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr,
                                                  &key, &spec, &must_free));
    EXPECT_EQ(spec, CERT_NCRYPT_KEY_SPEC);
    EXPECT_TRUE(must_free);
    // The handle signs; the certificate's key verifies it (openssl as the peer).
    Bytes digest = ncrypt::testing::SHA256Of("joined");
    Bytes sig;
    std::string opts;
    // Only the machine key has link flags, and it is the RSA one. It signs with PSS and a 32 byte
    // salt, which openssl must be told; the P-256 key takes no padding.
    if (c.link_flags) {
      ncrypt::BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
      sig = ncrypt::testing::Sign(key, &pss, digest, ncrypt::BCRYPT_PAD_PSS);
      opts = "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32";
    } else {
      // The signature is turned into DER first, the form in which openssl verifies ECDSA.
      sig = ncrypt::testing::ECDSADER(ncrypt::testing::Sign(key, nullptr, digest, 0));
    }
    // The public key is taken from the certificate and not from the key handle, so a link to the
    // wrong key would fail the check.
    auto cert = work / "cert.der", pub = work / "cert-pub.pem";
    ncrypt::testing::WriteFile(cert, c.der);
    ASSERT_TRUE(testing::OpenSSL("x509 -inform DER -in " + cert.string() + " -pubkey -noout -out " + pub.string()));
    EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(work, pub, digest, sig, opts));
    EXPECT_EQ(ncrypt::NCryptFreeObject(key), ncrypt::ERROR_SUCCESS);
  }
  CertFreeCertificateContext(web_ctx);
  CertFreeCertificateContext(device_ctx);
  CertCloseStore(store, 0);

  // The links were written to the store.
  store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"My");
  // Entries come in the order they were added, so this is the web certificate. The link is read
  // from the folder, as the earlier store and its contexts are closed.
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
  uintptr_t key = 0;
  bool must_free = false;
  EXPECT_TRUE(CryptAcquireCertificatePrivateKey(first, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key,
                                                nullptr, &must_free));
  ncrypt::NCryptFreeObject(key);
  CertFreeCertificateContext(first);
  CertCloseStore(store, 0);
}

// A free context has no key at first, so both the search and the acquire must fail, each with its
// own code. A link set by hand then gets past the property check and fails in the key storage.
TEST_F(CertKeysTest, WithoutAKey) {
  PCCERT_CONTEXT c = testing::Context(testing::QuickCert(1, "keyless"));
  EXPECT_FALSE(CryptFindCertificateKeyProvInfo(c, 0, nullptr));
  EXPECT_EQ(GetLastError(), ncrypt::NTE_NO_KEY);
  uintptr_t key = 0;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key,
                                                 nullptr, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  // A link to a key that is gone: the key storage's status.
  std::u16string container = u"gone";
  CRYPT_KEY_PROV_INFO link{container.data(), nullptr, 0, 0, 0, nullptr, 0};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key,
                                                 nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ncrypt::NTE_BAD_KEYSET);
  // The output is zeroed before anything else can fail, so no old handle is left in it.
  EXPECT_EQ(key, 0u);
  CertFreeCertificateContext(c);
}

}  // namespace
}  // namespace klev::certstore
