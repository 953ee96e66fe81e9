/*
 * Checks the SSH request options by running checks, adjusters and template options on hand-built
 * requests and certificates and comparing the outcome with the expected status and text. Errors go
 * through one helper that turns them into a status and a message, so that case tables can hold
 * success and failure alike. Tests in the fixture run on a fixed clock, which makes the expected
 * bounds plain sums on one constant. Later tests render templates and read the JSON back. The last
 * one joins the steps in their required order: render, adjust, default the validity, sign, check,
 * and let ssh-keygen print the result.
 */
#include "certificates/authority/provisioner/sign_ssh_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/time.h"
#include "certificates/authority/provisioner/claims_testing.h"
#include "certificates/errs/errors.h"
#include "certificates/policy/engine.h"
#include "crypto/x509/testing.h"

namespace klev::provisioner {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A default-constructed Outcome means success, so a case table writes {} for a request that must
// pass.
struct Outcome {
  int status = -1;  // -1 success, 0 a plain error
  std::string message;
};
Outcome Of(const base::Error& err) {
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE and EXPECT_FALSE on a
  // call further down mean that it succeeded.
  if (!err) return {};
  // Status 0 sets an error without an errs::Error in it apart from one that carries an HTTP status
  // such as 400 or 403.
  const auto* e = base::As<errs::Error>(err);
  return {e ? e->StatusCode() : 0, err.Message()};
}

// Expected bounds are written as offsets from this second, for example kNow + 3600 for one hour
// later.
constexpr int64_t kNow = 1800000000;
// The extra 400 milliseconds show that bounds come out as whole seconds: a start defaulted with no
// backdate must equal kNow, with the fraction dropped.
base::Time FixedNow() {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(seconds(kNow) +
                                                                     std::chrono::milliseconds(400)));
}

// With no claims of its own the claimer falls back on the global test claims. The cases below rely
// on these: 16 hours as user default, 5 minutes as user minimum, 720 hours as host default and
// maximum. The result is dereferenced unchecked, so those claims must be valid.
Claimer TestClaimer() { return *NewClaimer(std::nullopt, TestGlobalClaims(true)); }

// Builds a request with just these three fields set; key ID, bounds and template data stay empty.
SignSSHOptions Req(std::string type, std::vector<std::string> principals,
                   base::Duration backdate = base::Duration(0)) {
  SignSSHOptions o;
  o.CertType = std::move(type);
  o.Principals = std::move(principals);
  o.Backdate = backdate;
  return o;
}

class SSHOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTesting(&FixedNow); }
  // The clock is shared by the whole process, so it is put back after each test; otherwise tests
  // outside this fixture would run at kNow as well.
  void TearDown() override { SetClockForTesting(nullptr); }
};

TEST_F(SSHOptionsTest, OptionsChecks) {
  sshCertOptionsValidator want(Req("user", {"alice", "bob"}));
  struct Case {
    const char* name;
    SignSSHOptions got;
    Outcome want;
  };
  // An empty field in the request is not compared: "no principals" passes although alice and bob
  // are wanted, and "more than wanted" gets past its empty type to the principals. "alice three
  // times" fails on length alone, three entries against two, though alice is a wanted name.
  const std::vector<Case> cases = {
      {"subset", Req("user", {"bob"}), {}},
      {"Bob is not bob", Req("user", {"Bob"}),
       {403, "ssh certificate principals does not match - got [Bob], want [alice bob]"}},
      {"more than wanted", Req("", {"alice", "bob", "carol"}),
       {403, "ssh certificate principals does not match - got [alice bob carol], want [alice "
             "bob]"}},
      {"alice three times", Req("", {"alice", "alice", "alice"}),
       {403, "ssh certificate principals does not match - got [alice alice alice], want [alice "
             "bob]"}},
      {"no principals", Req("", {}), {}},
      {"type differs", Req("host", {}),
       {403, "ssh certificate type does not match - got host, want user"}},
  };
  for (const auto& c : cases) {
    Outcome got = Of(want.Valid(c.got));
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }

  // The wanted options name no type or principals here, so the start is what differs. The message
  // prints the durations in normalised form, 2h0m0s for the input 2h.
  SignSSHOptions wantAfter;
  wantAfter.ValidAfter = *ParseTimeDuration("1h");
  SignSSHOptions gotAfter;
  gotAfter.ValidAfter = *ParseTimeDuration("2h");
  EXPECT_EQ(Of(sshCertOptionsValidator(wantAfter).Valid(gotAfter)).message,
            "ssh certificate validAfter does not match - got 2h0m0s, want 1h0m0s");

  // With all three fields required, the first empty one is reported in the order type, key ID,
  // principals. Filling them in one by one moves the error along that order.
  sshCertOptionsRequireValidator require(true, true, true);
  EXPECT_EQ(Of(require.Valid(Req("", {}))).message, "ssh certificate certType cannot be empty");
  EXPECT_EQ(Of(require.Valid(Req("user", {}))).message, "ssh certificate keyID cannot be empty");
  SignSSHOptions withID = Req("user", {});
  withID.KeyID = "id";
  EXPECT_EQ(Of(require.Valid(withID)).message, "ssh certificate principals cannot be empty");

  // The type is compared exactly, so a capital letter makes it invalid. Type() does not report an
  // error for an unknown type but gives 0, which callers must treat as not set.
  EXPECT_EQ(Of(Req("User", {}).Validate()).message, "certType 'User' is not valid");
  EXPECT_EQ(Of(Req("user", {"a", ""}).Validate()).status, 400);
  EXPECT_EQ(Req("host", {}).Type(), 2u);
  EXPECT_EQ(Req("x", {}).Type(), 0u);
}

