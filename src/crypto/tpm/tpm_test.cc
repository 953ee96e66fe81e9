// The TPM handle: options, the open/close protocol, nesting, caches and the
// random reader, against scripted channels and a software TPM.
#include "crypto/tpm/tpm.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"

namespace klev::tpm {
namespace {

using tpmtest::ScriptedChannel;

// A refused option set is recorded as a test failure and gives null, which the callers dereference
// unchecked. Use it only where the options must be accepted; refusals are tested by calling
// TPM::New directly.
std::shared_ptr<TPM> MustNew(std::vector<NewTPMOption> opts) {
  auto t = TPM::New(opts);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : nullptr;
}

// The six property answers of the vendor-attribute reader.
void RespondInfo(ScriptedChannel& ch) {
  // The reader joins the four words as text, high byte first: 0x53572020 gives "SW" and two
  // spaces, 0x2054504D a space and "TPM", and the zero words nothing. The tests therefore expect
  // "SW   TPM" with three spaces.
  for (uint32_t v : {0x53572020u, 0x2054504Du, 0u, 0u})
    ch.Respond(tpmtest::PropertiesResponse(true, {{0, v}}));
  ch.Respond(tpmtest::PropertiesResponse(true, {{TPM2_PT_MANUFACTURER, 0x49424D00}}));
  // The high half is the major number and the low half the minor one: 0x0007 and 0x0055 read as
  // 7.85.
  ch.Respond(tpmtest::PropertiesResponse(true, {{TPM2_PT_FIRMWARE_VERSION_1, 0x00070055}}));
}

TEST(NewTest, Options) {
  auto t = MustNew({});
  // No storage: loading works, records do not.
  EXPECT_TRUE(base::Is(t->store().GetKey("k").error(), ErrNoStorageConfigured));
  // A base::Error converts to true when it holds a failure, so EXPECT_FALSE on one asks for
  // success throughout these tests.
  EXPECT_FALSE(t->store().Load());
  EXPECT_EQ(t->deviceName(), "");
  // An empty name does not clear an earlier one, so a caller can pass an unset setting through
  // without losing the name.
  EXPECT_EQ(MustNew({WithDeviceName("x"), WithDeviceName("")})->deviceName(), "x");
  // A null store counts as no store: the call fails with the same error as on a handle built
  // without the option.
  EXPECT_TRUE(base::Is(MustNew({WithStore(nullptr)})->store().AddKey({}), ErrNoStorageConfigured));
  EXPECT_FALSE(MustNew({WithDisableDownload()})->downloader().enabled);

  auto both = TPM::New({WithSimulator(std::make_shared<ScriptedChannel>()),
                        WithCommandChannel(std::make_shared<ScriptedChannel>())});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(),
            "invalid TPM options provided: WithSimulator and WithCommandChannel options are "
            "mutually exclusive");

  // The first failing option ends construction. Its error comes back as it was, without the prefix
  // given to the conflict above, and the second option never runs, which the later flag shows.
  base::Error boom = base::New("boom");
  bool later = false;
  auto failing = TPM::New({[&](Options&) { return boom; },
                           [&](Options&) -> base::Error {
                             later = true;
                             return {};
                           }});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), boom);
  EXPECT_FALSE(later);
}

// A store whose first Load fails and whose later ones succeed. The other methods report success,
// no records or not found, so Load is the one thing that can make opening fail.
class FailingLoadStore final : public storage::TPMStore {
 public:
  base::Error AddAK(const storage::AK&) override { return {}; }
  base::Error AddKey(const storage::Key&) override { return {}; }
  base::Error DeleteAK(const std::string&) override { return {}; }
  base::Error DeleteKey(const std::string&) override { return {}; }
  base::Result<storage::AK> GetAK(const std::string&) override { return storage::ErrNotFound; }
  base::Result<storage::Key> GetKey(const std::string&) override { return storage::ErrNotFound; }
  std::vector<std::string> ListAKNames() override { return {}; }
  base::Result<std::vector<storage::AK>> ListAKs() override { return std::vector<storage::AK>{}; }
  std::vector<std::string> ListKeyNames() override { return {}; }
  base::Result<std::vector<storage::Key>> ListKeys() override {
    return std::vector<storage::Key>{};
  }
  // The post-increment makes the first call see 0 and fail; the second sees 1 and succeeds.
  base::Error Load() override { return loads++ == 0 ? base::New("disk gone") : base::Error{}; }
  base::Error Persist() override { return {}; }
  base::Error UpdateAK(const storage::AK&) override { return {}; }
  base::Error UpdateKey(const storage::Key&) override { return {}; }
  int loads = 0;
};

