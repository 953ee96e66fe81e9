/*
 * Drives the TPM attester from construction through orders, signing, resumption, repair and
 * cleanup. The fixture tests share one software TPM and one attestation CA double, while each test
 * gets its own storage directory, platform environment and log buffer. The usual path is Make,
 * which attests the AK unless told to skip, then Attest, which mints or reuses a key chosen by its
 * options, then the signer, request or cleanup under test. The later tests hand the attester or
 * its certificate renewer an in-memory key manager, which lets them inject errors, hold an
 * exchange open or call Close in the middle of an order. Key names, error texts and log messages
 * are checked literally, so a change of wording there shows up here.
 */
#include "pkg/attester/tpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ek.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/kms/softwarekey.h"
#include "crypto/tpm/routes_testing.h"
#include "slog/json_handler.h"
#include "slog/writer.h"
#include "testing/cpp/doubles.h"
#include "crypto/x509/testing.h"
#include <openssl/evp.h>

namespace klev::attester {
namespace {

using ::testing::HasSubstr;

// One software TPM, reached through the platform's key provider as the
// agent reaches it, and the attestation CA double, per test binary.
class TPMAttesterTest : public ::testing::Test {
 protected:
  // The static pointers take ownership through release(), and TearDownTestSuite deletes them. Both
  // backends have to exist before the first SetUp, which dereferences swtpm_ and sends a control
  // message to suite_.
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    auto suite = doubles::Suite::Start({.only = {"attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite).release();
  }
  // Runs in the reverse order of the start. The pointers are set back to null so that a later
  // SetUpTestSuite begins from the same state.
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
    delete swtpm_;
    swtpm_ = nullptr;
  }

  void SetUp() override {
    // The TPM and its directory outlive the single test, so a counter gives each test a directory
    // of its own: t0, t1 and so on. Key records of one test are therefore not found by the next.
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    // The CA double is shared, and the approval back-off test turns approval on, so the setting is
    // put back before each test. Injected faults are not reset here; the tests that inject them
    // also clear them.
    ASSERT_TRUE(suite_->Control({{"op", "attca_settings"}, {"require_approval", false}}).ok());
    logs_ = std::make_shared<slog::BufferWriter>();
    logger_ = slog::Logger(slog::NewJSONHandler(logs_));
  }
  void TearDown() override { env_.reset(); }

  // Attesters built within one test get the same storage directory and so see each other's key
  // records. The tests that stand for a later run of the agent depend on that.
  std::string AttesterURI() const {
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {(dir_ / "tpm").string()}}};
    return uri::New("kms", v).String();
  }

  // A function that returns a value cannot use ASSERT, so a failed construction is recorded with
  // EXPECT and gives null. Callers check the pointer before they use it. Without skip the
  // construction already talks to the attestation CA.
  std::shared_ptr<TPMAttester> Make(TPMAttesterSettings settings = {}, bool skip = false) {
    auto a = newTPMAttesterWithSettings(logger_, AttesterURI(), skip, std::move(settings));
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }

  // The log records, one JSON object each.
  std::vector<nlohmann::json> Logs(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::string all = logs_->String();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      // A last line without a newline runs to the end of the buffer; the step to end + 1 then
      // passes the size and ends the loop.
      if (end == std::string::npos) end = all.size();
      // The false turns off exceptions: a line that is not JSON becomes a discarded value, which
      // is_object() rejects.
      auto j = nlohmann::json::parse(all.substr(at, end - at), nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
      at = end + 1;
    }
    return out;
  }

  // The AK is not in this list: after a cleanup the list is empty while GetAK still finds the AK.
  // The names are sorted, so tests may compare them by position.
  std::vector<std::string> KeyNames(TPMAttester& a) {
    std::vector<std::string> names;
    auto keys = a.tpmHandle()->ListKeys(base::Background());
    EXPECT_TRUE(keys.ok()) << keys.error().Message();
    if (keys.ok())
      for (const auto& k : *keys) names.push_back(k->Name());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Owned by the suite, not by a test: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static tpmtest::Swtpm* swtpm_;
  static doubles::Suite* suite_;
  std::filesystem::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<slog::BufferWriter> logs_;
  slog::Logger logger_;
};
tpmtest::Swtpm* TPMAttesterTest::swtpm_ = nullptr;
doubles::Suite* TPMAttesterTest::suite_ = nullptr;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deletes a persisted key of the platform's TPM key provider behind the
// agent's back, as a lost container looks (the TPM tests' own helper).
struct Provider : tpm::testing::RouteTest {
  using RouteTest::DeleteProviderKey;
};
// The container is named by the provider's name, not the record's: "app-" plus the key name for
// application keys and "ak-" plus the AK name for the AK. The record in the storage directory
// stays, which is the drift the repair tests need.
bool DeleteProviderKey(const std::string& container, bool machine) {
  return Provider::DeleteProviderKey(container, machine);
}

// The two identities the repair logic tells apart. The first may conclude that a missing container
// is gone; the second may merely be unable to see the machine keyset, so it has to leave records
// alone.
ProcessIdentity LocalSystem() { return {.localSystem = true, .elevated = true}; }
ProcessIdentity OtherUser() { return {.localSystem = false, .elevated = false}; }

// Attestation is skipped, so these cases end at the checks of the URI. An absent ak and ak=false
// are refused alike. The case with ak=TRUE gets as far as the missing name, which shows that the
// capital spelling counts as true.
TEST(TPMAttesterURITest, ConstructorChecks) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"tpmkms:name=ak;ak=true;storage-directory=/x", "failed to parse"},
      {"kms:name=ak;storage-directory=/x", "TPM attester must be initialized with an AK"},
      {"kms:name=ak;ak=false;storage-directory=/x", "TPM attester must be initialized with an AK"},
      {"kms:ak=TRUE;storage-directory=/x", "no AK name found in \"kms:ak=TRUE;storage-directory=/x\""},
      {"kms:name=ak;ak=true", "TPM attester must be initialized with a storage directory"},
  };
  for (const auto& c : cases) {
    auto a = newTPMAttesterWithSettings({}, c.uri, true, {});
    ASSERT_FALSE(a.ok()) << c.uri;
    EXPECT_THAT(a.error().Message(), HasSubstr(c.want)) << c.uri;
  }
}