TEST_F(SSHOptionsTest, ModifyKeepsTemplatePrincipalsAndChecksValidity) {
  sshutil::SSHCertificate cert;
  // Stands for what a template rendered. The first request names no principals and must leave this
  // list alone; the second names alice and must replace it rather than add to it.
  cert.valid_principals = {"from-template"};
  SignSSHOptions req = Req("host", {});
  req.KeyID = "k";
  ASSERT_FALSE(req.Modify(cert, req));
  EXPECT_EQ(cert.cert_type, 2u);
  EXPECT_EQ(cert.key_id, "k");
  EXPECT_EQ(cert.valid_principals, std::vector<std::string>{"from-template"});

  SignSSHOptions named = Req("user", {"alice"});
  ASSERT_FALSE(named.Modify(cert, named));
  EXPECT_EQ(cert.valid_principals, std::vector<std::string>{"alice"});

  // The start lies 60 minutes after now and the end 30, so the pair is refused. The certificate
  // must stay untouched, which the zero valid_after confirms.
  SignSSHOptions reversed;
  reversed.ValidAfter = *ParseTimeDuration("1h");
  reversed.ValidBefore = *ParseTimeDuration("30m");
  sshutil::SSHCertificate fresh;
  Outcome got = Of(reversed.ModifyValidity(fresh));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.message, "ssh certificate validAfter cannot be greater than validBefore");
  EXPECT_EQ(fresh.valid_after, 0u);

  // Both bounds count from now, not the end from the start: 2h gives kNow + 7200, one hour after
  // the start.
  SignSSHOptions counted;
  counted.ValidAfter = *ParseTimeDuration("1h");
  counted.ValidBefore = *ParseTimeDuration("2h");
  ASSERT_FALSE(counted.ModifyValidity(fresh));
  EXPECT_EQ(fresh.valid_after, uint64_t(kNow + 3600));
  EXPECT_EQ(fresh.valid_before, uint64_t(kNow + 7200));

  // One second before 1970 is -1 as a count; converted to unsigned it would become the largest
  // value, a start in the far future.
  SignSSHOptions old;
  old.ValidAfter = *ParseTimeDuration("1969-12-31T23:59:59Z");
  EXPECT_EQ(Of(old.ModifyValidity(fresh)).status, 400);

  SignSSHOptions badType = Req("admin", {});
  EXPECT_EQ(Of(badType.Modify(fresh, badType)).message, "ssh certificate has an unknown type 'admin'");
}