// A failed open must release the handle's lock; otherwise the second Info below would wait forever
// and the test would hang rather than fail.
TEST(OpenTest, FailingStoreLoadLeavesTheHandleUnlocked) {
  auto ch = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithCommandChannel(ch), WithStore(std::make_shared<FailingLoadStore>())});
  auto first = t->Info(base::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(),
            "failed opening TPM: failed loading from TPM storage: disk gone");
  RespondInfo(*ch);
  auto second = t->Info(base::Background());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->VendorInfo, "SW   TPM");
  EXPECT_EQ(second->FirmwareVersion.String(), "7.85");
  EXPECT_EQ(String(second->Interface), "command-channel");
  EXPECT_EQ(second->Manufacturer.Name, "IBM");
}

// The channel fails at each Close, so the test can tell which error wins when the operation itself
// succeeds and when it does not.
TEST(CloseTest, CloseErrorsReachTheCallerOnlyAfterSuccess) {
  auto ch = std::make_shared<ScriptedChannel>();
  ch->SetCloseError(base::New("close failed"));
  auto t = MustNew({WithCommandChannel(ch)});
  // A failed operation keeps its own error.
  ch->Respond(tpmtest::Response(TPM2_RC_VALUE | TPM2_RC_P | TPM2_RC_1));
  auto failed = t->Info(base::Background());
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix test
  // that leaves the rest of the message open.
  EXPECT_EQ(failed.error().Message().rfind("failed getting TPM info: ", 0), 0u)
      << failed.error().Message();
  // A successful one becomes the close error; its result is cached all the same.
  RespondInfo(*ch);
  auto closed = t->Info(base::Background());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "failed closing attest.TPM: close failed");
  // From here the count must stay put: the Info whose close failed had already stored its result,
  // so the next one is answered without a command.
  size_t sent = ch->Commands().size();
  EXPECT_TRUE(t->Info(base::Background()).ok());
  EXPECT_TRUE(t->Available().ok());
  EXPECT_EQ(ch->Commands().size(), sent);
  EXPECT_EQ(ch->Closes(), 2);
}

// RunAttest hands its callback a context marked as internal. A call given that context uses the
// TPM already open, while one given a plain context tries to open it again.
TEST(NestingTest, MarkedCallsShareTheOpenTPM) {
  auto ch = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithCommandChannel(ch)});
  RespondInfo(*ch);
  base::Error err = t->RunAttest(base::Background(), true,
                                 [&](const base::Context& ctx, attest::TPM&) -> base::Error {
                                   EXPECT_TRUE(isInternalCall(ctx));
                                   auto info = t->Info(ctx);  // nested: no lock, no open
                                   EXPECT_TRUE(info.ok()) << info.error().Message();
                                   // An unmarked call here would wait for itself.
                                   auto again = t->GenerateRandom(base::Background(), 8);
                                   // The refusal is an error rather than a wait, because the
                                   // operation that holds the lock cannot end until this call
                                   // returns.
                                   EXPECT_FALSE(again.ok());
                                   EXPECT_EQ(again.error().Message(),
                                             "failed opening TPM: the TPM handle is already open "
                                             "in this operation");
                                   return {};
                                 });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ch->Closes(), 1);
  EXPECT_FALSE(isInternalCall(base::Background()));
}

