/*
 * Tests the X.509 sign options: checks on a certificate request, adjusters that change a
 * certificate, and checks on the final certificate. Most tests build a small request or
 * certificate, run one option on it through Valid or Modify, and compare the result as an Outcome,
 * so both the HTTP status and the exact message are pinned. Tests that depend on the current time
 * derive from FixedClock, which must install its clock before an option runs and remove it
 * afterwards. Requests that need a real RSA key or real DER come from the openssl command, so that
 * program must be installed.
 */
#include "certificates/authority/provisioner/sign_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/time.h"
#include "certificates/errs/errors.h"
#include "certificates/policy/engine.h"
#include "crypto/jose/jose.h"
#include "crypto/x509/testing.h"

namespace klev::provisioner {
namespace sign_options_test {
namespace {

using ::testing::HasSubstr;
using x509::testing::RunCommand;
using x509::testing::TempDir;

// The CA error's status and cause text; status 0 for a plain error, -1 for
// success.
struct Outcome {
  int status = -1;
  std::string message;
};
// The text is taken from err itself and not from the errs::Error found in it, so text added by
// wrapping would be part of what the tests compare.
Outcome Of(const base::Error& err) {
  if (!err) return {};
  const auto* e = base::As<errs::Error>(err);
  return {e ? e->StatusCode() : 0, err.Message()};
}

// A request made by openssl req with an RSA key of the given size and the
// given subjectAltName text (none when empty).
x509::CertificateRequest OpenSSLRequest(int bits, const std::string& san = "",
                                        const std::string& cn = "device") {
  // The key and the DER file live in this directory only while the function runs; the request is
  // read back and parsed before it returns.
  TempDir dir;
  auto key = dir.path() / "k.pem";
  auto r = RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                      std::to_string(bits) + " -out " + key.string());
  EXPECT_EQ(r.status, 0) << r.output;
  std::string cmd = "openssl req -new -key " + key.string() + " -subj '/CN=" + cn + "'";
  // The text goes between single quotes on a command line, so neither san nor cn may contain a
  // single quote.
  if (!san.empty()) cmd += " -addext 'subjectAltName=" + san + "'";
  r = RunCommand(cmd + " -outform DER -out " + (dir.path() / "r.der").string());
  EXPECT_EQ(r.status, 0) << r.output;
  std::string der = dir.Read("r.der");
  auto req = x509::ParseCertificateRequest(x509::Bytes(der.begin(), der.end()));
  EXPECT_TRUE(req.ok()) << req.error().Message();
  // The EXPECT above records a failure but does not stop, so an empty request is returned instead
  // of dereferencing a failed result.
  return req.ok() ? *req : x509::CertificateRequest{};
}

// Builds a request that carries names and nothing else: no key, no subject and no raw DER. It
// therefore suits the name validators but not the key or fingerprint checks.
x509::CertificateRequest Names(std::vector<std::string> dns, std::vector<std::string> ips = {},
                               std::vector<std::string> emails = {},
                               std::vector<std::string> uris = {}) {
  x509::CertificateRequest r;
  r.DNSNames = std::move(dns);
  // The parse result is dereferenced unchecked, so the addresses here, like the URIs below, have
  // to be well-formed.
  for (const auto& ip : ips) r.IPAddresses.push_back(*x509::IP::Parse(ip));
  r.EmailAddresses = std::move(emails);
  for (const auto& u : uris) r.URIs.push_back(*x509::URL::Parse(u));
  return r;
}

// Runs each request validator against a request and compares status and message. The requests are
// built once and shared between rows, because generating RSA keys is slow.
TEST(RequestChecks, Table) {
  auto rsa2048 = OpenSSLRequest(2048, "DNS:a.example,IP:::ffff:10.0.0.1");
  auto rsa2040 = OpenSSLRequest(2040);
  // The minimum is counted in whole bytes of modulus. 2041 bits need 256 bytes and pass the
  // 2048-bit limit, while 2040 bits fit in 255 bytes and are refused.
  auto rsa2041 = OpenSSLRequest(2041);
  x509::CertificateRequest ec;
  ec.PublicKey = x509::testing::Key("p256")->Public();
  // Serves two purposes: it has no public key for the key validator, and no common name for the
  // row showing that an absent name passes whatever name is expected.
  x509::CertificateRequest nokey;
  x509::CertificateRequest cn;
  cn.Subject.CommonName = "device";

  auto ctx = base::Context();
  auto uri = [](const char* s) { return *x509::URL::Parse(s); };
  struct Case {
    const char* name;
    // Held through the interface, so one loop can run validators of unrelated classes.
    std::shared_ptr<RequestCheck> check;
    x509::CertificateRequest req;
    Outcome want;
  };
  // DNS names are compared as sets and with case: [b.example a.example a.example] matches an
  // expected [a.example b.example], but A.example does not match a.example. An empty expected list
  // refuses a request that has a name and accepts one that has none. The subset validator accepts
  // fewer names than allowed but no extra one. In the last row both the email and the IP address
  // are wrong, and the email error is the one reported, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"ec key", std::make_shared<defaultPublicKeyValidator>(), ec, {}},
      {"rsa 2048", std::make_shared<defaultPublicKeyValidator>(), rsa2048, {}},
      {"rsa 2041 is 256 bytes", std::make_shared<defaultPublicKeyValidator>(), rsa2041, {}},
      {"rsa 2040", std::make_shared<defaultPublicKeyValidator>(), rsa2040,
       {403, "certificate request RSA key must be at least 2048 bits (256 bytes)"}},
      {"no key", std::make_shared<defaultPublicKeyValidator>(), nokey,
       {400, "certificate request key of type '<nil>' is not supported"}},
      {"length 3072", std::make_shared<publicKeyMinimumLengthValidator>(3072), rsa2048,
       {403, "certificate request RSA key must be at least 3072 bits (384 bytes)"}},
      {"length 2041 rounds down", std::make_shared<publicKeyMinimumLengthValidator>(2041),
       rsa2048, {}},
      {"cn equal", std::make_shared<commonNameValidator>("device"), cn, {}},
      {"cn empty passes", std::make_shared<commonNameValidator>("other"), nokey, {}},
      {"cn differs", std::make_shared<commonNameValidator>("Device"), cn,
       {403, "certificate request does not contain the valid common name - got device, want "
             "Device"}},
      {"cn slice", std::make_shared<commonNameSliceValidator>(std::vector<std::string>{"a", "b"}),
       cn,
       {403, "certificate request does not contain the valid common name - got device, want "
             "[a b]"}},
      {"dns repeated", std::make_shared<dnsNamesValidator>(std::vector<std::string>{"a.example", "b.example"}),
       Names({"b.example", "a.example", "a.example"}), {}},
      {"dns case", std::make_shared<dnsNamesValidator>(std::vector<std::string>{"a.example"}),
       Names({"A.example"}),
       {403, "certificate request does not contain the valid DNS names - got [A.example], want "
             "[a.example]"}},
      {"dns empty expected", std::make_shared<dnsNamesValidator>(std::vector<std::string>{}),
       Names({"a.example"}),
       {403, "certificate request does not contain the valid DNS names - got [a.example], want "
             "[]"}},
      {"dns none requested", std::make_shared<dnsNamesValidator>(std::vector<std::string>{}),
       Names({}), {}},
      {"dns subset", std::make_shared<dnsNamesSubsetValidator>(std::vector<std::string>{"a.example", "b.example"}),
       Names({"a.example"}), {}},
      {"dns subset refused",
       std::make_shared<dnsNamesSubsetValidator>(std::vector<std::string>{"a.example", "b.example"}),
       Names({"a.example", "c.example"}),
       {403, "certificate request contains unauthorized DNS names - got [a.example c.example], "
             "allowed [a.example b.example]"}},
      {"ipv4-mapped from openssl",
       std::make_shared<ipAddressesValidator>(std::vector<x509::IP>{*x509::IP::Parse("10.0.0.1")}),
       rsa2048, {}},
      {"ip differs",
       std::make_shared<ipAddressesValidator>(std::vector<x509::IP>{*x509::IP::Parse("10.0.0.2")}),
       Names({}, {"::ffff:10.0.0.1", "2001:db8::1"}),
       {403, "certificate request does not contain the valid IP addresses - got [10.0.0.1 "
             "2001:db8::1], want [10.0.0.2]"}},
      {"email", std::make_shared<emailAddressesValidator>(std::vector<std::string>{"a@example.com"}),
       Names({}, {}, {"b@example.com"}),
       {403, "certificate request does not contain the valid email addresses - got "
             "[b@example.com], want [a@example.com]"}},
      {"uris", newURIsValidator(ctx, {uri("spiffe://a/b")}), Names({}, {}, {}, {"spiffe://a/c"}),
       {403, "certificate request does not contain the valid URIs - got [spiffe://a/c], want "
             "[spiffe://a/b]"}},
      {"uris not compared for method 1",
       newURIsValidator(NewContextWithMethod(ctx, 1), {uri("spiffe://a/b")}),
       Names({}, {}, {}, {"spiffe://a/c"}), {}},
      {"sans all kinds",
       newDefaultSANsValidator(ctx, {"a.example", "10.0.0.1", "a@example.com", "spiffe://a/b"}),
       Names({"a.example"}, {"10.0.0.1"}, {"a@example.com"}, {"spiffe://a/b"}), {}},
      {"sans no names passes", newDefaultSANsValidator(ctx, {"a.example"}), Names({}), {}},
      {"sans email checked before ip",
       newDefaultSANsValidator(ctx, {"a.example", "10.0.0.1"}),
       Names({"a.example"}, {"10.0.0.9"}, {"x@example.com"}),
       {403, "certificate request does not contain the valid email addresses - got "
             "[x@example.com], want []"}},
  };
  for (const auto& c : cases) {
    Outcome got = Of(c.check->Valid(c.req));
    // EXPECT is used instead of ASSERT so that one failing row does not hide the rows after it;
    // the row's name tells them apart in the output.
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }
}

// Compares a fingerprint with the SHA-256 digest of the request's raw DER, which is why this test
// needs a request that was really encoded and parsed.
TEST(RequestChecks, Fingerprint) {
  auto req = OpenSSLRequest(2048);
  auto sum = keys::Digest(keys::Hash::kSHA256, req.Raw);
  ASSERT_TRUE(sum.ok());
  // The 32-byte digest becomes 43 characters without padding. The 40-character prefix used at the
  // end still decodes, to 30 bytes, so it reaches the comparison and fails on length rather than
  // on decoding.
  std::string fp = jose::Base64URLEncode(*sum);
  EXPECT_EQ(Of(csrFingerprintValidator(fp).Valid(req)).status, -1);
  EXPECT_EQ(Of(csrFingerprintValidator("").Valid(req)).status, -1);

  // The padded form is not the unpadded base64url that is asked for.
  Outcome padded = Of(csrFingerprintValidator(fp + "=").Valid(req));
  EXPECT_EQ(padded.status, 403);
  EXPECT_THAT(padded.message, HasSubstr("error decoding fingerprint"));

  // Swapping the first character for another letter of the alphabet keeps the text decodable and
  // changes the first byte, so the failure must come from the comparison.
  std::string other = fp;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  Outcome wrong = Of(csrFingerprintValidator(other).Valid(req));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.message, "certificate request fingerprint does not match \"" + other + "\"");
  // Right prefix, wrong length.
  EXPECT_EQ(Of(csrFingerprintValidator(fp.substr(0, 40)).Valid(req)).status, 403);
}

