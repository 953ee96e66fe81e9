// The cloud attesters against the CA double (provisioner list with the AWS,
// GCP, Azure and JWK kinds; registered cloud tokens) and a local stand-in of
// the instance metadata services on 127.0.0.1.
#include "pkg/attester/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/base64.h"
#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/kinds.h"
#include "certificates/ca/catest_test.h"
#include "pkg/config/config.h"
#include "pkg/environment/testing.h"
#include "pkg/klev/klev.h"

namespace klev::attester {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using catest::CADouble;
using catest::ReadFile;
using environment::testing::LocalServer;

// Served as the EC2 identity document and also written to disk for signing. Both uses must have
// the same bytes, or the signature made over the file would not match what the handler returns.
constexpr char kDocument[] =
    R"({"accountId":"123456789012","instanceId":"i-0abc","region":"us-east-1"})";

// Gives each test a bootstrapped client, an empty request log at the CA double and a metadata
// server for three clouds. Tests steer the metadata answers by setting gcpToken, azureToken or
// gcpStatus, then read what was asked from Paths and from the metadata server's own log.
class CloudAttesterTest : public ::testing::Test {
 protected:
  // The handlers read these members at request time, so a test may set them after SetUp has
  // started the server. The default is a token the CA double was never given.
  std::string gcpToken = "unregistered";
  std::string azureToken = "unregistered";
  int gcpStatus = 200;
  LocalServer metadata;
  provisioner::CloudSettings saved = provisioner::GetCloudSettings();

  void SetUp() override {
    ASSERT_TRUE(ca().ok());
    ca().Reset();
    // A fresh directory for each test keeps keys and chains of an earlier test from being picked
    // up.
    dir_ = ca().Dir() / ("cloud-" + std::to_string(++counter_));
    fs::create_directories(dir_);
    setenv("KLEV_AGENT_PATH", (dir_ / "base").c_str(), 1);
    klevca::Init();
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), ca().URL(), ca().Fingerprint()));
    // Bootstrap itself talks to the CA; clearing the log again leaves Paths with the test's own
    // requests.
    ca().Reset();

    // An EC2 document signed by a test certificate's key.
    ASSERT_EQ(catest::Run("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=aws-test "
                          "-days 2 -keyout " + (dir_ / "aws.key").string() + " -out " +
                          (dir_ / "aws.crt").string()),
              0);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / "doc.json") << kDocument;
    ASSERT_EQ(catest::Run("/usr/bin/openssl dgst -sha256 -sign " + (dir_ / "aws.key").string() +
                          " -out " + (dir_ / "doc.sig").string() + " " + (dir_ / "doc.json").string()),
              0);
    std::string sig = ReadFile(dir_ / "doc.sig");
    signature_ = base::Base64Encode({reinterpret_cast<const uint8_t*>(sig.data()), sig.size()});

    metadata.Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("api-token", "text/plain");
    });
    metadata.Get("/latest/dynamic/instance-identity/document",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content(kDocument, "text/plain"); });
    metadata.Get("/latest/dynamic/instance-identity/signature",
                 [this](const httplib::Request&, httplib::Response& res) { res.set_content(signature_, "text/plain"); });
    metadata.Get("/computeMetadata/v1/instance/service-accounts/default/identity",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.status = gcpStatus;
                   res.set_content(gcpToken + "\n", "text/plain");
                 });
    metadata.Get("/metadata/instance/compute/azEnvironment",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("AzurePublicCloud", "text/plain"); });
    metadata.Get("/metadata/identity/oauth2/token", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"access_token", azureToken}, {"expires_in", "86399"},
                                     {"token_type", "Bearer"}}
                          .dump(),
                      "application/json");
    });
    metadata.Start();

    // Starts from the saved settings and replaces just the three metadata endpoints and the AWS
    // roots, which become the test certificate that signed the document.
    provisioner::CloudSettings p = saved;
    p.AWSMetadataURL = p.GCPMetadataURL = p.AzureMetadataURL = metadata.URL();
    p.AWSIIDRoots = ReadFile(dir_ / "aws.crt");
    provisioner::SetCloudSettings(p);
  }
  void TearDown() override {
    // The settings outlive the fixture. Left in place, the next test would save this server's
    // address as its original.
    provisioner::SetCloudSettings(saved);
    unsetenv("KLEV_AGENT_PATH");
  }
  static CADouble& ca() { return CADouble::Get(); }

  // The CA id set here must equal the agent's authority id, because identity finds the authority
  // by it. An empty host_id leaves the host SAN out of the request.
  base::Context ConfigContext(const std::string& provisioner_name, const std::string& host_id = "h-1") {
    auto c = std::make_shared<corvane::Configuration>();
    c->set_host_id(host_id);
    auto* a = c->add_certificate_authorities();
    a->set_id("ca-1");
    a->set_url(ca().URL());
    c->mutable_agent()->set_id("agent-1");
    c->mutable_agent()->set_authority_id("ca-1");
    c->mutable_agent()->set_provisioner(provisioner_name);
    return config::NewContext(base::Background(), c);
  }

  // Goes through the factory New, so the URI scheme picks the kind. Returns null after a recorded
  // failure, which callers must check before use.
  std::shared_ptr<PlatformAttester> Make(const std::string& uri) {
    auto a = New(uri);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().Message());
    if (!a.ok()) return nullptr;
    return std::dynamic_pointer_cast<PlatformAttester>(*a);
  }
  std::string AgentPath() const { return (dir_ / "agent").string(); }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : ca().Records()) out.push_back(r["path"]);
    return out;
  }

  fs::path dir_;
  std::string signature_;
  // Static because the test framework builds a new fixture object for each test.
  static inline int counter_ = 0;
};