// A marked context alone does not let a call past the lock. Here it is made outside RunAttest and
// used on a second thread, so its Info has to wait until the outer operation has finished.
TEST(NestingTest, AMarkFromAnotherTaskWaitsForTheLock) {
  auto ch = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithCommandChannel(ch)});
  std::atomic<bool> outerDone{false}, innerDone{false}, sawOuterDone{false};
  base::Context marked = internalCall(base::Background());
  std::thread other;
  base::Error err = t->RunAttest(base::Background(), false,
                                 [&](const base::Context&, attest::TPM&) -> base::Error {
                                   other = std::thread([&] {
                                     RespondInfo(*ch);
                                     auto info = t->Info(marked);
                                     sawOuterDone = outerDone.load();
                                     innerDone = info.ok();
                                   });
                                   // The pause gives a wrongly admitted Info time to finish and be
                                   // caught by the next check. A slow machine can only hide such a
                                   // mistake, not make correct code fail.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   EXPECT_FALSE(innerDone.load());
                                   outerDone = true;
                                   return {};
                                 });
  // The join has to follow RunAttest: inside the callback it would wait for a thread that is
  // itself waiting for the callback to end.
  other.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(innerDone.load());
  EXPECT_TRUE(sawOuterDone.load());
  EXPECT_EQ(ch->Closes(), 2);
}

TEST(SimulatorTest, StaysOpenAndServesRawMode) {
  auto sim = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithSimulator(sim)});
  sim->Respond(tpmtest::GetRandomResponse(Bytes(16, 1)));
  RespondInfo(*sim);
  EXPECT_TRUE(t->GenerateRandom(base::Background(), 16).ok());
  EXPECT_TRUE(t->Info(base::Background()).ok());
  // Unlike a channel given by WithCommandChannel, a simulator is not closed between operations, so
  // the second one still finds it open.
  EXPECT_EQ(sim->Closes(), 0);
}

TEST(RandomTest, ShortAnswers) {
  auto sim = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithSimulator(sim)});
  // One answer of 32 bytes for a request of 64. GenerateRandom does not ask again for the rest but
  // reports both counts in its error.
  sim->Respond(tpmtest::GetRandomResponse(Bytes(32, 2)));
  auto r = t->GenerateRandom(base::Background(), 64);
  ASSERT_FALSE(r.ok());
  auto* e = base::As<ShortRandomReadError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Requested, 64);
  EXPECT_EQ(e->Generated, 32);
  EXPECT_EQ(r.error().Message(), "generated 32 random bytes instead of the requested 64");

  // The reader shrinks its chunks to what the TPM gives: the short answer is
  // dropped, then two answers of 32.
  auto reader = t->RandomReader();
  ASSERT_TRUE(reader.ok());
  sim->Respond(tpmtest::GetRandomResponse(Bytes(32, 3)));
  sim->Respond(tpmtest::GetRandomResponse(Bytes(32, 4)));
  sim->Respond(tpmtest::GetRandomResponse(Bytes(32, 5)));
  Bytes buf(64);
  base::ReadResult rr = (*reader)->Read(buf);
  EXPECT_FALSE(rr.err);
  EXPECT_EQ(rr.n, 64u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[63], 5);
  EXPECT_EQ(sim->Pending(), 0u);

  // A failure shows at the next read, and from then on; what was collected
  // before it is returned.
  sim->Respond(tpmtest::GetRandomResponse(Bytes(8, 6)));
  sim->Respond(tpmtest::GetRandomResponse(Bytes(8, 7)));
  sim->Respond(tpmtest::Response(TPM2_RC_FAILURE));
  // Sixteen bytes are asked for: the eight sixes are short and dropped, the eight sevens are kept,
  // and the next command fails. The read therefore returns 8 without an error and keeps the
  // failure for later.
  Bytes buf16(16);
  rr = (*reader)->Read(buf16);
  EXPECT_FALSE(rr.err);
  EXPECT_EQ(rr.n, 8u);
  // Nothing is queued for these two reads; both report the stored failure, so an error once met is
  // final for this reader.
  for (int i = 0; i < 2; ++i) {
    rr = (*reader)->Read(buf16);
    EXPECT_EQ(rr.n, 0u);
    ASSERT_TRUE(rr.err);
    // The stored failure also matches ErrEOF, so code that reads until the end of input stops,
    // while the message still tells what went wrong.
    EXPECT_TRUE(base::Is(rr.err, base::ErrEOF));
    EXPECT_EQ(rr.err.Message().rfind("failed generating random bytes in previous call to Read: "
                                     "failed generating random data: ",
                                     0),
              0u)
        << rr.err.Message();
  }
}

