// The Nebula kind with CA and host certificates from Debian's nebula-cert
// and tokens signed by the host's X25519 key with XEdDSA.
#include "certificates/authority/provisioner/nebula.h"

#include "base/base64.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "crypto/jose/jose.h"
#include "crypto/pemutil/pem.h"
#include "crypto/x25519/x25519.h"
#include "internal/testenv/paths.h"

namespace klev::provisioner {
namespace nebula_test {
namespace {

using namespace kindtest;  // NOLINT

// Each test gets a new fixture, and so its own temporary directory, keys and initialized
// provisioner. Token() builds a signed token from claims, a header value and a key file that are
// chosen separately, so a test can spoil one of them and keep the rest valid.
class NebulaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh(dir_,
       "nebula-cert ca -name 'Test CA' -duration 48h -ips 10.1.0.0/16 && "
       "nebula-cert sign -name host1 -ip 10.1.0.5/16 && "
       "mkdir other && cd other && nebula-cert ca -name Other -duration 48h && "
       "nebula-cert sign -name host9 -ip 10.1.0.9/16");
    // Nebula derives from enable_shared_from_this, which needs an object owned by a shared_ptr.
    n_ = std::make_shared<Nebula>();
    ASSERT_FALSE(n_->UnmarshalJSON({{"type", "Nebula"},
                                    {"name", "overlay"},
                                    {"roots", B64(Read("ca.crt"))}}));
    // Runs after UnmarshalJSON because it reads the name and roots decoded there.
    auto err = n_->Init(TestConfig());
    ASSERT_FALSE(err) << err.Message();
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string B64(const std::string& s) {
    return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Returns the raw bytes inside the PEM armour. The file must exist and hold a PEM block, since
  // the block is used directly.
  std::string PEMBody(const std::string& name) {
    auto [block, rest] = pemutil::Decode(Read(name));
    auto span = block->bytes.span();
    return std::string(span.begin(), span.end());
  }

  // A token of the host's key; header "nebula" as given (null: absent).
  std::string Token(const json& claims, const json& header, const std::string& key = "host1.key") {
    auto raw = PEMBody(key);
    auto priv = x25519::PrivateKey::FromBytes(
        std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    EXPECT_TRUE(priv.ok());
    jose::SignerOptions opts;
    opts.WithType("JWT");
    if (!header.is_null()) opts.WithHeader("nebula", header);
    auto signer = jose::NewSigner(
        jose::XEdDSA, std::shared_ptr<jose::OpaqueSigner>(std::make_shared<jose::X25519Signer>(*priv)),
        opts);
    EXPECT_TRUE(signer.ok()) << signer.error().Message();
    std::string payload = claims.dump();
    auto jws = (*signer)->Sign(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    EXPECT_TRUE(jws.ok());
    return jws->CompactSerialize();
  }
  // The baseline is valid for AuthorizeSign: issuer "overlay", subject "host1" and the sign
  // audience with this provisioner's fragment. A patch replaces members, and a null in it removes
  // one.
  json Claims(json patch = json::object()) {
    return With(TokenClaims("overlay", "host1", Aud("sign", "nebula/overlay")), patch);
  }
  std::string Host1() { return B64(PEMBody("host1.crt")); }

  x509::testing::TempDir dir_;
  std::shared_ptr<Nebula> n_;
};

// Apart from the last, the cases follow the order of checks in authorizeToken: each token passes
// the earlier checks and fails at the one named. Moving a check there can therefore change which
// message a case gets.
TEST_F(NebulaTest, TokenChecks) {
  base::Context ctx;
  struct Case {
    std::string token;
    std::string message;  // the error's own text, or its public message
  } cases[] = {
      {Token(Claims(), nullptr), "failed to parse token: nebula header is missing"},
      {Token(Claims(), 5), "failed to parse token: nebula header is not valid"},
      {Token(Claims(), "%%%"), "failed to parse token: nebula header is not valid"},
      {Token(Claims(), B64("garbage")), "failed to parse nebula certificate: nebula header is not valid"},
      {Token(Claims(), B64(PEMBody("other/host9.crt")), "other/host9.key"),
       "token is not valid: failed to verify certificate against configured CA"},
      {Token(Claims(), Host1(), "other/host9.key"), "token is not valid: signature does not match"},
      {Token(Claims({{"iss", "someone"}}), Host1()), "token is not valid: invalid claims"},
      {Token(Expired(Claims(), 120), Host1()), "token is not valid: invalid claims"},
      {Token(Claims({{"aud", Aud("sign")}}), Host1()), "token is not valid: invalid claims"},
      {Token(Claims({{"sub", ""}}), Host1()), "token is not valid: subject cannot be empty"},
      {"not.a.token", "failed to parse token"},
  };
  for (const auto& c : cases) {
    auto got = n_->AuthorizeSign(ctx, c.token);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(Status(got.error()), 401) << c.message;
    // Errors made by Refused keep the cause's text in Message() and the expected text in
    // PublicMessage(), while those made directly by errs::Unauthorized have it in Message().
    // Either place counts.
    EXPECT_TRUE(got.error().Message() == c.message || PublicMessage(got.error()) == c.message)
        << c.message << " / " << got.error().Message() << " / " << PublicMessage(got.error());
  }
}

TEST_F(NebulaTest, SignOptionsAndNames) {
  base::Context ctx;
  auto opts = n_->AuthorizeSign(ctx, Token(Claims(), Host1()));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 10u);
  EXPECT_EQ((*opts)[0].get(), n_.get());
  // A cast to a reference throws std::bad_cast if position 5 holds another type, so a reordered
  // list fails the test here.
  auto& sans = dynamic_cast<nebulaSANsValidator&>(*(*opts)[5]);
  EXPECT_EQ(sans.Name, "host1");
  ASSERT_EQ(sans.Networks.size(), 1u);

  // Each call overwrites r.key and r.der, so a request is parsed before the next one is made.
  auto csr = [&](const std::string& ip) {
    Sh(dir_, "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout r.key "
             "-subj /CN=host1 -addext subjectAltName=DNS:host1,IP:" + ip + " -outform DER -out r.der 2>/dev/null");
    auto der = Read("r.der");
    return *x509::ParseCertificateRequest(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  };
  EXPECT_FALSE(sans.Valid(csr("10.1.0.5")));
  auto err = sans.Valid(csr("10.1.0.6"));
  ASSERT_TRUE(err);
  EXPECT_EQ(Status(err), 403);
  EXPECT_NE(err.Message().find("certificate request contains invalid IP addresses - got [10.1.0.6], want [10.1.0.5]"),
            std::string::npos)
      << err.Message();
  // A name and an IPv6 network, as a version 2 certificate may carry.
  nebulaSANsValidator v6("host1", {{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 64}});
  EXPECT_FALSE(v6.Valid(csr("fd00::5")));
  EXPECT_TRUE(v6.Valid(csr("fd00::6")));

  EXPECT_EQ(*n_->GetTokenID(Token(Claims(), Host1())), "token-1");
  // "any" is no token at all, which shows that the refusal does not depend on parsing it.
  EXPECT_EQ(n_->AuthorizeRevoke(ctx, "any").Message(), "nebula provisioner does not support revoke");
  EXPECT_EQ(Status(n_->AuthorizeRevoke(ctx, "any")), 401);
}

TEST_F(NebulaTest, SSHSign) {
  base::Context ctx;
  auto ssh = [&](const json& opts) {
    json c = With(TokenClaims("overlay", "host1", Aud("ssh/sign", "nebula/overlay")), {});
    // With null options the "klev" claim is absent, so AuthorizeSSHSign skips its whole options
    // block and uses the certificate's defaults.
    if (!opts.is_null()) c["klev"] = {{"ssh", opts}};
    return n_->AuthorizeSSHSign(ctx, Token(c, Host1()));
  };

  // No SSH options: the certificate's name and addresses, key id "sub".
  auto opts = ssh(nullptr);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // Compares kinds and order together: these eight options are there whether or not the token has
  // SSH options.
  EXPECT_EQ(Kinds(*opts),
            (std::vector<std::string>{
                Kind<Nebula>(), Kind<sshCertificateOptionsFunc>(), Kind<sshLimitDuration>(),
                Kind<sshDefaultPublicKeyValidator>(), Kind<sshCertValidityValidator>(),
                Kind<sshCertDefaultValidator>(), Kind<sshNamePolicyValidator>(),
                Kind<WebhookController>()}));
  EXPECT_EQ((*opts)[0].get(), n_.get());
  auto* limit = dynamic_cast<const sshLimitDuration*>((*opts)[2].get());
  ASSERT_TRUE(limit);
  EXPECT_GT(limit->NotAfter, Now());
  auto* hooks = dynamic_cast<const WebhookController*>((*opts)[7].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookSSH);
  EXPECT_EQ(hooks->TemplateData->Get("KeyID").AsString(), "host1");
  EXPECT_EQ(hooks->TemplateData->Get("Type").AsString(), "host");
  EXPECT_EQ(hooks->TemplateData->Get("Principals").AsList().size(), 2u);
  EXPECT_EQ(hooks->TemplateData->Get("Principals").AsList()[1].AsString(), "10.1.0.5");
  EXPECT_TRUE(hooks->TemplateData->Get("Extensions").IsNil());
  EXPECT_TRUE(hooks->TemplateData->Get("AuthorizationCrt").IsMap());
  // The default template renders a host certificate of those names.
  auto* tmpl = dynamic_cast<const SSHCertificateOptions*>((*opts)[1].get());
  ASSERT_TRUE(tmpl);
  sshutil::Options rendered;
  // Runs the option functions against an empty request, so what is rendered comes from the
  // template data alone.
  for (const auto& fn : tmpl->Options(SignSSHOptions{}))
    ASSERT_FALSE(fn(sshutil::CertificateRequest{}, rendered));
  EXPECT_EQ(json::parse(rendered.cert_buffer),
            json({{"type", "host"}, {"keyId", "host1"}, {"principals", {"host1", "10.1.0.5"}},
                  {"extensions", nullptr}, {"criticalOptions", nullptr}}))
      << rendered.cert_buffer;

  // Options: two option validators and the two modifiers come first.
  opts = ssh({{"certType", "host"}, {"keyID", "k1"}, {"principals", {"host1", "10.1.0.5"}},
              {"validAfter", "2030-01-01T00:00:00Z"}, {"validBefore", "1h"}});
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // Two option validators, two validity modifiers and the eight options listed above make twelve,
  // which puts the webhook controller at 11.
  ASSERT_EQ(opts->size(), 12u);
  auto* fixed = dynamic_cast<const sshCertOptionsValidator*>((*opts)[0].get());
  auto* asked = dynamic_cast<const sshCertOptionsValidator*>((*opts)[1].get());
  ASSERT_TRUE(fixed && asked);
  EXPECT_EQ(fixed->want.CertType, "host");
  EXPECT_EQ(fixed->want.KeyID, "host1");
  EXPECT_EQ(asked->want.KeyID, "k1");
  SignSSHOptions user;
  user.CertType = "user";
  user.KeyID = "host1";
  // The key ID matches, so it is the type "user" that causes the refusal.
  EXPECT_EQ(Status(fixed->Valid(user)), 403);
  auto* after = dynamic_cast<const sshCertValidAfterModifier*>((*opts)[2].get());
  auto* before = dynamic_cast<const sshCertValidBeforeModifier*>((*opts)[3].get());
  ASSERT_TRUE(after && before);
  // 2030-01-01 is 21915 days after the epoch, and 21915 * 86400 = 1893456000.
  EXPECT_EQ(after->value, 1893456000u);
  // "1h" counts from now, not from validAfter, although that is set to 2030 here. The tolerance of
  // 60 seconds covers the time the test takes.
  EXPECT_NEAR(static_cast<double>(before->value), static_cast<double>(NowUnix(3600)), 60);
  hooks = dynamic_cast<const WebhookController*>((*opts)[11].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->TemplateData->Get("KeyID").AsString(), "k1");

  // Names and types outside the certificate give 403, and times before 1970 give 400. In the
  // second case "host1" alone would pass, but one bad principal refuses the whole list.
  // 1969-12-31T23:59:59Z is one second before the epoch, the nearest value that must fail.
  struct Refusal {
    json opts;
    int status;
    std::string message;
  } refusals[] = {
      {{{"principals", {"host2"}}},
       403,
       "ssh certificate principals contains invalid name or IP addresses - got [host2], want host1 "
       "or [10.1.0.5]"},
      {{{"principals", {"host1", "10.1.0.6"}}},
       403,
       "ssh certificate principals contains invalid name or IP addresses - got [host1 10.1.0.6], "
       "want host1 or [10.1.0.5]"},
      {{{"certType", "user"}}, 403, "ssh certificate type does not match - got user, want host"},
      {{{"validAfter", "1969-12-31T23:59:59Z"}}, 400, "ssh certificate validity cannot be before"},
      {{{"validBefore", "1960-01-01T00:00:00Z"}}, 400, "ssh certificate validity cannot be before"},
  };
  for (const auto& r : refusals) {
    auto got = ssh(r.opts);
    ASSERT_FALSE(got.ok()) << r.message;
    EXPECT_EQ(Status(got.error()), r.status) << r.message;
    EXPECT_NE(got.error().Message().find(r.message), std::string::npos) << got.error().Message();
  }
  // The token's checks hold here too: a sign audience is not an SSH one.
  auto wrongAud = n_->AuthorizeSSHSign(ctx, Token(Claims(), Host1()));
  ASSERT_FALSE(wrongAud.ok());
  EXPECT_EQ(wrongAud.error().Message(), "token is not valid: invalid claims");

  // SSH disabled, by the provisioner's own claim or the global one: refused
  // before the token is read.
  for (bool own : {true, false}) {
    auto off = std::make_shared<Nebula>();
    json rec = {{"type", "Nebula"}, {"name", "overlay"}, {"roots", B64(Read("ca.crt"))}};
    // When own is true the global setting allows SSH and the provisioner's claim turns it off;
    // when false, the global setting itself is off.
    if (own) rec["claims"] = {{"enableSSHCA", false}};
    ASSERT_FALSE(off->UnmarshalJSON(rec));
    ASSERT_FALSE(off->Init(TestConfig(/*sshCA=*/own)));
    // If the token were read first, "garbage" would give "failed to parse token" instead of the
    // message expected below.
    auto got = off->AuthorizeSSHSign(ctx, "garbage");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(Status(got.error()), 401);
    EXPECT_EQ(got.error().Message(), "ssh is disabled for nebula provisioner 'overlay'");
  }
}

// Certificates that nebula-cert cannot make, from the tests' own encoder.
constexpr char kEncoded[] = R"({"certs": [
  {"out": "ca2", "version": 2, "curve": "25519", "name": "CA v2", "ca": true,
   "networks": ["10.1.0.0/16", "fd00::/64"]},
  {"out": "host2", "version": 2, "curve": "25519", "name": "host1", "signer": "ca2",
   "networks": ["10.1.0.5/16", "fd00::5/64"]},
  {"out": "pca2", "version": 2, "curve": "P256", "name": "P-256 CA v2", "ca": true},
  {"out": "phost2", "version": 2, "curve": "P256", "name": "phost", "signer": "pca2",
   "networks": ["10.3.0.5/16"]},
  {"out": "offcurve", "version": 2, "curve": "P256", "name": "phost", "signer": "pca2",
   "networks": ["10.3.0.5/16"], "offCurve": true},
  {"out": "pca1", "version": 1, "curve": "P256", "name": "P-256 CA v1", "ca": true},
  {"out": "phost1", "version": 1, "curve": "P256", "name": "phost", "signer": "pca1",
   "networks": ["10.3.0.6/16"]}
]})";

// Covers the paths that SetUp's certificates do not reach: the version 2 decoder, IPv6 networks
// and the P-256 branch of authorizeToken, in both certificate versions.
TEST_F(NebulaTest, VersionTwoAndP256Tokens) {
  base::Context ctx;
  dir_.Write("encoded.json", kEncoded);
  Sh(dir_, (std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/certificates/authority/provisioner/nebulacert/testdata/make_certs.py < encoded.json"));
  auto p = std::make_shared<Nebula>();
  // The four PEM files are joined into one roots value, so a single pool has to hold CAs of both
  // versions and both curves.
  ASSERT_FALSE(p->UnmarshalJSON(
      {{"type", "Nebula"},
       {"name", "overlay"},
       {"roots", B64(Read("ca.crt") + Read("ca2.crt") + Read("pca2.crt") + Read("pca1.crt"))}}));
  auto err = p->Init(TestConfig());
  ASSERT_FALSE(err) << err.Message();

  // A version 2 host: its names are the name and both network addresses.
  auto opts = p->AuthorizeSign(ctx, Token(Claims(), B64(PEMBody("host2.crt")), "host2.key"));
  ASSERT_TRUE(opts.ok()) << PublicMessage(opts.error()) << ": " << opts.error().Message();
  auto* hooks = dynamic_cast<const WebhookController*>((*opts)[9].get());
  ASSERT_TRUE(hooks);
  std::vector<std::string> names;
  // The token has no SANs of its own, so this list is the one AuthorizeSign fills in from the
  // certificate.
  for (const auto& san : hooks->TemplateData->Get("SANs").AsList()) {
    texttemplate::Value v;
    ASSERT_TRUE(san.AsRecord().Field("Value", v));
    names.push_back(v.AsString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"host1", "10.1.0.5", "fd00::5"}));
  auto ssh = p->AuthorizeSSHSign(
      ctx, Token(With(TokenClaims("overlay", "host1", Aud("ssh/sign", "nebula/overlay")),
                      {{"klev", {{"ssh", {{"principals", {"fd00::5", "host1"}}}}}}}),
                 B64(PEMBody("host2.crt")), "host2.key"));
  EXPECT_TRUE(ssh.ok()) << ssh.error().Message();

  // P-256 hosts of both versions sign ES256 tokens.
  auto es256 = [&](const std::string& crt, const std::string& key) {
    // Token() signs only with X25519 keys, so ES256 tokens come from SignTokens. If that returns
    // nothing, the empty string fails later as an unparsable token.
    json req = {{"key", key},
                {"alg", "ES256"},
                {"claims", Claims()},
                {"headers", {{"nebula", B64(PEMBody(crt))}}}};
    auto tokens = SignTokens(dir_, json::array({req}));
    return tokens.empty() ? std::string() : tokens[0];
  };
  for (const char* host : {"phost2", "phost1"}) {
    auto got = p->AuthorizeSign(ctx, es256(std::string(host) + ".crt", std::string(host) + ".pem"));
    EXPECT_TRUE(got.ok()) << host << ": " << got.error().Message();
  }
  // The off-curve certificate is signed by pca2, so it passes the pool and the shape check and
  // fails only when its key is parsed. The other two pair a valid certificate with another host's
  // key, once for each kind of host key.
  struct Case {
    std::string token, message;
  } cases[] = {
      {es256("offcurve.crt", "phost2.pem"), "failed to parse nebula public key"},
      {es256("phost2.crt", "phost1.pem"), "token is not valid: signature does not match"},
      {Token(Claims(), B64(PEMBody("host2.crt")), "host1.key"),
       "token is not valid: signature does not match"},
  };
  for (const auto& c : cases) {
    auto got = p->AuthorizeSign(ctx, c.token);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(Status(got.error()), 401);
    EXPECT_EQ(PublicMessage(got.error()), c.message) << got.error().Message();
  }
}

TEST_F(NebulaTest, InitRefusals) {
  auto bad = std::make_shared<Nebula>();
  // host1.crt is a valid certificate but not a CA, so the JSON decodes and the refusal comes from
  // building the pool.
  ASSERT_FALSE(bad->UnmarshalJSON({{"type", "Nebula"}, {"name", "x"}, {"roots", B64(Read("host1.crt"))}}));
  auto err = bad->Init(TestConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(Status(err), 500);
  EXPECT_NE(err.Message().find("failed to create CA pool: "), std::string::npos);
  auto none = std::make_shared<Nebula>();
  // Missing roots are accepted while decoding; Init is where they become an error.
  ASSERT_FALSE(none->UnmarshalJSON({{"type", "Nebula"}, {"name", "x"}}));
  EXPECT_EQ(none->Init(TestConfig()).Message(), "provisioner root(s) cannot be empty");
}

}  // namespace
}  // namespace nebula_test
}  // namespace klev::provisioner
