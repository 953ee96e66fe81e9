/*
 * Exercises the Wire options from JSON through validation to target rendering, claim
 * transformation and verifier creation. Each test builds its options with Options::FromJSON and
 * then calls validateAndInitialize, because the templates and the provider configuration exist
 * only after that call. No network is used: a counting client stands in for the OpenID Connect
 * side and shows how often discovery runs when several threads ask for a verifier at once.
 */
#include "certificates/authority/provisioner/wire/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace klev::provisionerwire {
namespace {

// Reads only the OIDC member, with no DPoP options. The returned shared pointer keeps the member
// alive after the enclosing Options is gone.
std::shared_ptr<OIDCOptions> OIDC(const JSON& j) {
  auto o = Options::FromJSON(j, std::nullopt);
  EXPECT_TRUE(o.ok()) << o.error().Message();
  return (*o)->OIDC;
}

// The issuer URL has two uses with different results: a cleaned URL for the provider
// configuration, and the raw text as the target template.
TEST(WireOptionsTest, IssuerURLGivesConfigAndTarget) {
  auto o = OIDC({{"provider",
                  {{"issuerUrl", "https://idp.example.com/realms/{{.DeviceID}}?client=1#frag"},
                   {"jwksUrl", "https://idp.example.com/keys"},
                   {"signatureAlgorithms", {"ES256"}}}},
                 {"config", {{"clientId", "wireapp"}}}});
  // An Error is true when it holds a failure, so ASSERT_FALSE means that validation succeeded.
  ASSERT_FALSE(o->validateAndInitialize());
  ASSERT_TRUE(o->GetProviderConfig().has_value());
  // Query and fragment are dropped; the template braces are escaped.
  EXPECT_EQ(o->GetProviderConfig()->IssuerURL.find('?'), std::string::npos);
  EXPECT_EQ(o->GetProviderConfig()->IssuerURL.find('#'), std::string::npos);
  EXPECT_EQ(o->GetProviderConfig()->JWKSURL, "https://idp.example.com/keys");
  EXPECT_EQ(o->GetProviderConfig()->Algorithms, std::vector<std::string>{"ES256"});
  // The target keeps what the configuration drops: {{.DeviceID}} becomes dev1, while ?client=1 and
  // #frag stay in place.
  auto target = o->EvaluateTarget("dev1");
  ASSERT_TRUE(target.ok()) << target.error().Message();
  EXPECT_EQ(*target, "https://idp.example.com/realms/dev1?client=1#frag");
}

// Each case stops validation at a different step: no provider, neither discovery nor issuer URL,
// an issuer that does not parse as a URL, an unclosed template action, and an unknown template
// function.
TEST(WireOptionsTest, ValidationFailures) {
  struct Case {
    JSON oidc;
    std::string error;
  } cases[] = {
      {JSON::object(), "provider not set"},
      {{{"provider", JSON::object()}}, "either OIDC discovery or issuer URL must be set"},
      {{{"provider", {{"issuerUrl", "http://a b/%zz"}}}},
       "failed creationg OIDC provider config: failed parsing issuer URL: "},
      {{{"provider", {{"issuerUrl", "https://idp/{{.DeviceID"}}}}, "failed parsing OIDC template: "},
      {{{"provider", {{"discoveryBaseUrl", "https://idp/"}}}, {"transform", "{{ nosuchfunc . }}"}},
       "failed parsing OIDC transformation template: "},
  };
  for (const auto& c : cases) {
    // Fresh options per case keep state prepared by one validation from reaching the next.
    auto err = OIDC(c.oidc)->validateAndInitialize();
    ASSERT_TRUE(err) << c.oidc.dump();
    // Only the prefix is compared, since the text after it comes from the URL or template parser.
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
  }
  // Reading the JSON succeeds even though the key is unusable; the key is parsed only by
  // validateAndInitialize, so the error is expected there.
  auto dpop = Options::FromJSON(std::nullopt, JSON{{"key", "bm90IGEga2V5"}, {"target", "x"}});
  ASSERT_TRUE(dpop.ok());
  auto err = (*dpop)->DPOP->validateAndInitialize();
  ASSERT_TRUE(err);
  // 20 is the length of the expected prefix, including its trailing space.
  EXPECT_EQ(err.Message().substr(0, 20), "failed parsing key: ");
  // The free function accepts a null pointer and reports it as absent OIDC options instead of
  // dereferencing it.
  EXPECT_EQ(Validate(nullptr).Message(), "no OIDC options available");
}

// Covers the transformation in three states: no template yet, the default template, and a template
// from the options.
TEST(WireOptionsTest, TransformDefaultAndCustom) {
  auto o = OIDC({{"provider", {{"discoveryBaseUrl", "https://idp/"}}}});
  // The quotes inside the name would break the rendered JSON if the default template inserted them
  // unescaped.
  JSON claims = {{"name", "Alice \"A\" Smith"}, {"preferred_username", "wireapp://%40alice@x"},
                 {"email", "alice@example.com"}};
  // Before validation there is no template: claims pass unchanged.
  EXPECT_EQ(*o->Transform(claims), claims);
  ASSERT_FALSE(o->validateAndInitialize());
  auto out = o->Transform(claims);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The default template must give back equal values for these claims, so the result matches the
  // input exactly.
  EXPECT_EQ(*out, claims);
  EXPECT_EQ(*o->Transform(JSON::object()), JSON::object());

  // Rendering gives name "p" and extra 1. The rendered name wins over the input's "n", and
  // preferred_username and email, which the template lacks, are copied from the input, making four
  // members.
  auto c = OIDC({{"provider", {{"discoveryBaseUrl", "https://idp/"}}},
                 {"transform", R"({"name": "{{ .preferred_username }}", "extra": 1})"}});
  ASSERT_FALSE(c->validateAndInitialize());
  out = c->Transform({{"name", "n"}, {"preferred_username", "p"}, {"email", "e"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (JSON{{"name", "p"}, {"extra", 1}, {"preferred_username", "p"}, {"email", "e"}}));

  // "[1]" is a valid template and valid JSON, so validation passes. It fails only in Transform,
  // where the rendered text has to be an object.
  auto bad = OIDC({{"provider", {{"discoveryBaseUrl", "https://idp/"}}}, {"transform", "[1]"}});
  ASSERT_FALSE(bad->validateAndInitialize());
  EXPECT_EQ(bad->Transform({{"a", 1}}).error().Message().substr(0, 43),
            "failed unmarshaling transformed OIDC token:");
}

// Counts discoveries and hands out verifiers that echo the configured client id as "aud", which
// lets a test see that the Config reached the verifier.
class CountingClient final : public OIDCClient {
 public:
  std::atomic<int> discoveries{0};
  bool fail = false;
  struct Verifier final : IDTokenVerifier {
    std::string client;
    base::Result<JSON> Verify(const base::Context&, const std::string&) const override {
      return JSON{{"aud", client}};
    }
  };
  struct Prov final : OIDCProvider {
    std::shared_ptr<IDTokenVerifier> Verifier(const Config& c) const override {
      auto v = std::make_shared<CountingClient::Verifier>();
      v->client = c.ClientID;
      return v;
    }
  };
  base::Result<std::shared_ptr<OIDCProvider>> Discover(const base::Context&,
                                                       const std::string&) override {
    ++discoveries;
    // The delay holds the first discovery open long enough for the other threads to arrive, so a
    // missing lock would show up as a count above one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fail) return base::New("discovery failed");
    return std::shared_ptr<OIDCProvider>(std::make_shared<Prov>());
  }
  base::Result<std::shared_ptr<OIDCProvider>> FromConfig(const ProviderConfig&) override {
    return std::shared_ptr<OIDCProvider>(std::make_shared<Prov>());
  }
};

TEST(WireOptionsTest, VerifierMadeOnce) {
  auto o = OIDC({{"provider", {{"discoveryBaseUrl", "https://idp/"}}},
                 {"config", {{"clientId", "wireapp"}}}});
  ASSERT_FALSE(o->validateAndInitialize());
  // Without a client the call fails, but the failure is not kept: the same options succeed below
  // once SetClient has run.
  EXPECT_EQ(o->GetVerifier({}).error().Message(),
            "failed creating new OIDC provider using discovery: no OpenID Connect client");
  auto client = std::make_shared<CountingClient>();
  o->SetClient(client);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<IDTokenVerifier>> got(8);
  // Each thread writes only its own slot of a vector sized beforehand, so the slots need no lock,
  // and they are read after the joins.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = *o->GetVerifier({}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->discoveries.load(), 1);
  // Comparing shared pointers checks identity: all eight callers must hold the same verifier
  // object.
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
  EXPECT_EQ((*got[0]->Verify({}, "t"))["aud"], "wireapp");

  // With an issuer URL and no discovery URL the explicit configuration path is taken, and a
  // missing client gives its own message there.
  auto none = OIDC({{"provider", {{"issuerUrl", "https://idp/"}}}});
  ASSERT_FALSE(none->validateAndInitialize());
  EXPECT_EQ(none->GetVerifier({}).error().Message(), "no OIDC provider available");
}

}  // namespace
}  // namespace klev::provisionerwire