// The attester recognises a pending approval by the error's text. The status alone, without the
// failed request around it, does not count, nor does another status or an empty error; a false
// match would make the attester wait on an error that waiting does not cure.
TEST(TPMAttesterURITest, NotApprovedText) {
  EXPECT_TRUE(isNotApprovedError(base::New(
      "POST \"https://x/1.0/attest\" failed with HTTP status \"403 Forbidden\"")));
  EXPECT_FALSE(isNotApprovedError(base::New(
      "POST \"https://x/1.0/attest\" failed with HTTP status \"400 Bad Request\"")));
  EXPECT_FALSE(isNotApprovedError(base::New("\"403 Forbidden\"")));
  EXPECT_FALSE(isNotApprovedError({}));
}

// Skipping leaves out the AK, the permanent identifier and the renewer, yet gives a usable object
// with a TPM handle. Sign then fails with a plain error, because no order has made an identity
// key.
TEST_F(TPMAttesterTest, SkipAttestationLeavesTheAKAlone) {
  auto a = Make({}, /*skip=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PermanentIdentifier(), "");
  EXPECT_EQ(a->renewer(), nullptr);
  auto aks = a->tpmHandle()->ListAKs(base::Background());
  ASSERT_TRUE(aks.ok());
  EXPECT_TRUE(aks->empty());
  auto sig = a->Sign(Bytes(32), {});
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().Message(), "no signer available for signing");
}

// Four orders leave three keys: each order without options mints a new identity key, while the two
// orders for one endpoint share a key.
TEST_F(TPMAttesterTest, IdentityKeysAreNewPerOrderEndpointKeysStable) {
  auto a = Make();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->PermanentIdentifier().starts_with("urn:ek:sha256:")) << a->PermanentIdentifier();
  ASSERT_NE(a->renewer(), nullptr);

  auto first = a->Attest(Text("token1.thumb"), {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The attestation object is text for a JSON message in the unpadded URL-safe base64 alphabet, so
  // none of these three characters may appear.
  EXPECT_EQ(first->find_first_of("=+/"), std::string::npos);
  keys::PublicKey k1 = a->Public();
  ASSERT_TRUE(k1);
  auto second = a->Attest(Text("token2.thumb"), {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  keys::PublicKey k2 = a->Public();
  EXPECT_FALSE(k1.Equal(k2));

  // This is an initializer_list whose backing array lives as long as ep, so it can be passed to
  // several orders.
  auto ep = {options::WithEndpointID("3F2A9C10-77AA-4b"), options::WithEndpointName("web")};
  ASSERT_TRUE(a->Attest(Text("token3.thumb"), ep).ok());
  EndpointSigner s1 = a->GetEndpointSigner("3F2A9C10-77AA-4b");
  ASSERT_TRUE(s1.signer);
  // The name is the endpoint name, an underscore and the first eight characters of the ID in lower
  // case: "web" and "3F2A9C10-77AA-4b" give "web_3f2a9c10". As nothing in it is random, the second
  // order finds the same key again.
  EXPECT_EQ(s1.key_name, "web_3f2a9c10");
  ASSERT_TRUE(a->Attest(Text("token4.thumb"), ep).ok());
  EndpointSigner s2 = a->GetEndpointSigner("3F2A9C10-77AA-4b");
  EXPECT_EQ(s2.key_name, "web_3f2a9c10");
  EXPECT_TRUE(s1.signer->Public().Equal(s2.signer->Public()));

  std::vector<std::string> names = KeyNames(*a);
  ASSERT_EQ(names.size(), 3u);
  std::regex identity("klev-agent-[0-9a-f]{8}");
  // The identity keys sort before "web_", so they take the first two places.
  EXPECT_TRUE(std::regex_match(names[0], identity)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], identity)) << names[1];
  EXPECT_EQ(names[2], "web_3f2a9c10");

  // The identity key signs for callers; PSS "equal to hash" is made explicit.
  Bytes digest(32, 7);
  auto sig = a->Sign(digest, {});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // Verify returns an error, so false means that the signature holds. Checking against k2 also
  // shows that the two endpoint orders in between did not replace the identity key.
  EXPECT_FALSE(k2.Verify(digest, *sig, {}));

  // A request names the permanent identifier only.
  auto csr = a->CreateCertificateRequest(a->PermanentIdentifier(), {"example.com", "10.0.0.1"}, {});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  EXPECT_TRUE(csr->DNSNames.empty());
  EXPECT_TRUE(csr->IPAddresses.empty());
  EXPECT_TRUE(csr->PublicKey.Equal(k2));
  EXPECT_FALSE(a->Close());
}

// Construction attests the AK but makes no identity key. A certificate request made before any
// order therefore attests first, and the attester's public key is set afterwards.
TEST_F(TPMAttesterTest, CertificateRequestAttestsLazilyAndCreateSignerMakesPlainKeys) {
  auto a = Make({.identity = OtherUser});
  ASSERT_TRUE(a);
  auto csr = a->CreateCertificateRequest(a->PermanentIdentifier(), {}, {});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  ASSERT_TRUE(a->Public());
  EXPECT_TRUE(csr->PublicKey.Equal(a->Public()));

  auto s = a->CreateSigner("klev-agent-mc-0011aabb");
  // Looked up right after the creation and checked further down, where the key has to be a user
  // key because OtherUser is not the system user.
  auto user = a->tpmHandle()->GetKey(base::Background(), "klev-agent-mc-0011aabb");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A second call with a name that exists loads the stored key instead of minting one, so both
  // signers have the same public key.
  auto again = a->CreateSigner("klev-agent-mc-0011aabb");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE((*s)->Public().Equal((*again)->Public()));
  auto keys = a->tpmHandle()->GetKey(base::Background(), "klev-agent-mc-0011aabb");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  // CreateSigner goes round the AK: the key is a plain one and cannot be shown to the attestation
  // CA as attested.
  EXPECT_FALSE((*keys)->WasAttested());
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE((*user)->MachineKey());

  // The system user's keys are machine keys.
  auto system = Make({.identity = LocalSystem});
  ASSERT_TRUE(system);
  ASSERT_TRUE(system->CreateSigner("klev-agent-mc-99887766").ok());
  auto machine = system->tpmHandle()->GetKey(base::Background(), "klev-agent-mc-99887766");
  ASSERT_TRUE(machine.ok()) << machine.error().Message();
  EXPECT_TRUE((*machine)->MachineKey());
}

// The replaced sleep returns at once, so the whole back-off runs without real waiting while its
// delays are recorded.
TEST_F(TPMAttesterTest, ApprovalBackOffThroughTheSleeper) {
  ASSERT_TRUE(suite_->Control({{"op", "attca_settings"}, {"require_approval", true}}).ok());
  // Approval has to be granted while the constructor is still running, before there is an attester
  // to ask. A separate handle therefore reads the EK's fingerprint URI beforehand; it is the same
  // value the attester later reports as its permanent identifier.
  auto handle = tpm::TPM::New({});
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  auto eks = (*handle)->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok() && !eks->empty());
  auto ekURI = (*eks)[0].FingerprintURI();
  ASSERT_TRUE(ekURI.ok());
  std::string ek = ekURI->String();

  std::vector<std::chrono::nanoseconds> waits;
  TPMAttesterSettings settings;
  settings.sleep = [&](const base::Context&, std::chrono::nanoseconds d) -> base::Error {
    waits.push_back(d);
    // Requests one, two and three are refused and followed by waits of 1, 2 and 4 seconds. The
    // approval arrives inside the third wait, so the fourth request passes and no further wait is
    // recorded.
    if (waits.size() == 3) {
      auto r = suite_->Control({{"op", "approve"}, {"ek_uri", ek}});
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
    return nullptr;
  };
  auto a = Make(settings);
  ASSERT_TRUE(a);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                          std::chrono::seconds(2),
                                                          std::chrono::seconds(4)}));
  auto warns = Logs("device is not yet approved; will try again after delay");
  // One warning for each wait, so three for this run.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(a->PermanentIdentifier(), ek);
}

TEST_F(TPMAttesterTest, ApprovalThatNeverComesEndsWithTheDeadline) {
  // A refusal of every request: the device may be approved by an earlier
  // test already.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "attca"}, {"name", "path:*"},
                               {"value", {{"status", 403}}}, {"count", 0}}).ok());
  TPMAttesterSettings settings;
  // Here the real sleep is used. Waits of 1 and 2 seconds plus the time of the requests reach the
  // 3 seconds, so the deadline is expected around the second wait.
  settings.attestTimeout = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  auto a = newTPMAttesterWithSettings(logger_, AttesterURI(), false, settings);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().Message(), HasSubstr("failed to attest: "));
  EXPECT_TRUE(base::Is(a.error(), base::DeadlineExceeded)) << a.error().Message();
  // A wide bound that only has to tell a deadline that works from a wait that goes on; the number
  // of warnings is left open for the same reason, since it depends on timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GE(Logs("device is not yet approved; will try again after delay").size(), 1u);
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
}

// The approval back-off ends as soon as the attester's context does (the
// agent stops), at construction and in Attest, not after the hour.
TEST_F(TPMAttesterTest, EndOfTheContextEndsTheApprovalWait) {
  // A refusal of every request: the device may be approved by an earlier
  // test already.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "attca"}, {"name", "path:*"},
                               {"value", {{"status", 403}}}, {"count", 0}}).ok());
  // A guard object, because a failing ASSERT returns from the test early and the fault would
  // otherwise stay in the shared double. Its destructor uses EXPECT, as fatal assertions are not
  // allowed in a destructor.
  struct ClearFaults {
    ~ClearFaults() { EXPECT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok()); }
  } clearFaults;
  struct Case {
    const char* name;
    bool construct;  // else Attest on an attester built without attesting
  } cases[] = {{"construction", true}, {"attest", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::promise<void> waiting;
    // The back-off may sleep more than once, and a second set_value on the same promise would
    // throw.
    std::once_flag once;
    TPMAttesterSettings settings;
    settings.context = ctx;
    // The hook signals that the wait has begun and then really sleeps on the context the attester
    // passes in. Cancelling ctx can end that sleep only if the attester derives its own context
    // from settings.context.
    settings.sleep = [&](const base::Context& sctx, std::chrono::nanoseconds d) {
      std::call_once(once, [&] { waiting.set_value(); });
      return sctx.Sleep(d);
    };
    std::shared_ptr<TPMAttester> skipped;
    // Built with skip so that the constructor does not enter the wait itself. The later Attest has
    // to attest the AK first and runs into the same back-off.
    if (!c.construct) {
      skipped = Make(settings, /*skip=*/true);
      ASSERT_TRUE(skipped);
    }
    // The future is declared after everything the task captures by reference. The destructor of a
    // future from std::async waits for the task, so the captures outlive it on an early return
    // too.
    auto run = std::async(std::launch::async, [&]() -> base::Error {
      if (c.construct) {
        auto a = newTPMAttesterWithSettings(logger_, AttesterURI(), false, settings);
        return a.ok() ? base::Error() : a.error();
      }
      auto obj = skipped->Attest(Text("stop.thumb"), {});
      return obj.ok() ? base::Error() : obj.error();
    });
    // Cancelling before the first sleep would test a refused request rather than an interrupted
    // wait, so the test first waits for the hook's signal.
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto stopped = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the wait outlived the context";
    base::Error err = run.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("failed to attest: "));
    // The cause stays in the error chain as Canceled, which lets a caller tell a stop of the agent
    // from a deadline that ran out.
    EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  }
}