TEST_F(SSHOptionsTest, Durations) {
  Claimer claimer = TestClaimer();
  const base::Duration backdate = minutes(1);
  struct Case {
    const char* name;
    std::shared_ptr<SSHCertificateAdjuster> adj;
    uint32_t type;
    SignSSHOptions so;
    // Values expected in the certificate after the call. Cases that fail expect 0 in both, since
    // an adjuster that refuses must not leave a half-written validity.
    uint64_t wantAfter, wantBefore;
    Outcome want;
  };
  const uint64_t now = kNow;
  // The backdate moves the start and leaves the end: now - 60 to now + 57600 is 16 hours and one
  // minute. In "credential caps" the expiry lies one hour ahead, so the end drops from now + 57600
  // to now + 3600. The unset type gives a plain error, status 0, while the validity validator
  // answers 400 with the same text.
  const std::vector<Case> cases = {
      {"defaulted: D plus backdate", std::make_shared<sshDefaultDuration>(claimer), 1,
       Req("", {}, backdate), now - 60, now + 16 * 3600},
      {"type 0 first", std::make_shared<sshDefaultDuration>(claimer), 0, Req("", {}, backdate), 0,
       0, {0, "ssh certificate type has not been set"}},
      {"credential caps", std::make_shared<sshLimitDuration>(claimer, FixedNow() + hours(1)), 1,
       Req("", {}, backdate), now - 60, now + 3600},
      {"no credential limit", std::make_shared<sshLimitDuration>(claimer, base::Time{}), 2,
       Req("", {}), now, now + 720 * 3600},
      {"negative backdate", std::make_shared<sshDefaultDuration>(claimer), 1,
       Req("", {}, -minutes(1)), 0, 0, {400, ""}},
  };
  for (const auto& c : cases) {
    // A new certificate for each case, because the adjuster writes into it and bounds left over
    // from an earlier case would count as already set.
    sshutil::SSHCertificate cert;
    cert.cert_type = c.type;
    Outcome got = Of(c.adj->Modify(cert, c.so));
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.name;
    }
    EXPECT_EQ(cert.valid_after, c.wantAfter) << c.name;
    EXPECT_EQ(cert.valid_before, c.wantBefore) << c.name;
  }

  // A requested end after the credential's expiry.
  sshutil::SSHCertificate cert;
  cert.cert_type = 1;
  // An end that is already set is not shortened to the credential's expiry: two hours against one
  // is refused with 403, and the start is not written either.
  cert.valid_before = kNow + 7200;
  Outcome got =
      Of(sshLimitDuration(claimer, FixedNow() + hours(1)).Modify(cert, Req("", {}, backdate)));
  EXPECT_EQ(got.status, 403);
  EXPECT_THAT(got.message, HasSubstr("is before requested certificate validBefore"));
  EXPECT_EQ(cert.valid_after, 0u);

  // A defaulted end past the largest count is refused, not wrapped.
  sshutil::SSHCertificate late;
  late.cert_type = 2;
  // Only the end is missing here. Adding the host default of 2592000 seconds to a start 10 below
  // the largest count would wrap to a small number, an end long before the start.
  late.valid_after = UINT64_MAX - 10;
  EXPECT_EQ(Of(sshDefaultDuration(claimer).Modify(late, Req("", {}))).status, 400);
  EXPECT_EQ(late.valid_before, 0u);
}

