/*
 * Tests how a controller is built and how its default renewal, identity, webhook and HTTP rules
 * behave at their edges. The fixture installs a fake clock, and each renewal test sets fake_now
 * before it asks for a decision, so the time limits can be checked to the second. Controllers come
 * mostly from Make, which joins a fake provisioner with the claims and options under test. The
 * webhook, sanitiser and HTTP client tests need no controller and stand outside the fixture.
 */
#include "certificates/authority/provisioner/controller.h"

#include <gtest/gtest.h>

#include <limits>

#include "certificates/authority/provisioner/claims_testing.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {
namespace controller_test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

Claims Global() { return TestGlobalClaims(false); }

// Supplies fixed answers derived from the type and name. The authorisation methods are left to
// Base, whose AuthorizeSign returns an error, and a test below relies on that to see the call
// forwarded.
class FakeProvisioner final : public Base {
 public:
  explicit FakeProvisioner(Type type, std::string name = "p1") : type_(type), name_(std::move(name)) {}
  EncryptedKey GetEncryptedKey() const override { return {}; }
  std::string GetID() const override { return "id-" + name_; }
  std::string GetIDForToken() const override { return name_; }
  std::string GetName() const override { return name_; }
  base::Result<std::string> GetTokenID(const std::string& t) const override { return t; }
  Type GetType() const override { return type_; }
  base::Error Init(const Config&) override { return {}; }
  base::Result<JSON> MarshalJSON() const override { return JSON::object(); }
  base::Error UnmarshalJSON(const JSON&) override { return {}; }

 private:
  Type type_;
  std::string name_;
};

// Shared by the whole file because the clock hook is a plain function pointer and cannot carry
// state.
base::Time fake_now;
base::Time FakeNow() { return fake_now; }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTesting(&FakeNow); }
  // Removes the hook so that tests outside the fixture do not run on the fake time.
  void TearDown() override { SetClockForTesting(nullptr); }

  // A failed build is recorded as a test failure and gives null. Most callers dereference the
  // result at once, so they should pass only settings that are expected to be valid.
  std::shared_ptr<Controller> Make(std::optional<Claims> own = std::nullopt,
                                   Claims global = Global(), Options* options = nullptr) {
    Config config;
    config.Claims = global;
    auto c = NewController(&prov_, own, options, config);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // Controllers keep a plain pointer to this member, so they must not be used after the fixture is
  // gone.
  FakeProvisioner prov_{Type::JWK};
};

const base::Time kT = base::FromCivil(2030, 1, 1, 0, 0, 0, 0);

// Sets only the two dates, which is all the default X.509 renewal rule reads from a certificate.
x509::Certificate CertValid(base::Time nb, base::Time na) {
  x509::Certificate cert;
  cert.NotBefore = x509::Time::From(nb);
  cert.NotAfter = x509::Time::From(na);
  return cert;
}

// Gives 0 when the error is absent or is not an errs::Error, so a comparison with 401 also proves
// the kind of error.
int Status(const base::Error& err) {
  const auto* e = base::As<errs::Error>(err);
  return e ? e->StatusCode() : 0;
}

TEST_F(ControllerTest, RenewalDisabledByClaims) {
  fake_now = kT;
  auto cert = CertValid(kT - hours(1), kT + hours(1));
  Claims global = Global();
  global.DisableRenewal = true;
  Claims own;
  own.DisableRenewal = false;
  // The provisioner's own false wins over the global true, so renewal is allowed. A false result
  // here means that no error came back.
  EXPECT_FALSE(Make(own, global)->AuthorizeRenew(base::Background(), cert));

  own.DisableRenewal = true;
  auto c = Make(own);
  // The empty SSH certificate is enough because the claim is checked before any date is read.
  for (base::Error err : {c->AuthorizeRenew(base::Background(), cert),
                          c->AuthorizeSSHRenew(base::Background(), sshutil::SSHCertificate{})}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(Status(err), 401);
    EXPECT_EQ(err.Message(), "renew is disabled for provisioner 'p1'");
    // The detailed reason stays in Message(), while the public message is only the general
    // default.
    EXPECT_EQ(base::As<errs::Error>(err)->PublicMessage(), errs::kUnauthorizedDefaultMsg);
  }
}

