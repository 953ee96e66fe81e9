// The Azure kind's CA side against a local identity platform: the
// tenant's configuration document and key set on 127.0.0.1, access tokens
// minted by PyJWT with keys of python3-cryptography.
#include "certificates/authority/provisioner/azure.h"

#include <gtest/gtest.h>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/idp_testing.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {
namespace azure_test {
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

// Stands in three places that must agree for a default token to be accepted: the provisioner's
// TenantID, the last path element of the issuer and the "tid" claim.
constexpr char kTenant[] = "tenant-1";
// The default "xms_mirid" claim. The tests expect it to be split into subscription "sub-1",
// resource group "rg-1" and name "vm-1".
constexpr char kVM[] =
    "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Compute/virtualMachines/vm-1";




// Gives each test its own identity provider and helpers to mint tokens and build a provisioner.
// Tests that verify tokens call MintTokens before New, because Init caches the key set and would
// miss keys published after it.
class AzureTest : public ::testing::Test {
 protected:
  // Points the login URL at the local server, which has to happen before New, since Init fetches
  // the tenant's configuration from there. The issuer is a different host from that server: tokens
  // are matched against the issuer named in the document, not against the address it was fetched
  // from.
  void SetUp() override {
    saved_ = GetCloudSettings();
    CloudSettings s = saved_;
    s.AzureLoginURL = idp.URL();
    SetCloudSettings(s);
    issuer = "https://sts.example.com/" + std::string(kTenant) + "/";
    idp.issuer = issuer;
  }
  // Puts the saved settings back, so that later tests in the same process do not keep a login URL
  // whose server has gone with this fixture.
  void TearDown() override { SetCloudSettings(saved_); }

  // Claims of a token that passes all checks and expires 300 seconds after the call. Each
  // top-level entry of the patch replaces or adds one claim; a null in the patch is stored as null
  // and does not remove the claim.
  json Claims(const json& patch = json::object()) {
    int64_t now = UnixNow();
    json c = {{"iss", issuer},  {"aud", "https://management.azure.com/"},
              {"sub", "oid-1"}, {"iat", now}, {"nbf", now}, {"exp", now + 300},
              {"tid", kTenant}, {"oid", "oid-1"}, {"xms_mirid", kVM}, {"appid", "app"}};
    for (auto& [k, v] : patch.items()) c[k] = v;
    return c;
  }

  // Keys a and b (published twice) share the id "k1"; x is not published.
  json MintTokens(const std::vector<std::pair<std::string, json>>& tokens) {
    // All three keys carry the same id, so a token signed with x fails on its signature and not
    // because its key id is unknown.
    json spec = {{"keys", {{{"name", "a"}, {"kid", "k1"}, {"kty", "RSA"}},
                           {{"name", "b"}, {"kid", "k1"}, {"kty", "RSA"}},
                           {{"name", "x"}, {"kid", "k1"}, {"kty", "RSA"}}}},
                 {"tokens", json::array()}};
    // The tokens come back in the order of the input, and the tests index them by that order.
    for (const auto& [key, claims] : tokens)
      spec["tokens"].push_back({{"key", key}, {"claims", claims}, {"headers", {{"kid", "k1"}}}});
    json out = Mint(spec);
    json keys = out["jwks"]["keys"];
    // Position 2, key x, is left out. Key b appears twice, so the key set also holds a duplicate
    // entry under one id.
    json published = {{"keys", {keys[0], keys[1], keys[1]}}};
    idp.Set([&](IdentityProvider& p) { p.jwks = published; });
    return out["tokens"];
  }

