// KlevAttester over a key manager of the tests that attests its key, and
// over the program's own "yubikey" type, which cannot be opened.
#include "pkg/attester/klev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/kms/kms.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/kms/yubikey/yubikey.h"
#include "crypto/x509/testing.h"
#include "internal/testenv/paths.h"

namespace klev::attester {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using x509::testing::Key;

// The template is passed as its own parent, so issuer and subject are the same, and key both signs
// the certificate and is the key it certifies.
x509::Certificate SelfSigned(const std::string& cn, keys::PrivateKey& key) {
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(1);
  t.Subject.CommonName = cn;
  t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  return *x509::ParseCertificate(*x509::CreateCertificate(t, t, key.Public(), key));
}

// A key manager holding one key that it attests, as a hardware token would.
struct TokenState {
  // A P-256 key: the signature algorithm (-7) that the attestation test expects follows from this
  // choice.
  std::shared_ptr<keys::PrivateKey> key = Key("p256");
  std::string serial = "serial-123";
  bool with_certificate = true;
  base::Error attest_error;
  // Counts successful attestations only: CreateAttestation returns attest_error before it reaches
  // the increment.
  std::atomic<int> attestations{0};
  // Atomic, as are the flags below, because the close-during-attest test reads them in one thread
  // while another writes them.
  std::atomic<int> closes{0};
  // An attestation waits (5 s at most) until the key manager is closed.
  std::atomic<bool> hold_until_closed{false};
  std::atomic<bool> held{false};
  std::mutex mu;
  std::vector<std::string> names;  // of the attestation and signer requests; guarded by mu
  void Named(const std::string& name) {
    std::lock_guard lock(mu);
    names.push_back(name);
  }
};

// Implementing apiv1::Attester beside KeyManager is what sets this manager apart from the softkms
// one in KeyManagerThatDoesNotAttest. All it knows sits in the shared TokenState, so a test can
// change the token's behaviour between calls and still read the counters after the manager is
// closed or destroyed.
class AttestingKMS final : public apiv1::KeyManager, public apiv1::Attester {
 public:
  explicit AttestingKMS(std::shared_ptr<TokenState> s) : s_(std::move(s)) {}
  base::Error Close() override {
    ++s_->closes;
    return nullptr;
  }
  // The attester works on the key the token already holds; a path that asked for a new key would
  // get this error.
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest&) override {
    return apiv1::NotImplemented();
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    s_->Named(req.SigningKey);
    return std::shared_ptr<keys::Signer>(s_->key);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest&) override {
    return apiv1::PublicKey(s_->key->Public());
  }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override {
    s_->Named(req.Name);
    // Raising held tells the test that the call is now inside the key manager. The loop then polls
    // closes, 500 rounds of 10 ms, so a Close that never comes delays the test by about 5 s
    // instead of hanging it.
    if (s_->hold_until_closed) {
      s_->held = true;
      for (int i = 0; s_->closes == 0 && i < 500; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s_->attest_error) return s_->attest_error;
    ++s_->attestations;
    apiv1::CreateAttestationResponse r;
    // The leaf carries the token's key, while the chain holds one unrelated self-signed P-384
    // certificate; together they make the two x5c entries that AttestRecordsEndpointSigners
    // expects.
    if (s_->with_certificate) {
      r.Certificate = SelfSigned("slot", *s_->key);
      r.CertificateChain = {SelfSigned("intermediate", *Key("p384"))};
    }
    r.PublicKey = s_->key->Public();
    r.PermanentIdentifier = s_->serial;
    return r;
  }

 private:
  std::shared_ptr<TokenState> s_;
};

std::shared_ptr<TokenState> RegisterToken() {
  kms::RegisterKeyManagers();  // before ours, so that ours stays
  // The factory captures this pointer, so every manager opened until the next registration shares
  // one state, while each test that calls RegisterToken starts from fresh counters.
  auto state = std::make_shared<TokenState>();
  apiv1::Register(apiv1::kYubiKey, [state](const base::Context&, const apiv1::Options&)
                                       -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    return std::shared_ptr<apiv1::KeyManager>(std::make_shared<AttestingKMS>(state));
  });
  return state;
}

