// The certificate half of the CNG key manager over the certificate stores
// in a test folder, with certificates and chains made by the openssl
// command line and keys of the software provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/utils.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::capi {
namespace certificates_test {
namespace {

namespace fs = std::filesystem;
using certstore::testing::OpenSSL;
using ::testing::HasSubstr;

// A capi name from pairs, rendered canonically.
std::string Name(uri::ValueMap values) { return uri::New("capi", std::move(values)).String(); }

// The tests go through km_ to store, load, search and delete, while StoreList opens the same
// stores directly, so what a call left behind is checked without asking the code under test. Make
// and Key put their files in work_ under fixed suffixes, which lets a later call name an earlier
// certificate or key by its id alone.
class CertificatesTest : public ::testing::Test {
 protected:
  // The folder has to exist before the helpers run, since an ofstream does not create missing
  // directories. A failed ASSERT here keeps the test body from running with a null km_.
  void SetUp() override {
    fs::create_directories(work_);
    auto km = New({}, {});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    km_ = *km;
  }

  std::string P(const std::string& file) const { return (work_ / file).string(); }

  // A certificate made by openssl: self-signed when issuer is empty, else
  // signed by the issuer's key. ca makes a CA; aki false leaves out the
  // authority key identifier; pub_pem replaces the subject's key.
  x509::Certificate Make(const std::string& id, const std::string& subject,
                         const std::string& issuer, bool ca, int days = 30, bool aki = true,
                         const std::string& pub_pem = "", const std::string& ski_hex = "") {
    // The same extension text serves both branches: as an extfile for issued certificates and as
    // the v3 section of the config for self-signed ones. With "hash", openssl derives the subject
    // key identifier from the public key; passing ski_hex instead lets a test claim an identifier
    // that belongs to another key.
    std::string ext = std::string("basicConstraints=critical,CA:") + (ca ? "TRUE" : "FALSE") +
                      "\nkeyUsage=" + (ca ? "keyCertSign,cRLSign" : "digitalSignature") +
                      "\nsubjectKeyIdentifier=" + (ski_hex.empty() ? "hash" : ski_hex) + "\n" +
                      (aki ? "authorityKeyIdentifier=keyid:always\n" : "authorityKeyIdentifier=none\n");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it.
    std::ofstream(P(id + ".ext")) << ext;
    bool made;
    if (issuer.empty()) {
      // -nodes leaves the private key unencrypted, so openssl asks for no passphrase here or when
      // this key signs other certificates. pub_pem has no effect in this branch, because a
      // self-signed certificate must carry the key that signs it.
      made = OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                     P(id + ".key") + " -out " + P(id + ".pem") + " -subj '" + subject +
                     "' -days " + std::to_string(days) + " -extensions v3 -config " +
                     ConfigWith(id, ext));
    } else {
      // The issuer's .pem and .key must already be on disk, so issuers are made before what they
      // sign. With pub_pem the request's key is swapped for that public key, and the id's .key
      // file then no longer matches the certificate; such an id cannot serve as an issuer
      // afterwards. The serial is incremented before use, so the first issued certificate gets
      // 1001.
      made = OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                     P(id + ".key") + " -out " + P(id + ".csr") + " -subj '" + subject + "'") &&
             OpenSSL("x509 -req -in " + P(id + ".csr") + " -CA " + P(issuer + ".pem") + " -CAkey " +
                     P(issuer + ".key") + " -set_serial " + std::to_string(++serial_) + " -days " +
                     std::to_string(days) + " -extfile " + P(id + ".ext") +
                     (pub_pem.empty() ? "" : " -force_pubkey " + pub_pem) + " -out " +
                     P(id + ".pem"));
    }
    // These are EXPECT rather than ASSERT because a fatal assertion can only be used in a function
    // returning void. After a parse failure the caller gets an empty Certificate and the test is
    // already marked as failed.
    EXPECT_TRUE(made) << id;
    EXPECT_TRUE(OpenSSL("x509 -in " + P(id + ".pem") + " -outform DER -out " + P(id + ".der")));
    auto cert = x509::ParseCertificate(certstore::testing::ReadBytes(P(id + ".der")));
    EXPECT_TRUE(cert.ok()) << id;
    return cert.ok() ? *cert : x509::Certificate{};
  }

