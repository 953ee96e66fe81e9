// The ACME kind's Wire OpenID Connect client against a local provider, with
// ID tokens minted by PyJWT.
#include "certificates/authority/provisioner/wire_oidc.h"

#include <thread>

#include "base/base64.h"
#include "certificates/authority/provisioner/acme.h"
#include "certificates/authority/provisioner/idp_testing.h"
#include "certificates/authority/provisioner/kindtest.h"

namespace klev::provisioner {
namespace wire_oidc_test {
namespace {

using idptest::IdentityProvider;
using idptest::json;

// Builds the claims of an ID token; exp is an offset in seconds from now, so 300 is five minutes
// ahead and a negative value is already expired.
json IDClaims(const std::string& iss, const std::string& aud, int64_t exp = 300) {
  return {{"iss", iss}, {"aud", aud}, {"sub", "alice"}, {"name", "Alice"},
          {"iat", kindtest::NowUnix()}, {"exp", kindtest::NowUnix(exp)}};
}

// Runs the whole path from an ACME record to checked tokens: discovery, the key set, the verifier
// shared between threads, and then one good token and several bad ones.
TEST(WireOIDCTest, DiscoveryOnceAndIDTokens) {
  IdentityProvider idp;
  // The provider must announce the URL that the minted tokens carry as "iss", or even the good
  // token would fail the issuer check.
  idp.issuer = idp.URL();
  // All four tokens are signed by the same key with the same kid, so only the claims can make a
  // difference: 0 is valid, 1 has another audience, 2 expired 120 seconds ago and 3 names another
  // issuer.
  json spec = {{"keys", {{{"name", "a"}, {"kid", "k1"}, {"kty", "EC"}}}},
               {"tokens",
                {{{"key", "a"}, {"alg", "ES256"}, {"claims", IDClaims(idp.URL(), "wireapp")},
                  {"headers", {{"kid", "k1"}}}},
                 {{"key", "a"}, {"alg", "ES256"}, {"claims", IDClaims(idp.URL(), "other")},
                  {"headers", {{"kid", "k1"}}}},
                 {{"key", "a"}, {"alg", "ES256"}, {"claims", IDClaims(idp.URL(), "wireapp", -120)},
                  {"headers", {{"kid", "k1"}}}},
                 {{"key", "a"}, {"alg", "ES256"}, {"claims", IDClaims("https://evil/", "wireapp")},
                  {"headers", {{"kid", "k1"}}}}}}};
  json minted = idptest::Mint(spec);
  // The public half of the minting key is published before the options are initialised, so the
  // verifier can find it under "k1".
  idp.Set([&](IdentityProvider& p) { p.jwks = minted["jwks"]; });

  // The DPoP member is required as well, so a throwaway Ed25519 key is made and only its public
  // PEM goes into the record.
  x509::testing::TempDir dir;
  kindtest::Sh(dir, "openssl genpkey -algorithm ed25519 -out d.key && "
                    "openssl pkey -in d.key -pubout -out d.pub");
  std::ifstream in(dir.path() / "d.pub");
  std::string pub(std::istreambuf_iterator<char>(in), {});
  // The PEM text is wrapped in base64 because "key" holds bytes in the JSON form. The slash
  // appended to the discovery URL checks that the client joins the well-known path correctly.
  json record = {
      {"type", "ACME"},
      {"name", "wire"},
      {"challenges", {"wire-oidc-01", "wire-dpop-01"}},
      {"options",
       {{"wire",
         {{"oidc",
           {{"provider", {{"discoveryBaseUrl", idp.URL() + "/"}}},
            {"config", {{"clientId", "wireapp"}, {"signatureAlgorithms", {"ES256"}}}}}},
          {"dpop",
           {{"key", base::Base64Encode(std::span(
                        reinterpret_cast<const uint8_t*>(pub.data()), pub.size()))},
            {"target", "t"}}}}}}}};
  auto a = std::make_shared<ACME>();
  ASSERT_FALSE(a->UnmarshalJSON(record));
  // No SetClient call is made in this test, so the verifier below depends on Init having supplied
  // the client.
  auto err = a->Init(kindtest::TestConfig());
  ASSERT_FALSE(err) << err.Message();
  auto* oidc = a->GetWireOptions()->GetOIDCOptions();

  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<provisionerwire::IDTokenVerifier>> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // A failed call leaves its slot null, which the check after the joins reports; dereferencing
      // an error inside the thread would be harder to trace.
      auto v = oidc->GetVerifier(base::Background());
      if (v.ok()) got[i] = *v;
    });
  for (auto& t : threads) t.join();
  // Eight concurrent first calls must cause a single request for the discovery document.
  EXPECT_EQ(idp.ConfigPaths().size(), 1u);
  for (const auto& v : got) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, got[0]);
  }

  auto tokens = minted["tokens"];
  auto ok = got[0]->Verify(base::Background(), tokens[0].get<std::string>());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)["name"], "Alice");
  // Tokens 1 to 3 have good signatures, so each refusal comes from the claims: audience, expiry
  // and issuer in turn.
  for (int i : {1, 2, 3})
    EXPECT_FALSE(got[0]->Verify(base::Background(), tokens[i].get<std::string>()).ok()) << i;
  EXPECT_FALSE(got[0]->Verify(base::Background(), "not-a-token").ok());
}

