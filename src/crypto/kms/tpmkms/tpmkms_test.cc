// The TPM key manager on both routes of one software TPM: names, the
// algorithm table against the TPM's capabilities, key and AK creation,
// signers (TSS2 exports signed with by OpenSSL's tpm2 provider), look-ups,
// deletion and search.
#include "crypto/kms/tpmkms/tpmkms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/percent.h"
#include "crypto/tpm/routes_testing.h"
#include "internal/buildinfo/testing.h"

namespace klev::tpmkms {
namespace tpmkms_test {
namespace {

using apiv1::SignatureAlgorithm;
using tpm::testing::Route;
using tpm::testing::RouteTest;

// When the variant holds something other than a standard key, get_if yields null and an empty key
// is returned. The mismatch then shows in the caller's expectation, where std::get would throw
// instead.
keys::PublicKey StandardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// Each row either sets err and expects exactly that message, or lists the fields that should
// differ from empty and false. Fields a row leaves out are compared too, so a value that leaks
// into the wrong field fails the test. Rows k3 and k4 pin the scope rule: store-location=machine
// alone gives machine scope while keyScope stays empty, but an explicit key-scope=user overrides
// it.
TEST(ParseNameURITest, Names) {
  struct Case {
    std::string text;
    std::string name, attestBy, keyScope, path, err;
    bool ak = false, tss2 = false, machine = false;
  } cases[] = {
      {.text = "mykey", .name = "mykey"},
      {.text = "tpmkms:mykey", .name = "mykey"},
      {.text = "tpmkms:mykey;tss2=true", .name = "mykey", .tss2 = true},
      {.text = "tpmkms:store=My", .name = "store=My"},
      {.text = "tpmkms:name=ak1;ak=true", .name = "ak1", .ak = true},
      {.text = "tpmkms:name=my+key;attest-by=ak1", .name = "my key", .attestBy = "ak1"},
      {.text = "tpmkms:path=key.pem", .path = "key.pem"},
      {.text = "tpmkms:name=k3;store-location=machine", .name = "k3", .machine = true},
      {.text = "tpmkms:name=k4;key-scope=user;store-location=machine", .name = "k4",
       .keyScope = "user"},
      {.text = "tpmkms:name=k5;key-scope=machine", .name = "k5", .keyScope = "machine",
       .machine = true},
      {.text = "", .err = "empty URI not supported"},
      {.text = "tpmkms:name=x;ak=true;attest-by=y",
       .err = "\"ak\" and \"attest-by\" are mutually exclusive"},
      {.text = "tpmkms:name=x;key-scope=Machine",
       .err = "\"key-scope\" must be \"machine\" or \"user\", got \"Machine\""},
      {.text = "kms:name=x", .err = "URI scheme \"kms\" is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseNameURI(c.text);
    // A failed result has no properties to compare, so an error row ends here, before the
    // dereferences below.
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->attestBy, c.attestBy);
    EXPECT_EQ(p->keyScope, c.keyScope);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->ak, c.ak);
    EXPECT_EQ(p->tss2, c.tss2);
    EXPECT_EQ(p->machineKey(), c.machine);
  }
  // The attribute is hex text: the four digits 0a0b become the two bytes 0x0a and 0x0b.
  auto q = parseNameURI("tpmkms:name=k;qualifying-data=0a0b");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->qualifyingData, (std::vector<uint8_t>{0x0a, 0x0b}));
}

TEST(OptionsTest, RenewalAndStores) {
  // Applies the steps the way a key manager would: one after another on the same defaults,
  // stopping at the first error. Step order matters, because a later step can overwrite what an
  // earlier one set.
  auto run = [](const std::string& text) -> base::Result<options> {
    KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::Parse(text));
    options o;
    for (const Option& step : ParseOptions(u)) KLEV_TRY(step(o));
    return o;
  };
  // The two values lie just outside the accepted range of 1 to 100, one at each end.
  for (const char* bad : {"tpmkms:renewal-percentage=0", "tpmkms:renewal-percentage=101"}) {
    auto o = run(bad);
    ASSERT_FALSE(o.ok());
    // "tpmkms:renewal-percentage=" is 26 characters long, so substr(26) leaves only the number,
    // "0" or "101". Changing the prefix in the list above means changing this offset as well.
    EXPECT_EQ(o.error().Message(), base::Sprintf("renewal percentage must be between 1 and 100; got %s",
                                                 std::string(bad).substr(26)));
  }
  // Text that is not a number is treated as if the attribute were absent, so the defaults of 60
  // and enabled remain. This differs from a number out of range, which is an error.
  auto ignored = run("tpmkms:renewal-percentage=abc");
  ASSERT_TRUE(ignored.ok());
  EXPECT_TRUE(ignored->identityEarlyRenewalEnabled);
  EXPECT_EQ(ignored->identityRenewalPeriodPercentage, 60);
  // Disabling wins over a percentage given in the same URI: the result is 0, neither the requested
  // 50 nor the default 60.
  auto disabled = run("tpmkms:disable-early-renewal=true;renewal-percentage=50");
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled->identityEarlyRenewalEnabled);
  EXPECT_EQ(disabled->identityRenewalPeriodPercentage, 0);
  // Only one half of each store pair is given. The certificate store gets its name, "Root", and
  // falls back to the location "user"; the intermediate store gets its location, "machine", and
  // falls back to the name "CA".
  auto set = run(
      "tpmkms:renewal-percentage=40;attestation-ca-url=https://ca;permanent-identifier=urn:x;"
      "enable-cng=true;store=Root;intermediate-store-location=machine");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->identityRenewalPeriodPercentage, 40);
  EXPECT_EQ(set->attestationCABaseURL, "https://ca");
  EXPECT_EQ(set->permanentIdentifier, "urn:x");
  EXPECT_TRUE(set->windowsCNG);
  EXPECT_EQ(set->windowsCertificateStore, "Root");
  EXPECT_EQ(set->windowsCertificateStoreLocation, "user");
  EXPECT_EQ(set->windowsIntermediateStore, "CA");
  EXPECT_EQ(set->windowsIntermediateStoreLocation, "machine");

  // The step's error comes out of New unchanged, without a prefix. A URI that cannot be read as a
  // tpmkms one, as in the next case, is instead wrapped with the text that failed.
  auto km = New(base::Background(), {.URI = "tpmkms:renewal-percentage=0"});
  ASSERT_FALSE(km.ok());
  EXPECT_EQ(km.error().Message(), "renewal percentage must be between 1 and 100; got 0");
  auto wrong = New(base::Background(), {.URI = "kms:name=x"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Message().starts_with("failed parsing \"kms:name=x\" as URI: "));
}