TEST(CapabilitiesTest, EnumerationCachesAndEmptyAnswers) {
  auto sim = std::make_shared<ScriptedChannel>();
  auto t = MustNew({WithSimulator(sim)});
  // Property 0 and 1 both answer RSA, 2 answers SHA-1 ... then an empty
  // answer ends the list.
  sim->Respond(tpmtest::AlgorithmsResponse(true, {0x0001}));
  sim->Respond(tpmtest::AlgorithmsResponse(true, {0x0001}));
  sim->Respond(tpmtest::AlgorithmsResponse(true, {0x0004}));
  sim->Respond(tpmtest::AlgorithmsResponse(true, {}));
  auto caps = t->GetCapabilities(base::Background());
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  ASSERT_EQ(caps->Algorithms.size(), 2u);
  EXPECT_EQ(String(caps->Algorithms[1]), "SHA-1");
  size_t sent = sim->Commands().size();
  EXPECT_TRUE(t->GetCapabilities(base::Background()).ok());
  EXPECT_EQ(sim->Commands().size(), sent);

  // Preset capabilities never reach the TPM; a failure caches nothing.
  auto preset = MustNew({WithSimulator(sim), WithCapabilities({{algorithm::Algorithm{0x0023}}})});
  EXPECT_EQ(preset->GetCapabilities(base::Background())->Algorithms.size(), 1u);
  EXPECT_EQ(sim->Commands().size(), sent);
  auto failing = MustNew({WithSimulator(sim)});
  // RSA arrives before the failure. If that partial list were kept, the retry below would return
  // it, or count two algorithms instead of one.
  sim->Respond(tpmtest::AlgorithmsResponse(true, {0x0001}));
  sim->Respond(tpmtest::Response(TPM2_RC_FAILURE));
  auto err = failing->GetCapabilities(base::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message().rfind("error getting algorithms capability: ", 0), 0u);
  // The first argument says whether more values follow. With false, this single answer completes
  // the list and no empty one is needed.
  sim->Respond(tpmtest::AlgorithmsResponse(false, {0x0023}));
  EXPECT_EQ(failing->GetCapabilities(base::Background())->Algorithms.size(), 1u);
}

TEST(DeviceTest, NoTPMDevice) {
  tpmtest::NoPlatformTPM none;
  // A missing device of /dev is the platform's to report; a missing path
  // elsewhere never reaches the platform's TPM.
  struct Case {
    // infoError is the whole message of the attestation route, rawPrefix only the start of the raw
    // command route's, whose ending is not compared.
    std::string device, infoError, rawPrefix;
  } cases[] = {
      {"/dev/klev-nonexistent-tpmrm0",
       "failed opening TPM: failed opening TPM: TPM device not available",
       "failed opening TPM: failed opening TPM: "},
      {"/nonexistent/tpmrm0",
       "failed opening TPM: failed initializing command channel: TPM device "
       "\"/nonexistent/tpmrm0\" does not exist",
       "failed opening TPM: failed initializing command channel: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    auto t = MustNew({WithDeviceName(c.device)});
    auto info = t->Info(base::Background());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), c.infoError);
    auto r = t->GenerateRandom(base::Background(), 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.rawPrefix, 0), 0u) << r.error().Message();
    // Available returns the error itself, so true here means that the TPM is not available.
    EXPECT_TRUE(t->Available());
  }
}