  // A config file for a self-signed certificate with these extensions.
  std::string ConfigWith(const std::string& id, const std::string& ext) {
    // The dn section stays empty because the subject comes from -subj on the command line. The v3
    // header comes last, so the appended extension lines fall into that section.
    std::ofstream(P(id + ".cnf")) << "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" << ext;
    return P(id + ".cnf");
  }

  // A key of the software provider and its public key as PEM.
  std::string Key(const std::string& container, bool machine = false) {
    // The container name is also the base name of the .pub file. The private key stays with the
    // provider; just the public half is written out, for Make to place in a certificate.
    auto resp = km_->CreateKey(
        {"capi:key=" + container + (machine ? ";store-location=machine" : "")});
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    // MarshalPKIX yields the DER form that the "PUBLIC KEY" PEM label stands for, which is what
    // openssl expects from -force_pubkey.
    auto der = std::get<keys::PublicKey>(resp->PublicKey).MarshalPKIX();
    std::string pem = x509::EncodePEM("PUBLIC KEY", *der);
    std::ofstream(P(container + ".pub")) << pem;
    return P(container + ".pub");
  }

  // Returns the certificates of one system store as raw bytes, so a test can compare them directly
  // with the Raw field of what it made.
  std::vector<Bytes> StoreList(bool machine, const std::string& name) {
    auto wide = UTF16(name);
    auto s = certstore::CertOpenStore(certstore::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      machine ? certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE
                                              : certstore::CERT_SYSTEM_STORE_CURRENT_USER,
                                      wide->c_str());
    EXPECT_NE(s, nullptr);
    auto list = certstore::testing::List(s);
    certstore::CertCloseStore(s, 0);
    return list;
  }

  // The result is an error value that converts to true when something went wrong. Tests therefore
  // read either .ok() for success or the bare value for failure.
  base::Error Store(const x509::Certificate& cert, uri::ValueMap values) {
    apiv1::StoreCertificateRequest req;
    req.Name = Name(std::move(values));
    req.Certificate = cert;
    return km_->StoreCertificate(req);
  }

  // The hash covers the whole DER encoding, which is how Windows computes the thumbprint a sha1
  // lookup compares against.
  std::string SHA1(const x509::Certificate& c) {
    return *fingerprint::New(c.Raw, keys::Hash::kSHA1, fingerprint::Encoding::kHexFingerprint);
  }

  // Members are built in declaration order, so folders_ must stay ahead of work_, which reads its
  // root. Destruction runs in reverse, so km_ is released before the folders go away.
  certstore::testing::TempFolders folders_;
  fs::path work_ = folders_.root() / "work";
  std::shared_ptr<CAPIKMS> km_;
  // Shared by all certificates issued within one test, which keeps their serials distinct and lets
  // a lookup by issuer and serial pick out a single one.
  int serial_ = 1000;
};

