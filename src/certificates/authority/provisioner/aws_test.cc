// The AWS kind's CA side end to end: the agent-side builder makes tokens
// against a local EC2 metadata double serving a document signed with the
// openssl CLI, and this side verifies them; altered tokens are signed by
// PyJWT.
#include "certificates/authority/provisioner/aws.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/base64.h"
#include "certificates/authority/provisioner/cloud_testing.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/idp_testing.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"

namespace klev::provisioner {
namespace aws_test {
namespace {

using cloudtest::MetadataDouble;
using cloudtest::TestKeys;
using idptest::As;
using idptest::json;
using idptest::Render;
using idptest::RenderSSH;
using idptest::Status;
using idptest::TestConfig;
using idptest::Mint;
using idptest::UnixNow;
using std::chrono::hours;
using std::chrono::minutes;

// The agent reaches the CA on a port; the CA knows itself without one.
constexpr char kAgentCA[] = "https://ca.example.com:9000";
constexpr char kDNSName[] = "ip-10-0-0-12.us-east-1.compute.internal";




// Cuts out the part between the two dots of a compact token and decodes it without checking a
// signature. For "aaa.bbb.ccc", a is 3 and b is 7, so substr(4, 3) gives "bbb".
json Payload(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  auto raw = jose::Base64URLDecode(token.substr(a + 1, b - a - 1));
  EXPECT_TRUE(raw.ok());
  return json::parse(std::string(raw->begin(), raw->end()));
}

// The package clock held at one second, so that the leeway cases do not
// depend on how long minting takes.
std::atomic<int64_t> fixedNow{0};
// Reads the held second on each call. A test must set fixedNow before installing this clock, or
// time stands at the 1970 epoch.
base::Time FixedNow() { return base::Time(std::chrono::seconds(fixedNow.load())); }

// Treats the string as raw bytes. The RSA signature need not be valid UTF-8, so it has to be
// encoded before it can travel in the JSON spec for minting.
std::string B64(const std::string& s) {
  return base::Base64Encode(std::vector<uint8_t>(s.begin(), s.end()));
}

// Points the package-wide cloud settings at a local metadata double for the length of one test.
// Settings and clock are shared by the whole process, so tests of this fixture must not overlap
// inside one process.
class AWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old settings are kept whole and a copy is edited, so that TearDown can put back every
    // field and not just the URL.
    saved_ = GetCloudSettings();
    CloudSettings s = saved_;
    s.AWSMetadataURL = md_.URL();
    SetCloudSettings(s);
    // Belongs to the double's default document. A test that changes the document has to go through
    // Serve, which replaces document and signature together.
    md_.signature = TestKeys().signatureLines;
  }
  // Runs even when an ASSERT leaves a test early, so a clock held by TokenFaults cannot leak into
  // the next test.
  void TearDown() override {
    SetCloudSettings(saved_);
    SetClockForTesting(nullptr);
  }

