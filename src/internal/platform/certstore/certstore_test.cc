/*
 * Tests the certificate store calls end to end: certificates go in through one handle, and the
 * results are checked through the same handle, a reopened one or the files on disk. The fixture's
 * temporary folders hold the stores, so tests reach into them to damage entries, plant temporaries
 * or read permissions. Most expectations compare whole DER encodings in list order, which makes
 * the order of adds part of what is checked. Closing and reopening separates what was written from
 * what a handle merely remembers. The last tests fork writers, let them race or kill them, and
 * then read the store from the parent.
 */
#include "internal/platform/certstore/certstore.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "base/file.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/certstore/storefolder.h"
#include "internal/platform/certstore/testing.h"

namespace klev::certstore {
namespace {

using testing::Add;
using testing::Bytes;
using testing::Context;
using testing::List;
using testing::QuickCert;
using testing::TempFolders;

constexpr uint32_t kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
constexpr uint32_t kUser = CERT_SYSTEM_STORE_CURRENT_USER;

// The flags carry the location and, where wanted, CERT_STORE_READONLY_FLAG. A null result means
// the open failed, with the reason in GetLastError.
HCERTSTORE Open(uint32_t flags, const char16_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
}

// The SHA-1 of the whole DER encoding, 20 bytes, in the form that a CERT_ID_SHA1_HASH search
// compares.
Bytes Thumb(const Bytes& der) {
  Bytes t(20);
  SHA1(der.data(), der.size(), t.data());
  return t;
}

std::u16string U16(const std::string& s) { return *UTF16FromString(s); }

// Certificates from the openssl command line: an issuing CA, a leaf it
// issued with a subject key identifier, and a self-signed one without.
class OpenSSLCerts {
 public:
  // Runs the commands in order of need and stops at the first failure: signing the leaf takes the
  // CA's key and certificate, and the DER files come from PEM ones made before.
  explicit OpenSSLCerts(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    auto p = [&](const char* n) { return (dir_ / n).string(); };
    std::ofstream(p("ski.ext")) << "subjectKeyIdentifier=hash\n";
    bool ok =
        testing::OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                         "-subj /C=DE/O=Kestrilon\\ Test/CN=Test\\ Issuing\\ CA -keyout " +
                         p("ca.key") + " -out " + p("ca.pem")) &&
        testing::OpenSSL("x509 -in " + p("ca.pem") + " -outform DER -out " + p("ca.der")) &&
        testing::OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=leaf -keyout " + p("leaf.key") + " -out " + p("leaf.csr")) &&
        testing::OpenSSL("x509 -req -in " + p("leaf.csr") + " -CA " + p("ca.pem") + " -CAkey " +
                         p("ca.key") + " -days 1 -extfile " + p("ski.ext") +
                         " -outform DER -out " + p("leaf.der")) &&
        testing::OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 2 "
                         "-subj /O=Other/CN=Plain -keyout " + p("plain.key") + " -out " +
                         p("plain.csr.pem")) &&
        testing::OpenSSL("x509 -in " + p("plain.csr.pem") + " -signkey " + p("plain.key") +
                         " -days 1 -outform DER -out " + p("plain.der"));
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and gtest
    // does not allow that in a constructor.
    EXPECT_TRUE(ok) << "openssl failed";
    ca = testing::ReadBytes(p("ca.der"));
    leaf = testing::ReadBytes(p("leaf.der"));
    plain = testing::ReadBytes(p("plain.der"));
  }
  // The subject key identifier that openssl wrote into the leaf.
  Bytes LeafSKI() const {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
    const unsigned char* q = leaf.data();
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(leaf.size()));
    // The get0 call returns a pointer into the X509, which still owns it. The bytes must be copied
    // out before X509_free.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    Bytes out(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    X509_free(x);
    return out;
  }
  // SHA-1 of the public key bits, the identifier of a certificate without one.
  Bytes PlainKeyHash() const {
    const unsigned char* q = plain.data();
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(plain.size()));
    // The contents of the bit string without its tag and length. For this P-384 key that is the
    // uncompressed point: one leading byte and two coordinates of 48, 97 bytes in all.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    Bytes out(20);
    SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), out.data());
    X509_free(x);
    return out;
  }

  // DER encodings, read once by the constructor. The test's expected results point at these
  // members, so the object has to outlive them.
  Bytes ca, leaf, plain;

 private:
  std::filesystem::path dir_;
};

class CertStoreTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees another's folders. As a member it is
  // ready before the test body opens a store.
  TempFolders folders;
};