TEST_F(CertificatesTest, AChainIsStoredLinkedToItsKeyAndLoadsBackInOrder) {
  x509::Certificate root = Make("root", "/CN=Kestrilon Root", "", true);
  x509::Certificate inter = Make("int", "/CN=Kestrilon Issuing CA", "root", true);
  // The key has to exist before the leaf is made, because the leaf carries this public key.
  // Storing under the name's key can then link a certificate and a key that really belong
  // together.
  std::string pub = Key("endpoint");
  x509::Certificate leaf = Make("leaf", "/CN=device-1", "int", false, 30, true, pub);
  // openssl confirms the chain first, so a later failure points at the key manager and not at
  // badly made input.
  ASSERT_TRUE(OpenSSL("verify -CAfile " + P("root.pem") + " -untrusted " + P("int.pem") + " " +
                      P("leaf.pem")));

  apiv1::StoreCertificateChainRequest req;
  req.Name = Name({{"key", {"endpoint"}},
                   {"provider", {kSoftwareProvider}},
                   {"friendly-name", {"Gerät Ünïcode"}},
                   {"description", {"kestrilon:endpoint:é"}}});
  // Leaf first, then its issuer, without the root. No store is named, and the checks below expect
  // the leaf in My and the issuer in CA.
  req.CertificateChain = {leaf, inter};
  ASSERT_TRUE(km_->StoreCertificateChain(req).ok());
  EXPECT_EQ(StoreList(false, "My"), std::vector<Bytes>{leaf.Raw});
  EXPECT_EQ(StoreList(false, "CA"), std::vector<Bytes>{inter.Raw});
  // The root in the intermediate store ends the walk without joining it.
  ASSERT_TRUE(Store(root, {{"store", {"CA"}}, {"skip-find-certificate-key", {"true"}}}).ok());

  auto chain = km_->LoadCertificateChain({Name({{"sha1", {SHA1(leaf)}}})});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // Three related certificates are now in the stores, but the result holds two: the self-signed
  // root is left out.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].Raw, leaf.Raw);
  EXPECT_EQ((*chain)[1].Raw, inter.Raw);

  // The leaf's key link names the key: the search lists it, the signer
  // found through the certificate signs for openssl.
  auto search = km_->SearchCertificates({"capi:store=My"});
  ASSERT_TRUE(search.ok()) << search.error().Message();
  ASSERT_EQ(search->Results.size(), 1u);
  EXPECT_EQ(search->Results[0].KeyName, "endpoint");
  auto signer = km_->CreateSigner({.SigningKey = Name({{"sha1", {SHA1(leaf)}}})});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // The name gave a sha1 and no key, so the signer has no container name of its own; it reached
  // the key through the certificate's link.
  EXPECT_EQ(dynamic_cast<CAPISigner*>(signer->get())->containerName(), "");
  Bytes digest = ncrypt::testing::SHA256Of("through the certificate");
  auto sig = (*signer)->Sign(digest, {});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  ncrypt::testing::WriteFile(work_ / "d.bin", digest);
  ncrypt::testing::WriteFile(work_ / "s.bin", *sig);
  // pkeyutl verifies against the digest as given, without hashing it again, so d.bin holds the
  // SHA-256 value and not the message.
  EXPECT_TRUE(OpenSSL("pkeyutl -verify -certin -inkey " + P("leaf.pem") + " -in " + P("d.bin") +
                      " -sigfile " + P("s.bin")));

  // Friendly name and description read back as they were written.
  auto by_name = km_->LoadCertificate(
      {Name({{"issuer", {"issuing ca"}}, {"friendly-name", {"Gerät Ünïcode"}}})});
  // "issuing ca" matches "Kestrilon Issuing CA", so the issuer criterion is a substring compared
  // without regard to case. The friendly name is the second criterion an issuer search needs.
  ASSERT_TRUE(by_name.ok()) << by_name.error().Message();
  EXPECT_EQ(by_name->Raw, leaf.Raw);
  auto by_description = km_->LoadCertificate(
      {Name({{"issuer", {"Kestrilon"}}, {"description", {"kestrilon:endpoint:é"}}})});
  ASSERT_TRUE(by_description.ok()) << by_description.error().Message();
  // And the key finds its certificate.
  auto by_key = km_->LoadCertificate({"capi:key=endpoint"});
  // Nothing but the key is named here, so the certificate must be found by its public key.
  ASSERT_TRUE(by_key.ok()) << by_key.error().Message();
  EXPECT_EQ(by_key->Raw, leaf.Raw);
}