TEST_F(SSHOptionsTest, ValidityValidator) {
  sshCertValidityValidator v(TestClaimer());
  const base::Duration backdate = minutes(1);
  auto cert = [](uint32_t type, uint64_t after, uint64_t before) {
    sshutil::SSHCertificate c;
    c.cert_type = type;
    c.valid_after = after;
    c.valid_before = before;
    return c;
  };
  // 2592060 seconds: the host maximum of 720 hours plus the one-minute backdate, which the
  // validator adds so that a backdated certificate of full length still passes.
  const uint64_t hostMax = 720 * 3600 + 60;
  struct Case {
    const char* name;
    sshutil::SSHCertificate cert;
    Outcome want;
  };
  // The limits are inclusive, so exactly hostMax passes and one second more fails. The last case
  // has a length of about 1.8e19 seconds, which a 64-bit count of nanoseconds cannot hold; it must
  // be refused as too long, not wrap to a short or negative duration. Its message is left empty,
  // so just the status is compared.
  const std::vector<Case> cases = {
      {"host max + backdate", cert(2, kNow, kNow + hostMax), {}},
      {"one second more", cert(2, kNow, kNow + hostMax + 1),
       {403, "requested duration of 720h1m1s is greater than maximum accepted duration for "
             "selected provisioner of 720h1m0s"}},
      {"user too short", cert(1, kNow, kNow + 60),
       {403, "requested duration of 1m0s is less than minimum accepted duration for selected "
             "provisioner of 5m0s"}},
      {"type 0", cert(0, kNow, kNow + 600), {400, "ssh certificate type has not been set"}},
      {"type 3", cert(3, kNow, kNow + 600), {400, "ssh certificate has an unknown type '3'"}},
      {"valid after 0", cert(1, 0, kNow + 600), {400, "ssh certificate validAfter cannot be 0"}},
      {"in the past", cert(1, kNow - 600, kNow - 1),
       {400, "ssh certificate validBefore cannot be in the past"}},
      {"reversed", cert(1, kNow + 700, kNow + 600),
       {400, "ssh certificate validBefore cannot be before validAfter"}},
      {"beyond the nanosecond range", cert(2, 1, UINT64_MAX), {403, ""}},
  };
  for (const auto& c : cases) {
    Outcome got = Of(v.Valid(c.cert, Req("", {}, backdate)));
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.name;
    }
  }
}

// An "ssh-rsa" wire key with the given exponent and a modulus of bits bits.
sshutil::PublicKey RSAWire(std::vector<uint8_t> exponent, int bits) {
  // Appends one SSH wire string: a four-byte big-endian length, then the bytes. Integers use the
  // same framing.
  auto put = [](std::vector<uint8_t>& out, const std::vector<uint8_t>& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), s.begin(), s.end());
  };
  // Rounds up to whole bytes: 2041 bits need 256 bytes, 2040 bits need 255.
  std::vector<uint8_t> modulus(static_cast<size_t>((bits + 7) / 8), 0xab);
  // Trims the top byte so that the modulus has exactly the wanted bit length. For 2041 bits the
  // shift is 7 and the byte becomes 0x01; for 2040 or 2048 the shift is 0 and it stays 0xff.
  modulus[0] = static_cast<uint8_t>(0xff >> ((8 - bits % 8) % 8));
  modulus.insert(modulus.begin(), 0);  // positive
  sshutil::PublicKey k;
  k.type = "ssh-rsa";
  put(k.wire, {'s', 's', 'h', '-', 'r', 's', 'a'});
  // The exponent comes before the modulus in an ssh-rsa key. It is written as given, so the caller
  // passes big-endian bytes whose first one is below 0x80.
  put(k.wire, exponent);
  put(k.wire, modulus);
  return k;
}

TEST_F(SSHOptionsTest, PublicKeyValidator) {
  sshDefaultPublicKeyValidator v;
  auto ed = sshutil::NewPublicKey(x509::testing::Key("ed25519")->Public());
  ASSERT_TRUE(ed.ok());
  auto real = sshutil::NewPublicKey(x509::testing::Key("rsa2048")->Public());
  ASSERT_TRUE(real.ok());
  sshutil::PublicKey dsa;
  dsa.type = "ssh-dss";
  // Holds the algorithm name and no key numbers, so the refusal must come from the algorithm,
  // before any number is read.
  dsa.wire = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'};
  sshutil::PublicKey truncated;
  truncated.type = "ssh-rsa";
  // The length prefix claims 99 bytes while one follows, so not even the algorithm name can be
  // read.
  truncated.wire = {0, 0, 0, 99, 's'};
  struct Case {
    const char* name;
    sshutil::PublicKey key;
    Outcome want;
  };
  // The size limit works on bytes, which is why 2041 bits pass like 2048 while 2040, at 255 bytes,
  // fail. The exponents 65536 (even) and 1 are refused as values, and 16777217, bytes 1 0 0 1,
  // because it needs 25 bits.
  const std::vector<Case> cases = {
      {"ed25519", *ed, {}},
      {"rsa 2048", *real, {}},
      {"rsa 2041 bits is 256 bytes", RSAWire({1, 0, 1}, 2041), {}},
      {"rsa 2040", RSAWire({1, 0, 1}, 2040),
       {403, "ssh certificate key must be at least 2048 bits (256 bytes)"}},
      {"exponent 65536", RSAWire({1, 0, 0}, 2048), {400, "error parsing public key: invalid public key: incorrect exponent"}},
      {"exponent 1", RSAWire({1}, 2048), {400, ""}},
      {"exponent of 25 bits", RSAWire({1, 0, 0, 1}, 2048),
       {400, "error parsing public key: invalid public key: exponent too large"}},
      {"no key", {}, {400, "ssh certificate key cannot be nil"}},
      {"dsa", dsa, {400, "ssh certificate key algorithm (DSA) is not supported"}},
      {"overlong name", truncated, {400, "ssh certificate key is invalid"}},
  };
  for (const auto& c : cases) {
    sshutil::SSHCertificate cert;
    cert.key = c.key;
    Outcome got = Of(v.Valid(cert, {}));
    EXPECT_EQ(got.status, c.want.status) << c.name << ": " << got.message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.name;
    }
  }
  // Exponent and modulus cut short: the integers cannot be read.
  sshutil::PublicKey cut = RSAWire({1, 0, 1}, 2048);
  // The modulus is the last field: its prefix still announces 257 bytes, including the leading
  // zero, but 247 remain.
  cut.wire.resize(cut.wire.size() - 10);
  sshutil::SSHCertificate cert;
  cert.key = cut;
  EXPECT_THAT(Of(v.Valid(cert, {})).message, HasSubstr("error unmarshalling public key"));
}