TEST_F(ControllerTest, X509RenewalWindow) {
  // The certificate ends exactly at kT, so the checks below move the clock around that instant.
  auto cert = CertValid(kT - hours(1), kT);
  auto c = Make();
  // Within the not-after second: now truncated equals it.
  fake_now = kT + std::chrono::milliseconds(999);
  EXPECT_FALSE(c->AuthorizeRenew(base::Background(), cert));
  // One full second later the truncated clock is past not-after, and the renewal is refused.
  fake_now = kT + seconds(1);
  base::Error err = c->AuthorizeRenew(base::Background(), cert);
  ASSERT_TRUE(err);
  EXPECT_EQ(Status(err), 401);
  EXPECT_EQ(base::As<errs::Error>(err)->PublicMessage(),
            "The request lacked necessary authorization to be completed: certificate expired on "
            "2030-01-01 00:00:00 +0000 UTC");
  // Same certificate and same clock; only the claim differs, and it turns the refusal into an
  // acceptance.
  Claims own;
  own.AllowRenewalAfterExpiry = true;
  EXPECT_FALSE(Make(own)->AuthorizeRenew(base::Background(), cert));

  // Not yet valid: now (truncated) is before not-before.
  auto future = CertValid(kT + std::chrono::milliseconds(10500), kT + hours(1));
  // The clock's 250 ms are gone from the expected message, while the certificate's half second is
  // kept: only the current time is truncated.
  fake_now = kT + std::chrono::milliseconds(250);
  err = c->AuthorizeRenew(base::Background(), future);
  ASSERT_TRUE(err);
  EXPECT_EQ(Status(err), 401);
  EXPECT_EQ(err.Message(),
            "certificate is not yet valid 2030-01-01T00:00:00Z vs 2030-01-01T00:00:10.5Z");
}

TEST_F(ControllerTest, SSHRenewalWindow) {
  fake_now = kT;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<seconds>(kT.time_since_epoch()).count());
  constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
  // 2^63 is the first value that no longer fits a signed 64-bit integer, so it tests the range
  // checks made before the casts.
  constexpr uint64_t kPastSigned = uint64_t{1} << 63;
  // The rows cover both edges of the window: a start equal to now is accepted, an end equal to now
  // is expired unless the claim allows it. The last row shows that allowing expired certificates
  // does not help one whose start lies in the future.
  struct Case {
    uint64_t after, before;
    bool allowExpired;
    std::string error;
  } cases[] = {
      {now - 60, kForever, false, ""},
      {now, now + 1, false, ""},
      {now - 60, now, false, "certificate has expired"},
      {now - 60, now, true, ""},
      {now - 60, kPastSigned, false, "certificate has expired"},
      {now + 1, kForever, false, "certificate is not yet valid"},
      {kPastSigned, kForever, true, "certificate is not yet valid"},
  };
  for (const auto& tc : cases) {
    // Names the failing row by its end time, although several rows share the same value.
    SCOPED_TRACE(tc.before);
    Claims own;
    own.AllowRenewalAfterExpiry = tc.allowExpired;
    sshutil::SSHCertificate cert;
    cert.valid_after = tc.after;
    cert.valid_before = tc.before;
    base::Error err = Make(own)->AuthorizeSSHRenew(base::Background(), cert);
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.error);
      EXPECT_EQ(Status(err), 401);
    }
  }
}

TEST_F(ControllerTest, Identities) {
  FakeProvisioner oidc(Type::OIDC);
  // Three different names result here. The "." is dropped and the "+" becomes "_" in the sanitised
  // one, while the other two keep their spelling.
  auto id = DefaultIdentityFunc(base::Background(), oidc, "Jane.Doe+x@example.com");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Usernames,
            (std::vector<std::string>{"janedoe_x", "Jane.Doe+x", "Jane.Doe+x@example.com"}));
  EXPECT_TRUE(id->Permissions.Extensions.empty());
  // The sanitised and the plain local part are both "jane", so only two names remain.
  id = DefaultIdentityFunc(base::Background(), oidc, "jane@example.com");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Usernames, (std::vector<std::string>{"jane", "jane@example.com"}));

  // The fixture's provisioner is of type JWK, which the default identity rule refuses. The error
  // spells out the type name.
  auto jwk = Make()->GetIdentity(base::Background(), "jane@example.com");
  ASSERT_FALSE(jwk.ok());
  EXPECT_EQ(jwk.error().Message(),
            "provisioner type '*provisioner.JWK' not supported by identity function");

  Config config;
  config.Claims = Global();
  // The hook answers for the same JWK provisioner that was just refused, which shows that the
  // default rule is not consulted once a hook is set.
  config.GetIdentityFunc = [](const base::Context&, const Interface& p, const std::string& e) {
    return base::Result<Identity>(Identity{{p.GetName() + ":" + e}, {}});
  };
  auto c = NewController(&prov_, std::nullopt, nullptr, config);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->GetIdentity(base::Background(), "x")->Usernames,
            (std::vector<std::string>{"p1:x"}));
}