TEST_F(CertStoreTest, FindsByThumbprintKeyIdentifierAndIssuerText) {
  OpenSSLCerts certs(folders.root() / "certs");
  HCERTSTORE s = Open(kUser, u"My");
  ASSERT_NE(s, nullptr) << GetLastError();
  for (const Bytes* c : {&certs.ca, &certs.leaf, &certs.plain}) ASSERT_TRUE(Add(s, *c));

  Bytes leaf_thumb = Thumb(certs.leaf), ski = certs.LeafSKI(), key_hash = certs.PlainKeyHash();
  Bytes unknown(20, 0xAB);
  // The CERT_ID holds a pointer into b, not a copy. That is why b is a reference to a named vector
  // that must live, unresized, until the searches are done.
  auto by_id = [](uint32_t choice, Bytes& b) {
    CERT_ID id{};
    id.dwIdChoice = choice;
    id.HashId = {static_cast<uint32_t>(b.size()), b.data()};
    return id;
  };
  // One search and its expected hits in order. The type decides whether id or text is used; the
  // other one stays empty.
  struct Case {
    const char* what;
    uint32_t type;
    CERT_ID id;
    std::u16string text;
    std::vector<const Bytes*> want;
  };
  // Issuer text is matched as a part of the name's values joined with a comma and a space, letter
  // case ignored. The CA's name reads "DE, Kestrilon Test, Test Issuing CA", so "kestrilon test,
  // test" matches from the second value into the third.
  std::vector<Case> cases = {
      {"thumbprint", CERT_FIND_CERT_ID, by_id(CERT_ID_SHA1_HASH, leaf_thumb), {}, {&certs.leaf}},
      {"unknown thumbprint", CERT_FIND_CERT_ID, by_id(CERT_ID_SHA1_HASH, unknown), {}, {}},
      {"key identifier", CERT_FIND_CERT_ID, by_id(CERT_ID_KEY_IDENTIFIER, ski), {}, {&certs.leaf}},
      {"key hash without the extension", CERT_FIND_CERT_ID,
       by_id(CERT_ID_KEY_IDENTIFIER, key_hash), {}, {&certs.plain}},
      // The CA issued itself and the leaf, in insertion order.
      {"issuer in other case", CERT_FIND_ISSUER_STR_W, {}, u"TEST ISSUING ca", {&certs.ca, &certs.leaf}},
      {"issuer across values", CERT_FIND_ISSUER_STR_W, {}, u"kestrilon test, test", {&certs.ca, &certs.leaf}},
      {"issuer of all values", CERT_FIND_ISSUER_STR_W, {}, u"DE, Kestrilon Test, Test Issuing CA",
       {&certs.ca, &certs.leaf}},
      {"other issuer", CERT_FIND_ISSUER_STR_W, {}, u"other, pla", {&certs.plain}},
      {"no issuer", CERT_FIND_ISSUER_STR_W, {}, u"nobody", {}},
  };
  for (auto& c : cases) {
    // The search type fixes what the untyped parameter points to: a CERT_ID, or a UTF-16 string
    // ending in a null.
    const void* para = c.type == CERT_FIND_CERT_ID ? static_cast<const void*>(&c.id)
                                                   : static_cast<const void*>(c.text.c_str());
    std::vector<Bytes> got;
    PCCERT_CONTEXT ctx = nullptr;
    // Passing the last hit back resumes the search after it and releases it. The loop ends on
    // null, so no context is left to free.
    while ((ctx = CertFindCertificateInStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                             c.type, para, ctx)) != nullptr)
      got.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
    // Running out of hits and having none at all end the same way, so this holds for the empty
    // cases too.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND) << c.what;
    // Fatal on a mismatch, because the loop below indexes want by the positions in got.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], *c.want[i]) << c.what << " #" << i;
  }
  EXPECT_TRUE(CertCloseStore(s, 0));
}