TEST_F(CertificatesTest, ChainWalks) {
  // root -> ca1 -> ... -> ca11 -> leaf: the leaf and ten issuers.
  Make("ca0", "/CN=CA 0", "", true);
  std::vector<x509::Certificate> cas;
  // Each CA is signed by the one before it, so the order of the loop matters. ca0 is not stored;
  // ca1 to ca11 are, which is one issuer more than the walk returns.
  for (int i = 1; i <= 11; ++i) {
    cas.push_back(Make("ca" + std::to_string(i), "/CN=CA " + std::to_string(i),
                       "ca" + std::to_string(i - 1), true));
    ASSERT_TRUE(Store(cas.back(), {{"store", {"CA"}}, {"skip-find-certificate-key", {"true"}}}).ok());
  }
  x509::Certificate leaf = Make("leaf", "/CN=deep", "ca11", false);
  ASSERT_TRUE(Store(leaf, {{"skip-find-certificate-key", {"true"}}}).ok());
  auto chain = km_->LoadCertificateChain({Name({{"sha1", {SHA1(leaf)}}})});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The walk stops at its limit and not for want of issuers: ca1 is in the store and is still left
  // out.
  ASSERT_EQ(chain->size(), 11u);
  EXPECT_EQ((*chain)[0].Raw, leaf.Raw);
  // cas[0] is ca1, so index 11 - i runs backwards: chain[1] is cas[10], which is ca11, and
  // chain[10] is cas[1], which is ca2.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ((*chain)[i].Raw, cas[11 - i].Raw) << i;

  // A leaf without authority key identifier loads alone.
  x509::Certificate lone = Make("lone", "/CN=lone", "ca11", false, 30, false);
  // Its issuer ca11 is in the store, so loading alone shows that the walk goes by the authority
  // key identifier and does not fall back to the issuer name.
  ASSERT_TRUE(lone.AuthorityKeyId.empty());
  ASSERT_TRUE(Store(lone, {{"skip-find-certificate-key", {"true"}}}).ok());
  auto alone = km_->LoadCertificateChain({Name({{"sha1", {SHA1(lone)}}})});
  ASSERT_TRUE(alone.ok()) << alone.error().Message();
  EXPECT_EQ(alone->size(), 1u);

  // An issuer found by key identifier whose signature does not hold: an
  // impostor CA that claims another CA's key identifier.
  x509::Certificate other = Make("other", "/CN=Other", "", true);
  x509::Certificate forged = Make("forged", "/CN=forged", "other", false);
  ASSERT_TRUE(Store(forged, {{"skip-find-certificate-key", {"true"}}}).ok());
  // This load must come before the impostor is stored. An issuer that cannot be found just ends
  // the chain without an error, while one that is found and does not verify makes the load fail.
  auto short_chain = km_->LoadCertificateChain({Name({{"sha1", {SHA1(forged)}}})});
  ASSERT_TRUE(short_chain.ok()) << short_chain.error().Message();
  EXPECT_EQ(short_chain->size(), 1u);  // its issuer is in no store
  // It takes the subject and key identifier of "other" but has a key of its own, so the lookup
  // finds it and the leaf's signature fails against it. Being signed by ca0, it has differing
  // subject and authority key identifiers and does not look like a root.
  x509::Certificate impostor =
      Make("impostor", "/CN=Other", "ca0", true, 30, true, "", base::Hex(*other.SubjectKeyId));
  ASSERT_EQ(*impostor.SubjectKeyId, forged.AuthorityKeyId);
  ASSERT_TRUE(Store(impostor, {{"store", {"CA"}}, {"skip-find-certificate-key", {"true"}}}).ok());
  auto bad = km_->LoadCertificateChain({Name({{"sha1", {SHA1(forged)}}})});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("failed loading intermediate CA certificate using the "
                                    "platform cryptography provider: "));
}