TEST(AlgorithmTableTest, Rows) {
  // A null row is how the table says that an algorithm is unsupported; CreateKey's refusal of
  // Ed25519 is checked in AlgorithmChoice.
  EXPECT_EQ(signatureAlgorithmAttributes(SignatureAlgorithm::kPureEd25519), nullptr);
  // SHA-512 is paired with the curve of size 521, not 512, so the curve size cannot be derived
  // from the hash size.
  const algorithmAttributes* p384 = signatureAlgorithmAttributes(SignatureAlgorithm::kECDSAWithSHA512);
  ASSERT_NE(p384, nullptr);
  EXPECT_EQ(p384->Type, "ECDSA");
  EXPECT_EQ(p384->Curve, 521);
}

// Order is the point of this list: the ECDSA entries come first, so RSA is reached only on a TPM
// that lacks ECDSA. AlgorithmChoice relies on this to get P-256 from one manager and RSA from the
// other.
const std::vector<SignatureAlgorithm> kAgentPreference = {
    SignatureAlgorithm::kECDSAWithSHA256,   SignatureAlgorithm::kECDSAWithSHA384,
    SignatureAlgorithm::kECDSAWithSHA512,   SignatureAlgorithm::kSHA256WithRSA,
    SignatureAlgorithm::kSHA384WithRSA,     SignatureAlgorithm::kSHA512WithRSA,
    SignatureAlgorithm::kSHA256WithRSAPSS,  SignatureAlgorithm::kSHA384WithRSAPSS,
    SignatureAlgorithm::kSHA512WithRSAPSS,
};

