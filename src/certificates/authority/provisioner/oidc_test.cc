// The OIDC kind against a local identity provider: configuration document
// and key set served on 127.0.0.1, ID tokens minted by PyJWT with keys of
// python3-cryptography.
#include "certificates/authority/provisioner/oidc.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/idp_testing.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {
namespace oidc_test {
namespace {

using idptest::IdentityProvider;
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




// Claims of a token for the client "client-1" of the provider.
json Claims(const std::string& iss, const json& patch = json::object()) {
  // All three times derive from one reading of the clock; the token lasts five minutes, enough for
  // a test to mint and check it.
  int64_t now = UnixNow();
  json c = {{"iss", iss},       {"sub", "1234"},          {"aud", "client-1"},
            {"iat", now},       {"nbf", now},             {"exp", now + 300},
            {"nonce", "n-1"},   {"email", "Jane.Doe@Example.COM"}, {"email_verified", true}};
  // A null in the patch removes the claim, and another value sets it: {"email", nullptr} gives a
  // token without an e-mail, while {"sub", ""} keeps the claim with an empty string.
  for (auto& [k, v] : patch.items()) {
    if (v.is_null())
      c.erase(k);
    else
      c[k] = v;
  }
  return c;
}

class OIDCTest : public ::testing::Test {
 protected:
  // The issuer differs from the address the provider is served on, so "iss" has to be compared
  // with the configuration document and not with the endpoint. The trailing slash is part of the
  // value.
  void SetUp() override { idp.issuer = "https://idp.example.com/"; }

  // Keys a and b share the id "k1"; c is "k2".
  json MintTokens(const std::vector<std::pair<std::string, json>>& tokens) {
    json spec = {{"keys", {{{"name", "a"}, {"kid", "k1"}, {"kty", "RSA"}},
                           {{"name", "b"}, {"kid", "k1"}, {"kty", "EC"}},
                           {{"name", "c"}, {"kid", "k2"}, {"kty", "RSA"}},
                           {{"name", "x"}, {"kid", "k3"}, {"kty", "RSA"}}}},
                 {"tokens", json::array()}};
    for (const auto& [key, claims] : tokens) {
      // "stray" is signed with x but carries the id "k1", so the lookup finds a and b and neither
      // verifies it. The other names use their own key's id; only b signs with ES256, which makes
      // the two keys under "k1" differ in type as well.
      std::string kid = key == "a" || key == "b" ? "k1" : key == "c" ? "k2" : key == "stray" ? "k1" : "k3";
      std::string alg = key == "b" ? "ES256" : "RS256";
      spec["tokens"].push_back({{"key", key == "stray" ? "x" : key},
                                {"alg", alg},
                                {"claims", claims},
                                {"headers", {{"kid", kid}}}});
    }
    // Each call mints with a spec of its own and then replaces the published set. Records are
    // therefore created after the call whose tokens they check, and a test that wants another set
    // installs it afterwards.
    json out = Mint(spec);
    // The provider publishes a, b and c; x is unknown to it.
    json published = out["jwks"];
    // Index 3 is x, the last key of the spec, so a key added to the spec before it moves this
    // index.
    published["keys"].erase(3);
    idp.Set([&](IdentityProvider& p) { p.jwks = published; });
    return out["tokens"];
  }