// --- adjusters and final checks on a fixed clock --------------------------

base::Time FixedNow() {
  // The extra 250 ms make truncation to whole seconds visible; on a whole second, code that kept
  // the fraction would give the same results.
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(1800000000) + std::chrono::milliseconds(250)));
}

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTesting(&FixedNow); }
  // Without this, tests that run later in the same process would still see the fixed time.
  void TearDown() override { SetClockForTesting(nullptr); }
  // Gives the certificate time at an offset from the fixed now; negative offsets lie in the past.
  static x509::Time At(std::chrono::nanoseconds offset) {
    return x509::Time::From(FixedNow() + std::chrono::duration_cast<base::Time::duration>(offset));
  }
};

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs the two duration adjusters on a certificate with or without a start of its own. A row with
// a failing outcome also checks that the certificate was left alone.
TEST_F(FixedClock, Adjusters) {
  const base::Duration backdate = minutes(1);
  // Builds the options of a request from the texts of its two bounds, with the same one-minute
  // backdate in each row, so differences in the start come from the adjuster.
  auto so = [&](std::string nb, std::string na) {
    SignOptions o;
    o.NotBefore = *ParseTimeDuration(nb);
    o.NotAfter = *ParseTimeDuration(na);
    o.Backdate = backdate;
    return o;
  };
  const x509::Time templateStart = At(hours(2));
  const base::Time credStart = FixedNow() - hours(1);
  // The credential's window runs from one hour before now to five hours after it, shorter than the
  // 24-hour default that one row asks for, so that row must end at +5h.
  const base::Time credEnd = FixedNow() + hours(5);
  struct Case {
    const char* name;
    std::shared_ptr<CertificateAdjuster> adj;
    SignOptions so;
    x509::Time tmplStart;
    x509::Time wantStart, wantEnd;
    Outcome want;
  };
  // Backdating applies only to a start that defaulted to now, and the end counts from the start
  // before backdating: a requested "1h" gives -1m to +1h. A requested start of "30m" with an end
  // of "1h" gives +30m to +90m, because the end is relative to the start. A template start of +2h
  // with a one-hour default ends at +3h. For the limit adjuster the window is checked against the
  // start before backdating, so a window opening exactly now still allows a certificate that
  // starts a minute earlier.
  const std::vector<Case> cases = {
      {"D=0: 24h plus backdate", std::make_shared<profileDefaultDuration>(base::Duration(0)),
       so("", ""), {}, At(-backdate), At(hours(24))},
      {"template start not backdated", std::make_shared<profileDefaultDuration>(hours(1)),
       so("", ""), templateStart, templateStart, At(hours(3))},
      {"requested end counts from unbackdated start",
       std::make_shared<profileDefaultDuration>(hours(8)), so("", "1h"), {}, At(-backdate),
       At(hours(1))},
      {"requested start is not backdated", std::make_shared<profileDefaultDuration>(hours(8)),
       so("30m", "1h"), {}, At(minutes(30)), At(minutes(90))},
      {"limit: default end capped at the credential's end",
       std::make_shared<profileLimitDuration>(hours(24), credStart, credEnd), so("", ""), {},
       At(-backdate), x509::Time::From(credEnd)},
      {"limit: backdate may leave the window",
       std::make_shared<profileLimitDuration>(hours(1), FixedNow(), credEnd), so("", ""), {},
       At(-backdate), At(hours(1))},
      {"limit: end one second after the credential's",
       std::make_shared<profileLimitDuration>(hours(1), credStart, credEnd),
       so("", base::FormatRFC3339Nano(credEnd + seconds(1), 0)), {}, {}, {},
       {403, "requested certificate notAfter (" + base::FormatTimeDefault(credEnd + seconds(1)) +
                 ") is after the expiration of the provisioning credential (" +
                 base::FormatTimeDefault(credEnd) + ")"}},
      {"limit: start before the window",
       std::make_shared<profileLimitDuration>(hours(1), FixedNow() + hours(1), credEnd),
       so("", ""), {}, {}, {},
       {403, "requested certificate notBefore (" + base::FormatTimeDefault(FixedNow()) +
                 ") is before the active validity window of the provisioning credential (" +
                 base::FormatTimeDefault(FixedNow() + hours(1)) + ")"}},
  };
  for (const auto& c : cases) {
    x509::Certificate cert;
    cert.NotBefore = c.tmplStart;
    // Keeps the state before the call, so a failing Modify can be shown to have written neither
    // bound.
    x509::Certificate before = cert;
    Outcome got = Of(c.adj->Modify(cert, c.so));
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.message, c.want.message) << c.name;
    // Failing rows leave wantStart and wantEnd unset, so they are compared with the earlier state
    // and skip the checks below.
    if (c.want.status != -1) {
      EXPECT_EQ(cert.NotBefore, before.NotBefore) << c.name << ": changed on failure";
      EXPECT_EQ(cert.NotAfter, before.NotAfter) << c.name << ": changed on failure";
      continue;
    }
    EXPECT_EQ(cert.NotBefore, c.wantStart) << c.name << ": " << cert.NotBefore.FormatRFC3339Nano();
    EXPECT_EQ(cert.NotAfter, c.wantEnd) << c.name << ": " << cert.NotAfter.FormatRFC3339Nano();
  }
}