// Fixture for the tests that need a TPM; the base class provides the store, the directory and the
// handle for the route under test. Managers made within one test share store_, so a key name used
// through one of them is taken for the others too.
class TPMKMSTest : public RouteTest {
 protected:
  void TearDown() override {
    // The preference list is a global of the process. Left filled, it would change the default
    // algorithm of tests that run later and name none.
    PreferredSignatureAlgorithms.clear();
    km_.reset();
    RouteTest::TearDown();
  }

  // A key manager over a handle of this route; with caps, the TPM reports
  // those algorithms only.
  std::shared_ptr<TPMKMS> Manager(std::optional<std::vector<uint16_t>> caps = std::nullopt) {
    // The handle is built over the fixture's store_, so a second manager in the same test works on
    // the same records. AlgorithmChoice therefore uses a new key name for each successful
    // creation.
    std::vector<tpm::NewTPMOption> opts = {tpm::WithStore(store_)};
    // Without caps no capability option is passed at all. An empty list is different: it would
    // make the TPM report no algorithms.
    if (caps) {
      tpm::Capabilities c;
      for (uint16_t a : *caps) c.Algorithms.push_back(algorithm::Algorithm{a});
      opts.push_back(tpm::WithCapabilities(c));
    }
    auto km = NewWithTPM(base::Background(), MustNew(opts), {});
    // ASSERT_ macros return void and cannot be used in a function with a result, so a failure is
    // recorded here and a null pointer goes back to the test.
    EXPECT_TRUE(km.ok()) << km.error().Message();
    return km.ok() ? *km : nullptr;
  }

  std::shared_ptr<TPMKMS> km_;
};

// TPM 2.0 algorithm identifiers, in the form the TPM reports them in its capabilities.
constexpr uint16_t kRSA = 0x0001, kSHA256 = 0x000B, kRSAPSS = 0x0016, kECDSA = 0x0018;