  // The edit runs after the defaults and before Init, so a test can override each field that Init
  // reads.
  std::shared_ptr<OIDC> New(const std::function<void(OIDC&)>& edit = nullptr,
                            Config config = TestConfig()) {
    // The record must be owned by a shared_ptr: it derives from enable_shared_from_this, and the
    // sign options checked below contain the record itself.
    auto p = std::make_shared<OIDC>();
    p->Type = "OIDC";
    p->Name = "idp";
    p->ClientID = "client-1";
    p->ClientSecret = "s3cr3t";
    p->ConfigurationEndpoint = idp.URL();
    if (edit) edit(*p);
    auto err = p->Init(config);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  IdentityProvider idp;
  base::Context ctx = base::Background();
};

TEST_F(OIDCTest, InitChecksInOrder) {
  struct Case {
    std::function<void(OIDC&)> edit;
    std::string want;
  };
  std::string url = idp.URL();
  // The first two cases blank two fields at once to pin the order: with type and name both empty
  // the type is reported, with name and clientID both empty the name. The last one passes the
  // field checks and fails only when it connects.
  const Case cases[] = {
      {[](OIDC& p) { p.Type = ""; p.Name = ""; }, "type cannot be empty"},
      {[](OIDC& p) { p.Name = ""; p.ClientID = ""; }, "name cannot be empty"},
      {[](OIDC& p) { p.ClientID = ""; }, "clientID cannot be empty"},
      {[](OIDC& p) { p.ConfigurationEndpoint = ""; }, "configurationEndpoint cannot be empty"},
      {[](OIDC& p) { p.ListenAddress = "127.0.0.1"; },
       "error parsing listenAddress: address 127.0.0.1: missing port in address"},
      {[](OIDC& p) { p.ConfigurationEndpoint = "http://127.0.0.1:1"; },
       "failed to connect to http://127.0.0.1:1/.well-known/openid-configuration: "},
  };
  for (const Case& c : cases) {
    OIDC p;
    p.Type = "OIDC";
    p.Name = "idp";
    p.ClientID = "client-1";
    p.ConfigurationEndpoint = url;
    c.edit(p);
    auto err = p.Init(TestConfig());
    ASSERT_TRUE(err) << c.want;
    // Only the beginning is compared, since the text after the connection failure's colon depends
    // on the system.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(Status(err), 0) << "Init errors carry no status";
  }

  // A document without an issuer.
  idp.Set([](IdentityProvider& p) { p.configDocument = {{"jwks_uri", "x"}}; });
  OIDC p;
  p.Type = "OIDC";
  p.Name = "idp";
  p.ClientID = "client-1";
  p.ConfigurationEndpoint = url;
  auto err = p.Init(TestConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error parsing " + url + "/.well-known/openid-configuration: issuer cannot be empty");
  // The document is checked before the key store is set up, so a refused document leaves the
  // pointer null.
  EXPECT_FALSE(p.keyStore);
}

TEST_F(OIDCTest, WellKnownPathAddedOrKept) {
  struct Case {
    std::string endpoint, want;
  };
  // The well-known path is appended unless the endpoint already ends in it, and a lone "/" does
  // not produce a double slash.
  const Case cases[] = {
      {"", "/.well-known/openid-configuration"},
      {"/", "/.well-known/openid-configuration"},
      {"/tenant/v2.0", "/tenant/v2.0/.well-known/openid-configuration"},
      {"/tenant/.well-known/openid-configuration", "/tenant/.well-known/openid-configuration"},
  };
  for (const Case& c : cases) {
    auto p = New([&](OIDC& o) { o.ConfigurationEndpoint = idp.URL() + c.endpoint; });
    EXPECT_EQ(idp.ConfigPaths().back(), c.want) << c.endpoint;
    // The key set address comes from the served document, so it stays the same whatever path the
    // endpoint has.
    EXPECT_EQ(p->configuration.JWKSetURI, idp.URL() + "/jwks");
  }
}

TEST_F(OIDCTest, TenantPlaceholder) {
  // The served issuer contains the literal text "{tenantid}". The first token names the tenant in
  // its place, the second repeats the placeholder, and each of the two records below must accept
  // exactly one of them.
  idp.issuer = "https://login.example.com/{tenantid}/v2.0";
  auto tokens = MintTokens({{"a", Claims("https://login.example.com/t-42/v2.0")},
                            {"a", Claims("https://login.example.com/{tenantid}/v2.0")}});
  // With TenantID "t-42" the placeholder is replaced during Init, so the comparison runs against
  // ".../t-42/v2.0" and the token with the literal placeholder fails.
  auto withTenant = New([](OIDC& o) { o.TenantID = "t-42"; });
  EXPECT_EQ(withTenant->configuration.Issuer, "https://login.example.com/t-42/v2.0");
  EXPECT_TRUE(withTenant->authorizeToken(tokens[0]).ok());
  EXPECT_FALSE(withTenant->authorizeToken(tokens[1]).ok());

  // Without a TenantID the placeholder stays in the issuer as plain text, which turns both results
  // round.
  auto without = New();
  EXPECT_FALSE(without->authorizeToken(tokens[0]).ok());
  EXPECT_TRUE(without->authorizeToken(tokens[1]).ok());
}

TEST_F(OIDCTest, TokenChecks) {
  const std::string iss = idp.issuer;
  struct Case {
    const char* name;
    std::string key;
    json claims;
    std::string want;  // empty: accepted
  };
  int64_t now = UnixNow();
  // The two expired cases enclose the leeway: 30 seconds past "exp" still passes, 61 seconds does
  // not. Messages are compared whole, so the prefixes and the ";" or ":" after the operation's
  // name count too.
  const std::vector<Case> cases = {
      {"first key of the id verifies", "a", Claims(iss), ""},
      {"second key of the id verifies", "b", Claims(iss), ""},
      {"key of another id", "c", Claims(iss), ""},
      {"key the provider does not publish", "stray", Claims(iss),
       "oidc.AuthorizeToken; cannot validate oidc token"},
      {"expired beyond the leeway", "a", Claims(iss, {{"exp", now - 61}}),
       "oidc.AuthorizeToken: validatePayload: failed to validate oidc token payload: "
       "jwt: validation failed, token is expired (exp)"},
      {"expired within the leeway", "a", Claims(iss, {{"exp", now - 30}}), ""},
      {"other issuer", "a", Claims("https://evil.example.com/"),
       "oidc.AuthorizeToken: validatePayload: failed to validate oidc token payload: "
       "jwt: validation failed, invalid issuer claim (iss)"},
      {"other audience", "a", Claims(iss, {{"aud", {"client-2", "x"}}}),
       "oidc.AuthorizeToken: validatePayload: failed to validate oidc token payload: "
       "jwt: validation failed, invalid audience claim (aud)"},
      {"audience among others", "a", Claims(iss, {{"aud", {"x", "client-1"}}}), ""},
      {"authorised party of another client", "a", Claims(iss, {{"azp", "client-2"}}),
       "oidc.AuthorizeToken: validatePayload: failed to validate oidc token payload: invalid azp"},
      {"authorised party of this client", "a", Claims(iss, {{"azp", "client-1"}}), ""},
  };
  std::vector<std::pair<std::string, json>> specs;
  // All tokens are minted in one call, under one published key set, and in the order of the cases,
  // so tokens[i] belongs to cases[i].
  for (const Case& c : cases) specs.emplace_back(c.key, c.claims);
  auto tokens = MintTokens(specs);
  auto p = New();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = p->authorizeToken(tokens[i]);
    if (cases[i].want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got.ok()) << cases[i].name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << cases[i].name;
    EXPECT_EQ(got.error().Message(), cases[i].want) << cases[i].name;
    // Whatever the reason for the refusal, a bad signature or a bad claim, the caller gets 401.
    EXPECT_EQ(Status(got.error()), 401) << cases[i].name;
  }
  auto bad = p->authorizeToken("not-a-token");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the parser's own text follows it and is left open.
  EXPECT_EQ(bad.error().Message().rfind("oidc.AuthorizeToken; error parsing oidc token", 0), 0u);
  EXPECT_EQ(Status(bad.error()), 401);
}

TEST_F(OIDCTest, SharedSecretKeysNeverVerify) {
  // A provider's set that carries a shared secret: a token signed with it
  // (HS256) must not pass, or anyone who reads the set could mint tokens.
  json out = Mint({{"keys", {{{"name", "s"}, {"kid", "k1"}, {"kty", "oct"}, {"secret", "public-bytes"}}}},
                   {"tokens", {{{"key", "s"}, {"alg", "HS256"}, {"claims", Claims(idp.issuer)},
                                {"headers", {{"kid", "k1"}}}}}}});
  idp.Set([&](IdentityProvider& p) { p.jwks = out["jwks"]; });
  auto p = New();
  // The shared secret does enter the store, so the refusal below does not come from an empty
  // store: the key is there and still must not verify the token.
  EXPECT_EQ(p->keyStore->size(), 1u);
  auto got = p->authorizeToken(out["tokens"][0]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "oidc.AuthorizeToken; cannot validate oidc token");
}

TEST_F(OIDCTest, KeySetAnswering500WithNoKeys) {
  idp.jwksStatus = 500;
  auto tokens = MintTokens({{"a", Claims(idp.issuer)}});
  // This has to follow MintTokens, which publishes its own key set. Init still succeeds with the
  // 500 answer, as New expects, and the failure shows only when a token finds no key.
  idp.Set([](IdentityProvider& p) { p.jwks = {{"keys", json::array()}}; });
  auto p = New();
  auto got = p->authorizeToken(tokens[0]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "oidc.AuthorizeToken; cannot validate oidc token");
}

TEST_F(OIDCTest, DomainsAdminsAndGroups) {
  const std::string iss = idp.issuer;
  auto edit = [](OIDC& o) {
    o.Domains = {"Example.com"};
    o.Admins = {"boss@OUTSIDE.org", "ops-team"};
  };
  struct Case {
    const char* name;
    json claims;
    std::string want;
    bool admin;
  };
  const std::string notAllowed =
      "oidc.AuthorizeToken: validatePayload: failed to validate oidc token payload: email ";
  const std::vector<Case> cases = {
      {"domain in another case", Claims(iss), "", false},
      {"outside the domains", Claims(iss, {{"email", "jane@other.com"}}),
       notAllowed + "\"jane@other.com\" is not allowed", false},
      {"a sub-domain is another domain", Claims(iss, {{"email", "jane@sub.example.com.evil"}}),
       notAllowed + "\"jane@sub.example.com.evil\" is not allowed", false},
      {"administrator outside the domains", Claims(iss, {{"email", "boss@outside.ORG"}}), "", true},
      {"administrator's local part in another case", Claims(iss, {{"email", "Boss@outside.org"}}),
       notAllowed + "\"Boss@outside.org\" is not allowed", false},
      {"administrator by group", Claims(iss, {{"email", "x@other.com"}, {"groups", {"ops-team"}}}),
       "", true},
      {"no e-mail at all", Claims(iss, {{"email", nullptr}, {"email_verified", nullptr}}), "",
       false},
      {"unverified e-mail in the domain", Claims(iss, {{"email_verified", false}}),
       notAllowed + "\"Jane.Doe@Example.COM\" is not allowed", false},
      {"unverified administrator e-mail",
       Claims(iss, {{"email", "boss@outside.org"}, {"email_verified", false}}),
       notAllowed + "\"boss@outside.org\" is not allowed", false},
      {"e-mail without the verified claim", Claims(iss, {{"email_verified", nullptr}}), "", false},
  };
  std::vector<std::pair<std::string, json>> specs;
  for (const Case& c : cases) specs.emplace_back("a", c.claims);
  auto tokens = MintTokens(specs);
  auto p = New(edit);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = p->authorizeToken(tokens[i]);
    if (!cases[i].want.empty()) {
      ASSERT_FALSE(got.ok()) << cases[i].name;
      EXPECT_EQ(got.error().Message(), cases[i].want) << cases[i].name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << cases[i].name << ": " << got.error().Message();
    EXPECT_EQ(got->IsAdmin(p->Admins), cases[i].admin) << cases[i].name;
    // Only administrators revoke.
    auto revoke = p->AuthorizeRevoke(ctx, tokens[i]);
    // An error converts to true, so !revoke means success: the comparison demands both that
    // administrators may revoke and that everybody else is refused.
    EXPECT_EQ(!revoke, cases[i].admin) << cases[i].name;
    if (revoke) {
      EXPECT_EQ(revoke.Message(), "oidc.AuthorizeRevoke; cannot revoke with non-admin oidc token");
    }
    auto sshRevoke = p->AuthorizeSSHRevoke(ctx, tokens[i]);
    EXPECT_EQ(!sshRevoke, cases[i].admin) << cases[i].name;
  }

  // Groups: one of the record's must be among the token's, administrators
  // included.
  auto groupTokens = MintTokens({{"a", Claims(iss, {{"groups", {"x", "staff"}}})},
                                 {"a", Claims(iss, {{"email", "boss@outside.org"}})}});
  // The shared edit is applied first, so the domain and administrator rules stay in force beside
  // the groups. The first token passes because one common group, "staff", is enough; the second is
  // an administrator's without groups and is refused.
  auto grouped = New([&](OIDC& o) {
    edit(o);
    o.Groups = {"staff"};
  });
  EXPECT_TRUE(grouped->authorizeToken(groupTokens[0]).ok());
  auto refused = grouped->authorizeToken(groupTokens[1]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "oidc.AuthorizeToken: validatePayload: oidc token payload validation failed: invalid group");
}


TEST_F(OIDCTest, SignOptionsAndNames) {
  const std::string iss = idp.issuer;
  // The record made below has no Domains, so the third token, with its unverified e-mail, passes
  // the checks and gets as far as the choice of names.
  auto tokens = MintTokens({{"a", Claims(iss)},
                            {"a", Claims(iss, {{"email", "boss@outside.org"}})},
                            {"a", Claims(iss, {{"email_verified", false}})}});
  auto p = New([](OIDC& o) { o.Admins = {"boss@outside.org"}; });
  auto opts = p->AuthorizeSign(ctx, tokens[0]);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  const auto& o = *opts;
  // The options are checked by position, so one that is added or moved in AuthorizeSign changes
  // the indexes used below.
  ASSERT_EQ(o.size(), 8u);
  EXPECT_EQ(o[0].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(As<CertificateOptions>(o[1]));
  // The extension option identifies the provisioner by kind, name and credential, and the
  // credential of this kind is the client id.
  auto* ext = dynamic_cast<const provisionerExtensionOption*>(o[2].get());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Type, Type::OIDC);
  EXPECT_EQ(ext->Name, "idp");
  EXPECT_EQ(ext->CredentialID, "client-1");
  EXPECT_EQ(dynamic_cast<const profileDefaultDuration*>(o[3].get())->d, hours(24));
  EXPECT_TRUE(As<defaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(As<validityValidator>(o[5]));
  EXPECT_TRUE(As<x509NamePolicyValidator>(o[6]));
  auto* wh = dynamic_cast<const WebhookController*>(o[7].get());
  ASSERT_TRUE(wh);
  // The webhook controller is told which sort of certificate it serves: 1 here, 2 in the SSH test
  // below.
  EXPECT_EQ(wh->certType, 1);

  // The request brings names of its own, so the rendered certificate shows whose names won: they
  // must be absent for the ordinary user and present for the administrator.
  x509::CertificateRequest cr;
  cr.Subject.CommonName = "from-request";
  cr.DNSNames = {"request.example.com"};
  // Anyone else: the names of the token (e-mail, issuer with subject).
  json user = Render(o[1], cr);
  // The common name is the token's subject.
  EXPECT_EQ(user["subject"]["commonName"], "1234") << user.dump();
  ASSERT_EQ(user["sans"].size(), 2u) << user.dump();
  // The e-mail keeps the spelling of the token; the lower-cased domain serves comparisons only.
  EXPECT_EQ(user["sans"][0]["value"], "Jane.Doe@Example.COM");
  EXPECT_EQ(user["sans"][1]["value"], "https://idp.example.com/#1234");

  // An administrator: the names of the request.
  auto admin = p->AuthorizeSign(ctx, tokens[1]);
  ASSERT_TRUE(admin.ok());
  json a = Render((*admin)[1], cr);
  EXPECT_EQ(a["subject"]["commonName"], "from-request") << a.dump();
  EXPECT_EQ(a["dnsNames"], json::array({"request.example.com"})) << a.dump();

  // An unverified e-mail is no name.
  auto unverified = p->AuthorizeSign(ctx, tokens[2]);
  ASSERT_TRUE(unverified.ok());
  json u = Render((*unverified)[1], cr);
  // Only the name built from issuer and subject is left once the e-mail drops out.
  ASSERT_EQ(u["sans"].size(), 1u) << u.dump();
  EXPECT_EQ(u["sans"][0]["value"], "https://idp.example.com/#1234");
}


TEST_F(OIDCTest, SSHSign) {
  const std::string iss = idp.issuer;
  // By index: 0 an ordinary user, 1 an administrator, 2 no e-mail, 3 an empty subject, 4 an
  // unverified e-mail. The code below refers to them by these numbers.
  auto tokens = MintTokens({{"a", Claims(iss)},
                            {"a", Claims(iss, {{"email", "boss@outside.org"}})},
                            {"a", Claims(iss, {{"email", nullptr}})},
                            {"a", Claims(iss, {{"sub", ""}})},
                            {"a", Claims(iss, {{"email_verified", false}})}});
  auto p = New([](OIDC& o) { o.Admins = {"boss@outside.org"}; });
  auto opts = p->AuthorizeSSHSign(ctx, tokens[0]);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  const auto& o = *opts;
  // The order differs from the X.509 list: the template comes first and the type check second,
  // ahead of the record itself.
  ASSERT_EQ(o.size(), 9u);
  EXPECT_TRUE(As<SSHCertificateOptions>(o[0]));
  auto* typeCheck = dynamic_cast<const sshCertOptionsValidator*>(o[1].get());
  ASSERT_TRUE(typeCheck);
  EXPECT_EQ(o[2].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(As<sshDefaultDuration>(o[3]));
  EXPECT_TRUE(As<sshDefaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(As<sshCertValidityValidator>(o[5]));
  EXPECT_TRUE(As<sshCertDefaultValidator>(o[6]));
  EXPECT_TRUE(As<sshNamePolicyValidator>(o[7]));
  EXPECT_EQ(dynamic_cast<const WebhookController*>(o[8].get())->certType, 2);

  // A non-administrator's host certificate is refused by the type check.
  SignSSHOptions host;
  host.CertType = "host";
  auto err = typeCheck->Valid(host);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ssh certificate type does not match - got host, want user");
  SignSSHOptions user;
  user.CertType = "user";
  EXPECT_FALSE(typeCheck->Valid(user));

  // Principals from the default identity of the address.
  json cert = RenderSSH(o[0], {});
  EXPECT_EQ(cert["type"], "user") << cert.dump();
  EXPECT_EQ(cert["keyId"], "Jane.Doe@Example.COM");
  // The address yields three principals: the local part lower-cased without its dot, the local
  // part as written, and the whole address.
  EXPECT_EQ(cert["principals"], json::array({"janedoe", "Jane.Doe", "Jane.Doe@Example.COM"}));
  EXPECT_EQ(cert["extensions"].size(), 5u);

  // An administrator must name everything and gets the request's names.
  auto admin = p->AuthorizeSSHSign(ctx, tokens[1]);
  ASSERT_TRUE(admin.ok());
  // The administrator's list has another validator at index 1, so the host certificate refused to
  // the user above can be granted here.
  EXPECT_TRUE(As<sshCertOptionsRequireValidator>((*admin)[1]));
  sshutil::CertificateRequest hostReq;
  hostReq.type = "host";
  hostReq.key_id = "web";
  hostReq.principals = {"web.example.com"};
  json a = RenderSSH((*admin)[0], hostReq);
  EXPECT_EQ(a["type"], "host") << a.dump();
  EXPECT_EQ(a["principals"], json::array({"web.example.com"}));

  // Without a (verified) e-mail: the subject as key id, no principals.
  for (int i : {2, 4}) {
    auto none = p->AuthorizeSSHSign(ctx, tokens[i]);
    ASSERT_TRUE(none.ok()) << none.error().Message();
    json n = RenderSSH((*none)[0], {});
    EXPECT_EQ(n["keyId"], "1234") << n.dump();
    EXPECT_EQ(n["principals"], json::array()) << n.dump();
  }

  // This token has a usable e-mail, but the empty subject alone makes AuthorizeSSHSign refuse it.
  auto noSubject = p->AuthorizeSSHSign(ctx, tokens[3]);
  ASSERT_FALSE(noSubject.ok());
  EXPECT_EQ(noSubject.error().Message(),
            "oidc.AuthorizeSSHSign: failed to validate oidc token payload: subject not found");

  // The same token was accepted above, so the refusal here comes from the configuration with the
  // SSH CA switched off.
  auto disabled = New(nullptr, TestConfig(false));
  auto off = disabled->AuthorizeSSHSign(ctx, tokens[0]);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "oidc.AuthorizeSSHSign; sshCA is disabled for oidc provisioner 'idp'");
  EXPECT_EQ(Status(off.error()), 401);
}

TEST_F(OIDCTest, TokenIDIsTheNonceUnverified) {
  auto tokens = MintTokens({{"stray", Claims(idp.issuer)}});
  // The record never sees Init and has no keys, yet GetTokenID works, even on a token signed by a
  // key the provider does not publish. The result is the default nonce of Claims.
  OIDC p;
  auto id = p.GetTokenID(tokens[0]);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "n-1");
  auto bad = p.GetTokenID("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("error parsing token: ", 0), 0u);
}

TEST(SanitizeEmail, DomainLowered) {
  EXPECT_EQ(sanitizeEmail("Jane.Doe@Example.COM"), "Jane.Doe@example.com");
  EXPECT_EQ(sanitizeEmail("a@b@C.org"), "a@b@c.org");
  EXPECT_EQ(sanitizeEmail("NoAt"), "NoAt");
}

TEST(OIDCRecord, SecretWrittenInTheRecord) {
  OIDC p;
  p.Type = "OIDC";
  p.Name = "idp";
  p.ClientSecret = "s3cr3t";
  auto j = p.MarshalJSON();
  ASSERT_TRUE(j.ok());
  // MarshalJSON writes the client secret as it stands, so its result carries the secret wherever
  // it is passed on.
  EXPECT_EQ((*j)["clientSecret"], "s3cr3t");
}

}  // namespace
}  // namespace oidc_test
}  // namespace klev::provisioner
