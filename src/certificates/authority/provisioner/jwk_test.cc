// The JWK kind against tokens minted by PyJWT (python3-jwt over
// python3-cryptography), so verification meets a foreign encoder.
#include "certificates/authority/provisioner/jwk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "certificates/authority/provisioner/claims_testing.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/x509/testing.h"
#include "internal/testenv/paths.h"

namespace klev::provisioner {
namespace jwk_test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;
using nlohmann::json;

// Four distinct endpoints, so that a token minted for one operation can be shown to fail at
// another.
constexpr const char* kSign = "https://ca.example.com/1.0/sign";
constexpr const char* kRevoke = "https://ca.example.com/1.0/revoke";
constexpr const char* kSSHSign = "https://ca.example.com/1.0/ssh/sign";
constexpr const char* kSSHRevoke = "https://ca.example.com/1.0/ssh/revoke";
// The order matters only to the request; keys come back by algorithm name. The same list drives
// the minting script and the per-algorithm test, so a new entry is covered by both once the script
// can sign with it.
const std::vector<std::string> kAlgs = {"RS256", "PS256", "ES256", "ES384", "EdDSA"};

Claims Global(bool sshCA = true) { return TestGlobalClaims(sshCA); }

// Sign accepts two audiences, the plain address and the one ending in "#jwk/p1". The text expected
// for the otherAud token in TokenChecks lists both in this order, so changing them here means
// changing it there.
Config TestConfig(bool sshCA = true) {
  Config c;
  c.Claims = Global(sshCA);
  c.Audiences.Sign = {kSign, std::string(kSign) + "#jwk/p1"};
  c.Audiences.Revoke = {kRevoke};
  c.Audiences.SSHSign = {kSSHSign};
  c.Audiences.SSHRevoke = {kSSHRevoke};
  return c;
}

int64_t NowUnix(int64_t offset = 0) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset;
}

// Claims that NewJWK's provisioner accepts: the issuer equals its name "p1", and the token runs
// for 300 seconds from this call. The suite mints its tokens once, before the first test, so this
// period has to cover the whole run. The "jti" is what TokenIDWithoutVerification expects.
json BaseClaims(const std::string& aud = kSign) {
  return {{"iss", "p1"}, {"sub", "host.example.com"}, {"aud", aud},       {"jti", "token-1"},
          {"iat", NowUnix()}, {"nbf", NowUnix()},  {"exp", NowUnix(300)}};
}

// Patches top-level members only: a null removes the member, and another value replaces it whole,
// nested objects included. The claims are taken by value, so the caller's copy stays as it was.
json With(json claims, const json& patch) {
  for (auto& [k, v] : patch.items()) {
    if (v.is_null())
      claims.erase(k);
    else
      claims[k] = v;
  }
  return claims;
}