  // The edit runs before Init, so the checks and defaults of Init see the changed fields. A failed
  // Init is reported with EXPECT, because ASSERT returns without a value and cannot be used in a
  // function that returns one; the caller then still receives the provisioner.
  std::shared_ptr<Azure> New(const std::function<void(Azure&)>& edit = nullptr,
                             Config config = TestConfig()) {
    // Azure derives from enable_shared_from_this, which needs an owning shared_ptr before
    // shared_from_this can work, so the object is not built on the stack here.
    auto p = std::make_shared<Azure>();
    p->Type = "Azure";
    p->Name = "azure";
    p->TenantID = kTenant;
    if (edit) edit(*p);
    auto err = p->Init(config);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  IdentityProvider idp;
  std::string issuer;
  CloudSettings saved_;
  base::Context ctx_ = base::Background();
};

// Covers the required fields, the defaults Init fills in and a configuration document that lacks a
// needed member.
TEST_F(AzureTest, Init) {
  struct Case {
    std::function<void(Azure&)> edit;
    std::string want;
  };
  // The first case empties both type and name and expects the complaint about the type, which
  // fixes the order of the checks.
  const Case cases[] = {
      {[](Azure& p) { p.Type = ""; p.Name = ""; }, "provisioner type cannot be empty"},
      {[](Azure& p) { p.Name = ""; }, "provisioner name cannot be empty"},
      {[](Azure& p) { p.TenantID = ""; }, "provisioner tenantId cannot be empty"},
  };
  for (const Case& c : cases) {
    Azure p;
    p.Type = "Azure";
    p.Name = "azure";
    p.TenantID = kTenant;
    c.edit(p);
    auto err = p.Init(TestConfig());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }

  auto p = New();
  // The audience was left empty, so this is the default from Init. Its trailing slash matters:
  // TokenChecks expects a token without it to be refused.
  EXPECT_EQ(p->Audience, "https://management.azure.com/");
  EXPECT_EQ(idp.ConfigPaths().back(), "/tenant-1/.well-known/openid-configuration");
  EXPECT_EQ(p->oidcConfig.Issuer, issuer);
  // The audiences as they come, without a fragment.
  EXPECT_EQ(p->ctl->Audiences->Sign, std::vector<std::string>{"https://ca.example.com/1.0/sign"});

  // This document has an issuer but no "jwks_uri". Init has to fail, and the message has to name
  // the full URL that was read.
  idp.Set([](IdentityProvider& i) { i.configDocument = {{"issuer", "x"}}; });
  Azure bad;
  bad.Type = "Azure";
  bad.Name = "azure";
  bad.TenantID = kTenant;
  auto err = bad.Init(TestConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error parsing " + idp.URL() +
                               "/tenant-1/.well-known/openid-configuration: jwks_uri cannot be empty");
}

// Runs authorizeToken over accepted and refused tokens, comparing the exact message and the 401
// status of each refusal. Most cases change a single claim of a good token, so the message shows
// which check stopped it.
TEST_F(AzureTest, TokenChecks) {
  struct Case {
    const char* name;
    std::string key;
    json claims;
    std::string want;   // empty: accepted
    std::string vm;     // the name the token gives
  };
  const std::string mi =
      "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.ManagedIdentity/"
      "userAssignedIdentities/id-7";
  // Some cases also fix rules of order and matching. The other tenant's issuer comes with a
  // foreign "tid" too, yet the issuer error is expected, so the issuer is checked first. Fixed
  // words of the resource id match in any letter case, but an additional path element makes the
  // whole id invalid. The expired token ended 120 seconds ago.
  const std::vector<Case> cases = {
      {"virtual machine", "a", Claims(), "", "vm-1"},
      {"second key of the id", "b", Claims(), "", "vm-1"},
      {"user-assigned identity", "a", Claims({{"xms_mirid", mi}}), "", "id-7"},
      {"letter case of the resource id",
       "a",
       Claims({{"xms_mirid",
                "/SUBSCRIPTIONS/sub-1/resourcegroups/rg-1/providers/microsoft.compute/"
                "VIRTUALMACHINES/vm-1"}}),
       "", "vm-1"},
      {"unpublished key", "x", Claims(), "azure.authorizeToken; cannot validate azure token", ""},
      {"other tenant's issuer", "a",
       Claims({{"iss", "https://sts.example.com/tenant-2/"}, {"tid", "tenant-2"}}),
       "azure.authorizeToken; failed to validate azure token payload: "
       "jwt: validation failed, invalid issuer claim (iss)",
       ""},
      {"other tenant id", "a", Claims({{"tid", "tenant-2"}}),
       "azure.authorizeToken; azure token validation failed - invalid tenant id claim (tid)", ""},
      {"audience without the trailing slash", "a", Claims({{"aud", "https://management.azure.com"}}),
       "azure.authorizeToken; failed to validate azure token payload: "
       "jwt: validation failed, invalid audience claim (aud)",
       ""},
      {"expired", "a", Claims({{"exp", UnixNow() - 120}}),
       "azure.authorizeToken; failed to validate azure token payload: "
       "jwt: validation failed, token is expired (exp)",
       ""},
      {"extra path element", "a", Claims({{"xms_mirid", std::string(kVM) + "/extensions/x"}}),
       "azure.authorizeToken; error parsing xms_mirid claim - " + std::string(kVM) + "/extensions/x",
       ""},
      {"other resource type", "a",
       Claims({{"xms_mirid",
                "/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/accounts/n"}}),
       "azure.authorizeToken; error parsing xms_mirid claim - "
       "/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/accounts/n",
       ""},
  };
  // All tokens are minted in one call, because each call replaces the published key set. Token i
  // then belongs to case i.
  std::vector<std::pair<std::string, json>> specs;
  for (const Case& c : cases) specs.emplace_back(c.key, c.claims);
  json tokens = MintTokens(specs);
  auto p = New();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = p->authorizeToken(tokens[i]);
    if (cases[i].want.empty()) {
      ASSERT_TRUE(got.ok()) << cases[i].name << ": " << got.error().Message();
      EXPECT_EQ(got->name, cases[i].vm) << cases[i].name;
      EXPECT_EQ(got->resourceGroup, "rg-1");
      EXPECT_EQ(got->subscriptionID, "sub-1");
      EXPECT_EQ(got->objectID, "oid-1");
      continue;
    }
    ASSERT_FALSE(got.ok()) << cases[i].name;
    EXPECT_EQ(got.error().Message(), cases[i].want) << cases[i].name;
    EXPECT_EQ(Status(got.error()), 401) << cases[i].name;
  }
}

// The default token carries "rg-1", "sub-1" and "oid-1", and each case restricts one of these. A
// list that holds the value lets the token through; a list without it, even one of two entries
// such as "oid-2" and "oid-3", refuses it.
TEST_F(AzureTest, Restrictions) {
  json tokens = MintTokens({{"a", Claims()}});
  struct Case {
    std::function<void(Azure&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Azure& p) { p.ResourceGroups = {"rg-1"}; }, ""},
      {[](Azure& p) { p.ResourceGroups = {"rg-2"}; },
       "azure.AuthorizeSign; azure token validation failed - invalid resource group"},
      {[](Azure& p) { p.SubscriptionIDs = {"sub-2"}; },
       "azure.AuthorizeSign; azure token validation failed - invalid subscription id"},
      {[](Azure& p) { p.ObjectIDs = {"oid-2", "oid-3"}; },
       "azure.AuthorizeSign; azure token validation failed - invalid identity object id"},
  };
  // X.509 and SSH signing must reach the same verdict on the same token, with the same error text,
  // prefix included.
  for (const Case& c : cases) {
    auto p = New(c.edit);
    auto x509 = p->AuthorizeSign(ctx_, tokens[0]);
    auto ssh = p->AuthorizeSSHSign(ctx_, tokens[0]);
    if (c.want.empty()) {
      EXPECT_TRUE(x509.ok()) << x509.error().Message();
      EXPECT_TRUE(ssh.ok()) << ssh.error().Message();
      continue;
    }
    ASSERT_FALSE(x509.ok());
    ASSERT_FALSE(ssh.ok());
    EXPECT_EQ(x509.error().Message(), c.want);
    EXPECT_EQ(ssh.error().Message(), c.want);
    EXPECT_EQ(Status(ssh.error()), 401);
  }
}

