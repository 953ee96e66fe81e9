// The X5C kind against chains made by the openssl CLI and tokens signed by
// PyJWT with the leaf's key.
#include "certificates/authority/provisioner/x5c.h"

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::provisioner {
namespace x5c_test {
namespace {

using namespace kindtest;  // NOLINT
using ::testing::HasSubstr;

// The name goes into the issuer claim, the audience fragment "x5c/x5c-1" and the expected
// messages. Several tokens and expectations below spell "x5c-1" out, so a change here has to be
// made there too.
constexpr const char* kName = "x5c-1";

// The openssl extension sections of the test PKI.
constexpr const char* kExtensions = R"([ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[leaf]
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
[noclient]
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
[nods]
keyUsage=critical,keyAgreement
extendedKeyUsage=clientAuth
)";

// One PKI and one batch of signed tokens serve the whole suite, since running openssl and the
// signer is slow. The tests only read them, by name through Token, File and Cert, and build their
// own provisioners with New, so they do not depend on the order in which they run.
class X5CTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the extension file, then the CAs, then the leaves they sign,
  // then the token requests, and last the signing, which needs the keys and certificates on disk.
  static void SetUpTestSuite() {
    dir_ = new x509::testing::TempDir();
    auto& d = *dir_;
    d.Write("ext.cnf", kExtensions);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    auto root = [&](const std::string& name) {
      Sh(d, "openssl req -x509 -new " + ec + " -keyout " + name + ".key -out " + name +
                ".crt -subj /CN=" + name + " -days 30 -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
    };
    // name signed by ca with the extension section and lifetime in days.
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& ext,
                     const std::string& days, const std::string& newkey) {
      // The certificate's common name equals its file name, which is why the webhook test expects
      // the principal "leaf". The serial puts "0x" before decimal digits, so the first one, 1000,
      // is read as hex 0x1000; distinct digits still give distinct serials for one issuer.
      Sh(d, "openssl req -new " + newkey + " -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=" + name + " 2>&1 && openssl x509 -req -in " + name +
                ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -set_serial 0x" +
                std::to_string(1000 + serial_++) + " -days " + days +
                " -extfile ext.cnf -extensions " + ext + " -out " + name + ".crt 2>&1");
    };
    root("root");
    root("foreign");
    // The intermediate has to exist before the leaves, because signing them reads int.crt and
    // int.key.
    issue("int", "root", "ca", "30", ec);
    // One day is shorter than both the 48 hour X.509 default and the 30 day SSH host default, so
    // the leaf's end is the limit that takes effect in the duration tests.
    issue("leaf", "int", "leaf", "1", ec);
    issue("rsaleaf", "int", "leaf", "1", "-newkey rsa:2048 -nodes");
    issue("edleaf", "int", "leaf", "1", "-newkey ed25519 -nodes");
    issue("noclient", "int", "noclient", "1", ec);
    issue("nods", "int", "nods", "1", ec);
    // A lifetime of -1 days puts the end a day before the signing moment. The extensions match
    // those of the good leaf, so only the dates can cause the refusal.
    issue("expired", "int", "leaf", "-1", ec);
    // Same extensions and lifetime as "leaf"; only the issuing root differs.
    issue("stranger", "foreign", "leaf", "1", ec);
    // This key has no certificate. It signs a token that carries the good leaf's chain, so the
    // chain verifies and the signature does not.
    Sh(d, "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key");

    json reqs = json::array();
    // Queues one token request. The key is the name of a key file without its suffix, and x5c
    // lists certificate names with the leaf first.
    auto add = [&](const std::string& name, const std::string& key, json claims,
                   std::vector<std::string> x5c, const std::string& alg = "ES256") {
      // The size before push_back is the position the request is about to take: the first token
      // gets 0, the second 1. Reusing a name would redirect it to the later token.
      index_[name] = reqs.size();
      json r = {{"key", key + ".key"}, {"alg", alg}, {"claims", claims}};
      // An empty list leaves the member out of the request altogether, instead of sending an empty
      // array.
      if (!x5c.empty()) {
        json files = json::array();
        for (const auto& c : x5c) files.push_back(c + ".crt");
        r["x5c"] = files;
      }
      reqs.push_back(r);
    };
    const std::string sign = Aud("sign", std::string("x5c/") + kName);
    // The other claims are variations of this one, mostly with a single change, so that a refusal
    // points to one cause.
    const json base = TokenClaims(kName, "leaf.example.com", sign);
    const std::vector<std::string> chain = {"leaf", "int"};
    add("ok", "leaf", base, chain);
    add("rs256", "rsaleaf", base, {"rsaleaf", "int"}, "RS256");
    add("ps256", "rsaleaf", base, {"rsaleaf", "int"}, "PS256");
    add("eddsa", "edleaf", base, {"edleaf", "int"}, "EdDSA");
    // These two bracket the tolerance for expired tokens: TokenChecks expects 30 to be accepted
    // and 61 to be refused.
    add("expired30", "leaf", Expired(base, 30), chain);
    add("expired61", "leaf", Expired(base, 61), chain);
    add("issuer", "leaf", With(base, {{"iss", "x5c-2"}}), chain);
    // The audience with an explicit port must still match the configured one, which has none.
    add("port", "leaf", With(base, {{"aud", "https://ca.example.com:443/1.0/sign#x5c/x5c-1"}}),
        chain);
    add("noFragment", "leaf", With(base, {{"aud", Aud("sign")}}), chain);
    add("noSubject", "leaf", With(base, {{"sub", ""}}), chain);
    // Valid chain and claims, wrong signing key: this isolates the signature check.
    add("otherKey", "other", base, chain);
    // This leaf allows client authentication but only key agreement, so it passes the chain check
    // and fails the later one for digital signatures.
    add("noDS", "nods", base, {"nods", "int"});
    add("noClient", "noclient", base, {"noclient", "int"});
    add("expiredLeaf", "expired", base, {"expired", "int"});
    add("foreign", "stranger", base, {"stranger", "foreign"});
    add("noChain", "leaf", base, {});
    // The root pool holds only the root, so without "int" in the header nothing links the leaf to
    // it.
    add("noIntermediate", "leaf", base, {"leaf"});
    // One token covers three claims that SignOptionsInOrder looks at: the extra SAN, the
    // confirmation fingerprint and the RA information.
    add("sans", "leaf",
        With(base, {{"sans", {"a.example.com"}}, {"cnf", {{"x5rt#S256", "fp"}}},
                    {"klev", {{"ra", {{"authorityId", "ra-1"}}}}}}),
        chain);
    add("revoke", "leaf", With(base, {{"aud", Aud("revoke", "x5c/x5c-1")}}), chain);
    const std::string sshSign = Aud("ssh/sign", "x5c/x5c-1");
    add("sshHost", "leaf",
        With(base, {{"aud", sshSign}, {"klev", {{"ssh", {{"certType", "host"}}}}}}), chain);
    // The capital in "User" is deliberate input: the type has to match whatever its case.
    add("sshUser", "leaf",
        With(base, {{"aud", sshSign},
                    {"klev", {{"ssh", {{"certType", "User"}, {"keyID", "k"},
                                       {"validBefore", "1h"}}}}}}),
        chain);
    add("sshBadType", "leaf",
        With(base, {{"aud", sshSign}, {"klev", {{"ssh", {{"certType", "robot"}}}}}}), chain);
    // The audience is right for SSH signing but the SSH options are absent, so the refusal must
    // come from their absence.
    add("sshNoOptions", "leaf", With(base, {{"aud", sshSign}}), chain);
    // A moment in 1960 is a negative Unix time, which the unsigned valid_before of an SSH
    // certificate cannot hold.
    add("sshBeforeEpoch", "leaf",
        With(base, {{"aud", sshSign},
                    {"klev", {{"ssh", {{"validBefore", "1960-01-01T00:00:00Z"}}}}}}),
        chain);
    // The whole batch is signed in one call. Token relies on the results coming back in request
    // order.
    tokens_ = new std::vector<std::string>(SignTokens(d, reqs));
  }
  // index_ and serial_ keep their contents. If the suite is repeated in one process, setup
  // overwrites the index entries and goes on with higher serials.
  static void TearDownTestSuite() {
    delete tokens_;
    delete dir_;
  }

  // Both lookups use at(), so a misspelt token name throws instead of yielding an empty token that
  // a refusal test might accept.
  static const std::string& Token(const std::string& name) {
    return tokens_->at(index_.at(name));
  }
  static std::string File(const std::string& name) { return dir_->Read(name); }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty certificate is returned.
  static x509::Certificate Cert(const std::string& name) {
    auto c = pemutil::ParseCertificateBundle(File(name + ".crt"));
    EXPECT_TRUE(c.ok() && !c->empty());
    return c.ok() && !c->empty() ? c->front() : x509::Certificate{};
  }

  // The provisioner is held by a shared_ptr because X5C derives from enable_shared_from_this, and
  // the option lists contain the provisioner itself.
  std::shared_ptr<X5C> New(Config config = TestConfig()) {
    auto p = std::make_shared<X5C>();
    p->Type = "X5C";
    p->Name = kName;
    std::string roots = File("root.crt");
    p->Roots.assign(roots.begin(), roots.end());
    auto err = p->Init(config);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  base::Context ctx_ = base::Background();
  // Null until SetUpTestSuite has run and dangling after TearDownTestSuite, so the helpers are
  // usable only from within tests.
  static inline x509::testing::TempDir* dir_ = nullptr;
  static inline std::vector<std::string>* tokens_ = nullptr;
  static inline std::map<std::string, size_t> index_;
  static inline int serial_ = 0;
};

TEST_F(X5CTest, Init) {
  // The rows with an empty type or name pass roots that are not PEM, so their messages also show
  // that these fields are checked before the roots are parsed.
  struct Case {
    std::string type, name, roots, want;
  } cases[] = {
      {"", kName, "x", "provisioner type cannot be empty"},
      {"X5C", "", "x", "provisioner name cannot be empty"},
      {"X5C", kName, "", "provisioner root(s) cannot be empty"},
      {"X5C", kName, "no pem here", "no x509 certificates found in roots attribute for provisioner 'x5c-1'"},
      // A key block among the roots is not skipped.
      {"X5C", kName, File("root.crt") + File("root.key"), "error parsing x509 certificate from PEM block"},
  };
  for (const auto& c : cases) {
    X5C p;
    p.Type = c.type;
    p.Name = c.name;
    p.Roots.assign(c.roots.begin(), c.roots.end());
    auto err = p.Init(TestConfig());
    ASSERT_TRUE(err) << c.want;
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_EQ(Status(err), 0) << "Init errors are plain";
  }
  // Several roots, and the audiences carry the kind's fragment.
  X5C p;
  p.Type = "X5C";
  p.Name = kName;
  std::string roots = File("foreign.crt") + File("root.crt");
  p.Roots.assign(roots.begin(), roots.end());
  ASSERT_FALSE(p.Init(TestConfig()));
  // Two concatenated PEM files must give two pool entries: reading does not stop after the first
  // block.
  EXPECT_EQ(p.rootPool.size(), 2u);
  EXPECT_EQ(p.ctl->Audiences->Sign, std::vector<std::string>{Aud("sign", "x5c/x5c-1")});
  EXPECT_EQ(p.ctl->Audiences->SSHSign, std::vector<std::string>{Aud("ssh/sign", "x5c/x5c-1")});
}

TEST_F(X5CTest, TokenChecks) {
  auto p = New();
  // Five different causes share this one message: wrong extended usage, expired leaf, foreign
  // root, no chain and missing intermediate.
  const std::string chainMsg = "x5c.authorizeToken; error verifying x5c certificate chain in token";
  struct Case {
    std::string token, want;  // want empty: accepted
  } cases[] = {
      {"ok", ""},
      {"rs256", ""},
      {"ps256", ""},
      {"eddsa", ""},
      {"expired30", ""},
      {"port", ""},
      {"expired61", "x5c.authorizeToken; invalid x5c claims"},
      {"issuer", "x5c.authorizeToken; invalid x5c claims"},
      {"noFragment",
       "x5c.authorizeToken; x5c token has invalid audience claim (aud); expected "
       "[https://ca.example.com/1.0/sign#x5c/x5c-1], but got [https://ca.example.com/1.0/sign]"},
      {"noSubject", "x5c.authorizeToken; x5c token subject cannot be empty"},
      {"otherKey", "x5c.authorizeToken; error parsing x5c claims"},
      {"noDS",
       "x5c.authorizeToken; certificate used to sign x5c token cannot be used for digital signature"},
      {"noClient", chainMsg},
      {"expiredLeaf", chainMsg},
      {"foreign", chainMsg},
      {"noChain", chainMsg},
      {"noIntermediate", chainMsg},
  };
  for (const auto& c : cases) {
    auto opts = p->AuthorizeSign(ctx_, Token(c.token));
    if (c.want.empty()) {
      EXPECT_TRUE(opts.ok()) << c.token << ": " << opts.error().Message();
      continue;
    }
    ASSERT_FALSE(opts.ok()) << c.token;
    // The message is layered: AuthorizeSign adds its own prefix around the reason from
    // authorizeToken, and both must be present.
    EXPECT_THAT(opts.error().Message(), HasSubstr("x5c.AuthorizeSign")) << c.token;
    EXPECT_THAT(opts.error().Message(), HasSubstr(c.want)) << c.token;
    EXPECT_EQ(Status(opts.error()), 401) << c.token;
    // The detailed reason stays in Message; the public text is the same general one for each
    // refusal in the table.
    EXPECT_EQ(PublicMessage(opts.error()), errs::kUnauthorizedDefaultMsg) << c.token;
  }
  // Input that is not a token fails at parsing, with "token" in the message, whereas a bad
  // signature is reported as an error parsing "claims".
  auto garbage = p->AuthorizeSign(ctx_, "garbage");
  EXPECT_THAT(garbage.error().Message(), HasSubstr("x5c.authorizeToken; error parsing x5c token"));
  EXPECT_EQ(Status(garbage.error()), 401);

  // A foreign chain is refused before the signature is looked at: the same
  // chain refusal whatever key signed.
  auto foreignRoot = std::make_shared<X5C>();
  // New always loads root.crt, so this provisioner is built by hand.
  foreignRoot->Type = "X5C";
  foreignRoot->Name = kName;
  std::string roots = File("foreign.crt");
  foreignRoot->Roots.assign(roots.begin(), roots.end());
  ASSERT_FALSE(foreignRoot->Init(TestConfig()));
  // With the right root the same token fails on its signature. Getting the chain message here
  // shows which check runs first.
  EXPECT_THAT(foreignRoot->AuthorizeSign(ctx_, Token("otherKey")).error().Message(),
              HasSubstr(chainMsg));
}

// Pins both the content and the position of each option, so adding or moving one in AuthorizeSign
// means updating the indices here and in the duration test.
TEST_F(X5CTest, SignOptionsInOrder) {
  auto p = New();
  const x509::Certificate leaf = Cert("leaf");
  auto opts = p->AuthorizeSign(ctx_, Token("ok"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 11u);
  const auto& o = *opts;
  // The cast converts to the base class the list stores, so that both sides compare the same
  // subobject address. With no RA claim in the token, the first option is the provisioner itself.
  EXPECT_EQ(o[0].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(Is<CertificateOptions>(o[1]));
  auto* ext = dynamic_cast<const provisionerExtensionOption*>(o[2].get());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Type, provisioner::Type::X5C);
  EXPECT_EQ(ext->Name, kName);
  EXPECT_EQ(ext->CredentialID, "");
  auto* limit = dynamic_cast<const profileLimitDuration*>(o[3].get());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->def, std::chrono::hours(48));
  EXPECT_EQ(limit->notBefore, leaf.NotBefore.ToBase());
  EXPECT_EQ(limit->notAfter, leaf.NotAfter.ToBase());
  EXPECT_TRUE(Is<csrFingerprintValidator>(o[4]));
  auto* cn = dynamic_cast<const commonNameValidator*>(o[5].get());
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->name, "leaf.example.com");
  auto* sans = dynamic_cast<const defaultSANsValidator*>(o[6].get());
  ASSERT_TRUE(sans);
  EXPECT_EQ(sans->sans, std::vector<std::string>{"leaf.example.com"});
  EXPECT_TRUE(Is<defaultPublicKeyValidator>(o[7]));
  auto* validity = dynamic_cast<const validityValidator*>(o[8].get());
  ASSERT_TRUE(validity);
  EXPECT_EQ(validity->max, std::chrono::hours(72));
  EXPECT_TRUE(Is<x509NamePolicyValidator>(o[9]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[10].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookX509);
  // The webhooks are told of the leaf and its common name.
  ASSERT_EQ(hooks->options.size(), 2u);
  // The stored options are run against a fresh body, because their effect shows only in what they
  // fill in.
  auto body = webhook::NewRequestBody(hooks->options);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  ASSERT_TRUE(body->X5CCertificate);
  EXPECT_EQ(body->X5CCertificate->Raw, leaf.Raw);
  // The principal is the common name of the leaf certificate, "leaf", not the token's subject
  // "leaf.example.com".
  EXPECT_EQ(body->AuthorizationPrincipal, "leaf");
  // The templates see the leaf.
  ASSERT_TRUE(hooks->TemplateData);
  auto crt = hooks->TemplateData->Get("AuthorizationCrt");
  ASSERT_TRUE(crt.IsRecord());
  texttemplate::Value subject;
  ASSERT_TRUE(crt.AsRecord().Field("Subject", subject));
  texttemplate::Value cnValue;
  ASSERT_TRUE(subject.AsRecord().Field("CommonName", cnValue));
  EXPECT_EQ(cnValue.AsString(), "leaf");

  // The common name must be the subject itself, not one of the SANs.
  opts = p->AuthorizeSign(ctx_, Token("sans"));
  // The assignment replaced the first list, and o now refers to the new one. Raw pointers taken
  // from the old options, such as limit and hooks, must not be used from here on.
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // The RA claim changes the first option: a wrapper takes the place of the plain provisioner.
  EXPECT_TRUE(Is<raProvisioner>((*opts)[0]));
  EXPECT_EQ(dynamic_cast<const csrFingerprintValidator*>((*opts)[4].get())->fingerprint, "fp");
  auto* check = dynamic_cast<const RequestCheck*>((*opts)[5].get());
  x509::CertificateRequest req;
  req.Subject.CommonName = "a.example.com";
  auto err = check->Valid(req);
  EXPECT_EQ(Status(err), 403);
  req.Subject.CommonName = "leaf.example.com";
  EXPECT_FALSE(check->Valid(req));
}

TEST_F(X5CTest, CertificatesNeverOutliveTheLeaf) {
  auto p = New();
  const x509::Certificate leaf = Cert("leaf");
  auto opts = p->AuthorizeSign(ctx_, Token("ok"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  auto* limit = dynamic_cast<const CertificateAdjuster*>((*opts)[3].get());
  ASSERT_TRUE(limit);
  // No requested end: the default 48 hours are cut at the leaf's end.
  x509::Certificate cert;
  // The default would end 48 hours from now, while the leaf ends about 24 hours after setup, so
  // the earlier leaf end must win.
  ASSERT_FALSE(limit->Modify(cert, SignOptions{}));
  EXPECT_EQ(cert.NotAfter, leaf.NotAfter);
  // A requested end after the leaf's: 403.
  SignOptions so;
  // An explicit end is not shortened silently: one hour past the leaf's end is an error, unlike
  // the default above.
  so.NotAfter.SetTime(leaf.NotAfter.ToBase() + std::chrono::hours(1));
  x509::Certificate late;
  auto err = limit->Modify(late, so);
  EXPECT_EQ(Status(err), 403);
  EXPECT_THAT(err.Message(), HasSubstr("is after the expiration of the provisioning credential"));
}

TEST_F(X5CTest, RevokeAndUnsupported) {
  auto p = New();
  EXPECT_FALSE(p->AuthorizeRevoke(ctx_, Token("revoke")));
  // The token is good for signing, yet its audience names the sign endpoint, so it cannot be used
  // to revoke.
  auto err = p->AuthorizeRevoke(ctx_, Token("ok"));
  EXPECT_THAT(err.Message(), HasSubstr("x5c.AuthorizeRevoke"));
  EXPECT_THAT(err.Message(), HasSubstr("invalid audience claim"));
  EXPECT_EQ(Status(err), 401);
  // X5C does not override these three operations, so the calls reach the base class. The messages
  // are compared in full, which also rules out an added x5c prefix.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {p->AuthorizeSSHRevoke(ctx_, Token("ok")), "provisioner.AuthorizeSSHRevoke not implemented"},
      {p->AuthorizeSSHRenew(ctx_, Token("ok")).error(), "provisioner.AuthorizeSSHRenew not implemented"},
      {p->AuthorizeSSHRekey(ctx_, Token("ok")).error(), "provisioner.AuthorizeSSHRekey not implemented"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_EQ(Status(c.err), 401);
  }
  // This token fails signature verification, yet its ID is returned. GetTokenID reads the ID
  // without verifying, so a result is no proof that the token is valid.
  auto id = p->GetTokenID(Token("otherKey"));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "token-1");
  EXPECT_THAT(p->GetTokenID("garbage").error().Message(), HasSubstr("error parsing token"));
}

TEST_F(X5CTest, SSHSign) {
  auto p = New();
  const x509::Certificate leaf = Cert("leaf");
  auto opts = p->AuthorizeSSHSign(ctx_, Token("sshHost"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 9u);
  const auto& o = *opts;
  EXPECT_TRUE(Is<sshCertOptionsValidator>(o[0]));
  EXPECT_TRUE(Is<SSHCertificateOptions>(o[1]));
  // Here the provisioner follows the two SSH option entries, whereas in the X.509 list it comes
  // first.
  EXPECT_EQ(o[2].get(), static_cast<SignOption*>(p.get()));
  auto* limit = dynamic_cast<const sshLimitDuration*>(o[3].get());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->NotAfter, leaf.NotAfter.ToBase());
  EXPECT_TRUE(Is<sshDefaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(Is<sshCertValidityValidator>(o[5]));
  EXPECT_TRUE(Is<sshCertDefaultValidator>(o[6]));
  EXPECT_TRUE(Is<sshNamePolicyValidator>(o[7]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[8].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookSSH);
  EXPECT_EQ(hooks->options.size(), 2u);
  EXPECT_TRUE(hooks->TemplateData->Get("AuthorizationCrt").IsRecord());

  // A host certificate's default 30 days end at the leaf's end; a
  // requested end past it is refused.
  sshutil::SSHCertificate host;
  // The type is set before Modify because the default lifetime depends on it.
  host.cert_type = kSSHHostCert;
  ASSERT_FALSE(limit->Modify(host, SignSSHOptions{}));
  EXPECT_EQ(static_cast<int64_t>(host.valid_before), leaf.NotAfter.Unix());
  // (the token's valid-before reaches the certificate through its modifier)
  sshutil::SSHCertificate refused;
  refused.cert_type = kSSHHostCert;
  refused.valid_before = static_cast<uint64_t>(leaf.NotAfter.Unix() + 3600);
  auto err = limit->Modify(refused, SignSSHOptions{});
  EXPECT_EQ(Status(err), 403);
  EXPECT_THAT(err.Message(), HasSubstr("is before requested certificate validBefore"));

  // Case-insensitive type; a relative valid-before becomes a modifier.
  opts = p->AuthorizeSSHSign(ctx_, Token("sshUser"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // One more than the nine for the host token: the extra entry is the valid-before modifier at
  // index 2.
  ASSERT_EQ(opts->size(), 10u);
  auto* before = dynamic_cast<const sshCertValidBeforeModifier*>((*opts)[2].get());
  ASSERT_TRUE(before);
  // One hour is 3600 seconds from the moment of authorisation. NowUnix is read slightly later,
  // hence the 30 second tolerance.
  EXPECT_NEAR(static_cast<double>(before->value), static_cast<double>(NowUnix(3600)), 30);
}

// Two kinds of refusal are told apart: 401 when the token does not authorise SSH signing, 400 when
// it does but its SSH options are unusable.
TEST_F(X5CTest, SSHSignRefusals) {
  auto p = New();
  auto err = p->AuthorizeSSHSign(ctx_, Token("sshNoOptions")).error();
  EXPECT_THAT(err.Message(), HasSubstr("x5c.AuthorizeSSHSign; x5c token must be an SSH provisioning token"));
  EXPECT_EQ(Status(err), 401);
  err = p->AuthorizeSSHSign(ctx_, Token("sshBadType")).error();
  EXPECT_EQ(Status(err), 400);
  // Unlike the 401 refusals, this public message names the bad value, so the caller can correct
  // the request.
  EXPECT_EQ(PublicMessage(err), "The request could not be completed: unknown certificate type 'robot'.");
  err = p->AuthorizeSSHSign(ctx_, Token("sshBeforeEpoch")).error();
  EXPECT_EQ(Status(err), 400);
  EXPECT_THAT(err.Message(), HasSubstr("ssh certificate validity cannot be before the Unix epoch"));
  err = p->AuthorizeSSHSign(ctx_, Token("ok")).error();
  EXPECT_THAT(err.Message(), HasSubstr("x5c.AuthorizeSSHSign"));
  EXPECT_EQ(Status(err), 401);

  // With the SSH CA off, even a string that is no token gets the "disabled" message, so that check
  // comes before any parsing.
  auto off = New(TestConfig(false));
  err = off->AuthorizeSSHSign(ctx_, "not a token").error();
  EXPECT_EQ(err.Message(), "x5c.AuthorizeSSHSign; sshCA is disabled for x5c provisioner 'x5c-1'");
  EXPECT_EQ(Status(err), 401);
}

}  // namespace
}  // namespace x5c_test
}  // namespace klev::provisioner