// Runs the minting script over the requests; returns the public keys by
// algorithm and the tokens in request order.
struct Minted {
  json keys;
  std::vector<std::string> tokens;
};
// The request goes to the script on standard input from a file in a temporary directory.
Minted Mint(const json& tokens) {
  x509::testing::TempDir dir;
  json req = {{"algs", kAlgs}, {"tokens", tokens}};
  auto in = dir.Write("req.json", req.dump());
  auto r = x509::testing::RunCommand((std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/certificates/authority/provisioner/testdata/mint_jwt.py < ") +
                                     in.string());
  EXPECT_EQ(r.status, 0) << r.output;
  // With exceptions off, output that is not JSON parses to a discarded value. That is no object,
  // so the result is an empty Minted beside the failure recorded above, and a later Token() call
  // throws.
  json out = json::parse(r.output, nullptr, false);
  Minted m;
  if (!out.is_object()) return m;
  m.keys = out["keys"];
  for (const auto& t : out["tokens"]) m.tokens.push_back(t.get<std::string>());
  return m;
}

// Builds a provisioner that has been through Init, as the authorising operations need its
// controller. Claims given here are the provisioner's own and are laid over the global ones in
// config.
std::shared_ptr<JWK> NewJWK(const json& key, Config config = TestConfig(),
                            std::optional<Claims> claims = std::nullopt) {
  // Held by a shared_ptr because selfOption can share ownership only of a record that already has
  // a shared owner.
  auto p = std::make_shared<JWK>();
  p->Type = "JWK";
  p->Name = "p1";
  auto k = jose::JSONWebKey::FromJSON(key);
  EXPECT_TRUE(k.ok()) << k.error().Message();
  // EXPECT_TRUE does not stop the function, so a key that failed to parse must not be
  // dereferenced; Init then reports the empty key as well.
  if (k.ok()) p->Key = *k;
  p->Claims = std::move(claims);
  auto err = p->Init(config);
  EXPECT_FALSE(err) << err.Message();
  return p;
}

// Finds the errs::Error in the chain of wrapped errors. 0 means there is none, so a plain error
// and success look the same here.
int Status(const base::Error& err) {
  const auto* e = base::As<errs::Error>(err);
  return e ? e->StatusCode() : 0;
}

template <class T>
bool Is(const SignOptionPtr& o) {
  return dynamic_cast<const T*>(o.get()) != nullptr;
}

// Each row fills in one more field than the row before, so the expected message moves from type to
// name to key and pins the order of the checks.
TEST(JWKInit, ChecksTheRecordInOrder) {
  struct Case {
    std::string type, name;
    bool key;
    std::string want;
  } cases[] = {
      {"", "", false, "provisioner type cannot be empty"},
      {"JWK", "", false, "provisioner name cannot be empty"},
      {"JWK", "p1", false, "provisioner key cannot be empty"},
  };
  for (const auto& c : cases) {
    JWK p;
    p.Type = c.type;
    p.Name = c.name;
    auto err = p.Init(TestConfig());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Status(err), 0) << "Init errors are plain";
  }
  // The controller's own checks come through: a bad provisioner claim.
  Minted m = Mint(json::array());
  // Asking for no tokens still returns the public keys, which depend on the algorithm list alone.
  JWK p;
  p.Type = "JWK";
  p.Name = "p1";
  p.Key = *jose::JSONWebKey::FromJSON(m.keys["ES256"]);
  Claims bad;
  // The three record checks now pass, which leaves the claims: a minimum of 48 hours against a
  // maximum that is 24 hours under the same global claims, as SignOptionsInOrder reads it. An
  // Error tests true when it holds a failure.
  bad.MinTLSDur = Duration(hours(48));
  p.Claims = bad;
  EXPECT_TRUE(p.Init(TestConfig()));
}