TEST(SanitizeSSHUserPrincipal, Characters) {
  // Each row aims at one rule: the cut at the last "@", the kept "-", the replaced "_" and "ë",
  // lower-casing across alphabets, and empty input. Input without an "@" is used whole.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Jane.Doe+x@example.com", "janedoe_x"},
      {"a@b@example.com", "a_b"},
      {"no-at_all.Here", "no-at_allhere"},
      {"Zoë@example.com", "zo_"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to "k"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeSSHUserPrincipal(c.in), c.want) << c.in;
}

TEST_F(ControllerTest, BuildsPolicyAndValidatesWebhooks) {
  Options options;
  options.X509 = X509Options{};
  options.X509->AllowedNames = authpolicy::X509NameOptions{.DNSDomains = {"*.example.com"}};
  options.SSH = SSHOptions{};
  // Only host names are configured, so the SSH options are present while the user engine is
  // expected to be null further down.
  options.SSH->Host = authpolicy::SSHHostCertificateOptions{
      .AllowedNames = authpolicy::SSHNameOptions{.DNSDomains = {"*.example.com"}}};
  auto hook = std::make_shared<Webhook>(Webhook{.Name = "people",
                                                .URL = "https://hooks.example.com/{{ .Name }}",
                                                .Kind = "enriching"});
  options.Webhooks = {hook};
  auto c = Make(std::nullopt, Global(), &options);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(hook->Kind, "ENRICHING");  // upper-cased in place
  ASSERT_EQ(c->GetWebhooks().size(), 1u);
  // The controller holds the very same webhook object as the options, so changes made through
  // either are seen by both.
  EXPECT_EQ(c->GetWebhooks()[0].get(), hook.get());
  ASSERT_NE(c->GetPolicy(), nullptr);
  ASSERT_NE(c->GetPolicy()->getX509(), nullptr);
  EXPECT_FALSE(c->GetPolicy()->getX509()->IsDNSAllowed("www.example.com"));
  EXPECT_TRUE(c->GetPolicy()->getX509()->IsDNSAllowed("www.example.org"));
  EXPECT_NE(c->GetPolicy()->getSSHHost(), nullptr);
  EXPECT_EQ(c->GetPolicy()->getSSHUser(), nullptr);
  // The provisioner has no claims of its own here, so the 24 hours come from the global ones.
  EXPECT_EQ(c->Claimer->DefaultTLSCertDuration(), hours(24));
  EXPECT_EQ(c->GetName(), "p1");
  EXPECT_EQ(c->GetType(), Type::JWK);
  EXPECT_TRUE(c->AuthorizeSign(base::Background(), "t").error());  // the provisioner's own

  // The identity wrapper by default.
  auto transport = httpware::DefaultTransport();
  EXPECT_EQ(c->GetWrapTransport()(transport).get(), transport.get());
  EXPECT_NE(c->GetHTTPClient(), nullptr);

  // Errors come back unchanged.
  Config config;
  config.Claims = Global();
  Claims bad;
  // A minimum of 48 hours above a maximum of 1 hour cannot be satisfied, so claim validation
  // fails.
  bad.MinTLSDur = Duration(hours(48));
  bad.MaxTLSDur = Duration(hours(1));
  auto claimsErr = NewController(&prov_, bad, nullptr, config);
  ASSERT_FALSE(claimsErr.ok());
  // The expected text is taken from the claimer itself, so the check holds even if the wording
  // changes.
  EXPECT_EQ(claimsErr.error().Message(), NewClaimer(bad, Global())->Validate().Message());

  // The leading "*" is missing from the pattern, which makes the policy step fail before the
  // webhooks are looked at.
  options.X509->AllowedNames->DNSDomains = {".example.com"};
  auto policyErr = NewController(&prov_, std::nullopt, &options, config);
  ASSERT_FALSE(policyErr.ok());
  EXPECT_EQ(policyErr.error().Message(),
            "cannot parse permitted domain constraint \".example.com\": domain constraint "
            "\".example.com\" with wildcard should start with *");

  // The bad policy has to go first, because policies are built before webhooks are validated and
  // its error would hide the one wanted here.
  options.X509.reset();
  hook->Kind = "NO_KIND";
  auto hookErr = NewController(&prov_, std::nullopt, &options, config);
  ASSERT_FALSE(hookErr.ok());
  EXPECT_EQ(hookErr.error().Message(), "webhook kind is invalid");
}