// The Azure case gives both ids with different values, so it shows that object-id wins over
// instance-id.
TEST_F(CloudAttesterTest, FactoryBuildsEachKind) {
  struct Case {
    std::string uri;
    std::string permanent;
  } cases[] = {
      {"aws:agent-path=" + AgentPath() + ";instance-id=i-0abc", "i-0abc"},
      {"gcp:agent-path=" + AgentPath() + ";instance-id=4520031799277581759", "4520031799277581759"},
      {"azure:agent-path=" + AgentPath() + ";instance-id=vm-1;object-id=oid-1", "oid-1"},
  };
  for (const Case& c : cases) {
    auto a = Make(c.uri);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->PermanentIdentifier(), c.permanent);
    EXPECT_EQ(a->URI(), c.uri);
    // The key exists as soon as the attester is built, before a certificate was asked for.
    EXPECT_EQ(a->Public().Type(), keys::KeyType::kECDSA);
    EXPECT_FALSE(a->Close());
  }
  EXPECT_TRUE(dynamic_cast<AWSAttester*>(Make(cases[0].uri).get()));
  EXPECT_TRUE(dynamic_cast<GCPAttester*>(Make(cases[1].uri).get()));
  EXPECT_TRUE(dynamic_cast<AzureAttester*>(Make(cases[2].uri).get()));
}

TEST_F(CloudAttesterTest, GCPSignsFirstThenRenews) {
  auto a = Make("gcp:agent-path=" + AgentPath() + ";instance-id=4520031799277581759");
  ASSERT_TRUE(a);
  // Registers a token for this subject and provisioner with the double, and has the metadata
  // server hand it out.
  gcpToken = ca().Token("4520031799277581759", "gcp");
  auto ctx = ConfigContext("gcp");
  auto chain = a->Identity(ctx);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_FALSE(chain->empty());
  auto records = ca().Records();
  ASSERT_FALSE(records.empty());
  // The provisioner list is fetched first, so the signing request is the last record.
  EXPECT_EQ(records.back()["path"], "/sign");
  EXPECT_EQ(records.back()["provisioner"], "gcp");
  EXPECT_EQ(records.back()["subject"], "4520031799277581759");
  EXPECT_THAT(records.back()["sans"].dump(), HasSubstr("urn:kestrilon:host:h-1"));
  EXPECT_EQ(records.back()["templateData"], nlohmann::json({{"endpointId", "agent-1"}, {"kind", 4}}));
  // The token was asked for with the CA's sign audience.
  auto asked = metadata.For("/computeMetadata/v1/instance/service-accounts/default/identity");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].query, HasSubstr("audience="));

  // Clears the CA log but not the metadata log, which is why the token count below stays at one
  // instead of dropping to zero.
  ca().Reset();
  auto renewed = a->Identity(ctx);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(Paths(), std::vector<std::string>{"/renew"});  // no provisioner list, no token
  EXPECT_EQ(metadata.For("/computeMetadata/v1/instance/service-accounts/default/identity").size(), 1u);
}

