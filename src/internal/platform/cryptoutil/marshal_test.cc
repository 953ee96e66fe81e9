// Key files of in-memory keys read back by the openssl CLI and ssh-keygen,
// the key record of a key in a software TPM, and the store identities and
// URIs of endpoints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/keyutil/keyutil.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "internal/platform/platform_testing.h"

namespace klev::cryptoutil {
namespace marshal_test {
namespace {

using platform::testing::TempDir;

// Failure is recorded with EXPECT and answered with null, because the ASSERT macros return without
// a value and so cannot be used in a function that returns one.
std::shared_ptr<keys::Signer> Generate(std::string_view kty, std::string_view crv, int size) {
  auto s = keyutil::GenerateSigner(kty, crv, size);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// Takes the length from the buffer, so the bytes need no terminating NUL.
std::string Text(const base::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string WriteKey(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.Path(name);
  // The stream is a temporary: the file is flushed and closed at the end of this statement, before
  // its mode is changed and a tool reads it. Mode 0600 is needed because ssh-keygen refuses
  // private key files that others can read.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

// Checks each row twice: the PEM header must name the expected kind of block, and an outside tool
// must derive from the file the same public key that the signer reports.
TEST(MarshalTest, InMemoryKeysByCertificateTypeAndFormat) {
  TempDir dir;
  auto p256 = Generate("EC", "P-256", 0);
  auto rsa = Generate("RSA", "", 2048);
  auto ed = Generate("OKP", "Ed25519", 0);
  struct Case {
    std::string name;
    std::shared_ptr<keys::Signer> key;
    corvane::CertType type;
    corvane::KeyFormat format;
    // The PEM label expected in the header. It also decides which tool reads the file back.
    std::string block;
  } cases[] = {
      {"p256 x509 default", p256, corvane::X509, corvane::DEFAULT, "PRIVATE KEY"},
      {"p256 x509 classic", p256, corvane::X509, corvane::CLASSIC, "EC PRIVATE KEY"},
      {"p256 x509 der", p256, corvane::X509, corvane::DER, "PRIVATE KEY"},
      {"p256 unspecified", p256, corvane::CERT_TYPE_UNSPECIFIED, corvane::KEY_FORMAT_UNSPECIFIED,
       "PRIVATE KEY"},
      {"p256 x509 openssh", p256, corvane::X509, corvane::OPENSSH, "PRIVATE KEY"},
      {"p256 ssh host", p256, corvane::SSH_HOST, corvane::DEFAULT, "OPENSSH PRIVATE KEY"},
      {"rsa x509 classic", rsa, corvane::X509, corvane::CLASSIC, "RSA PRIVATE KEY"},
      {"rsa x509 pkcs8", rsa, corvane::X509, corvane::PKCS8, "PRIVATE KEY"},
      {"rsa x509 pkcs12", rsa, corvane::X509, corvane::PKCS12, "PRIVATE KEY"},
      {"rsa ssh user classic", rsa, corvane::SSH_USER, corvane::CLASSIC, "OPENSSH PRIVATE KEY"},
      {"ed25519 x509 classic", ed, corvane::X509, corvane::CLASSIC, "PRIVATE KEY"},
      {"ed25519 x509 pkcs12 legacy", ed, corvane::X509, corvane::PKCS12_LEGACY, "PRIVATE KEY"},
      {"ed25519 ssh user der", ed, corvane::SSH_USER, corvane::DER, "OPENSSH PRIVATE KEY"},
  };
  // Numbers the files key0, key1 and so on, so that a row never reads the key of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, ok] = AsSignerMarshaller(c.key);
    ASSERT_TRUE(ok);
    auto pem = m->Marshal(base::Background(), c.type, c.format);
    ASSERT_TRUE(pem.ok()) << pem.error().Message();
    std::string text = Text(*pem);
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // test. The whole header line is compared, so "EC PRIVATE KEY" does not pass for "PRIVATE
    // KEY".
    EXPECT_EQ(text.rfind("-----BEGIN " + c.block + "-----\n", 0), 0u) << text;
    std::string path = WriteKey(dir, "key" + std::to_string(n++), text);

    auto der = c.key->Public().MarshalPKIX();
    ASSERT_TRUE(der.ok());
    if (c.block == "OPENSSH PRIVATE KEY") {
      // With -y, ssh-keygen reads the private key and prints its public half as an authorized_keys
      // line, which is parsed back before comparing.
      auto out = platform::testing::Run({"ssh-keygen", "-y", "-f", path});
      ASSERT_TRUE(out.Exited0());
      // The public key ssh-keygen derives is the signer's.
      auto line = sshutil::PublicKey::ParseAuthorizedKey(out.out);
      ASSERT_TRUE(line.ok()) << out.out;
      auto pub = sshutil::CryptoPublicKey(std::any(*line));
      ASSERT_TRUE(pub.ok()) << pub.error().Message();
      EXPECT_TRUE(pub->Equal(c.key->Public()));
    } else {
      // In DER form, -pubout writes a SubjectPublicKeyInfo, the same structure MarshalPKIX gives,
      // so the two can be compared byte for byte.
      auto out = platform::testing::Run({"openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"});
      ASSERT_TRUE(out.Exited0());
      EXPECT_EQ(out.out, std::string(der->begin(), der->end()));
    }
  }
  auto [m, ok] = AsSignerMarshaller(p256);
  ASSERT_TRUE(ok);
  auto* pk = dynamic_cast<PrivateKeyMarshaller*>(m.get());
  ASSERT_NE(pk, nullptr);
  // Compares pointers: the marshaller shares the caller's key object and does not hold a copy.
  EXPECT_EQ(pk->GetPrivateKey(), p256);
  // A marshaller is taken as it is.
  auto [again, ok2] = AsSignerMarshaller(m);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(again, m);
}

// A signer that is neither a marshaller nor a key held in memory.
class OpaqueSigner final : public keys::Signer {
 public:
  // Forwards to a working key, so only the dynamic type differs. That alone makes the casts in
  // AsSignerMarshaller and Equal fail.
  explicit OpaqueSigner(std::shared_ptr<keys::Signer> inner) : inner_(std::move(inner)) {}
  keys::PublicKey Public() const override { return inner_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return inner_->Sign(d, o);
  }

 private:
  std::shared_ptr<keys::Signer> inner_;
};

TEST(MarshalTest, AsSignerMarshallerAndEqual) {
  auto a = Generate("EC", "P-256", 0);
  auto b = Generate("EC", "P-256", 0);
  auto opaque = std::make_shared<OpaqueSigner>(a);
  EXPECT_FALSE(AsSignerMarshaller(opaque).second);
  EXPECT_FALSE(AsSignerMarshaller(nullptr).second);

  EXPECT_TRUE(Equal(a->Public(), a->Public()));
  EXPECT_FALSE(Equal(a->Public(), b->Public()));
  // Both sides come from one key pair, yet a public key and a signer are different alternatives
  // and do not compare as equal.
  EXPECT_FALSE(Equal(a->Public(), a));
  EXPECT_TRUE(Equal(a, a));
  EXPECT_FALSE(Equal(a, b));
  EXPECT_FALSE(Equal(a, a->Public()));
  // Even one and the same pointer gives false, since the signer is not a PrivateKey and cannot be
  // compared.
  EXPECT_FALSE(Equal(opaque, opaque));
  // An empty key on the left, first as a public key and then as a null signer, must give false and
  // not be dereferenced.
  EXPECT_FALSE(Equal(keys::PublicKey(), a->Public()));
  EXPECT_FALSE(Equal(std::shared_ptr<keys::Signer>(), a));
  // Equal has no branch for byte vectors, so identical contents still end in its final false.
  EXPECT_FALSE(Equal(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 2}));
}

TEST(MarshalTest, TPMKeyAsRecord) {
  // Locals are destroyed in reverse order: the TPM handle goes first, then the directory with its
  // key records, and the software TPM it talks to last.
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  TempDir dir;
  auto t = tpm::TPM::New({tpm::WithDeviceName((*swtpm)->TCTI()),
                          tpm::WithStore(storage::NewDirstore(dir.path()))});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto key = (*t)->CreateKey(base::Background(), "web", {.Algorithm = "ECDSA", .Size = 256});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto signer = (*t)->GetSigner(base::Background(), "web");
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // Built from signer and record in the same way as createTPMSigner does it, without going through
  // CreateSigner.
  auto m = std::make_shared<tpmSignerMarshaller>(*signer, *key);
  EXPECT_TRUE(m->Public().Equal((*key)->Public()));
  EXPECT_TRUE(AsSignerMarshaller(m).second);

  auto record = (*key)->MarshalJSON();
  ASSERT_TRUE(record.ok());
  for (auto format : {corvane::KEY_FORMAT_UNSPECIFIED, corvane::DEFAULT, corvane::TSS2}) {
    // The type must not matter: both give the record byte for byte.
    for (auto type : {corvane::X509, corvane::SSH_USER}) {
      auto out = m->Marshal(base::Background(), type, format);
      ASSERT_TRUE(out.ok()) << out.error().Message();
      EXPECT_EQ(Text(*out), *record);
    }
  }
  // The refusal depends on the format alone, and the message is part of what is checked.
  for (auto format : {corvane::PKCS8, corvane::OPENSSH, corvane::DER, corvane::CLASSIC,
                      corvane::PKCS12, corvane::PKCS12_LEGACY}) {
    auto out = m->Marshal(base::Background(), corvane::X509, format);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), "platform: tpm-protected key requires the default or TSS2 format");
  }
}

corvane::Endpoint MakeEndpoint(std::string name, corvane::CertStore store,
                               corvane::KeyProtection protection) {
  corvane::Endpoint e;
  e.set_name(std::move(name));
  // An unspecified value leaves the whole submessage unset instead of storing the default in it.
  // That is how "bare" comes to have neither certificate_info nor key_info and exercises the has_
  // checks.
  if (store != corvane::CERT_STORE_UNSPECIFIED) e.mutable_certificate_info()->set_store(store);
  if (protection != corvane::KEY_PROTECTION_UNSPECIFIED) {
    e.mutable_key_info()->set_protection(protection);
  }
  return e;
}

TEST(MarshalTest, StoreKeysAndURIs) {
  auto system = MakeEndpoint("web", corvane::SYSTEM_STORE, corvane::NONE);
  auto user = MakeEndpoint("vpn gw", corvane::USER_STORE, corvane::NONE);
  auto bare = MakeEndpoint("bare", corvane::CERT_STORE_UNSPECIFIED, corvane::KEY_PROTECTION_UNSPECIFIED);
  auto hardware = MakeEndpoint("hw", corvane::SYSTEM_STORE, corvane::HARDWARE);

  windowsStoreKey web{kSoftwareKeyStorageProvider, "web", "My", "machine"};
  EXPECT_EQ(SoftwareKeyOf(&system), web);
  // The same system store endpoint gives "machine" as its own identity and "user" as the
  // reloader's; nothing else in the record changes.
  web.StoreLocation = "user";
  EXPECT_EQ(SoftwareKeyCreatedByReloader(&system), web);
  EXPECT_EQ(SoftwareKeyOf(&user).StoreLocation, "user");
  EXPECT_EQ(SoftwareKeyOf(&bare).StoreLocation, "user");
  EXPECT_EQ(SoftwareKeyOf(nullptr), (windowsStoreKey{kSoftwareKeyStorageProvider, "", "My", "user"}));

  // Pins the text form: entries sorted by key, spaces written as +.
  EXPECT_EQ(capiURI(SoftwareKeyOf(&system)),
            "capi:key=web;provider=Microsoft+Software+Key+Storage+Provider;store=My;"
            "store-location=machine");
  // The colon inside the description has to come out as %3A.
  EXPECT_EQ(kmsURI(SoftwareKeyOf(&user)),
            "kms:backend=capi;description=endpoint%3Avpn+gw;name=vpn+gw;"
            "provider=Microsoft+Software+Key+Storage+Provider;store=My;store-location=user");
  // Protection decides the form, not the store: "hw" is in the system store as well, but its URI
  // carries no store details.
  EXPECT_EQ(CertificateStoreURI(&system), kmsURI(SoftwareKeyOf(&system)));
  EXPECT_EQ(CertificateStoreURI(&hardware), "kms:description=endpoint%3Ahw;name=hw");
  EXPECT_EQ(CertificateStoreURI(&bare), "kms:description=endpoint%3Abare;name=bare");
  EXPECT_EQ(EndpointDescription("web"), "endpoint:web");
}

}  // namespace
}  // namespace marshal_test
}  // namespace klev::cryptoutil