// A software TPM that is not up at the handle's first open is the handle's
// TPM all the same once it is: no operation falls back to the machine's.
TEST(DeviceTest, SocketTPMStartedAfterTheFirstOpen) {
  tpmtest::NoPlatformTPM none;
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and dir may
  // be taken from it only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "klev-route-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // Removes the directory on an early return from a failed ASSERT too. It is declared before the
  // loop, so the software TPM and handle of each case are destroyed first. The error_code overload
  // reports a failed removal without throwing from the destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  struct Case {
    std::string name;
    bool tcti;  // named by its TCTI, else by the socket's path (not there yet)
    std::string firstError;
  };
  for (const Case& c : std::vector<Case>{
           {"path", false, "failed opening TPM: failed initializing command channel: TPM device "},
           {"tcti", true, "failed opening TPM: failed initializing command channel: "}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path sock = dir / c.name / "sock";
    auto t = MustNew({WithDeviceName(c.tcti ? "swtpm:path=" + sock.string() : sock.string()),
                      WithStore(storage::NewDirstore(dir / c.name / "store"))});
    // This call has to come before the start below: it makes the handle meet a missing socket
    // once, and the later calls show that the failure was not remembered.
    auto first = t->Info(base::Background());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().Message().rfind(c.firstError, 0), 0u) << first.error().Message();

    auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false, .socketPath = sock.string()});
    ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
    auto info = t->Info(base::Background());
    EXPECT_TRUE(info.ok()) << info.error().Message();
    auto ak = t->CreateAK(base::Background(), "ak");
    ASSERT_TRUE(ak.ok()) << ak.error().Message();
    auto key = t->AttestKey(base::Background(), "ak", "key", {.Algorithm = "ECDSA", .Size = 256});
    EXPECT_TRUE(key.ok()) << key.error().Message();
    auto random = t->GenerateRandom(base::Background(), 16);
    EXPECT_TRUE(random.ok()) << random.error().Message();
  }
}

// After each test the software TPM must hold no transient objects, so a test that leaves a key
// loaded fails even when its own checks pass.
class SwtpmHandleTest : public tpmtest::SwtpmSuite<> {
 protected:
  void TearDown() override {
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty());
  }
};

TEST_F(SwtpmHandleTest, Info) {
  // The device setting may name the socket's path or its TCTI.
  for (std::string device : {swtpm_->TCTI(), swtpm_->SocketPath().string()}) {
    auto t = MustNew({WithDeviceName(device)});
    auto info = t->Info(base::Background());
    ASSERT_TRUE(info.ok()) << info.error().Message();
    // The firmware version is two 16-bit halves in decimal: 8217 is 0x2019 and 4131 is 0x1023. The
    // comparison is exact, so a software TPM that reports another version fails it.
    EXPECT_EQ(ToJSON(*info),
              R"({"version":"2.0","interface":"command-channel","manufacturer":{"id":"1229081856",)"
              R"("name":"IBM","ascii":"IBM","hex":"49424D00"},"vendorInfo":"SW   TPM",)"
              R"("firmwareVersion":"8217.4131"})");
    EXPECT_FALSE(t->Available());
  }
}

TEST_F(SwtpmHandleTest, EKCertificatesThroughTheHandle) {
  auto t = MustNew({WithDeviceName(swtpm_->TCTI())});
  size_t certs = 0;
  base::Error err = t->RunAttest(base::Background(), false,
                                 [&](const base::Context& ctx, attest::TPM& tpm) -> base::Error {
                                   // Info runs nested on the open TPM.
                                   KLEV_TRY(t->Info(ctx));
                                   KLEV_ASSIGN_OR_RETURN(auto eks, tpm.EKCertificates());
                                   certs = eks.size();
                                   return {};
                                 });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(certs, 1u);
}