TEST_F(CertificatesTest, ARefusedChainStoresNothing) {
  x509::Certificate root = Make("root", "/CN=Root", "", true);
  x509::Certificate inter = Make("int", "/CN=Int", "root", true);
  x509::Certificate leaf = Make("leaf", "/CN=leaf", "int", false);
  // Without an authority key identifier there is nothing to compare with the subject's, so this
  // root has to be caught by the self-signed check, which has its own message.
  x509::Certificate root_no_aki = Make("root2", "/CN=Root 2", "", true, 30, false);
  struct Case {
    const char* what;
    std::vector<x509::Certificate> chain;
    std::string want;
  } cases[] = {
      {"with its root", {leaf, inter, root},
       "invalid intermediate certificate provided in chain: certificate with serial \"" +
           root.SerialNumber->String() + "\" has equal subject and authority key IDs"},
      {"a root without authority key identifier", {leaf, inter, root_no_aki},
       "invalid intermediate certificate provided in chain: certificate with serial \"" +
           root_no_aki.SerialNumber->String() + "\" is self-signed root CA"},
      {"a leaf as issuer", {leaf, leaf},
       "invalid intermediate certificate provided in chain: certificate with serial \"" +
           leaf.SerialNumber->String() + "\" is not a CA certificate"},
      {"empty", {}, "storeCertificateChainRequest has an empty certificate chain"},
  };
  // In the first two cases the faulty certificate comes last, after a valid leaf and issuer, so
  // empty stores show that the whole chain is checked before anything is written. The stores are
  // shared by all cases, and a certificate left by one would also fail the next.
  for (const auto& c : cases) {
    apiv1::StoreCertificateChainRequest req{"capi:skip-find-certificate-key=true", c.chain};
    base::Error err = km_->StoreCertificateChain(req);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_TRUE(StoreList(false, "My").empty()) << c.what;
    EXPECT_TRUE(StoreList(false, "CA").empty()) << c.what;
  }
  apiv1::StoreCertificateRequest no_der{"capi:", x509::Certificate{}};
  // A certificate without DER bytes and a request without any certificate are both refused; the
  // bare error value is true on failure.
  EXPECT_TRUE(km_->StoreCertificate(no_der));
  EXPECT_TRUE(km_->StoreCertificate({"capi:", std::nullopt}));
}