// A failed discovery must not be remembered: the same options object has to work once the provider
// recovers.
TEST(WireOIDCTest, FailedDiscoveryIsRetried) {
  IdentityProvider idp;
  idp.Set([](IdentityProvider& p) { p.configStatus = 500; p.configDocument = "broken"; });
  auto o = provisionerwire::Options::FromJSON(
      json{{"provider", {{"discoveryBaseUrl", idp.URL()}}}}, std::nullopt);
  ASSERT_TRUE(o.ok());
  auto* oidc = (*o)->GetOIDCOptions();
  ASSERT_FALSE(oidc->validateAndInitialize());
  // These options are used without an ACME provisioner around them, so the client has to be set by
  // hand before GetVerifier.
  oidc->SetClient(NewWireOIDCClient(NewHTTPClient()));
  auto v = oidc->GetVerifier(base::Background());
  ASSERT_FALSE(v.ok());
  // rfind with position 0 matches only at the start, making this a prefix test that leaves the
  // HTTP detail open.
  EXPECT_EQ(v.error().Message().rfind("failed creating new OIDC provider using discovery: ", 0), 0u)
      << v.error().Message();
  // Puts the provider back in working order, with its own URL as issuer, without touching the
  // options object.
  idp.Set([&](IdentityProvider& p) {
    p.configStatus = 200;
    p.configDocument = nullptr;
    p.issuer = idp.URL();
  });
  EXPECT_TRUE(oidc->GetVerifier(base::Background()).ok());
  // One request from the failed call and one from the successful call; a remembered failure would
  // have left the count at 1.
  EXPECT_EQ(idp.ConfigPaths().size(), 2u);
}

// An explicit configuration fetches the key set when the provider is made:
// a failed fetch is reported with its cause and tried again on the next call.
TEST(WireOIDCTest, ExplicitConfigurationKeySetFailure) {
  IdentityProvider idp;
  // The key set address answers, but with text that cannot be parsed, so the failure lies in the
  // content and not in the connection.
  idp.Set([](IdentityProvider& p) { p.jwksBody = "not a key set"; });
  auto o = provisionerwire::Options::FromJSON(
      json{{"provider", {{"issuerUrl", idp.URL()}, {"jwksUrl", idp.URL() + "/jwks"}}},
           {"config", {{"clientId", "wireapp"}}}},
      std::nullopt);
  ASSERT_TRUE(o.ok());
  auto* oidc = (*o)->GetOIDCOptions();
  ASSERT_FALSE(oidc->validateAndInitialize());
  oidc->SetClient(NewWireOIDCClient(NewHTTPClient()));
  // The prefix shows both layers: the options' own message first, then the cause given by the
  // client's FromConfig.
  auto v = oidc->GetVerifier(base::Background());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message().rfind("no OIDC provider available: failed fetching the key set: ", 0),
            0u)
      << v.error().Message();
  EXPECT_TRUE(idp.ConfigPaths().empty());  // no discovery
  // The count is saved and not compared with an exact number; the later check only needs it to
  // have grown.
  int fetched = idp.jwksRequests.load();
  EXPECT_GE(fetched, 1);

  // Clearing the override lets the server answer with a usable key set again.
  idp.Set([](IdentityProvider& p) { p.jwksBody.clear(); });
  auto again = oidc->GetVerifier(base::Background());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_GT(idp.jwksRequests.load(), fetched);
  // Once a call has succeeded the verifier is kept, so another call returns the same object.
  EXPECT_EQ(*oidc->GetVerifier(base::Background()), *again);
}

}  // namespace
}  // namespace wire_oidc_test
}  // namespace klev::provisioner