// Each bootstrap order removes the bootstrap keys of earlier orders. The identity key shares the
// prefix "klev-agent-" and must survive, so the sweep has to match the full per-order name and not
// just a prefix.
TEST_F(TPMAttesterTest, BootstrapSweepRemovesOlderBootstrapKeysOnly) {
  auto a = Make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Attest(Text("id.thumb"), {}).ok());
  auto bootstrap = {options::WithBootstrapToken()};
  ASSERT_TRUE(a->Attest(Text("b1.thumb"), bootstrap).ok());
  // A key of the prefix with "_" is not a per-order name.
  auto other = a->tpmHandle()->AttestKey(base::Background(), "klev-agent-ak",
                                         "klev-agent-bootstrap_0a1b2c3d", {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  ASSERT_TRUE(a->Attest(Text("b2.thumb"), bootstrap).ok());
  std::vector<std::string> names = KeyNames(*a);
  // Left are the identity key, the key of the second bootstrap order and the one with the
  // underscore; the key of the first bootstrap order is gone.
  ASSERT_EQ(names.size(), 3u);
  auto count = [&](const std::string& pattern) {
    return std::count_if(names.begin(), names.end(),
                         [&](const std::string& n) { return std::regex_match(n, std::regex(pattern)); });
  };
  EXPECT_EQ(count("klev-agent-[0-9a-f]{8}"), 1);
  EXPECT_EQ(count("klev-agent-bootstrap-[0-9a-f]{8}"), 1);
  EXPECT_EQ(count("klev-agent-bootstrap_0a1b2c3d"), 1);
  // The first bootstrap order found nothing to remove and logged nothing, so there is one message
  // from two orders.
  EXPECT_EQ(Logs("removed superseded bootstrap keys").size(), 1u);
  // The bootstrap key never becomes the identity signer.
  EXPECT_EQ(a->GetEndpointSigner("").signer, nullptr);

  // Cleanup removes the agent's keys, never the AK.
  EXPECT_FALSE(a->Cleanup(base::Background()));
  // Cleanup reaches further than the sweep: it goes by the agent's prefix, so the key with the
  // underscore goes as well.
  EXPECT_EQ(KeyNames(*a), std::vector<std::string>{});
  EXPECT_TRUE(a->tpmHandle()->GetAK(base::Background(), "klev-agent-ak").ok());
  // With no keys left a cleanup is a success, so it can be repeated.
  EXPECT_FALSE(a->Cleanup(base::Background()));
}

// The boot's clean-up keeps the stored identity's key, and a new attester
// (the next run) signs with it again once it holds the certificate's key;
// a key of another name or public key is refused and changes nothing.
TEST_F(TPMAttesterTest, TheStoredIdentityKeyOutlivesTheCleanupAndSignsAgain) {
  auto a = Make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Attest(Text("id.thumb"), {}).ok());
  ASSERT_TRUE(a->Attest(Text("b1.thumb"), {options::WithBootstrapToken()}).ok());
  // Read after the bootstrap order on purpose: that order must leave the identity key as the
  // attester's public key.
  const keys::PublicKey identity = a->Public();
  std::string kept;
  // The pattern wants eight hex digits right after "klev-agent-", so a bootstrap name cannot match
  // it and kept is the identity key.
  for (const auto& n : KeyNames(*a))
    if (std::regex_match(n, std::regex("klev-agent-[0-9a-f]{8}"))) kept = n;
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(a->CleanupKeeping(base::Background(), {kept}));
  EXPECT_EQ(KeyNames(*a), std::vector<std::string>{kept});
  // Closed and released before the next attester is built, as at the end of a run. What carries
  // over is the storage directory and the provider's containers.
  ASSERT_FALSE(a->Close());
  a.reset();

  auto next = Make();
  ASSERT_TRUE(next);
  // Construction does not pick up a stored identity key by itself, even when there is exactly one;
  // the caller has to name it and bring the certificate's public key.
  EXPECT_FALSE(next->Public());
  auto other = keyutil::GenerateDefaultSigner();
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string name;
    keys::PublicKey pub;
    std::string error;
  };
  // Each entry is wrong in one respect: a bootstrap name with the right public key, the right name
  // with a foreign public key, and the right name with an empty one.
  const Case refused[] = {
      {"klev-agent-bootstrap-0a1b2c3d", identity, "does not name an agent identity key"},
      {kept, (*other)->Public(), "does not hold the identity certificate's public key"},
      {kept, keys::PublicKey(), "holds no public key"},
  };
  for (const auto& c : refused) {
    base::Error err = next->ResumeIdentity(base::Background(), c.name, c.pub);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
    // A refusal must not leave a half-resumed key behind, so the attester still has no public key
    // after each case.
    EXPECT_FALSE(next->Public());
  }
  ASSERT_FALSE(next->ResumeIdentity(base::Background(), kept, identity));
  EXPECT_TRUE(next->Public().Equal(identity));
  auto digest = keys::Digest(keys::Hash::kSHA256, Text("to sign"));
  ASSERT_TRUE(digest.ok());
  keys::SignerOpts opts;
  opts.hash = keys::Hash::kSHA256;
  auto sig = next->Sign(*digest, opts);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // The signature of the resumed key verifies under the public key from before the restart, so it
  // is the same private key and not a new one of the same name.
  EXPECT_FALSE(identity.Verify(*digest, *sig, opts));
  // Without a key to keep, the clean-up removes it as before.
  EXPECT_FALSE(next->Cleanup(base::Background()));
  EXPECT_EQ(KeyNames(*next), std::vector<std::string>{});
}

