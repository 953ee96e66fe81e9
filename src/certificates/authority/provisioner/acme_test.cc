/*
 * Tests the ACME provisioner from its JSON record through Init to the answers it gives the ACME
 * server. Most tests build a record with Basic and Record, call Init with the shared TestConfig
 * and then query it; Record only decodes, so a bad setting shows up at Init. Errors are true when
 * set, so ASSERT_FALSE on Init means it succeeded. The tests that need certificates or keys make
 * them with the openssl command in a temporary directory.
 */
#include "certificates/authority/provisioner/acme.h"

#include "base/base64.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/authority/provisioner/wire/wire.h"

namespace klev::provisioner {
namespace acme_test {
namespace {

using namespace kindtest;  // NOLINT

// Returns a decoded record that is not yet initialised. It uses EXPECT because the ASSERT macros
// cannot be used in a function that returns a value. The record is held by a shared_ptr because
// AuthorizeSign hands it out as one of its options.
std::shared_ptr<ACME> Record(const json& j) {
  auto a = std::make_shared<ACME>();
  auto err = a->UnmarshalJSON(j);
  EXPECT_FALSE(err) << err.Message();
  return a;
}

// The smallest record that Init accepts, with the patch laid over it key by key; a key in the
// patch replaces the whole value and is not merged into it.
json Basic(json patch = json::object()) {
  json j = {{"type", "ACME"}, {"name", "acme"}};
  for (auto& [k, v] : patch.items()) j[k] = v;
  return j;
}

// Byte fields such as attestationRoots and the DPoP key travel as base64 in JSON, so PEM text has
// to be encoded before it goes into a record.
std::string B64(const std::string& s) {
  return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Every message along the first-cause chain of an error.
std::vector<std::string> Chain(base::Error err) {
  std::vector<std::string> out;
  // Follows only the first cause at each level and stops at an error that has none. A success
  // gives an empty list, so a missing error also fails a comparison with an expected chain.
  while (err) {
    out.push_back(err.Message());
    auto causes = err.Unwrap();
    err = causes.empty() ? base::Error() : causes.front();
  }
  return out;
}

TEST(ACMETest, ChallengesAndFormats) {
  base::Context ctx;
  // The upper-case name passes Init because validation lower-cases it first. The list then
  // replaces the defaults, which is why http-01 is off below.
  auto a = Record(Basic({{"challenges", {"DNS-01"}}}));
  ASSERT_FALSE(a->Init(TestConfig()));
  EXPECT_TRUE(a->IsChallengeEnabled(ctx, {"dns-01"}));
  EXPECT_TRUE(a->IsChallengeEnabled(ctx, {"dn\u017F-01"}));  // long s folds to s
  EXPECT_FALSE(a->IsChallengeEnabled(ctx, {"device-attest-01"}));
  EXPECT_FALSE(a->IsChallengeEnabled(ctx, {"http-01"}));

  auto d = Record(Basic());
  ASSERT_FALSE(d->Init(TestConfig()));
  for (const char* c : {"http-01", "dns-01", "TLS-ALPN-01"})
    EXPECT_TRUE(d->IsChallengeEnabled(ctx, {c})) << c;
  // The first two are known names that have to be listed to be enabled; the empty string and the
  // trailing space check that nothing is trimmed or matched loosely.
  for (const char* c : {"device-attest-01", "wire-oidc-01", "", "dns-01 "})
    EXPECT_FALSE(d->IsChallengeEnabled(ctx, {c})) << c;
  for (const char* f : {"apple", "klev", "tpm", "TPM", "KLEV"})
    EXPECT_TRUE(d->IsAttestationFormatEnabled(ctx, {f})) << f;
  for (const char* f : {"android-key", "", "tpm2"})
    EXPECT_FALSE(d->IsAttestationFormatEnabled(ctx, {f})) << f;

  // Both lists are set here, so the default formats klev and apple are off as well.
  auto t = Record(Basic({{"challenges", {"device-attest-01"}}, {"attestationFormats", {"tpm"}}}));
  ASSERT_FALSE(t->Init(TestConfig()));
  EXPECT_TRUE(t->IsChallengeEnabled(ctx, {"Device-Attest-01"}));
  EXPECT_TRUE(t->IsAttestationFormatEnabled(ctx, {"Tpm"}));
  EXPECT_FALSE(t->IsAttestationFormatEnabled(ctx, {"klev"}));
  EXPECT_FALSE(t->IsAttestationFormatEnabled(ctx, {"apple"}));

  EXPECT_EQ(ACMEChallenge{"Wire-OIDC-01"}.String(), "wire-oidc-01");
  EXPECT_EQ(ACMEAttestationFormat{"KLEV"}.String(), "klev");
  EXPECT_FALSE(ACMEChallenge{"WIRE-DPOP-01"}.Validate());
}

TEST(ACMETest, InitRefusals) {
  // Each record decodes without error and is refused by Init alone, with exactly this message. In
  // the first challenge case both "Foo-01" and "bar" are unknown, and the earlier one is reported.
  // The next one ends in a newline, which %q turns into a visible \n inside the quotes.
  struct Case {
    json record;
    std::string error;
  } cases[] = {
      {{{"name", "acme"}}, "provisioner type cannot be empty"},
      {{{"type", "ACME"}}, "provisioner name cannot be empty"},
      {Basic({{"challenges", {"dns-01", "Foo-01", "bar"}}}), "acme challenge \"foo-01\" is not supported"},
      {Basic({{"challenges", {"DNS-02\n"}}}), "acme challenge \"dns-02\\n\" is not supported"},
      {Basic({{"attestationFormats", {"tpm", "Android"}}}),
       "acme attestation format \"android\" is not supported"},
      {Basic({{"attestationRoots", B64("no pem here")}}),
       "error parsing attestationRoots: no certificates found"},
  };
  for (const auto& c : cases) {
    auto a = Record(c.record);
    auto err = a->Init(TestConfig());
    ASSERT_TRUE(err) << c.record.dump();
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(ACMETest, AttestationRootsWhateverTheirLabel) {
  x509::testing::TempDir dir;
  // The sed step rewrites the label in both the BEGIN and the END line, so relabelled.pem holds
  // the same certificate under another label. root.pub is a well-formed PEM block that holds a
  // bare public key.
  Sh(dir,
     "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key "
     "-out root.pem -subj /CN=Attestation-Root -days 2 2>/dev/null && "
     "openssl pkey -in root.key -pubout -out root.pub && "
     "sed 's/CERTIFICATE/ATTESTATION ROOT/' root.pem > relabelled.pem");
  auto read = [&](const char* name) {
    std::ifstream in(dir.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto plain = Record(Basic({{"attestationRoots", B64(read("root.pem"))}}));
  ASSERT_FALSE(plain->Init(TestConfig()));
  auto [pool, ok] = plain->GetAttestationRoots();
  ASSERT_TRUE(ok);
  ASSERT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->front().Subject.CommonName, "Attestation-Root");

  // The same certificate appears twice, once under each label, and both copies count: the pool
  // does not drop duplicates.
  auto relabelled =
      Record(Basic({{"attestationRoots", B64(read("relabelled.pem") + read("root.pem"))}}));
  ASSERT_FALSE(relabelled->Init(TestConfig()));
  EXPECT_EQ(relabelled->GetAttestationRoots().first->size(), 2u);

  // The first block is a good certificate, yet Init fails as a whole, because the public key block
  // is parsed as a certificate too.
  auto key = Record(Basic({{"attestationRoots", B64(read("root.pem") + read("root.pub"))}}));
  auto err = key->Init(TestConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error parsing attestationRoots: malformed certificate");

  // Without configured roots the pair is null and false, so the pointer may be used only when the
  // flag is true.
  auto none = Record(Basic());
  ASSERT_FALSE(none->Init(TestConfig()));
  EXPECT_FALSE(none->GetAttestationRoots().second);
  EXPECT_EQ(none->GetAttestationRoots().first, nullptr);
}

TEST(ACMETest, WireOptionsErrorsNest) {
  // An OIDC part that is complete enough to pass validation, so that the third case fails on the
  // missing DPoP part alone.
  json oidc = {{"provider", {{"discoveryBaseUrl", "https://idp.example.com/"}}}};
  // The cases go one step further each time: no options at all, options without a Wire part, a
  // Wire part without DPoP, and both parts present but empty. The last two list only wire-dpop-01
  // and still have their OIDC part checked, so either Wire challenge needs both parts.
  struct Case {
    json record;
    std::vector<std::string> chain;
  } cases[] = {
      {Basic({{"challenges", {"wire-oidc-01"}}}),
       {"failed initializing Wire options: failed getting Wire options: no options available",
        "failed getting Wire options: no options available", "no options available"}},
      {Basic({{"challenges", {"wire-oidc-01"}}, {"options", {{"x509", json::object()}}}}),
       {"failed initializing Wire options: failed getting Wire options: no Wire options available",
        "failed getting Wire options: no Wire options available", "no Wire options available"}},
      {Basic({{"challenges", {"wire-dpop-01"}}, {"options", {{"wire", {{"oidc", oidc}}}}}}),
       {"failed initializing Wire options: failed validating Wire options: no DPoP options "
        "available",
        "failed validating Wire options: no DPoP options available", "no DPoP options available"}},
      {Basic({{"challenges", {"wire-dpop-01"}},
              {"options", {{"wire", {{"oidc", json::object()}, {"dpop", json::object()}}}}}}),
       {"failed initializing Wire options: failed validating Wire options: failed initializing "
        "OIDC options: provider not set",
        "failed validating Wire options: failed initializing OIDC options: provider not set",
        "failed initializing OIDC options: provider not set", "provider not set"}},
  };
  for (const auto& c : cases) {
    auto a = Record(c.record);
    // Compares every level and not just the outer text, which would catch a wrapper that copies
    // the message but loses the cause.
    EXPECT_EQ(Chain(a->Init(TestConfig())), c.chain) << c.record.dump();
  }
  // Only the exact lower-case names turn the Wire options on.
  auto upper = Record(Basic({{"challenges", {"WIRE-OIDC-01"}}}));
  EXPECT_FALSE(upper->Init(TestConfig()));
  EXPECT_EQ(upper->GetWireOptions(), nullptr);
}

TEST(ACMETest, WireOptionsWithDiscoveryOnly) {
  x509::testing::TempDir dir;
  // Only the public half goes into the record; the private key is made just to derive it.
  Sh(dir, "openssl genpkey -algorithm ed25519 -out dpop.key && openssl pkey -in dpop.key -pubout "
          "-out dpop.pub");
  std::ifstream in(dir.path() / "dpop.pub");
  std::string pub(std::istreambuf_iterator<char>(in), {});
  auto a = Record(Basic(
      {{"challenges", {"wire-oidc-01", "wire-dpop-01"}},
       {"options",
        {{"wire",
          {{"oidc", {{"provider", {{"discoveryBaseUrl", "https://idp.example.com/"}}}}},
           {"dpop",
            {{"key", B64(pub)},
             {"target", "https://wire.example.com/clients/{{.DeviceID}}/access-token"}}}}}}}}));
  auto err = a->Init(TestConfig());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(a->GetWireOptions(), nullptr);
  auto* o = a->GetWireOptions()->GetOIDCOptions();
  ASSERT_NE(o, nullptr);
  // With a discovery URL alone there is no fixed provider configuration to report.
  EXPECT_FALSE(o->GetProviderConfig().has_value());
  // No OIDC target is configured, so the result is an empty string and not an error, unlike the
  // DPoP target below, which refuses an empty device ID.
  auto target = o->EvaluateTarget("");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "");
  auto* d = a->GetWireOptions()->GetDPOPOptions();
  // The ID replaces {{.DeviceID}} as it stands: its own "://", "!" and "@" appear unescaped in the
  // resulting URL.
  auto dt = d->EvaluateTarget("wireapp://x!1@wire.example.com");
  ASSERT_TRUE(dt.ok()) << dt.error().Message();
  EXPECT_EQ(*dt, "https://wire.example.com/clients/wireapp://x!1@wire.example.com/access-token");
  EXPECT_EQ(d->EvaluateTarget("").error().Message(), "deviceID must not be empty");
  EXPECT_TRUE(std::holds_alternative<keys::PublicKey>(d->GetSigningKey()));
}

TEST(ACMETest, OrderIdentifiers) {
  base::Context ctx;
  // This record has no name policy, so a type that would be unknown under a policy passes too, and
  // "not checked" is accepted as an IP address.
  auto open = Record(Basic({{"challenges", {"device-attest-01"}}}));
  ASSERT_FALSE(open->Init(TestConfig()));
  for (const char* type : {"permanent-identifier", "ip", "dns", "anything"})
    EXPECT_FALSE(open->AuthorizeOrderIdentifier(ctx, {type, "not checked"})) << type;

  // The empty x509 object is there so that Options and X509 exist when the next statement
  // dereferences them. The names must be set before Init, which builds the policy from them.
  auto a = Record(Basic({{"options", {{"x509", json::object()}}}}));
  a->Options->X509->AllowedNames = authpolicy::X509NameOptions{
      .DNSDomains = {"*.example.com"}, .IPRanges = {"10.0.0.0/8"}, .URIDomains = {"wire.example"}};
  ASSERT_FALSE(a->Init(TestConfig()));
  struct Case {
    ACMEIdentifier id;
    std::string error;  // "": allowed; "*": refused by the policy
  } cases[] = {
      {{"dns", "host.example.com"}, ""},
      {{"dns", "host.example.org"}, "*"},
      {{"ip", "10.1.2.3"}, ""},
      {{"ip", "192.168.1.1"}, "*"},
      {{"ip", "not an address"}, "*"},
      {{"permanent-identifier", "serial-1"},
       "invalid ACME identifier type 'permanent-identifier' provided"},
      {{"DNS", "host.example.com"}, "invalid ACME identifier type 'DNS' provided"},
      {{"wireapp-user", R"({"name":"Alice","domain":"wire.example"})"},
       "failed parsing Wire SANs: handle must not be empty"},
      {{"wireapp-device", R"({"name":"n","domain":"d","handle":"h"})"},
       "failed parsing Wire SANs: client-id must not be empty"},
      {{"wireapp-user", R"({"name":"A","domain":"d","handle":"wireapp://%40alice@wire.example"})"},
       ""},
      {{"wireapp-device",
        R"({"name":"A","domain":"d","handle":"h","client-id":"wireapp://x!1@other.example"})"},
       "*"},
  };
  for (const auto& c : cases) {
    auto err = a->AuthorizeOrderIdentifier(ctx, c.id);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.id.Type << " " << c.id.Value << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.id.Type << " " << c.id.Value;
      // For "*" any error will do, as the wording belongs to the policy engine.
      if (c.error != "*") {
        EXPECT_EQ(err.Message(), c.error);
      }
    }
  }
}

TEST(ACMETest, SignOptionsAndRefusals) {
  base::Context ctx;
  auto a = Record(Basic({{"forceCN", true}}));
  ASSERT_FALSE(a->Init(TestConfig()));
  auto opts = a->AuthorizeSign(ctx, "ignored");
  ASSERT_TRUE(opts.ok());
  // Fixes both the number and the order of the options; the casts below index into the list and
  // rely on that order.
  EXPECT_EQ(Kinds(*opts),
            (std::vector<std::string>{Kind<ACME>(), Kind<provisionerExtensionOption>(),
                                      Kind<forceCNOption>(), Kind<profileDefaultDuration>(),
                                      Kind<defaultPublicKeyValidator>(), Kind<validityValidator>(),
                                      Kind<x509NamePolicyValidator>(),
                                      Kind<WebhookController>()}));
  // The first option is the record itself and not a copy.
  EXPECT_EQ((*opts)[0].get(), a.get());
  // A cast to a reference throws when the option is of another kind, so a wrong order cannot pass
  // unnoticed.
  EXPECT_TRUE(dynamic_cast<forceCNOption&>(*(*opts)[2]).ForceCN);
  EXPECT_FALSE(dynamic_cast<provisionerExtensionOption&>(*(*opts)[1]).Disabled);
  EXPECT_EQ(a->DefaultTLSCertDuration(), std::chrono::hours(48));

  EXPECT_FALSE(a->AuthorizeRevoke(ctx, ""));
  EXPECT_FALSE(a->AuthorizeRevoke(ctx, "any.token.at-all"));
  // The token plays no part: an empty one and one shaped like a JWT get the same error, which
  // equals the shared constant.
  for (const char* t : {"", "a.b.c"}) {
    auto id = a->GetTokenID(t);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), ErrTokenFlowNotSupported);
    EXPECT_EQ(id.error().Message(), "token flow is not supported");
  }

  // ACME does not override the SSH methods, so the answers come from its base class, which refuses
  // with status 401.
  auto sign = a->AuthorizeSSHSign(ctx, "t");
  ASSERT_FALSE(sign.ok());
  EXPECT_EQ(Status(sign.error()), 401);
  EXPECT_THAT(sign.error().Message(), testing::HasSubstr("provisioner.AuthorizeSSHSign not implemented"));
  EXPECT_EQ(Status(a->AuthorizeSSHRevoke(ctx, "t")), 401);
  EXPECT_EQ(Status(a->AuthorizeSSHRenew(ctx, "t").error()), 401);
  EXPECT_EQ(Status(a->AuthorizeSSHRekey(ctx, "t").error()), 401);
}

}  // namespace
}  // namespace acme_test
}  // namespace klev::provisioner