class JWKTest : public ::testing::Test {
 protected:
  // Collects the requests first and mints them in one run of the script, since starting Python for
  // each token would be slow. The times are fixed as the claims are built, so cases close to the
  // leeway depend on how soon their test runs.
  static void SetUpTestSuite() {
    json reqs = json::array();
    auto add = [&](const std::string& name, json claims, std::string alg = "ES256",
                   bool forge = false) {
      // Taken before the push, the size is the position the request is about to get, and Mint
      // returns tokens in request order. With five algorithms "alg-RS256" is 0 and "ok" is 5.
      index_[name] = reqs.size();
      reqs.push_back({{"alg", alg}, {"claims", claims}, {"forge", forge}});
    };
    for (const auto& alg : kAlgs) add("alg-" + alg, BaseClaims(), alg);
    add("ok", BaseClaims());
    // Expired 30 seconds ago, inside the 60 seconds of leeway, so it is accepted for about 30
    // seconds after minting. "iat" and "nbf" move back to 400 seconds ago to stay before "exp",
    // leaving the expiry as the only doubtful claim.
    add("expired30", With(BaseClaims(), {{"exp", NowUnix(-30)}, {"iat", NowUnix(-400)}, {"nbf", NowUnix(-400)}}));
    // One second past the leeway, and time only moves it further out.
    add("expired61", With(BaseClaims(), {{"exp", NowUnix(-61)}, {"iat", NowUnix(-400)}, {"nbf", NowUnix(-400)}}));
    // Not valid for another 120 seconds. The leeway covers 60 of them, so the token is refused
    // unless the test runs more than a minute after minting.
    add("future", With(BaseClaims(), {{"nbf", NowUnix(120)}}));
    add("issuer", With(BaseClaims(), {{"iss", "p2"}}));
    // The sign address with the default HTTPS port written out; TokenChecks expects it to match
    // the address without a port.
    add("port", BaseClaims("https://ca.example.com:443/1.0/sign"));
    add("otherAud", BaseClaims("https://other.example.com/1.0/sign"));
    // One matching entry in the list is enough, here the second of the two accepted sign
    // audiences.
    add("listAud", With(BaseClaims(), {{"aud", {"https://x.example.com", std::string(kSign) + "#jwk/p1"}}}));
    add("noSubject", With(BaseClaims(), {{"sub", ""}}));
    // Well-formed, with good claims, but its signature must not verify. TokenChecks expects a
    // refusal, while TokenIDWithoutVerification still reads its "jti".
    add("forged", BaseClaims(), "ES256", true);
    add("sans", With(BaseClaims(), {{"sans", {"a.example.com", "10.0.0.1"}},
                                   {"cnf", {{"x5rt#S256", "fingerprint"}}}}));
    // A bare string where ReadSANs wants a list; it is refused, not taken as a list of one.
    add("badSans", With(BaseClaims(), {{"sans", "a.example.com"}}));
    add("ra", With(BaseClaims(), {{"klev", {{"ra", {{"authorityId", "ra-1"}, {"endpointId", "ep"}}}}}}));
    add("revoke", BaseClaims(kRevoke));
    add("sshRevoke", BaseClaims(kSSHRevoke));
    // The right audience but no "klev" claim, so only the missing SSH options can cause the
    // refusal.
    add("sshNoOptions", BaseClaims(kSSHSign));
    add("sshUser", With(BaseClaims(kSSHSign), {{"klev", {{"ssh", {{"certType", "user"}}}}}}));
    // The capitals check that sshCertTypeOf ignores letter case. The key id and principals differ
    // from the subject, so a wrong fallback to the subject would show.
    add("sshHost", With(BaseClaims(kSSHSign),
                        {{"klev", {{"ssh", {{"certType", "HOST"}, {"keyID", "k-1"},
                                            {"principals", {"h1.example.com"}}}}}}}));
    add("sshBadType", With(BaseClaims(kSSHSign), {{"klev", {{"ssh", {{"certType", "robot"}}}}}}));
    // One absolute and one relative bound, to cover both forms a token may carry.
    add("sshValidity", With(BaseClaims(kSSHSign),
                            {{"klev", {{"ssh", {{"validAfter", "2030-01-01T00:00:00Z"},
                                                {"validBefore", "2h"}}}}}}));
    // One second before the epoch, the closest whole second that unixSeconds refuses.
    add("sshBeforeEpoch", With(BaseClaims(kSSHSign),
                               {{"klev", {{"ssh", {{"validAfter", "1969-12-31T23:59:59Z"}}}}}}));
    minted_ = new Minted(Mint(reqs));
  }
  static void TearDownTestSuite() {
    delete minted_;
    minted_ = nullptr;
  }
  // Both lookups use at(), so a misspelt name throws instead of quietly adding an entry that
  // points at token 0.
  static const std::string& Token(const std::string& name) { return minted_->tokens.at(index_.at(name)); }
  // The default is the algorithm add() signs with, so NewJWK(Key()) fits the tokens requested
  // without one.
  static const json& Key(const std::string& alg = "ES256") { return minted_->keys[alg]; }

  base::Context ctx_ = base::Background();
  static inline Minted* minted_ = nullptr;
  static inline std::map<std::string, size_t> index_;
};