// Makes two identity keys and one endpoint key, then takes away the containers of the two. A
// cleanup that stopped at the first failure would name one key in its error, so both names are
// required.
TEST_F(TPMAttesterTest, CleanupReportsEveryFailedDeletion) {
  auto a = Make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Attest(Text("c1.thumb"), {}).ok());
  ASSERT_TRUE(a->Attest(Text("c2.thumb"), {}).ok());
  auto ep = {options::WithEndpointID("12345678"), options::WithEndpointName("keep")};
  ASSERT_TRUE(a->Attest(Text("c3.thumb"), ep).ok());
  std::vector<std::string> agentKeys;
  for (const auto& n : KeyNames(*a))
    if (n.starts_with("klev-agent-")) agentKeys.push_back(n);
  ASSERT_EQ(agentKeys.size(), 2u);
  // Containers gone behind the agent's back: the records go, the
  // deletions report the provider's failure.
  for (const auto& n : agentKeys) ASSERT_TRUE(DeleteProviderKey("app-" + n, true)) << n;
  base::Error err = a->Cleanup(base::Background());
  ASSERT_TRUE(err);
  for (const auto& n : agentKeys)
    EXPECT_THAT(err.Message(), HasSubstr("failed deleting key \"" + n + "\": ")) << err.Message();
  EXPECT_EQ(Logs("failed deleting key").size(), 2u);
  // The endpoint key is outside the agent's prefix, so the cleanup leaves it. The two identity
  // records are gone although deleting their containers failed.
  EXPECT_EQ(KeyNames(*a), std::vector<std::string>{"keep_12345678"});
}

