/*
 * Exercises the building of a start context from the small parts up: token parsing, the sorting of
 * login errors into final and passing, TokenCell, the certificate duration and the user agents are
 * tested alone, then Context runs whole against local management and CA doubles. StartContextTest
 * shares one pair of doubles among its tests, and SetUp brings the management double back to a
 * known state first, since tests stop it or plant faults in it. The host id tells which
 * configuration won: host-online from the service, host-cached from the cache, host-from-file from
 * a file.
 */
#include "pkg/agent/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "certificates/ca/client.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/x509/testing.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/acme/acme.h"
#include "pkg/dbus/dbus.h"
#include "pkg/httputil/httputil.h"
#include "pkg/klev/klev.h"
#include "testing/cpp/doubles.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace context_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs during static initialization, before any test. Tests stop the management double while
// clients may still hold connections, and the default action of SIGPIPE on a write to a closed
// socket would end the whole test process instead of returning an error.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A constant rather than a value derived from the key, so that TokenLoginFetchesTheConfiguration
// can look for it in the registration the service recorded.
constexpr char kPermanentID[] = "urn:ek:sha256:agent-context-test";

// A software identity key: all a token login needs of the attester.
class softwareAttester final : public attester::Attester {
 public:
  softwareAttester() : key_(*keyutil::GenerateSigner("EC", "P-256", 0)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return key_->Sign(d, o);
  }
  base::Error Close() override { return {}; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& cn, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override {
    // Signs the request with the same key that Public and Sign use, so the request and the
    // attester present one identity.
    return attester::CreateCertificateRequest(cn, sans, key_, opts);
  }
  std::string PermanentIdentifier() const override { return kPermanentID; }
  std::string URI() const override { return "test:software"; }

 private:
  std::shared_ptr<keys::Signer> key_;
};

// Compact JWS tokens with the given claims, signed by a throwaway key.
std::string TokenWith(const json& claims) {
  // The key is dropped on return, so nobody could verify the signature later. That is enough here
  // because ParseToken reads the claims without checking it.
  auto key = keyutil::GenerateSigner("EC", "P-256", 0);
  auto signer = jose::NewSigner("ES256", *key, jose::SignerOptions().WithType("JWT"));
  std::string payload = claims.dump();
  auto jws = (*signer)->Sign({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  return jws->CompactSerialize();
}

TEST(ParseTokenTest, Audiences) {
  struct Case {
    std::string name;
    json claims;
    std::string target, fingerprint, error;
  };
  std::vector<Case> cases = {
      {"host, port and fingerprint", {{"aud", "https://127.0.0.1:8443/abc123"}}, "127.0.0.1:8443",
       "abc123", ""},
      {"first of several", {{"aud", {"https://a.example/one", "https://b.example/two"}}},
       "a.example", "one", ""},
      {"every segment", {{"aud", "https://a.example/x/y/z"}}, "a.example", "x/y/z", ""},
      {"no path", {{"aud", "https://a.example"}}, "", "", "path is empty"},
      {"only a slash", {{"aud", "https://a.example/"}}, "", "", "path is empty"},
      {"no host", {{"aud", "/abc"}}, "", "", "host is empty"},
      {"no audience", {{"sub", "x"}}, "", "", "aud is empty"},
      {"empty audience list", {{"aud", json::array()}}, "", "", "aud is empty"},
      {"bad escape", {{"aud", "https://a.example/%zz"}}, "", "", "escape"},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(TokenWith(c.claims));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->target, c.target) << c.name;
      EXPECT_EQ(r->fingerprint, c.fingerprint) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Matched as a substring, so the text wrapped around the cause may change without breaking
      // the row.
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    }
  }
  // Neither input is a compact JWS, so both fail before there are claims to read.
  EXPECT_FALSE(ParseToken("not-a-token").ok());
  EXPECT_FALSE(ParseToken("").ok());
}

// A failure is final when its chain holds ErrLoginCannotSucceed, a NotFound status or the
// device-not-found subproblem. The rows wrap these causes with %w or Join, so a check that looked
// at the outermost error alone would fail here.
TEST(LoginErrorTest, FatalOrPassing) {
  // Builds an ACME problem whose own type and subproblem types are set apart, because the code
  // under test must tell the two places apart.
  auto problem = [](std::string type, std::vector<std::string> subs) {
    acme::Problem p;
    p.Status = 403;
    p.Type = std::move(type);
    for (auto& s : subs) p.Subproblems.push_back({std::move(s), "detail"});
    return base::MakeError<acme::Problem>(std::move(p));
  };
  struct Case {
    std::string name;
    base::Error err;
    bool fatal;
  };
  std::vector<Case> cases = {
      {"none", nullptr, false},
      {"unparsable token",
       base::Errorf("failed parsing the bootstrap token: %w",
                    base::Join(base::New("bad"), ErrLoginCannotSucceed)),
       true},
      {"NotFound",
       base::Errorf("login: %w", base::MakeError<client::StatusError>(grpc::StatusCode::NOT_FOUND,
                                                                      "no such token")),
       true},
      {"Unavailable",
       base::MakeError<client::StatusError>(grpc::StatusCode::UNAVAILABLE, "connection refused"),
       false},
      {"device not found subproblem",
       base::Errorf("order: %w", problem("urn:ietf:params:acme:error:unauthorized",
                                         {"urn:x:other", std::string(kDeviceNotFoundProblem)})),
       true},
      {"device not found as the problem's own type",
       problem(std::string(kDeviceNotFoundProblem), {}), false},
      {"other subproblem", problem("urn:ietf:params:acme:error:unauthorized", {"urn:x:other"}),
       false},
      {"plain error", base::New("token generator failed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFatalLoginError(c.err), c.fatal) << c.name;
  // The indexes are positions in the table above: 4 is the subproblem row and 5 the row with the
  // same URN as the problem's own type. A row inserted before them shifts both.
  EXPECT_TRUE(isDeviceUnregisteredError(cases[4].err));
  EXPECT_FALSE(isDeviceUnregisteredError(cases[5].err));
}

// The token file's text at each attempt: only a change from what it held
// before is a fresh token, which the next Take sends (a fixed token and a
// minted one alike); the same text again, or an empty file, changes
// nothing.
TEST(TokenCellTest, AChangedTokenFileIsTakenAtTheNextAttempt) {
  slog::Logger log(slog::DiscardHandler());
  int minted = 0;
  // Captures the counter by reference, so the copy of the generator held by the cell still
  // advances the count seen here, and "minted-N" shows how many mints have happened.
  client::TokenGenerator gen = [&](const base::Context&) -> base::Result<std::string> {
    return "minted-" + std::to_string(++minted);
  };
  for (bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "with a generator" : "fixed");
    TokenCell cell("spent", generated ? gen : nullptr);
    // The first offer sets the baseline that later offers are compared with. Were it counted as a
    // change, the start token would be offered twice.
    EXPECT_FALSE(cell.Offer("spent"));  // what the file held at the start
    // The token given at construction goes out first, even when a generator is present.
    EXPECT_EQ(*cell.Take(base::Background(), log), "spent");
    EXPECT_FALSE(cell.Offer("spent"));
    // From the second attempt the two modes part: the fixed cell repeats "spent", the generating
    // one mints.
    EXPECT_EQ(*cell.Take(base::Background(), log), generated ? "minted-1" : "spent");
    EXPECT_TRUE(cell.Offer("fresh"));
    // An offered token goes ahead of the generator for one Take, and no token is minted for that
    // attempt.
    EXPECT_EQ(*cell.Take(base::Background(), log), "fresh");
    EXPECT_FALSE(cell.Offer("fresh"));
    EXPECT_FALSE(cell.Offer(""));
    // The fixed cell has adopted "fresh" as its token. The generating cell returns to minting and
    // gives "minted-2", not "minted-3", since the Take that sent "fresh" left the counter at 1.
    EXPECT_EQ(*cell.Take(base::Background(), log), generated ? "minted-2" : "fresh");
    // The fixed pass mints nothing, so this matters if the order of the passes changes: the
    // expected numbers assume that a pass starts from 0.
    minted = 0;
  }
}

TEST(TokenCellTest, FixedGeneratedAndMissing) {
  slog::Logger log(slog::DiscardHandler());
  int minted = 0;
  client::TokenGenerator gen = [&](const base::Context&) -> base::Result<std::string> {
    return "minted-" + std::to_string(++minted);
  };
  {
    // Without a generator, a Take does not use the token up; an offline device can resend it until
    // the service answers.
    TokenCell fixed("fixed-token", nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*fixed.Take(base::Background(), log), "fixed-token");
  }
  {
    // The first attempt takes the given token; each later one a fresh one.
    TokenCell cell("given", gen);
    EXPECT_EQ(*cell.Take(base::Background(), log), "given");
    EXPECT_EQ(*cell.Take(base::Background(), log), "minted-1");
    EXPECT_EQ(*cell.Take(base::Background(), log), "minted-2");
  }
  {
    TokenCell none("", nullptr);
    auto r = none.Take(base::Background(), log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "no bootstrap token, and no way to generate one");
  }
  {
    TokenCell failing("", [](const base::Context&) -> base::Result<std::string> {
      return base::New("mint refused");
    });
    // The generator's own message is kept behind a prefix, and the failure counts as passing,
    // since a later attempt may mint successfully.
    auto r = failing.Take(base::Background(), log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed generating bootstrap token: mint refused");
    EXPECT_FALSE(isFatalLoginError(r.error()));
  }
}

// A null value stands for an unset variable, which is set up differently from an empty one but
// must give the same result. Unset, empty and "0s" mean no request and stay silent; a malformed or
// negative value also gives 0 but is logged, as is a duration that will be asked for.
TEST(CertDurationTest, Values) {
  struct Case {
    const char* value;
    base::Duration want;
    std::string message;
  };
  std::vector<Case> cases = {
      {nullptr, base::Duration(0), ""},
      {"", base::Duration(0), ""},
      {"0s", base::Duration(0), ""},
      {"soon", base::Duration(0), "ignoring invalid KLEV_AGENT_CERT_DURATION"},
      {"-5m", base::Duration(0), "ignoring negative KLEV_AGENT_CERT_DURATION"},
      {"90m", std::chrono::minutes(90), "requesting control-plane certificate duration"},
  };
  for (const auto& c : cases) {
    // The environment belongs to the process and the function reads it at each call, so changing
    // it between rows takes effect at once.
    if (c.value)
      setenv("KLEV_AGENT_CERT_DURATION", c.value, 1);
    else
      unsetenv("KLEV_AGENT_CERT_DURATION");
    // A new capture for this row keeps the entry count below free of lines logged by earlier rows.
    auto capture = std::make_shared<grpcware::testing::Capture>();
    EXPECT_EQ(requestedCertDuration(base::Background(), slog::Logger(capture)), c.want)
        << (c.value ? c.value : "unset");
    auto entries = capture->Entries();
    if (c.message.empty()) {
      EXPECT_TRUE(entries.empty()) << (c.value ? c.value : "unset");
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.value;
      EXPECT_EQ(entries[0].message, c.message);
    }
  }
  // Clears the value left by the last row, "90m", which later tests in this process would
  // otherwise pick up in their logins.
  unsetenv("KLEV_AGENT_CERT_DURATION");
}

// The agents are read back through the clients' own accessors, so the test covers what
// SetUserAgents installed in them and not just how the string is put together.
TEST(UserAgentTest, NamesVersionAndPlatform) {
  SetUserAgents();
  std::string want = "klev-agent-plugin/" + buildinfo::Version() + " (" +
                     std::string(buildinfo::kOS) + "/" + std::string(buildinfo::kArch) + ")";
  EXPECT_EQ(ca::UserAgent(), want);
  EXPECT_EQ(httputil::UserAgent(), want);
}

// Start contexts against the management and CA doubles.
class StartContextTest : public ::testing::Test {
 protected:
  // Runs once for all the tests of the class. KLEV_AGENT_PATH is pointed into a temporary
  // directory before klevca::Init and before any context is built, so that installed roots stay
  // out of a real agent's directory. If the doubles do not start, suite_ stays null.
  static void SetUpTestSuite() {
    base_ = new x509::testing::TempDir();
    setenv("KLEV_AGENT_PATH", (base_->path() / "agent").c_str(), 1);
    klevca::Init();
    auto suite = doubles::Suite::Start({.only = {"mgmt", "ca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    // The raw static pointer takes over ownership; TearDownTestSuite deletes it.
    suite_ = std::move(*suite).release();
  }
  static void TearDownTestSuite() {
    // The doubles go before the directory, the reverse of the order in which they were made.
    // Deleting a null suite_ after a failed start does nothing.
    delete suite_;
    delete base_;
  }
  // Undoes what an earlier test left behind, in order: faults are cleared, a stopped management
  // server is started again, and then the default configuration is set, so a test that ends early
  // does not spoil the next one.
  void SetUp() override {
    // Stops the test here when the suite did not start; the calls below would dereference null.
    ASSERT_TRUE(suite_);
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    auto info = suite_->Control({{"op", "info"}});
    ASSERT_TRUE(info.ok());
    if (!(*info)["mgmt"]["running"].get<bool>()) {
      ASSERT_TRUE(suite_->Control({{"op", "restart"}, {"server", "mgmt"}}).ok());
    }
    ASSERT_TRUE(
        suite_->Control({{"op", "set_configuration"}, {"configuration", ServiceConfiguration()}})
            .ok());
  }

  // The JSON form of a service configuration with one authority, the CA double, under its real URL
  // and fingerprint, so that installing its root succeeds. The host argument lets a test see where
  // the configuration came from. It reads suite_, so the doubles must be running first.
  static json ServiceConfiguration(const std::string& host = "host-online") {
    return {{"hostId", host},
            {"certificateAuthorities",
             {{{"id", "ca-1"},
               {"url", suite_->Info()["ca"]["url"]},
               {"fingerprint", suite_->Info()["ca"]["fingerprint"]}}}},
            {"agent", {{"authorityId", "ca-1"}, {"provisioner", "acme"}}}};
  }

  // Asks the management double for a new token. A login spends it, so a test that logs in twice
  // needs two. Minting goes through the control channel and works while the management server is
  // stopped, which EveryRetryMintsAFreshToken relies on. On failure the test is marked failed and
  // an empty string returned, as ASSERT cannot be used in a function that returns a value.
  std::string Token() const {
    auto r = suite_->Control({{"op", "mint_token"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["token"].get<std::string>() : "";
  }

  // A cache whose authority no one answers (an offline boot only warns),
  // or the CA double.
  std::string WriteCache(bool reachable = false, const std::string& host = "host-cached") {
    corvane::Configuration c;
    c.set_host_id(host);
    auto* ca = c.add_certificate_authorities();
    ca->set_id("ca-1");
    // Nothing is expected to listen on port 1 of the loopback address, so installing this
    // authority fails without leaving the machine.
    ca->set_url(reachable ? suite_->Info()["ca"]["url"].get<std::string>() : "https://127.0.0.1:1");
    ca->set_fingerprint(reachable ? suite_->Info()["ca"]["fingerprint"].get<std::string>() : "00");
    c.mutable_agent()->set_authority_id("ca-1");
    c.mutable_agent()->set_provisioner("acme");
    auto path = dir_.path() / "configuration.json";
    // An Error converts to true when it holds a failure, so false means the cache was written. The
    // file name is fixed within the test's directory: a second call replaces the first cache.
    EXPECT_FALSE(config::WriteCache(path, c));
    return path.string();
  }

  // Sets the attester alone. Passed on as it is, it would be refused for want of a configuration
  // file or token, so the caller adds the source it tests.
  Config NewConfig() {
    Config cfg;
    cfg.Attester = attester_;
    return cfg;
  }

  static x509::testing::TempDir* base_;
  static doubles::Suite* suite_;
  // From here on the members are built anew for each test, unlike the static ones above, so files
  // and captured log lines do not carry over.
  x509::testing::TempDir dir_;
  std::shared_ptr<softwareAttester> attester_ = std::make_shared<softwareAttester>();
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
  // Built from capture_, which must therefore stay declared above it: members are initialized in
  // the order of declaration.
  slog::Logger log_{capture_};
};
x509::testing::TempDir* StartContextTest::base_ = nullptr;
doubles::Suite* StartContextTest::suite_ = nullptr;

// Rules on how the settings combine, checked with no doubles taking part in the outcome: each row
// must end in its own error.
TEST_F(StartContextTest, FlagRules) {
  auto tokenFile = dir_.Write("token", "t");
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nothing", [](Config&) {}, "flags --config, --token, or --token-file are required"},
      {"token and token file",
       [&](Config& c) {
         c.Token = "t";
         c.TokenFile = tokenFile.string();
       },
       "flags --token and --token-file are mutually exclusive"},
      {"missing token file",
       [&](Config& c) { c.TokenFile = (dir_.path() / "absent").string(); },
       "error reading \"" + (dir_.path() / "absent").string() + "\": "},
      {"no attester",
       [](Config& c) {
         // "t" is not a parsable token, yet the error expected is the one about the attester, so
         // that check has to come before the token is read.
         c.Token = "t";
         c.Attester = nullptr;
       },
       "an attester is required"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Attester = attester_;
    c.edit(cfg);
    auto r = Context(base::Background(), log_, nullptr, cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

TEST_F(StartContextTest, ConfigurationFileWinsOverTokens) {
  auto conf = ServiceConfiguration("host-from-file");
  auto file = dir_.Write("agent.json", conf.dump());
  Config cfg = NewConfig();
  cfg.ConfigFile = file.string();
  // This text would not parse, so the start would fail if the token were looked at despite the
  // file.
  cfg.Token = "this is not looked at";
  cfg.Contacts = {"mailto:ops@example.com"};
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(config::FromContext(*ctx)->host_id(), "host-from-file");
  // The second member of the pair tells whether the context carries a client; a start from a file
  // makes no login and leaves none pending.
  EXPECT_FALSE(client::FromContext(*ctx).second);
  EXPECT_EQ(PendingLoginFromContext(*ctx), nullptr);
  auto bus = dbus::FromContext(*ctx);
  ASSERT_TRUE(bus);
  // The context still holds a bus object, so code that asks for one gets a non-null, unconnected
  // bus.
  EXPECT_FALSE(bus->Connected());
  const auto* contacts = ctx->Value(acme::contactsKey);
  ASSERT_TRUE(contacts);
  EXPECT_EQ(*contacts, cfg.Contacts);
  // The CA's root and defaults are installed under the base path.
  EXPECT_TRUE(std::filesystem::exists(
      klevca::RootFile(*klevca::GetAuthorityName(suite_->Info()["ca"]["url"].get<std::string>()))));
}

TEST_F(StartContextTest, TokenLoginFetchesTheConfiguration) {
  Config cfg = NewConfig();
  // The white space around the token stands for what an editor or a mounted secret may add. The
  // login succeeds only if it is trimmed off.
  cfg.TokenFile = dir_.Write("token", "\n  " + Token() + " \t\n").string();
  cfg.Register = true;
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(config::FromContext(*ctx)->host_id(), "host-online");
  EXPECT_TRUE(client::FromContext(*ctx).second);
  EXPECT_EQ(PendingLoginFromContext(*ctx), nullptr);
  EXPECT_EQ(capture_->Named("sending registration request").size(), 1u);
  auto records = suite_->Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
  ASSERT_TRUE(records.ok());
  bool registered = false;
  // The records cover the whole suite, so logins of other tests may be among them; those without a
  // registration are passed over. Each match overwrites the flag, so the last registration
  // decides.
  for (const auto& r : (*records)["records"])
    if (r["method"] == "Login" && r["request"].contains("registration"))
      registered = r["request"]["registration"]["permanent_identifier"] == kPermanentID &&
                   r["request"]["registration"]["runtime"]["agent_version"] == buildinfo::Version();
  EXPECT_TRUE(registered);
  // No log line carries the token.
  for (const auto& e : capture_->Entries())
    for (const auto& a : e.attrs) EXPECT_EQ(a.value.String().find("eyJ"), std::string::npos);
}

TEST_F(StartContextTest, OfflineBootFromTheCacheWithAPendingLogin) {
  // Minted but not sent: the service is stopped before the first attempt, so the token is still
  // unspent when the retry uses it below.
  std::string token = Token();
  ASSERT_TRUE(suite_->Control({{"op", "stop"}, {"server", "mgmt"}}).ok());
  Config cfg = NewConfig();
  cfg.Token = token;
  cfg.CacheFile = WriteCache();
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(config::FromContext(*ctx)->host_id(), "host-cached");
  EXPECT_FALSE(client::FromContext(*ctx).second);
  // Points into the context, so it must not outlive ctx.
  const PendingLogin* retry = PendingLoginFromContext(*ctx);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(capture_->Named("control plane is unreachable; continuing with the cached configuration")
                .size(),
            1u);
  // The cached authority cannot be reached. With no client in hand this is a warning and the boot
  // goes on, in contrast to FetchFailureFallsBackToTheCacheAndKeepsTheClient, where the same cache
  // fails the start.
  EXPECT_EQ(capture_
                ->Named("could not bootstrap every certificate authority while offline; "
                        "continuing with the roots already on disk")
                .size(),
            1u);
  // The fixed token is sent again once the service answers.
  ASSERT_TRUE(suite_->Control({{"op", "restart"}, {"server", "mgmt"}}).ok());
  auto c = (*retry)(*ctx);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(*c);
}

TEST_F(StartContextTest, EveryRetryMintsAFreshToken) {
  ASSERT_TRUE(suite_->Control({{"op", "stop"}, {"server", "mgmt"}}).ok());
  int minted = 0;
  Config cfg = NewConfig();
  // The pending login keeps this generator and calls it after Context has returned, so the locals
  // it captures by reference must live as long as the retries.
  cfg.TokenGenerator = [&](const base::Context&) -> base::Result<std::string> {
    ++minted;
    return Token();
  };
  cfg.CacheFile = WriteCache();
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  // No token was given, so the attempt inside Context had to mint one even though the service was
  // down.
  EXPECT_EQ(minted, 1);
  const PendingLogin* retry = PendingLoginFromContext(*ctx);
  ASSERT_NE(retry, nullptr);
  // The service is still stopped. The failed attempt uses up its token all the same, which takes
  // the count to 2; the successful one below makes it 3.
  EXPECT_FALSE((*retry)(*ctx).ok());
  EXPECT_EQ(minted, 2);
  ASSERT_TRUE(suite_->Control({{"op", "restart"}, {"server", "mgmt"}}).ok());
  auto c = (*retry)(*ctx);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(minted, 3);
  EXPECT_EQ(capture_->Named("minting a bootstrap token for this login attempt").size(), 3u);
}

// The file trims to nothing, so the attempt has no token to send. The service is up, but this
// failure is a passing one and the cache is used as if it were unreachable.
TEST_F(StartContextTest, WhiteSpaceTokenFileBootsFromTheCache) {
  Config cfg = NewConfig();
  cfg.TokenFile = dir_.Write("token", " \n\t ").string();
  cfg.CacheFile = WriteCache();
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(config::FromContext(*ctx)->host_id(), "host-cached");
  EXPECT_NE(PendingLoginFromContext(*ctx), nullptr);
  // Without a cache the failure is the attempt's.
  cfg.CacheFile = "";
  // The same settings without a cache: there is nothing to boot from, and the error of the attempt
  // comes back unchanged.
  auto r = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no bootstrap token, and no way to generate one");
}

TEST_F(StartContextTest, NoCacheFallbackAfterFatalFailures) {
  std::string cache = WriteCache();
  std::string used = Token();
  {
    // The service refuses a token it already took with NotFound.
    Config cfg = NewConfig();
    cfg.Token = used;
    // This login spends the token. The cache is set afterwards, so that the refusal of the second
    // login is tested with a fallback at hand that must not be taken.
    ASSERT_TRUE(Context(base::Background(), log_, nullptr, cfg).ok());
    cfg.CacheFile = cache;
    auto r = Context(base::Background(), log_, nullptr, cfg);
    ASSERT_FALSE(r.ok());
    // The status code has to survive whatever wrapping Context adds, because callers tell a
    // refused token by it.
    EXPECT_EQ(client::Code(r.error()), grpc::StatusCode::NOT_FOUND) << r.error().Message();
  }
  {
    Config cfg = NewConfig();
    cfg.Token = "garbage";
    cfg.CacheFile = cache;
    auto r = Context(base::Background(), log_, nullptr, cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrLoginCannotSucceed));
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("garbage")));
  }
  // The capture spans both blocks above, so neither of the two failures may have taken the offline
  // path.
  EXPECT_TRUE(capture_->Named("control plane is unreachable; continuing with the cached configuration")
                  .empty());
}

TEST_F(StartContextTest, AnEnrolledDeviceBootsFromTheCacheOnItsSpentToken) {
  std::string cache = WriteCache();
  std::string used = Token();
  {
    Config cfg = NewConfig();
    cfg.Token = used;
    // Stands for the enrolment: the token is spent here, and the service answers NotFound to it
    // from now on.
    ASSERT_TRUE(Context(base::Background(), log_, nullptr, cfg).ok());
  }
  struct Case {
    std::string name;
    std::string token;
    bool holdsIdentity;
    bool boots;
  };
  // NotFound alone gives way to a held identity. A token that does not parse stays final even
  // then, so the third row must not boot.
  std::vector<Case> cases = {
      {"spent token, identity held", used, true, true},
      {"spent token, no identity", used, false, false},
      {"unparsable token, identity held", "garbage", true, false},
  };
  for (const auto& c : cases) {
    Config cfg = NewConfig();
    cfg.Token = c.token;
    cfg.CacheFile = cache;
    cfg.HoldsIdentity = [&](const base::Context&) { return c.holdsIdentity; };
    auto r = Context(base::Background(), log_, nullptr, cfg);
    ASSERT_EQ(r.ok(), c.boots) << c.name << ": " << (r.ok() ? "" : r.error().Message());
    // A refused start has no context to look into.
    if (!c.boots) continue;
    EXPECT_EQ(config::FromContext(*r)->host_id(), "host-cached") << c.name;
    const PendingLogin* retry = PendingLoginFromContext(*r);
    ASSERT_NE(retry, nullptr) << c.name;
    // The retry meets the same refusal: the run loop backs off on it.
    auto again = (*retry)(*r);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(isFatalLoginError(again.error())) << again.error().Message();
  }
  // Expected once over all rows: the first is the only one that has both the refusal and an
  // identity, and its retry must not log the line again.
  EXPECT_EQ(capture_->Named("the control plane does not know the bootstrap token; this device "
                            "holds an identity certificate and keeps retrying the login")
                .size(),
            1u);
}

TEST_F(StartContextTest, AttemptsWithoutATokenAreMarkedLocal) {
  Config cfg = NewConfig();
  cfg.TokenGenerator = [](const base::Context&) -> base::Result<std::string> {
    return base::New("flag --ca-url is required");
  };
  cfg.CacheFile = WriteCache();
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  auto r = (*PendingLoginFromContext(*ctx))(*ctx);
  ASSERT_FALSE(r.ok());
  // Compared in full, so the ErrNoBootstrapToken marker checked next has to be attached without
  // adding its own text to the message.
  EXPECT_EQ(r.error().Message(), "failed generating bootstrap token: flag --ca-url is required");
  EXPECT_TRUE(base::Is(r.error(), ErrNoBootstrapToken));
  EXPECT_FALSE(isFatalLoginError(r.error()));
  // A token that does not parse is final, not a missing one.
  Config fixed = NewConfig();
  fixed.Token = "garbage";
  auto refused = Context(base::Background(), log_, nullptr, fixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(base::Is(refused.error(), ErrNoBootstrapToken));
}

TEST_F(StartContextTest, FetchFailureFallsBackToTheCacheAndKeepsTheClient) {
  // The fault hits GetConfiguration and leaves Login alone, so the agent gets a client but no
  // configuration. It stays in force for the second start below and is cleared by the next SetUp.
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "mgmt"},
                             {"name", "call:GetConfiguration"},
                             {"value", {{"code", "UNAVAILABLE"}}},
                             {"count", 0}})
                  .ok());
  Config cfg = NewConfig();
  cfg.Token = Token();
  // A reachable authority is needed here: once a client is held, a root that cannot be installed
  // fails the start.
  cfg.CacheFile = WriteCache(true);
  auto ctx = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(config::FromContext(*ctx)->host_id(), "host-cached");
  EXPECT_TRUE(client::FromContext(*ctx).second);
  // Holding a client, the start fails when an authority cannot be installed.
  cfg.Token = Token();
  // Overwrites the cache of the first start with one whose authority does not answer. The new
  // token above is needed because the first login spent the other.
  cfg.CacheFile = WriteCache(false);
  auto r = Context(base::Background(), log_, nullptr, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1:1"));
  // Looks at the first context, which came from the cache but holds a client and so has no login
  // left to retry.
  EXPECT_EQ(PendingLoginFromContext(*ctx), nullptr);
}

TEST_F(StartContextTest, CacheProblems) {
  base::Error loginErr = base::New("connection refused");
  // An empty path means that no cache is set up, which is not worth a log line; a named file that
  // is missing or broken is reported below.
  EXPECT_EQ(cachedConfiguration(base::Background(), log_, "", loginErr), nullptr);
  EXPECT_TRUE(capture_->Entries().empty());
  EXPECT_EQ(cachedConfiguration(base::Background(), log_, (dir_.path() / "none.json").string(),
                                loginErr),
            nullptr);
  auto missing = capture_->Named("control plane is unreachable and no configuration is cached");
  ASSERT_EQ(missing.size(), 1u);
  // The line carries the login failure, the reason the cache was wanted, and not the failure to
  // open the file.
  EXPECT_EQ(missing[0].Get("error"), "connection refused");
  // An unfinished JSON object: the file exists but cannot be parsed, which gets a different
  // message from a missing one, with the path in it.
  auto bad = dir_.Write("bad.json", "{");
  EXPECT_EQ(cachedConfiguration(base::Background(), log_, bad.string(), loginErr), nullptr);
  auto unusable =
      capture_->Named("control plane is unreachable and the cached configuration cannot be used");
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].Get("file"), bad.string());
}

// The unreachable authority comes first and the CA double second, so carrying on after the failure
// would show up as a request to the double.
TEST_F(StartContextTest, FirstAuthorityFailureStops) {
  corvane::Configuration c;
  auto* bad = c.add_certificate_authorities();
  bad->set_id("bad");
  bad->set_url("https://127.0.0.1:1");
  bad->set_fingerprint("00");
  auto* good = c.add_certificate_authorities();
  good->set_id("good");
  good->set_url(suite_->Info()["ca"]["url"].get<std::string>());
  good->set_fingerprint(suite_->Info()["ca"]["fingerprint"].get<std::string>());
  // True means that an error came back, here and in the second run below.
  ASSERT_TRUE(bootstrapAuthorities(base::Background(), c.certificate_authorities()));
  auto before = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(bootstrapAuthorities(base::Background(), c.certificate_authorities()));
  auto after = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
  ASSERT_TRUE(after.ok());
  // A full run between the two counts added no record at the CA double, so the loop ended at the
  // first entry.
  EXPECT_EQ((*before)["records"].size(), (*after)["records"].size());
}

}  // namespace
}  // namespace context_test
}  // namespace klev::agent