const char* kURI = "yubikey:slot-id=9a?serial=123";

TEST(KlevAttesterTest, TheProgramsYubiKeyTypeCannotBeOpened) {
  kms::RegisterKeyManagers();
  // Registration outlives a test, so the type is registered again here in case a test run earlier
  // left its own factory under the same name.
  yubikey::Register();
  auto a = New(kURI);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().Message(), HasSubstr("is built without YubiKey support"));
  EXPECT_THAT(a.error().Message(), StartsWith("unsupported kms type 'yubikey'"));
}

// softkms opens but has no Attester side, so the refusal tested here comes from the interface
// check and not from opening the key manager.
TEST(KlevAttesterTest, KeyManagerThatDoesNotAttest) {
  kms::RegisterKeyManagers();
  apiv1::Register(apiv1::kYubiKey, [](const base::Context& ctx, const apiv1::Options& o)
                                       -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    KLEV_ASSIGN_OR_RETURN(auto km, softkms::New(ctx, o));
    return std::shared_ptr<apiv1::KeyManager>(km);
  });
  EXPECT_EQ(New(kURI).error().Message(),
            std::string(kURI) + " does not implement the Attester interface");
}

TEST(KlevAttesterTest, ConstructionAttestsUnlessSkipped) {
  auto state = RegisterToken();
  auto made = New(kURI);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->PermanentIdentifier(), "serial-123");
  EXPECT_EQ((*made)->URI(), kURI);
  EXPECT_EQ(state->attestations, 1);
  // Two requests, one for the signer and one for the attestation, each carrying the whole URI.
  EXPECT_EQ(state->names, (std::vector<std::string>{kURI, kURI}));  // the URI names the key
  EXPECT_TRUE((*made)->Public().Equal(state->key->Public()));
  ASSERT_FALSE((*made)->Close());
  EXPECT_EQ(state->closes, 1);

  // The counters run on from the first attester: attestations still being 1 below shows that this
  // construction made none.
  auto skipped = New(kURI, {WithSkipAttestation()});
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ((*skipped)->PermanentIdentifier(), "");
  EXPECT_EQ(state->attestations, 1);
  auto* device = dynamic_cast<EndpointAttester*>(skipped->get());
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(device->Attest({'k'}, {}).ok());
  EXPECT_EQ((*skipped)->PermanentIdentifier(), "serial-123");
  state->serial = "other";  // the first identifier stays
  ASSERT_TRUE(device->Attest({'k'}, {}).ok());
  EXPECT_EQ((*skipped)->PermanentIdentifier(), "serial-123");

  // A failed attestation ends the construction and closes the key manager.
  int closes = state->closes;
  state->attest_error = base::New("token removed");
  auto failed = New(kURI);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to get an attestation: token removed");
  EXPECT_EQ(state->closes, closes + 1);
}