// The drift between key records and key containers, by who the process is.
TEST_F(TPMAttesterTest, LostEndpointContainerIsRepairedWhereTheKeysetIsVisible) {
  bool localSystem = true;
  TPMAttesterSettings settings;
  // Captures the flag by reference and is asked again for each order, so one attester can change
  // from system user to other user and back during the test.
  settings.identity = [&] { return localSystem ? LocalSystem() : OtherUser(); };
  auto a = Make(settings);
  ASSERT_TRUE(a);
  auto ep = {options::WithEndpointID("abcdef01-2"), options::WithEndpointName("wifi")};
  ASSERT_TRUE(a->Attest(Text("t1.thumb"), ep).ok());
  keys::PublicKey before = a->GetEndpointSigner("abcdef01-2").signer->Public();

  // Unseen: the record stays and the order fails with the load error.
  ASSERT_TRUE(DeleteProviderKey("app-wifi_abcdef01", true));
  // From here the process counts as one that cannot see the machine keyset. A missing container
  // then proves nothing, and deleting the record could lose a key that is still there.
  localSystem = false;
  auto unseen = a->Attest(Text("t2.thumb"), ep);
  ASSERT_FALSE(unseen.ok());
  EXPECT_THAT(unseen.error().Message(), HasSubstr("pcp failed to load key:"));
  EXPECT_EQ(Logs("key container not found from a process that cannot see its keyset; leaving the "
                 "record in place").size(),
            1u);
  EXPECT_TRUE(a->tpmHandle()->GetKey(base::Background(), "wifi_abcdef01").ok());

  // As the system user: the record goes, a new key of the same name comes.
  localSystem = true;
  auto repaired = a->Attest(Text("t3.thumb"), ep);
  ASSERT_TRUE(repaired.ok()) << repaired.error().Message();
  EndpointSigner now = a->GetEndpointSigner("abcdef01-2");
  EXPECT_EQ(now.key_name, "wifi_abcdef01");
  // Same name, new key pair: a certificate issued for the old public key no longer fits, so the
  // endpoint needs a new order.
  EXPECT_FALSE(now.signer->Public().Equal(before));
  // Makes a test signature, which shows that the new record has a working container behind it.
  EXPECT_FALSE(probeSigner(*now.signer));
  EXPECT_EQ(Logs("endpoint key record exists but its container is gone; minting a new key under "
                 "the same name, and the endpoint re-orders its certificate under that key (an "
                 "SSH endpoint's public key changes with it)").size(),
            1u);
}

// The same refusal to repair as above, but without settings.identity, so the attester has to take
// the process identity from the platform's lookup.
TEST_F(TPMAttesterTest, UnseenKeysetThroughThePlatformIdentity) {
  auto a = Make();
  ASSERT_TRUE(a);
  auto ep = {options::WithEndpointID("cafe0001-x"), options::WithEndpointName("mail")};
  ASSERT_TRUE(a->Attest(Text("t1.thumb"), ep).ok());
  // Installed after the first order, which creates the machine key under the normal identity. The
  // lookup is shared by the whole process and not by this attester alone.
  platformkms::setIdentityLookup([] {
    return keyscope::Identity{.Username = "host\\user", .SID = "S-1-22-1-1000",
                              .IsLocalSystem = false, .IsElevated = false};
  });
  ASSERT_TRUE(DeleteProviderKey("app-mail_cafe0001", true));
  auto r = a->Attest(Text("t2.thumb"), ep);
  // Reset before the result is checked, because a failing ASSERT below would return with the
  // replaced lookup still in place for later tests.
  platformkms::setIdentityLookup({});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("NTE_BAD_KEYSET"));
  EXPECT_TRUE(a->tpmHandle()->GetKey(base::Background(), "mail_cafe0001").ok());
}

TEST_F(TPMAttesterTest, ContainerWithoutRecordBlocksTheEndpoint) {
  auto a = Make({.identity = LocalSystem});
  ASSERT_TRUE(a);
  auto ep = {options::WithEndpointID("00aa11bb"), options::WithEndpointName("ssh")};
  ASSERT_TRUE(a->Attest(Text("t1.thumb"), ep).ok());
  // A second store over the attester's own directory. With a cache size of 0 it works on the
  // files, so the deletion reaches the attester while the container stays in the provider.
  auto store = storage::NewDirstore(dir_ / "tpm", {storage::WithCacheSize(0)});
  ASSERT_FALSE(store->DeleteKey("ssh_00aa11bb"));
  // Two rounds show that the state lasts: no record is found, the provider refuses to create a
  // container whose name is taken, and each order logs this once. Even the system user does not
  // remove a container that no record names.
  for (int i = 0; i < 2; ++i) {
    auto r = a->Attest(Text("again.thumb"), ep);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("NCrypt persisted key already exists"));
  }
  EXPECT_EQ(Logs("endpoint key container exists but no record names it; every order for this "
                 "endpoint fails until the container is removed or the device is reset").size(),
            2u);
}

TEST_F(TPMAttesterTest, AKWithoutContainerIsRecreatedAtConstruction) {
  std::string firstAK;
  {
    // The inner scope releases the first attester before its AK container is taken away.
    auto a = Make();
    ASSERT_TRUE(a);
    auto ak = a->tpmHandle()->GetAK(base::Background(), "klev-agent-ak");
    ASSERT_TRUE(ak.ok());
    firstAK = base::Sprintf("%v", a->renewer()->chain().front().SerialNumber);
  }
  ASSERT_TRUE(DeleteProviderKey("ak-klev-agent-ak", true));
  // This attempt comes before the one as system user because it must leave the blob in place; the
  // other order would find the orphan already removed.
  auto unseen = newTPMAttesterWithSettings(logger_, AttesterURI(), false, {.identity = OtherUser});
  EXPECT_FALSE(unseen.ok());
  EXPECT_EQ(Logs("agent AK container not found from a process that cannot see its keyset; leaving "
                 "the blob in place").size(),
            1u);
  auto a = Make({.identity = LocalSystem});
  ASSERT_TRUE(a);
  EXPECT_EQ(Logs("removed orphaned AK blob; a new AK will be created").size(), 1u);
  // An order certifies its key with the AK, so its success shows that the recreated AK is usable
  // and not just present.
  ASSERT_TRUE(a->Attest(Text("after.thumb"), {}).ok());
}