// attestation-ca-insecure passes in a development build only: this build
// as it was built, and either kind through the version hook.
TEST_P(TPMKMSTest, InsecureAttestationCAOnlyInADevelopmentBuild) {
  const std::string refused =
      "attestation-ca-insecure is not accepted: an unverified attestation CA connection is only "
      "allowed in development builds; trust a private attestation CA with attestation-ca-root";
  // The check runs while the manager is constructed, so each case has to build a new one under the
  // version it is about.
  auto make = [&] {
    return NewWithTPM(base::Background(), MustNew({tpm::WithStore(store_)}),
                      {WithAttestationCA("https://127.0.0.1:9/", "", true)});
  };
  // Only the exact development version passes. A version with a "-dirty" suffix is refused like a
  // plain release number, so an uncommitted local build gets no exception.
  struct Case {
    std::optional<std::string> version;  // none: the build's own
    bool accepted;
  } cases[] = {
      {std::nullopt, buildinfo::Version() == buildinfo::kDevVersion},
      {std::string(buildinfo::kDevVersion), true},
      {"1.4.2", false},
      {"0.1.0-g1234abc-dirty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("this build: " + buildinfo::Version()));
    // The optional is declared inside the loop body so that an override ends with its iteration.
    // It has to be alive when make() runs; for the first case it stays empty and the build's own
    // version counts.
    std::optional<buildinfo::testing::ScopedVersion> as;
    if (c.version) as.emplace(*c.version);
    auto km = make();
    if (c.accepted) {
      EXPECT_TRUE(km.ok()) << km.error().Message();
    } else {
      ASSERT_FALSE(km.ok());
      EXPECT_EQ(km.error().Message(), refused);
    }
  }
  // Without the option every build accepts the attestation CA.
  auto verified = NewWithTPM(base::Background(), MustNew({tpm::WithStore(store_)}),
                             {WithAttestationCA("https://127.0.0.1:9/", "", false)});
  EXPECT_TRUE(verified.ok()) << verified.error().Message();
}

TEST_P(TPMKMSTest, AlgorithmChoice) {
  PreferredSignatureAlgorithms = kAgentPreference;
  // With RSA, SHA-256 and ECDSA reported, the first entry of the preference list already fits,
  // which gives a 256-bit ECDSA key.
  auto withECDSA = Manager(std::vector<uint16_t>{kRSA, kSHA256, kECDSA});
  auto k1 = withECDSA->CreateKey({.Name = "tpmkms:name=k1"});
  ASSERT_TRUE(k1.ok()) << k1.error().Message();
  EXPECT_EQ(StandardKey(k1->PublicKey).Type(), keys::KeyType::kECDSA);
  EXPECT_EQ(StandardKey(k1->PublicKey).Bits(), 256);

  // Without ECDSA the leading entries of the list are passed over and the choice lands on RSA. The
  // request names no size, so the 2048 expected below is the default.
  auto withoutECDSA = Manager(std::vector<uint16_t>{kRSA, kSHA256});
  auto k2 = withoutECDSA->CreateKey({.Name = "tpmkms:name=k2"});
  ASSERT_TRUE(k2.ok()) << k2.error().Message();
  EXPECT_EQ(StandardKey(k2->PublicKey).Type(), keys::KeyType::kRSA);
  EXPECT_EQ(StandardKey(k2->PublicKey).Bits(), 2048);

  // An algorithm named in the request is never replaced by another one: with RSA-PSS missing from
  // the capabilities, the call fails even though plain RSA would work.
  auto pss = withoutECDSA->CreateKey(
      {.Name = "tpmkms:name=k3", .SignatureAlgorithm = SignatureAlgorithm::kSHA256WithRSAPSS});
  ASSERT_FALSE(pss.ok());
  EXPECT_EQ(pss.error().Message(), "signature algorithm \"SHA256-RSAPSS\" not supported by the TPM device");
  // This refusal comes from the algorithm table rather than from the TPM's capabilities, hence the
  // different message. No TPM could make this request succeed.
  auto ed = withECDSA->CreateKey(
      {.Name = "tpmkms:name=k4", .SignatureAlgorithm = SignatureAlgorithm::kPureEd25519});
  ASSERT_FALSE(ed.ok());
  EXPECT_EQ(ed.error().Message(), "TPMKMS does not support signature algorithm \"Ed25519\"");

  // Nothing of the list supported: the last entry is tried all the same.
  PreferredSignatureAlgorithms = {SignatureAlgorithm::kECDSAWithSHA256,
                                  SignatureAlgorithm::kSHA256WithRSAPSS};
  auto none = Manager(std::vector<uint16_t>{kRSA, kSHA256});
  // The reported capabilities are the same as for the refused k3 request, and the entry tried is
  // the same RSA-PSS algorithm. As a default taken from the list it still yields an RSA key; as an
  // explicit request it was an error.
  auto k5 = none->CreateKey({.Name = "tpmkms:name=k5"});
  ASSERT_TRUE(k5.ok()) << k5.error().Message();
  EXPECT_EQ(StandardKey(k5->PublicKey).Type(), keys::KeyType::kRSA);
  (void)kRSAPSS;
}

TEST_P(TPMKMSTest, AKsAndAttestedKeys) {
  auto km = Manager();
  // AKs are limited to RSA with 2048 bits. One row breaks the key type, the other the size.
  struct Bad {
    SignatureAlgorithm alg;
    int bits;
    std::string err;
  } bad[] = {
      {SignatureAlgorithm::kECDSAWithSHA256, 0, "AKs must be RSA keys"},
      {SignatureAlgorithm::kSHA256WithRSA, 3072,
       "creating 3072 bit AKs is not supported; AKs must be RSA 2048 bits"},
  };
  // Both attempts use the name ak1. The creation that follows succeeds under the same name, which
  // shows that a refused request leaves no record behind.
  for (const Bad& b : bad) {
    auto r = km->CreateKey({.Name = "tpmkms:name=ak1;ak=true", .SignatureAlgorithm = b.alg, .Bits = b.bits});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), b.err);
  }
  auto ak = km->CreateKey({.Name = "tpmkms:name=ak1;ak=true",
                           .SignatureAlgorithm = SignatureAlgorithm::kSHA256WithRSAPSS,
                           .Bits = 2048});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  EXPECT_EQ(ak->Name, "tpmkms:name=ak1;ak=true");
  EXPECT_EQ(StandardKey(ak->PublicKey).Type(), keys::KeyType::kRSA);
  // An AK does not sign for callers, so the response carries no signer, unlike the attested key
  // below.
  EXPECT_EQ(ak->CreateSignerRequest.Signer, nullptr);

  auto again = km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), apiv1::ErrAlreadyExists)) << again.error().Message();

  // The AK must exist before a key can name it in attest-by, so ak1 is created first.
  auto attested = km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"});
  ASSERT_TRUE(attested.ok()) << attested.error().Message();
  EXPECT_EQ(attested->Name, "tpmkms:name=k;attest-by=ak1");
  // The returned name doubles as the signing key of the ready-made signer request, so a caller can
  // keep that one text and open the key again later.
  EXPECT_EQ(attested->CreateSignerRequest.SigningKey, attested->Name);
  ASSERT_NE(attested->CreateSignerRequest.Signer, nullptr);
  // 32 bytes is the length of a SHA-256 digest and has to match the hash passed to Sign.
  Bytes digest(32, 7);
  auto sig = attested->CreateSignerRequest.Signer->Sign(digest, {.hash = keys::Hash::kSHA256});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();

  // The machine-scope AK gives machine-scope attested keys.
  auto machineAK = km->CreateKey({.Name = "tpmkms:name=ak2;ak=true;key-scope=machine"});
  ASSERT_TRUE(machineAK.ok()) << machineAK.error().Message();
  EXPECT_EQ(machineAK->Name, "tpmkms:name=ak2;ak=true;key-scope=machine");
  auto k2 = km->CreateKey({.Name = "tpmkms:name=k2;attest-by=ak2;key-scope=machine"});
  ASSERT_TRUE(k2.ok()) << k2.error().Message();
  EXPECT_EQ(k2->Name, "tpmkms:name=k2;attest-by=ak2;key-scope=machine");
  // The returned name is normalised: store-location=machine in the request comes back as
  // key-scope=machine, the form that states the scope directly.
  auto k3 = km->CreateKey({.Name = "tpmkms:name=k3;store-location=machine"});
  ASSERT_TRUE(k3.ok()) << k3.error().Message();
  EXPECT_EQ(k3->Name, "tpmkms:name=k3;key-scope=machine");

  // A name with ";" and "=" stays one value of the returned name.
  auto odd = km->CreateKey({.Name = "odd;attest-by=x"});
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  EXPECT_EQ(odd->Name, "tpmkms:name=odd%3Battest-by%3Dx");
  auto back = parseNameURI(odd->Name);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "odd;attest-by=x");
  EXPECT_EQ(back->attestBy, "");

  auto signAK = km->CreateSigner({.SigningKey = "tpmkms:name=ak1;ak=true"});
  ASSERT_FALSE(signAK.ok());
  EXPECT_EQ(signAK.error().Message(), "signing with an AK currently not supported");
  // Only signing is closed to AKs; the public key can still be read and equals the one returned at
  // creation.
  auto akPub = km->GetPublicKey({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(akPub.ok()) << akPub.error().Message();
  EXPECT_TRUE(StandardKey(*akPub).Equal(StandardKey(ak->PublicKey)));

  // A base::Error tests true when it holds a failure, so ASSERT_TRUE expects the deletion to be
  // refused. The count is 1 because only k was attested by ak1; k2 belongs to ak2.
  auto busy = km->DeleteKey({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.Message(), "failed deleting AK \"ak1\" because 1 key(s) exist that were attested by it");
  // Order matters: once the attested key is gone, nothing depends on ak1 and the same deletion
  // that failed above succeeds.
  ASSERT_FALSE(km->DeleteKey({.Name = "tpmkms:name=k;attest-by=ak1"})) ;
  ASSERT_FALSE(km->DeleteKey({.Name = "tpmkms:name=ak1;ak=true"}));
}

TEST_P(TPMKMSTest, SignersLookupsAndErrors) {
  auto km = Manager();
  auto created = km->CreateKey({.Name = "tpmkms:name=web",
                                .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto s = km->CreateSigner({.SigningKey = "tpmkms:name=web"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE((*s)->Public().Equal(StandardKey(created->PublicKey)));
  // The bare text "web" and "tpmkms:name=web" mean the same key, so the public key must match.
  auto pub = km->GetPublicKey({.Name = "web"});
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(StandardKey(*pub).Equal(StandardKey(created->PublicKey)));

  // The calls run while the array is initialised, before the loop checks the first row. They are
  // invalid requests, so none of them creates or removes a key.
  struct Case {
    std::string what;
    base::Error err;
    std::string message;
  } cases[] = {
      {"create empty", km->CreateKey({}).error(), "createKeyRequest 'name' cannot be empty"},
      {"negative bits", km->CreateKey({.Name = "x", .Bits = -1}).error(),
       "createKeyRequest 'bits' cannot be negative"},
      {"bad name", km->CreateKey({.Name = "tpmkms:name=x;key-scope=Machine"}).error(),
       "failed parsing \"tpmkms:name=x;key-scope=Machine\": \"key-scope\" must be \"machine\" or "
       "\"user\", got \"Machine\""},
      {"signer empty", km->CreateSigner({}).error(),
       "createSignerRequest 'signingKey' and 'signingKeyPEM' cannot be empty"},
      {"signer no name", km->CreateSigner({.SigningKey = "tpmkms:tss2=true;ak=false"}).error(),
       "failed parsing \"tpmkms:tss2=true;ak=false\": name and path cannot be empty"},
      {"public empty", km->GetPublicKey({}).error(), "getPublicKeyRequest 'name' cannot be empty"},
      {"delete empty", km->DeleteKey({}), "deleteKeyRequest 'name' cannot be empty"},
      {"no block", km->CreateSigner({.SigningKeyPEM = {'x'}}).error(),
       "failed parsing TSS2 PEM: block not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.message);
  }
  // Looking up, opening and deleting a missing key or AK must give an error that base::Is matches
  // with ErrNotFound. Callers depend on that identity, so the wording is left open here.
  for (base::Error missing : {km->GetPublicKey({.Name = "tpmkms:name=nope"}).error(),
                              km->CreateSigner({.SigningKey = "tpmkms:name=nope"}).error(),
                              km->DeleteKey({.Name = "tpmkms:name=nope"}),
                              km->DeleteKey({.Name = "tpmkms:name=nope;ak=true"}),
                              km->GetPublicKey({.Name = "tpmkms:name=nope;ak=true"}).error()}) {
    ASSERT_TRUE(missing);
    EXPECT_TRUE(base::Is(missing, apiv1::ErrNotFound)) << missing.Message();
  }
  auto dup = km->CreateKey({.Name = "tpmkms:name=web"});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), apiv1::ErrAlreadyExists)) << dup.error().Message();
  // The public sentinel's text is part of the message, and the name appears in it without its URI
  // scheme.
  EXPECT_EQ(dup.error().Message(), "failed creating key \"web\": already exists");
}

TEST_P(TPMKMSTest, TSS2Exports) {
  auto km = Manager();
  auto created = km->CreateKey({.Name = "tpmkms:name=exp;tss2=true",
                                .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  if (Platform()) {
    // Provider keys have no blobs to export; the key is removed again, so
    // its name is free for the next try.
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().Message().starts_with("failed exporting key to TSS2: "))
        << created.error().Message();
    // The same name without tss2 must now work, which proves that the failed export left no key
    // behind. The AK case below repeats the check for AKs.
    auto retry = km->CreateKey({.Name = "tpmkms:name=exp"});
    EXPECT_TRUE(retry.ok()) << retry.error().Message();
    auto ak = km->CreateKey({.Name = "tpmkms:name=akx;ak=true;tss2=true"});
    ASSERT_FALSE(ak.ok());
    EXPECT_TRUE(ak.error().Message().starts_with("failed exporting AK to TSS2: "));
    EXPECT_TRUE(km->CreateKey({.Name = "tpmkms:name=akx;ak=true"}).ok());
    // The rest of the test signs with an exported record, which this route cannot produce.
    return;
  }
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The response holds the private key through a general pointer; the cast reaches the export
  // type, whose Key() gives the record to encode.
  auto* exported = dynamic_cast<TSS2PrivateKey*>(created->PrivateKey.get());
  ASSERT_NE(exported, nullptr);
  auto pem = tss2::EncodeToMemory(&exported->Key());
  ASSERT_TRUE(pem.ok());
  // Another block before the key is skipped.
  std::string text = tpm::testing::PEM(tpm::testing::NewSoftwareKey()) +
                     std::string(pem->begin(), pem->end());
  auto keyFile = Write("exp.pem", text);
  auto pubFile = Write("exp.pub.pem", tpm::testing::PEM(StandardKey(created->PublicKey)));

  // The signer is opened from the exported file alone, with no key name, so this checks that the
  // record is enough to find and use the key. The next call passes the same text as bytes in the
  // request.
  auto signer = km->CreateSigner({.SigningKey = "tpmkms:path=" + keyFile.string()});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_TRUE((*signer)->Public().Equal(StandardKey(created->PublicKey)));
  auto fromPEM = km->CreateSigner({.SigningKeyPEM = Bytes(text.begin(), text.end())});
  ASSERT_TRUE(fromPEM.ok()) << fromPEM.error().Message();
  auto pub = km->GetPublicKey({.Name = "tpmkms:path=" + keyFile.string()});
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(StandardKey(*pub).Equal(StandardKey(created->PublicKey)));

  // Our signature and one of OpenSSL's tpm2 provider over the export both
  // verify with openssl.
  Bytes digest(32, 0x5A);
  auto digestFile = Write("digest.bin", digest);
  auto ours = (*signer)->Sign(digest, {.hash = keys::Hash::kSHA256});
  ASSERT_TRUE(ours.ok()) << ours.error().Message();
  auto oursFile = Write("ours.sig", *ours);
  auto theirsFile = dir_ / "theirs.sig";
  // OpenSSL must talk to the same software TPM through TPM2OPENSSL_TCTI, because the private part
  // of the record is wrapped for its parent key there. The default provider is listed explicitly,
  // since naming a provider on the command line stops OpenSSL from loading it by itself.
  auto sign = tpmtest::Run({"openssl", "pkeyutl", "-provider", "tpm2", "-provider", "default",
                            "-sign", "-inkey", keyFile.string(), "-in", digestFile.string(),
                            "-pkeyopt", "digest:sha256", "-out", theirsFile.string()},
                           {{"TPM2OPENSSL_TCTI", swtpm_->TCTI()}});
  // Two separate checks: Run's result says whether the program could be run, the exit code whether
  // openssl managed to sign.
  ASSERT_TRUE(sign.ok());
  ASSERT_EQ(sign->exitCode, 0) << sign->err;
  for (const auto& sigFile : {oursFile, theirsFile}) {
    // Verification uses only the public key file and no tpm2 provider, so it does not depend on
    // the TPM that made the signatures.
    auto verify = tpmtest::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pubFile.string(),
                                "-in", digestFile.string(), "-pkeyopt", "digest:sha256", "-sigfile",
                                sigFile.string()});
    ASSERT_TRUE(verify.ok());
    EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;
  }
}

TEST_P(TPMKMSTest, SearchKeys) {
  auto km = Manager();
  // The AK and the attested key are both called k2 on purpose: AKs and keys have separate names,
  // and a search by name has to return the two of them.
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=k2;ak=true"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=k2;attest-by=k2"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "my key"}).ok());
  auto names = [&](const std::string& q) {
    std::vector<std::string> out;
    auto r = km->SearchKeys({.Query = q});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) {
      for (const auto& res : r->Results) out.push_back(res.Name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The comparison depends on order: the AK comes before the keys. Listed names also put ak or
  // attest-by ahead of name, unlike the names CreateKey returns, so the two texts differ for the
  // same key.
  EXPECT_EQ(names("tpmkms:"), (V{"tpmkms:ak=true;name=k2", "tpmkms:attest-by=k2;name=k2",
                                 "tpmkms:name=my+key"}));
  EXPECT_EQ(names("tpmkms:ak=true"), (V{"tpmkms:ak=true;name=k2"}));
  // ak=false is a filter of its own and leaves the AK out; it is not the same as omitting the
  // attribute, which returns both kinds.
  EXPECT_EQ(names("tpmkms:ak=false"), (V{"tpmkms:attest-by=k2;name=k2", "tpmkms:name=my+key"}));
  EXPECT_EQ(names("tpmkms:name=k2"), (V{"tpmkms:ak=true;name=k2", "tpmkms:attest-by=k2;name=k2"}));
  // An empty query is an error, while the bare "tpmkms:" above is the way to ask for everything.
  auto empty = km->SearchKeys({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "searchKeysRequest 'query' cannot be empty");
  auto wrong = km->SearchKeys({.Query = "kms:name=x"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Message().starts_with("searchKeysRequest failed: "));
  // The listed name finds the key again.
  auto s = km->CreateSigner({.SigningKey = "tpmkms:name=my+key"});
  EXPECT_TRUE(s.ok()) << s.error().Message();
}

// Without a storage directory the records go to "tpm" under the working
// directory; the registry builds the manager from a "tpmkms:" URI.
TEST_P(TPMKMSTest, DefaultStorageDirectory) {
  // The working directory belongs to the whole process, so it is saved here to be put back after
  // the key is created.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Register();
  auto fn = apiv1::LoadKeyManagerNewFunc(apiv1::kTPMKMS);
  ASSERT_TRUE(fn.has_value());
  // The device text is escaped so that a separator in it, such as ";", stays part of the value
  // instead of starting another attribute.
  auto km = (*fn)(base::Background(), {.URI = "tpmkms:device=" + base::QueryEscape(Device())});
  ASSERT_TRUE(km.ok()) << km.error().Message();
  // The key has to be created while dir_ is still the working directory, because the default
  // storage path is relative. The directory is restored before k is checked, since a failed
  // ASSERT_ returns at once.
  auto k = (*km)->CreateKey({.Name = "tpmkms:name=d"});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  // The record's file name is "key-", the key's name and ".tpmobj", so the key d is stored as
  // key-d.tpmobj.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tpm" / "key-d.tpmobj"));

  auto other = Manager();
  auto dirKM = New(base::Background(),
                   {.URI = "tpmkms:device=" + base::QueryEscape(Device()) +
                           ";storage-directory=" + base::QueryEscape((dir_ / "s2").string())});
  ASSERT_TRUE(dirKM.ok()) << dirKM.error().Message();
  ASSERT_TRUE((*dirKM)->CreateKey({.Name = "e"}).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "s2" / "key-e.tpmobj"));
}

// Names carry the platform's "pin-value" along; no error repeats it.
TEST_P(TPMKMSTest, ErrorsLeaveThePINOut) {
  auto km = Manager();
  // The URI itself is well formed but has neither a name nor a path, so it is refused only after
  // parsing. The New case fails earlier, on the invalid escape %zz, and the CreateKey case on a
  // bad key-scope value, which covers three different error paths.
  const std::string noName = "tpmkms:pin-value=s3cret;skip-find-certificate-key=true";
  struct Case {
    std::string what;
    base::Error err;
  } cases[] = {
      {"New", New(base::Background(), {.URI = "tpmkms:pin-value=s3cret;x=%zz"}).error()},
      {"CreateSigner", km->CreateSigner({.SigningKey = noName}).error()},
      {"GetPublicKey", km->GetPublicKey({.Name = noName}).error()},
      {"CreateKey", km->CreateKey({.Name = "tpmkms:name=k;key-scope=x;pin-value=s3cret"}).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message().find("s3cret"), std::string::npos) << c.err.Message();
    // The attribute's name must still appear. This shows that the error quotes the URI with just
    // the value removed; a message without the URI would pass the check above for the wrong
    // reason.
    EXPECT_NE(c.err.Message().find("pin-value="), std::string::npos) << c.err.Message();
  }
}

// Runs each TEST_P of the fixture once per route, so expectations that differ between routes must
// branch on Platform(), as TSS2Exports does. The plain TEST cases above run once and need no TPM
// route.
INSTANTIATE_TEST_SUITE_P(Routes, TPMKMSTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         tpm::testing::RouteName);

}  // namespace
}  // namespace tpmkms_test
}  // namespace klev::tpmkms