// Checks the bounds of a finished certificate. Malformed bounds give status 400, while a
// well-formed length outside the authorized range gives 403.
TEST_F(FixedClock, ValidityValidator) {
  SignOptions so;
  so.Backdate = minutes(1);
  auto cert = [](std::chrono::nanoseconds start, std::chrono::nanoseconds end) {
    x509::Certificate c;
    c.NotBefore = At(start);
    c.NotAfter = At(end);
    return c;
  };
  // The request's backdate is added to the maximum: -1m to +24h is 24h1m and passes, and one
  // second more is refused. The row in the past lasts two hours, which is within the range, so
  // only its end can be the reason for refusal. The reversed row lies wholly in the future, so it
  // reaches the order check. Messages show truncated times, hence the 250 ms taken off in the
  // expected texts.
  validityValidator v(hours(1), hours(24));
  struct Case {
    const char* name;
    x509::Certificate cert;
    int status;
    std::string message;
  };
  // Bounds truncate to seconds: the clock's 250 ms drop out.
  const std::vector<Case> cases = {
      {"exactly min", cert(seconds(0), hours(1)), -1, ""},
      {"exactly max + backdate", cert(-minutes(1), hours(24)), -1, ""},
      {"one second over", cert(-minutes(1) - seconds(1), hours(24)), 403,
       "requested duration of 24h1m1s is more than the authorized maximum certificate duration "
       "of 24h1m0s"},
      {"too short", cert(seconds(0), minutes(59)), 403,
       "requested duration of 59m0s is less than the authorized minimum certificate duration of "
       "1h0m0s"},
      {"in the past", cert(-hours(3), -hours(1)), 400,
       "notAfter cannot be in the past; na=" +
           base::FormatTimeDefault(FixedNow() - hours(1) - std::chrono::milliseconds(250))},
      {"reversed", cert(hours(3), hours(2)), 400,
       "notAfter cannot be before notBefore; na=" +
           base::FormatTimeDefault(FixedNow() + hours(2) - std::chrono::milliseconds(250)) +
           ", nb=" +
           base::FormatTimeDefault(FixedNow() + hours(3) - std::chrono::milliseconds(250))},
  };
  for (const auto& c : cases) {
    Outcome got = Of(v.Valid(c.cert, so));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.message, c.message) << c.name;
  }
  // A length past the nanosecond range is longer than any maximum.
  x509::Certificate huge;
  // A signed 64-bit count of nanoseconds covers about 292 years, far less than these 9999. The end
  // is in the future and after the start, so the length check is the one that must refuse it.
  huge.NotBefore = x509::Time::FromCivil(1, 1, 1, 0, 0, 0);
  huge.NotAfter = x509::Time::FromCivil(9999, 12, 31, 23, 59, 59);
  Outcome got = Of(validityValidator(hours(1), hours(24)).Valid(huge, so));
  EXPECT_EQ(got.status, 403);
  EXPECT_THAT(got.message, HasSubstr("is more than the authorized maximum"));
}