// Looks for keys an endpoint may already own, first by its stable name, then by older per-order
// names. The steps build on each other: every mk adds a key to the same storage, and the later
// results depend on those before.
TEST_F(TPMAttesterTest, ResumeFindsTheEndpointsAttestedKey) {
  auto a = Make();
  ASSERT_TRUE(a);
  // The last argument is the stored public key; left empty, it means that no stored credential
  // selects a key.
  auto resume = [&](const std::string& name) {
    return a->ResumeEndpointCredential(base::Background(), "0a0b0c0d-99", name, {});
  };
  EXPECT_EQ(resume("").error().Message(), "endpointName must not be empty");
  EXPECT_EQ(a->ResumeEndpointCredential(base::Background(), "", "web", {}).error().Message(),
            "endpointID must not be empty");
  auto none = resume("web");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoResumableEndpointKey)) << none.error().Message();

  // Creates an attested machine key directly through the TPM, past the attester, which leaves the
  // name free to choose.
  auto mk = [&](const std::string& n) {
    auto k = a->tpmHandle()->AttestKey(base::Background(), "klev-agent-ak", n, {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
    EXPECT_TRUE(k.ok()) << n << ": " << k.error().Message();
  };
  mk("web-0A1B2C3D");  // capital hex: no candidate
  EXPECT_TRUE(base::Is(resume("web").error(), ErrNoResumableEndpointKey));

  // An endpoint name, a hyphen and eight lower-case hex digits make a candidate. The digits are a
  // per-order suffix and have nothing to do with the endpoint ID, so a single match is accepted
  // without comparing it to "0a0b0c0d".
  mk("web-0a1b2c3d");
  auto legacy = resume("web");
  ASSERT_TRUE(legacy.ok()) << legacy.error().Message();
  EXPECT_EQ(legacy->key_name, "web-0a1b2c3d");
  EXPECT_EQ(a->GetEndpointSigner("0a0b0c0d-99").key_name, "web-0a1b2c3d");
  // The attester would move the key to its stable name "web_0a0b0c0d", but a record cannot leave
  // the name of its container. That is logged as information only, and the resume succeeds with
  // the old name.
  auto kept = Logs("keeping the key's per-order name");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["level"], "INFO");
  EXPECT_EQ(kept[0]["to"], "web_0a0b0c0d");
  EXPECT_EQ(kept[0]["error"], "key records are bound to the name of their key container");

  mk("web-ffff0000");
  // With two candidates and no public key the attester refuses instead of guessing, since a wrong
  // choice would pair the endpoint with a key its certificate does not hold.
  auto two = resume("web");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(),
            "endpoint \"web\" has 2 candidate keys and no stored credential selects one");
  // A stored public key picks one.
  auto other = a->tpmHandle()->GetKey(base::Background(), "web-ffff0000");
  ASSERT_TRUE(other.ok());
  auto picked = a->ResumeEndpointCredential(base::Background(), "0a0b0c0d-99", "web",
                                            (*other)->Public());
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  EXPECT_EQ(picked->key_name, "web-ffff0000");
  // The stable name wins when nothing selects.
  mk("web_0a0b0c0d");
  // Three keys could now serve "web", yet there is no ambiguity, because the name built from the
  // ID is tried as an exact match.
  auto exact = resume("web");
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->key_name, "web_0a0b0c0d");
}

// A key manager in memory: one software key for every name, attestations
// from a list of answers.
class FakeKMS final : public KMSAttester {
 public:
  base::Error Close() override { return nullptr; }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override {
    // This branch comes before the lock and the counter, so a held call is not counted and does
    // not block others. The promise can be set once, so a test may let in a single held
    // attestation.
    if (hold) {
      // An attestation CA that never answers: only the request's context
      // ends the wait.
      entered.set_value();
      // Running into the 30 seconds gives an error of its own, which keeps a context that was
      // never cancelled apart from one that was.
      if (!req.Context.Done().WaitFor(std::chrono::seconds(30))) return base::New("held for 30 s");
      return req.Context.Err();
    }
    std::lock_guard lock(mu);
    ++attestations;
    if (answers.empty()) return base::New("no answer");
    auto a = answers.front();
    // The last answer stays in the list and serves all later calls: a list of one answers every
    // request the same way, and a list of two gives the first once and then the second.
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest&) override {
    return apiv1::CreateKeyResponse{};
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest&) override {
    return std::shared_ptr<keys::Signer>(signer);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest&) override {
    // The hook runs before the answer is chosen, so a test can act in the middle of a key lookup,
    // for example close the attester there.
    if (onGetPublicKey) onGetPublicKey();
    if (publicKeyError) return publicKeyError;
    return apiv1::PublicKey(signer->Public());
  }
  // While set, every lookup of a public key fails with it, as when the key's container is gone.
  base::Error publicKeyError;
  std::function<void()> onGetPublicKey;

  // Signs with a real RSA key and keeps the options of the last call, so a test can see what the
  // attester passed down.
  class Recording final : public keys::Signer {
   public:
    keys::PublicKey Public() const override { return key->Public(); }
    base::Result<Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
      last = o;
      return key->Sign(d, o);
    }
    std::shared_ptr<keys::PrivateKey> key = x509::testing::GenerateKey("rsa2048");
    keys::SignerOpts last;
  };
  std::shared_ptr<Recording> signer = std::make_shared<Recording>();
  bool hold = false;
  std::promise<void> entered;  // set when a held attestation begins
  std::mutex mu;
  // Must hold at least one entry before an attestation; an empty list gives an error.
  std::vector<base::Result<apiv1::CreateAttestationResponse>> answers;
  int attestations = 0;
};