// Covers the three refusals in identity that come ahead of the token: an unknown name, a kind
// without tokens, and a token kind of the wrong cloud.
TEST_F(CloudAttesterTest, KindMismatchesBeforeAnyToken) {
  struct Case {
    std::string uri, provisioner, want;
  } cases[] = {
      {"aws:agent-path=" + AgentPath() + ";instance-id=i-1", "gcp",
       R"(provisioner "gcp" ("GCP") does not match the expected provisioner type "AWS")"},
      {"gcp:agent-path=" + AgentPath() + ";instance-id=1", "azure",
       R"(provisioner "azure" ("Azure") does not match the expected provisioner type "GCP")"},
      {"azure:agent-path=" + AgentPath() + ";object-id=o", "jwk",
       R"(provisioner "jwk" ("JWK") is not an identity token provider)"},
      {"aws:agent-path=" + AgentPath() + ";instance-id=i-1", "acme",
       R"(provisioner "acme" ("ACME") is not an identity token provider)"},
      {"azure:agent-path=" + AgentPath() + ";object-id=o", "nope",
       R"(failed getting provisioner "nope": provisioner "nope" not found)"},
  };
  for (const Case& c : cases) {
    auto a = Make(c.uri);
    ASSERT_TRUE(a);
    auto chain = a->Identity(ConfigContext(c.provisioner));
    ASSERT_FALSE(chain.ok()) << c.provisioner;
    EXPECT_EQ(chain.error().Message(), c.want);
  }
  // Checked once after the loop, for the five cases together: looking up the provisioner is as far
  // as they got.
  EXPECT_TRUE(metadata.Requests().empty());
  for (const auto& p : Paths()) EXPECT_EQ(p, "/provisioners");
}

TEST_F(CloudAttesterTest, AzureSignsWithTheObjectID) {
  auto a = Make("azure:agent-path=" + AgentPath() + ";instance-id=vm-1;object-id=oid-1");
  ASSERT_TRUE(a);
  // The token is bound to oid-1, not vm-1, matching the permanent identifier that identity uses as
  // subject.
  azureToken = ca().Token("oid-1", "azure");
  auto chain = a->Identity(ConfigContext("azure", ""));
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  auto records = ca().Records();
  EXPECT_EQ(records.back()["subject"], "oid-1");
  // Without a host id the request carries no host SAN.
  EXPECT_THAT(records.back()["sans"].dump(), ::testing::Not(HasSubstr("urn:kestrilon:host:")));
}

// A missing object-id is no error when the attester is built; it surfaces once the empty
// identifier is used as common name.
TEST_F(CloudAttesterTest, AzureWithoutObjectIDFailsInTheRequest) {
  auto a = Make("azure:agent-path=" + AgentPath() + ";instance-id=vm-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PermanentIdentifier(), "");
  azureToken = "some-token";
  auto chain = a->Identity(ConfigContext("azure"));
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().Message(), "failed creating agent CSR: subject common name cannot be empty");
  // One token request was made because identity fetches the token before it builds the CSR; the
  // failure then stops it short of /sign.
  EXPECT_EQ(metadata.For("/metadata/identity/oauth2/token").size(), 1u);
  for (const auto& p : Paths()) EXPECT_EQ(p, "/provisioners");
}