TEST_F(JWKTest, EveryAlgorithmOfAForeignSigner) {
  for (const auto& alg : kAlgs) {
    auto p = NewJWK(Key(alg));
    auto opts = p->AuthorizeSign(ctx_, Token("alg-" + alg));
    EXPECT_TRUE(opts.ok()) << alg << ": " << opts.error().Message();
    // A key of another algorithm does not verify it.
    auto other = NewJWK(Key(alg == "ES256" ? "ES384" : "ES256"));
    // Every algorithm but ES256 is tried against the ES256 key, and ES256 against the ES384 key,
    // so the key is always a wrong one.
    EXPECT_FALSE(other->AuthorizeSign(ctx_, Token("alg-" + alg)).ok()) << alg;
  }
}

// One provisioner meets tokens that differ from "ok" in one respect each, so the message tells
// which check stopped them. Signature failures and badly typed claims both end in "error parsing
// jwk claims", while time and issuer failures end in "invalid jwk claims".
TEST_F(JWKTest, TokenChecks) {
  auto p = NewJWK(Key());
  struct Case {
    std::string token;
    std::string want;  // empty: accepted
  } cases[] = {
      {"ok", ""},
      {"expired30", ""},
      {"expired61", "jwk.authorizeToken; invalid jwk claims"},
      {"future", "jwk.authorizeToken; invalid jwk claims"},
      {"issuer", "jwk.authorizeToken; invalid jwk claims"},
      {"port", ""},
      {"listAud", ""},
      {"otherAud",
       "jwk.authorizeToken; invalid jwk token audience claim (aud); want [https://ca.example.com/1.0/sign "
       "https://ca.example.com/1.0/sign#jwk/p1], but got [https://other.example.com/1.0/sign]"},
      {"noSubject", "jwk.authorizeToken; jwk token subject cannot be empty"},
      {"forged", "jwk.authorizeToken; error parsing jwk claims"},
      {"badSans", "jwk.authorizeToken; error parsing jwk claims"},
  };
  for (const auto& c : cases) {
    auto opts = p->AuthorizeSign(ctx_, Token(c.token));
    if (c.want.empty()) {
      EXPECT_TRUE(opts.ok()) << c.token << ": " << opts.error().Message();
      continue;
    }
    ASSERT_FALSE(opts.ok()) << c.token;
    // The message carries the name of the public operation as well as the text from
    // authorizeToken, hence two substring checks instead of an exact match.
    EXPECT_THAT(opts.error().Message(), HasSubstr("jwk.AuthorizeSign")) << c.token;
    EXPECT_THAT(opts.error().Message(), HasSubstr(c.want)) << c.token;
    EXPECT_EQ(Status(opts.error()), 401) << c.token;
    // The client sees only the default unauthorised text; the precise reason stays in Message().
    EXPECT_EQ(base::As<errs::Error>(opts.error())->PublicMessage(), errs::kUnauthorizedDefaultMsg);
  }
  // A compact JWS has three parts separated by dots and this text has two, so it fails as a token,
  // before there are any claims to read.
  auto garbage = p->AuthorizeSign(ctx_, "not.a-token");
  EXPECT_THAT(garbage.error().Message(), HasSubstr("jwk.authorizeToken; error parsing jwk token"));
  EXPECT_EQ(Status(garbage.error()), 401);
}

// An Error tests false on success, so EXPECT_FALSE means the token was accepted. The refused
// tokens are good ones for another operation, which leaves the audience as the only reason.
TEST_F(JWKTest, RevokeChecksItsOwnAudience) {
  auto p = NewJWK(Key());
  EXPECT_FALSE(p->AuthorizeRevoke(ctx_, Token("revoke")));
  auto err = p->AuthorizeRevoke(ctx_, Token("ok"));
  EXPECT_THAT(err.Message(), HasSubstr("jwk.AuthorizeRevoke"));
  EXPECT_THAT(err.Message(), HasSubstr("invalid jwk token audience claim (aud)"));
  EXPECT_EQ(Status(err), 401);
  EXPECT_FALSE(p->AuthorizeSSHRevoke(ctx_, Token("sshRevoke")));
  err = p->AuthorizeSSHRevoke(ctx_, Token("revoke"));
  EXPECT_THAT(err.Message(), HasSubstr("jwk.AuthorizeSSHRevoke"));
  EXPECT_EQ(Status(err), 401);
}