TEST_F(CertStoreTest, OneEntryPerThumbprintKeepsItsPlaceAndTakesTheNewProperties) {
  Bytes a = QuickCert(1, "a"), b = QuickCert(2, "b");
  HCERTSTORE s = Open(kMachine, u"My");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Add(s, a));
  ASSERT_TRUE(Add(s, b));
  PCCERT_CONTEXT again = Context(a);
  std::u16string desc = u"endpoint:web";
  // Sizes are in bytes and count the terminating null: the 12 characters of "endpoint:web" make
  // (12 + 1) * 2 = 26.
  CRYPT_DATA_BLOB blob{static_cast<uint32_t>((desc.size() + 1) * 2),
                       reinterpret_cast<uint8_t*>(desc.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(again, CERT_DESCRIPTION_PROP_ID, 0, &blob));
  // Even with CERT_STORE_ADD_ALWAYS a known thumbprint replaces its entry. The list stays {a, b}:
  // no third entry, and a does not move to the end.
  ASSERT_TRUE(CertAddCertificateContextToStore(s, again, CERT_STORE_ADD_ALWAYS, nullptr));
  CertFreeCertificateContext(again);
  EXPECT_EQ(List(s), (std::vector<Bytes>{a, b}));
  CertCloseStore(s, 0);

  // "my" is the same store; the entry kept its place and took the description.
  s = Open(kMachine | CERT_STORE_READONLY_FLAG, u"mY");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(List(s), (std::vector<Bytes>{a, b}));
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
  uint32_t size = 0;
  // A null buffer asks for the size alone.
  ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_DESCRIPTION_PROP_ID, nullptr, &size));
  EXPECT_EQ(size, (desc.size() + 1) * 2);
  CertFreeCertificateContext(first);
  CertCloseStore(s, 0);
  // "My" and "mY" must have led to one folder; a second one here would mean that letter case told
  // them apart.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folders.MachineStores()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CertStoreTest, PropertiesRoundTripWithTheTwoCallSizeProtocol) {
  Bytes der = QuickCert(7, "props");
  PCCERT_CONTEXT free_ctx = Context(der);
  // The last character lies outside the basic plane and takes two UTF-16 units. The text is 26
  // characters but 27 units, so its stored size is (27 + 1) * 2 = 56 bytes.
  std::u16string friendly = U16("Zertifikat für Prüfung ✓ 𝄞");
  CRYPT_DATA_BLOB name_blob{static_cast<uint32_t>((friendly.size() + 1) * 2),
                            reinterpret_cast<uint8_t*>(friendly.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(free_ctx, CERT_FRIENDLY_NAME_PROP_ID, 0, &name_blob));
  std::u16string container = U16("app-web_3f2a9c10"), provider = u"Microsoft Software Key Storage Provider";
  // This property takes the structure itself, where the text properties take a CRYPT_DATA_BLOB.
  // Its two names are pointers to the strings above.
  CRYPT_KEY_PROV_INFO link{container.data(), provider.data(), 0, CRYPT_MACHINE_KEYSET, 0, nullptr, 0};
  ASSERT_TRUE(CertSetCertificateContextProperty(free_ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));

  HCERTSTORE s = Open(kUser, u"My");
  ASSERT_NE(s, nullptr);
  // The context belongs to no store while its properties are set, so the friendly name and the key
  // link have to travel with it in this add.
  ASSERT_TRUE(CertAddCertificateContextToStore(s, free_ctx, CERT_STORE_ADD_ALWAYS, nullptr));
  CertFreeCertificateContext(free_ctx);
  // A property set on the store's context goes to the store.
  PCCERT_CONTEXT in_store = CertEnumCertificatesInStore(s, nullptr);
  std::u16string desc = u"klev-agent-id";
  CRYPT_DATA_BLOB desc_blob{static_cast<uint32_t>((desc.size() + 1) * 2),
                            reinterpret_cast<uint8_t*>(desc.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(in_store, CERT_DESCRIPTION_PROP_ID, 0, &desc_blob));
  CertFreeCertificateContext(in_store);
  CertCloseStore(s, 0);

  s = Open(kUser, u"My");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);

  for (auto [id, want] : {std::pair{CERT_FRIENDLY_NAME_PROP_ID, friendly},
                          std::pair{CERT_DESCRIPTION_PROP_ID, desc}}) {
    uint32_t size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, id, nullptr, &size));
    EXPECT_EQ(size, (want.size() + 1) * 2);
    // A short buffer: "more data" with the size, and nothing written past it.
    std::vector<uint8_t> buf(size + 8, 0xEE);
    // One UTF-16 unit too small. For "klev-agent-id" the size is (13 + 1) * 2 = 28, so 26 is
    // offered; the call must fail, raise it back to 28 and leave byte 26 at its 0xEE fill.
    uint32_t short_size = size - 2;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, id, buf.data(), &short_size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_size, size);
    EXPECT_EQ(buf[size - 2], 0xEE);
    uint32_t full = size;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, id, buf.data(), &full));
    EXPECT_EQ(full, size);
    // The buffer has eight spare bytes behind the value, and the first of them shows whether the
    // successful call wrote too far.
    EXPECT_EQ(buf[size], 0xEE);
    // size / 2 units include the terminating null, which is why the next line compares with want
    // plus a null.
    std::u16string text(reinterpret_cast<const char16_t*>(buf.data()), size / 2);
    EXPECT_EQ(text, want + u'\0');
    // The conversion to UTF-8 gives the same text with the terminating null and without it.
    EXPECT_EQ(StringFromUTF16(text), StringFromUTF16(want));
  }

  uint32_t size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // The value is one block: the structure first, and the strings its pointers refer to behind it.
  ASSERT_GE(size, sizeof(CRYPT_KEY_PROV_INFO));
  std::vector<uint8_t> buf(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  CRYPT_KEY_PROV_INFO got;
  std::memcpy(&got, buf.data(), sizeof got);
  // True for a pointer that lands behind the structure, before the end of the buffer and on an
  // even offset, as char16_t needs. Checked before the names are read, since a pointer elsewhere
  // could not be followed.
  auto inside = [&](const char16_t* p) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return b >= buf.data() + sizeof got && b < buf.data() + buf.size() &&
           (b - buf.data()) % 2 == 0;
  };
  ASSERT_TRUE(inside(got.pwszContainerName));
  ASSERT_TRUE(inside(got.pwszProvName));
  EXPECT_EQ(std::u16string(got.pwszContainerName), container);
  EXPECT_EQ(std::u16string(got.pwszProvName), provider);
  EXPECT_EQ(got.dwFlags, CRYPT_MACHINE_KEYSET);
  EXPECT_EQ(got.cProvParam, 0u);
  EXPECT_EQ(got.rgProvParam, nullptr);

  // Removing a property; an absent one is "not found".
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
}

