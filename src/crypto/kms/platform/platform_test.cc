// The platform key manager: the name rewrites of every back end, the
// back-end choice, and keys made through "kms:" names in the TPM (both
// routes of a software TPM), the CNG and the software back ends, used with
// openssl as the peer.
#include "crypto/kms/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/percent.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/tpm/routes_testing.h"
#include "internal/platform/certstore/testing.h"
#include "testing/cpp/doubles.h"

namespace klev::kmsplatform {
namespace {

namespace fs = std::filesystem;
using apiv1::SignatureAlgorithm;
using Bytes = std::vector<uint8_t>;

// The certificate for the key in this package's form.
x509::Certificate ParsedCertificate(const keys::PublicKey& pub, const std::string& permanentID = "") {
  attest::Certificate cert = tpm::testing::CertificateFor(pub, permanentID);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself. The bytes are copied into raw
  // and the buffer is handed back with OPENSSL_free, as OpenSSL requires.
  int n = i2d_X509(cert.get(), &der);
  Bytes raw(der, der + n);
  OPENSSL_free(der);
  auto parsed = x509::ParseCertificate(raw);
  // Marks the test failed but carries on, so the function still returns a value: an empty
  // certificate.
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : x509::Certificate{};
}

// The response's key is a variant. Any alternative other than a standard key becomes an empty key
// here, where std::get would throw.
keys::PublicKey StandardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// The rows also fix the output's key order, which is sorted whatever the input order:
// "name=k1;device=x" comes out as "device=x;name=k1". Others show a caller's
// skip-find-certificate-key surviving the default, hw and backend being taken out, and the empty
// name "kms:" in both directions.
TEST(TransformTest, Rewrites) {
  struct Case {
    std::function<base::Result<std::string>(std::string_view)> fn;
    std::string in, out;
  } cases[] = {
      {transformToTPMKMS, "kms:name=k1;device=x",
       "tpmkms:device=x;name=k1;skip-find-certificate-key=true"},
      {transformToTPMKMS, "kms:name=k;attest-by=ak1;key-scope=machine",
       "tpmkms:attest-by=ak1;key-scope=machine;name=k;skip-find-certificate-key=true"},
      {transformToTPMKMS, "kms:name=k;skip-find-certificate-key=false;hw=true;backend=tpmkms",
       "tpmkms:name=k;skip-find-certificate-key=false"},
      {transformToTPMKMS, "kms:", "tpmkms:skip-find-certificate-key=true"},
      {transformFromTPMKMS, "tpmkms:name=k2;attest-by=ak1;key-scope=machine",
       "kms:attest-by=ak1;key-scope=machine;name=k2"},
      {transformFromTPMKMS, "tpmkms:name=my+key", "kms:name=my+key"},
      {transformToCAPI, "kms:name=app-1;hw=true",
       "capi:key=app-1;provider=Microsoft+Platform+Crypto+Provider;skip-find-certificate-key=true"},
      {transformToCAPI, "kms:backend=CAPI;provider=X", "capi:provider=X;skip-find-certificate-key=true"},
      {transformFromCAPI, "capi:key=app-1;provider=Microsoft+Platform+Crypto+Provider",
       "kms:hw=true;name=app-1;provider=Microsoft+Platform+Crypto+Provider"},
      {transformFromCAPI, "capi:key=a;skip-find-certificate-key=true",
       "kms:name=a;skip-find-certificate-key=true"},
      {transformToSoftKMS, "kms:name=/keys/a.pem", "/keys/a.pem"},
      {transformToSoftKMS, "kms:path=/keys/b.pem", "/keys/b.pem"},
      {transformToSoftKMS, "kms:/keys/c.pem", "/keys/c.pem"},
      {transformToSoftKMS, "kms:", ""},
      {transformFromSoftKMS, "/keys/my key.pem", "kms:name=%2Fkeys%2Fmy+key.pem"},
      {transformFromSoftKMS, "", "kms:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.fn(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.out);
  }
  // The software rewrite cannot express hw=true, so it must fail instead of dropping the request
  // silently.
  auto hw = transformToSoftKMS("kms:name=k;hw=true");
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error().Message(), "error parsing uri: hw is not supported");
  // Each rewrite accepts its own source scheme alone; a name already in the other form is refused,
  // not passed through.
  EXPECT_FALSE(transformFromTPMKMS("kms:name=x").ok());
  EXPECT_FALSE(transformToTPMKMS("tpmkms:name=x").ok());
}

// The rows fail before a back end is built, so they need no TPM or key store. They cover a type at
// odds with the URI, a type whose upper case is not folded, and a backend value that no branch
// handles.
TEST(NewTest, BackendChoice) {
  struct Case {
    std::string type, uri, err;
  } cases[] = {
      {"kms", "kms:backend=capi",
       "options type \"kms\" and URI backend \"capi\" do not match"},
      {"tpmkms", "kms:backend=capi",
       "options type \"tpmkms\" and URI backend \"capi\" do not match"},
      {"TPMKMS", "", "failed parsing options: unsupported backend \"TPMKMS\""},
      {"", "kms:backend=other", "failed parsing options: unsupported backend \"other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.uri);
    auto km = New(base::Background(), {.Type = c.type, .URI = c.uri});
    ASSERT_FALSE(km.ok());
    EXPECT_EQ(km.error().Message(), c.err);
  }
  // The scheme is refused while parsing, even though "capi" is a valid backend value. The rest of
  // the message belongs to the URI parser, so a fragment is enough.
  auto wrong = New(base::Background(), {.URI = "capi:key=a"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("scheme not expected"), std::string::npos)
      << wrong.error().Message();
}

// The software back end: PEM files written 0600, never through a link.
class SoftwareBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto km = New(base::Background(), {.URI = "kms:backend=softkms"});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use km_ without
    // checking it.
    ASSERT_TRUE(km.ok()) << km.error().Message();
    km_ = *km;
    ASSERT_EQ(km_->Type(), "softkms");
  }
  // Builds the name through uri::New, which escapes the path just as transformFromSoftKMS does.
  // That is why a created key's name can be compared with it as text.
  std::string Name(const std::string& file) {
    return uri::New("kms", uri::ValueMap{{"name", {(folders_.root() / file).string()}}}).String();
  }
  // Declared before km_, so the folders are set up first and removed after the key manager is
  // gone.
  certstore::testing::TempFolders folders_;
  std::shared_ptr<KMS> km_;
};

// Walks one key and one certificate file through their whole life, in an order that matters: the
// key must exist for signing and for the certificate, and the deletions come last.
TEST_F(SoftwareBackendTest, KeysAndCertificates) {
  std::string name = Name("k.pem");
  auto created = km_->CreateKey({.Name = name, .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The path went to the back end as a plain file name and came back rewritten to the identical
  // "kms:" URI.
  EXPECT_EQ(created->Name, name);
  fs::path file = folders_.root() / "k.pem";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // openssl signs with the written key; our signer's signature verifies too.
  auto signer = km_->CreateSigner({.SigningKey = name});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // 32 bytes is the length of a SHA-256 digest. The signer and "openssl pkeyutl" both take the
  // input as already hashed, so any fixed bytes will do.
  Bytes digest(32, 3);
  auto sig = (*signer)->Sign(digest, {.hash = keys::Hash::kSHA256});
  ASSERT_TRUE(sig.ok());
  fs::path digestFile = folders_.root() / "d.bin", sigFile = folders_.root() / "s.sig";
  // The temporary stream is closed at the end of the statement, so openssl finds the complete
  // file.
  std::ofstream(digestFile, std::ios::binary).write(reinterpret_cast<const char*>(digest.data()), 32);
  std::ofstream(sigFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(sig->data()), static_cast<std::streamsize>(sig->size()));
  // openssl loads the private key file that the back end wrote and checks our signature with its
  // public half. Exit code 0 thus vouches for the file format and the signature together.
  auto verify = tpmtest::Run({"openssl", "pkeyutl", "-verify", "-inkey", file.string(), "-in",
                              digestFile.string(), "-sigfile", sigFile.string()});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;

  // A certificate stored over a symbolic link replaces the link.
  fs::path target = folders_.root() / "target";
  // Known contents in the link's target, read again after the store to show that nothing was
  // written through the link.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folders_.root() / "c.pem");
  auto parsed = std::optional<x509::Certificate>(ParsedCertificate(StandardKey(created->PublicKey)));
  // An Error converts to true when it holds an error, so ASSERT_FALSE means success here. The same
  // certificate twice is enough, as the chain's length is what gets checked later.
  ASSERT_FALSE(km_->StoreCertificateChain({.Name = Name("c.pem"), .CertificateChain = {*parsed, *parsed}}));
  EXPECT_FALSE(fs::is_symlink(folders_.root() / "c.pem"));
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  auto chain = km_->LoadCertificateChain({.Name = Name("c.pem")});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(chain->size(), 2u);

  ASSERT_FALSE(km_->DeleteKey({.Name = name}));
  // Deleting again must report the key as missing, which shows that the first call removed it. The
  // error is checked both by identity and by text.
  base::Error missing = km_->DeleteKey({.Name = name});
  EXPECT_TRUE(base::Is(missing, apiv1::ErrNotFound));
  EXPECT_EQ(missing.Message(), "key not found");
  // Deletion goes through the deleter function that New built around the adapter; the repeat
  // checks its not-found text.
  EXPECT_FALSE(km_->DeleteCertificate({.Name = Name("c.pem")}));
  EXPECT_EQ(km_->DeleteCertificate({.Name = Name("c.pem")}).Message(), "certificate not found");

  // "kms:" rewrites to an empty path without error, and the refusal comes from the call behind it.
  auto empty = km_->CreateKey({.Name = "kms:"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "createKeyRequest 'name' cannot be empty");
  // Here the rewrite itself fails, so the back end is not called.
  auto hw = km_->CreateKey({.Name = "kms:name=k;hw=true"});
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error().Message(), "error parsing uri: hw is not supported");
  // The signing key is no valid URI, yet the call succeeds because the supplied signer is returned
  // before any parsing.
  auto ready = km_->CreateSigner({.Signer = *signer, .SigningKey = "::not a uri"});
  EXPECT_TRUE(ready.ok());
  auto search = km_->SearchKeys({.Query = "kms:"});
  ASSERT_FALSE(search.ok());
  // Checked with Is, since callers tell an unsupported operation from a failed one by this error.
  EXPECT_TRUE(base::Is(search.error(), apiv1::ErrNotImplemented));
}

// A client that hands back a chain and remembers the signer it was given.
class FakeClient final : public apiv1::AttestationClient {
 public:
  explicit FakeClient(std::vector<x509::Certificate> chain) : chain_(std::move(chain)) {}
  base::Result<std::vector<x509::Certificate>> Attest(const base::Context& ctx) override {
    // Takes the signer out of the context as a real client would, and keeps it so the test can
    // compare its public key with the created key.
    signer = apiv1::AttestSignerFromContext(ctx);
    return chain_;
  }
  std::shared_ptr<keys::Signer> signer;

 private:
  std::vector<x509::Certificate> chain_;
};

// Covers the route through a client, used for a back end that does not attest by itself. The
// failing calls come first: no client, then no name, which is refused before anything else is
// looked at.
TEST_F(SoftwareBackendTest, AttestationThroughTheClient) {
  std::string name = Name("a.pem");
  auto created = km_->CreateKey({.Name = name});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto notImpl = km_->CreateAttestation({.Name = name});
  ASSERT_FALSE(notImpl.ok());
  EXPECT_EQ(notImpl.error().Message(), "not implemented");
  auto noName = km_->CreateAttestation({});
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().Message(), "createAttestationRequest 'name' cannot be empty");

  // The certificate is made for the created key and carries a permanent identifier, as an
  // attestation leaf would.
  auto parsed = std::optional<x509::Certificate>(
      ParsedCertificate(StandardKey(created->PublicKey), "urn:ek:sha256:abc"));
  auto client = std::make_shared<FakeClient>(std::vector<x509::Certificate>{*parsed});
  auto resp = km_->CreateAttestation({.Name = name, .AttestationClient = client});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Shows that CreateAttestation put a signer in the context; the next check shows it is the
  // signer of the named key.
  ASSERT_NE(client->signer, nullptr);
  EXPECT_TRUE(client->signer->Public().Equal(StandardKey(created->PublicKey)));
  EXPECT_EQ(resp->CertificateChain.size(), 1u);
  EXPECT_TRUE(StandardKey(resp->PublicKey).Equal(StandardKey(created->PublicKey)));
  // A client that succeeds with no certificates must still be an error, because the response needs
  // a leaf.
  auto empty = std::make_shared<FakeClient>(std::vector<x509::Certificate>{});
  EXPECT_FALSE(km_->CreateAttestation({.Name = name, .AttestationClient = empty}).ok());
}

// The CNG back end over the software provider.
TEST(CNGBackendTest, KeysSignAndVerify) {
  certstore::testing::TempFolders folders;
  auto km = New(base::Background(), {.URI = "kms:backend=capi"});
  ASSERT_TRUE(km.ok()) << km.error().Message();
  EXPECT_EQ((*km)->Type(), "capi");
  auto created = (*km)->CreateKey({.Name = "kms:name=web", .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The back end may add keys of its own to the name, so the scheme alone is checked. Later calls
  // use the returned name, which proves that it can be fed back in.
  EXPECT_TRUE(created->Name.starts_with("kms:")) << created->Name;
  auto signer = (*km)->CreateSigner({.SigningKey = created->Name});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  Bytes digest(32, 9);
  auto sig = (*signer)->Sign(digest, {.hash = keys::Hash::kSHA256});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  fs::path pub = folders.root() / "pub.pem", d = folders.root() / "d", s = folders.root() / "s";
  // The private key stays with the provider, so openssl gets the public half as PEM and needs
  // -pubin, unlike the software test that reads the key file itself.
  std::ofstream(pub) << tpm::testing::PEM((*signer)->Public());
  std::ofstream(d, std::ios::binary).write(reinterpret_cast<const char*>(digest.data()), 32);
  std::ofstream(s, std::ios::binary)
      .write(reinterpret_cast<const char*>(sig->data()), static_cast<std::streamsize>(sig->size()));
  auto verify = tpmtest::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub.string(),
                              "-in", d.string(), "-sigfile", s.string()});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;

  // This back end offers neither key search nor attestation without a client; both must come back
  // as not implemented and not as an empty success.
  auto search = (*km)->SearchKeys({.Query = "kms:"});
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().Message(), "not implemented");
  auto attest = (*km)->CreateAttestation({.Name = created->Name});
  ASSERT_FALSE(attest.ok());
  EXPECT_EQ(attest.error().Message(), "not implemented");
  // False means no error: the key is deleted under the name that CreateKey returned.
  EXPECT_FALSE((*km)->DeleteKey({.Name = created->Name}));
}

// The TPM back end, the default, on both routes.
class TPMBackendTest : public tpm::testing::RouteTest {};

// Runs once per route. The attestation key comes first because the second key names it in
// attest-by, and the deletions go the other way round.
TEST_P(TPMBackendTest, AttestedKeysThroughKMSNames) {
  certstore::testing::TempFolders folders;
  // The certificate stores sit on the Platform Crypto Provider, which only
  // the platform route has; the socket route turns them off in the name.
  std::string text =
      Platform() ? "kms:" : "kms:enable-cng=false;device=" + base::QueryEscape(Device());
  // The store lies under the test's own folder, so the search further down finds just the keys
  // made here.
  auto km = New(base::Background(), {.URI = text, .StorageDirectory = (dir_ / "kms-store").string()});
  ASSERT_TRUE(km.ok()) << km.error().Message();
  EXPECT_EQ((*km)->Type(), "tpmkms");
  // The test looks behind the KMS to see what options reached the TPM key manager.
  auto* backend = dynamic_cast<tpmkms::TPMKMS*>((*km)->backend().get());
  ASSERT_NE(backend, nullptr);
  // The platform route shows New adding enable-cng=true by default; the socket route shows an
  // explicit false surviving.
  EXPECT_EQ(backend->opts().windowsCNG, Platform());

  auto ak = (*km)->CreateKey({.Name = "kms:name=ak1;ak=true"});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  // The name comes back with its keys sorted and without the skip-find-certificate-key default
  // that was added on the way in.
  EXPECT_EQ(ak->Name, "kms:ak=true;name=ak1");
  auto key = (*km)->CreateKey({.Name = "kms:name=k;attest-by=ak1"});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Name, "kms:attest-by=ak1;name=k");
  // patchName gives both fields the same text.
  EXPECT_EQ(key->CreateSignerRequest.SigningKey, key->Name);

