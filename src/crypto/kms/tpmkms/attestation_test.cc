// Key attestation and certificate storage of the TPM key manager: the AK
// certificate state on its own, then both routes of a software TPM against
// the local attestation CA (whose log shows every exchange), the key
// store's certificates, and the certificate stores in Windows mode.
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/tpm/attestation/attestation.h"
#include "crypto/tpm/routes_testing.h"
#include "crypto/x509util/utils.h"
#include "internal/buildinfo/testing.h"
#include "testing/cpp/doubles.h"

namespace klev::tpmkms {
namespace attestation_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tpm::testing::Route;
using tpm::testing::RouteTest;

// The variant may hold another key type. In that case an empty key comes back, so a comparison in
// a test fails instead of the access throwing.
keys::PublicKey StandardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// A small CA of software keys that issues certificates with the validity,
// serial and URIs a test asks for.
class TestCA {
 public:
  // Builds a two-level chain: a self-signed root, then an intermediate signed by the root's key.
  // Leaves are issued by the intermediate, so a stored chain of leaf plus Intermediate() has two
  // entries. The name given is the intermediate's common name, and therefore the issuer name that
  // tests search and clean up by; the root gets the same name with " Root" added.
  explicit TestCA(std::string cn) {
    auto root = keyutil::GenerateSigner("EC", "P-256", 0);
    EXPECT_TRUE(root.ok());
    rootKey_ = *root;
    x509::Certificate tmpl;
    tmpl.SerialNumber = x509::BigInt::FromInt64(1);
    tmpl.Subject.CommonName = cn + " Root";
    // An hour back, so that leaves whose validity begins at now - 1h or later start inside the
    // CA's own validity.
    tmpl.NotBefore = x509::Time::From(std::chrono::system_clock::now() - 1h);
    tmpl.NotAfter = x509::Time::From(std::chrono::system_clock::now() + 24h);
    tmpl.IsCA = true;
    tmpl.BasicConstraintsValid = true;
    tmpl.KeyUsage = x509::KeyUsageCertSign;
    // The template serves as its own parent and the key signs itself, which makes this certificate
    // the self-signed root.
    root_ = Parse(x509::CreateCertificate(tmpl, tmpl, rootKey_->Public(), *rootKey_));

    auto inter = keyutil::GenerateSigner("EC", "P-256", 0);
    EXPECT_TRUE(inter.ok());
    key_ = *inter;
    // The template is reused: validity, CA flag and key usage carry over from the root. Serial,
    // common name and subject key identifier are set anew, so a field added above for the root
    // ends up in the intermediate too.
    tmpl.SerialNumber = x509::BigInt::FromInt64(2);
    tmpl.Subject.CommonName = cn;
    auto ski = x509util::GenerateSubjectKeyID(key_->Public());
    EXPECT_TRUE(ski.ok());
    tmpl.SubjectKeyId = *ski;
    // The parent and the signing key are the root's, while the certified public key is the new one
    // in key_, which signs the leaves from here on.
    issuer_ = Parse(x509::CreateCertificate(tmpl, root_, key_->Public(), *rootKey_));
  }

  // Signs a leaf for any public key; the private half is not needed, so keys that live in the TPM
  // can be certified as well. The validity is taken as given and may lie wholly in the past, which
  // the cleanup test uses to make expired certificates. Serials should differ within a test,
  // because the Windows tests identify certificates by them.
  x509::Certificate Issue(const keys::PublicKey& pub, int64_t serial, base::Time notBefore,
                          base::Time notAfter, std::vector<std::string> uris = {}) {
    x509::Certificate tmpl;
    tmpl.SerialNumber = x509::BigInt::FromInt64(serial);
    tmpl.Subject.CommonName = "leaf " + std::to_string(serial);
    tmpl.NotBefore = x509::Time::From(notBefore);
    tmpl.NotAfter = x509::Time::From(notAfter);
    tmpl.KeyUsage = x509::KeyUsageDigitalSignature;
    for (const auto& u : uris) {
      auto parsed = x509::URL::Parse(u);
      EXPECT_TRUE(parsed.ok());
      tmpl.URIs.push_back(*parsed);
    }
    return Parse(x509::CreateCertificate(tmpl, issuer_, pub, *key_));
  }
  const x509::Certificate& Intermediate() const { return issuer_; }

 private:
  // Turns the DER back into a parsed certificate, so that tests compare what was really encoded.
  // It uses EXPECT because the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  static x509::Certificate Parse(const base::Result<Bytes>& der) {
    EXPECT_TRUE(der.ok()) << der.error().Message();
    auto c = x509::ParseCertificate(*der);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return *c;
  }
  // rootKey_ signs the root and the intermediate; key_ signs the leaves.
  std::shared_ptr<keys::Signer> rootKey_, key_;
  x509::Certificate root_, issuer_;
};

keys::PublicKey SoftwareKey() { return tpm::testing::NewSoftwareKey(); }