TEST_F(CertStoreTest, AnOpenStoreSeesWhatItHadPlusItsOwnChanges) {
  Bytes a = QuickCert(1, "a"), b = QuickCert(2, "b"), c = QuickCert(3, "c");
  HCERTSTORE first = Open(kUser, u"CA");
  ASSERT_TRUE(Add(first, a));
  // Opened after a was added but before c, so this handle loads a and will not learn of c.
  HCERTSTORE second = Open(kUser, u"ca");
  ASSERT_TRUE(Add(second, b));
  ASSERT_TRUE(Add(first, c));
  EXPECT_EQ(List(first), (std::vector<Bytes>{a, c}));
  EXPECT_EQ(List(second), (std::vector<Bytes>{a, b}));
  // Deleting through one store leaves the other's view alone.
  PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(second, nullptr);
  // The delete releases ctx even though the context came from an enumeration, so the test does not
  // free it.
  EXPECT_TRUE(CertDeleteCertificateFromStore(ctx));
  EXPECT_EQ(List(second), (std::vector<Bytes>{b}));
  EXPECT_EQ(List(first), (std::vector<Bytes>{a, c}));
  CertCloseStore(first, 0);
  CertCloseStore(second, 0);
  HCERTSTORE third = Open(kUser | CERT_STORE_READONLY_FLAG, u"CA");
  // A new open reads what both handles left on disk: a is gone, and b precedes c because it was
  // added first, though through the other handle.
  EXPECT_EQ(List(third), (std::vector<Bytes>{b, c}));
  CertCloseStore(third, 0);
}