TEST_F(SSHOptionsTest, DefaultValidatorAndPolicy) {
  auto ed = sshutil::NewPublicKey(x509::testing::Key("ed25519")->Public());
  // A complete certificate as the baseline; the variants below copy it and take members away, so a
  // refusal can be traced to what was removed.
  sshutil::SSHCertificate c;
  c.nonce = {1};
  c.key = *ed;
  c.serial = 7;
  c.cert_type = 2;
  c.key_id = "id";
  c.valid_after = kNow;
  c.valid_before = kNow + 60;
  c.signature_key = *ed;
  c.signature = {1};
  c.valid_principals = {"host.example.com"};
  sshCertDefaultValidator v;
  EXPECT_EQ(Of(v.Valid(c, {})).status, -1);
  sshutil::SSHCertificate none = c;
  none.valid_principals.clear();
  EXPECT_EQ(Of(v.Valid(none, {})).status, 403);
  sshutil::SSHCertificate noSerial = c;
  // Serial and nonce are both missing, and the nonce is the one reported, so it is checked first.
  noSerial.serial = 0;
  noSerial.nonce.clear();
  EXPECT_EQ(Of(v.Valid(noSerial, {})).message, "ssh certificate nonce cannot be empty");

  // Once a policy exists for one certificate type, the other type is refused: with just a host
  // policy, a user certificate is not authorised. With no policy at all, the same user certificate
  // passes.
  auto host = policy::New({policy::WithPermittedDNSDomains({"*.example.com"})});
  ASSERT_TRUE(host.ok());
  std::shared_ptr<const authpolicy::HostPolicy> hp = *host;
  EXPECT_FALSE(newSSHNamePolicyValidator(hp, nullptr)->Valid(c, {}));
  sshutil::SSHCertificate user = c;
  user.cert_type = 1;
  EXPECT_EQ(Of(newSSHNamePolicyValidator(hp, nullptr)->Valid(user, {})).message,
            "SSH user certificate not authorized");
  EXPECT_FALSE(newSSHNamePolicyValidator(nullptr, nullptr)->Valid(user, {}));
}

TEST_F(SSHOptionsTest, JSON) {
  SignSSHOptions o = Req("user", {});
  auto j = MarshalJSON(o);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(),
            R"({"certType":"user","keyID":"","principals":null,"validAfter":"","validBefore":""})");
  // The nested templateData object is kept as compact JSON text, not as parsed values, and 5m
  // stays a duration because it is resolved against the clock later.
  SignSSHOptions back;
  ASSERT_FALSE(UnmarshalJSON(
      JSON::parse(R"({"certType":"host","principals":["a"],"validAfter":"5m","templateData":{"x":1}})"),
      back));
  EXPECT_EQ(back.CertType, "host");
  EXPECT_EQ(back.Principals, std::vector<std::string>{"a"});
  EXPECT_EQ(back.ValidAfter.duration(), minutes(5));
  EXPECT_EQ(back.TemplateData, R"({"x":1})");
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"principals":[1]})"), back));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"certType":5})"), back));
  EXPECT_EQ(back.CertType, "host");  // a failed read changes nothing
}