// The two tokens differ only in "jti" but name the same machine, so their ids must be equal. That
// is what lets a second token from one machine be recognised as reuse.
TEST_F(AzureTest, TokenIDs) {
  json tokens = MintTokens({{"a", Claims()}, {"a", Claims({{"jti", "other"}})}});
  auto p = New();
  auto a = p->GetTokenID(tokens[0]), b = p->GetTokenID(tokens[1]);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // A SHA-256 digest has 32 bytes, which is 64 characters in hexadecimal.
  EXPECT_EQ(a->size(), 64u);
  auto reuse = New([](Azure& z) { z.DisableTrustOnFirstUse = true; });
  auto r = reuse->GetTokenID(tokens[0]);
  ASSERT_FALSE(r.ok());
  // The sentinel error tells the caller that reuse is permitted here, so it has to stay
  // distinguishable from a real failure such as the unreadable token below.
  EXPECT_TRUE(base::Is(r.error(), ErrAllowTokenReuse));
  EXPECT_EQ(r.error().Message(), "allow token reuse");
  EXPECT_FALSE(p->GetTokenID("garbage").ok());
}


// Pins the number and positions of the sign options, so adding or moving one means changing the
// indexes here. With DisableCustomSANs the list grows from 8 to 13, and name checks stand at its
// front.
TEST_F(AzureTest, SignOptions) {
  json tokens = MintTokens({{"a", Claims()}});
  auto p = New();
  auto opts = p->AuthorizeSign(ctx_, tokens[0]);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 8u);
  // The provisioner itself is the first option. The cast to the base type makes both sides point
  // to the same SignOption subobject.
  EXPECT_EQ((*opts)[0].get(), static_cast<SignOption*>(p.get()));
  auto* ext = As<provisionerExtensionOption>((*opts)[2]);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Type, Type::Azure);
  EXPECT_EQ(ext->CredentialID, kTenant);
  EXPECT_TRUE(ext->KeyValuePairs.empty());
  EXPECT_EQ(As<WebhookController>((*opts)[7])->certType, kWebhookX509);

  auto strict = New([](Azure& z) { z.DisableCustomSANs = true; });
  auto sopts = strict->AuthorizeSign(ctx_, tokens[0]);
  ASSERT_TRUE(sopts.ok());
  ASSERT_EQ(sopts->size(), 13u);
  auto* cn = As<commonNameValidator>((*sopts)[0]);
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->name, "vm-1");
  auto* dns = As<dnsNamesSubsetValidator>((*sopts)[1]);
  ASSERT_TRUE(dns);
  // Valid returns an error, so false means accepted. The names must be a subset of the machine's:
  // "vm-1" alone passes, while "vm-2" beside it fails the request.
  x509::CertificateRequest ok;
  ok.DNSNames = {"vm-1"};
  EXPECT_FALSE(dns->Valid(ok));
  x509::CertificateRequest extra;
  extra.DNSNames = {"vm-1", "vm-2"};
  EXPECT_TRUE(dns->Valid(extra));
  // The rendered certificate must carry the machine name as its only SAN.
  json cert = Render((*sopts)[6], ok);
  ASSERT_EQ(cert["sans"].size(), 1u) << cert.dump();
  EXPECT_EQ(cert["sans"][0]["value"], "vm-1");
}