TEST_F(JWKTest, SignOptionsInOrder) {
  auto p = NewJWK(Key());
  auto opts = p->AuthorizeSign(ctx_, Token("ok"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(opts->size(), 11u);
  const auto& o = *opts;
  // The cast brings the record's address to the SignOption base, the type the option holds, so
  // that the pointers can be compared.
  EXPECT_EQ(o[0].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(Is<CertificateOptions>(o[1]));
  auto* ext = dynamic_cast<const provisionerExtensionOption*>(o[2].get());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Name, "p1");
  // The key id the script gave this key; it ties the certificate's extension to the key that
  // signed the token.
  EXPECT_EQ(ext->CredentialID, "kid-ES256");
  EXPECT_FALSE(ext->Disabled);
  auto* dur = dynamic_cast<const profileDefaultDuration*>(o[3].get());
  ASSERT_TRUE(dur);
  EXPECT_EQ(dur->d, hours(24));
  auto* fp = dynamic_cast<const csrFingerprintValidator*>(o[4].get());
  ASSERT_TRUE(fp);
  // A token without "cnf" still gets the validator, with an empty fingerprint, so the later
  // positions do not shift.
  EXPECT_EQ(fp->fingerprint, "");
  // Without "sans" the subject is the only name.
  auto* cn = dynamic_cast<const commonNameSliceValidator*>(o[5].get());
  ASSERT_TRUE(cn);
  // The list is the subject followed by the SANs, and the SANs have fallen back to the subject, so
  // the name appears twice. The "sans" token below gives the subject and its two names, three in
  // all.
  EXPECT_EQ(cn->names, (std::vector<std::string>{"host.example.com", "host.example.com"}));
  EXPECT_TRUE(Is<defaultPublicKeyValidator>(o[6]));
  auto* sans = dynamic_cast<const defaultSANsValidator*>(o[7].get());
  ASSERT_TRUE(sans);
  EXPECT_EQ(sans->sans, std::vector<std::string>{"host.example.com"});
  auto* validity = dynamic_cast<const validityValidator*>(o[8].get());
  ASSERT_TRUE(validity);
  EXPECT_EQ(validity->min, minutes(5));
  EXPECT_EQ(validity->max, hours(24));
  EXPECT_TRUE(Is<x509NamePolicyValidator>(o[9]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[10].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookX509);
  EXPECT_TRUE(hooks->options.empty());
  // The webhooks see the data the template renders.
  ASSERT_TRUE(hooks->TemplateData);
  EXPECT_EQ(hooks->TemplateData->Get("Subject").AsRecord().TypeName(), "x509util.Subject");

  // Names and the request fingerprint come from the token.
  opts = p->AuthorizeSign(ctx_, Token("sans"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  EXPECT_EQ(dynamic_cast<const csrFingerprintValidator*>((*opts)[4].get())->fingerprint,
            "fingerprint");
  EXPECT_EQ(dynamic_cast<const commonNameSliceValidator*>((*opts)[5].get())->names,
            (std::vector<std::string>{"host.example.com", "a.example.com", "10.0.0.1"}));

  // A registration authority's token puts the wrapped provisioner first.
  opts = p->AuthorizeSign(ctx_, Token("ra"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  auto* ra = dynamic_cast<const raProvisioner*>((*opts)[0].get());
  ASSERT_TRUE(ra);
  // Wrapped() gives the provisioner itself, so the registration authority's details are added
  // around it without a copy.
  EXPECT_EQ(ra->Wrapped().get(), static_cast<Interface*>(p.get()));
  EXPECT_EQ(ra->RAInfo().AuthorityID, "ra-1");
  EXPECT_EQ(ra->RAInfo().EndpointID, "ep");
}

TEST_F(JWKTest, ExtensionDisabledByClaim) {
  Claims own;
  own.DisableKestrilonExtensions = true;
  auto p = NewJWK(Key(), TestConfig(), own);
  auto opts = p->AuthorizeSign(ctx_, Token("ok"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // The claim does not drop the option: it stays at index 2 and is marked disabled, so the
  // positions hold.
  EXPECT_TRUE(dynamic_cast<const provisionerExtensionOption*>((*opts)[2].get())->Disabled);
}

// The SSH template rendered for a request, as JSON.
json RenderSSH(const SignOptionPtr& opt) {
  auto* t = dynamic_cast<const SSHCertificateOptions*>(opt.get());
  // Another kind of option gives JSON null, and a failing step gives its error text as a JSON
  // string, so both show up in the comparisons.
  if (!t) return nullptr;
  SignSSHOptions so;
  sshutil::Options out;
  // The steps run in order on the same output. The empty SignSSHOptions bring no template of the
  // user's, and the rendered text ends in cert_buffer.
  for (const auto& fn : t->Options(so)) {
    auto err = fn(sshutil::CertificateRequest{}, out);
    if (err) return err.Message();
  }
  return json::parse(out.cert_buffer, nullptr, false);
}

TEST_F(JWKTest, SSHSign) {
  auto p = NewJWK(Key());
  // User: key id and principal default to the subject; the five extensions.
  auto opts = p->AuthorizeSSHSign(ctx_, Token("sshUser"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // Nine options without validity bounds; a token with both bounds has eleven, the two modifiers
  // standing right after the template.
  ASSERT_EQ(opts->size(), 9u);
  const auto& o = *opts;
  auto* want = dynamic_cast<const sshCertOptionsValidator*>(o[0].get());
  ASSERT_TRUE(want);
  EXPECT_EQ(want->want.CertType, "user");
  json user = RenderSSH(o[1]);
  EXPECT_EQ(user["type"], "user") << user.dump();
  EXPECT_EQ(user["keyId"], "host.example.com");
  EXPECT_EQ(user["principals"], json::array({"host.example.com"}));
  EXPECT_EQ(user["extensions"],
            json({{"permit-X11-forwarding", ""}, {"permit-agent-forwarding", ""},
                  {"permit-port-forwarding", ""}, {"permit-pty", ""}, {"permit-user-rc", ""}}));
  EXPECT_EQ(o[2].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(Is<sshDefaultDuration>(o[3]));
  EXPECT_TRUE(Is<sshDefaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(Is<sshCertValidityValidator>(o[5]));
  EXPECT_TRUE(Is<sshCertDefaultValidator>(o[6]));
  EXPECT_TRUE(Is<sshNamePolicyValidator>(o[7]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[8].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookSSH);
  ASSERT_TRUE(hooks->TemplateData);
  EXPECT_EQ(hooks->TemplateData->Get("KeyID").AsString(), "host.example.com");

  // Host, in capitals: no extensions, the token's key id and principals.
  opts = p->AuthorizeSSHSign(ctx_, Token("sshHost"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  json host = RenderSSH((*opts)[1]);
  EXPECT_EQ(host["type"], "host") << host.dump();
  EXPECT_EQ(host["keyId"], "k-1");
  EXPECT_EQ(host["principals"], json::array({"h1.example.com"}));
  // A template may leave the member out or write it empty, and both mean no extensions.
  EXPECT_TRUE(host["extensions"].is_null() || host["extensions"].empty()) << host.dump();

  // Validity bounds from the token become modifiers after the template.
  opts = p->AuthorizeSSHSign(ctx_, Token("sshValidity"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 11u);
  auto* after = dynamic_cast<const sshCertValidAfterModifier*>((*opts)[2].get());
  auto* before = dynamic_cast<const sshCertValidBeforeModifier*>((*opts)[3].get());
  ASSERT_TRUE(after && before);
  // 2030-01-01T00:00:00Z is 21915 days after the epoch, and 21915 times 86400 is 1893456000.
  EXPECT_EQ(after->value, 1893456000u);
  // "2h" counts from the clock at signing, which this test can only approximate: 7200 seconds from
  // now, with 5 seconds of tolerance.
  EXPECT_NEAR(static_cast<double>(before->value), static_cast<double>(NowUnix(7200)), 5);
  // The two modifiers push the provisioner from index 2 to index 4.
  EXPECT_EQ((*opts)[4].get(), static_cast<SignOption*>(p.get()));
}

// A token unfit for the operation is a 401; one that is genuine but asks for something impossible
// is a 400.
TEST_F(JWKTest, SSHSignRefusals) {
  auto p = NewJWK(Key());
  auto err = p->AuthorizeSSHSign(ctx_, Token("sshNoOptions")).error();
  EXPECT_THAT(err.Message(), HasSubstr("jwk.AuthorizeSSHSign; jwk token must be an SSH provisioning token"));
  EXPECT_EQ(Status(err), 401);

  err = p->AuthorizeSSHSign(ctx_, Token("sshBadType")).error();
  EXPECT_EQ(Status(err), 400);
  // Unlike the 401 cases, a 400 names the cause to the client, with the type spelt as the token
  // had it.
  EXPECT_EQ(base::As<errs::Error>(err)->PublicMessage(),
            "The request could not be completed: unknown certificate type 'robot'.");

  err = p->AuthorizeSSHSign(ctx_, Token("sshBeforeEpoch")).error();
  EXPECT_EQ(Status(err), 400);
  EXPECT_THAT(err.Message(), HasSubstr("ssh certificate validity cannot be before the Unix epoch"));

  // A sign token is not an SSH sign token.
  err = p->AuthorizeSSHSign(ctx_, Token("ok")).error();
  EXPECT_THAT(err.Message(), HasSubstr("jwk.AuthorizeSSHSign"));
  EXPECT_THAT(err.Message(), HasSubstr("invalid jwk token audience claim"));
  EXPECT_EQ(Status(err), 401);

  // With the SSH CA off the token is not even parsed.
  auto off = NewJWK(Key(), TestConfig(false));
  err = off->AuthorizeSSHSign(ctx_, "not a token").error();
  // Compared in full: had the text been parsed first, the message would speak of a token error
  // instead.
  EXPECT_EQ(err.Message(), "jwk.AuthorizeSSHSign; sshCA is disabled for jwk provisioner 'p1'");
  EXPECT_EQ(Status(err), 401);
}

TEST_F(JWKTest, TokenIDWithoutVerification) {
  auto p = NewJWK(Key());
  // The forged token shows that the signature plays no part, so the id must not be taken as proof
  // of anything.
  auto id = p->GetTokenID(Token("forged"));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "token-1");
  auto bad = p->GetTokenID("garbage");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("error parsing token"));
}

TEST_F(JWKTest, RenewThroughTheControllerAndUnsupportedSSH) {
  Claims own;
  own.DisableRenewal = true;
  auto p = NewJWK(Key(), TestConfig(), own);
  auto err = p->AuthorizeRenew(ctx_, x509::Certificate{});
  // The whole message is compared: the controller's text comes through without a "jwk." prefix.
  EXPECT_EQ(err.Message(), "renew is disabled for provisioner 'p1'");
  EXPECT_EQ(Status(err), 401);
  // JWK does not override the SSH renew and rekey operations, so the answer is the base class's,
  // with its "provisioner." prefix, even for a good token.
  EXPECT_EQ(p->AuthorizeSSHRenew(ctx_, Token("ok")).error().Message(),
            "provisioner.AuthorizeSSHRenew not implemented");
  EXPECT_EQ(p->AuthorizeSSHRekey(ctx_, Token("ok")).error().Message(),
            "provisioner.AuthorizeSSHRekey not implemented");
}

}  // namespace
}  // namespace jwk_test
}  // namespace klev::provisioner
