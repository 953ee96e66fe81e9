/*
 * Runs the control plane client against a local double of its service and a software TPM, and
 * checks root trust, login, registration, renewal, reconnection, ping, tracing and the parsing of
 * login replies. The double and the TPM are started once and shared, so each fixture test first
 * clears the double's faults and records and builds its own attester and log capture. A test sets
 * a fault, drives the client, then judges it from three sides: the error returned, the calls the
 * double recorded and the log records captured. The parsing table at the end needs neither double
 * nor TPM, but does need the openssl command.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/tlsutil/fakeclock_test.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm.h"
#include "pkg/attester/attester.h"
#include "pkg/client/internal.h"
#include "pkg/client/tpmkey_test.h"
#include "pkg/environment/settings.h"
#include "testing/cpp/doubles.h"
#include "trace/sdk.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::client {
namespace client_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A peer that hangs up mid-write must not end the test; the agent ignores
// SIGPIPE at its entry the same way.
const bool kIgnoreSigpipe = [] {
  // The lambda runs when this namespace-scope constant is initialized, so no test has to install
  // the handler itself.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testing::kPermanentID;
using testing::TPMKeyAttester;

// Fixture that holds the shared service double and TPM in static members and the log capture and
// attester per test. Its helpers wrap the double's JSON control messages, so a test reads as
// fault, call, recorded calls.
class ClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: the TPM is opened through the
  // TCTI of the software TPM and keeps its keys in a folder under that one's directory, so the
  // software TPM must be up first.
  static void SetUpTestSuite() {
    auto suite = doubles::Suite::Start({.only = {"mgmt"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
    auto sw = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(sw.ok()) << sw.error().Message();
    swtpm_ = std::move(*sw);
    auto t = tpm::TPM::New({tpm::WithDeviceName(swtpm_->TCTI()),
                            tpm::WithStore(storage::NewDirstore(swtpm_->Dir() / "store"))});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tpm_ = *t;
  }
  // Goes in the reverse order of the start, since the TPM object refers to the device and the
  // store directory that the software TPM provides.
  static void TearDownTestSuite() {
    tpm_.reset();
    swtpm_.reset();
    suite_.reset();
  }

  // The double outlives a single test, so a fault or record left by the previous one would
  // otherwise change replies or spoil the exact call counts that the tests assert.
  void SetUp() override {
    ASSERT_TRUE(suite_);
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "mgmt"}}).ok());
    auto identity = keyutil::GenerateSigner("EC", "P-256", 0);
    ASSERT_TRUE(identity.ok());
    // A new attester for each test makes Names() list the keys of this test alone, although the
    // TPM behind it is shared. Tests rely on that when they expect one, two or three names.
    attester_ = std::make_shared<TPMKeyAttester>(tpm_, *identity);
  }

  std::string Address() const { return suite_->Info()["mgmt"]["address"]; }
  std::string Fingerprint() const { return suite_->Info()["mgmt"]["fingerprint"]; }
  // Asks the double for a new login token. It uses EXPECT, because gtest's fatal assertions work
  // only in functions returning void; on failure the test goes on with an empty token.
  std::string Token() const {
    auto r = suite_->Control({{"op", "mint_token"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["token"].get<std::string>() : "";
  }
  // Sets a named fault on the double, which the next SetUp or an explicit clear_faults removes.
  // The fatal assertion here leaves only this helper, not the test that called it.
  void Fault(const std::string& name, json value = true, int count = 0) {
    ASSERT_TRUE(suite_
                    ->Control({{"op", "fault"},
                               {"server", "mgmt"},
                               {"name", name},
                               {"value", value},
                               {"count", count}})
                    .ok());
  }
  // Fetches the recorded calls afresh each time, so that a polling predicate sees calls made since
  // the last look. A failed fetch marks the test failed and yields an empty array.
  json Records() const {
    auto r = suite_->Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"] : json::array();
  }
  // Filters the records by method and keeps their order, so index 0 is the earliest recorded call
  // of that method.
  std::vector<json> Calls(const std::string& method) const {
    std::vector<json> out;
    for (const auto& r : Records())
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  // Builds a client for the double and casts it to the implementation, which gives tests the
  // package's inner operations such as renew and reconnect. An empty fingerprint stands for the
  // double's right one, so a test of a truly empty fingerprint has to call New itself.
  std::shared_ptr<clientImpl> NewClient(std::shared_ptr<keys::Signer> signer,
                                        TokenGenerator gen = nullptr,
                                        std::vector<Option> opts = {},
                                        std::string fingerprint = "") {
    auto c = New(Address(), fingerprint.empty() ? Fingerprint() : fingerprint, kPermanentID,
                 std::move(signer), std::move(gen), slog::Logger(capture_), opts);
    return std::dynamic_pointer_cast<clientImpl>(c);
  }

  static ::corvane::Registration Registration() {
    ::corvane::Registration r;
    r.set_permanent_identifier(kPermanentID);
    r.mutable_runtime()->set_client_ip("192.0.2.7");
    r.mutable_runtime()->set_os("linux");
    return r;
  }

  // Waits up to limit for pred, checking every 100 ms.
  template <class Pred>
  static bool WaitFor(base::Duration limit, Pred pred) {
    // Uses the steady clock, so a change of the system time neither cuts the wait short nor
    // stretches it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // One last check after the limit, for a condition that came true during the final sleep. With
    // a limit of 250 ms the checks fall at about 0, 100, 200 and 300 ms, the last of them here.
    return pred();
  }

  static std::unique_ptr<doubles::Suite> suite_;
  static std::unique_ptr<tpmtest::Swtpm> swtpm_;
  static std::shared_ptr<tpm::TPM> tpm_;
  // gtest constructs a new fixture object for each test, so the captured records start empty and
  // counts such as "exactly one" hold.
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
  std::shared_ptr<TPMKeyAttester> attester_;
};
std::unique_ptr<doubles::Suite> ClientTest::suite_;
std::unique_ptr<tpmtest::Swtpm> ClientTest::swtpm_;
std::shared_ptr<tpm::TPM> ClientTest::tpm_;

// Gives the capital form of the fingerprint for the root trust table. The cast to unsigned char is
// needed because toupper is undefined for negative values, which a plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ClientTest, RootTrust) {
  struct Case {
    const char* name;
    // A third value, "-", stands for an empty fingerprint, since "" is already taken for the right
    // one.
    std::string fingerprint;  // "" means the right one
    std::string rootAnswer;   // the double's fault, "" for none
    std::string wantError;    // "" for success
  } cases[] = {
      {"lower case", "", "", ""},
      {"capital fingerprint", Upper(Fingerprint()), "", ""},
      {"empty fingerprint", "-", "",
       "error verifying certificate: SHA256 fingerprint does not match"},
      {"headered block first", "", "headered", ""},
      {"wrong certificate first", "", "foreign",
       "error verifying certificate: SHA256 fingerprint does not match"},
      {"no block", "", "none", "error getting root certificate: certificate not found"},
  };
  for (const Case& c : cases) {
    // Faults stay set between cases, so without this the "foreign" answer, for example, would
    // carry over into the next case.
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    if (!c.rootAnswer.empty()) Fault("root_answer", c.rootAnswer);
    // Turns the table's marks into a real fingerprint: "-" becomes "", "" becomes the double's
    // own, and other text is passed as it stands. No signer is given, because fetching the root
    // certificate does not need one.
    auto client = New(Address(), c.fingerprint == "-" ? "" : c.fingerprint.empty() ? Fingerprint() : c.fingerprint,
                      kPermanentID, nullptr, nullptr, slog::Logger(capture_));
    auto impl = std::dynamic_pointer_cast<clientImpl>(client);
    auto pool = impl->getCertPool(base::Background());
    if (c.wantError.empty()) {
      ASSERT_TRUE(pool.ok()) << c.name << ": " << pool.error().Message();
      // Exactly one certificate is trusted, also when the answer holds another block ahead of it,
      // as in the "headered" case.
      EXPECT_EQ((*pool)->Size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(pool.ok()) << c.name;
      EXPECT_EQ(pool.error().Message(), c.wantError) << c.name;
    }
  }
  // The root fetch carried nothing but the fingerprint, and no client
  // certificate.
  for (const auto& r : Records()) {
    // The loop above clears faults but not records, so this goes over the root fetches of all the
    // cases together.
    EXPECT_EQ(r["method"], "GetRootCertificate");
    EXPECT_FALSE(r.contains("client_certificate"));
  }
}

TEST_F(ClientTest, LoginWithTPMKeyAndCallsOverMutualTLS) {
  // Login keeps its context for the session's later renewals, so the context is made cancellable
  // and is cancelled only at the end of the test.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_, nullptr, {WithCertificateDuration(24h)});
  auto reg = Registration();
  std::string token = Token();
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE on a call that returns
  // one means that the call succeeded.
  ASSERT_FALSE(client->Login(ctx, token, &reg, std::chrono::system_clock::now()));
  ASSERT_TRUE(client->renewer());
  auto names = attester_->Names();
  ASSERT_EQ(names.size(), 1u);
  // The key's name is a fixed prefix followed by eight hexadecimal digits, which vary so that each
  // login can have a key of its own.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("klev-agent-mc-[0-9a-f]{8}"))) << names[0];

  auto cfg = client->GetConfiguration(ctx);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(client->GetDeviceData(ctx).ok());

  auto logins = Calls("Login");
  ASSERT_EQ(logins.size(), 1u);
  // The first login has no certificate to present yet and is authorized by the token alone; the
  // calls after it present the certificate that this login obtained.
  EXPECT_FALSE(logins[0].contains("client_certificate"));
  // The 24 hours of the option in the JSON form of a protobuf duration, which is in seconds: 24 *
  // 3600 = 86400.
  EXPECT_EQ(logins[0]["request"]["certificate_duration"], "86400s");
  EXPECT_EQ(logins[0]["request"]["registration"]["runtime"]["client_ip"], "192.0.2.7");
  auto configs = Calls("GetConfiguration");
  ASSERT_EQ(configs.size(), 1u);
  ASSERT_TRUE(configs[0].contains("client_certificate"));
  EXPECT_NE(configs[0]["client_certificate"]["subject"].get<std::string>().find(kPermanentID),
            std::string::npos);
  // The handshake signed with the TPM key, which the signer call logs.
  EXPECT_FALSE(capture_->Named("presenting control plane client certificate for handshake").empty());
  EXPECT_EQ(capture_->Named("control plane client certificate issued").size(), 1u);
  for (const auto& r : Records()) {
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // user agent starts with this prefix. The version after it is left open.
    EXPECT_EQ(r["user_agent"].get<std::string>().rfind("klev-agent-plugin/", 0), 0u) << r["method"];
    EXPECT_TRUE(r["x_booted_at"].is_string()) << r["method"];
    EXPECT_TRUE(r["x_host_booted_at"].is_string()) << r["method"];
  }
  // The token never reaches a log record.
  for (const auto& e : capture_->Entries()) {
    for (const auto& a : e.attrs) EXPECT_EQ(a.value.String().find(token), std::string::npos);
  }
  cancel();
}

TEST_F(ClientTest, RefusedLoginKeepsItsStatusAndLeavesNothingOpen) {
  auto client = NewClient(attester_);
  auto reg = Registration();
  base::Error err = client->Login(base::Background(), "not-a-token", &reg,
                                  std::chrono::system_clock::now());
  ASSERT_TRUE(err);
  // The message is wrapped twice on its way up, by the login and by the request, yet Code still
  // finds the gRPC status beneath.
  EXPECT_EQ(Code(err), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(err.Message(),
            "error logging in to control plane: error doing login request: rpc error: code = "
            "NotFound desc = token not found");
  // A refused login must leave no session behind: no renewer, no service connection, and calls
  // that need one return an error.
  EXPECT_FALSE(client->renewer());
  EXPECT_FALSE(client->serviceChannel());
  EXPECT_FALSE(client->GetConfiguration(base::Background()).ok());
  // Wrapped once more by a caller, the code is still there.
  EXPECT_EQ(Code(base::Errorf("agent: %w", err)), grpc::StatusCode::NOT_FOUND);
  // Nor a key: every refused attempt made one, and a device refused for
  // days would fill its TPM's key folder.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->Login(base::Background(), "used", nullptr, {}));
  auto names = attester_->Names();
  // One key for the refused login at the top and two for the loop. Names() goes on listing a key
  // after its deletion, which is what lets the test ask the TPM for each of them.
  ASSERT_EQ(names.size(), 3u);
  for (const auto& name : names) {
    auto key = tpm_->GetKey(base::Background(), name);
    EXPECT_FALSE(key.ok()) << name;
    if (!key.ok()) {
      // Checks the kind of error, because a TPM that failed for another reason would also return
      // no key and would make the deletion look done.
      EXPECT_TRUE(base::Is(key.error(), tpm::ErrNotFound)) << key.error().Message();
    }
  }
  // The key of a login that succeeded stays: the session signs with it.
  ASSERT_FALSE(client->Login(base::Background(), Token(), nullptr, {}));
  // The names are in order of creation, so the last one belongs to the login that has just
  // succeeded.
  EXPECT_TRUE(tpm_->GetKey(base::Background(), attester_->Names().back()).ok());
}

TEST_F(ClientTest, LoginRepliesThatAreRefused) {
  struct Case {
    const char* fault;
    std::string want;
  } cases[] = {
      {"two_certificates",
       "error logging in to control plane: error decoding login response: pemCertificate "
       "should not be empty"},
      {"empty_chain",
       "error logging in to control plane: error decoding login response: "
       "pemCertificateChain should not be empty"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    // The double accepts the token in both cases and the reply itself is bad, so this covers a
    // failure that comes after the call has succeeded.
    Fault(c.fault);
    auto client = NewClient(attester_);
    base::Error err = client->Login(base::Background(), Token(), nullptr,
                                    std::chrono::system_clock::now());
    ASSERT_TRUE(err) << c.fault;
    EXPECT_EQ(err.Message(), c.want);
    // The renewer may exist only once the reply has been decoded; otherwise a failed login would
    // leave something running without a certificate.
    EXPECT_FALSE(client->renewer());
  }
}

TEST_F(ClientTest, ChecksBeforeLogin) {
  auto noSigner = NewClient(nullptr);
  // The signer and the permanent identifier are checked before anything is sent, so the token "t"
  // never has to be a real one.
  EXPECT_EQ(noSigner->Login(base::Background(), "t", nullptr, {}).Message(),
            "register requires client attester to be available");
  EXPECT_EQ(noSigner->Register(base::Background(), "t", Registration(), {}).Message(),
            "register requires client attester to be available");
  auto noID = New(Address(), Fingerprint(), "", attester_, nullptr, slog::Logger(capture_));
  EXPECT_EQ(noID->Login(base::Background(), "t", nullptr, {}).Message(),
            "register requires a permanent identifier");
  // Covers the three refusals above: not even the root certificate was fetched.
  EXPECT_TRUE(Records().empty());

  // Zero and negative durations both end as 0, so -5s is not passed on as a negative lifetime.
  auto zero = NewClient(attester_, nullptr, {WithCertificateDuration(0s)});
  EXPECT_EQ(zero->certDuration(), base::Duration{0});
  auto negative = NewClient(attester_, nullptr, {WithCertificateDuration(-5s)});
  EXPECT_EQ(negative->certDuration(), base::Duration{0});

  // FromContext returns the client and a flag; a context without a client gives a null pointer and
  // false.
  auto [none, found] = FromContext(base::Background());
  EXPECT_FALSE(found);
  EXPECT_FALSE(none);
  std::shared_ptr<Client> c = zero;
  auto [got, ok] = FromContext(NewContext(base::Background(), c));
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, c);
}

TEST_F(ClientTest, RegisterKeepsNothingAndMakesAKeyEachTime) {
  auto client = NewClient(attester_);
  ASSERT_FALSE(client->Register(base::Background(), Token(), Registration(), {}));
  ASSERT_FALSE(client->Register(base::Background(), Token(), Registration(), {}));
  // Register makes the same service call as Login but sets up no session, hence no renewer.
  EXPECT_FALSE(client->renewer());
  auto names = attester_->Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  // It keeps neither key.
  for (const auto& name : names) EXPECT_FALSE(tpm_->GetKey(base::Background(), name).ok()) << name;
  auto logins = Calls("Login");
  ASSERT_EQ(logins.size(), 2u);
  // No duration option was given, so the field is left out of the request rather than sent as
  // zero.
  EXPECT_FALSE(logins[0]["request"].contains("certificate_duration"));
  // Its refusal comes back without the login wrapping.
  base::Error err = client->Register(base::Background(), "used", Registration(), {});
  EXPECT_EQ(err.Message(), "error doing login request: rpc error: code = NotFound desc = token not found");
}

TEST_F(ClientTest, SignerThatCannotCreateKeysIsTheLoginKey) {
  auto key = keyutil::GenerateSigner("EC", "P-256", 0);
  ASSERT_TRUE(key.ok());
  auto client = NewClient(*key);
  auto kr = client->getCertificateRequest();
  ASSERT_TRUE(kr.ok()) << kr.error().Message();
  // A plain signer is returned as the very same object, compared here by pointer, whereas an
  // attester creates a new key for each request.
  EXPECT_EQ(kr->first, *key);
  ASSERT_FALSE(client->Login(base::Background(), Token(), nullptr, {}));
  EXPECT_TRUE(client->GetConfiguration(base::Background()).ok());
}

TEST_F(ClientTest, SecureRenewalOverTheServiceConnection) {
  Fault("short_certificates");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Two-minute certificates, renewed ten seconds after issue.
  auto client = NewClient(attester_, nullptr,
                          {WithCertificateDuration(24h),
                           [](Options& o) {
                             // Renewal falls due 110s before expiry, so at 120 - 110 = 10 seconds
                             // after issue, shifted by the one second of jitter. That keeps the
                             // wait on the real clock short.
                             o.renewerOptions = {tlsutil::WithRenewBefore(110s),
                                                 tlsutil::WithRenewJitter(1s)};
                           }});
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, std::chrono::system_clock::now()));
  // The renewer works in the background, so the test waits for its log record. The 90 seconds are
  // only an upper limit, and the wait ends as soon as the record is there.
  ASSERT_TRUE(WaitFor(90s, [&] {
    return !capture_->Named("renewed control plane client certificate using secure client").empty();
  }));
  // Renewals are Login calls too. What tells them apart is the missing token: on the service
  // connection the client certificate stands in for it.
  std::vector<json> renewals;
  for (const auto& r : Calls("Login"))
    if (!r["request"].contains("token")) renewals.push_back(r);
  ASSERT_FALSE(renewals.empty());
  EXPECT_TRUE(renewals[0].contains("client_certificate"));
  EXPECT_EQ(renewals[0]["status"], "OK");
  EXPECT_FALSE(renewals[0]["request"].contains("registration"));
  EXPECT_EQ(renewals[0]["request"]["certificate_duration"], "86400s");
  EXPECT_TRUE(client->GetConfiguration(ctx).ok());
  // Shows that the renewal succeeded over the service connection without a failed attempt being
  // logged before it.
  EXPECT_TRUE(capture_->Named("error renewing control plane client certificate").empty());
  cancel();
}

TEST_F(ClientTest, RefusedRenewalFallsBackToAFreshToken) {
  Fault("short_certificates");
  Fault("refuse_renewal");
  // The generator is called from the renewal in the background while the test reads these, hence
  // the atomic and the mutex. It captures them by reference, so they are declared before the
  // client and outlive it.
  std::atomic<int> minted{0};
  std::vector<std::string> tokens;
  std::mutex mu;
  TokenGenerator gen = [&](const base::Context&) -> base::Result<std::string> {
    ++minted;
    // Mints before taking the lock, so the mutex is not held during a call to the double.
    std::string t = Token();
    std::lock_guard lock(mu);
    tokens.push_back(t);
    return t;
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_, gen, {[](Options& o) {
                            o.renewerOptions = {tlsutil::WithRenewBefore(110s),
                                                tlsutil::WithRenewJitter(1s)};
                          }});
  auto reg = Registration();
  ASSERT_FALSE(client->Login(ctx, Token(), &reg, std::chrono::system_clock::now()));
  // "Insecure client" in the record is the connection without a client certificate, the one that
  // uses a token. Its success record comes after the refusal on the secure one.
  ASSERT_TRUE(WaitFor(90s, [&] {
    return !capture_->Named("renewed control plane client certificate using insecure client").empty();
  }));
  EXPECT_GE(minted.load(), 1);
  EXPECT_FALSE(
      capture_->Named("error renewing control plane client certificate with secure client").empty());
  // The fallback sent the minted token with the login's registration.
  bool seen = false;
  for (const auto& r : Calls("Login")) {
    std::lock_guard lock(mu);
    // tokens holds only what the generator minted, not the token of the first login, so a match
    // can only be the fallback. Renewals carry no token, and value() then gives "" instead of
    // failing.
    if (!tokens.empty() && r["request"].value("token", "") == tokens[0]) {
      seen = true;
      EXPECT_EQ(r["request"]["registration"]["runtime"]["client_ip"], "192.0.2.7");
      EXPECT_EQ(r["status"], "OK");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(client->GetConfiguration(ctx).ok());
  cancel();
}

TEST_F(ClientTest, WithoutGeneratorARefusedRenewalIsLoggedOnce) {
  Fault("short_certificates");
  Fault("refuse_renewal");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_, nullptr, {[](Options& o) {
                            o.renewerOptions = {tlsutil::WithRenewBefore(110s),
                                                tlsutil::WithRenewJitter(1s)};
                          }});
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(90s, [&] {
    return !capture_->Named("error renewing control plane client certificate").empty();
  }));
  auto errors = capture_->Named("error renewing control plane client certificate");
  // The record keeps the service's own refusal, so the reason for the failed renewal can be read
  // from the log.
  EXPECT_NE(errors[0].Get("error").find("PermissionDenied"), std::string::npos)
      << errors[0].Get("error");
  // This message belongs to the fallback path, where the refusal is only the first of two steps.
  // Without a generator there is no second step, and the failure appears under the general message
  // alone.
  EXPECT_TRUE(
      capture_->Named("error renewing control plane client certificate with secure client").empty());
  // The current certificate keeps the connection working.
  EXPECT_TRUE(client->GetConfiguration(ctx).ok());
  cancel();
}

// A laptop offline or asleep past its client certificate's life: the
// certificate has expired and the service refuses to renew it. The feed
// that hands the certificate to gRPC looks at the renewer every second;
// attempts still keep the renewer's back-off, one now and the next within
// the jitter (here 36 to 72 minutes of the clock), not one a second, each
// with its warning and error record.
TEST_F(ClientTest, ExpiredCertificateIsRenewedOnTheBackOffNotEverySecond) {
  Fault("refuse_renewal");
  // Starts at the real time, because the double issues certificates with real dates and the
  // renewer compares them with this clock.
  auto clock = std::make_shared<tlsutil::testing::FakeClock>(std::chrono::system_clock::now());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_, nullptr,
                          {WithCertificateDuration(24h), [clock](Options& o) {
                             o.renewerOptions = {tlsutil::WithClock(clock)};
                           }});
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, std::chrono::system_clock::now()));
  // Counts renewals by the missing token, which leaves out the login itself.
  auto renewals = [&] {
    int n = 0;
    for (const auto& r : Calls("Login"))
      if (!r["request"].contains("token")) ++n;
    return n;
  };
  ASSERT_EQ(renewals(), 0);
  // A day and an hour later by the renewer's clock: the timer's renewal
  // is refused, and the certificate has expired.
  clock->Advance(25h);
  // Waits for both conditions, since the double records the call before the refusal is back at the
  // client. Only when one timer is pending again has the renewer handled the refusal and chosen
  // its next attempt.
  ASSERT_TRUE(WaitFor(30s, [&] { return renewals() >= 1 && clock->Pending().size() == 1; }));
  auto pending = clock->Pending();
  EXPECT_GE(pending[0], 36min);
  EXPECT_LT(pending[0], 72min);
  // Five refreshes of the feed: no attempt of their own.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(capture_->Named("error renewing control plane client certificate").size(), 1u);
  // The back-off's time: the next attempt, and only that one.
  clock->Advance(pending[0]);
  ASSERT_TRUE(WaitFor(30s, [&] { return renewals() >= 2 && clock->Pending().size() == 1; }));
  // Leaves real time in which an unwanted extra attempt would show up in the count.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(renewals(), 2);
  cancel();
}

TEST_F(ClientTest, RenewalAfterTheLoginContextEndedLogsNoError) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This generator always fails, so a renewal that falls back to a token cannot succeed either.
  auto client = NewClient(attester_, [](const base::Context&) -> base::Result<std::string> {
    return base::New("no tokens here");
  });
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, {}));
  // Ends the context that the login kept. renew() takes no context of its own and runs under that
  // one.
  cancel();
  auto renewal = client->renew();
  EXPECT_FALSE(renewal.ok());
  // The renewal still returns its error to the caller, but a session that was ended on purpose
  // leaves no error record.
  EXPECT_TRUE(capture_->Named("error renewing control plane client certificate").empty());
}

TEST_F(ClientTest, ReconnectReplacesTheServiceConnection) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_);
  // There is no renewer yet whose certificate a new connection could present, so this returns an
  // error.
  EXPECT_TRUE(client->reconnect(ctx));  // not logged in
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, {}));
  ASSERT_TRUE(client->GetConfiguration(ctx).ok());
  // Holding the old channel keeps its address in use, so the comparison below cannot be fooled by
  // a new channel placed at the same address.
  auto before = client->serviceChannel();
  ASSERT_FALSE(client->reconnect(ctx));
  EXPECT_NE(client->serviceChannel(), before);
  ASSERT_TRUE(client->GetConfiguration(ctx).ok());
  auto configs = Calls("GetConfiguration");
  ASSERT_EQ(configs.size(), 2u);
  // gRPC can share one underlying connection between channels with equal settings, so a new
  // channel object alone proves little. The differing peer shows that the second call came over
  // another connection.
  EXPECT_NE(configs[0]["peer"], configs[1]["peer"]);
  EXPECT_TRUE(configs[1].contains("client_certificate"));
  cancel();
}

// A second login replaces the session: the first renewer is stopped (its
// Stop then finds it stopped already) and the new one runs.
TEST_F(ClientTest, SecondLoginStopsTheFirstRenewer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto client = NewClient(attester_);
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, {}));
  // Keeps the first renewer alive past the second login, so that its state can still be asked for
  // afterwards.
  auto first = client->renewer();
  ASSERT_TRUE(first);
  ASSERT_FALSE(client->Login(ctx, Token(), nullptr, {}));
  auto second = client->renewer();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->Stop()) << "the first renewer still runs";
  EXPECT_TRUE(client->GetConfiguration(ctx).ok());
  cancel();
}

TEST_F(ClientTest, NoHostBootTimeWhenTheFactsFail) {
  char tmpl[] = "/tmp/klev-client-facts-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  environment::Settings saved = environment::GetSettings();
  environment::Settings s = saved;
  // Points the root folder at an empty directory, so the host facts have no files there to read a
  // boot time from.
  s.RootFolder = tmpl;
  environment::SetSettings(s);
  auto client = NewClient(nullptr);
  auto pool = client->getCertPool(base::Background());
  // The settings are global to the process, so they are restored before the first assertion on the
  // result, which could leave the test early.
  environment::SetSettings(saved);
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto calls = Calls("GetRootCertificate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0]["x_booted_at"].is_string());
  // A missing host boot time only drops that one value: the dial still works and still sends the
  // client's own start time.
  EXPECT_TRUE(calls[0]["x_host_booted_at"].is_null());
}

TEST_F(ClientTest, Ping) {
  auto client = NewClient(nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_FALSE(client->Ping(ctx));
  cancel();

  // A port where nothing listens: the deadline's error once it passes.
  int port = 0;
  {
    // Binds to port 0 so that the kernel picks a free port, reads the number back with getsockname
    // and closes the socket without ever listening on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  auto nobody = New("127.0.0.1:" + std::to_string(port), Fingerprint(), kPermanentID, nullptr,
                    nullptr, slog::Logger(capture_));
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 2s);
  auto start = std::chrono::steady_clock::now();
  base::Error err = nobody->Ping(ctx2);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  // The deadline is 2 seconds; the wide margin up to 20 allows for a slow machine while still
  // catching a ping that ignores its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  cancel2();
}

TEST_F(ClientTest, LoginSpan) {
  auto recorder = std::make_shared<trace::SpanRecorder>();
  auto provider = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{recorder});
  // The provider is global, so it is put back to the no-op one below, before the recorded spans
  // are examined.
  trace::SetTracerProvider(provider);
  auto [parentCtx, parent] = provider->GetTracer("test")->Start(base::Background(), "caller");
  auto client = NewClient(attester_);
  ASSERT_FALSE(client->Login(parentCtx, Token(), nullptr, {}));
  auto reg = Registration();
  // Fails on purpose with a token the double refuses, to get a span that ends with an error
  // status.
  EXPECT_TRUE(client->Register(parentCtx, "used", reg, {}));
  parent->End();
  trace::SetTracerProvider(trace::NoopTracerProvider());

  auto logins = recorder->Named("Login");
  ASSERT_EQ(logins.size(), 1u);
  // Login starts a trace of its own and points to the caller's span by a link, while Register
  // further down is an ordinary child span.
  EXPECT_FALSE(logins[0].HasParent());
  ASSERT_EQ(logins[0].links.size(), 1u);
  EXPECT_EQ(logins[0].links[0].context.span_id, parent->GetSpanContext().span_id);
  // This login was given no registration, yet the operating system is set. The client IP is absent
  // here and appears only on the Register span, whose registration has one.
  ASSERT_TRUE(logins[0].Attr("runtime.os"));
  EXPECT_EQ(std::get<std::string>(logins[0].Attr("runtime.os")->value), "linux");
  EXPECT_FALSE(logins[0].Attr("runtime.clientIP"));
  EXPECT_EQ(std::get<std::string>(logins[0].Attr("permanentIdentifier")->value), kPermanentID);
  EXPECT_EQ(logins[0].status.code, trace::StatusCode::Ok);

  auto registers = recorder->Named("Register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_TRUE(registers[0].HasParent());
  EXPECT_EQ(std::get<std::string>(registers[0].Attr("runtime.clientIP")->value), "192.0.2.7");
  EXPECT_EQ(registers[0].status.code, trace::StatusCode::Error);
}

// --- replies without the service -----------------------------------------------

TEST(ParseClientCertificateTest, Table) {
  auto ca = keyutil::GenerateSigner("EC", "P-256", 0);
  ASSERT_TRUE(ca.ok());
  // openssl writes the leaf and the CA for a key of ours.
  char tmpl[] = "/tmp/klev-client-pki-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and
  // holds the real path afterwards.
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  // The commands are joined with &&, so an exit status of 0 means that each of them succeeded. The
  // serial number is fixed at 4242 so that the table can recognize the leaf.
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout ca.key -out ca.pem -subj /CN=ca -days 1 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout leaf.key -out leaf.csr -subj /CN=leaf 2>/dev/null"
                    " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 1 "
                    "-set_serial 4242 -out leaf.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto leafPEM = base::ReadFile(dir + "/leaf.pem");
  auto caPEM = base::ReadFile(dir + "/ca.pem");
  auto keyPEM = base::ReadFile(dir + "/leaf.key");
  // Everything needed is in memory by now, so the directory, private keys included, is removed
  // before an assertion can end the test.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(leafPEM.ok() && caPEM.ok() && keyPEM.ok());
  auto key = pemutil::ParseKey(*keyPEM);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto signer = std::get<std::shared_ptr<keys::Signer>>(*key);

  std::string csrBlock = "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n";
  // An empty want means success. The leaf field must hold exactly one certificate, so none and two
  // give the same error, whereas the chain field accepts plain text after its last block but no
  // block of another type.
  struct Case {
    const char* name;
    std::string leaf, chain, want;
  } cases[] = {
      {"good", *leafPEM, *caPEM, ""},
      {"text after the chain is ignored", *leafPEM, *caPEM + "trailing words\n", ""},
      {"two certificates", *leafPEM + *caPEM, *caPEM,
       "error decoding login response: pemCertificate should not be empty"},
      {"no certificate", "", *caPEM,
       "error decoding login response: pemCertificate should not be empty"},
      {"a request for a certificate", csrBlock, *caPEM,
       "error decoding login response: pemCertificate is not a certificate"},
      {"empty chain", *leafPEM, "",
       "error decoding login response: pemCertificateChain should not be empty"},
      {"a request in the chain", *leafPEM, *caPEM + csrBlock,
       "error decoding login response: pemCertificateChain is not a certificate bundle"},
  };
  for (const Case& c : cases) {
    ::corvane::LoginResponse resp;
    resp.set_pem_certificate(c.leaf);
    resp.set_pem_certificate_chain(c.chain);
    auto cert = parseClientCertificate(resp, signer, slog::Logger());
    if (c.want.empty()) {
      ASSERT_TRUE(cert.ok()) << c.name << ": " << cert.error().Message();
      // The leaf followed by the one CA certificate of the chain field.
      EXPECT_EQ((*cert)->Chain().size(), 2u);
      // The serial is given in decimal, and 4242 shows that the record's leaf is the issued
      // certificate and not the CA.
      EXPECT_EQ(serialNumber((*cert)->Leaf()), "4242");
    } else {
      ASSERT_FALSE(cert.ok()) << c.name;
      EXPECT_EQ(cert.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace client_test
}  // namespace klev::client