TEST_F(SwtpmHandleTest, CapabilitiesMatchTheTools) {
  auto t = MustNew({WithDeviceName(swtpm_->TCTI())});
  auto caps = t->GetCapabilities(base::Background());
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  auto listed = swtpm_->Tool({"tpm2_getcap", "algorithms"});
  ASSERT_TRUE(listed.ok());
  size_t values = 0;
  // pos is set in the loop condition and moved on by one after each match, or find would return
  // the same position again and again.
  for (size_t pos = 0; (pos = listed->find("value:", pos)) != std::string::npos; ++pos) ++values;
  EXPECT_EQ(caps->Algorithms.size(), values);
  // Equal counts could still hide a wrong value, so a few identifiers are looked up as well.
  for (uint16_t alg : {0x0001, 0x0023, 0x000B, 0x0006, 0x0018})
    EXPECT_TRUE(caps->SupportsAlgorithm(algorithm::Algorithm{alg})) << alg;
}

TEST_F(SwtpmHandleTest, RandomNumbers) {
  auto t = MustNew({WithDeviceName(swtpm_->TCTI())});
  auto r = t->GenerateRandom(base::Background(), 32);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 32u);
  // This TPM answers the request with 64 bytes, so asking for 100 ends in the short read error
  // with 64 generated.
  auto big = t->GenerateRandom(base::Background(), 100);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(base::As<ShortRandomReadError>(big.error())->Generated, 64);

  auto reader = t->RandomReader();
  // The buffer is larger than one read may return. Read stops at 65535 bytes and the other 34465
  // stay zero, so callers have to go by n and loop for the rest.
  Bytes buf(100000, 0);
  base::ReadResult rr = (*reader)->Read(buf);
  EXPECT_FALSE(rr.err) << rr.err.Message();
  EXPECT_EQ(rr.n, 65535u);
  EXPECT_TRUE(std::all_of(buf.begin() + 65535, buf.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SwtpmHandleTest, ConcurrentOperationsTakeTurns) {
  auto t = MustNew({WithDeviceName(swtpm_->TCTI())});
  std::vector<std::thread> threads;
  // The threads only count successes. Four threads with five calls each must give 20, so a call
  // refused because another was running would show.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (t->GenerateRandom(base::Background(), 16).ok()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
}

// A handle without a socket device name reaches the platform's TPM: the
// attestation library through the platform backend, raw commands through a
// context of the TPM services, both on the one software TPM behind them.
TEST_F(SwtpmHandleTest, PlatformRoute) {
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  // An empty name and this name under /dev take the same platform route, so both passes expect the
  // same answers.
  for (std::string device : {std::string(), std::string("/dev/tpmrm0")}) {
    SCOPED_TRACE(device);
    auto t = MustNew({WithDeviceName(device)});
    auto info = t->Info(base::Background());
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(ToJSON(*info),
              R"({"version":"2.0","interface":"kernel-managed","manufacturer":{"id":"1229081856",)"
              R"("name":"IBM","ascii":"IBM","hex":"49424D00"},"vendorInfo":"SW   TPM",)"
              R"("firmwareVersion":"8217.4131"})");
    auto caps = t->GetCapabilities(base::Background());
    ASSERT_TRUE(caps.ok()) << caps.error().Message();
    EXPECT_TRUE(caps->SupportsAlgorithm(algorithm::Algorithm{0x0023}));
    auto r = t->GenerateRandom(base::Background(), 32);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size(), 32u);
    // The provider's EK certificate stores: the RSA and the ECC one.
    base::Error err = t->RunAttest(base::Background(), false,
                                   [&](const base::Context& ctx, attest::TPM& tpm) -> base::Error {
                                     KLEV_ASSIGN_OR_RETURN(auto eks, tpm.EKCertificates());
                                     if (eks.size() != 2) return base::Errorf("%d EK certificates", eks.size());
                                     return t->Info(ctx).error();
                                   });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(t->Available());
  }
  // From here on no platform TPM is reachable, though env is still in scope, so a handle without a
  // device name must fail for raw commands and for Available.
  tpmtest::NoPlatformTPM none;
  auto t = MustNew({});
  EXPECT_EQ(t->GenerateRandom(base::Background(), 8).error().Message(),
            "failed opening TPM: failed opening TPM: TPM device not available");
  EXPECT_EQ(t->Available().Message(),
            "failed opening TPM: failed opening TPM: TPM device not available");
}

}  // namespace
}  // namespace klev::tpm