TEST(KlevAttesterTest, AttestRecordsEndpointSigners) {
  auto state = RegisterToken();
  auto made = New(kURI);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto* a = dynamic_cast<EndpointAttester*>(made->get());
  ASSERT_NE(a, nullptr);

  // Without an endpoint id nothing is recorded.
  auto obj = a->Attest({'a', 'u', 't', 'h'}, {options::WithEndpointKind(corvane::DEVICE)});
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  // The object is unpadded base64url text, so the padding sign and the two characters peculiar to
  // plain base64 must be absent.
  EXPECT_EQ(obj->find_first_of("=+/"), std::string::npos);
  {
    // cbor2 reads the "klev" object: the slot's certificate, then its chain,
    // and a P-256 signature over the key authorization.
    x509::testing::TempDir dir;
    auto file = dir.Write("obj", *obj);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, state->key->Public().get());
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied into a
    // string before BIO_free releases it.
    long len = BIO_get_mem_data(bio, &data);
    auto key = dir.Write("key.pem", std::string(data, static_cast<size_t>(len)));
    BIO_free(bio);
    auto signed_data = dir.Write("data", std::string("auth"));
    auto r = x509::testing::RunCommand(
        (std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/pkg/attester/read_attestation.py ") +
        file.string() + " " + key.string() + " " + signed_data.string());
    ASSERT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["fmt"], "klev");
    // -7 is the COSE number of ES256, ECDSA with SHA-256, which fits the token's P-256 key.
    EXPECT_EQ(j["alg"], -7);
    ASSERT_EQ(j["x5c"].size(), 2u);
    EXPECT_TRUE(j["verified"]);
  }
  EXPECT_EQ(a->GetEndpointSigner("").signer, nullptr);
  EndpointSigner unknown = a->GetEndpointSigner("ep-unknown");
  EXPECT_EQ(unknown.signer, nullptr);
  EXPECT_EQ(unknown.key_name, "");

  ASSERT_TRUE(a->Attest({'a'}, {options::WithEndpointID("ep-1")}).ok());
  EndpointSigner s = a->GetEndpointSigner("ep-1");
  ASSERT_NE(s.signer, nullptr);
  EXPECT_EQ(s.key_name, kURI);
  EXPECT_TRUE(s.signer->Public().Equal(state->key->Public()));

  EXPECT_EQ(a->StableEndpointKeyName("wifi", "ep-1"), "wifi");
  auto resumed = a->ResumeEndpointCredential(base::Background(), "ep-1", "wifi",
                                             state->key->Public());
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error(), ErrNoResumableEndpointKey);  // the sentinel itself
  EXPECT_EQ(resumed.error().Message(), "no resumable endpoint key");

  state->attest_error = base::New("busy");
  EXPECT_EQ(a->Attest({'a'}, {}).error().Message(), "failed to attest: busy");
}

// The SANs and endpoint options are given on purpose: the request must come out with none of them,
// in its name lists as well as its extensions.
TEST(KlevAttesterTest, RequestsCarryTheCommonNameOnly) {
  auto state = RegisterToken();
  auto made = New(kURI);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto csr = (*made)->CreateCertificateRequest(
      "device-1", {"a.example", "10.0.0.1"},
      {options::WithEndpointKind(corvane::DEVICE), options::WithEndpointID("ep-1")});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  EXPECT_EQ(csr->Subject.CommonName, "device-1");
  EXPECT_TRUE(csr->DNSNames.empty());
  EXPECT_TRUE(csr->IPAddresses.empty());
  for (const auto& e : csr->Extensions)
    EXPECT_NE(e.Id, (x509::ObjectIdentifier{1, 3, 6, 1, 4, 1, 37476, 9000, 64, 3}));
  // CheckSignature returns an error value, so false means that the request verifies under its own
  // key.
  EXPECT_FALSE(csr->CheckSignature());
}

// A stop closes the attester while a signing pass is inside the key
// manager's attestation: the pass goes on with the key manager it took,
// which stays alive until it returns, and a call after the stop finds the
// attester closed.
TEST(KlevAttesterTest, CloseDuringAttestLeavesTheCallItsKeyManager) {
  auto state = RegisterToken();
  auto made = New(kURI, {WithSkipAttestation()});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto* a = dynamic_cast<EndpointAttester*>(made->get());
  ASSERT_NE(a, nullptr);
  // Construction made no attestation, so the first one to meet this flag is the one the thread
  // starts.
  state->hold_until_closed = true;
  // Starts as an error, so that a pass that never stored its result would fail the check below. It
  // is read only after join, which orders the thread's write before the read.
  base::Result<std::string> during = base::New("not run");
  std::thread pass([&] { during = a->Attest({'k'}, {options::WithEndpointID("ep-1")}); });
  while (!state->held) std::this_thread::yield();
  // This Close raises closes, which is what lets the held attestation continue while its manager
  // is already closed.
  EXPECT_FALSE((*made)->Close());
  pass.join();
  EXPECT_TRUE(during.ok()) << during.error().Message();
  EXPECT_EQ(state->closes, 1);
  EXPECT_EQ(a->Attest({'k'}, {}).error().Message(), "failed to attest: attester is closed");
}

}  // namespace
}  // namespace klev::attester