// An ECDSA-SHA256 TPMT_SIGNATURE with one-byte r and s.
apiv1::CertificationParameters ES256Certification() {
  return {.Public = {1}, .CreateData = {}, .CreateAttestation = {2},
          .CreateSignature = {0x00, 0x18, 0x00, 0x0B, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01}};
}

// Uses the attester's constructor directly, with no TPM and a storage path that need not exist. An
// identity order gets by without a stored endpoint record, and the fake supplies the key and the
// attestation.
TEST(TPMAttesterSignTest, PSSSaltEqualToHashBecomesTheDigestSize) {
  auto km = std::make_shared<FakeKMS>();
  km->answers.push_back(apiv1::CreateAttestationResponse{
      .CertificationParameters = ES256Certification(), .PermanentIdentifier = "urn:ek:x"});
  TPMAttester a({}, "ak", km, nullptr, "kms:name=ak;ak=true", "/nonexistent", {});
  auto obj = a.Attest(Text("t.x"), {});
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  EXPECT_EQ(a.PermanentIdentifier(), "urn:ek:x");
  Bytes digest(32, 1);
  auto sig = a.Sign(digest, {.hash = keys::Hash::kSHA256, .pss = true,
                             .salt_length = keys::kPSSSaltLengthEqualsHash});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // The caller passes the marker for "salt as long as the hash"; the key manager receives the
  // number instead, 32 for SHA-256. A signer that does not know the marker can then still sign
  // correctly.
  EXPECT_EQ(km->signer->last.salt_length, 32);
  EXPECT_TRUE(km->signer->last.pss);
  // One renewer, also after a second order.
  auto renewer = a.renewer();
  ASSERT_TRUE(a.Attest(Text("u.x"), {}).ok());
  EXPECT_EQ(a.renewer(), renewer);
  EXPECT_FALSE(a.Close());
  // Close gives up the renewer, so a caller must not expect one from a closed attester.
  EXPECT_EQ(a.renewer(), nullptr);
}

TEST(TPMAttesterRenewerTest, RenewKeepsTheChainOnFailureAndTakesANewOne) {
  auto now = std::chrono::system_clock::now();
  // Builds a certificate valid for the given number of days from now. Raw holds that number as one
  // byte, which tells the chains apart, so days has to stay below 256.
  auto cert = [&](int days) {
    x509::Certificate c;
    c.NotBefore = x509::Time::From(now);
    c.NotAfter = x509::Time::From(now + std::chrono::hours(24 * days));
    c.Raw = {static_cast<uint8_t>(days)};
    return c;
  };
  auto km = std::make_shared<FakeKMS>();
  km->answers.push_back(base::New("attestation CA unreachable"));
  akIdentityCertificateRenewer r("kms:name=ak;ak=true", km, {cert(90)});
  r.start();
  // Called directly instead of waiting for the schedule, which for a 90-day certificate lies about
  // 60 days ahead. The failed attestation leaves the old chain in use.
  r.renew();
  ASSERT_EQ(r.chain().size(), 1u);
  EXPECT_EQ(r.chain()[0].Raw, Bytes{90});
  km->answers = {apiv1::CreateAttestationResponse{.CertificateChain = {cert(30)}}};
  r.renew();
  EXPECT_EQ(r.chain()[0].Raw, Bytes{30});
  // The lifetime share stays the first certificate's.
  EXPECT_EQ(r.renewBefore(), std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 30)));
  auto start = std::chrono::steady_clock::now();
  // Stopping twice must be harmless, and the stop may not wait for the next scheduled renewal.
  r.stop();
  r.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // One failed and one successful renewal, both from the direct calls; start() asked for no
  // attestation of its own.
  EXPECT_EQ(km->attestations, 2);
}

// A stop while a renewal waits on an attestation CA that never answers
// cuts the exchange: the renewal ends within a second of it.
TEST(TPMAttesterRenewerTest, StopEndsARenewalHeldByTheAttestationCA) {
  x509::Certificate c;
  c.NotBefore = x509::Time::From(std::chrono::system_clock::now());
  c.NotAfter = x509::Time::From(std::chrono::system_clock::now() + std::chrono::hours(24));
  auto km = std::make_shared<FakeKMS>();
  km->hold = true;
  // Taken before any renewal can start, since the promise gives out its future once.
  auto entered = km->entered.get_future();
  akIdentityCertificateRenewer r("kms:name=ak;ak=true", km, {c});
  r.start();
  // The renewal blocks inside the key manager, so it runs on a thread of its own while the test
  // calls stop().
  std::thread renewal([&] { r.renew(); });
  // The stop has to hit a renewal already inside the exchange; stopping earlier would pass without
  // proving that the request's context is cancelled.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  r.stop();
  renewal.join();
  // The fake holds for up to 30 seconds, so ending within one second can only come from the
  // cancelled context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(r.chain().size(), 1u);  // the chain it had
}

// The repair of a lost container deletes the record and then mints a new key. Here the lookup
// fails after the minting too, so the old record has to come back, or the endpoint would be left
// with no record at all.
TEST(TPMAttesterRepairTest, FailedRecreationRestoresTheRecord) {
  x509::testing::TempDir dir;
  auto store = storage::NewDirstore(dir.path(), {storage::WithCacheSize(0)});
  // The name is what the order below derives: "db" and the ID "0badf00d" give "db_0badf00d".
  // Without that match the order would find no record to repair.
  storage::Key record{.Name = "db_0badf00d", .Data = {1, 2, 3}, .AttestedBy = "ak",
                      .MachineKey = true};
  ASSERT_FALSE(store->AddKey(record));
  auto km = std::make_shared<FakeKMS>();
  km->publicKeyError = base::New("pcp failed to load key: NTE_BAD_KEYSET (0x80090016)");
  auto logs = std::make_shared<slog::BufferWriter>();
  TPMAttester a(slog::Logger(slog::NewJSONHandler(logs)), "ak", km, nullptr,
                "kms:name=ak;ak=true", dir.path().string(),
                {.identity = [] { return ProcessIdentity{.localSystem = true, .elevated = true}; }});
  auto r = a.Attest(Text("t.x"), {options::WithEndpointID("0badf00d"), options::WithEndpointName("db")});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("pcp failed to load key: NTE_BAD_KEYSET"));
  EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("restoring its record failed")));
  auto back = store->GetKey("db_0badf00d");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The data has to be the old bytes, which shows that the original record was restored and not a
  // new one written under its name.
  EXPECT_EQ(back->Data, (Bytes{1, 2, 3}));
  EXPECT_THAT(logs->String(), HasSubstr("restoring the record and failing the order with the load error"));
  // The order stops at the key, so no attestation is asked for.
  EXPECT_EQ(km->attestations, 0);
}