// The forced common name is the first DNS name, and a name that is already there is kept.
TEST(CertificateAdjusters, ForceCN) {
  x509::Certificate c;
  c.DNSNames = {"a.example", "b.example"};
  // An error converts to true when it is set, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(newForceCNOption(true)->Modify(c, {}));
  EXPECT_EQ(c.Subject.CommonName, "a.example");
  x509::Certificate kept;
  kept.Subject.CommonName = "mine";
  kept.DNSNames = {"a.example"};
  ASSERT_FALSE(newForceCNOption(true)->Modify(kept, {}));
  EXPECT_EQ(kept.Subject.CommonName, "mine");
  // Without DNS names there is nothing to take a common name from; that is an error only when
  // forcing is on.
  x509::Certificate none;
  EXPECT_EQ(Of(newForceCNOption(false)->Modify(none, {})).status, -1);
  Outcome got = Of(newForceCNOption(true)->Modify(none, {}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.message, "cannot force common name, DNS names is empty");
}

// An existing provisioner extension is replaced at its own position, so the order of the others is
// kept; without one, the new extension goes to the end.
TEST(CertificateAdjusters, ProvisionerExtensionReplacedInPlace) {
  auto opt = newProvisionerExtensionOption(Type::JWK, "admin", "kid-1", {"InstanceID", "i-1"});
  auto want = opt->ToExtension();
  ASSERT_TRUE(want.ok());

  x509::Certificate c;
  x509::Extension before{{1, 2, 3}, false, {0x05, 0x00}};
  // Has the same OID as the new extension but another critical flag and value, so the comparison
  // with want fails if it is left in place.
  x509::Extension old{kKestrilonOIDProvisioner, true, {0x30, 0x00}};
  x509::Extension after{{1, 2, 4}, false, {0x05, 0x00}};
  c.ExtraExtensions = {before, old, after, old};
  ASSERT_FALSE(opt->Modify(c, {}));
  // The size is asserted first because the lines below index into the list; it also shows that
  // nothing was appended or dropped.
  ASSERT_EQ(c.ExtraExtensions.size(), 4u);
  EXPECT_EQ(c.ExtraExtensions[1], *want);
  EXPECT_EQ(c.ExtraExtensions[0], before);
  EXPECT_EQ(c.ExtraExtensions[2], after);

  x509::Certificate plain;
  plain.ExtraExtensions = {before};
  ASSERT_FALSE(opt->Modify(plain, {}));
  ASSERT_EQ(plain.ExtraExtensions.size(), 2u);
  EXPECT_EQ(plain.ExtraExtensions[1], *want);

  // The flag is read when Modify runs, so an option that is already built can still be turned off;
  // it then succeeds without adding anything.
  opt->Disabled = true;
  x509::Certificate untouched;
  ASSERT_FALSE(opt->Modify(untouched, {}));
  EXPECT_TRUE(untouched.ExtraExtensions.empty());

  // The byte 0xff never occurs in valid UTF-8, so the extension cannot be encoded. The error must
  // come before the certificate is touched.
  auto bad = newProvisionerExtensionOption(Type::JWK, "admin", "kid", {std::string("\xff")});
  x509::Certificate kept;
  Outcome got = Of(bad->Modify(kept, {}));
  EXPECT_EQ(got.status, 500);
  EXPECT_TRUE(kept.ExtraExtensions.empty());
}

// The validator passes on what the policy engine decides: a name under the permitted domain gives
// no error, and another domain gives one.
TEST(FinalChecks, NamePolicy) {
  auto engine = policy::New({policy::WithPermittedDNSDomains({"*.example.com"})});
  ASSERT_TRUE(engine.ok());
  std::shared_ptr<const authpolicy::X509Policy> p = *engine;
  x509::Certificate ok;
  ok.DNSNames = {"a.example.com"};
  x509::Certificate bad;
  bad.DNSNames = {"a.other.com"};
  EXPECT_FALSE(newX509NamePolicyValidator(p)->Valid(ok, {}));
  EXPECT_TRUE(newX509NamePolicyValidator(p)->Valid(bad, {}));
  // Without a policy no names are restricted, so even the certificate refused just above passes.
  EXPECT_FALSE(newX509NamePolicyValidator(nullptr)->Valid(bad, {}));
}

// Options travel in one list of a common base type, and their role is found by dynamic_cast. This
// test fails if a class stops deriving from the interface of its role, which would otherwise
// compile and leave the cast null.
TEST(Roles, FoundByDynamicCast) {
  std::vector<SignOptionPtr> opts = {
      std::make_shared<defaultPublicKeyValidator>(), newValidityValidator(hours(1), hours(2)),
      newForceCNOption(true),
      std::make_shared<templateDataModifier>([](x509util::TemplateData& d) { d.Set("k", texttemplate::Value(std::string("v"))); })};
  EXPECT_NE(dynamic_cast<RequestCheck*>(opts[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<FinalCertificateCheck*>(opts[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<CertificateAdjuster*>(opts[2].get()), nullptr);
  // ASSERT_NE follows because the pointer is used below, unlike the casts above that are only
  // compared.
  auto* tda = dynamic_cast<TemplateDataAdjuster*>(opts[3].get());
  ASSERT_NE(tda, nullptr);
  // The same object has to answer to two interfaces: one to change template data and one to be
  // accepted as an option for signing a request.
  EXPECT_NE(dynamic_cast<SignCSROption*>(opts[3].get()), nullptr);
  x509util::TemplateData data;
  tda->Modify(data);
  EXPECT_TRUE(data.Get("k").IsString());
}

}  // namespace
}  // namespace sign_options_test
}  // namespace klev::provisioner