TEST(Webhook, Validate) {
  // An empty error marks a row that must pass, and only then is kind compared. The passing rows
  // show that neither the URL scheme nor the kind is case-sensitive on input, and that the kind is
  // stored in upper case.
  struct Case {
    Webhook hook;
    std::string error, kind;
  } cases[] = {
      {{.Name = "n", .URL = "https://example.com/x", .Kind = "AUTHORIZING"}, "", "AUTHORIZING"},
      {{.Name = "n", .URL = "HTTPS://example.com/x", .Kind = "enriching"}, "", "ENRICHING"},
      {{.Name = "n", .URL = "https://example.com", .Kind = "ScepChallenge"}, "", "SCEPCHALLENGE"},
      {{.Name = "n", .URL = "https://example.com", .Kind = "notifying"}, "", "NOTIFYING"},
      {{.URL = "https://example.com", .Kind = "ENRICHING"}, "webhook name is required", ""},
      {{.Name = "n", .URL = "http://example.com", .Kind = "ENRICHING"},
       "webhook url must use https", ""},
      {{.Name = "n", .URL = "https:///path", .Kind = "ENRICHING"}, "webhook url is invalid", ""},
      {{.Name = "n", .URL = "https://exa mple.com/%zz", .Kind = "ENRICHING"},
       "webhook url is invalid", ""},
      {{.Name = "n", .URL = "https://u:p@example.com", .Kind = "ENRICHING"},
       "webhook url may not contain username or password", ""},
      {{.Name = "n", .URL = "https://example.com"}, "webhook kind is required", ""},
      {{.Name = "n", .URL = "https://example.com", .Kind = "NO_KIND"}, "webhook kind is invalid",
       ""},
      {{.Name = "n", .URL = "https://example.com", .Kind = "audit"}, "webhook kind is invalid",
       ""},
  };
  // The rows are taken by non-const reference because Validate rewrites Kind.
  for (auto& c : cases) {
    base::Error err = c.hook.Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(c.hook.Kind, c.kind);
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.hook.URL;
    }
  }
}

// A transport that records the context of the request it sends.
class RecordingTransport final : public httpware::Transport {
 public:
  // Answers without any network traffic and keeps only the deadline of the latest request.
  base::Result<httpware::Response> RoundTrip(const httpware::Request& req) override {
    deadline = req.ctx.Deadline();
    return httpware::Response{.status = 204};
  }
  std::optional<base::SteadyTime> deadline;
};

TEST(DefaultHTTPClient, BoundsRequestsWithoutDeadline) {
  auto transport = std::make_shared<RecordingTransport>();
  auto client = NewDefaultHTTPClient(transport);
  // Read before the call, so the 30-second deadline lies at least that far from it. The bounds of
  // 29 and 31 seconds leave room for a slow run.
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Get(base::Background(), "https://example.com/").ok());
  ASSERT_TRUE(transport->deadline.has_value());
  EXPECT_GE(*transport->deadline - before, seconds(29));
  EXPECT_LE(*transport->deadline - before, seconds(31));

  // A deadline of the caller's stays.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(300));
  ASSERT_TRUE(client->Get(ctx, "https://example.com/").ok());
  // A deadline replaced by the default would lie only about 30 seconds away, so 299 proves that
  // the caller's 300 seconds were kept.
  EXPECT_GE(*transport->deadline - before, seconds(299));
  cancel();
}

}  // namespace
}  // namespace controller_test
}  // namespace klev::provisioner