TEST_F(AzureTest, SSHSign) {
  // The argument "x" is no token at all, yet the error is about the disabled SSH CA, so that check
  // comes before the token is read.
  auto off = New(nullptr, TestConfig(false));
  auto refused = off->AuthorizeSSHSign(ctx_, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "azure.AuthorizeSSHSign; sshCA is disabled for provisioner 'azure'");

  json tokens = MintTokens({{"a", Claims()}});
  auto p = New();
  auto opts = p->AuthorizeSSHSign(ctx_, tokens[0]);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 10u);
  EXPECT_TRUE(As<sshCertOptionsRequireValidator>((*opts)[0]));
  EXPECT_EQ(As<WebhookController>((*opts)[9])->certType, kWebhookSSH);

  auto strict = New([](Azure& z) { z.DisableCustomSANs = true; });
  auto sopts = strict->AuthorizeSSHSign(ctx_, tokens[0]);
  ASSERT_TRUE(sopts.ok());
  ASSERT_EQ(sopts->size(), 9u);
  // With custom names disabled the request is held to fixed values: a host certificate whose
  // single principal is the machine name.
  auto* check = As<sshCertOptionsValidator>((*sopts)[2]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->want.CertType, "host");
  EXPECT_EQ(check->want.Principals, std::vector<std::string>{"vm-1"});
}

}  // namespace
}  // namespace azure_test
}  // namespace klev::provisioner