  // Builds an initialised CA-side record. The edit runs before Init, so Init validates and
  // completes the edited fields. The record lives in a shared_ptr because AWS hands itself out as
  // one of the sign options.
  std::shared_ptr<AWS> New(const std::function<void(AWS&)>& edit = nullptr,
                           Config config = TestConfig()) {
    auto p = std::make_shared<AWS>();
    p->Type = "AWS";
    p->Name = "my-aws";
    p->IIDRoots = TestKeys().roots;
    if (edit) edit(*p);
    auto err = p->Init(config);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  // A token of the agent-side builder for the subject.
  std::string Build(const std::string& subject = "web-1") {
    // A fresh record without Init, as on the agent: GetIdentityToken fills in the runtime
    // configuration itself. None of the CA record's restrictions are set here, so a refusal seen
    // in a test comes from the CA side.
    AWS builder;
    builder.Type = "AWS";
    builder.Name = "my-aws";
    builder.IIDRoots = TestKeys().roots;
    auto token = builder.GetIdentityToken(subject, kAgentCA);
    EXPECT_TRUE(token.ok()) << token.error().Message();
    // On failure the caller gets an empty string after the recorded error, so the test goes on and
    // fails where it uses the token.
    return token.ok() ? *token : std::string();
  }

  // The document served from now on, signed with the test key.
  void Serve(const json& patch) {
    // The patch replaces top-level keys of the standard document; an empty patch just restores it.
    // Call this before Build, because the token carries the document and signature served at that
    // moment.
    json doc = json::parse(cloudtest::kDocument);
    for (auto& [k, v] : patch.items()) doc[k] = v;
    md_.document = doc.dump(2);
    // Signs the very string that is served. The signature covers exact bytes, so a second
    // rendering with other spacing would not verify.
    md_.signature = cloudtest::SignDocument(md_.document);
  }

  MetadataDouble md_;
  CloudSettings saved_;
  base::Context ctx_ = base::Background();
};

// Each case spoils a valid record and expects the matching message. The first leaves both type and
// name empty and expects the type message, which pins the order of those two checks.
TEST_F(AWSTest, InitChecksInOrder) {
  struct Case {
    std::function<void(AWS&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](AWS& p) { p.Type = ""; p.Name = ""; }, "provisioner type cannot be empty"},
      {[](AWS& p) { p.Name = ""; }, "provisioner name cannot be empty"},
      {[](AWS& p) { p.InstanceAge = Duration(-std::chrono::seconds(1)); },
       "provisioner instanceAge cannot be negative"},
      {[](AWS& p) { p.IIDRoots = "/nonexistent/roots.pem"; }, "error reading /nonexistent/roots.pem"},
      {[](AWS& p) { p.IMDSVersions = {"v1", "v3"}; },
       "v3: not a supported AWS Instance Metadata Service version"},
  };
  // Uses a bare record instead of New, because New itself expects Init to succeed.
  for (const Case& c : cases) {
    AWS p;
    p.Type = "AWS";
    p.Name = "my-aws";
    p.IIDRoots = TestKeys().roots;
    c.edit(p);
    auto err = p.Init(TestConfig());
    ASSERT_TRUE(err) << c.want;
    // Compares the beginning only, since the message for an unreadable roots file goes on with the
    // system's own reason.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    // Configuration errors carry no HTTP status, unlike the 401 of a refused token.
    EXPECT_EQ(Status(err), 0);
  }
  auto p = New();
  // Init has written the default versions into the empty list, in the order they are tried.
  EXPECT_EQ(p->IMDSVersions, (std::vector<std::string>{"v2", "v1"}));
  // The fragment names the provisioner. It is what makes a token for "aws/other" fail the audience
  // check in TokenFaults.
  EXPECT_EQ(p->ctl->Audiences->Sign,
            std::vector<std::string>{"https://ca.example.com/1.0/sign#aws/my-aws"});
}

// Starts from the claims of one good token, spoils one thing per case and signs the result again,
// so each refusal can be traced to a single check.
TEST_F(AWSTest, TokenFaults) {
  std::string good = Build();
  json claims = Payload(good);
  std::string sig = TestKeys().signatureBytes;
  int64_t now = UnixNow();
  // The cases count from this same second, so exp = now - 59 is exactly 59 seconds past when the
  // check runs, however long minting took.
  fixedNow = now;
  SetClockForTesting(&FixedNow);
  // Returns a changed copy of the good claims. A null in the patch removes the claim instead of
  // writing a JSON null, which is how the case without time claims is made.
  auto with = [&](const json& patch) {
    json c = claims;
    for (auto& [k, v] : patch.items()) {
      if (v.is_null())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  json altered = claims;
  std::string doc = cloudtest::kDocument;
  // Swaps the instance id for another of the same 19 characters. The case is signed with the
  // genuine signature bytes, so the HMAC holds and the document's RSA signature has to catch the
  // change.
  doc.replace(doc.find("i-1234567890abcdef0"), 19, "i-0000000000000000f");
  altered["amazon"]["document"] = B64(doc);

  struct Case {
    const char* name;
    std::string key;  // "sig" or "other"
    json claims;
    std::string want;
  };
  // The two expiry cases bracket a leeway of one minute: 59 seconds past is accepted, 61 is not. A
  // start two minutes ahead lies outside it too. With exp, nbf and iat all removed the token
  // passes, so a missing time claim is not read as zero.
  const std::vector<Case> cases = {
      {"HMAC under other bytes", "other", claims, "aws.authorizeToken; error verifying claims"},
      {"document altered after signing", "sig", altered,
       "aws.authorizeToken; invalid aws token signature"},
      {"expired 59 s ago", "sig", with({{"exp", now - 59}}), ""},
      {"expired 61 s ago", "sig", with({{"exp", now - 61}}),
       "aws.authorizeToken; invalid aws token: jwt: validation failed, token is expired (exp)"},
      {"not valid for 2 minutes", "sig", with({{"nbf", now + 120}}),
       "aws.authorizeToken; invalid aws token: jwt: validation failed, token not valid yet (nbf)"},
      {"other issuer", "sig", with({{"iss", "ec2.example.com"}}),
       "aws.authorizeToken; invalid aws token: jwt: validation failed, invalid issuer claim (iss)"},
      {"no time claims", "sig", with({{"exp", nullptr}, {"nbf", nullptr}, {"iat", nullptr}}), ""},
      {"other provisioner's audience", "sig",
       with({{"aud", "https://ca.example.com/1.0/sign#aws/other"}}),
       "aws.authorizeToken; invalid token - invalid audience claim (aud)"},
  };
  // The key "sig" is the document's RSA signature, which is the HMAC key of a proper token;
  // "other" stands for a signer who lacks it.
  json spec = {{"keys", {{{"name", "sig"}, {"kty", "oct"}, {"secret_b64", B64(sig)}},
                         {{"name", "other"}, {"kty", "oct"}, {"secret", "other bytes"}}}},
               {"tokens", json::array()}};
  for (const Case& c : cases)
    spec["tokens"].push_back({{"key", c.key}, {"alg", "HS256"}, {"claims", c.claims}});
  // All tokens are minted in one call and matched to the cases by position, so spec["tokens"] must
  // keep the order of the table.
  json tokens = Mint(spec)["tokens"];

  auto p = New();
  // The untouched token has to pass under the held clock first; otherwise the refusals below would
  // prove nothing about the changes.
  ASSERT_TRUE(p->authorizeToken(good).ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = p->authorizeToken(tokens[i]);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(got.ok()) << cases[i].name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << cases[i].name;
    EXPECT_EQ(got.error().Message().substr(0, cases[i].want.size()), cases[i].want)
        << cases[i].name << ": " << got.error().Message();
    EXPECT_EQ(Status(got.error()), 401) << cases[i].name;
  }
  auto parse = p->authorizeToken("garbage");
  ASSERT_FALSE(parse.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(parse.error().Message().rfind("aws.authorizeToken; error parsing aws token", 0), 0u);
}

// Covers the checks that follow a valid signature: required document fields, the subject rule, the
// account list and the instance's age. The agent builds a token in every case, and the verdict is
// left to authorizeToken.
TEST_F(AWSTest, DocumentAndRecordRestrictions) {
  struct Case {
    const char* name;
    json document;  // patch of the served document
    std::string subject;
    std::function<void(AWS&)> edit;
    std::string want;
  };
  // Measured from the system clock, which this test leaves running. The margin of an hour on
  // either side makes the run time irrelevant.
  std::string twoHoursAgo = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - hours(2)));
  // The same document, two hours old, fails with an InstanceAge of one hour, passes with three,
  // and passes with the field unset, where zero means no limit.
  const std::vector<Case> cases = {
      {"empty account", {{"accountId", ""}}, "web-1", nullptr,
       "aws.authorizeToken; aws identity document accountId cannot be empty"},
      {"empty region", {{"region", ""}}, "web-1", nullptr,
       "aws.authorizeToken; aws identity document region cannot be empty"},
      {"private DNS name as subject", json::object(), kDNSName,
       [](AWS& p) { p.DisableCustomSANs = true; }, ""},
      {"private IP as subject", json::object(), "10.0.0.12",
       [](AWS& p) { p.DisableCustomSANs = true; }, ""},
      {"public name as subject", json::object(), "web.example.com",
       [](AWS& p) { p.DisableCustomSANs = true; },
       "aws.authorizeToken; invalid token - invalid subject claim (sub)"},
      {"any subject with custom names", json::object(), "web.example.com", nullptr, ""},
      {"listed account", json::object(), "web-1",
       [](AWS& p) { p.Accounts = {"123456789012"}; }, ""},
      {"other account", json::object(), "web-1", [](AWS& p) { p.Accounts = {"999999999999"}; },
       "aws.authorizeToken; invalid aws identity document - accountId is not valid"},
      {"two hours old, one hour allowed", {{"pendingTime", twoHoursAgo}}, "web-1",
       [](AWS& p) { p.InstanceAge = Duration(hours(1)); },
       "aws.authorizeToken; aws identity document pendingTime is too old"},
      {"two hours old, three hours allowed", {{"pendingTime", twoHoursAgo}}, "web-1",
       [](AWS& p) { p.InstanceAge = Duration(hours(3)); }, ""},
      {"two hours old, no limit", {{"pendingTime", twoHoursAgo}}, "web-1", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The order matters: first the document, then the token that embeds it, then the record that
    // judges it.
    Serve(c.document);
    std::string token = Build(c.subject);
    auto p = New(c.edit);
    auto got = p->authorizeToken(token);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Two tokens from one instance differ as text but share an id under trust on first use, so a
// caller that remembers ids can refuse the second.
TEST_F(AWSTest, TokenIDs) {
  std::string a = Build("one"), b = Build("two");
  ASSERT_NE(a, b);
  auto tofu = New();
  auto ida = tofu->GetTokenID(a), idb = tofu->GetTokenID(b);
  ASSERT_TRUE(ida.ok() && idb.ok());
  EXPECT_EQ(*ida, *idb);
  EXPECT_EQ(*ida, Payload(a)["jti"]);
  // Sixty-four characters is a 32-byte digest written in hex.
  EXPECT_EQ(ida->size(), 64u);

  // Now the id covers the whole token, so each new token of the same instance gets its own.
  auto reuse = New([](AWS& p) { p.DisableTrustOnFirstUse = true; });
  auto ra = reuse->GetTokenID(a), rb = reuse->GetTokenID(b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_NE(*ra, *rb);
  EXPECT_NE(*ra, *ida);

  EXPECT_FALSE(tofu->GetTokenID("garbage").ok());
}


// Pins the number and order of the options when custom names are allowed. A new option in the
// builder shifts the indexes here and in the next test.
TEST_F(AWSTest, SignOptions) {
  auto p = New();
  auto opts = p->AuthorizeSign(ctx_, Build("web-1"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  const auto& o = *opts;
  ASSERT_EQ(o.size(), 9u);
  // The record itself is one of the options. The cast picks its SignOption base, so both sides
  // compare the same base pointer.
  EXPECT_EQ(o[0].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(As<CertificateOptions>(o[1]));
  auto* ext = As<provisionerExtensionOption>(o[2]);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Type, Type::AWS);
  // The extension identifies the credential by account number and carries the instance id as a key
  // and value pair.
  EXPECT_EQ(ext->CredentialID, "123456789012");
  EXPECT_EQ(ext->KeyValuePairs, (std::vector<std::string>{"InstanceID", "i-1234567890abcdef0"}));
  EXPECT_TRUE(As<profileDefaultDuration>(o[3]));
  EXPECT_TRUE(As<defaultPublicKeyValidator>(o[4]));
  auto* cn = As<commonNameValidator>(o[5]);
  ASSERT_TRUE(cn);
  // The name comes from the token's subject and not from the document.
  EXPECT_EQ(cn->name, "web-1");
  EXPECT_TRUE(As<validityValidator>(o[6]));
  EXPECT_TRUE(As<x509NamePolicyValidator>(o[7]));
  EXPECT_EQ(As<WebhookController>(o[8])->certType, kWebhookX509);

  // The request's names go into the certificate.
  x509::CertificateRequest cr;
  cr.Subject.CommonName = "web-1";
  cr.DNSNames = {"anything.example.com"};
  json cert = Render(o[1], cr);
  EXPECT_EQ(cert["dnsNames"], json::array({"anything.example.com"})) << cert.dump();
  // The common name must be empty or the subject.
  x509::CertificateRequest other;
  other.Subject.CommonName = "web-2";
  // Valid returns an error, so true here means that "web-2" was refused.
  EXPECT_TRUE(cn->Valid(other));
}

TEST_F(AWSTest, SignOptionsWithoutCustomNames) {
  auto p = New([](AWS& a) { a.DisableCustomSANs = true; });
  auto opts = p->AuthorizeSign(ctx_, Build(kDNSName));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  const auto& o = *opts;
  // Four validators for names go in front of the usual nine, so the record moves from index 0 to 4
  // and the template from 1 to 5.
  ASSERT_EQ(o.size(), 13u);
  auto* dns = As<dnsNamesSubsetValidator>(o[0]);
  ASSERT_TRUE(dns);
  EXPECT_TRUE(As<ipAddressesValidator>(o[1]));
  auto* email = As<emailAddressesValidator>(o[2]);
  ASSERT_TRUE(email);
  EXPECT_TRUE(As<urisValidator>(o[3]));
  EXPECT_EQ(o[4].get(), static_cast<SignOption*>(p.get()));

  x509::CertificateRequest ok;
  ok.DNSNames = {kDNSName};
  EXPECT_FALSE(dns->Valid(ok));
  x509::CertificateRequest extra;
  // One permitted name does not excuse the other: each requested name has to be in the allowed
  // set.
  extra.DNSNames = {kDNSName, "evil.example.com"};
  auto err = dns->Valid(extra);
  ASSERT_TRUE(err);
  // A forbidden name gives 403, whereas a bad token gives 401.
  EXPECT_EQ(Status(err), 403);
  x509::CertificateRequest mail;
  mail.EmailAddresses = {"root@example.com"};
  EXPECT_TRUE(email->Valid(mail));

  // The names come from the document and not from the request: the request asks just for the DNS
  // name, yet the certificate gets the private address as well.
  json cert = Render(o[5], ok);
  ASSERT_EQ(cert["sans"].size(), 2u) << cert.dump();
  EXPECT_EQ(cert["sans"][0]["value"], kDNSName);
  EXPECT_EQ(cert["sans"][1]["value"], "10.0.0.12");
}


// Runs through three records: SSH disabled, custom principals allowed, and principals fixed by the
// document.
TEST_F(AWSTest, SSHSign) {
  // Disabled: refused before the token is read.
  auto off = New(nullptr, TestConfig(false));
  auto refused = off->AuthorizeSSHSign(ctx_, "not even a token");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "aws.AuthorizeSSHSign; ssh ca is disabled for aws provisioner 'my-aws'");
  EXPECT_EQ(Status(refused.error()), 401);

  std::string token = Build();
  auto p = New();
  auto opts = p->AuthorizeSSHSign(ctx_, token);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 10u);
  // With custom names allowed the record supplies no default principals, so the first option
  // refuses a request that names none.
  auto* require = As<sshCertOptionsRequireValidator>((*opts)[0]);
  ASSERT_TRUE(require);
  auto err = require->Valid(SignSSHOptions{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ssh certificate principals cannot be empty");
  EXPECT_TRUE(As<SSHCertificateOptions>((*opts)[1]));
  EXPECT_EQ((*opts)[2].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(As<sshCertOptionsValidator>((*opts)[3]));
  EXPECT_EQ(As<WebhookController>((*opts)[9])->certType, kWebhookSSH);
  sshutil::CertificateRequest named;
  named.principals = {"db.internal"};
  json cert = RenderSSH((*opts)[1], named);
  EXPECT_EQ(cert["type"], "host");
  // The key id is the instance id, not the token's subject, which is "web-1" here.
  EXPECT_EQ(cert["keyId"], "i-1234567890abcdef0");
  EXPECT_EQ(cert["principals"], json::array({"db.internal"}));
  EXPECT_TRUE(cert["extensions"].is_null());

  auto strict = New([](AWS& a) { a.DisableCustomSANs = true; });
  auto sopts = strict->AuthorizeSSHSign(ctx_, Build(kDNSName));
  ASSERT_TRUE(sopts.ok()) << sopts.error().Message();
  // The validator that demands principals is gone, so every later option sits one place earlier
  // than above.
  ASSERT_EQ(sopts->size(), 9u);
  json def = RenderSSH((*sopts)[0], {});
  // An empty request falls back to the document's principals, address first and name second, the
  // reverse of the X.509 order.
  EXPECT_EQ(def["principals"], json::array({"10.0.0.12", kDNSName})) << def.dump();
  auto* check = As<sshCertOptionsValidator>((*sopts)[2]);
  ASSERT_TRUE(check);
  SignSSHOptions wants;
  wants.CertType = "host";
  wants.Principals = {"other.example.com"};
  EXPECT_TRUE(check->Valid(wants));
  wants.Principals = {kDNSName};
  // Asking for one of the two permitted principals is enough; the request need not list both.
  EXPECT_FALSE(check->Valid(wants));
}

}  // namespace
}  // namespace aws_test
}  // namespace klev::provisioner