// Renders the one template option of opts for a request.
std::string Render(const SSHCertificateOptions& opts, const SignSSHOptions& so,
                   base::Error* err = nullptr) {
  auto list = opts.Options(so);
  EXPECT_EQ(list.size(), 1u);
  sshutil::CertificateRequest cr;
  cr.key = *sshutil::NewPublicKey(x509::testing::Key("ed25519")->Public());
  cr.type = "host";
  cr.key_id = "web";
  cr.principals = {"web.example.com"};
  sshutil::Options out;
  // Options() just returns the function; the template is rendered when it is called here, so
  // template errors surface at this point.
  base::Error e = list.front()(cr, out);
  if (err) *err = e;
  // A caller that passes err inspects the error itself; without it a failed rendering fails the
  // test.
  EXPECT_TRUE(err || !e) << e.Message();
  return out.cert_buffer;
}

TEST_F(SSHOptionsTest, CustomTemplates) {
  // User data goes through toJson twice: the inner call turns the object into JSON text, the outer
  // one quotes that text, because a critical option's value must be a string.
  const std::string tmpl =
      R"({"type": {{ toJson .Insecure.CR.Type }}, "keyId": {{ toJson .Insecure.CR.KeyID }},)"
      R"( "principals": {{ toJson .Insecure.CR.Principals }}, "extensions": {"team": {{ toJson .Team }}},)"
      R"( "criticalOptions": {"user": {{ toJson (toJson .Insecure.User) }}}})";
  auto optsWith = [&](std::string text) {
    Options o;
    o.SSH = SSHOptions{};
    o.SSH->Template = std::move(text);
    o.SSH->TemplateData = R"({"Team": "ops"})";
    return o;
  };
  // Blanks around the inline text must not stop it from being recognised as JSON, and its base64
  // form must render to the same result.
  Options inline_ = optsWith("  " + tmpl + "\n");
  Options b64 = optsWith(base::Base64Encode(std::vector<uint8_t>(tmpl.begin(), tmpl.end())));
  auto a = CustomSSHTemplateOptions(&inline_, nullptr, "unused");
  auto b = CustomSSHTemplateOptions(&b64, nullptr, "unused");
  ASSERT_TRUE(a.ok() && b.ok());
  SignSSHOptions so;
  so.TemplateData = R"({"k": "v"})";
  std::string ra = Render(**a, so);
  EXPECT_EQ(ra, Render(**b, so));
  auto cert = sshutil::Certificate::UnmarshalJSON(ra);
  ASSERT_TRUE(cert.ok()) << cert.error().Message() << "\n" << ra;
  EXPECT_EQ(cert->key_id, "web");
  EXPECT_EQ(cert->principals, std::vector<std::string>{"web.example.com"});
  EXPECT_EQ(cert->extensions->at("team"), "ops");
  EXPECT_EQ(cert->critical_options->at("user"), R"({"k":"v"})");

  // User data that is not JSON goes in as an empty object.
  so.TemplateData = "not json";
  EXPECT_THAT(Render(**a, so), HasSubstr(R"("user": "{}")"));

  // Without a provisioner template the default one renders and the user
  // data is not used.
  sshutil::TemplateData data;
  data.SetKeyID("from-data");
  data.SetType(sshutil::CertType::kUser);
  data.SetPrincipals({"alice"});
  auto def = CustomSSHTemplateOptions(nullptr, &data, std::string(sshutil::DefaultTemplate));
  ASSERT_TRUE(def.ok());
  std::string rd = Render(**def, so);
  EXPECT_THAT(rd, HasSubstr("from-data"));

  // Template data is parsed when the option is built, so broken JSON fails here. The base64 text
  // below is decoded on rendering, so its option is built without error and fails when used.
  Options broken = optsWith(tmpl);
  broken.SSH->TemplateData = "[1";
  EXPECT_THAT(CustomSSHTemplateOptions(&broken, nullptr, "").error().Message(),
              HasSubstr("error unmarshaling template data"));
  Options badB64 = optsWith("%%%");
  auto bad = CustomSSHTemplateOptions(&badB64, nullptr, "");
  ASSERT_TRUE(bad.ok());
  base::Error err;
  Render(**bad, so, &err);
  EXPECT_THAT(err.Message(), HasSubstr("error decoding template"));
}