// Drives the check with explicit times instead of a clock, so each limit of the certificate's life
// can be tested on both sides. The checks have an order: no chain, not yet valid and expired are
// told apart, and a chain close to its end reports expiry rather than renewal.
TEST(HasValidIdentityTest, States) {
  TestCA ca("State CA");
  const std::string ek = "urn:ek:sha256:q83vEjRWeJA=";
  // A 30-day certificate, from midnight on.
  base::Time start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Thirty days make the limits easy to compute: the default renewal point of 40 % falls on day
  // 12, and 50 % on day 15. The start is cut to whole seconds because certificate times carry no
  // fraction; otherwise the encoded NotBefore would lie slightly before start and the cases one
  // second or one millisecond from a limit would shift.
  base::Time end = start + 30 * 24h;
  // The EK's URI comes second, after an unrelated one, so the check has to look through the URIs
  // and not just at the first.
  x509::Certificate good = ca.Issue(SoftwareKey(), 10, start, end, {"spiffe://x/y", ek});
  x509::Certificate other = ca.Issue(SoftwareKey(), 11, start, end, {"urn:ek:sha256:other"});
  options defaults;
  options disabled;
  // Early renewal is switched off here, which leaves the last-minute expiry limit as the thing the
  // late cases measure.
  disabled.identityEarlyRenewalEnabled = false;
  disabled.identityRenewalPeriodPercentage = 0;
  options half;
  half.identityRenewalPeriodPercentage = 50;
  struct Case {
    std::string what;
    std::vector<x509::Certificate> chain;
    base::Time now;
    const options* o;
    std::string want;  // empty: valid
  } cases[] = {
      {"no chain", {}, start + 1h, &defaults, "AK certificate not available"},
      {"before NotBefore", {good}, start - 1s, &defaults, "AK certificate not yet valid"},
      {"day 1", {good}, start + 24h, &defaults, ""},
      {"just before day 12", {good}, start + 12 * 24h - 1s, &defaults, ""},
      {"day 12", {good}, start + 12 * 24h + 1ms, &defaults, "AK certificate will expire soon"},
      {"half way with 50", {good}, start + 15 * 24h - 1s, &half, ""},
      {"past half with 50", {good}, start + 15 * 24h + 1s, &half,
       "AK certificate will expire soon"},
      {"renewal off, late", {good}, end - 2min, &disabled, ""},
      {"61 s before NotAfter", {good}, end - 61s, &disabled, ""},
      {"59 s before NotAfter", {good}, end - 59s, &disabled, "AK certificate has expired"},
      {"expired beats renewal", {good}, end - 30s, &defaults, "AK certificate has expired"},
      {"another EK", {other}, start + 1h, &defaults,
       "AK certificate does not contain valid identity"},
  };
  // The pair at 61 s and 59 s fixes the expiry margin at one minute before NotAfter. At 30 s
  // before the end with the defaults both the renewal and the expiry condition hold, and the
  // expiry message has to win.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = hasValidIdentity(c.chain, c.now, ek, *c.o);
    if (c.want.empty()) {
      // An error converts to true when it is set, so false means that the identity was accepted.
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// The version is passed in as a string, so both outcomes can be checked whatever version the test
// binary carries. The full text is compared because it tells the user which option to use instead.
TEST(OptionsTest, InsecureOnlyInDevelopmentBuilds) {
  EXPECT_FALSE(insecureAllowedFor("0000000-dev"));
  base::Error release = insecureAllowedFor("1.4.2");
  ASSERT_TRUE(release);
  EXPECT_EQ(release.Message(),
            "attestation-ca-insecure is not accepted: an unverified attestation CA connection is "
            "only allowed in development builds; trust a private attestation CA with "
            "attestation-ca-root");
}

// The Windows form is the ordinary subject key identifier written as lower-case hex: 20 bytes give
// 40 characters. Certificates in the Windows stores are looked up by it, so the two computations
// have to agree for the same key.
TEST(SubjectKeyIDTest, WindowsForm) {
  for (int i = 0; i < 3; ++i) {
    keys::PublicKey pub = SoftwareKey();
    auto windows = generateWindowsSubjectKeyID(pub);
    ASSERT_TRUE(windows.ok()) << windows.error().Message();
    EXPECT_EQ(windows->size(), 40u);
    auto ski = x509util::GenerateSubjectKeyID(pub);
    ASSERT_TRUE(ski.ok());
    EXPECT_EQ(*windows, base::Sprintf("%x", *ski));
  }
}

// A missing key is recognised through the error chain, even when wrapped with %w. The two TPM
// failures are plain errors without a wrapped cause, so their text is all that marks them:
// rewording those messages elsewhere would turn the fallback off. Other errors, and no error at
// all, must not trigger it.
TEST(FallbackTest, DirectKeyDeletion) {
  EXPECT_TRUE(shouldFallbackToDirectKeyDelete(apiv1::NotFound("gone")));
  EXPECT_TRUE(shouldFallbackToDirectKeyDelete(base::Errorf("x: %w", tpm::ErrNotFound)));
  EXPECT_TRUE(shouldFallbackToDirectKeyDelete(base::New("failed loading from TPM storage: io")));
  EXPECT_TRUE(shouldFallbackToDirectKeyDelete(base::New("failed opening TPM: no device")));
  EXPECT_FALSE(shouldFallbackToDirectKeyDelete(base::New("permission denied")));
  EXPECT_FALSE(shouldFallbackToDirectKeyDelete(nullptr));
}

// The clock of the manager: the real time, except that a jump set by the
// test applies to the next reading only (the attestation CA issues on the
// real clock, so a renewed certificate must be judged on it).
struct JumpClock {
  // An offset from the real time, not a point in time; zero means no jump.
  std::atomic<int64_t> jumpNanos{0};
  base::Time Now() {
    // The exchange reads and clears the offset in one step, so one reading gets the jump and the
    // one after it is back on real time.
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(jumpNanos.exchange(0));
  }
  // Call this directly before the operation under test: the first reading after it uses the jump
  // up. That reading returns t plus the moments passed since, which is why the tests stay seconds
  // or minutes away from a limit.
  void JumpTo(base::Time t) {
    jumpNanos = (t - std::chrono::system_clock::now()).count();
  }
};

// One attestation CA double is shared by the whole suite, while the TPM handle, the expected EK
// URI and the clock are fresh for each test. Managers made in one test share handle_, so a chain
// stored through one is found by the others.
class AttestationTest : public RouteTest {
 protected:
  static void SetUpTestSuite() {
    RouteTest::SetUpTestSuite();
    auto suite = doubles::Suite::Start({.only = {"attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    // Ownership moves to the static pointer, and TearDownTestSuite deletes it there.
    suite_ = std::move(*suite).release();
    // An hour: the renewal window starts after 24 minutes.
    ASSERT_TRUE(
        suite_->Control({{"op", "attca_settings"}, {"ak_lifetime", 3600}}).ok());
  }
  static void TearDownTestSuite() {
    // The double is stopped before the base class tears down, in the reverse order of the setup.
    delete suite_;
    suite_ = nullptr;
    RouteTest::TearDownTestSuite();
  }
  void SetUp() override {
    RouteTest::SetUp();
    // The double outlives the single test, so faults and records left by the previous one are
    // cleared first. Without this Exchanges() would not start at zero, and a standing fault would
    // break the next test.
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "attca"}}).ok());
    handle_ = MustNew({tpm::WithStore(store_), tpm::WithDisableDownload()});
    auto eks = handle_->GetEKs(base::Background());
    ASSERT_TRUE(eks.ok()) << eks.error().Message();
    // The identity expected in the AK certificate is that of the RSA endorsement key, so the first
    // RSA key found supplies the URI that the tests compare against.
    for (const auto& ek : *eks) {
      if (ek.Public().Type() == keys::KeyType::kRSA) {
        ekURI_ = ek.FingerprintURI()->String();
        break;
      }
    }
    // An empty URI here would make the later comparisons meaningless, so the test stops.
    ASSERT_FALSE(ekURI_.empty());
  }

  static std::string URL() { return suite_->Info()["attca"]["url"].get<std::string>(); }
  static std::string Root() { return suite_->Info()["attca"]["root"].get<std::string>(); }
  // Sets a named fault with a count of 0, which leaves it in force until clear_faults is sent.
  static void Fault(const std::string& name) {
    auto r = suite_->Control(
        {{"op", "fault"}, {"server", "attca"}, {"name", name}, {"value", true}, {"count", 0}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Counts the requests the CA has recorded since SetUp. A complete attestation adds two, so an
  // unchanged number proves that the stored certificate was used.
  static size_t Exchanges() {
    auto r = suite_->Control({{"op", "records"}, {"server", "attca"}, {"kind", "attca"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"].size() : 0;
  }

  // The extra options are applied after the defaults, so a second WithAttestationCA given by a
  // test replaces the first. The clock option captures the fixture, which means a manager must not
  // be used after its test has ended.
  std::shared_ptr<TPMKMS> Manager(std::vector<Option> extra = {}) {
    std::vector<Option> steps = {WithAttestationCA(URL(), Root(), false),
                                 WithClock([this] { return clock_.Now(); })};
    steps.insert(steps.end(), extra.begin(), extra.end());
    auto km = NewWithTPM(base::Background(), handle_, steps);
    EXPECT_TRUE(km.ok()) << km.error().Message();
    return km.ok() ? *km : nullptr;
  }

  static doubles::Suite* suite_;
  std::shared_ptr<tpm::TPM> handle_;
  std::string ekURI_;
  JumpClock clock_;
};
doubles::Suite* AttestationTest::suite_ = nullptr;

// The qualifying data of a TPMS_ATTEST: after the magic, the type and the
// qualified signer's name.
Bytes ExtraData(const Bytes& attest) {
  // Sizes in TPM structures are big-endian 16-bit numbers. Access goes through at(), so a
  // truncated structure throws instead of reading past the end.
  auto u16 = [&](size_t at) { return static_cast<size_t>(attest.at(at) << 8 | attest.at(at + 1)); };
  // Four bytes of magic and two of type put the size of the signer's name at offset 6 and the name
  // itself at 8. For a SHA-256 name of 34 bytes the size of the qualifying data is then at 42 and
  // the data starts at 44; for 0a0b that size is 2 and bytes 44 and 45 are returned.
  size_t signer = u16(6);
  size_t at = 8 + signer;
  size_t n = u16(at);
  return Bytes(attest.begin() + static_cast<long>(at + 2), attest.begin() + static_cast<long>(at + 2 + n));
}

TEST_P(AttestationTest, AKCertificateFetchedOnceAndRenewed) {
  // Follows one AK certificate through its life and reads the CA's log after each step: 2 requests
  // after the first attestation, still 2 while valid, 4 after the early renewal, 6 after the
  // expiry, and 6 again when renewal is off and two minutes remain.
  auto km = Manager();
  auto ak = km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto key = km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  keys::PublicKey akPub = StandardKey(ak->PublicKey);

  auto first = km->CreateAttestation({.Name = "tpmkms:name=k;attest-by=ak1"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(Exchanges(), 2u);  // attest and secret
  ASSERT_EQ(first->CertificateChain.size(), 2u);
  ASSERT_TRUE(first->Certificate);
  // The certificate in the answer belongs to the AK, whereas PublicKey in the answer is the
  // attested key's. The certification parameters link the two, since the AK signed them over the
  // key.
  EXPECT_TRUE(first->Certificate->PublicKey.Equal(akPub));
  EXPECT_EQ(first->PermanentIdentifier, ekURI_);
  EXPECT_TRUE(StandardKey(first->PublicKey).Equal(StandardKey(key->PublicKey)));
  ASSERT_TRUE(first->CertificationParameters);
  const apiv1::CertificationParameters& cp = *first->CertificationParameters;
  attest::CertificationParameters certification{cp.Public, cp.CreateData, cp.CreateAttestation,
                                                cp.CreateSignature};
  // The platform's AKs certify with SHA-1.
  const keys::Hash hash = Platform() ? keys::Hash::kSHA1 : keys::Hash::kSHA256;
  // The AK's public key and the matching hash are enough to verify the certification; nothing from
  // the TPM is needed.
  base::Error verified = certification.Verify({.Public = akPub, .Hash = hash});
  EXPECT_FALSE(verified) << verified.Message();
  // The stored leaf names the EK as a URI and as a permanent identifier;
  // the AK is found by the latter.
  auto byID = handle_->GetAKByPermanentIdentifier(base::Background(), ekURI_);
  ASSERT_TRUE(byID.ok()) << byID.error().Message();
  EXPECT_EQ((*byID)->Name(), "ak1");

  // Valid: nothing is asked of the CA, for the key or for the AK.
  auto second = km->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto forAK = km->CreateAttestation({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(forAK.ok()) << forAK.error().Message();
  EXPECT_EQ(Exchanges(), 2u);
  // An AK is not certified by another key, so its answer carries the certificate chain but no
  // certification parameters.
  EXPECT_FALSE(forAK->CertificationParameters);
  EXPECT_TRUE(StandardKey(forAK->PublicKey).Equal(akPub));
  EXPECT_TRUE(forAK->Certificate->Equal(*first->Certificate));

  // Past 40 % of the hour: renewed.
  const x509::Certificate leaf = *first->Certificate;
  base::Time notBefore = leaf.NotBefore.ToBase(), notAfter = leaf.NotAfter.ToBase();
  // 45 % of an hour is 27 minutes, past the 24 at which renewal starts. The jump is used up when
  // the stored chain is judged, so the certificate that replaces it is checked on real time; a
  // lasting jump would put the new one in its renewal window as well.
  clock_.JumpTo(notBefore + (notAfter - notBefore) * 45 / 100);
  auto renewed = km->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(Exchanges(), 4u);
  EXPECT_FALSE(renewed->Certificate->Equal(leaf));

  // A minute before NotAfter it counts as expired, whatever the renewal
  // setting.
  auto late = Manager({WithDisableIdentityEarlyRenewal()});
  // Thirty seconds before NotAfter lies inside the one-minute margin, so the certificate is
  // replaced although early renewal is off.
  clock_.JumpTo(renewed->Certificate->NotAfter.ToBase() - 30s);
  auto again = late->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Exchanges(), 6u);
  // Two minutes before NotAfter is outside the margin. With early renewal off the certificate
  // still counts as valid; a manager with the default settings would have renewed it here.
  clock_.JumpTo(again->Certificate->NotAfter.ToBase() - 2min);
  ASSERT_TRUE(late->CreateAttestation({.Name = "tpmkms:name=k"}).ok());
  EXPECT_EQ(Exchanges(), 6u);

  // Qualifying data: a fresh certification over exactly those bytes.
  auto qualified = km->CreateAttestation({.Name = "tpmkms:name=k;qualifying-data=0a0b"});
  ASSERT_TRUE(qualified.ok()) << qualified.error().Message();
  ASSERT_TRUE(qualified->CertificationParameters);
  EXPECT_EQ(ExtraData(qualified->CertificationParameters->CreateAttestation), (Bytes{0x0a, 0x0b}));
  // The certification kept since the key's creation cannot contain the caller's bytes, so the AK
  // must have signed a new one, which the check below verifies under the same public key.
  EXPECT_NE(qualified->CertificationParameters->CreateAttestation, cp.CreateAttestation);
  attest::CertificationParameters recertified{
      qualified->CertificationParameters->Public, qualified->CertificationParameters->CreateData,
      qualified->CertificationParameters->CreateAttestation,
      qualified->CertificationParameters->CreateSignature};
  verified = recertified.Verify({.Public = akPub, .Hash = hash});
  EXPECT_FALSE(verified) << verified.Message();

  // With a valid certificate the attestation CA's URL is never needed.
  auto noURL = NewWithTPM(base::Background(), handle_, {});
  ASSERT_TRUE(noURL.ok());
  EXPECT_TRUE((*noURL)->CreateAttestation({.Name = "tpmkms:name=k"}).ok());
}

// The attestation CA answers 503 from inside the early-renewal window on:
// there the stored chain, valid for a while yet, goes on attesting (the
// failure said in the answer) and each attestation tries again; once the
// chain has expired the failure is the attestation's.
TEST_P(AttestationTest, AnAttestationCAOutageInsideTheEarlyWindowKeepsTheStoredChain) {
  auto km = Manager();
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"}).ok());
  auto first = km->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->RenewalFailure);
  const x509::Certificate leaf = *first->Certificate;
  // Whatever path is requested, the CA now answers 503, and it keeps doing so through all the
  // cases until the fault is cleared.
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "attca"},
                             {"name", "path:*"},
                             {"value", {{"status", 503}, {"message", "Service Unavailable"}}},
                             {"count", 0}})
                  .ok());
  const base::Time notBefore = leaf.NotBefore.ToBase(), notAfter = leaf.NotAfter.ToBase();
  // For a one-hour certificate the cases lie at 27 minutes, 55 minutes, 59.5 minutes and 2 hours.
  // The third is before NotAfter but within the last minute, so it counts as expired already and
  // the stored chain no longer helps.
  struct Case {
    const char* when;
    base::Time at;
    bool keeps;  // the stored chain answers
  } cases[] = {
      {"just inside the window", notBefore + (notAfter - notBefore) * 45 / 100, true},
      {"late in the window", notAfter - 5min, true},
      {"past the expiry", notAfter - 30s, false},
      {"after NotAfter", notAfter + 1h, false},
  };
  size_t exchanges = Exchanges();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    clock_.JumpTo(c.at);
    auto got = km->CreateAttestation({.Name = "tpmkms:name=k;qualifying-data=0a0b"});
    // Every call asks the attestation CA again.
    EXPECT_GT(Exchanges(), exchanges);
    exchanges = Exchanges();
    if (c.keeps) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(got->Certificate->Equal(leaf));
      // The call succeeds, yet the failed renewal is reported alongside the answer, so a caller
      // can notice the outage before the chain runs out.
      ASSERT_TRUE(got->RenewalFailure);
      EXPECT_NE(got->RenewalFailure.Message().find("failed performing AK attestation: "),
                std::string::npos)
          << got->RenewalFailure.Message();
      EXPECT_NE(got->RenewalFailure.Message().find("503"), std::string::npos)
          << got->RenewalFailure.Message();
      // The qualifying data calls for a new certification, which shows that the AK goes on signing
      // while its certificate cannot be renewed.
      ASSERT_TRUE(got->CertificationParameters);
      EXPECT_EQ(ExtraData(got->CertificationParameters->CreateAttestation), (Bytes{0x0a, 0x0b}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with("failed performing AK attestation: "))
          << got.error().Message();
    }
  }
  // Back: the next attestation in the window renews.
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
  // Half of the hour is 30 minutes: inside the window, and well before the expiry. Replacing the
  // certificate here is therefore an early renewal and not a forced one.
  clock_.JumpTo(notBefore + (notAfter - notBefore) / 2);
  auto renewed = km->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_FALSE(renewed->RenewalFailure);
  EXPECT_FALSE(renewed->Certificate->Equal(leaf));
}

// The order of the steps matters. No chain may be stored for ak1 until the insecure manager near
// the end succeeds, because a valid stored chain would let the earlier calls succeed without
// reaching the failure they test.
TEST_P(AttestationTest, Failures) {
  auto km = Manager();
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=plain"}).ok());

  // A success is turned into the text "<ok>", so an unexpected one shows up as a plain mismatch in
  // the comparison.
  auto message = [](const base::Result<apiv1::CreateAttestationResponse>& r) {
    return r.ok() ? std::string("<ok>") : r.error().Message();
  };
  EXPECT_EQ(message(km->CreateAttestation({})), "createAttestationRequest 'name' cannot be empty");
  // This key was created without attest-by, so there is no AK that could vouch for it.
  EXPECT_EQ(message(km->CreateAttestation({.Name = "tpmkms:name=plain"})),
            "key \"plain\" was not attested");
  auto missing = km->CreateAttestation({.Name = "tpmkms:name=nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), apiv1::ErrNotFound));

  // Another device's identifier fails before any AK is read.
  auto elsewhere = Manager({WithPermanentIdentifier("urn:ek:sha256:AAAA")});
  // The key named does not exist either. Getting the identifier error instead of "not found"
  // proves which check runs first.
  EXPECT_EQ(message(elsewhere->CreateAttestation({.Name = "tpmkms:name=nope"})),
            "the provided permanent identifier \"urn:ek:sha256:AAAA\" does not match the EK URL \"" +
                ekURI_ + "\"");
  auto same = Manager({WithPermanentIdentifier(ekURI_)});

  // No URL and no certificate yet.
  auto noURL = NewWithTPM(base::Background(), handle_, {});
  ASSERT_TRUE(noURL.ok());
  EXPECT_EQ(message((*noURL)->CreateAttestation({.Name = "tpmkms:name=k"})),
            "failed creating attestor client: failed creating attestation client: attestation CA "
            "base URL must not be empty");

  // A client of the request's is used instead of the CA.
  class Failing final : public apiv1::AttestationClient {
   public:
    base::Result<std::vector<x509::Certificate>> Attest(const base::Context&) override {
      return base::New("refused");
    }
  };
  EXPECT_EQ(message(km->CreateAttestation(
                {.Name = "tpmkms:name=k", .AttestationClient = std::make_shared<Failing>()})),
            "failed performing AK attestation: refused");
  // None of the failures so far got as far as the CA.
  EXPECT_EQ(Exchanges(), 0u);

  // A chain without the EK URI is refused and not stored.
  Fault("no_ek_uri");
  // The CA completes its exchange, hence the two requests counted below, and the chain is judged
  // afterwards against the EK's URI. It must be refused before it is stored, or later attestations
  // would start from a chain without a valid identity.
  EXPECT_EQ(message(km->CreateAttestation({.Name = "tpmkms:name=k"})),
            "AK certificate (chain) not valid for EK \"" + ekURI_ +
                "\": AK certificate does not contain valid identity");
  EXPECT_EQ(Exchanges(), 2u);
  auto stored = km->LoadCertificateChain({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().Message(),
            "failed getting certificate chain for \"ak1\": no certificate chain stored");

  // Trusting the system's roots only: the TLS handshake fails.
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
  // This option comes after the default one and replaces it, dropping the root file of the double.
  // The system's roots do not include that CA.
  auto untrusted = Manager({WithAttestationCA(URL(), "", false)});
  auto refused = untrusted->CreateAttestation({.Name = "tpmkms:name=k"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("failed performing AK attestation: "))
      << refused.error().Message();
  // Only a development build may skip the check.
  {
    // Pretends to be a release build until the end of the block. The refusal comes when the
    // manager is created, before any connection is tried.
    buildinfo::testing::ScopedVersion release("1.4.2");
    auto km = NewWithTPM(base::Background(), handle_, {WithAttestationCA(URL(), "", true)});
    ASSERT_FALSE(km.ok());
    EXPECT_TRUE(km.error().Message().starts_with("attestation-ca-insecure is not accepted: "))
        << km.error().Message();
  }
  {
    // With the development version the same option is accepted and the exchange succeeds, which
    // stores the first chain for ak1.
    buildinfo::testing::ScopedVersion dev(buildinfo::kDevVersion);
    auto insecure = Manager({WithAttestationCA(URL(), "", true)});
    auto accepted = insecure->CreateAttestation({.Name = "tpmkms:name=k"});
    EXPECT_TRUE(accepted.ok()) << accepted.error().Message();
  }
  // The manager with the matching identifier is the counterpart to the mismatch tested above:
  // giving the device's own EK URI does not stand in the way.
  EXPECT_TRUE(same->CreateAttestation({.Name = "tpmkms:name=ak1;ak=true"}).ok());
}

// The request's client serves instead of the configured attestation CA,
// which need not be set then.
TEST_P(AttestationTest, ClientOfTheRequest) {
  auto noURL = NewWithTPM(base::Background(), handle_, {});
  ASSERT_TRUE(noURL.ok());
  auto km = *noURL;
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"}).ok());
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"}).ok());

  class CAClient final : public apiv1::AttestationClient {
   public:
    CAClient(std::shared_ptr<tpm::TPM> t, std::shared_ptr<attestation::Client> c)
        : t_(std::move(t)), c_(std::move(c)) {}
    // Runs the same exchange as the manager would, but from the caller's side: it reads the EKs
    // and the AK from the TPM and hands them to its own CA client. The calls are counted so the
    // test can tell whether the manager used this client.
    base::Result<std::vector<x509::Certificate>> Attest(const base::Context& ctx) override {
      ++calls;
      KLEV_ASSIGN_OR_RETURN(auto eks, t_->GetEKs(ctx));
      auto ak = t_->GetAK(ctx, "ak1");
      if (!ak.ok()) return ak.error();
      // Starts from the first EK and moves to an RSA one if there is any. The pointer refers into
      // eks, which stays alive until the function returns.
      const tpm::EK* rsa = &eks.front();
      for (const auto& ek : eks)
        if (ek.Public().Type() == keys::KeyType::kRSA) rsa = &ek;
      KLEV_ASSIGN_OR_RETURN(auto chain, c_->Attest(ctx, *t_, *rsa, **ak));
      return toX509Chain(chain);
    }
    int calls = 0;

   private:
    std::shared_ptr<tpm::TPM> t_;
    std::shared_ptr<attestation::Client> c_;
  };
  auto c = attestation::NewClient(URL(), {attestation::WithRootsFile(Root())});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto client = std::make_shared<CAClient>(handle_, *c);
  auto resp = km->CreateAttestation({.Name = "tpmkms:name=k", .AttestationClient = client});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(client->calls, 1);
  EXPECT_EQ(Exchanges(), 2u);
  // Stored with the AK: the next call does not ask the client.
  ASSERT_TRUE(km->CreateAttestation({.Name = "tpmkms:name=k", .AttestationClient = client}).ok());
  EXPECT_EQ(client->calls, 1);
}

TEST_P(AttestationTest, CertificatesInTheKeyStore) {
  auto km = Manager();
  auto key = km->CreateKey({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto ak = km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  TestCA ca("Store CA");
  auto now = std::chrono::system_clock::now();
  x509::Certificate leaf = ca.Issue(StandardKey(key->PublicKey), 5, now - 1h, now + 1h);
  x509::Certificate akLeaf = ca.Issue(StandardKey(ak->PublicKey), 6, now - 1h, now + 1h);
  x509::Certificate foreign = ca.Issue(SoftwareKey(), 7, now - 1h, now + 1h);

  // The leaf's public key is compared with the key's before anything is stored, so a certificate
  // for another key cannot be attached to this one.
  base::Error mismatch =
      km->StoreCertificateChain({.Name = "tpmkms:name=k", .CertificateChain = {foreign}});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch.Message(), "failed storing certificate for key \"k\": public key does not "
                                "match the leaf certificate public key");
  ASSERT_FALSE(km->StoreCertificateChain(
      {.Name = "tpmkms:name=k", .CertificateChain = {leaf, ca.Intermediate()}}));
  // A single certificate is stored for the AK and a chain for the ordinary key, to cover both
  // forms and both kinds of key.
  ASSERT_FALSE(km->StoreCertificate({.Name = "tpmkms:name=ak1;ak=true", .Certificate = akLeaf}));
  auto chain = km->LoadCertificateChain({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_TRUE((*chain)[0].Equal(leaf));
  EXPECT_TRUE((*chain)[1].Equal(ca.Intermediate()));
  auto akCert = km->LoadCertificate({.Name = "tpmkms:name=ak1;ak=true"});
  ASSERT_TRUE(akCert.ok()) << akCert.error().Message();
  EXPECT_TRUE(akCert->Equal(akLeaf));

  ASSERT_FALSE(km->DeleteCertificate({.Name = "tpmkms:name=k"}));
  auto gone = km->LoadCertificate({.Name = "tpmkms:name=k"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(),
            "failed getting certificate chain for \"k\": no certificate chain stored");
  EXPECT_TRUE(km->GetPublicKey({.Name = "tpmkms:name=k"}).ok());  // the key stays

  // The calls run while the table is being built, and the loop then only compares their errors.
  // With an empty request both the name and the certificate are missing; the message about the
  // name shows that it is checked first.
  struct Case {
    std::string what;
    base::Error err;
    std::string want;
  } cases[] = {
      {"load", km->LoadCertificate({}).error(), "loadCertificateRequest 'name' cannot be empty"},
      {"load chain", km->LoadCertificateChain({}).error(),
       "loadCertificateChainRequest 'name' cannot be empty"},
      {"store", km->StoreCertificate({.Name = "k"}), "storeCertificateRequest 'certificate' cannot be empty"},
      {"store name", km->StoreCertificate({}), "storeCertificateRequest 'name' cannot be empty"},
      {"store chain", km->StoreCertificateChain({.Name = "k"}),
       "storeCertificateChainRequest 'certificateChain' cannot be empty"},
      {"delete", km->DeleteCertificate({}), "deleteCertificateRequest 'name' cannot be empty"},
      {"search nil", km->SearchCertificates(nullptr).error(), "searchCertificatesRequest cannot be nil"},
      {"search", km->SearchCertificates({.Name = "tpmkms:"}).error(), "not implemented"},
      {"cleanup nil", km->CleanupCredentials(nullptr), "cleanupCredentialsRequest cannot be nil"},
      {"cleanup", km->CleanupCredentials({.Name = "tpmkms:issuer=x"}), "not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.want);
  }
  // Callers decide on the kind of error and not on its text, so the kinds are checked separately.
  EXPECT_TRUE(base::Is(km->CleanupCredentials({.Name = "tpmkms:issuer=x"}), apiv1::ErrNotImplemented));
  EXPECT_TRUE(base::Is(km->LoadCertificate({.Name = "tpmkms:name=none"}).error(), apiv1::ErrNotFound));
}

// An attestation CA that holds its answer: the request's context ends the
// exchange, and the call with it, at once.
TEST_P(AttestationTest, TheRequestsContextEndsAHeldExchange) {
  auto km = Manager();
  ASSERT_TRUE(km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"}).ok());
  // The CA holds each answer for 20 seconds. Cancellation comes after 1 second and the limit is 5,
  // which leaves room for a slow machine and still rules out that the call waited for the answer.
  auto held = suite_->Control({{"op", "fault"},
                               {"server", "attca"},
                               {"name", "path:*"},
                               {"value", {{"delay", 20}}},
                               {"count", 0}});
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = km->CreateAttestation({.Name = "tpmkms:name=ak1;ak=true", .Context = ctx});
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos)
      << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Routes, AttestationTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         tpm::testing::RouteName);

// Windows mode: certificates go to the certificate stores in the test's
// folder, linked to the key's container in the Platform Crypto Provider.
class WindowsModeTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The certificate stores and the provider are the platform's; on the
    // socket route the platform is pointed at the same software TPM.
    if (!Platform())
      env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    // Registered before the manager is created, as the manager is set up with certificate stores
    // in the next step.
    capi::Register();
    auto km = NewWithTPM(base::Background(), tpm_,
                         {WithWindowsCertificateStore("", ""), WithWindowsIntermediateStore("", "")});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    km_ = *km;
    // Without this mode certificates would go to the TPM key records, and the tests below would
    // look in the wrong place.
    ASSERT_TRUE(km_->windowsMode());
  }
  void TearDown() override {
    // The manager is released before the base class takes its environment down.
    km_.reset();
    RouteTest::TearDown();
  }

  // Creates a key and returns its public half for a certificate; on failure the key is empty and
  // the test is marked as failed.
  keys::PublicKey Create(const std::string& name) {
    auto k = km_->CreateKey({.Name = name});
    EXPECT_TRUE(k.ok()) << k.error().Message();
    return k.ok() ? StandardKey(k->PublicKey) : keys::PublicKey();
  }
  // Certificate serial -> key container, for one store.
  std::map<std::string, std::string> Stored(const std::string& name) {
    // The map is keyed by the serial in hex, so 0x1001 appears as "1001". Two certificates with
    // the same serial would fall together, hence the distinct serials in the tests. The value
    // shows which container a certificate is linked to, such as "app-k" for the key k.
    std::map<std::string, std::string> out;
    auto r = km_->SearchCertificates({.Name = name});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) {
      for (const auto& c : r->Results) out[c.Certificate->SerialNumber->Hex()] = c.KeyName;
    }
    return out;
  }

  std::shared_ptr<TPMKMS> km_;
};

TEST_P(WindowsModeTest, ChainsLinkedToProviderContainers) {
  keys::PublicKey pub = Create("tpmkms:name=k");
  TestCA ca("Windows Test CA");
  auto now = std::chrono::system_clock::now();
  x509::Certificate leaf = ca.Issue(pub, 0x1001, now - 1h, now + 1h);
  base::Error stored = km_->StoreCertificateChain(
      {.Name = "tpmkms:name=k", .CertificateChain = {leaf, ca.Intermediate()}});
  ASSERT_FALSE(stored) << stored.Message();
  // Nothing went to the key's record.
  auto record = tpm_->GetKey(base::Background(), "k");
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE((*record)->CertificateChain().empty());
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(Stored("tpmkms:"), (M{{"1001", "app-k"}}));
  // The chain is split on storing: the leaf goes to the default store with its link to the key,
  // and the issuer to the CA store.
  EXPECT_EQ(Stored("tpmkms:store=CA").size(), 1u);

  // Found again by the key's identifier, with its issuer.
  auto chain = km_->LoadCertificateChain({.Name = "tpmkms:name=k"});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // Loading puts the two parts together again from the separate stores, leaf first.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_TRUE((*chain)[0].Equal(leaf));
  EXPECT_TRUE((*chain)[1].Equal(ca.Intermediate()));
  auto one = km_->LoadCertificate({.Name = "k"});
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_TRUE(one->Equal(leaf));

  // A machine key's certificate goes to the machine store.
  keys::PublicKey machinePub = Create("tpmkms:name=m;key-scope=machine");
  x509::Certificate machineLeaf = ca.Issue(machinePub, 0x1002, now - 1h, now + 1h);
  stored = km_->StoreCertificate(
      {.Name = "tpmkms:name=m;key-scope=machine;store-location=machine", .Certificate = machineLeaf});
  ASSERT_FALSE(stored) << stored.Message();
  EXPECT_EQ(Stored("tpmkms:store-location=machine"), (M{{"1002", "app-m"}}));
  // The user's store still holds just the first leaf, so the two locations are kept apart.
  EXPECT_EQ(Stored("tpmkms:").size(), 1u);

  // Deleted by serial and issuer with its key; a key-id in the name is not
  // used then.
  ASSERT_FALSE(km_->DeleteCertificate(
      {.Name = "tpmkms:name=k;serial=0x1001;issuer=Windows+Test+CA;key-id=00;delete-key=true"}));
  EXPECT_TRUE(Stored("tpmkms:").empty());
  if (Platform()) {
    EXPECT_FALSE(ProviderHasKey("app-k", false));
  }
  // By the name's key: its identifier finds the certificate.
  ASSERT_FALSE(km_->DeleteCertificate({.Name = "tpmkms:name=m;key-scope=machine;store-location=machine"}));
  EXPECT_TRUE(Stored("tpmkms:store-location=machine").empty());
  // A store and its location say where to look but not which certificate is meant, so the request
  // is refused instead of picking one.
  EXPECT_EQ(km_->DeleteCertificate({.Name = "tpmkms:store=My;store-location=user"}).Message(),
            "at least one of \"serial\", \"key-id\", \"sha1\" or \"name\" is expected to be set");
}

// Each key stands for one case: old has just an expired certificate, renewed an expired and a
// valid one, current a valid one, orphan an expired one without a TPM record, and foreign an
// expired one from another issuer. The cleanup may remove certificates of the named issuer that
// have expired, and a key only when no valid certificate still uses it.
TEST_P(WindowsModeTest, CleanupKeepsKeysInUse) {
  TestCA ca("Cleanup CA");
  TestCA other("Other CA");
  auto now = std::chrono::system_clock::now();
  keys::PublicKey old = Create("tpmkms:name=old");
  keys::PublicKey renewed = Create("tpmkms:name=renewed");
  keys::PublicKey current = Create("tpmkms:name=current");
  keys::PublicKey orphan = Create("tpmkms:name=orphan");
  keys::PublicKey foreign = Create("tpmkms:name=foreign");
  // An ASSERT inside the lambda leaves the lambda only; the test is marked as failed but goes on.
  auto store = [&](const std::string& key, const x509::Certificate& c) {
    ASSERT_FALSE(km_->StoreCertificate({.Name = "tpmkms:name=" + key, .Certificate = c}));
  };
  store("old", ca.Issue(old, 0x21, now - 48h, now - 24h));
  store("renewed", ca.Issue(renewed, 0x22, now - 48h, now - 24h));
  // The second certificate is for the same key and container as the expired one above. Deleting
  // the key along with serial 22 would leave this valid certificate without its private key.
  store("renewed", ca.Issue(renewed, 0x23, now - 1h, now + 24h));
  store("current", ca.Issue(current, 0x24, now - 1h, now + 24h));
  store("orphan", ca.Issue(orphan, 0x25, now - 48h, now - 24h));
  store("foreign", other.Issue(foreign, 0x26, now - 48h, now - 24h));
  // The orphan's TPM record is gone: its certificate goes with the key it
  // is linked to.
  ASSERT_FALSE(km_->DeleteKey({.Name = "tpmkms:name=orphan"}));

  // The issuer is what limits the cleanup to one CA's certificates, so a request without it is
  // refused.
  EXPECT_EQ(km_->CleanupCredentials({.Name = "tpmkms:delete-key=true"}).Message(),
            "\"issuer\" is required");
  base::Error err =
      km_->CleanupCredentials({.Name = "tpmkms:issuer=Cleanup+CA;delete-key=true"});
  EXPECT_FALSE(err) << err.Message();
  using M = std::map<std::string, std::string>;
  // Serials 21, 22 and 25 are gone. Serial 26 has expired too, but its issuer is "Other CA", so
  // both the certificate and its key remain.
  EXPECT_EQ(Stored("tpmkms:"), (M{{"23", "app-renewed"}, {"24", "app-current"}, {"26", "app-foreign"}}));
  // The key went with its last certificate, whereas the three keys checked below are still there.
  EXPECT_TRUE(base::Is(km_->GetPublicKey({.Name = "tpmkms:name=old"}).error(), apiv1::ErrNotFound));
  EXPECT_TRUE(km_->GetPublicKey({.Name = "tpmkms:name=renewed"}).ok());
  EXPECT_TRUE(km_->GetPublicKey({.Name = "tpmkms:name=current"}).ok());
  EXPECT_TRUE(km_->GetPublicKey({.Name = "tpmkms:name=foreign"}).ok());
  // Nothing expired is left: a second run does nothing.
  EXPECT_FALSE(km_->CleanupCredentials({.Name = "tpmkms:issuer=Cleanup+CA;delete-key=true"}));
  EXPECT_EQ(Stored("tpmkms:").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Routes, WindowsModeTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         tpm::testing::RouteName);

}  // namespace
}  // namespace attestation_test
}  // namespace klev::tpmkms