TEST_F(CertificatesTest, SearchPrecedenceAndSelectors) {
  // The name appears in two spellings, as part of the CN and as the O, so the issuer searches
  // below can vary in case and still match. This CA is not stored, which keeps it out of the
  // counts.
  Make("ca", "/CN=Kestrilon Issuing CA/O=KESTRILON", "", true);
  std::string pub = Key("k-a", true);
  x509::Certificate a = Make("a", "/CN=alpha", "ca", false, 30, true, pub);
  x509::Certificate b = Make("b", "/CN=beta", "ca", false);
  // This one is linked to its key and b is not. With the CA self-signed, a has serial 1001 and b
  // has 1002, or 0x3ea in hex.
  ASSERT_TRUE(Store(a, {{"key", {"k-a"}}, {"store-location", {"machine"}}}).ok());
  ASSERT_TRUE(Store(b, {{"store-location", {"machine"}}, {"friendly-name", {"bee"}}}).ok());
  std::string key_id_a = base::Hex(*a.SubjectKeyId);
  // Forty hex digits decode to 20 bytes, a well-formed SHA-1 length, so the lookup reaches the
  // store and fails with not found instead of a length error.
  std::string nothing = std::string(40, 'e');

  // A case with a certificate in want expects exactly that one; a null want expects the exact
  // message in error. Several names carry criteria that contradict each other on purpose, so the
  // result shows which one decides: sha1 over key-id, key-id over the issuer search, and serial
  // over cn. The short sha1 has 38 digits, which decode to 19 bytes.
  struct Case {
    const char* what;
    uri::ValueMap name;
    const x509::Certificate* want;  // none: an error
    std::string error;
  } cases[] = {
      {"key-id before the issuer search",
       {{"key-id", {key_id_a}}, {"issuer", {"Other"}}, {"cn", {"beta"}}}, &a, ""},
      {"a missing key-id falls to the issuer search",
       {{"key-id", {nothing}}, {"issuer", {"issuing"}}, {"cn", {"beta"}}}, &b, ""},
      {"without issuer search the not-found stays", {{"key-id", {nothing}}}, nullptr,
       "certificate with key-id=" + nothing + " not found"},
      {"serial is the only criterion tested",
       {{"issuer", {"kestrilon issuing ca"}}, {"serial", {a.SerialNumber->String()}}, {"cn", {"beta"}}},
       &a, ""},
      {"serial in hex", {{"issuer", {"KESTRILON"}}, {"serial", {"0x" + b.SerialNumber->Hex()}}}, &b, ""},
      {"cn is exact", {{"issuer", {"kestrilon"}}, {"cn", {"Beta"}}}, nullptr,
       "certificate with issuer=\"kestrilon\" not found"},
      {"friendly name", {{"issuer", {"Issuing"}}, {"friendly-name", {"bee"}}}, &b, ""},
      {"the key in the name's scope", {{"key", {"k-a"}}}, &a, ""},
      {"sha1 first", {{"sha1", {SHA1(b)}}, {"key-id", {key_id_a}}}, &b, ""},
      {"unknown sha1", {{"sha1", {nothing}}}, nullptr, "certificate with sha1=" + nothing + " not found"},
      {"short sha1", {{"sha1", {std::string(38, 'a')}}}, nullptr,
       "decoded sha1 has length 19; expected 20 bytes for SHA-1"},
      {"issuer alone", {{"issuer", {"Kestrilon"}}}, nullptr,
       "\"sha1\", \"key-id\", or \"issuer\" and one of \"serial\" or \"cn\" is required to find a "
       "certificate"},
  };
  for (auto& c : cases) {
    // Both certificates are in the machine store, so the location is added to every name here
    // instead of being repeated in the table.
    c.name["store-location"] = {"machine"};
    auto got = km_->LoadCertificate({Name(c.name)});
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->Raw, c.want->Raw) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
  // A short sha1 fails before any store is opened: even a bad location.
  auto early = km_->LoadCertificate({"capi:sha1=0102;store-location=nowhere"});
  // 0102 decodes to two bytes. The length error winning over the invalid location fixes the order
  // of the checks.
  EXPECT_THAT(early.error().Message(), HasSubstr("expected 20 bytes"));
  auto missing = km_->LoadCertificate({Name({{"sha1", {nothing}}, {"store-location", {"machine"}}})});
  // Callers can test for the not-found kind with base::Is and need not match the text.
  EXPECT_TRUE(base::Is(missing.error(), apiv1::ErrNotFound));

  // By issuer, with and without the raw subject.
  auto all = km_->FindCertificatesByIssuer({"capi:issuer=issuing;store-location=machine"}, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto only_b = km_->FindCertificatesByIssuer({"capi:issuer=issuing;store-location=machine"}, b.RawSubject);
  ASSERT_TRUE(only_b.ok());
  // The raw subject narrows the issuer's two certificates down to the one whose encoded subject is
  // equal.
  ASSERT_EQ(only_b->size(), 1u);
  EXPECT_EQ((*only_b)[0].Raw, b.Raw);
  EXPECT_EQ(km_->FindCertificatesByIssuer({"capi:store-location=machine"}, {}).error().Message(),
            "\"issuer\" is required");

  // Deletion: an unknown sha1 deletes nothing, an unknown key-id is not found.
  auto del = [&](uri::ValueMap v) {
    v["store-location"] = {"machine"};
    return km_->DeleteCertificate({Name(std::move(v))});
  };
  // Deleting by sha1 or by issuer and serial succeeds even when nothing matches, while a key-id
  // without a match reports not found. Callers that repeat a deletion see this difference.
  EXPECT_TRUE(del({{"sha1", {nothing}}}).ok());
  EXPECT_TRUE(del({{"issuer", {"issuing"}}, {"serial", {"999999"}}}).ok());
  base::Error nf = del({{"key-id", {nothing}}});
  EXPECT_TRUE(base::Is(nf, apiv1::ErrNotFound));
  EXPECT_EQ(nf.Message(), "certificate with key-id=" + nothing + " not found");
  // cn is enough to load a certificate together with an issuer, but deletion does not accept it as
  // a criterion.
  EXPECT_EQ(del({{"cn", {"alpha"}}}).Message(),
            "\"sha1\", \"key-id\", or \"issuer\" and \"serial\" is required to find a certificate");
  // None of the calls so far may have removed anything; this has to be checked before the
  // deletions that do match.
  EXPECT_EQ(StoreList(true, "My").size(), 2u);
  // By issuer and serial, and by key with the key itself.
  ASSERT_TRUE(del({{"issuer", {"issuing"}}, {"serial", {b.SerialNumber->String()}}}).ok());
  // With delete-key the certificate and its key go together, which the failing GetPublicKey below
  // confirms.
  ASSERT_TRUE(del({{"key", {"k-a"}}, {"delete-key", {"true"}}}).ok());
  EXPECT_TRUE(StoreList(true, "My").empty());
  EXPECT_FALSE(km_->GetPublicKey({"capi:key=k-a;store-location=machine"}).ok());
  auto empty = km_->SearchCertificates({"capi:store-location=machine"});
  // An empty store is a successful search with no results, not an error.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Results.empty());
}

TEST_F(CertificatesTest, KeyLinksFollowTheScopes) {
  Make("ca", "/CN=Scope CA", "", true);
  std::string user_pub = Key("u-key");
  std::string machine_pub = Key("m-key", true);
  x509::Certificate u = Make("u", "/CN=u", "ca", false, 30, true, user_pub);
  x509::Certificate m = Make("m", "/CN=m", "ca", false, 30, true, machine_pub);
  // Reads the key link of a stored certificate straight from the store and returns its flags. The
  // result is -1 when the certificate is not there or has no link; the 64-bit type keeps that
  // apart from any 32-bit flag value, including 0 for a user key.
  auto link_flags = [&](const x509::Certificate& cert, bool machine_store) -> int64_t {
    auto s = certstore::CertOpenStore(certstore::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      machine_store ? certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                    : certstore::CERT_SYSTEM_STORE_CURRENT_USER,
                                      u"My");
    Bytes id(20);
    auto sha = *fingerprint::New(cert.Raw, keys::Hash::kSHA1, fingerprint::Encoding::kHexFingerprint);
    // Turns the hex fingerprint back into 20 bytes, two digits at a time; "0a" becomes 10.
    for (size_t i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
    certstore::CERT_ID cid{};
    cid.dwIdChoice = certstore::CERT_ID_SHA1_HASH;
    // HashId only points at the bytes in id, so id has to live until the find call returns.
    cid.HashId = {20, id.data()};
    auto c = certstore::CertFindCertificateInStore(s, 0x10001, 0, certstore::CERT_FIND_CERT_ID, &cid, nullptr);
    int64_t flags = -1;
    uint32_t size = 0;
    // The first call passes no buffer and learns the size in bytes; the second one fills the
    // buffer.
    if (c && certstore::CertGetCertificateContextProperty(c, certstore::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      // The structure holds pointers, so 64-bit elements give it suitable alignment. Dividing and
      // adding one rounds up: 20 bytes take three elements, or 24 bytes.
      std::vector<uint64_t> buf(size / 8 + 1);
      certstore::CertGetCertificateContextProperty(c, certstore::CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size);
      flags = reinterpret_cast<certstore::CRYPT_KEY_PROV_INFO*>(buf.data())->dwFlags;
    }
    // The find call hands over a context that the caller must free, and this is done before the
    // store is closed.
    if (c) certstore::CertFreeCertificateContext(c);
    certstore::CertCloseStore(s, 0);
    return flags;
  };
  // key-scope "user" with store-location "machine": flags 0; no key-scope: machine.
  ASSERT_TRUE(Store(u, {{"key", {"u-key"}}, {"key-scope", {"user"}}, {"store-location", {"machine"}}}).ok());
  // The certificate's store and the key's scope are independent: a machine store can hold a link
  // to a user key.
  EXPECT_EQ(link_flags(u, true), 0);
  ASSERT_TRUE(Store(m, {{"key", {"m-key"}}, {"store-location", {"machine"}}}).ok());
  EXPECT_EQ(link_flags(m, true), 0x20);
  // Without a key the key storage is searched in both scopes.
  ASSERT_TRUE(Store(m, {}).ok());
  // The certificate sits in the user's store while its key was found in the machine scope, and the
  // link records where the key is.
  EXPECT_EQ(link_flags(m, false), 0x20);
  ASSERT_TRUE(Store(u, {{"key-scope", {"machine"}}}).ok());
  // Finding no key in the requested scope does not fail the store operation; the certificate is
  // stored without a link.
  EXPECT_EQ(link_flags(u, false), -1);  // the user's key is not in the machine scope
  ASSERT_TRUE(Store(u, {{"skip-find-certificate-key", {"true"}}, {"store", {"Other"}}}).ok());
  auto search = km_->SearchCertificates({"capi:store=Other"});
  ASSERT_TRUE(search.ok());
  ASSERT_EQ(search->Results.size(), 1u);
  EXPECT_EQ(search->Results[0].KeyName, "");
  // A certificate without a key link is an ordinary search result with an empty key name and no
  // error.
  EXPECT_FALSE(search->Results[0].Err);
  // The location is matched with regard to case, so "Machine" is refused where "machine" is
  // accepted.
  EXPECT_EQ(Store(u, {{"store-location", {"Machine"}}}).Message(), "invalid cert store location \"Machine\"");
}

TEST_F(CertificatesTest, CleanupDeletesExactlyTheExpiredOfTheSubject) {
  // Both CAs outlive every certificate they issue here, so expiry depends on the days given to
  // each leaf.
  Make("ca", "/CN=Cleanup CA", "", true, 365);
  Make("other-ca", "/CN=Unrelated CA", "", true, 365);
  struct Made {
    std::string key;
    x509::Certificate cert;
  };
  std::vector<Made> made;
  // The id serves as file name, key container and expected entry in kept. Each certificate gets
  // its own key, so it can be checked afterwards whether the two were deleted together.
  auto add = [&](const std::string& id, const std::string& subject, const std::string& ca, int days) {
    std::string pub = Key(id);
    x509::Certificate c = Make(id, subject, ca, false, days, true, pub);
    EXPECT_TRUE(Store(c, {{"key", {id}}}).ok());
    made.push_back({id, c});
  };
  add("old1", "/CN=device", "ca", 1);
  add("old2", "/CN=device", "ca", 2);
  add("valid", "/CN=device", "ca", 30);
  add("old3", "/CN=device", "ca", 3);
  add("equal", "/CN=device", "ca", 5);
  add("other-subject", "/CN=someone else", "ca", 1);
  add("other-issuer", "/CN=device", "other-ca", 1);
  // The clock stands at the not-after of "equal".
  base::Time now = made[4].cert.NotAfter.ToBase();
  km_->SetClockForTesting([now] { return now; });

  apiv1::CleanupCredentialsRequest req;
  req.Name = "capi:issuer=cleanup ca;delete-key=true";
  // This is the encoded form of /CN=device, which spares "other-subject" although it has expired
  // and comes from the same issuer.
  req.RawSubject = made[0].cert.RawSubject;
  ASSERT_TRUE(km_->CleanupCredentials(req).ok());
  std::vector<Bytes> left = StoreList(false, "My");
  std::vector<std::string> kept;
  for (const auto& m : made) {
    bool in = std::find(left.begin(), left.end(), m.cert.Raw) != left.end();
    bool key = km_->GetPublicKey({"capi:key=" + m.key}).ok();
    EXPECT_EQ(in, key) << m.key;  // a certificate goes with its key
    if (in) kept.push_back(m.key);
  }
  // "equal" is kept, so a certificate counts as expired only after its not-after time, not at it.
  // The names come in the order of the add calls because the loop runs over made.
  EXPECT_EQ(kept, (std::vector<std::string>{"valid", "equal", "other-subject", "other-issuer"}));

  // Without a raw subject every expired certificate of the issuer goes;
  // without delete-key the keys stay.
  ASSERT_TRUE(km_->CleanupCredentials({"capi:issuer=Cleanup"}).ok());
  // Four were left and "other-subject" is now gone too. "valid" and "equal" have not expired at
  // the fixed clock, and "other-issuer" has expired but does not match the issuer.
  EXPECT_EQ(StoreList(false, "My").size(), 3u);
  EXPECT_TRUE(km_->GetPublicKey({"capi:key=other-subject"}).ok());
  EXPECT_EQ(km_->CleanupCredentials({"capi:store=My"}).Message(), "\"issuer\" is required");
}

}  // namespace
}  // namespace certificates_test
}  // namespace klev::capi
