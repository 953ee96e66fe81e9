// The K8sSA kind against keys made by the openssl CLI and service-account
// tokens signed by PyJWT.
#include "certificates/authority/provisioner/k8ssa.h"

#include <memory>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::provisioner {
namespace k8ssa_test {
namespace {

using namespace kindtest;  // NOLINT
using ::testing::HasSubstr;

constexpr const char* kName = "k8s";

// The baseline that passes every check: right issuer, a subject, and an expiry 300 seconds ahead.
// The refused tokens below each change one claim or the signing key, so a refusal has a single
// cause.
json SAClaims() {
  return {{"iss", "kubernetes/serviceaccount"},
          {"sub", "system:serviceaccount:default:builder"},
          {"kubernetes.io/serviceaccount/namespace", "default"},
          {"kubernetes.io/serviceaccount/secret.name", "builder-token-x1"},
          {"kubernetes.io/serviceaccount/service-account.name", "builder"},
          {"kubernetes.io/serviceaccount/service-account.uid", "0b5c7a"},
          {"iat", NowUnix()},
          {"exp", NowUnix(300)}};
}

// Generates keys and signs tokens once for the whole suite, since both run external tools. Tests
// read them through Token and File and build their own provisioner with New, so they share no
// changing state.
class K8sSATest : public ::testing::Test {
 protected:
  // Order matters: the key files must exist before the certificate, the request and the tokens
  // that are signed with them.
  static void SetUpTestSuite() {
    dir_ = new x509::testing::TempDir();
    auto& d = *dir_;
    auto key = [&](const std::string& name, const std::string& genpkey) {
      Sh(d, "openssl genpkey " + genpkey + " -out " + name + ".key 2>&1 && openssl pkey -in " + name +
                ".key -pubout -out " + name + ".pub");
    };
    key("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    key("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    key("ed", "-algorithm ED25519");
    // Left out of the key lists the tests normally use, so a token signed with it has a valid
    // signature but no matching key.
    key("other", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // The P-384 curve sets this key apart from the P-256 ones, which lets the Init test show that
    // the key really came out of the certificate.
    Sh(d, "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout "
          "cert.key -out cert.crt -subj /CN=cluster -days 2 2>&1");
    // These names differ from the service account's "builder", so a rendered certificate shows
    // which source its names were taken from.
    Sh(d, "openssl req -new -key other.key -out req.csr -subj /CN=ignored.example.com "
          "-addext subjectAltName=DNS:any.example.com,IP:10.1.2.3 2>&1");

    json reqs = json::array();
    auto add = [&](const std::string& name, const std::string& key, json claims,
                   const std::string& alg = "ES256") {
      // Taken before the push, so it is the position the request is about to get: 0 for the first,
      // 1 for the second. Token uses the same number on the signed list, which must therefore keep
      // the order of the requests.
      index_[name] = reqs.size();
      reqs.push_back({{"key", key + ".key"}, {"alg", alg}, {"claims", claims}});
    };
    // The algorithm has to fit the key: ES256 for P-256, RS256 for RSA, EdDSA for Ed25519 and
    // ES384 for the P-384 certificate key.
    add("ec", "ec", SAClaims());
    add("rsa", "rsa", SAClaims(), "RS256");
    add("ed", "ed", SAClaims(), "EdDSA");
    add("cert", "cert", SAClaims(), "ES384");
    // Names an audience that has nothing to do with the CA; it is accepted because audiences are
    // not compared.
    add("anyAud", "ec", With(SAClaims(), {{"aud", "https://anything.example.com"}}));
    add("unknownKey", "other", SAClaims());
    // Correctly signed, so it gets past the key loop and fails only at the issuer comparison.
    add("issuer", "ec", With(SAClaims(), {{"iss", "https://kubernetes.default.svc"}}));
    // The two expiry cases sit on either side of the 60-second leeway: 30 is forgiven, 61 is one
    // second too many.
    add("expired30", "ec", Expired(SAClaims(), 30));
    add("expired61", "ec", Expired(SAClaims(), 61));
    add("noSubject", "ec", With(SAClaims(), {{"sub", nullptr}}));
    // The signature is good, but ReadText refuses a number where it wants a string, so the error
    // is the one for extracting claims.
    add("badName", "ec",
        With(SAClaims(), {{"kubernetes.io/serviceaccount/service-account.name", 7}}));
    tokens_ = new std::vector<std::string>(SignTokens(d, reqs));
  }
  static void TearDownTestSuite() {
    delete tokens_;
    delete dir_;
  }
  static const std::string& Token(const std::string& name) {
    // at() throws on a misspelled name in either container, where operator[] on the map would
    // quietly add an entry with index 0.
    return tokens_->at(index_.at(name));
  }
  static std::string File(const std::string& name) { return dir_->Read(name); }

  // For key texts that Init should accept. Cases that expect Init to fail, or that need claims set
  // beforehand, build the record themselves.
  static std::shared_ptr<K8sSA> New(const std::string& keys, Config config = TestConfig()) {
    // Held by a shared_ptr because K8sSA derives from enable_shared_from_this, which needs a
    // shared owner to hand out further references.
    auto p = std::make_shared<K8sSA>();
    p->Type = "K8sSA";
    p->Name = kName;
    p->PubKeys.assign(keys.begin(), keys.end());
    auto err = p->Init(config);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so only
    // compile in functions returning void.
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  base::Context ctx_ = base::Background();
  // Plain pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, so their lifetime
  // follows the suite and not static destruction.
  static inline x509::testing::TempDir* dir_ = nullptr;
  static inline std::vector<std::string>* tokens_ = nullptr;
  static inline std::map<std::string, size_t> index_;
};

// The refusals come in the order Init checks them. The first two cases pass "x" as keys, which
// shows that type and name are examined before any PEM is read. The public key followed by a
// private key shows that a good first block does not excuse a bad second one.
TEST_F(K8sSATest, Init) {
  struct Case {
    std::string type, name, keys, want;
  } cases[] = {
      {"", kName, "x", "provisioner type cannot be empty"},
      {"K8sSA", "", "x", "provisioner name cannot be empty"},
      {"K8sSA", kName, "", "K8s Service Account provisioner cannot be initialized without pub keys"},
      {"K8sSA", kName, File("ec.pub") + File("ec.key"),
       "Unexpected public key type *ecdsa.PrivateKey in provisioner 'k8s'"},
      {"K8sSA", kName, File("rsa.key"), "Unexpected public key type *rsa.PrivateKey in provisioner 'k8s'"},
      {"K8sSA", kName, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "error parsing public key in provisioner 'k8s'"},
  };
  for (const auto& c : cases) {
    K8sSA p;
    p.Type = c.type;
    p.Name = c.name;
    p.PubKeys.assign(c.keys.begin(), c.keys.end());
    auto err = p.Init(TestConfig());
    // Fatal, because the lines below read the message and status of an error that has to exist.
    ASSERT_TRUE(err) << c.want;
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_EQ(Status(err), 0) << "Init errors are plain";
  }
  // Every supported kind of key, a certificate giving its key, in order.
  auto p = New(File("rsa.pub") + File("ec.pub") + File("ed.pub") + File("cert.crt"));
  // Fatal, since the indexes up to 3 below would otherwise run past the end of the vector.
  ASSERT_EQ(p->pubKeys.size(), 4u);
  EXPECT_EQ(p->pubKeys[0].Type(), keys::KeyType::kRSA);
  EXPECT_EQ(p->pubKeys[2].Type(), keys::KeyType::kEd25519);
  EXPECT_EQ(p->pubKeys[3].Curve(), "P-384");
  EXPECT_EQ(p->GetTokenID(Token("ec")).error().Message(), "not implemented");
}

// Sends each token through X.509 signing, revocation and SSH signing, which share authorizeToken
// and so must agree on it. Each refusal must name both the operation and the inner reason.
TEST_F(K8sSATest, TokenChecks) {
  // The EC key comes second: tokens it signed pass after the RSA key fails.
  auto p = New(File("rsa.pub") + File("ec.pub") + File("ed.pub") + File("cert.crt"));
  struct Case {
    std::string token, want;  // want empty: accepted
  } cases[] = {
      {"ec", ""},
      {"rsa", ""},
      {"ed", ""},
      {"cert", ""},
      {"anyAud", ""},
      {"expired30", ""},
      {"expired61", "k8ssa.authorizeToken; invalid k8sSA token claims"},
      {"issuer", "k8ssa.authorizeToken; invalid k8sSA token claims"},
      {"noSubject", "k8ssa.authorizeToken; k8sSA token subject cannot be empty"},
      {"unknownKey", "k8ssa.authorizeToken; error validating k8sSA token and extracting claims"},
      {"badName", "k8ssa.authorizeToken; error validating k8sSA token and extracting claims"},
  };
  for (const auto& c : cases) {
    auto opts = p->AuthorizeSign(ctx_, Token(c.token));
    auto revoke = p->AuthorizeRevoke(ctx_, Token(c.token));
    auto ssh = p->AuthorizeSSHSign(ctx_, Token(c.token));
    if (c.want.empty()) {
      EXPECT_TRUE(opts.ok()) << c.token << ": " << opts.error().Message();
      EXPECT_FALSE(revoke) << c.token << ": " << revoke.Message();
      EXPECT_TRUE(ssh.ok()) << c.token << ": " << ssh.error().Message();
      continue;
    }
    ASSERT_FALSE(opts.ok()) << c.token;
    EXPECT_THAT(opts.error().Message(), HasSubstr("k8ssa.AuthorizeSign")) << c.token;
    EXPECT_THAT(opts.error().Message(), HasSubstr(c.want)) << c.token;
    // The callers wrap with 500, yet the 401 set by authorizeToken is what has to come out.
    EXPECT_EQ(Status(opts.error()), 401) << c.token;
    // The client sees the general text, while the detailed reason stays in Message().
    EXPECT_EQ(PublicMessage(opts.error()), errs::kUnauthorizedDefaultMsg);
    EXPECT_THAT(revoke.Message(), HasSubstr("k8ssa.AuthorizeRevoke")) << c.token;
    EXPECT_EQ(Status(revoke), 401) << c.token;
    EXPECT_THAT(ssh.error().Message(), HasSubstr("k8ssa.AuthorizeSSHSign")) << c.token;
    EXPECT_EQ(Status(ssh.error()), 401) << c.token;
  }
  // Fails while being parsed, before any key is tried.
  EXPECT_THAT(p->AuthorizeSign(ctx_, "garbage").error().Message(),
              HasSubstr("k8ssa.authorizeToken; error parsing k8sSA token"));

  // A certificate request's key verifies too.
  auto fromRequest = New(File("req.csr"));
  // The request was signed with other.key, the same key that signed this token. The token refused
  // above for want of a matching key is accepted here.
  EXPECT_TRUE(fromRequest->AuthorizeSign(ctx_, Token("unknownKey")).ok());

  // Keys present but no PEM block: Init passes, every token is refused.
  auto none = New("no keys in here");
  // Init found no block to parse and still succeeded, which is what leads to the refusal below.
  EXPECT_TRUE(none->pubKeys.empty());
  auto err = none->AuthorizeSign(ctx_, Token("ec")).error();
  EXPECT_THAT(err.Message(),
              HasSubstr("k8ssa.authorizeToken; k8sSA TokenReview API integration not implemented"));
  EXPECT_EQ(Status(err), 401);
}

// Checks the type and settings of each option by position, then runs the template against a real
// request to see where the names come from.
TEST_F(K8sSATest, SignOptionsTakeNamesFromTheRequest) {
  auto p = New(File("ec.pub"));
  auto opts = p->AuthorizeSign(ctx_, Token("ec"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 8u);
  const auto& o = *opts;
  // The cast gives the address of the SignOption base, the same type the list holds, so the two
  // pointers can be compared.
  EXPECT_EQ(o[0].get(), static_cast<SignOption*>(p.get()));
  auto* tmpl = dynamic_cast<const CertificateOptions*>(o[1].get());
  ASSERT_TRUE(tmpl);
  auto* ext = dynamic_cast<const provisionerExtensionOption*>(o[2].get());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Type, provisioner::Type::K8sSA);
  EXPECT_EQ(ext->Name, kName);
  EXPECT_EQ(ext->CredentialID, "");
  auto* dur = dynamic_cast<const profileDefaultDuration*>(o[3].get());
  ASSERT_TRUE(dur);
  // New sets no claims on the provisioner, so this duration is not its own but the one the claimer
  // falls back to.
  EXPECT_EQ(dur->d, std::chrono::hours(48));
  EXPECT_TRUE(Is<defaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(Is<validityValidator>(o[5]));
  EXPECT_TRUE(Is<x509NamePolicyValidator>(o[6]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[7].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookX509);
  EXPECT_TRUE(hooks->options.empty());

  // An openssl request's own names become the certificate's.
  auto csr = pemutil::ParseCertificateRequest(File("req.csr"));
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  x509util::Options rendered;
  // Each function returns an error that is false on success, and together they fill rendered.
  for (const auto& fn : tmpl->Options(SignOptions{})) ASSERT_FALSE(fn(*csr, rendered));
  ASSERT_TRUE(rendered.CertBuffer);
  json doc = json::parse(*rendered.CertBuffer, nullptr, false);
  // AuthorizeSign set the common name "builder" in the template data, so finding the request's
  // name here shows that the default template ignores it.
  EXPECT_EQ(doc["subject"]["commonName"], "ignored.example.com") << *rendered.CertBuffer;
  EXPECT_EQ(doc["dnsNames"], json::array({"any.example.com"}));
  EXPECT_EQ(doc["ipAddresses"], json::array({"10.1.2.3"}));
}

TEST_F(K8sSATest, SSHSign) {
  auto p = New(File("ec.pub"));
  auto opts = p->AuthorizeSSHSign(ctx_, Token("ec"));
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  ASSERT_EQ(opts->size(), 9u);
  const auto& o = *opts;
  auto* tmpl = dynamic_cast<const SSHCertificateOptions*>(o[0].get());
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(o[1].get(), static_cast<SignOption*>(p.get()));
  // Kept for the Valid calls further down. The fatal type check on the next line stops the test
  // before a null pointer could be used.
  auto* require = dynamic_cast<const SSHOptionsCheck*>(o[2].get());
  ASSERT_TRUE(Is<sshCertOptionsRequireValidator>(o[2]));
  EXPECT_TRUE(Is<sshDefaultDuration>(o[3]));
  EXPECT_TRUE(Is<sshDefaultPublicKeyValidator>(o[4]));
  EXPECT_TRUE(Is<sshCertValidityValidator>(o[5]));
  EXPECT_TRUE(Is<sshCertDefaultValidator>(o[6]));
  EXPECT_TRUE(Is<sshNamePolicyValidator>(o[7]));
  auto* hooks = dynamic_cast<const WebhookController*>(o[8].get());
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->certType, kWebhookSSH);
  // Shows that the service account's name survives the change from SSH to X.509 template data on
  // its way to the webhooks.
  EXPECT_EQ(hooks->TemplateData->Get("KeyID").AsString(), "builder");

  // The request names type, key id and principals; a user certificate
  // gets the usual permissions.
  sshutil::CertificateRequest cr;
  // Every value differs from the template data, which says host and "builder", so the output shows
  // that the request wins.
  cr.type = "user";
  cr.key_id = "alice";
  cr.principals = {"alice", "root"};
  sshutil::Options rendered;
  for (const auto& fn : tmpl->Options(SignSSHOptions{})) ASSERT_FALSE(fn(cr, rendered));
  json doc = json::parse(rendered.cert_buffer, nullptr, false);
  EXPECT_EQ(doc["type"], "user") << rendered.cert_buffer;
  EXPECT_EQ(doc["keyId"], "alice");
  EXPECT_EQ(doc["principals"], json::array({"alice", "root"}));
  // AuthorizeSSHSign put an empty extension set in the data, so these five come from rendering a
  // user certificate.
  EXPECT_EQ(doc["extensions"].size(), 5u);

  // A request without principals is refused.
  SignSSHOptions got;
  // Type and key id are filled in, which leaves the missing principals as the only reason to
  // refuse.
  got.CertType = "host";
  got.KeyID = "builder";
  auto err = require->Valid(got);
  EXPECT_EQ(err.Message(), "ssh certificate principals cannot be empty");
  EXPECT_EQ(Status(err), 400);
  got.Principals = {"builder"};
  // Adding one principal is enough, which confirms that nothing else was missing.
  EXPECT_FALSE(require->Valid(got));

  // With the SSH CA off the token is not parsed.
  auto off = New(File("ec.pub"), TestConfig(false));
  err = off->AuthorizeSSHSign(ctx_, "not a token").error();
  EXPECT_EQ(err.Message(), "k8ssa.AuthorizeSSHSign; sshCA is disabled for k8sSA provisioner 'k8s'");
  EXPECT_EQ(Status(err), 401);
}

// Built by hand because the claims must be in place before Init hands them to the controller, and
// New runs Init itself.
TEST_F(K8sSATest, RenewAndUnsupported) {
  provisioner::Claims own;
  own.DisableRenewal = true;
  auto p = std::make_shared<K8sSA>();
  p->Type = "K8sSA";
  p->Name = kName;
  std::string keys = File("ec.pub");
  p->PubKeys.assign(keys.begin(), keys.end());
  p->Claims = own;
  ASSERT_FALSE(p->Init(TestConfig()));
  EXPECT_EQ(p->AuthorizeRenew(ctx_, x509::Certificate{}).Message(),
            "renew is disabled for provisioner 'k8s'");
  // K8sSA does not override the SSH revoke, renew and rekey operations, so these answers come from
  // Base, whatever the token.
  EXPECT_EQ(p->AuthorizeSSHRevoke(ctx_, Token("ec")).Message(),
            "provisioner.AuthorizeSSHRevoke not implemented");
  EXPECT_EQ(p->AuthorizeSSHRenew(ctx_, Token("ec")).error().Message(),
            "provisioner.AuthorizeSSHRenew not implemented");
  EXPECT_EQ(p->AuthorizeSSHRekey(ctx_, Token("ec")).error().Message(),
            "provisioner.AuthorizeSSHRekey not implemented");
}

}  // namespace
}  // namespace k8ssa_test
}  // namespace klev::provisioner