// The double verifies the token's HMAC, keyed by the document's signature,
// and the document's signature against the metadata double's certificate.
TEST_F(CloudAttesterTest, AWSSignsWithTheSignedDocument) {
  auto a = Make("aws:agent-path=" + AgentPath() + ";instance-id=i-0abc");
  ASSERT_TRUE(a);
  ca().Control({{"op", "ca_settings"}, {"aws_roots", ReadFile(dir_ / "aws.crt")}});
  auto chain = a->Identity(ConfigContext("aws"));
  // Put back ahead of the assertions: a failing ASSERT leaves the test at once, and the double is
  // shared with the other tests.
  ca().Control({{"op", "ca_settings"}, {"aws_roots", ""}});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_FALSE(chain->empty());
  EXPECT_EQ(metadata.For("/latest/dynamic/instance-identity/document").size(), 1u);
  auto records = ca().Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["path"], "/sign");
  EXPECT_EQ(records.back()["provisioner"], "aws");
}

// Without the metadata double's certificate among its roots, the CA refuses
// the document.
TEST_F(CloudAttesterTest, AWSDocumentOfAnUntrustedSignerIsRefused) {
  auto a = Make("aws:agent-path=" + AgentPath() + ";instance-id=i-0abc");
  ASSERT_TRUE(a);
  auto chain = a->Identity(ConfigContext("aws"));
  ASSERT_FALSE(chain.ok());
  // The client still builds and sends its token; the refusal comes from the double and is recorded
  // with the /sign request.
  EXPECT_THAT(chain.error().Message(), StartsWith("failed to request certificate: "));
  EXPECT_THAT(chain.error().Message(), HasSubstr("identity document signature does not verify"));
  auto records = ca().Records();
  EXPECT_EQ(records.back()["path"], "/sign");
  EXPECT_TRUE(records.back().contains("error"));
}

TEST_F(CloudAttesterTest, UnreachableMetadataService) {
  auto a = Make("gcp:agent-path=" + AgentPath() + ";instance-id=1");
  ASSERT_TRUE(a);
  gcpStatus = 503;
  auto chain = a->Identity(ConfigContext("gcp"));
  ASSERT_FALSE(chain.ok());
  EXPECT_THAT(chain.error().Message(),
              StartsWith(R"(failed getting GCP identity token using provisioner "gcp": error on identity request: status=503)"));
}

TEST_F(CloudAttesterTest, ExpiredChainSignsAgain) {
  std::string uri = "gcp:agent-path=" + AgentPath() + ";instance-id=77";
  {
    // Building the attester once creates the key file that the script below loads; the scope ends
    // so that the next one reads the files anew.
    auto a = Make(uri);
    ASSERT_TRUE(a);
  }
  // A chain for the identity key that ended yesterday.
  fs::path key = fs::path(AgentPath()) / "identity" / "agent.key";
  fs::path crt = fs::path(AgentPath()) / "identity" / "agent.crt";
  // The certificate carries the identity's own public key but is signed by a throwaway issuer key.
  // It ran from two days ago to one day ago, so Expired sees a NotAfter about 86400 seconds in the
  // past.
  std::string script =
      "import datetime,sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "key = serialization.load_pem_private_key(open(sys.argv[1],'rb').read(), None)\n"
      "issuer = ec.generate_private_key(ec.SECP256R1())\n"
      "now = datetime.datetime.utcnow()\n"
      "name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, '77')])\n"
      "c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())\n"
      "     .serial_number(7).not_valid_before(now - datetime.timedelta(days=2))\n"
      "     .not_valid_after(now - datetime.timedelta(days=1)).sign(issuer, hashes.SHA256()))\n"
      "open(sys.argv[2],'wb').write(c.public_bytes(serialization.Encoding.PEM))\n";
  std::ofstream(dir_ / "expired.py") << script;
  ASSERT_EQ(catest::Run("/usr/bin/python3 " + (dir_ / "expired.py").string() + " " + key.string() +
                        " " + crt.string()),
            0);

  // A second attester over the same path picks up the planted chain, which is not empty but
  // expired, so identity passes over renew and asks for a token.
  auto a = Make(uri);
  ASSERT_TRUE(a);
  gcpToken = ca().Token("77", "gcp");
  auto chain = a->Identity(ConfigContext("gcp"));
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The signing request must come last, and the loop rules out a renewal tried first and then
  // given up.
  EXPECT_EQ(Paths().back(), "/sign");
  for (const auto& p : Paths()) EXPECT_NE(p, "/renew");
  EXPECT_NE(ReadFile(crt).find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace klev::attester