// The whole SSH road: the provisioner's template renders the certificate,
// the options adjust it, a CA key signs it, the checks pass and ssh-keygen
// reads what came out.
TEST(SSHSigning, AdjustedCertificateReadBySSHKeygen) {
  const std::string tmpl =
      R"({"type": {{ toJson .Insecure.CR.Type }}, "keyId": {{ toJson .Insecure.CR.KeyID }},)"
      R"( "principals": {{ toJson .Insecure.CR.Principals }},)"
      R"( "extensions": {"permit-pty": ""}})";
  Options o;
  o.SSH = SSHOptions{};
  o.SSH->Template = tmpl;
  auto opts = CustomSSHTemplateOptions(&o, nullptr, "");
  ASSERT_TRUE(opts.ok());
  // No fixture here, so the fixed clock is not installed and the validity starts from the current
  // time.
  SignSSHOptions req = Req("user", {});
  req.KeyID = "alice@example.com";
  req.Backdate = minutes(1);
  auto list = (*opts)->Options(req);
  ASSERT_EQ(list.size(), 1u);
  sshutil::CertificateRequest cr;
  cr.key = *sshutil::NewPublicKey(x509::testing::Key("ed25519")->Public());
  cr.type = "user";
  cr.key_id = req.KeyID;
  cr.principals = {"alice"};
  sshutil::Options rendered;
  ASSERT_FALSE(list.front()(cr, rendered));
  auto model = sshutil::Certificate::UnmarshalJSON(rendered.cert_buffer);
  ASSERT_TRUE(model.ok()) << model.error().Message();
  // The rendered JSON carries no key, so the subject key is put in before the certificate is built
  // from the model.
  model->key = cr.key;
  auto cert = model->GetCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // Set before signing, since an SSH certificate's signature covers the serial and every other
  // field ahead of it.
  cert->serial = 42;

  // The request names no principals: the template's stay.
  ASSERT_FALSE(req.Modify(*cert, req));
  EXPECT_EQ(cert->valid_principals, std::vector<std::string>{"alice"});
  Claimer claimer = TestClaimer();
  // Has to follow Modify, which sets the type that picks the default length and the bounds that
  // the request names; just what is still missing is defaulted. Both have to precede SignCert, as
  // a later change would break the signature.
  ASSERT_FALSE(sshDefaultDuration(claimer).Modify(*cert, req));
  auto ca = x509::testing::Key("p256");
  ASSERT_FALSE(cert->SignCert(*ca));
  EXPECT_FALSE(sshCertValidityValidator(claimer).Valid(*cert, req));
  EXPECT_FALSE(sshCertDefaultValidator().Valid(*cert, req));
  EXPECT_FALSE(sshDefaultPublicKeyValidator().Valid(*cert, req));

  auto wire = cert->Marshal();
  ASSERT_TRUE(wire.ok());
  x509::testing::TempDir dir;
  // The OpenSSH public key line: the certificate's type name, the wire form in base64, and a free
  // comment.
  auto path = dir.Write("id-cert.pub", "ssh-ed25519-cert-v01@openssh.com " +
                                           base::Base64Encode(*wire) + " test\n");
  auto r = x509::testing::RunCommand("ssh-keygen -L -f " + path.string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("user certificate"));
  EXPECT_THAT(r.output, HasSubstr("Key ID: \"alice@example.com\""));
  EXPECT_THAT(r.output, HasSubstr("Serial: 42"));
  EXPECT_THAT(r.output, HasSubstr("permit-pty"));
  EXPECT_THAT(r.output, ::testing::ContainsRegex("Principals: *\n *alice"));
  // A defaulted user certificate lasts the default (16 hours) plus the
  // backdate.
  EXPECT_EQ(cert->valid_before - cert->valid_after, uint64_t(16 * 3600 + 60));
}

}  // namespace
}  // namespace klev::provisioner