  auto signer = (*km)->CreateSigner({.SigningKey = key->Name});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_TRUE((*signer)->Public().Equal(StandardKey(key->PublicKey)));
  auto pub = (*km)->GetPublicKey({.Name = "kms:name=ak1;ak=true"});
  ASSERT_TRUE(pub.ok()) << pub.error().Message();

  auto found = (*km)->SearchKeys({.Query = "kms:"});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  std::vector<std::string> names;
  for (const auto& r : found->Results) names.push_back(r.Name);
  // Compares the whole list, so an extra key, a missing one or a changed order fails. The names
  // match those that CreateKey returned.
  EXPECT_EQ(names, (std::vector<std::string>{"kms:ak=true;name=ak1", "kms:attest-by=ak1;name=k"}));

  // The bare name is enough to delete the key, though it was created with attest-by.
  ASSERT_FALSE((*km)->DeleteKey({.Name = "kms:name=k"}));
  ASSERT_FALSE((*km)->DeleteKey({.Name = "kms:name=ak1;ak=true"}));
  // The second deletion of the same key must report that it was not found.
  EXPECT_TRUE(base::Is((*km)->DeleteKey({.Name = "kms:name=k"}), apiv1::ErrNotFound));
}

// The default set-up on both routes: TPM keys with their certificates in
// the certificate stores, attested through the local attestation CA.
class TPMAttestationTest : public tpm::testing::RouteTest {
 protected:
  // Starts the local attestation CA once for all tests of the suite. The base class goes first, as
  // its shared state must be ready before this class adds its own.
  static void SetUpTestSuite() {
    RouteTest::SetUpTestSuite();
    auto suite = doubles::Suite::Start({.only = {"attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    // Ownership passes to the static pointer; TearDownTestSuite deletes it.
    suite_ = std::move(*suite).release();
  }
  // Undoes SetUpTestSuite in reverse order.
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
    RouteTest::TearDownTestSuite();
  }
  void SetUp() override {
    // Must run first: the lines below use the base class's swtpm_ and dir_.
    RouteTest::SetUp();
    // The certificate stores are the platform's, on both routes.
    if (!Platform())
      env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    // The CA is shared between tests and keeps its records, so they are cleared here for Exchanges
    // to count one test's traffic.
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "attca"}}).ok());
  }
  // Asks the CA how many attestation exchanges it has recorded. A failed query marks the test
  // failed and counts as 0.
  static size_t Exchanges() {
    auto r = suite_->Control({{"op", "records"}, {"server", "attca"}, {"kind", "attca"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"].size() : 0;
  }
  static doubles::Suite* suite_;
};
// A static member that is not inline needs this one definition outside the class.
doubles::Suite* TPMAttestationTest::suite_ = nullptr;

// Follows a key from creation through attestation to a stored certificate and its removal, all
// through "kms:" names. The exchange counts show when the CA was contacted.
TEST_P(TPMAttestationTest, AttestAndStoreThroughKMSNames) {
  // uri::New escapes the values, so the CA's URL and root can hold characters that are special in
  // a URI.
  uri::ValueMap values{
      {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
      {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}}};
  if (!Platform()) values["device"] = {Device()};
  auto km = New(base::Background(), {.URI = uri::New("kms", values).String(),
                                     .StorageDirectory = (dir_ / "kms-store").string()});
  ASSERT_TRUE(km.ok()) << km.error().Message();
  auto* backend = dynamic_cast<tpmkms::TPMKMS*>((*km)->backend().get());
  ASSERT_NE(backend, nullptr);
  // enable-cng is not set on either route, so this rests on the default that New adds.
  EXPECT_TRUE(backend->windowsMode());

  auto ak = (*km)->CreateKey({.Name = "kms:name=ak1;ak=true"});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto key = (*km)->CreateKey({.Name = "kms:name=k;attest-by=ak1"});
  ASSERT_TRUE(key.ok()) << key.error().Message();

  // No client is passed: the TPM back end is an Attester and reaches the CA from the URI given at
  // construction.
  auto att = (*km)->CreateAttestation({.Name = key->Name});
  ASSERT_TRUE(att.ok()) << att.error().Message();
  // The first attestation takes two exchanges with the CA.
  EXPECT_EQ(Exchanges(), 2u);
  ASSERT_EQ(att->CertificateChain.size(), 2u);
  // The certificate is for the attestation key ak1, not for k. The attested key itself is in the
  // response's PublicKey, checked below.
  EXPECT_TRUE(att->Certificate->PublicKey.Equal(StandardKey(ak->PublicKey)));
  EXPECT_TRUE(att->PermanentIdentifier.starts_with("urn:ek:sha256:")) << att->PermanentIdentifier;
  ASSERT_FALSE(att->Certificate->URIs.empty());
  EXPECT_EQ(att->Certificate->URIs.front().String(), att->PermanentIdentifier);
  EXPECT_TRUE(StandardKey(att->PublicKey).Equal(StandardKey(key->PublicKey)));
  EXPECT_TRUE(att->CertificationParameters);
  // A second attestation, this time by the bare name, must leave the count at 2: it succeeds
  // without contacting the CA again.
  ASSERT_TRUE((*km)->CreateAttestation({.Name = "kms:name=k"}).ok());
  EXPECT_EQ(Exchanges(), 2u);

  // The key's certificate lands in the store, linked to its container.
  auto leaf = std::optional<x509::Certificate>(ParsedCertificate(StandardKey(key->PublicKey)));
  base::Error stored = (*km)->StoreCertificate({.Name = "kms:name=k", .Certificate = leaf});
  ASSERT_FALSE(stored) << stored.Message();
  // "kms:" carries no search terms, so it lists what the store holds; the single result is the
  // certificate just stored.
  auto found = (*km)->SearchCertificates({.Name = "kms:"});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->Results.size(), 1u);
  // The store knows the key by its container name, "app-k", and not by the "k" of the URI.
  EXPECT_EQ(found->Results[0].KeyName, "app-k");
  auto loaded = (*km)->LoadCertificate({.Name = "kms:name=k"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_TRUE(loaded->Equal(*leaf));
  EXPECT_FALSE((*km)->CleanupCredentials({.Name = "kms:issuer=ak;delete-key=true"}));
  // serial and issuer are unknown to this layer and travel through transformToTPMKMS as extra
  // keys, so a caller can narrow the deletion to one certificate.
  ASSERT_FALSE((*km)->DeleteCertificate({.Name = "kms:name=k;serial=0x7;issuer=ak"}));
  auto after = (*km)->SearchCertificates({.Name = "kms:"});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->Results.empty());
}

// Runs each TEST_P body once over the socket and once over the platform route, with RouteName
// supplying the test name's suffix. Without an instantiation the bodies would not run.
INSTANTIATE_TEST_SUITE_P(Routes, TPMAttestationTest,
                         ::testing::Values(tpm::testing::Route::kSocket, tpm::testing::Route::kPlatform),
                         tpm::testing::RouteName);

INSTANTIATE_TEST_SUITE_P(Routes, TPMBackendTest,
                         ::testing::Values(tpm::testing::Route::kSocket, tpm::testing::Route::kPlatform),
                         tpm::testing::RouteName);

}  // namespace
}  // namespace klev::kmsplatform