// A stop while an order repairs its endpoint key: the repair goes on with
// the key manager it started with instead of the one Close took away.
TEST(TPMAttesterRepairTest, CloseDuringTheRepairLeavesTheOrderItsKeyManager) {
  x509::testing::TempDir dir;
  auto store = storage::NewDirstore(dir.path(), {storage::WithCacheSize(0)});
  ASSERT_FALSE(store->AddKey({.Name = "db_0badf00d", .Data = {1}, .AttestedBy = "ak",
                              .MachineKey = true}));
  auto km = std::make_shared<FakeKMS>();
  km->publicKeyError = base::New("pcp failed to load key: NTE_BAD_KEYSET (0x80090016)");
  TPMAttester a(slog::Logger(slog::NewJSONHandler(std::make_shared<slog::BufferWriter>())), "ak",
                km, nullptr, "kms:name=ak;ak=true", dir.path().string(),
                {.identity = [] { return ProcessIdentity{.localSystem = true, .elevated = true}; }});
  int lookups = 0;
  km->onGetPublicKey = [&] {
    // Close runs on the order's own thread, inside its first lookup. Attest therefore must not
    // hold a lock there that Close also takes. Later lookups skip the call.
    if (lookups++ == 0) {
      EXPECT_FALSE(a.Close());
    }
  };
  auto r = a.Attest(Text("t.x"), {options::WithEndpointID("0badf00d"), options::WithEndpointName("db")});
  ASSERT_FALSE(r.ok());
  // The first lookup finds the loss, and the second follows the new key. It comes after Close, so
  // the order still had its key manager in hand.
  EXPECT_EQ(lookups, 2);
  EXPECT_THAT(r.error().Message(), HasSubstr("pcp failed to load key: NTE_BAD_KEYSET"));
  // The running order kept the key manager; a new order gets none and is refused as closed.
  auto again = a.Attest(Text("t.y"), {options::WithEndpointID("0badf00d"), options::WithEndpointName("db")});
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Message(), HasSubstr("attester is closed"));
}

TEST(TPMAttesterRenewerTest, NextRenewal) {
  x509::Certificate leaf;
  auto now = std::chrono::system_clock::now();
  leaf.NotBefore = x509::Time::From(now);
  leaf.NotAfter = x509::Time::From(now + std::chrono::hours(24 * 90));
  // The renewer is not started and is asked for its arithmetic only, so it needs no key manager
  // here.
  akIdentityCertificateRenewer r("kms:name=ak;ak=true", nullptr, {leaf});
  // Renewal is due when a third of the lifetime is left: 90 days give 30.
  EXPECT_EQ(r.renewBefore(), std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 30)));
  auto d = r.nextRenewDuration(leaf.NotAfter.ToBase());
  // The certificate has 90 days to run, less the 30 gives 60. The lower bound leaves a day for the
  // time that passes and for any shortening of the delay.
  EXPECT_GT(d, std::chrono::hours(24 * 59));
  EXPECT_LE(d, std::chrono::hours(24 * 60));
  // With 30 seconds left the due time is long past and the difference negative; the result is then
  // the minimum of 60 seconds, which keeps failed renewals from following each other without a
  // pause.
  EXPECT_EQ(r.nextRenewDuration(now + std::chrono::seconds(30)), std::chrono::seconds(60));
}

}  // namespace
}  // namespace klev::attester

namespace klev::attester {
namespace {

// A signer whose public key is not its own.
class MismatchedSigner final : public keys::Signer {
 public:
  // Signs with key but presents pub, so each signature is well formed and still does not verify
  // under the public key the signer names.
  MismatchedSigner(std::shared_ptr<keys::PrivateKey> key, keys::PublicKey pub)
      : key_(std::move(key)), pub_(std::move(pub)) {}
  keys::PublicKey Public() const override { return pub_; }
  base::Result<Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return key_->Sign(d, o);
  }

 private:
  std::shared_ptr<keys::PrivateKey> key_;
  keys::PublicKey pub_;
};

// A probe signs test data and verifies it with the signer's own public key. An empty error means
// that the pair fits.
TEST(ProbeSignerTest, Keys) {
  auto rsa = x509::testing::GenerateKey("rsa2048");
  auto rsa2 = x509::testing::GenerateKey("rsa2048");
  EXPECT_FALSE(probeSigner(*rsa));
  MismatchedSigner bad(rsa, rsa2->Public());
  base::Error err = probeSigner(bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("test signature does not verify: "));
  auto p256 = x509::testing::GenerateKey("p256");
  auto p256b = x509::testing::GenerateKey("p256");
  EXPECT_FALSE(probeSigner(*p256));
  MismatchedSigner badEC(p256, p256b->Public());
  // For the elliptic curve key the text ends here, with no further cause after it as in the RSA
  // case, so the comparison is exact.
  EXPECT_EQ(probeSigner(badEC).Message(), "test signature does not verify");
  EVP_PKEY* p224 = EVP_EC_gen("P-224");
  auto k224 = keys::PrivateKey::FromEVP(p224);
  // The test gives up its reference before k224 is used, so k224 has to hold the key on its own
  // account.
  EVP_PKEY_free(p224);
  // A curve the probe does not handle is reported as such and not as a signature that failed to
  // verify.
  EXPECT_THAT(probeSigner(*k224).Message(), ::testing::HasSubstr("elliptic curve"));
  EXPECT_THAT(probeSigner(*k224).Message(), ::testing::HasSubstr("is not supported"));
}

}  // namespace
}  // namespace klev::attester