TEST_F(CertStoreTest, ReadOnlyOpensNeitherCreateNorWrite) {
  EXPECT_EQ(Open(kMachine | CERT_STORE_READONLY_FLAG, u"Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A failed read-only open must not leave an empty folder behind. The path is in lower case
  // because store names are folded before they become folder names.
  EXPECT_FALSE(std::filesystem::exists(folders.MachineStores() / "missing"));

  HCERTSTORE w = Open(kMachine, u"My");
  ASSERT_TRUE(Add(w, QuickCert(1, "a")));
  CertCloseStore(w, 0);
  HCERTSTORE r = Open(kMachine | CERT_STORE_READONLY_FLAG, u"My");
  ASSERT_NE(r, nullptr);
  // The open itself succeeds; it is the change that is refused.
  EXPECT_FALSE(Add(r, QuickCert(2, "b")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(r, nullptr);
  EXPECT_FALSE(CertDeleteCertificateFromStore(c));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Neither refused call may have touched the handle's own list.
  EXPECT_EQ(List(r).size(), 1u);
  CertCloseStore(r, 0);
}

TEST_F(CertStoreTest, StoreNamesStayInsideTheirFolder) {
  // Expected folder names: a leading dot, slashes and bytes outside ASCII become percent escapes,
  // while later dots stay. "../../etc" becomes "%2E.%2F..%2Fetc", a single path component. Case is
  // folded before escaping, so "Ü" turns into "ü", whose UTF-8 bytes give %C3%BC.
  std::map<std::u16string, std::string> names = {
      {u"..", "%2E."},          {u"../../etc", "%2E.%2F..%2Fetc"},
      {u"a/b", "a%2Fb"},        {u".hidden", "%2Ehidden"},
      {u"Ünïcode", "%C3%BCn%C3%AFcode"}, {u"back\\slash", "back%5Cslash"},
  };
  for (const auto& [name, escaped] : names) {
    HCERTSTORE s = Open(kUser, name.c_str());
    ASSERT_NE(s, nullptr) << escaped;
    ASSERT_TRUE(Add(s, QuickCert(1, "x")));
    CertCloseStore(s, 0);
    EXPECT_TRUE(std::filesystem::is_directory(folders.UserStores() / escaped)) << escaped;
  }
  // Nothing escaped the stores' folder, and letter case folded ("ÜNÏCODE" is "ünïcode").
  HCERTSTORE s = Open(kUser | CERT_STORE_READONLY_FLAG, u"ÜNÏCODE");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(List(s).size(), 1u);
  CertCloseStore(s, 0);
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(folders.LocalAppData())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 1u);  // kestrilon-platform only
  // An empty name is refused outright, before it could stand for the folder that holds the stores.
  EXPECT_EQ(Open(kUser, u""), nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

TEST_F(CertStoreTest, DamagedEntriesAreLeftOutButKept) {
  Bytes a = QuickCert(1, "a"), b = QuickCert(2, "b"), c = QuickCert(3, "c");
  HCERTSTORE s = Open(kUser, u"My");
  for (const Bytes* x : {&a, &b, &c}) ASSERT_TRUE(Add(s, *x));
  CertCloseStore(s, 0);
  // Collects the entry files. Names with a leading dot are skipped, as temporaries in a store
  // folder carry such names.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folders.UserStores() / "my"))
    if (e.path().filename().string()[0] != '.') files.push_back(e.path());
  // Directory iteration has no fixed order. Sorted by name the files follow the order of the adds,
  // so files[1] holds b and files[2] holds c.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  {
    // One bit of the second certificate's DER flipped, the third cut short.
    std::fstream f(files[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x5A');
  }
  std::filesystem::resize_file(files[2], 30);
  s = Open(kUser, u"My");
  ASSERT_NE(s, nullptr);
  // Two unreadable entries do not make the open fail; the rest of the store is listed.
  EXPECT_EQ(List(s), (std::vector<Bytes>{a}));
  Bytes thumb = Thumb(b);
  CERT_ID id{};
  id.dwIdChoice = CERT_ID_SHA1_HASH;
  id.HashId = {20, thumb.data()};
  // The search has to miss b as well, so that damaged bytes are not handed out under its
  // thumbprint.
  EXPECT_EQ(CertFindCertificateInStore(s, 0x10001, 0, CERT_FIND_CERT_ID, &id, nullptr), nullptr);
  // Adding it again writes a whole entry in its place.
  ASSERT_TRUE(Add(s, b));
  CertCloseStore(s, 0);
  // The cut-off third file is still there: an entry that cannot be read is skipped, not deleted.
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f));
  s = Open(kUser | CERT_STORE_READONLY_FLAG, u"My");
  EXPECT_EQ(List(s), (std::vector<Bytes>{a, b}));
  CertCloseStore(s, 0);
}

// Raised by CountSync, which the delete test installs as the sync observer; the test sets it back
// to zero before it counts.
std::atomic<int> g_syncs{0};
void CountSync(const std::filesystem::path&) { ++g_syncs; }

// A delete is on disk before the call returns, not at the next write or close.
TEST_F(CertStoreTest, ADeleteIsSyncedBeforeItReturns) {
  Bytes a = QuickCert(1, "a"), b = QuickCert(2, "b");
  HCERTSTORE s = Open(kUser, u"My");
  ASSERT_TRUE(Add(s, a));
  ASSERT_TRUE(Add(s, b));
  // Installed after both adds, so that their syncs are not counted.
  internal::SetSyncObserver(CountSync);
  g_syncs = 0;
  PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_TRUE(CertDeleteCertificateFromStore(ctx));
  // Read before the close, so a sync made by CertCloseStore cannot pass for one made by the
  // delete.
  const int afterDelete = g_syncs;
  CertCloseStore(s, 0);
  // The observer is shared by the whole process and would go on counting in later tests.
  internal::SetSyncObserver(nullptr);
  // At least one sync is required; how many a delete needs is left open.
  EXPECT_GE(afterDelete, 1);
  s = Open(kUser | CERT_STORE_READONLY_FLAG, u"My");
  EXPECT_EQ(List(s), (std::vector<Bytes>{b}));
  CertCloseStore(s, 0);
}

// What a writer killed between its write and its rename left is gone once
// the store is opened again; a live writer's temporary stays.
TEST_F(CertStoreTest, OpeningAStoreSweepsDeadWritersTemporaries) {
  HCERTSTORE s = Open(kUser, u"My");
  ASSERT_TRUE(Add(s, QuickCert(1, "a")));
  CertCloseStore(s, 0);
  const auto folder = folders.UserStores() / "my";
  // Named like a writer's temporary for an entry, but with no writer behind it.
  const auto dead = folder / ".0000000000000001-0123.tmp-0123abcd";
  { std::ofstream(dead) << "partial entry"; }
  // The TempFile object stays in scope until the test ends, so this process plays the live writer
  // during the open below.
  auto live = base::TempFile::Create(folder / "0000000000000002-4567");
  ASSERT_TRUE(live.ok());
  // A read-only open has to sweep too, although it may not change entries.
  s = Open(kUser | CERT_STORE_READONLY_FLAG, u"My");
  ASSERT_NE(s, nullptr);
  CertCloseStore(s, 0);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live->path()));
}

TEST_F(CertStoreTest, TheUsersRootListsTheMachineRootsReadOnly) {
  Bytes machine_root = QuickCert(1, "machine root"), user_root = QuickCert(2, "user root");
  HCERTSTORE m = Open(kMachine, u"Root");
  ASSERT_TRUE(Add(m, machine_root));
  CertCloseStore(m, 0);
  HCERTSTORE u = Open(kUser, u"root");
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(Add(u, user_root));
  // The user's own roots come first, then the machine's.
  EXPECT_EQ(List(u), (std::vector<Bytes>{user_root, machine_root}));
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(u, nullptr);
  // Passing c back releases it and moves on to the second entry, the machine's root.
  c = CertEnumCertificatesInStore(u, c);
  ASSERT_NE(c, nullptr);
  // The handle is writable, yet this entry belongs to the machine's store, so the refusal depends
  // on the entry and not on how the store was opened.
  EXPECT_FALSE(CertDeleteCertificateFromStore(c));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CertCloseStore(u, 0);
  // The machine's store is untouched, and the user's "My" lists only its own.
  m = Open(kMachine | CERT_STORE_READONLY_FLAG, u"Root");
  EXPECT_EQ(List(m), (std::vector<Bytes>{machine_root}));
  CertCloseStore(m, 0);
  HCERTSTORE my = Open(kUser, u"My");
  EXPECT_TRUE(List(my).empty());
  CertCloseStore(my, 0);
}

TEST_F(CertStoreTest, TheUsersLocationOpensAUsersStoreBySID) {
  Bytes a = QuickCert(1, "mine");
  HCERTSTORE s = Open(kUser, u"My");
  ASSERT_TRUE(Add(s, a));
  CertCloseStore(s, 0);
  // "S-1-5-18" when the tests run as root.
  std::u16string name = U16(SIDForUID(geteuid()) + "\\My");
  // The name is a SID, a backslash and the store's name. The SID is that of the user who just
  // wrote through kUser, so both locations must lead to the same folder.
  s = Open(CERT_SYSTEM_STORE_USERS | CERT_STORE_READONLY_FLAG, name.c_str());
  ASSERT_NE(s, nullptr) << GetLastError();
  EXPECT_EQ(List(s), (std::vector<Bytes>{a}));
  CertCloseStore(s, 0);
  // No SID at all, a SID that maps to no local user, and one whose last part is not a number. All
  // three end as "file not found".
  for (const char16_t* bad : {u"My", u"S-1-5-21-1-2-3\\My", u"S-1-22-1-x\\My"}) {
    EXPECT_EQ(Open(CERT_SYSTEM_STORE_USERS | CERT_STORE_READONLY_FLAG, bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(UIDForSID("S-1-5-18"), uid_t{0});
  EXPECT_EQ(UIDForSID("S-1-22-1-1000"), uid_t{1000});
  // 4294967295 is 2^32 - 1, which is uid_t(-1), the value that calls such as setresuid take as
  // "leave unchanged". It is therefore not accepted as a user.
  EXPECT_EQ(UIDForSID("S-1-22-1-4294967295"), std::nullopt);
  // The last part must be plain digits; a sign is refused, though common number parsers would take
  // it.
  EXPECT_EQ(UIDForSID("S-1-22-1-+1"), std::nullopt);
}

TEST_F(CertStoreTest, MachineStoresAreWritableByRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the machine store";
  // The child below runs as another user and has to pass through this folder to reach the
  // machine's store.
  std::filesystem::permissions(folders.root(), std::filesystem::perms(0755));
  HCERTSTORE s = Open(kMachine, u"My");
  ASSERT_TRUE(Add(s, QuickCert(1, "a")));
  CertCloseStore(s, 0);
  HCERTSTORE u = Open(kUser, u"My");
  ASSERT_TRUE(Add(u, QuickCert(2, "b")));
  CertCloseStore(u, 0);
  struct stat st{};
  auto mode = [&](const std::filesystem::path& p) {
    ::stat(p.c_str(), &st);
    // Keeps the permission and special bits and drops the file type, so the result compares
    // directly with a value such as 0755.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(folders.MachineStores() / "my"), 0755u);
  for (const auto& e : std::filesystem::directory_iterator(folders.MachineStores() / "my"))
    EXPECT_EQ(mode(e.path()), 0644u) << e.path();
  EXPECT_EQ(mode(folders.UserStores() / "my"), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(folders.UserStores() / "my"))
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();

  // An unprivileged user reads the machine store and is refused every write.
  pid_t pid = fork();
  // The child reports by exit code, one per step, because a gtest failure recorded here would be
  // lost to the parent. _exit also skips destructors, so the child does not run the cleanup of the
  // fixture they share.
  if (pid == 0) {
    // Groups first: once the user ID is given up, the process may no longer change its group IDs.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    // No read-only flag, and the open still succeeds on an existing store; the refusals come with
    // the add and the delete. Creating a new store fails at the open itself.
    HCERTSTORE r = Open(kMachine, u"My");
    if (!r) _exit(11);
    if (List(r).size() != 1) _exit(12);
    if (Add(r, QuickCert(3, "c")) || GetLastError() != ERROR_ACCESS_DENIED) _exit(13);
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(r, nullptr);
    if (CertDeleteCertificateFromStore(c) || GetLastError() != ERROR_ACCESS_DENIED) _exit(14);
    if (Open(kMachine, u"NewStore") || GetLastError() != ERROR_ACCESS_DENIED) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read again by the parent: the refused add and delete left the one entry alone.
  s = Open(kMachine | CERT_STORE_READONLY_FLAG, u"My");
  EXPECT_EQ(List(s).size(), 1u);
  CertCloseStore(s, 0);
}

TEST_F(CertStoreTest, MemoryStoresAndHandles) {
  HCERTSTORE m = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  Bytes a = QuickCert(1, "a");
  PCCERT_CONTEXT stored = nullptr;
  PCCERT_CONTEXT c = Context(a);
  // The last argument receives a new context tied to the store, which needs its own free besides
  // that of c.
  ASSERT_TRUE(CertAddCertificateContextToStore(m, c, CERT_STORE_ADD_ALWAYS, &stored));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->hCertStore, m);
  EXPECT_EQ(Bytes(stored->pbCertEncoded, stored->pbCertEncoded + stored->cbCertEncoded), a);
  EXPECT_EQ(List(m), (std::vector<Bytes>{a}));
  EXPECT_TRUE(CertFreeCertificateContext(stored));

  // Freed and made-up handles are refused, never followed.
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_FALSE(CertFreeCertificateContext(c));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  uint32_t size = 0;
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The address of an ordinary variable: not null, but not a handle the layer gave out.
  int junk = 0;
  EXPECT_EQ(CertEnumCertificatesInStore(&junk, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CertCloseStore(m, 0));
  EXPECT_FALSE(CertCloseStore(m, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Not a certificate; a property the layer does not keep.
  uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(CertCreateCertificateContext(0x10001, garbage, sizeof garbage), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  c = Context(a);
  CRYPT_DATA_BLOB blob{0, nullptr};
  // The blob is empty, but the refusal is for property 99, which is outside the set that is kept.
  EXPECT_FALSE(CertSetCertificateContextProperty(c, 99, 0, &blob));
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  CertFreeCertificateContext(c);
}

TEST(ErrorTextTest, EveryCodeHasTheSystemsText) {
  EXPECT_EQ(ErrorText(CRYPT_E_NOT_FOUND), "Cannot find object or property.");
  EXPECT_EQ(ErrorText(ERROR_ACCESS_DENIED), "Access is denied.");
  EXPECT_EQ(ErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
  for (uint32_t code : {ERROR_INVALID_HANDLE, ERROR_MORE_DATA, E_INVALIDARG, CRYPT_E_ASN1_BADTAG,
                        ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_DISK_FULL})
    EXPECT_FALSE(ErrorText(code).starts_with("Unknown")) << code;
  EXPECT_EQ(SystemErr(ERROR_ACCESS_DENIED).Message(), "Access is denied.");
  // The new thread below must read 0 while this one holds 1234: the last error is kept per thread.
  SetLastError(1234);
  EXPECT_EQ(GetLastError(), 1234u);
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
}

// Runs fn in a child process; the child's exit status.
template <class F>
pid_t Spawn(F fn) {
  // The parent gets the process ID at once and has to wait for the child itself. In the child,
  // _exit ends the process right after fn, so it does not go on to run the remaining tests.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

TEST_F(CertStoreTest, TwoProcessesAddingAtOnceKeepEveryEntryInOrder) {
  constexpr int kEach = 200;
  // Made before the fork, so parent and children agree on the bytes. The serial numbers 0 to 199
  // and 1000 to 1199 do not overlap, so the 400 certificates are distinct.
  std::vector<Bytes> certs[2];
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) certs[p].push_back(QuickCert(p * 1000 + i, "c"));
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    // p is captured by value, and fn runs in the child's own copy of memory, so the loop moving on
    // in the parent does not matter.
    kids[p] = Spawn([&, p] {
      HCERTSTORE s = Open(kUser, u"My");
      if (!s) return 1;
      for (const auto& c : certs[p])
        if (!Add(s, c)) return 2;
      return CertCloseStore(s, 0) ? 0 : 3;
    });
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HCERTSTORE s = Open(kUser | CERT_STORE_READONLY_FLAG, u"My");
  auto all = List(s);
  CertCloseStore(s, 0);
  ASSERT_EQ(all.size(), 2u * kEach);
  // How the two writers interleave is left open. Picking out one process's certificates must give
  // them in the order it added them.
  for (int p = 0; p < 2; ++p) {
    std::vector<Bytes> mine;
    for (const auto& c : all)
      if (std::find(certs[p].begin(), certs[p].end(), c) != certs[p].end()) mine.push_back(c);
    EXPECT_EQ(mine, certs[p]) << "process " << p;
  }
}

TEST_F(CertStoreTest, AWriterKilledMidWriteLeavesEveryCompletedAdd) {
  std::vector<Bytes> certs;
  for (int i = 0; i < 400; ++i) certs.push_back(QuickCert(5000 + i, "k"));
  // The fixed seed repeats the delays from run to run, though where each kill lands still depends
  // on scheduling.
  std::mt19937 rng(42);
  size_t next = 0;
  std::vector<Bytes> completed;
  for (int round = 0; round < 8 && next < certs.size(); ++round) {
    // The child writes an index here after each add has returned, so an index in the pipe stands
    // for a completed add.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    size_t start = next;
    pid_t pid = Spawn([&] {
      close(fds[0]);
      HCERTSTORE s = Open(kUser, u"My");
      if (!s) return 1;
      for (size_t i = start; i < certs.size(); ++i) {
        if (!Add(s, certs[i])) return 2;
        uint32_t done = static_cast<uint32_t>(i);
        if (write(fds[1], &done, sizeof done) != sizeof done) return 3;
      }
      return 0;
    });
    // The parent must drop its copy of the write end. Otherwise the draining loop below would wait
    // forever after the child's death instead of reaching the end of the pipe.
    close(fds[1]);
    // Killed at a random point once it has made progress: mostly in the
    // middle of an add, which takes two syncs.
    uint32_t done = 0;
    // Blocks until the first add of the round is done, or returns 0 bytes if the child ended
    // before that.
    bool progressed = read(fds[0], &done, sizeof done) == sizeof done;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (progressed) {
      completed.push_back(certs[done]);
      next = done + 1;
    }
    // Indexes written before the kill are still in the pipe and count as completed. Writes of four
    // bytes are atomic on a pipe, so none arrives in part.
    while (read(fds[0], &done, sizeof done) == sizeof done) {
      completed.push_back(certs[done]);
      next = done + 1;
    }
    close(fds[0]);
    // The add in flight may or may not have landed; it is retried next round.
    HCERTSTORE s = Open(kUser | CERT_STORE_READONLY_FLAG, u"My");
    ASSERT_NE(s, nullptr);
    auto listed = List(s);
    CertCloseStore(s, 0);
    ASSERT_GE(listed.size(), completed.size());
    // One more than reported is allowed: an add may have landed before its index was written. If
    // certs[37] did, next is still 37, and the next round adds it again without a second entry.
    ASSERT_LE(listed.size(), completed.size() + 1);
    // The completed adds must be the start of the list, in order, so an unreported one can only
    // stand at the end.
    EXPECT_TRUE(std::equal(completed.begin(), completed.end(), listed.begin()));
  }
  // Without this the test would pass even if no child had ever finished an add.
  EXPECT_GT(completed.size(), 0u);
}

}  // namespace
}  // namespace klev::certstore
